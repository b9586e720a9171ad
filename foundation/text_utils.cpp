/*
 * Converts, searches, replaces, masks, formats and parses short texts, mostly as plain functions
 * that return a new string or edit the one passed in. Searches and the Fetch functions also leave
 * their hit in a per-thread position, which the next such call overwrites. Number output goes
 * through FormatFixed, which the callers expect to write ".", and then swaps in the process's
 * separators. Number input runs the other way: separators are reduced to one, turned back into "."
 * and parsed as a whole.
 */
#include "foundation/text_utils.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "foundation/ansi_strings.h"
#include "foundation/basic_stream.h"
#include "foundation/password_string.h"
#include "foundation/threadsafe_string.h"
#include "foundation/unicode.h"

namespace vantorell {

namespace {

// Set by the Pos and Fetch functions only; ExtractFirstWordA and the replacing functions search
// without touching it.
thread_local int32_t last_found_pos = 0;

// Turns a 0-based index into a 1-based position: a hit at index 0 gives 1, and npos gives 0.
int32_t RememberPos(size_t at) {
  last_found_pos = at == std::string_view::npos ? 0 : static_cast<int32_t>(at + 1);
  return last_found_pos;
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool IsSeparatorByte(char c) {
  // Digits, ".", ":" and "_" are not in this set, so for check_next in ReplaceKeepCaseA they count
  // as a continuation of the word.
  static constexpr std::string_view kSeparators = " !\"$%&'()+,-/;=[\\]{}";
  return kSeparators.find(c) != std::string_view::npos;
}

RawByteString RightAlign(RawByteString digits, int32_t width) {
  // Only ever adds blanks: a number longer than width is kept whole, and a zero or negative width
  // changes nothing.
  if (static_cast<int32_t>(digits.size()) < width) digits.insert(0, width - digits.size(), ' ');
  return digits;
}

RawByteString FormatFixed(int32_t width, int32_t decimals, double value) {
  char buf[512];
  // The clamps bound the output. A width of 400 is treated as 255, and negative values as 0.
  const int n = std::snprintf(buf, sizeof buf, "%*.*f", std::clamp(width, 0, 255),
                              std::clamp(decimals, 0, 60), value);
  if (n < 0) return RawByteString();
  // snprintf returns the length the full text needs, without the final NUL, so a value below the
  // buffer size means that nothing was cut off.
  if (static_cast<size_t>(n) < sizeof buf) return RawByteString(buf, static_cast<size_t>(n));
  // One byte more than the text, for the NUL that snprintf writes; the resize below takes it off
  // again.
  RawByteString big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%*.*f", std::clamp(width, 0, 255),
                std::clamp(decimals, 0, 60), value);
  big.resize(static_cast<size_t>(n));
  return big;
}

}  // namespace

// --- Conversions -------------------------------------------------------------

UnicodeString UTF8ToUnicode(std::string_view s) { return Utf8Decode(s); }
UnicodeString DecodeUTF8(std::string_view s) { return Utf8Decode(s); }
UnicodeString AnsiToUnicode(std::string_view s) { return Utf8Decode(s); }
RawByteString UnicodeToUTF8(std::u16string_view s) { return Utf8Encode(s); }
RawByteString EncodeUTF8(std::u16string_view s) { return Utf8Encode(s); }
RawByteString UnicodeToAnsi(std::u16string_view s) { return Utf8Encode(s); }
RawByteString ThreadSafeToAnsi(const TThreadSafeUnicodeString& s) {
  return Utf8Encode(s.GetValue());
}

UnicodeString UTF8OrAnsiToUnicode(const RawByteString& s) {
  UnicodeString decoded = Utf8Decode(s);
  // Valid UTF-8 survives decoding and encoding unchanged. A byte FF does not: it decodes to U+FFFD
  // and comes back as EF BF BD, so the comparison fails.
  RawByteString check = Utf8Encode(decoded);
  const bool is_utf8 = check == s;
  WipeString(check);
  if (is_utf8) return decoded;
  // The system code page is UTF-8 as well.
  WipeUnicodeString(decoded);
  return AnsiToUnicode(s);
}

UnicodeString Latin1ToUnicode(std::string_view s) {
  UnicodeString r;
  r.reserve(s.size());
  // The cast stops sign extension where char is signed: byte E9 must become U+00E9, not U+FFE9.
  for (const char c : s) r.push_back(static_cast<uint8_t>(c));
  return r;
}

RawByteString UnicodeToLatin1(std::u16string_view s) {
  RawByteString r;
  r.reserve(s.size());
  // Works per UTF-16 unit, so a character outside the basic plane, being a surrogate pair, gives
  // two question marks.
  for (const char16_t c : s) r.push_back(c < 256 ? static_cast<char>(c) : '?');
  return r;
}

RawByteString UnicodeToShortString(std::u16string_view s) {
  RawByteString r;
  const size_t n = std::min<size_t>(s.size(), 255);
  // Units above 255 lose their high byte instead of becoming "?" as in UnicodeToLatin1: U+0141
  // comes out as 41, the letter A.
  for (size_t i = 0; i < n; ++i) r.push_back(static_cast<char>(s[i] & 0xFF));
  return r;
}

// The limit counts bytes, not characters.
RawByteString AnsiToShortString(std::string_view s) { return RawByteString(s.substr(0, 255)); }
RawByteString CopyRawBytes(std::string_view s) { return RawByteString(s); }
RawByteString StringToAnsi(std::string_view s) { return RawByteString(s); }
RawByteString AnsiToString(std::string_view s) { return RawByteString(s); }
void AssignAnsiString(RawByteString& dest, std::string_view source) { dest.assign(source); }
RawByteString ToAnsiStringA(std::string_view s) { return RawByteString(s); }

RawByteString ConcatRaw(std::string_view a, std::string_view b) {
  RawByteString r;
  r.reserve(a.size() + b.size());
  r.append(a).append(b);
  return r;
}

RawByteString ConcatRaw3(std::string_view a, std::string_view b, std::string_view c) {
  RawByteString r;
  r.reserve(a.size() + b.size() + c.size());
  r.append(a).append(b).append(c);
  return r;
}

RawByteString ReadStreamToString(TStream& stream, bool /*as_utf8*/) {
  if (!CanReadStream(&stream)) return "(write-only stream)";
  const int64_t position = stream.GetPosition();
  stream.SetPosition(0);
  // A negative size is taken as 0, and an empty text skips the read.
  RawByteString text(static_cast<size_t>(std::max<int64_t>(stream.GetSize(), 0)), '\0');
  const int64_t n = text.empty() ? 0 : stream.Read(text.data(), static_cast<int64_t>(text.size()));
  // A short read cuts off the unused zero bytes, and a negative count gives the empty text.
  text.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
  stream.SetPosition(position);
  return text;
}

// --- Search and prefix tests ------------------------------------------------

int32_t PosA(std::string_view sub, std::string_view s) {
  // An empty sub counts as found at the start, so it leaves 1 and not 0, even when s is empty too.
  if (sub.empty()) return RememberPos(0);
  return RememberPos(s.find(sub));
}

int32_t PosU(std::u16string_view sub, std::u16string_view s) {
  if (sub.empty()) return RememberPos(0);
  return RememberPos(s.find(sub));
}

int32_t PosCharA(char c, std::string_view s) { return RememberPos(s.find(c)); }

int32_t GetLastFoundPos() { return last_found_pos; }

bool StartsWithA(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasPrefixA(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool StartsWithSS(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool StartsWithU(std::u16string_view s, std::u16string_view prefix) {
  return s.starts_with(prefix);
}
bool EndsWithA(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool EndsWithU(std::u16string_view s, std::u16string_view suffix) { return s.ends_with(suffix); }

RawByteString Fetch(RawByteString& input, std::string_view delim, bool delete_it,
                    bool case_sensitive) {
  if (!case_sensitive) return FetchCaseInsensitive(input, delim, delete_it);
  // An empty delimiter counts as not found here, unlike in PosA, so the whole input is returned.
  const size_t at = delim.empty() ? RawByteString::npos : input.find(delim);
  // The position refers to input as it was before the deletion: fetching up to "=" from "ab=c"
  // leaves 3, returns "ab" and shortens input to "c".
  RememberPos(at);
  if (at == RawByteString::npos) {
    RawByteString all = input;
    if (delete_it) input.clear();
    return all;
  }
  RawByteString head = input.substr(0, at);
  if (delete_it) input.erase(0, at + delim.size());
  return head;
}

RawByteString FetchCaseInsensitive(RawByteString& input, std::string_view delim, bool delete_it) {
  // Upper-casing only swaps single ASCII bytes, so both texts keep their length and an index into
  // the copy is valid in input as well.
  const size_t at = delim.empty() ? RawByteString::npos : UpperCaseA(input).find(UpperCaseA(delim));
  RememberPos(at);
  if (at == RawByteString::npos) {
    RawByteString all = input;
    if (delete_it) input.clear();
    return all;
  }
  RawByteString head = input.substr(0, at);
  if (delete_it) input.erase(0, at + delim.size());
  return head;
}

RawByteString ExtractFirstWordA(RawByteString& s) {
  const size_t at = s.find(' ');
  if (at == RawByteString::npos) {
    RawByteString all;
    // The swap moves the text out and leaves s empty in one step.
    all.swap(s);
    return all;
  }
  // Only one blank is removed per call. With a leading blank the word is empty: " a b" gives ""
  // and leaves "a b".
  RawByteString word = s.substr(0, at);
  s.erase(0, at + 1);
  return word;
}

// --- Replacing ---------------------------------------------------------------

bool ReplaceAllA(RawByteString& s, std::string_view old_text, std::string_view new_text) {
  // An empty old_text would be found at index 0 on every round, and the loop would not end.
  if (old_text.empty()) return false;
  const bool contains_self = new_text.find(old_text) != std::string_view::npos;
  bool replaced = false;
  for (;;) {
    // Searching from the start also catches matches formed by a replacement: turning two blanks
    // into one shrinks a run of four to a single blank.
    const size_t at = s.find(old_text);
    if (at == RawByteString::npos) break;
    s.replace(at, old_text.size(), new_text);
    replaced = true;
    // Without this stop, replacing "a" by "aa" would find its own output for ever.
    if (contains_self) break;
  }
  return replaced;
}

bool IsASCIILetter(char16_t c) {
  // Only the low byte counts, so U+0141 (low byte 41) passes as a letter too.
  const auto b = static_cast<uint8_t>(c & 0xFF);
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

bool ReplaceKeepCaseU(UnicodeString& s, const UnicodeString& old_text,
                      const UnicodeString& new_text, bool first_only, bool check_next) {
  if (old_text.empty()) return false;
  const UnicodeString old_upper = WideUpperCase(old_text);
  // Tested without regard to case, like the matching itself. Replacing "cat" by "Cats" therefore
  // stops after the first match.
  const bool contains_self = WideUpperCase(new_text).find(old_upper) != UnicodeString::npos;
  UnicodeString new_upper = new_text, new_lower = new_text;
  // An empty new_text has no first unit to change; all three variants then stay empty and matches
  // are simply deleted.
  if (!new_text.empty()) {
    new_upper[0] = UpCaseWideChar(new_text[0]);
    new_lower[0] = LowCaseWideChar(new_text[0]);
  }
  bool replaced = false;
  size_t i = 0;
  // The size is read afresh each round because replacements change it. Adding on the left avoids
  // the unsigned wrap that a subtraction would give when s is shorter than old_text.
  while (i + old_text.size() <= s.size()) {
    if (WideUpperCase(std::u16string_view(s).substr(i, old_text.size())) != old_upper) {
      ++i;
      continue;
    }
    const size_t after = i + old_text.size();
    if (check_next && after < s.size() && IsASCIILetter(s[after])) {
      ++i;
      continue;
    }
    // Read before the replacement overwrites it. With "cat" to "dog", "Cat cat" becomes "Dog dog".
    const char16_t first = s[i];
    const UnicodeString& insert = (first >= u'A' && first <= u'Z')   ? new_upper
                                  : (first >= u'a' && first <= u'z') ? new_lower
                                                                     : new_text;
    s.replace(i, old_text.size(), insert);
    replaced = true;
    if (contains_self || first_only) break;
    // Continues behind the inserted text, so text just inserted is not matched again.
    i += insert.size();
  }
  return replaced;
}

bool ReplaceKeepCaseA(RawByteString& s, std::string_view old_text, std::string_view new_text,
                      bool first_only, bool check_next) {
  if (old_text.empty()) return false;
  const RawByteString old_upper = UpperCaseA(old_text);
  const bool contains_self = UpperCaseA(new_text).find(old_upper) != RawByteString::npos;
  RawByteString new_upper(new_text), new_lower(new_text);
  if (!new_text.empty()) {
    new_upper[0] = AsciiUpper(new_text[0]);
    new_lower[0] = AsciiLower(new_text[0]);
  }
  bool replaced = false;
  size_t from = 0;
  for (;;) {
    // The copy is made anew each round because s has changed; it has the same length as s, so the
    // index fits both.
    const size_t at = UpperCaseA(s).find(old_upper, from);
    if (at == RawByteString::npos) break;
    const size_t after = at + old_text.size();
    // Ends the whole operation instead of moving on: replacing "cat" in "cats cat" with check_next
    // changes nothing.
    if (check_next && after < s.size() && !IsSeparatorByte(s[after])) break;
    const char first = s[at];
    // The last choice is a temporary, so the whole expression yields a new string, which the
    // reference keeps alive until the end of the round.
    const RawByteString& insert = (first >= 'A' && first <= 'Z')   ? new_upper
                                  : (first >= 'a' && first <= 'z') ? new_lower
                                                                   : RawByteString(new_text);
    s.replace(at, old_text.size(), insert);
    replaced = true;
    if (contains_self || first_only) break;
    from = at + insert.size();
  }
  return replaced;
}

bool ReplaceKeepCaseTS(TThreadSafeUnicodeString& s, const UnicodeString& old_text,
                       const UnicodeString& new_text, bool first_only, bool check_next) {
  UnicodeString value = s.GetValue();
  const bool replaced = ReplaceKeepCaseU(value, old_text, new_text, first_only, check_next);
  // The shared string is written only when something was replaced.
  if (replaced) s.SetValue(value);
  return replaced;
}

RawByteString ReplaceKeepCaseCopyA(const RawByteString& s, std::string_view old_text,
                                   std::string_view new_text) {
  RawByteString r = s;
  ReplaceKeepCaseA(r, old_text, new_text, false, false);
  return r;
}

// --- Masking for logs ----------------------------------------------------------

RawByteString MaskTextA(std::string_view s) {
  RawByteString r(s);
  // Also keeps the range below valid: for an empty text, begin + 1 would lie past the end.
  if (r.size() <= 2) return r;
  std::fill(r.begin() + 1, r.end() - 1, 'x');
  return r;
}

RawByteString MaskTextMiddleA(std::string_view s) {
  if (s.size() <= 7) return MaskTextA(s);
  RawByteString r(s);
  // For 8 characters this gives 2 to 6, so "abcdefgh" becomes "axxxxxgh". The length is at least 8
  // here, so from is at least 2 and p - 1 cannot wrap.
  const size_t from = r.size() / 4, to = r.size() * 3 / 4;  // 1-based, both included
  for (size_t p = from; p <= to; ++p) r[p - 1] = 'x';
  return r;
}

RawByteString LogTextA(std::string_view s) { return RawByteString(s); }

// --- Numbers and flags as text ---------------------------------------------------

RawByteString IntToStrWidthA(int32_t value, int32_t width) {
  return RightAlign(std::to_string(value), width);
}

RawByteString Int64ToStrWidthA(int64_t value, int32_t width) {
  return RightAlign(std::to_string(value), width);
}

UnicodeString IntToStrWidthU(int32_t value, int32_t width) {
  // The text holds only digits, blanks and a minus sign, so widening byte by byte is exact.
  return Latin1ToUnicode(IntToStrWidthA(value, width));
}

RawByteString IntToStrWidth(int32_t value, int32_t width) {
  return AnsiToShortString(IntToStrWidthA(value, width));
}

RawByteString SpacesToZerosA(std::string_view s) {
  RawByteString r(s);
  // Meant for right-aligned numbers, where "  42" becomes "0042", but blanks inside the text are
  // replaced as well.
  std::replace(r.begin(), r.end(), ' ', '0');
  return r;
}

UnicodeString SpacesToZerosU(std::u16string_view s) {
  UnicodeString r(s);
  std::replace(r.begin(), r.end(), u' ', u'0');
  return r;
}

RawByteString PadRightA(std::string_view s, int32_t width) {
  RawByteString r(s);
  // A width above 255 pads to 255 only; a text already longer than that is left as it is.
  width = std::clamp(width, 0, 255);
  if (static_cast<int32_t>(r.size()) < width) r.append(width - r.size(), ' ');
  return r;
}

RawByteString StringOfCharA(char c, int32_t count) {
  return count > 0 ? RawByteString(static_cast<size_t>(count), c) : RawByteString();
}

RawByteString BoolToYN(bool value) { return value ? "Y" : "N"; }
RawByteString BoolToYNA(bool value) { return value ? "Y" : "N"; }
UnicodeString BoolToYNU(bool value) { return value ? u"Y" : u"N"; }

// Plain variables without a lock, read by formatting and parsing alike, so they must not change
// while other threads use these functions.
char DecimalSeparator = '.';
char ThousandSeparator = ',';

RawByteString FormatFloatSep(int32_t width, int32_t decimals, double value) {
  RawByteString s = FormatFixed(width, decimals, value);
  if (DecimalSeparator != '.') {
    const size_t at = s.find('.');
    if (at != RawByteString::npos) s[at] = DecimalSeparator;
  }
  return s;
}

RawByteString FormatFloatScaled(int32_t width, int32_t decimals, double value) {
  // Written as a negated test so that NaN takes this branch along with values below 1. With 3
  // decimals, 0.5 gives "500": the factor of 1000 uses up three decimals.
  if (!(value >= 1.0)) return FormatFixed(width, std::max(decimals - 3, 0), value * 1000.0);
  RawByteString s = FormatFixed(width, decimals, value);
  if (ThousandSeparator != '.') {
    const size_t at = s.find('.');
    if (at != RawByteString::npos) s[at] = ThousandSeparator;
  }
  // Each round sets a "." three places before the first one, until at most three characters
  // precede it. With "." as ThousandSeparator, width 0 and 3 decimals, 1234.567 becomes
  // "1.234.567".
  for (;;) {
    const size_t at = s.find('.');  // 0-based; beyond position 4 means at > 3
    if (at == RawByteString::npos || at <= 3) break;
    s.insert(at - 3, 1, '.');
  }
  return s;
}

void NormalizeDecimalSeparator(RawByteString& s) {
  for (;;) {
    const size_t dot = s.find('.'), comma = s.find(',');
    if (dot == RawByteString::npos && comma == RawByteString::npos) return;
    if (dot == RawByteString::npos || comma == RawByteString::npos) {
      // Only one kind of sign is left here, and its first occurrence becomes the decimal
      // separator.
      s[dot == RawByteString::npos ? comma : dot] = DecimalSeparator;
      return;
    }
    // While both signs occur, the leftmost is dropped: "1.234,56" becomes "1234,56", and the next
    // round makes it "1234.56" with the default separator. Each round removes one byte, so the
    // loop ends.
    s.erase(std::min(dot, comma), 1);
  }
}

namespace {

bool ParseFloat(const RawByteString& text, double& value) {
  RawByteString s = text;
  NormalizeDecimalSeparator(s);
  // from_chars accepts only "." as the decimal point, whatever the process's setting or locale.
  if (DecimalSeparator != '.') std::replace(s.begin(), s.end(), DecimalSeparator, '.');
  // A view into s, so s must stay unchanged from here on.
  std::string_view v = s;
  while (!v.empty() && static_cast<uint8_t>(v.front()) <= 0x20) v.remove_prefix(1);
  while (!v.empty() && static_cast<uint8_t>(v.back()) <= 0x20) v.remove_suffix(1);
  // from_chars takes a leading minus sign but no plus sign.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return false;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  // The number must fill the whole text: "12abc" fails, and so does a value out of range for a
  // double.
  return ec == std::errc() && end == v.data() + v.size();
}

}  // namespace

double StrToFloatLenient(const RawByteString& s) { return StrToFloatDefLenient(s, 0.0); }

double StrToFloatDefLenient(const RawByteString& s, double default_value) {
  double value = 0.0;
  return ParseFloat(s, value) ? value : default_value;
}

// --- Quoting -------------------------------------------------------------------

RawByteString StripQuotesA(std::string_view s) {
  // The length test keeps a lone quote from serving as both opening and closing quote, which would
  // make the length below wrap.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    return RawByteString(s.substr(1, s.size() - 2));
  }
  return RawByteString(s);
}

RawByteString QuoteIfSpaces(std::string_view s) {
  if (s.find(' ') == std::string_view::npos) return RawByteString(s);
  // Only the first "=" splits name from value, so later ones stay inside the quotes: "a=b c=d"
  // becomes a="b c=d".
  const size_t eq = s.find('=');
  if (eq == std::string_view::npos) return "\"" + RawByteString(s) + "\"";
  return RawByteString(s.substr(0, eq + 1)) + "\"" + RawByteString(s.substr(eq + 1)) + "\"";
}

}  // namespace vantorell
