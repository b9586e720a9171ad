// File masks and mask lists, pattern and name both from the input: single
// masks (compiled and matched per call), the text form of mask lists, and a
// listing's selection (include and exclude masks, folder masks and the
// subfolder selection text) as a listing request fills it.
//
// Input: a flag byte, then fields separated by "\n": mask, name, relative
// path, mask-list text, the include masks, the exclude masks (both "|"
// between entries) and the subfolder selection text.
//
// Besides "no crash, no hang", a mask compiled without sets must match the
// text that results from it when every "*" is dropped and every "?" becomes
// "x" (checked on the text form and on the compiled form).
#include <memory>

#include "foundation/types.h"
#include "support/fuzz_support.h"
#include "system/mask_lists.h"
#include "system/sync_selection.h"
#include "system/wide_mask.h"

using namespace vantorell;
using vantorell::fuzz::TFuzzInput;

namespace {

// The entries of Text between "|".
std::unique_ptr<TProtectedStringList> MaskEntries(const char* list_name, const std::string& text) {
  if (text.empty()) return nullptr;
  auto list = std::make_unique<TProtectedStringList>(list_name);
  size_t start = 0;
  for (;;) {
    const size_t bar = text.find('|', start);
    list->AddW(U(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return list;
}

// A text that a mask without sets matches whatever its case rules are.
UnicodeString TextMatchedBy(const UnicodeString& mask) {
  UnicodeString text;
  for (char16_t c : mask) {
    if (c == u'*') continue;
    text += c == u'?' ? u'x' : c;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartModules();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  const uint8_t flags = in.Byte();
  const UnicodeString mask = U(in.TakeUntil('\n'));
  const UnicodeString name = U(in.TakeUntil('\n'));
  const UnicodeString rel_path = U(in.TakeUntil('\n'));
  const UnicodeString list_text = U(in.TakeUntil('\n'));
  const std::string include_text = in.TakeUntil('\n');
  const std::string exclude_text = in.TakeUntil('\n');
  const UnicodeString selection_text = U(in.Rest());
  const bool use_sets = (flags & 1) != 0;
  const bool case_sensitive = (flags & 2) != 0;

  // One mask.
  MatchesWideMask(name, mask, use_sets);
  bool valid = false;
  try {
    TWideMask compiled(mask, use_sets, case_sensitive);
    compiled.Matches(name);
    valid = true;
    if (!use_sets && mask.find(u'\0') == UnicodeString::npos) {
      fuzz::Check(compiled.Matches(TextMatchedBy(mask)), "compiled mask misses its own text");
    }
  } catch (const EWideMaskException&) {
  }
  // A valid mask with wildcards and no sets, read by the text form.
  if (valid && !use_sets && mask.find(u'[') == UnicodeString::npos &&
      mask.find(u'\0') == UnicodeString::npos &&
      (mask.find(u'*') != UnicodeString::npos || mask.find(u'?') != UnicodeString::npos)) {
    fuzz::Check(MatchesWideMask(TextMatchedBy(mask), mask, use_sets), "mask misses its own text");
  }
  try {
    TMaskObject object(mask);
    object.Matches(name);
  } catch (const EWideMaskException&) {
  }

  // The text form of a mask list.
  MatchesMaskList(name, rel_path, list_text, u"*");
  MatchesMaskList(name, UnicodeString(), list_text, mask);

  // A listing's selection.
  tSyncSelection selection;
  selection.IncludeMasks = MaskEntries("IncludeMasks", include_text);
  selection.ExcludeMasks = MaskEntries("ExcludeMasks", exclude_text);
  try {
    selection.PrecompileMasks();
  } catch (const EWideMaskException&) {
    return 0;
  }
  selection.PrepareSelection(list_text, selection_text, u"/data/left", u"/data/right",
                             (flags & 4) != 0);
  selection.IsFileIncluded(name, rel_path, (flags & 8) != 0);
  selection.IsFileIncluded(name, rel_path, (flags & 8) == 0);
  selection.SelectedLevel(rel_path, name, (flags & 16) != 0);
  selection.ItemNotExcluded(rel_path);
  return 0;
}
