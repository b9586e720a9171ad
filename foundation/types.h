#pragma once
// The text and time types that every module shares, and the one place where
// UTF-8 and UTF-16 are converted into each other.
//
// UnicodeString counts UTF-16 code units, as the Win32-style calls expect.
// RawByteString holds bytes: UTF-8 wherever it is text.
#include <cstdint>
#include <string>
#include <string_view>

namespace vantorell {

using UnicodeString = std::u16string;
using RawByteString = std::string;
using AnsiString = std::string;
using Utf8String = std::string;

// Days since 1899-12-30, the fraction being the time of day.
using TDateTime = double;

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
RawByteString Utf8Encode(std::u16string_view s);
// The same into a caller's string (its capacity is reused).
void Utf8EncodeTo(std::u16string_view s, RawByteString& out);
// UTF-8 to UTF-16. Never throws: every byte that is not part of a valid,
// shortest-form sequence decodes to U+FFFD.
UnicodeString Utf8Decode(std::string_view s);
void Utf8DecodeTo(std::string_view s, UnicodeString& out);

// File names at the boundary to the operating system: a name on the disk is
// any string of bytes, and one read from the disk must reach that same file
// again. FileNameDecode decodes valid UTF-8 as Utf8Decode does and every
// byte that is not part of a valid sequence as U+DC00 + byte (U+DC80 to
// U+DCFF, unpaired surrogates that valid UTF-8 never yields);
// FileNameEncode turns such a surrogate back into its byte and everything
// else as Utf8Encode does. So FileNameEncode(FileNameDecode(b)) == b for
// every b. Text shown to people goes through Utf8Encode, which shows those
// surrogates as U+FFFD.
UnicodeString FileNameDecode(std::string_view bytes);
RawByteString FileNameEncode(std::u16string_view name);

// Short forms for code that builds Unicode text from ASCII/UTF-8 literals.
inline UnicodeString U(std::string_view s) { return Utf8Decode(s); }
inline RawByteString A(std::u16string_view s) { return Utf8Encode(s); }

}  // namespace vantorell
