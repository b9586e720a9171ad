#pragma once
// Path resolution against the archiver's base and current folders, the name
// under which a disk file is stored (by the StorePath option), and the
// removal of an emptied folder tree after files were moved into an archive.
// "/" is the separator. Pure apart from the folder tests; any thread.
#include "foundation/types.h"
#include "zip/archive_options.h"

namespace vantorell {

// The base folder with a trailing "/" when it is set, else the current one.
UnicodeString EffectiveBaseDir(const UnicodeString& base, const UnicodeString& current);
// The full path of name against base and current (an empty current folder
// counts as the temporary folder).
UnicodeString ResolvePath(const UnicodeString& base, const UnicodeString& name,
                          const UnicodeString& current);
UnicodeString MakeStoredName(const UnicodeString& file_name, const UnicodeString& base_dir,
                             TZFStorePathMode mode, const UnicodeString& current_dir);
// Removes the folder (with a trailing "/") and every empty folder below it;
// false when a file remains anywhere in it.
bool RemoveEmptyFolderTree(const UnicodeString& folder);

}  // namespace vantorell
