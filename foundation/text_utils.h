#pragma once
// The text toolbox: conversions between byte strings (UTF-8) and Unicode
// (UTF-16), prefix and suffix tests, splitting and replacing (with a
// replacement that keeps the case of the first letter), fixed-width numbers
// and flags for reports, masking of secrets for logs and lenient number
// parsing that accepts "." and "," as the decimal separator.
//
// Positions are 1-based; 0 means "not found". ASCII upper-casing turns a-z
// into A-Z and leaves every other byte alone. Every function may run on any
// thread; the last found position is per thread.
#include <concepts>
#include <cstdint>
#include <string_view>

#include "foundation/types.h"

namespace vantorell {

class TStream;
class TThreadSafeUnicodeString;

// --- Conversions -------------------------------------------------------------

UnicodeString UTF8ToUnicode(std::string_view s);
UnicodeString DecodeUTF8(std::string_view s);
UnicodeString AnsiToUnicode(std::string_view s);
RawByteString UnicodeToUTF8(std::u16string_view s);
RawByteString EncodeUTF8(std::u16string_view s);
RawByteString UnicodeToAnsi(std::u16string_view s);
RawByteString ThreadSafeToAnsi(const TThreadSafeUnicodeString& s);
template <class T>
requires std::same_as<T, TThreadSafeUnicodeString> RawByteString UnicodeToAnsi(const T& s) {
  return ThreadSafeToAnsi(s);
}
// UTF-8 decoding; bytes that are no valid UTF-8 decode as the system code
// page (UTF-8 too), so they become U+FFFD. The re-encoded temporary is wiped.
UnicodeString UTF8OrAnsiToUnicode(const RawByteString& s);
// Each byte becomes the UTF-16 unit of the same value, and back (units of 256
// and above become "?").
UnicodeString Latin1ToUnicode(std::string_view s);
RawByteString UnicodeToLatin1(std::u16string_view s);
// At most 255 bytes: the low byte of each of the first 255 units, or the
// first 255 bytes.
RawByteString UnicodeToShortString(std::u16string_view s);
RawByteString AnsiToShortString(std::string_view s);
// The same bytes, without any code-page conversion.
RawByteString CopyRawBytes(std::string_view s);
RawByteString StringToAnsi(std::string_view s);
RawByteString AnsiToString(std::string_view s);
void AssignAnsiString(RawByteString& dest, std::string_view source);
RawByteString ToAnsiStringA(std::string_view s);
RawByteString ConcatRaw(std::string_view a, std::string_view b);
RawByteString ConcatRaw3(std::string_view a, std::string_view b, std::string_view c);
// The whole content of a stream, read from position 0 in one read of its
// size; the position is put back. A stream that cannot be read gives
// "(write-only stream)". as_utf8 only says that the bytes are UTF-8 text.
RawByteString ReadStreamToString(TStream& stream, bool as_utf8);

// --- Search and prefix tests ------------------------------------------------

// Position of the first sub in s; 1 when sub is empty. Also left as the
// calling thread's last found position.
int32_t PosA(std::string_view sub, std::string_view s);
int32_t PosU(std::u16string_view sub, std::u16string_view s);
int32_t PosCharA(char c, std::string_view s);
// The calling thread's last found position.
int32_t GetLastFoundPos();

bool StartsWithA(std::string_view s, std::string_view prefix);
bool HasPrefixA(std::string_view s, std::string_view prefix);
bool StartsWithSS(std::string_view s, std::string_view prefix);
bool StartsWithU(std::u16string_view s, std::u16string_view prefix);
bool EndsWithA(std::string_view s, std::string_view suffix);
bool EndsWithU(std::u16string_view s, std::u16string_view suffix);

// The text of input before the first delim (all of it when delim does not
// occur or is empty). With delete_it, input becomes the text after that delim
// (empty when it did not occur). Without case_sensitive the delimiter is
// searched with ASCII case ignored; the result keeps its case.
RawByteString Fetch(RawByteString& input, std::string_view delim = " ", bool delete_it = true,
                    bool case_sensitive = true);
RawByteString FetchCaseInsensitive(RawByteString& input, std::string_view delim = " ",
                                   bool delete_it = true);
// The text before the first blank; removed from s together with that blank.
RawByteString ExtractFirstWordA(RawByteString& s);

// --- Replacing ---------------------------------------------------------------

// Every old_text in s replaced by new_text, case-sensitively, searching again
// from the start; stops after the first replacement when new_text contains
// old_text. True when anything was replaced.
bool ReplaceAllA(RawByteString& s, std::string_view old_text, std::string_view new_text);
// Case-insensitive replacement in which the replacement takes the case of the
// first letter it replaces (A-Z: new with its first letter upper-cased, a-z:
// lower-cased, else new as given). The scan resumes after the inserted text.
// first_only: only the first match. check_next: a match directly followed by a
// letter is skipped (byte form: the first match followed by a byte that is no
// separator ends the operation).
bool ReplaceKeepCaseU(UnicodeString& s, const UnicodeString& old_text,
                      const UnicodeString& new_text, bool first_only = false,
                      bool check_next = false);
bool ReplaceKeepCaseA(RawByteString& s, std::string_view old_text, std::string_view new_text,
                      bool first_only = false, bool check_next = false);
// ReplaceKeepCaseU on the value of a thread-safe string (read, replace,
// write back).
bool ReplaceKeepCaseTS(TThreadSafeUnicodeString& s, const UnicodeString& old_text,
                       const UnicodeString& new_text, bool first_only = false,
                       bool check_next = false);
RawByteString ReplaceKeepCaseCopyA(const RawByteString& s, std::string_view old_text,
                                   std::string_view new_text);
// The low byte of c is A-Z or a-z.
bool IsASCIILetter(char16_t c);

// --- Masking for logs ----------------------------------------------------------

// Every character but the first and the last becomes "x" (texts of up to 2
// characters unchanged).
RawByteString MaskTextA(std::string_view s);
// Texts longer than 7: positions length/4 .. length*3/4 become "x"; shorter
// texts as MaskTextA.
RawByteString MaskTextMiddleA(std::string_view s);
// The one place that decides what a log may show of a masked value.
RawByteString LogTextA(std::string_view s);

// --- Numbers and flags as text ---------------------------------------------------

// Decimal text right-aligned with blanks to at least width characters.
RawByteString IntToStrWidthA(int32_t value, int32_t width);
RawByteString Int64ToStrWidthA(int64_t value, int32_t width);
UnicodeString IntToStrWidthU(int32_t value, int32_t width);
RawByteString IntToStrWidth(int32_t value, int32_t width);
// Every blank becomes "0".
RawByteString SpacesToZerosA(std::string_view s);
UnicodeString SpacesToZerosU(std::u16string_view s);
// s followed by blanks up to width (0-255) characters.
RawByteString PadRightA(std::string_view s, int32_t width);
RawByteString StringOfCharA(char c, int32_t count);
RawByteString BoolToYN(bool value);
RawByteString BoolToYNA(bool value);
UnicodeString BoolToYNU(bool value);

// The process's number format: decimal separator "." and thousands
// separator "," unless changed at start-up.
extern char DecimalSeparator;
extern char ThousandSeparator;

// Value with at least width characters and decimals decimals; the first "."
// becomes the process's decimal separator.
RawByteString FormatFloatSep(int32_t width, int32_t decimals, double value);
// Value / 1000 formatted so that its "." groups thousands (used by size
// texts); values below 1 are shown multiplied by 1000.
RawByteString FormatFloatScaled(int32_t width, int32_t decimals, double value);
// Makes the last of "." and "," the decimal separator and drops the others.
void NormalizeDecimalSeparator(RawByteString& s);
double StrToFloatLenient(const RawByteString& s);
double StrToFloatDefLenient(const RawByteString& s, double default_value);

// --- Quoting -------------------------------------------------------------------

// The text between enclosing double quotes, or s.
RawByteString StripQuotesA(std::string_view s);
// A text with a blank quoted: NAME=value gets its value part quoted.
RawByteString QuoteIfSpaces(std::string_view s);

}  // namespace vantorell
