/*
 * Fixes the exact results of the text helpers: conversions between encodings, searching, cutting
 * and replacing, masking, number formatting and quoting. Larger groups run as tables of input and
 * expected output, with a fresh copy of the input per row because several helpers change their
 * argument in place. Some results depend on state outside the call: the last found position is
 * kept per thread, and the decimal and thousands separators are globals. Checks on these therefore
 * depend on the calls made before them.
 */
#include "foundation/text_utils.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/ansi_strings.h"
#include "foundation/basic_stream.h"
#include "foundation/threadsafe_string.h"

namespace vantorell {
namespace {

TEST(TextUtils, Conversions) {
  // The euro sign has no Latin-1 code and becomes "?", while U+00E9 fits into one byte.
  EXPECT_EQ(UnicodeToLatin1(u"a\u20acb\u00e9"), "a?b\xE9");
  EXPECT_EQ(Latin1ToUnicode("\xE9"), u"\u00e9");
  EXPECT_EQ(UTF8ToUnicode("\xC3\xA9"), u"\u00e9");
  EXPECT_EQ(EncodeUTF8(u"\u00e9"), "\xC3\xA9");
  EXPECT_EQ(UTF8OrAnsiToUnicode("ok \xC3\xA9"), u"ok \u00e9");
  // A lone E9 byte is not valid UTF-8. It becomes U+FFFD and is not read as Latin-1.
  EXPECT_EQ(UTF8OrAnsiToUnicode("bad \xE9"), u"bad \uFFFD");
  // Cut to 255 characters, each keeping only its low byte: U+0141 becomes 0x41, "A".
  EXPECT_EQ(UnicodeToShortString(UnicodeString(300, u'\u0141')), std::string(255, '\x41'));
  EXPECT_EQ(AnsiToShortString(std::string(300, 'x')).size(), 255u);
  // The explicit lengths are needed because a plain literal would end at the NUL byte.
  EXPECT_EQ(ConcatRaw3("a", std::string("\0", 1), "\xFF"), std::string("a\0\xFF", 3));
}

// A stream of the system's own that cannot be read.
class WriteOnly : public TRkBasicStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override { return count; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  // This is what sets the stream apart from an empty one, whose Read returns 0 as well: the result
  // is a notice instead of an empty text.
  bool CanRead() override { return false; }
};

TEST(TextUtils, ReadStreamToString) {
  TAnsiStringStream stream("whole \xC3\xA9 text");
  stream.SetPosition(5);
  // With true the whole text is returned although the position is 5, and that position is back in
  // place afterwards.
  EXPECT_EQ(ReadStreamToString(stream, true), "whole \xC3\xA9 text");
  EXPECT_EQ(stream.GetPosition(), 5);
  TMemoryStream empty;
  EXPECT_EQ(ReadStreamToString(empty, false), "");
  WriteOnly write_only;
  EXPECT_EQ(ReadStreamToString(write_only, false), "(write-only stream)");
}

TEST(TextUtils, SearchAndPrefixes) {
  // Positions count from 1 and 0 means not found, so an empty search text is found at 1 even in an
  // empty text.
  EXPECT_EQ(PosA("", "abc"), 1);
  EXPECT_EQ(PosA("", ""), 1);
  EXPECT_EQ(PosA("c", "abc"), 3);
  EXPECT_EQ(GetLastFoundPos(), 3);
  EXPECT_EQ(PosA("x", "abc"), 0);
  // A miss overwrites the stored position too; the earlier 3 does not survive.
  EXPECT_EQ(GetLastFoundPos(), 0);
  EXPECT_EQ(PosCharA('z', "abc"), 0);
  EXPECT_EQ(PosU(u"\u00e9", u"caf\u00e9"), 4);
  // The last found position belongs to the calling thread.
  PosA("b", "abc");
  std::thread([] { PosA("x", "abc"); }).join();
  // 2 comes from this thread's search for "b"; the other thread's miss would have left 0.
  EXPECT_EQ(GetLastFoundPos(), 2);

  EXPECT_TRUE(StartsWithA("abc", ""));
  EXPECT_TRUE(HasPrefixA("abc", "ab"));
  EXPECT_FALSE(StartsWithA("ab", "abc"));
  EXPECT_TRUE(StartsWithU(u"\u00e9t\u00e9", u"\u00e9"));
  EXPECT_TRUE(EndsWithA("abc", ""));
  EXPECT_TRUE(EndsWithU(u"file.TXT", u".TXT"));
  EXPECT_FALSE(EndsWithA("file.txt", ".TXT"));
}

TEST(TextUtils, FetchAndFirstWord) {
  struct Case {
    RawByteString input, delim;
    bool delete_it, case_sensitive;
    RawByteString want, rest;
  };
  // With delete_it the returned part and the delimiter are cut from the input. If the delimiter is
  // empty or not found, the whole input is returned and nothing stays behind. Without delete_it
  // the input is left as it was.
  const Case cases[] = {
      {"a=b=c", "=", true, true, "a", "b=c"},     {"a=b=c", ";", true, true, "a=b=c", ""},
      {"a=b=c", "=", false, true, "a", "a=b=c"},  {"a=b", "", true, true, "a=b", ""},
      {"xkeyy", "KEY", true, false, "x", "y"},    {"xkeyy", "KEY", true, true, "xkeyy", ""},
      {"one two", " ", true, true, "one", "two"},
  };
  for (const auto& c : cases) {
    RawByteString input = c.input;
    EXPECT_EQ(Fetch(input, c.delim, c.delete_it, c.case_sensitive), c.want) << c.input;
    EXPECT_EQ(input, c.rest) << c.input;
  }
  RawByteString in = "xKeYy";
  EXPECT_EQ(FetchCaseInsensitive(in, "key"), "x");
  RawByteString words = "first second third";
  EXPECT_EQ(ExtractFirstWordA(words), "first");
  // The blank after the word is removed along with it.
  EXPECT_EQ(words, "second third");
  RawByteString single = "alone";
  EXPECT_EQ(ExtractFirstWordA(single), "alone");
  EXPECT_EQ(single, "");
}

TEST(TextUtils, ReplaceAll) {
  struct Case {
    RawByteString s, old_text, new_text, want;
    bool replaced;
  };
  // When the new text contains the old one, only the first match is replaced: "banana" with "a" to
  // "aa" gives "baanana", not "baanaanaa". Otherwise all matches go, as in "aaa" to "bbb".
  const Case cases[] = {
      {"banana", "a", "aa", "baanana", true}, {"banana", "an", "", "ba", true},
      {"banana", "x", "y", "banana", false},  {"banana", "", "y", "banana", false},
      {"aaa", "a", "b", "bbb", true},         {"Banana", "b", "c", "Banana", false},
  };
  for (const auto& c : cases) {
    RawByteString s = c.s;
    EXPECT_EQ(ReplaceAllA(s, c.old_text, c.new_text), c.replaced) << c.s;
    EXPECT_EQ(s, c.want) << c.s;
  }
}

TEST(TextUtils, ReplaceKeepCase) {
  struct Case {
    UnicodeString s, old_text, new_text;
    bool first_only, check_next;
    UnicodeString want;
  };
  // Matching ignores case, and only the case of the first letter is carried over: "OLD" becomes
  // "New", not "NEW". A capital umlaut at the front does not make "joy" a capitalised word. With
  // check_next a match followed by a letter is passed over, while a digit does not hinder it.
  const Case cases[] = {
      {u"Old, old, OLD", u"old", u"new", false, false, u"New, new, New"},
      {u"Old, old, OLD", u"old", u"new", true, false, u"New, old, OLD"},
      {u"abb", u"ab", u"xa", false, false, u"xab"},  // resumes after the inserted text
      {u"oldx old", u"old", u"new", false, true, u"oldx new"},
      {u"old1", u"old", u"new", false, true, u"new1"},
      {u"1old", u"OLD", u"new", false, false, u"1new"},
      {u"\u00c4rger \u00e4rger", u"\u00e4rger", u"joy", false, false, u"joy joy"},
      {u"a request.txt", u"request", u"", true, false, u"a .txt"},
      {u"aaa", u"a", u"aa", false, false, u"aaaa"},  // new contains old: once
      {u"xyz", u"", u"q", false, false, u"xyz"},
  };
  for (const auto& c : cases) {
    UnicodeString s = c.s;
    ReplaceKeepCaseU(s, c.old_text, c.new_text, c.first_only, c.check_next);
    EXPECT_EQ(s, c.want) << Utf8Encode(c.s);
  }

  struct CaseA {
    RawByteString s, old_text, new_text;
    bool first_only, check_next;
    RawByteString want;
  };
  // With check_next the byte form also refuses a match followed by a digit, and the replacing ends
  // there: in the second row the last "old" stays, although nothing follows it.
  const CaseA cases_a[] = {
      {"Old, old, OLD", "old", "new", false, false, "New, new, New"},
      {"old/ old old1 old", "old", "new", false, true, "new/ new old1 old"},
      {"abb", "ab", "xa", false, false, "xab"},
      {"\xC3\xA4old", "OLD", "new", false, false, "\xC3\xA4new"},
      {"old", "old", "new", true, true, "new"},
  };
  for (const auto& c : cases_a) {
    RawByteString s = c.s;
    ReplaceKeepCaseA(s, c.old_text, c.new_text, c.first_only, c.check_next);
    EXPECT_EQ(s, c.want) << c.s;
  }
  EXPECT_EQ(ReplaceKeepCaseCopyA("Ab ab", "ab", "cd"), "Cd cd");
  // The thread-safe form writes back only when something changed, so a
  // read-only value without a match is left alone.
  TThreadSafeUnicodeString folder(u"/Data/old/x");
  EXPECT_TRUE(ReplaceKeepCaseTS(folder, u"OLD", u"new"));
  EXPECT_EQ(folder.GetValue(), u"/Data/new/x");
  folder.SetReadOnlyValue(u"/fixed", false);
  EXPECT_FALSE(ReplaceKeepCaseTS(folder, u"old", u"new"));
  EXPECT_TRUE(IsASCIILetter(u'q'));
  EXPECT_FALSE(IsASCIILetter(u'1'));
}

TEST(TextUtils, MaskingAndNumbers) {
  EXPECT_EQ(MaskTextA("abcd"), "axxd");
  EXPECT_EQ(MaskTextA("ab"), "ab");
  // In both calls the five letters after the first are masked, which leaves two at the end of
  // eight letters and one at the end of seven.
  EXPECT_EQ(MaskTextMiddleA("abcdefgh"), "axxxxxgh");
  EXPECT_EQ(MaskTextMiddleA("abcdefg"), "axxxxxg");
  EXPECT_EQ(LogTextA("x"), "x");
  EXPECT_EQ(IntToStrWidthA(42, 5), "   42");
  EXPECT_EQ(SpacesToZerosA(IntToStrWidthA(42, 5)), "00042");
  // The width is a minimum; a longer number is never cut.
  EXPECT_EQ(IntToStrWidthA(42, 1), "42");
  EXPECT_EQ(IntToStrWidthA(-7, 3), " -7");
  EXPECT_EQ(Int64ToStrWidthA(10000000000LL, 2), "10000000000");
  EXPECT_EQ(SpacesToZerosU(IntToStrWidthU(1, 3)), u"001");
  EXPECT_EQ(PadRightA("ab", 4), "ab  ");
  EXPECT_EQ(PadRightA("abcdef", 4), "abcdef");
  EXPECT_EQ(StringOfCharA('-', 3), "---");
  EXPECT_EQ(StringOfCharA('-', 0), "");
  EXPECT_EQ(BoolToYNA(true), "Y");
  EXPECT_EQ(BoolToYNU(false), u"N");
}

TEST(TextUtils, FloatTexts) {
  EXPECT_EQ(FormatFloatSep(6, 2, 3.14159), "  3.14");
  // The value is multiplied by 10^3 and rounded, then grouped and padded to five places: 1.536
  // gives 1536, and 0.976563 gives 976.563, shown as 977.
  EXPECT_EQ(FormatFloatScaled(5, 3, 999.999), "999,999");
  EXPECT_EQ(FormatFloatScaled(5, 3, 1.536), "1,536");
  EXPECT_EQ(FormatFloatScaled(5, 3, 0.5), "  500");
  EXPECT_EQ(FormatFloatScaled(5, 3, 0.976563), "  977");
  {
    // With "." as the thousands separator the groups go all the way.
    const char decimal = DecimalSeparator, thousands = ThousandSeparator;
    // The globals are put back by hand below, so use only EXPECT checks in between: an ASSERT
    // would leave the test with the separators still changed.
    DecimalSeparator = ',';
    ThousandSeparator = '.';
    EXPECT_EQ(FormatFloatScaled(5, 3, 1234.567), "1.234.567");
    EXPECT_EQ(FormatFloatSep(1, 1, 2.5), "2,5");
    RawByteString s = "1.5";
    // The point is turned into the current decimal separator, a comma here; parsing below accepts
    // the point all the same.
    NormalizeDecimalSeparator(s);
    EXPECT_EQ(s, "1,5");
    EXPECT_DOUBLE_EQ(StrToFloatLenient("2.25"), 2.25);
    DecimalSeparator = decimal;
    ThousandSeparator = thousands;
  }
  struct Case {
    RawByteString in, normalized;
    double value;
  };
  // When both signs occur, the last one is the decimal separator and the other is dropped as
  // grouping, so "1,234.56" and "1.234,56" give the same number. A lone comma is read as a decimal
  // separator. Text that is no number is left as it is and parses as 0.
  const Case cases[] = {
      {"1,234.56", "1234.56", 1234.56},
      {"1.234,56", "1234.56", 1234.56},
      {"3,5", "3.5", 3.5},
      {"7", "7", 7},
      {"", "", 0},
      {"abc", "abc", 0},
      {"1,234,567.5", "1234567.5", 1234567.5},
      {" -2.5 ", " -2.5 ", -2.5},
  };
  for (const auto& c : cases) {
    RawByteString s = c.in;
    NormalizeDecimalSeparator(s);
    EXPECT_EQ(s, c.normalized) << c.in;
    EXPECT_DOUBLE_EQ(StrToFloatLenient(c.in), c.value) << c.in;
  }
  EXPECT_DOUBLE_EQ(StrToFloatDefLenient("x1", 9.5), 9.5);
  // Leading digits are not enough: a text that is not a number as a whole gives the default, not
  // 1.
  EXPECT_DOUBLE_EQ(StrToFloatDefLenient("1x", 9.5), 9.5);
}

TEST(TextUtils, Quoting) {
  EXPECT_EQ(StripQuotesA("\"a b\""), "a b");
  // One quote character is first and last at once, but it is no pair and has to stay.
  EXPECT_EQ(StripQuotesA("\""), "\"");
  EXPECT_EQ(StripQuotesA("\"a"), "\"a");
  // Only the part behind the "=" is quoted, which keeps the name outside the quotes. Without a
  // blank nothing is added.
  EXPECT_EQ(QuoteIfSpaces("NAME=a value"), "NAME=\"a value\"");
  EXPECT_EQ(QuoteIfSpaces("a b"), "\"a b\"");
  EXPECT_EQ(QuoteIfSpaces("ab=c"), "ab=c");
}

}  // namespace
}  // namespace vantorell
