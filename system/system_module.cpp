#include "system/system_module.h"

#include "system/file_api.h"
#include "system/mask_lists.h"
#include "system/responsive_wait.h"
#include "system/security.h"
#include "system/system_utilities.h"

namespace vantorell {

void InitializeSystem() {
  InitializeFileApi();
  LoadAclLibrary();
  InitializeMaskLists();
  InitializeResponsiveWaiting();
  InitSystemUtilities();
}

void FinalizeSystem() {
  FinalizeSystemUtilities();
  FinalizeResponsiveWaiting();
  FinalizeMaskLists();
  FinalizeFileApi();
}

}  // namespace vantorell
