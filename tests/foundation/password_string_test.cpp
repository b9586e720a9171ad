/*
 * Checks that a password record gives back exactly the text it was given while holding it encoded
 * under its own key. The tests follow one record through its states: no key, key without text, key
 * with text, and cleared. They then compare records by their decoded text, since two keys turn the
 * same text into different bytes. The last tests cover the wipe helpers and call the codec
 * directly with fixed keys.
 */
#include "foundation/password_string.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantorell {
namespace {

TEST(PasswordString, RoundTripsWithoutHoldingThePlainText) {
  // The explicit length 10 on the last string keeps the bytes after its embedded NUL, so a codec
  // or copy that stopped at NUL would fail here.
  for (const RawByteString& plain : std::vector<RawByteString>{
           "abc", "p\xC3\xA4ss w0rd!", std::string(1000, 'x'), std::string("nul\0inside", 10)}) {
    const TPasswordString p = TPasswordString::FromString(plain);
    EXPECT_FALSE(p.IsEmpty());
    EXPECT_EQ(p.GetPlain(), plain);
    EXPECT_EQ(p.AsString(), plain);
    // The encoding adds no padding or header, so it is as long as the text.
    EXPECT_EQ(p.EncodedValue().size(), plain.size());
    EXPECT_EQ(p.EncodedValue().find(plain), std::string::npos);
    RawByteString out;
    p.GetPlainTo(out);
    EXPECT_EQ(out, plain);
  }
  const TPasswordString u = TPasswordString::FromUnicode(u"gr\u00fc\u00df");
  EXPECT_EQ(u.GetPlain(), "gr\xC3\xBC\xC3\x9F");
  EXPECT_EQ(u.GetPlainUnicode(), u"gr\u00fc\u00df");
  // Counts characters, not bytes: this text takes six bytes in UTF-8.
  EXPECT_EQ(u.PlainLength(), 4);
  // Each byte that is not valid UTF-8 becomes one replacement character instead of raising an
  // error.
  EXPECT_EQ(TPasswordString::FromString("\xFF\xFE").GetPlainUnicode(), u"\uFFFD\uFFFD");
  EXPECT_EQ(TPasswordString().GetPlain(), "");
  EXPECT_EQ(ConcatPassword("user:", TPasswordString::FromString("pw")), "user:pw");
}

TEST(PasswordString, KeysAndEmptyRecords) {
  TPasswordString p;
  p.NewKey();
  EXPECT_TRUE(p.IsEmpty());
  ASSERT_EQ(p.Key().size(), 32u);
  for (const char c : p.Key()) EXPECT_GE(static_cast<unsigned char>(c), 32);

  p.SetPlain("secret");
  const RawByteString key = p.Key();
  p.SetPlain("");  // empty text: the record is empty, the key stays
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_EQ(p.Key(), key);
  p.SetPlain("again");
  EXPECT_EQ(p.Key(), key);
  EXPECT_EQ(p.GetPlain(), "again");

  p.NewKey();  // a fresh key drops the password
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_NE(p.Key(), key);

  p.SetPlain("x");
  p.Clear();
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_TRUE(p.Key().empty());
}

TEST(PasswordString, ComparingAndHashing) {
  const TPasswordString a = TPasswordString::FromString("abc");
  const TPasswordString copy = a;
  const TPasswordString b = TPasswordString::FromString("abc");
  const TPasswordString c = TPasswordString::FromString("abd");
  TPasswordString empty, empty_text;
  empty_text.SetPlain("");
  // Equal text under different keys, so the comparisons below cannot work on the encoded bytes.
  EXPECT_NE(a.Key(), b.Key());
  EXPECT_FALSE(TPasswordString::Differs(a, copy));
  EXPECT_FALSE(TPasswordString::Differs(a, b));
  EXPECT_TRUE(TPasswordString::Differs(a, c));
  EXPECT_TRUE(TPasswordString::Differs(a, empty));
  EXPECT_FALSE(TPasswordString::Differs(empty, empty_text));

  EXPECT_TRUE(empty.EqualsText(""));
  EXPECT_FALSE(empty.EqualsText("abc"));
  EXPECT_FALSE(a.EqualsText(""));
  EXPECT_TRUE(a.EqualsText("abc"));
  EXPECT_FALSE(a.DiffersFromText("abc"));
  EXPECT_TRUE(a.DiffersFromText("ABC"));

  EXPECT_EQ(empty.PlainHash(), 0u);
  // The bitwise complement of the standard CRC-32 of "abc", 0x352441C2. Empty text gives 0 above.
  EXPECT_EQ(a.PlainHash(), 0xCADBBE3Du);
}

TEST(Wipe, OverwritesOnlyTheGivenText) {
  RawByteString a = "secret";
  RawByteString b = a;
  // If wiping wrote into storage shared with the copy, a would change too.
  WipeString(b);
  EXPECT_EQ(a, "secret");
  EXPECT_EQ(b, "      ");
  RawByteString empty;
  WipeAnsiString(empty);
  EXPECT_EQ(empty, "");
  UnicodeString u = u"pw";
  WipeUnicodeString(u);
  // Every byte is set to 0x20, so a 16-bit unit reads 0x2020 and not a blank.
  EXPECT_EQ(u, UnicodeString(2, char16_t(0x2020)));
  TStringList list;
  list.Add("key");
  list.Add("");
  WipeStringListItems(list);
  EXPECT_EQ(list.Get(0), "   ");
  EXPECT_EQ(list.Get(1), "");
}

TEST(PasswordCodec, DeterministicPerKeyAndReversible) {
  const RawByteString key(32, 'k');
  const RawByteString e1 = AesCfbPasswordCodec("hello", key, true);
  EXPECT_EQ(e1, AesCfbPasswordCodec("hello", key, true));
  EXPECT_NE(e1, AesCfbPasswordCodec("hello", RawByteString(32, 'j'), true));
  EXPECT_EQ(AesCfbPasswordCodec(e1, key, false), "hello");
  EXPECT_EQ(AesCfbPasswordCodec("", key, true), "");
  // An empty key still works (a record without a key, outside debug mode).
  EXPECT_EQ(AesCfbPasswordCodec(AesCfbPasswordCodec("x", "", true), "", false), "x");
}

}  // namespace
}  // namespace vantorell
