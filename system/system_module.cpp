/*
 * Starts the parts of the system layer in a fixed order and shuts them down again; the mask lists
 * have a shut-down step only.
 */
#include "system/system_module.h"

#include "system/file_api.h"
#include "system/mask_lists.h"
#include "system/security.h"
#include "system/system_utilities.h"
#include "system/unix_pipes.h"

namespace vantorell {

void InitializeSystem() {
  InitializeFileApi();
  LoadAclLibrary();
  InitSystemUtilities();
  InitializeUnixPipes();
}

void FinalizeSystem() {
  FinalizeUnixPipes();
  FinalizeSystemUtilities();
  FinalizeMaskLists();
}

}  // namespace vantorell
