#pragma once
// The one place where the program fills the hooks through which a lower
// module calls a higher one (and the service object's seams), in module
// order, lowest first; ClearProgramHooks empties them again in reverse order.
// An empty hook means that its feature is not there: program_hooks.cpp lists
// the hooks that stay empty.
//
// Main thread only: FillProgramHooks after every module has started and
// before any thread of the service runs, ClearProgramHooks after every such
// thread has ended and before the modules end.
namespace vantorell {

void FillProgramHooks();
void ClearProgramHooks();

}  // namespace vantorell
