/*
 * Compiles a mask into steps and runs a text through them with a single backtrack point. A star
 * makes no step of its own: it sets after_star on the step that follows, and a closing step stands
 * for the end of the text. MatchesWideMask settles masks without wildcards by plain comparison,
 * then tries the mask without sets and after that with them, compiling at each call. TMaskObject
 * takes the same path with masks and case switch fixed when it was built.
 */
#include "system/wide_mask.h"

#include <algorithm>
#include <cstdio>

#include "foundation/checkpoints.h"
#include "foundation/unicode.h"
#include "system/file_api.h"

namespace vantorell {

namespace {

[[noreturn]] void InvalidMask(std::u16string_view mask, size_t position) {
  const RawByteString text = Utf8Encode(UnicodeString(mask));
  char pos[24];
  std::snprintf(pos, sizeof pos, "%zu", position);
  throw EWideMaskException("\"" + text + "\" is not a valid mask at (" + pos + ")");
}

bool HasChar(std::u16string_view s, char16_t c) { return s.find(c) != std::u16string_view::npos; }

// The plain comparison of a mask without wildcards.
bool PlainEquals(std::u16string_view text, std::u16string_view mask, bool case_sensitive) {
  const UnicodeString a(text), b(mask);
  return case_sensitive ? CompareStrNFC(a, b) == 0 : CompareTextNFC(a, b) == 0;
}

}  // namespace

TWideMask::Step TWideMask::MakeStep(Kind kind, char16_t low, char16_t up) {
  Step step;
  step.kind = kind;
  step.low = low;
  step.up = up;
  return step;
}

TWideMask::TWideMask(std::u16string_view mask, bool use_sets, bool case_sensitive) {
  const size_t n = mask.size();
  bool star = false;
  int groups = 0;
  std::unique_ptr<SetBitmap> work;
  // position: 1-based index of the mask character that caused the step.
  const auto add = [&](Step step, size_t position) {
    step.after_star = star;
    // A run of stars counts once, so "a**b" has one group, and the 31st group raises. A star at
    // the end of the mask counts too, through the end step.
    if (star && ++groups > kMaxWideMaskStarGroups) InvalidMask(mask, position);
    star = false;
    steps_.push_back(std::move(step));
  };
  const auto set_range = [&](char16_t from, char16_t to) {
    // The counter is wider than char16_t, which would wrap after U+FFFF and never pass a range
    // ending there. As an example, 'a' (97) sets bit 1 of byte 12.
    for (uint32_t c = from; c <= to; ++c) (*work)[c >> 3] |= static_cast<uint8_t>(1u << (c & 7));
  };
  const auto add_member_range = [&](char16_t from, char16_t to) {
    if (case_sensitive) {
      set_range(from, to);
    } else {
      set_range(UpCaseWideChar(from), UpCaseWideChar(to));
      set_range(LowCaseWideChar(from), LowCaseWideChar(to));
    }
  };

  for (size_t i = 0; i < n; ++i) {
    const char16_t c = mask[i];
    if (c == u'*') {
      star = true;
    } else if (c == u'?') {
      // "*?" is "*": a star already absorbs any character.
      if (!star) add(MakeStep(kAnyChar), i + 1);
    } else if (c == u'[' && use_sets) {
      if (!work) work = std::make_unique<SetBitmap>();
      // One work bitmap serves all sets of the mask, so members of the previous set must be
      // cleared first.
      work->fill(0);
      Step step = MakeStep(kSet);
      ++i;
      if (i < n && mask[i] == u'!') {
        step.negate = true;
        ++i;
      }
      char16_t previous = 0;
      while (i < n && mask[i] != u']') {
        if (mask[i] == u'-') {
          // A range needs a start before its hyphen: "[-a]" raises with position 2.
          if (previous == 0) InvalidMask(mask, i + 1);
          ++i;
          if (i >= n) InvalidMask(mask, i + 1);
          // The range keeps its start: [a-c-e] is a to e.
          add_member_range(previous, mask[i]);
        } else {
          previous = mask[i];
          add_member_range(previous, previous);
        }
        ++i;
      }
      bool any = false;
      for (uint8_t byte : *work) any = any || byte != 0;
      // Reached with i on the "]" or past the end, so this refuses both an unclosed set and an
      // empty one such as "[]" or "[!]".
      if (i >= n || !any) InvalidMask(mask, i + 1);
      step.set = std::make_unique<SetBitmap>(*work);
      add(std::move(step), i + 1);
    } else {
      Step literal = MakeStep(kLiteral, LowCaseWideChar(c), UpCaseWideChar(c));
      literal.self = c;
      add(std::move(literal), i + 1);
    }
  }
  // Even an empty mask gets this step, so steps_ is never empty and Matches can take its size
  // minus one. After "a*" it carries after_star, which lets Matches accept the rest at once.
  add(MakeStep(kLiteral), n + 1);  // the end of the text
}

bool TWideMask::StepMatches(const Step& step, char16_t c) const {
  switch (step.kind) {
    case kLiteral:
      return c == step.self || c == step.low || c == step.up;
    case kAnyChar:
      return true;
    case kSet:
      // The bit must differ from negate: a member (1) matches when negate is 0, a non-member (0)
      // when it is 1.
      return (((*step.set)[c >> 3] >> (c & 7)) & 1) != static_cast<int>(step.negate);
  }
  return false;
}

bool TWideMask::Matches(std::u16string_view text) const {
  // Without a U+0000 find gives npos, and the minimum is then the text's size.
  const size_t len = std::min(text.find(u'\0'), text.size());
  const size_t last = steps_.size() - 1;
  size_t t = 0, s = 0;
  bool have_star = false;
  size_t star_step = 0, star_text = 0;
  for (;;) {
    const Step& step = steps_[s];
    if (step.after_star) {
      if (s == last) return true;  // a final star takes the rest
      while (t < len && !StepMatches(step, text[t])) ++t;
      have_star = true;
      star_step = s;
      star_text = t;
    }
    const bool ok = s == last ? t == len : t < len && StepMatches(step, text[t]);
    if (ok) {
      if (s == last) return true;
      ++s;
      ++t;
      continue;
    }
    // Only the most recent star needs to take one more character: every step
    // consumes exactly one, so an earlier star could only start the rest
    // later, which the latest star covers too.
    if (!have_star || star_text >= len) return false;
    // Going back to the star's step repeats the search one character later. With "*ab" on "aab",
    // 'a' matches at 0 and 'b' fails at 1; the retry finds 'a' at 1, then 'b' at 2 and the end at
    // 3.
    s = star_step;
    t = star_text + 1;
  }
}

bool MatchesWideMask(std::u16string_view text, std::u16string_view mask, bool use_sets) {
  CP("MWM");
  const bool case_sensitive = ThreadCaseSensitiveFileNames;
  // Brackets alone do not count as wildcards: "[ab].txt" is compared as plain text here, even with
  // use_sets.
  if (!HasChar(mask, u'*') && !HasChar(mask, u'?')) {
    const bool equal = PlainEquals(text, mask, case_sensitive);
    CP("MWMX1");
    return equal;
  }
  bool result = false;
  try {
    // Brackets are literal in this first try, so "[a]*.txt" finds a file really named "[a]1.txt";
    // the second try finds "a1.txt".
    result = TWideMask(mask, false, case_sensitive).Matches(text);
  } catch (const std::exception&) {
    result = false;
  }
  if (!result && use_sets && HasChar(mask, u'[') && HasChar(mask, u']')) {
    try {
      result = TWideMask(mask, true, case_sensitive).Matches(text);
    } catch (const std::exception&) {
      result = false;
    }
  }
  CP("MWMX2");
  return result;
}

TMaskObject::TMaskObject(const UnicodeString& mask)
    : mask_(mask),
      has_wildcard_(HasChar(mask, u'*') || HasChar(mask, u'?')),
      has_set_(HasChar(mask, u'[') && HasChar(mask, u']')),
      has_slash_(HasChar(mask, u'/')),
      case_sensitive_(ThreadCaseSensitiveFileNames) {
  // Both forms are compiled even when Matches will only compare plainly, so a mask like "[]x"
  // raises here although it has no wildcard.
  plain_mask_ = std::make_unique<TWideMask>(mask_, false, case_sensitive_);
  if (has_set_) set_mask_ = std::make_unique<TWideMask>(mask_, true, case_sensitive_);
}

bool TMaskObject::Matches(std::u16string_view text) const {
  if (!has_wildcard_) return PlainEquals(text, mask_, case_sensitive_);
  if (plain_mask_->Matches(text)) return true;
  // has_set_ also guards the pointer, since set_mask_ is null without it.
  return has_set_ && set_mask_->Matches(text);
}

}  // namespace vantorell
