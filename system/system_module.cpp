#include "system/system_module.h"

#include "foundation/combiners.h"
#include "system/file_api.h"
#include "system/mask_lists.h"
#include "system/security.h"
#include "system/system_utilities.h"
#include "system/temp_names.h"
#include "system/unix_pipes.h"

namespace vantorell {

void InitializeSystem() {
  InitializeFileApi();
  LoadAclLibrary();
  InitializeMaskLists();
  InitSystemUtilities();
  TempFileNameHook = MakeTempFileName;
  InitializeUnixPipes();
}

void FinalizeSystem() {
  FinalizeUnixPipes();
  TempFileNameHook = nullptr;
  FinalizeSystemUtilities();
  FinalizeMaskLists();
  FinalizeFileApi();
}

}  // namespace vantorell
