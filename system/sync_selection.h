#pragma once
// The selection of the folders and files that one listing request holds: the
// folder masks, include and exclude masks, additional and excluded items and
// the client's two-sided subfolder selection. The listing maker creates one
// per request, fills its lists from the request lines, calls PrecompileMasks
// and PrepareSelection once, then asks IsFileIncluded and SelectedLevel for
// every folder of its walk, possibly from several threads at once: after
// preparation the queries only read (the one write, dropping an empty
// exclusion-form selection, stores the same value from every thread).
//
// Subfolder selection text: "[//?//]LEFT[/RIGHT]", each side comma text of
// entries such as \DOCS, \DOCS* (with all subfolders), \DOCS? (selected with
// the marker: level 2), \DOCS*? (both) and \DOCS<A.TXT|B.TXT> (only these
// files of the folder). "//?//" turns the entries into what is left out.
// Entries, paths and names are compared in upper case (CaseFoldFileName)
// with "\" between levels.
//
// Paths that the queries take: Path is the "/"-separated relative path of the
// folder that holds the item, with a leading "/" ("" for the base folder);
// RelPath is the relative path of the item itself (/DOCS/2020).
//
// The selection owns every list, mask object and array.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/object.h"
#include "foundation/threadsafe_string.h"
#include "foundation/threadsafe_string_lists.h"
#include "foundation/types.h"

namespace vantorell {

class tSyncSelection : public TObject {
 public:
  tSyncSelection();
  ~tSyncSelection() override;
  tSyncSelection(const tSyncSelection&) = delete;
  tSyncSelection& operator=(const tSyncSelection&) = delete;

  // Filled by the request parser; absent when the request has no such line.
  // Relative paths with "\" between levels and no leading separator
  // (DOCS\2020), selected whatever the subfolder selection says.
  std::unique_ptr<TProtectedStringList> AdditionalItems;
  // Upper-case relative paths with "/" between levels and no leading "/"
  // (DOCS/2020) that pass the folder test whatever the masks say.
  std::unique_ptr<TProtectedStringList> AdditionalItemsUC;
  // Relative paths as in AdditionalItems, taken out of the selection.
  std::unique_ptr<TProtectedStringList> ExcludedItems;
  // One mask per entry; PrecompileMasks adds each entry's TMaskObject.
  std::unique_ptr<TProtectedStringList> IncludeMasks;
  std::unique_ptr<TProtectedStringList> ExcludeMasks;

  // The prepared entries of the two sides (named "LeftSel" and "RightSel").
  std::unique_ptr<TProtectedStringList> LeftSel;
  std::unique_ptr<TProtectedStringList> RightSel;
  // The mask-list text of the folder masks.
  TThreadSafeUnicodeString FolderMasks;

  // Compiles every include and exclude mask into the entry's object; an
  // invalid mask raises EWideMaskException.
  void PrecompileMasks();

  // Stores the folder masks and builds both sides from the subfolder
  // selection text; entries that begin with their side's base folder are
  // made relative to it.
  void PrepareSelection(const UnicodeString& folder_masks, const UnicodeString& subfolder_selection,
                        const UnicodeString& left_base, const UnicodeString& right_base,
                        bool has_subfolder_selection);
  // The listing maker's form: the left fall-back and the two trailing flags
  // have no effect.
  void PrepareSelection(const UnicodeString& folder_masks, const UnicodeString& subfolder_selection,
                        const UnicodeString& left_base, const UnicodeString& left_fallback,
                        const UnicodeString& right_base, bool has_subfolder_selection, bool unused1,
                        bool unused2);

  // The item passes the folder masks (use_folder_masks) or the include masks
  // (otherwise) and no exclude mask, or its path is an additional upper-case
  // item.
  bool IsFileIncluded(const UnicodeString& name, const UnicodeString& rel_path,
                      bool use_folder_masks);

  // 0 not selected, 1 selected, 2 selected through an entry with the marker.
  // A folder above a selected entry counts as selected, so that the walk
  // enters it.
  int32_t SelectedLevel(const UnicodeString& path, const UnicodeString& name, bool is_folder);

  // False when path (leading "/" or "\" ignored) is an excluded item and not
  // an additional one.
  bool ItemNotExcluded(const UnicodeString& path);

  bool HasSubfolderSelection() const { return has_subfolder_selection_.load(); }
  bool ExclusionForm() const { return exclusion_form_; }
  bool HasFileLists() const { return has_file_lists_; }

 private:
  struct SideEntry {
    UnicodeString text;  // the prepared entry, as in the side's list
    uint8_t all_subfolders = 0;
    uint8_t marker = 0;
    UnicodeString file_list;  // "|A.TXT|B.TXT|" or empty
  };
  struct Side {
    TProtectedStringList* list;
    std::vector<SideEntry> entries;
    UnicodeString base;  // "\"-separated
  };

  void PrepareSide(Side& side);
  // Runs one side's entries against p (upper case, "\"-separated).
  void SearchSide(const Side& side, const UnicodeString& p, const UnicodeString& key,
                  bool is_folder, int32_t& level) const;
  static bool Present(TProtectedStringList* list);

  Side left_;
  Side right_;
  bool has_file_lists_ = false;
  std::atomic<bool> has_subfolder_selection_{false};
  bool exclusion_form_ = false;
};

}  // namespace vantorell
