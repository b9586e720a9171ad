#include "system/system_module.h"

#include "foundation/combiners.h"
#include "system/file_api.h"
#include "system/mask_lists.h"
#include "system/responsive_wait.h"
#include "system/security.h"
#include "system/system_utilities.h"
#include "system/temp_names.h"

namespace vantorell {

void InitializeSystem() {
  InitializeFileApi();
  LoadAclLibrary();
  InitializeMaskLists();
  InitializeResponsiveWaiting();
  InitSystemUtilities();
  TempFileNameHook = MakeTempFileName;
}

void FinalizeSystem() {
  TempFileNameHook = nullptr;
  FinalizeSystemUtilities();
  FinalizeResponsiveWaiting();
  FinalizeMaskLists();
  FinalizeFileApi();
}

}  // namespace vantorell
