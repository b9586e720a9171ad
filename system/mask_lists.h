#pragma once
// Mask lists: the selection of files by a list of masks rather than by one.
//
// Text form (MatchesMaskList): items separated by ";" or line breaks, each
// trimmed, empty ones skipped. "(all)"/"(alle)" match everything,
// "(none)"/"(keine)" nothing (later items are not looked at); keywords count
// only in exactly this lower-case spelling. An item with "/" or "\" is a path
// item, matched against the file's relative path below the listing's base
// ("/Docs/a.txt") when there is one: an item that names a folder matches
// everything in and below it. Any other item is a name mask with bracket
// sets; ".txt" (a leading "." and no wildcard) acts as "*.txt".
//
// Precompiled form (MatchesMaskObjects): a string list of single masks whose
// objects are their TMaskObject; no keywords, no ".txt" rule, and only "/"
// makes a path item.
//
// Path alias translation: the program-wide alias table (empty unless a caller
// fills it before threads start) and TranslatePathAlias, which modules call
// before they print or select by a path.
//
// All matching functions may run on any thread at once.
#include <atomic>
#include <vector>

#include "foundation/types.h"
#include "foundation/utf8_strings.h"

namespace vantorell {

// File Name (with its relative path RelPath, or empty) matches the list
// text; when MaskText is blank, DefaultMasks (untrimmed) is the list.
bool MatchesMaskList(const UnicodeString& name, const UnicodeString& rel_path,
                     const UnicodeString& mask_text, const UnicodeString& default_masks);

// Name (with RelPath) matches an entry of the precompiled list; an absent or
// empty list gives default_result. An entry without its mask object is
// matched as MatchesWideMask would.
bool MatchesMaskObjects(const UnicodeString& name, const UnicodeString& rel_path,
                        TUtf8Strings* list, bool default_result);

// One alias: a path that begins with first_prefix (or else second_prefix)
// has that prefix replaced by replacement. Entries with an empty first
// prefix are skipped.
struct TPathAlias {
  UnicodeString first_prefix;
  UnicodeString second_prefix;
  UnicodeString replacement;
};
// Filled (if ever) before other threads start; cleared by FinalizeMaskLists.
extern std::vector<TPathAlias> PathAliasTable;

// Path with the first matching alias prefix replaced (case-sensitive), when
// translate is true; otherwise unchanged.
UnicodeString TranslatePathAlias(const UnicodeString& path, bool translate);

// Forgets the alias table.
void FinalizeMaskLists();

}  // namespace vantorell
