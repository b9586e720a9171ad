#include "system/system_module.h"

#include "system/file_api.h"
#include "system/security.h"

namespace vantorell {

void InitializeSystem() {
  InitializeFileApi();
  LoadAclLibrary();
}

void FinalizeSystem() { FinalizeFileApi(); }

}  // namespace vantorell
