#include "system/system_module.h"

#include "system/file_api.h"
#include "system/mask_lists.h"
#include "system/security.h"

namespace vantorell {

void InitializeSystem() {
  InitializeFileApi();
  LoadAclLibrary();
  InitializeMaskLists();
}

void FinalizeSystem() {
  FinalizeMaskLists();
  FinalizeFileApi();
}

}  // namespace vantorell
