#pragma once
// The one place where a program fills the hooks through which a lower
// module calls a higher one (and the service object's seams): each hook is
// an atomic function pointer declared by the module that calls it, empty
// until it is filled here; an empty hook means that its feature is not there
// (program_hooks.cpp lists the hooks that stay empty). Each folder lists
// what it asks of the ones above it in one struct (TFoundationHooks in
// foundation/foundation_hooks.h, TSystemHooks in system/system_hooks.h).
//
// FillProgramHooks fills every hook in module order (the module whose
// routines answer, lowest first); the Fill…Hooks functions fill one module's
// part, for test programs that start only the lower modules.
// ClearProgramHooks empties every hook again.
//
// Main thread only: the fills after the modules they name have started and
// before any thread of the service runs; ClearProgramHooks after every such
// thread has ended and before the modules end.
namespace vantorell {

void FillProgramHooks();
void ClearProgramHooks();

// The hooks answered by one module.
void FillSystemHooks();
void FillArchiveHooks();
void FillNetHooks();
void FillSettingsHooks();
void FillServiceHooks();

}  // namespace vantorell
