/*
 * Decides whether a file is selected by a list of masks, and rewrites path prefixes by an alias
 * table. Both matchers go through their entries in order and stop at the first that decides. An
 * entry with a slash is compared with the relative path after their common beginning is stripped,
 * other entries with the name alone; without a relative path, the name is used for all. The alias
 * table is read without a lock, so it must not change while other threads translate paths.
 */
#include "system/mask_lists.h"

#include "foundation/path_utils.h"
#include "foundation/small_functions.h"
#include "foundation/unicode.h"
#include "system/wide_mask.h"

namespace vantorell {

std::vector<TPathAlias> PathAliasTable;

namespace {

bool Contains(std::u16string_view s, char16_t c) { return s.find(c) != std::u16string_view::npos; }

// Removes the common beginning of item and path, character by character,
// with case ignored ("/" and "\" stay different).
void StripCommonPrefix(std::u16string_view& item, std::u16string_view& path) {
  while (!item.empty() && !path.empty() && UpCaseWideChar(item[0]) == UpCaseWideChar(path[0])) {
    item.remove_prefix(1);
    path.remove_prefix(1);
  }
}

bool IsKeyword(std::u16string_view item, std::u16string_view a, std::u16string_view b) {
  return item == a || item == b;
}

}  // namespace

bool MatchesMaskList(const UnicodeString& name, const UnicodeString& rel_path,
                     const UnicodeString& mask_text, const UnicodeString& default_masks) {
  // Either choice is a reference to the caller's string, so the views cut from it below stay valid
  // for the whole loop.
  const UnicodeString& list = TrimWhiteSpace(mask_text).empty() ? default_masks : mask_text;
  std::u16string_view rest = list;
  while (!rest.empty()) {
    const size_t sep = rest.find_first_of(u";\r\n");
    std::u16string_view raw = rest.substr(0, sep);
    // Without a further separator the rest becomes empty, which ends the loop after this item. A
    // CR LF pair yields an empty item in between, which is skipped.
    rest = sep == std::u16string_view::npos ? std::u16string_view() : rest.substr(sep + 1);
    UnicodeString item = TrimWhiteSpace(UnicodeString(raw));
    if (item.empty()) continue;
    if (IsKeyword(item, u"(all)", u"(alle)")) return true;
    // Items before this one have had their chance: in "*.txt;(none);*.doc" a.txt matches, but
    // a.doc does not.
    if (IsKeyword(item, u"(none)", u"(keine)")) return false;
    if ((Contains(item, u'/') || Contains(item, u'\\')) && !rel_path.empty()) {
      std::u16string_view item_rest = item, path_rest = rel_path;
      StripCommonPrefix(item_rest, path_rest);
      // Must come before the folder test, which reads path_rest[0] and needs a path that is not
      // empty. Item "/Docs" against "/docs/a.txt" leaves nothing and "/a.txt", so the folder test
      // matches; against "/Docs2/a.txt" it leaves "2/a.txt" and does not.
      if (item_rest.empty() && path_rest.empty()) return true;
      // The item names a folder that holds the file.
      if (item_rest.empty() && path_rest[0] == u'/') return true;
      if (MatchesWideMask(path_rest, item_rest, true)) return true;
      continue;
    }
    if (item[0] == u'.' && !Contains(item, u'?') && !Contains(item, u'*')) item = u"*" + item;
    if (MatchesWideMask(name, item, true)) return true;
  }
  return false;
}

bool MatchesMaskObjects(const UnicodeString& name, const UnicodeString& rel_path,
                        TUtf8Strings* list, bool default_result) {
  if (list == nullptr) return default_result;
  const int32_t count = list->GetCount();
  if (count == 0) return default_result;
  for (int32_t i = 0; i < count; ++i) {
    const auto* object = dynamic_cast<const TMaskObject*>(list->GetObject(i));
    // An entry without a mask object falls back to its text, and the slash test and the match are
    // then worked out here on each call.
    const UnicodeString mask = object ? object->Mask() : list->GetW(i);
    const bool has_slash = object ? object->HasSlash() : Contains(mask, u'/');
    if (has_slash && !rel_path.empty()) {
      std::u16string_view mask_rest = mask, path_rest = rel_path;
      StripCommonPrefix(mask_rest, path_rest);
      if (mask_rest.empty() && (path_rest.empty() || path_rest[0] == u'/')) return true;
      // A mask that stops at one level never matches into deeper levels.
      if (Contains(mask_rest, u'/') != Contains(path_rest, u'/')) continue;
      if (MatchesWideMask(path_rest, mask_rest, true)) return true;
      continue;
    }
    if (object ? object->Matches(name) : MatchesWideMask(name, mask, true)) return true;
  }
  return false;
}

UnicodeString TranslatePathAlias(const UnicodeString& path, bool translate) {
  UnicodeString result = path;
  if (!translate) return result;
  for (const TPathAlias& alias : PathAliasTable) {
    // Every path starts with an empty prefix, so such an entry would otherwise apply to all of
    // them.
    if (alias.first_prefix.empty()) continue;
    const UnicodeString* prefix = nullptr;
    if (result.starts_with(alias.first_prefix)) {
      prefix = &alias.first_prefix;
    } else if (!alias.second_prefix.empty() && result.starts_with(alias.second_prefix)) {
      prefix = &alias.second_prefix;
    }
    if (prefix) {
      // The loop goes on after a replacement, so later entries are tested against the translated
      // path and the order of the table matters.
      result = JoinWithSeparator(alias.replacement,
                                 std::u16string_view(result).substr(prefix->size()), u"/");
    }
  }
  return result;
}

void FinalizeMaskLists() { PathAliasTable.clear(); }

}  // namespace vantorell
