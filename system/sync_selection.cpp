/*
 * Decides which files and folders of a walk belong to a selection. PrepareSelection splits the
 * selection text into a left and a right side, and PrepareSide turns each entry into a plain
 * upper-case path plus flags and a file list. SelectedLevel then runs a path through SearchSide
 * for the sides and corrects the outcome with the additional and excluded items. IsFileIncluded is
 * a separate test by masks that does not look at the sides. Masks have to be compiled and the
 * sides prepared before the queries start, since preparation rewrites the lists the queries read.
 */
#include "system/sync_selection.h"

#include "foundation/path_utils.h"
#include "system/mask_lists.h"
#include "system/path_cleanup.h"
#include "system/wide_mask.h"

namespace vantorell {

namespace {

UnicodeString WithBackslashes(UnicodeString s) {
  SlashesToBackslashes(s);
  return s;
}

// A base folder as the entries are written: the path of a URL, "\" between
// levels.
UnicodeString SideBase(const UnicodeString& base) {
  return WithBackslashes(IsURL(base) ? UrlPathPart(base) : base);
}

// Removes one separator at most, giving the form in which additional and excluded items are
// stored.
UnicodeString WithoutLeadingSeparator(const UnicodeString& path) {
  if (!path.empty() && (path[0] == u'/' || path[0] == u'\\')) return path.substr(1);
  return path;
}

bool Found(TProtectedStringList* list, const UnicodeString& s) { return list->IndexOfW(s) >= 0; }

void CompileMasks(TProtectedStringList* list) {
  if (!list) return;
  list->SetOwnsObjects(true);
  for (int32_t i = 0; i < list->GetCount(); ++i) {
    // Compiled before the old object is touched: if an invalid mask throws, this entry keeps what
    // it had, while earlier entries already hold their new objects.
    auto mask = std::make_unique<TMaskObject>(list->GetW(i));
    TObject* old = list->GetObject(i);
    // From here the list owns the mask, which is why ownership was switched on above.
    list->PutObject(i, mask.release());
    FreeObject(old);
  }
}

}  // namespace

tSyncSelection::tSyncSelection()
    : LeftSel(std::make_unique<TProtectedStringList>("LeftSel")),
      RightSel(std::make_unique<TProtectedStringList>("RightSel")) {
  // The sides hold plain pointers to lists owned by LeftSel and RightSel, so they must be set
  // again whenever a list is replaced, as PrepareSelection does.
  left_.list = LeftSel.get();
  right_.list = RightSel.get();
}

tSyncSelection::~tSyncSelection() = default;

bool tSyncSelection::Present(TProtectedStringList* list) {
  return list != nullptr && list->GetCount() > 0;
}

void tSyncSelection::PrecompileMasks() {
  CompileMasks(IncludeMasks.get());
  CompileMasks(ExcludeMasks.get());
}

void tSyncSelection::PrepareSelection(const UnicodeString& folder_masks,
                                      const UnicodeString& subfolder_selection,
                                      const UnicodeString& left_base,
                                      const UnicodeString& /*left_fallback*/,
                                      const UnicodeString& right_base, bool has_subfolder_selection,
                                      bool, bool) {
  PrepareSelection(folder_masks, subfolder_selection, left_base, right_base,
                   has_subfolder_selection);
}

void tSyncSelection::PrepareSelection(const UnicodeString& folder_masks,
                                      const UnicodeString& subfolder_selection,
                                      const UnicodeString& left_base,
                                      const UnicodeString& right_base,
                                      bool has_subfolder_selection) {
  FolderMasks = folder_masks;
  has_subfolder_selection_ = has_subfolder_selection;
  if (!LeftSel) LeftSel = std::make_unique<TProtectedStringList>("LeftSel");
  if (!RightSel) RightSel = std::make_unique<TProtectedStringList>("RightSel");
  left_.list = LeftSel.get();
  right_.list = RightSel.get();
  LeftSel->Clear();
  RightSel->Clear();

  exclusion_form_ = subfolder_selection.starts_with(u"//?//");
  const UnicodeString text = exclusion_form_ ? subfolder_selection.substr(5) : subfolder_selection;
  // The first "/" separates the sides: "\DOCS,\TMP/\OLD" gives two left entries and one right
  // entry. Without a "/" the right side is empty.
  const size_t cut = text.find(u'/');
  const UnicodeString left_text = text.substr(0, cut);
  const UnicodeString right_text = cut == UnicodeString::npos ? u"" : text.substr(cut + 1);
  LeftSel->SetCommaTextW(CaseFoldFileName(left_text));
  RightSel->SetCommaTextW(CaseFoldFileName(right_text));
  // PrepareSide uses one index for the list and this array, so both must have the same length.
  left_.entries.assign(static_cast<size_t>(LeftSel->GetCount()), SideEntry{});
  right_.entries.assign(static_cast<size_t>(RightSel->GetCount()), SideEntry{});
  left_.base = SideBase(left_base);
  right_.base = SideBase(right_base);

  has_file_lists_ = false;
  if (!exclusion_form_ || Present(LeftSel.get()) || Present(RightSel.get())) {
    PrepareSide(left_);
    PrepareSide(right_);
  } else {
    has_subfolder_selection_ = false;  // "//?//" and nothing left out
  }
}

void tSyncSelection::PrepareSide(Side& side) {
  const UnicodeString base = CaseFoldFileName(side.base);
  for (int32_t i = 0; i < side.list->GetCount(); ++i) {
    UnicodeString e = side.list->GetW(i);
    SideEntry& entry = side.entries[static_cast<size_t>(i)];
    entry = SideEntry{};
    const size_t lt = e.find(u'<');
    if (lt != UnicodeString::npos) {
      // \DOCS<A.TXT|B.TXT>: the text up to the last character, which closes it.
      const size_t len = e.size() - 1 > lt ? e.size() - 1 - (lt + 1) : 0;
      // The bars at both ends let a search for "|A.TXT|" match whole names only; it is not found
      // in "|BA.TXT|".
      entry.file_list = u"|" + e.substr(lt + 1, len) + u"|";
      e.resize(lt);
      has_file_lists_ = true;
    }
    // The suffixes are taken off from the end, marker first: "\DOCS*?" becomes "\DOCS*" with the
    // marker set, then "\DOCS" with all_subfolders set. This must precede the base comparison,
    // which needs the bare path.
    if (e.ends_with(u'?')) {
      entry.marker = 1;
      e.pop_back();
    }
    if (e.ends_with(u'*')) {
      entry.all_subfolders = 1;
      e.pop_back();
    }
    // The match must end at a level boundary. With base C:\DATA, the entry C:\DATA\DOCS becomes
    // \DOCS, but C:\DATABASE is left alone. An entry equal to the base becomes "\".
    const bool below_base =
        !base.empty() && base != u"\\" && CaseFoldFileName(e).starts_with(base) &&
        (base.ends_with(u'\\') || e.size() <= base.size() || e[base.size()] == u'\\');
    if (below_base) {
      e.erase(0, base.size());
      if (!e.starts_with(u'\\')) e.insert(0, u"\\");
      e = RemoveDoubleSeparators(e);
    } else if (IsURL(e)) {
      e = WithBackslashes(UrlPathPart(e));
    }
    side.list->PutW(i, e);
    entry.text = std::move(e);
  }
}

bool tSyncSelection::IsFileIncluded(const UnicodeString& name, const UnicodeString& rel_path,
                                    bool use_folder_masks) {
  bool passes;
  if (use_folder_masks) {
    const UnicodeString masks = FolderMasks.GetValue();
    passes = masks.empty() || MatchesMaskList(name, rel_path, masks, u"*");
  } else {
    passes = MatchesMaskObjects(name, rel_path, IncludeMasks.get(), true);
  }
  // Exclude masks overrule the masks above, and the additional items below overrule both.
  if (passes && MatchesMaskObjects(name, rel_path, ExcludeMasks.get(), false)) passes = false;
  if (!passes && Present(AdditionalItemsUC.get()) && rel_path.size() > 1 && rel_path[0] == u'/') {
    passes = Found(AdditionalItemsUC.get(), CaseFoldFileName(rel_path.substr(1)));
  }
  return passes;
}

// Changes level only when an entry matches, so the caller's starting value survives a search
// without a match. For a file, p_in is its folder and key its name between bars.
void tSyncSelection::SearchSide(const Side& side, const UnicodeString& p_in,
                                const UnicodeString& key, bool is_folder, int32_t& level) const {
  for (const SideEntry& entry : side.entries) {
    UnicodeString e = entry.text;
    UnicodeString p = p_in;
    // The base folder may be written as "\" or as an empty text; these two lines make the forms
    // equal before the lengths are taken.
    if (e == u"\\" && p.empty()) e.clear();
    if (p == u"\\" && e.empty()) p.clear();
    const size_t l = p.size(), n = e.size();
    const int32_t marked = entry.marker + 1;
    if (l == n && p == e) {
      // The selected folder itself, or a file directly in it.
      if (is_folder) {
        level = marked;
        // In the exclusion form such an entry leaves out only files directly in the folder, or
        // just the listed ones. Level 0, inverted by the caller, keeps the folder itself in the
        // walk so that its other contents are reached.
        if (exclusion_form_ && level == 1 &&
            (entry.all_subfolders == 0 || !entry.file_list.empty())) {
          level = 0;
          return;
        }
      } else if (!entry.file_list.empty() && !key.empty()) {
        if (entry.file_list.find(key) != UnicodeString::npos) level = marked;
      } else {
        // An entry without a file list covers every file of the folder. An entry with one also
        // lands here when key is empty, as for the name "*".
        level = marked;
      }
    } else if (n > 0 && n < l && p.starts_with(e) && (e.ends_with(u'\\') || p[n] == u'\\')) {
      // Below the entry.
      if (entry.all_subfolders != 0) level = marked;
    } else if (l < n && is_folder && !exclusion_form_ && l > 0 && e.starts_with(p) &&
               (e[l] == u'\\' || p.ends_with(u'\\'))) {
      // Above a selected entry: the walk must enter it.
      level = 1;
      return;
    }
    // Level 1 is final, but after a 2 the search goes on, so a later match without the marker can
    // still turn it into 1.
    if (level == 1) return;
  }
}

int32_t tSyncSelection::SelectedLevel(const UnicodeString& path, const UnicodeString& name,
                                      bool is_folder) {
  if (exclusion_form_ && !Present(LeftSel.get()) && !Present(RightSel.get()) &&
      has_subfolder_selection_.load()) {
    has_subfolder_selection_ = false;
  }
  // Read once, so that the whole call works with one answer even if another thread clears the flag
  // meanwhile.
  const bool has_selection = has_subfolder_selection_.load();
  if (!has_selection && !Present(ExcludedItems.get())) return 1;
  if (is_folder && name.empty()) return 1;

  UnicodeString p;
  UnicodeString key;
  if (is_folder) {
    p = path.empty() ? u"/" + CaseFoldFileName(name)
                     : CaseFoldFileName(JoinWithSeparator(path, name, u"/"));
  } else {
    // A file is looked up by its folder; its name matters to the sides only through key, which is
    // built only if some entry has a file list.
    p = CaseFoldFileName(path);
    if (has_file_lists_ && name != u"*") key = u"|" + CaseFoldFileName(name) + u"|";
  }
  SlashesToBackslashes(p);

  int32_t level = 1;
  if (has_selection) {
    level = 0;
    // Turns "left out" into "not selected": 1 becomes 0, while 0 and the marked level 2 become 1.
    const auto invert = [](int32_t l) { return l == 1 ? 0 : 1; };
    SearchSide(left_, p, key, is_folder, level);
    if (exclusion_form_ && Present(LeftSel.get())) level = invert(level);
    // With entries on both sides, the exclusion form drops an item only if both leave it out. A
    // left match gives 1, inverted to 0; the right search then starts from 0, and its match gives
    // 1, again inverted to 0. Without a right match the result is 1.
    if (level != 1 && (!exclusion_form_ || Present(RightSel.get()))) {
      SearchSide(right_, p, key, is_folder, level);
      if (exclusion_form_) level = invert(level);
    }
  }

  const UnicodeString item = is_folder ? p : JoinWithSeparator(p, name, u"\\");
  if (level == 0 && Present(AdditionalItems.get())) {
    UnicodeString s = WithoutLeadingSeparator(item);
    // Climbs from the item to its parents, so an additional item also brings in what lies below
    // it: DOCS\2020\A.TXT is tried first, then DOCS\2020, then DOCS.
    do {
      if (Found(AdditionalItems.get(), s)) {
        level = 1;
        break;
      }
    } while (StripLastPathLevel(s, u'\\'));
  }
  // Comes last, so an exclusion also overrules a level gained from an additional parent folder.
  if (level == 1 && Present(ExcludedItems.get()) && !ItemNotExcluded(item)) level = 0;
  return level;
}

// Looks up the exact path only, without climbing to parents. A path in both lists counts as not
// excluded.
bool tSyncSelection::ItemNotExcluded(const UnicodeString& path) {
  if (path.empty() || !Present(ExcludedItems.get())) return true;
  const UnicodeString p = WithoutLeadingSeparator(path);
  if (AdditionalItems && Found(AdditionalItems.get(), p)) return true;
  return !Found(ExcludedItems.get(), p);
}

}  // namespace vantorell
