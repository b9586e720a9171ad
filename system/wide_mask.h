#pragma once
// File-name masks over UTF-16 texts: "*" (any run, the empty one included),
// "?" (one character), bracket sets ("[a-c]", "[!x]") and literal characters.
// One 16-bit unit counts as one character.
//
// TWideMask compiles a mask once into a short list of steps; TMaskObject is
// the precompiled mask that mask lists keep beside each entry; MatchesWideMask
// decides per call whether a mask needs compiling at all.
//
// Masks come from request files that clients write, so matching must never
// stall a thread: it runs in time proportional to text length times step
// count, whatever the mask (a failed step falls back to the most recent star
// only, which finds a match whenever one exists, since every step consumes
// exactly one character).
//
// Case: literal characters always match both their upper- and lower-case
// forms; the case-sensitive switch applies to sets and to the plain
// comparison of masks without wildcards. A compiled mask may be matched by
// several threads at once: matching only reads it and allocates nothing.
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/object.h"
#include "foundation/types.h"

namespace vantorell {

// A mask that cannot be compiled. Message: "<mask>" is not a valid mask at
// (<1-based position>).
VANTORELL_EXCEPTION(EWideMaskException, EBaseException);

// More star groups than this make a mask invalid.
inline constexpr int kMaxWideMaskStarGroups = 30;

class TWideMask {
 public:
  // Compiles mask; with use_sets "[" opens a set, without it is a literal.
  // Raises EWideMaskException for an invalid mask.
  TWideMask(std::u16string_view mask, bool use_sets, bool case_sensitive);
  TWideMask(const TWideMask&) = delete;
  TWideMask& operator=(const TWideMask&) = delete;

  // The whole text (up to its first U+0000) matches.
  bool Matches(std::u16string_view text) const;

  int32_t StepCount() const { return static_cast<int32_t>(steps_.size()); }

 private:
  enum Kind : uint8_t { kLiteral = 0, kAnyChar = 1, kSet = 2 };
  using SetBitmap = std::array<uint8_t, 8192>;  // bit c mod 8 of byte c div 8
  struct Step {
    bool after_star = false;
    Kind kind = kLiteral;
    char16_t self = 0;  // literal: the mask's own character...
    char16_t low = 0;   // ... and both its case forms (a title-case letter
    char16_t up = 0;    // such as U+01C8 is neither)
    bool negate = false;
    std::unique_ptr<SetBitmap> set;
  };

  static Step MakeStep(Kind kind, char16_t low = 0, char16_t up = 0);
  bool StepMatches(const Step& step, char16_t c) const;

  std::vector<Step> steps_;  // the last one is the end-of-text step
};

// Text matches mask. Without "*" and "?" in mask a plain comparison (NFC,
// case ignored unless the thread's case switch is on). Otherwise the mask is
// tried without sets and, when that fails and use_sets is true and the mask
// holds "[" and "]", with sets. Never raises: an invalid mask is no match.
bool MatchesWideMask(std::u16string_view text, std::u16string_view mask, bool use_sets);

// The precompiled mask that a mask list keeps as the object of each entry.
class TMaskObject : public TObject {
 public:
  // Raises EWideMaskException when the mask (or its set form, when it holds
  // "[" and "]") cannot be compiled. Case sensitivity is the creating
  // thread's case switch.
  explicit TMaskObject(const UnicodeString& mask);

  bool Matches(std::u16string_view text) const;

  const UnicodeString& Mask() const { return mask_; }
  bool HasWildcard() const { return has_wildcard_; }
  bool HasSet() const { return has_set_; }
  bool HasSlash() const { return has_slash_; }
  bool CaseSensitive() const { return case_sensitive_; }

 private:
  UnicodeString mask_;
  bool has_wildcard_;
  bool has_set_;
  bool has_slash_;
  bool case_sensitive_;
  std::unique_ptr<TWideMask> plain_mask_;
  std::unique_ptr<TWideMask> set_mask_;  // only with has_set_
};

}  // namespace vantorell
