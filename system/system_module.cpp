#include "system/system_module.h"

#include "foundation/combiners.h"
#include "system/file_api.h"
#include "system/mask_lists.h"
#include "system/security.h"
#include "system/system_utilities.h"
#include "system/temp_names.h"

namespace vantorell {

void InitializeSystem() {
  InitializeFileApi();
  LoadAclLibrary();
  InitializeMaskLists();
  InitSystemUtilities();
  TempFileNameHook = MakeTempFileName;
}

void FinalizeSystem() {
  TempFileNameHook = nullptr;
  FinalizeSystemUtilities();
  FinalizeMaskLists();
  FinalizeFileApi();
}

}  // namespace vantorell
