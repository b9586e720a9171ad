/*
 * Makes console output comparable between runs by masking the times at line starts, and counts how
 * often a text occurs.
 */
#include "support/console_text.h"

#include <cctype>

namespace vantorell::test {

namespace {
// Checks the shape only, final blank included: "99:99:99 " passes.
bool TimeAt(const std::string& s, size_t i) {
  static const char kPattern[] = "dd:dd:dd ";
  if (i + 9 > s.size()) return false;
  for (size_t k = 0; k < 9; ++k) {
    const char c = s[i + k];
    if (kPattern[k] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kPattern[k]) {
      return false;
    }
  }
  return true;
}
}  // namespace

std::string MaskTimes(const std::string& text) {
  std::string out = text;
  size_t line = 0;
  while (line < out.size()) {
    // Both texts have 8 characters, so positions further on stay valid.
    if (TimeAt(out, line)) out.replace(line, 8, "hh:nn:ss");
    const size_t next = out.find('\n', line);
    if (next == std::string::npos) break;
    line = next + 1;
  }
  return out;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Moving on by one character finds overlaps: "aa" occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace vantorell::test
