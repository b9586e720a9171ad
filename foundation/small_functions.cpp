/*
 * Trims text at both ends and searches for substrings, storing each search result per thread so
 * that LastPosRemember can return it later.
 */
#include "foundation/small_functions.h"

namespace vantorell {

namespace {
thread_local int tls_last_pos = 0;

bool IsLeadingSpace(char16_t c) {
  return c == u' ' || c == 0 || c == u'\r' || c == u'\n' || c == u'\t';
}
bool IsTrailingSpace(char16_t c) { return c == u' ' || c == 0; }
}  // namespace

UnicodeString TrimWhiteSpace(const UnicodeString& s) {
  size_t start = 0;
  while (start < s.size() && IsLeadingSpace(s[start])) ++start;
  // Stopping at start makes an all-blank string empty. A trailing CR ends the scan, so blanks
  // before it stay too.
  size_t end = s.size();
  while (end > start && IsTrailingSpace(s[end - 1])) --end;
  return s.substr(start, end - start);
}

UnicodeString TrimStr(const UnicodeString& s) { return TrimWhiteSpace(s); }

int PosRemember(const UnicodeString& substr, const UnicodeString& s) {
  int pos;
  if (substr.empty()) {
    pos = 1;
  } else {
    const size_t found = s.find(substr);
    // Adding 1 keeps 0 free to mean absent.
    pos = found == UnicodeString::npos ? 0 : static_cast<int>(found) + 1;
  }
  tls_last_pos = pos;
  return pos;
}

int LastPosRemember() noexcept { return tls_last_pos; }

}  // namespace vantorell
