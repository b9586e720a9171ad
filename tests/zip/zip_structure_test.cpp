// The ZIP engine's building blocks: error texts, name arithmetic, wildcard
// matching, name encoding, the hashed name index, options and the item array.
#include <gtest/gtest.h>

#include "foundation/checksum32.h"
#include "zip/archive_options.h"
#include "zip/dir_array.h"
#include "zip/engine_helpers.h"
#include "zip/hashed_list.h"
#include "zip/stored_names.h"
#include "zip/wide_sys_utils.h"
#include "zip/zip_errors.h"
#include "zip_tools.h"

namespace vantorell {
namespace {

TEST(ZipErrorsTest, MessagesCarryTheirCodeAndArchiveName) {
  // The code is padded to five digits. A second argument of 0, as in the named case below, leaves
  // out the WinErr part, while 5 adds it.
  EXPECT_STREQ(EZFException(13).what(), "Archive is not open - Native: 00013");
  EXPECT_STREQ(EZFException(0).what(), "Unknown error - Native: 00000");
  EXPECT_STREQ(EZFException(99).what(), "Unknown error - Native: 00099");
  EXPECT_STREQ(EZFException(67, 5).what(),
               "Invalid password. Cannot decompress encrypted file. - Native: 00067 - WinErr: 5");
  EXPECT_STREQ(EZFException(12, {UnicodeString(u"/x/a.zip")}).what(),
               "File \"/x/a.zip\" not found - Native: 00012");
  // The values fill the placeholders of the message in order: 100 goes to rfs.size and 42 to
  // count.
  EXPECT_STREQ(EZFException(34, {int64_t{100}, int64_t{42}}).what(),
               "Invalid compressed size, rfs.size = 100, count = 42 - Native: 00034");
  TZFComponent named;
  named.Name = u"Zipper";
  EXPECT_STREQ(EZFException(13, 0, &named).what(), "Zipper: Archive is not open - Native: 00013");
  // An exception made from a text alone has code 0 and gets no suffix, unlike EZFException(0),
  // whose text ends in "Native: 00000".
  const EZFException plain("Strange: no pData for extra field");
  EXPECT_EQ(plain.ErrorCode, 0);
  EXPECT_STREQ(plain.what(), "Strange: no pData for extra field");
  // Every code shares its text with the codes the table groups with it.
  for (const auto& [a, b] : {std::pair{1, 24}, {9, 29}, {11, 54}, {44, 45}, {48, 57}, {58, 59}}) {
    EXPECT_EQ(ZFMessageIndexOf(a), ZFMessageIndexOf(b)) << a << " " << b;
  }
  EXPECT_STREQ(ZFMessageText(ZFMessageIndexOf(61)), "File name is too long: \r\n\"%s\"");
}

TEST(ZipNamesTest, PathArithmetic) {
  // The base is first cut back to its folder, /data/in/. One step up reaches the shared /data/,
  // and the rest of the target follows. Without its trailing slash, "in" would itself count as a
  // file name.
  EXPECT_EQ(WideExtractRelativePath(u"/data/in/x.zip", u"/data/out/sub/f.txt"),
            u"../out/sub/f.txt");
  EXPECT_EQ(WideExtractRelativePath(u"/data/in/", u"/data/in/f.txt"), u"f.txt");
  // Folders are compared without regard to case, so /Data/IN/ and /data/in/ are the same place.
  EXPECT_EQ(WideExtractRelativePath(u"/Data/IN/", u"/data/in/f.txt"), u"f.txt");
  EXPECT_EQ(WideExtractRelativePath(u"/a/b/c/", u"/a/f.txt"), u"../../f.txt");
  // The host and share together act as the drive. No relative path leads from one drive to
  // another, so the target comes back whole.
  EXPECT_EQ(WideExtractRelativePath(u"//hostA/share/x", u"//hostB/share/y"), u"//hostB/share/y");
  EXPECT_EQ(WideExtractFileDrive(u"//host/share/dir/file"), u"//host/share");
  EXPECT_EQ(WideExtractFileDrive(u"//host"), u"//host");
  EXPECT_EQ(WideExtractFileDrive(u"//host/"), u"//host");
  EXPECT_EQ(WideExtractFileDrive(u"/home/user/file"), u"");
  // The dot belongs to a folder before the last slash, so it starts no extension.
  EXPECT_EQ(WideExtractFileExt(u"dir.x/file"), u"");
  EXPECT_EQ(WideExtractFileExt(u"a/b.tar.gz"), u".gz");
  EXPECT_EQ(WideExtractFileExt(u"name."), u".");
  EXPECT_EQ(WideExtractFileExt(u".profile"), u".profile");
  EXPECT_EQ(WideExtractFilePath(u"name"), u"");
  EXPECT_EQ(WideExtractFilePath(u"/"), u"/");
  EXPECT_EQ(WideExtractFileName(u"/a/b/"), u"");
  EXPECT_EQ(WideLastDelimiter(u"/", u""), 0);
  EXPECT_EQ(ZipIncludeTrailingSlash(u""), u"/");
  EXPECT_EQ(ZipExcludeTrailingSlash(u"/"), u"");
  // Only one slash is removed, even if several end the name.
  EXPECT_EQ(ZipExcludeTrailingSlash(u"a//"), u"a/");
}

TEST(ZipNamesTest, WildcardMatching) {
  // A lone "*.*" matches names without a dot and even the empty name, but in "a*.*" the dot must
  // be there. "?" needs exactly one character, so "a?" rejects "a". "*" may match nothing and also
  // runs across slashes. A second star is no harmless repeat: "ab**" rejects "ab". Brackets stand
  // for themselves, and ignoring case covers accented letters too.
  struct Case {
    const char16_t* name;
    const char16_t* mask;
    bool ignore_case;
    bool match;
  } cases[] = {
      {u"noext", u"*.*", true, true},
      {u"", u"*.*", true, true},
      {u"", u"*", true, true},
      {u"", u"", true, true},
      {u"a", u"", true, false},
      {u"", u"a", true, false},
      {u"a", u"a?", true, false},
      {u"ab", u"a?", true, true},
      {u"ab", u"ab*", true, true},
      {u"ab", u"ab**", true, false},
      {u"abc", u"a*.*", true, false},
      {u"a.x", u"a*.*", true, true},
      {u"sub/f.txt", u"*.txt", true, true},
      {u"F.TXT", u"*.txt", true, true},
      {u"F.TXT", u"*.txt", false, false},
      {u"\u00c9t\u00e9", u"\u00e9T\u00c9", true, true},
      {u"[a]", u"[a]", true, true},
      {u"a", u"[a]", true, false},
      {u"x.tar.gz", u"*.gz", true, true},
      {u"x.tar.gz", u"*.tar", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesWildcard(c.name, c.mask, c.ignore_case), c.match)
        << Utf8Encode(c.name) << " ~ " << Utf8Encode(c.mask);
  }
}

TEST(ZipNamesTest, NameEncodingAndDosTimes) {
  // The result is 0 for plain ASCII, 1 for valid UTF-8 with longer sequences and 2 for bytes that
  // are not valid UTF-8.
  EXPECT_EQ(ZipUTF8Kind("abc"), 0);
  EXPECT_EQ(ZipUTF8Kind("\xC3\xA9"), 1);
  EXPECT_EQ(ZipUTF8Kind("\xE9"), 2);
  // C0 80 is an overlong form of the zero character, which UTF-8 forbids. The next case breaks off
  // after two bytes of a three-byte sequence.
  EXPECT_EQ(ZipUTF8Kind("\xC0\x80"), 2);
  EXPECT_EQ(ZipUTF8Kind("a\xE2\x82"), 2);
  EXPECT_EQ(ZipUTF8Kind("\xF0\x9F\x98\x80"), 1);
  RawByteString raw;
  // The output is filled in either case; the result only tells whether the name goes beyond ASCII.
  EXPECT_FALSE(ZipEncodeItemName(u"readme.txt", raw));
  EXPECT_EQ(raw, "readme.txt");
  EXPECT_TRUE(ZipEncodeItemName(u"caf\u00e9", raw));
  EXPECT_EQ(raw, "caf\xC3\xA9");
  UnicodeString name;
  EXPECT_TRUE(ZipDecodeItemName("caf\xC3\xA9", name));
  EXPECT_EQ(name, u"caf\u00e9");
  EXPECT_FALSE(ZipDecodeItemName("caf\xE9", name));
  EXPECT_EQ(name, u"caf\u00e9");
  // 2001-02-03 04:05:06 as a date-time (days since 1899-12-30).
  const TDateTime t = 36925.0 + (4 * 3600 + 5 * 60 + 6) / 86400.0;
  // The date fills the high word: (2001 - 1980) << 9 | 2 << 5 | 3 is 0x2A43. The time fills the
  // low word: 4 << 11 | 5 << 5 | 3 is 0x20A3, with seconds stored in steps of two, so 6 becomes 3.
  EXPECT_EQ(static_cast<uint32_t>(ZipDateTimeToDos(t)), 0x2A4320A3u);
  EXPECT_TRUE(ZipFileSetAttr(u"/no/such/path", 0));
  EXPECT_EQ(ZipShareModeFlags(smShareDenyWrite), 0x20);
}

TEST(ZipIndexTest, HashedNamesAndWideBuffer) {
  TZFStringHash hash(7);
  EXPECT_EQ(hash.HashOf(u""), 0u);
  EXPECT_EQ(hash.HashOf(u"A"), 0x41u);
  // The hash of "A" shifted left by two bits is 0x104, and bringing in 0x42 for "B" gives 0x146.
  // The result is the full hash, not yet reduced to the 7 given to the constructor.
  EXPECT_EQ(hash.HashOf(u"AB"), 0x146u);

  TZFHashedStringList list;
  for (int i = 0; i < 1000; ++i) list.AddW(u"n" + Utf8Decode(std::to_string(i)));
  EXPECT_EQ(list.IndexOfW(u"N999"), 999) << "keys are lower-cased";
  EXPECT_EQ(list.HashBucketCount(), 1000u);
  for (int i = 1000; i < 5001; ++i) list.AddW(u"n" + Utf8Decode(std::to_string(i)));
  // This must be read before the next lookup, because IndexOfW builds the hash again, with one
  // bucket for each of the 5001 entries.
  EXPECT_EQ(list.HashBucketCount(), 0u) << "an overloaded hash is dropped";
  EXPECT_EQ(list.IndexOfW(u"n5000"), 5000);
  EXPECT_EQ(list.HashBucketCount(), 5001u);
  list.Delete(0);
  // Deleting entry 0 moves every later entry down by one, and lookups have to follow.
  EXPECT_EQ(list.IndexOfW(u"n5000"), 4999);
  // The list holds 5000 entries at this point, so the new "n7" lands at index 5000, while the
  // older one sits at 6 after the deletion.
  list.AddW(u"n7");
  EXPECT_EQ(list.IndexOfW(u"n7"), 5000) << "the newest of equal keys wins";

  TBufferedWideString buffer;
  const char16_t chars[] = {u'a', u'b', 0, u'c', u'd'};
  // The length is in bytes: five characters of two bytes make 10. Copying ends at the zero
  // character, so "c" and "d" never arrive.
  buffer.AddChars(chars, 10);
  EXPECT_EQ(buffer.Value(), u"ab");
  for (int i = 0; i < 300; ++i) buffer.AddChar(u'x');
  EXPECT_EQ(buffer.Value().size(), 302u);
}

TEST(ZipOptionsTest, VolumesBlocksAndLevels) {
  TZFSpanningOptions spanning;
  spanning.SetCustomVolumeSize(1000);
  // A custom size below 65536 is raised to that minimum.
  EXPECT_EQ(spanning.GetCustomVolumeSize(), 65536);
  spanning.VolumeSize = vs1_44MB;
  TZFVolumeNumberInfo first, other;
  first.SetFirst(true);
  other.SetNumber(3);
  // With no FirstVolumeSize set, the first volume takes the general size, here the room on a 1.44
  // MB disk. Once set, FirstVolumeSize applies to the first volume alone, and volume 3 keeps the
  // general size.
  EXPECT_EQ(GetVolumeSize(spanning, first), 1457664);
  spanning.FirstVolumeSize = 5000000;
  EXPECT_EQ(GetVolumeSize(spanning, first), 5000000);
  EXPECT_EQ(GetVolumeSize(spanning, other), 1457664);
  TZFVolumeNumberInfo fresh, three, four;
  EXPECT_FALSE(fresh.IsFirst());
  EXPECT_FALSE(fresh.IsLast());
  three.SetNumber(3);
  four.SetNumber(4);
  // Volumes are the same when their numbers are equal, even if they are separate objects.
  EXPECT_TRUE(TZFVolumeNumberInfo::SameVolume(other, three));
  EXPECT_FALSE(TZFVolumeNumberInfo::SameVolume(three, four));
  // Block sizes do not simply rise with the mode: mode 0 gets 1 MiB, mode 3 half of that and mode
  // 9 one and a half MiB.
  EXPECT_EQ(BlockSizeForMode(0), 1048576);
  EXPECT_EQ(BlockSizeForMode(3), 524288);
  EXPECT_EQ(BlockSizeForMode(9), 1572864);
  EXPECT_EQ(LevelForMode(5), clNormal);
  EXPECT_EQ(ModeForLevel(clMax), 9);
  TZFOptions a, b;
  b.ShareMode = smShareExclusive;
  a.StorePath = spNoPath;
  b.Assign(a);
  // Assign carries StorePath over but leaves the target's own ShareMode as it was.
  EXPECT_EQ(b.ShareMode, smShareExclusive);
  EXPECT_EQ(b.StorePath, spNoPath);
}

TEST(ZipOptionsTest, StoredNames) {
  test::InitializeZipTestModules();
  const UnicodeString f = u"/data/in/sub/f.txt";
  EXPECT_EQ(MakeStoredName(f, u"/data/in", spNoPath, u"/"), u"f.txt");
  EXPECT_EQ(MakeStoredName(f, u"/data/in", spRelativePath, u"/"), u"sub/f.txt");
  EXPECT_EQ(MakeStoredName(f, u"/data/in", spFullPath, u"/"), f);
  // A file outside the base folder keeps its full path instead of gaining "../" steps.
  EXPECT_EQ(MakeStoredName(u"/other/f.txt", u"/data/in", spRelativePath, u"/"), u"/other/f.txt");
  // A folder passed with a trailing slash is stored without it.
  EXPECT_EQ(MakeStoredName(u"/data/in/sub/", u"/data/in", spRelativePath, u"/"), u"sub");
  EXPECT_EQ(ResolvePath(u"/data/in", u"a/b.txt", u"/"), u"/data/in/a/b.txt");
  // An absolute name ignores the base. With an empty base, as in the next case, a relative name is
  // placed in the temporary folder.
  EXPECT_EQ(ResolvePath(u"/data/in", u"/tmp/x", u"/"), u"/tmp/x");
  EXPECT_EQ(ResolvePath(u"", u"x", u""), ZipIncludeTrailingSlash(ZipGetTempFolder()) + u"x");
}

TEST(ZipDirArrayTest, GrowthIndexAndOwnership) {
  TZFDirArray dir;
  dir.SetCount(1);
  // Room for 1000 items is taken even for a single one, and going back to 0 items gives it all up.
  EXPECT_EQ(dir.Capacity(), 1000);
  dir.SetCount(0);
  EXPECT_EQ(dir.Capacity(), 0);
  dir.SetCount(5000);
  EXPECT_GE(dir.Capacity(), 5000);
  dir.SetCount(0);
  dir.SetCount(3);
  for (int i = 0; i < 3; ++i) {
    dir.SetItemName(i, u"Item" + Utf8Decode(std::to_string(i)));
    // The data byte records the item's first index, so the checks after Delete can tell whether
    // each extra block moved along with its item.
    dir.Items(i).EditExtras().ExtraFields.push_back({0x7777, 1, {static_cast<uint8_t>(i)}});
  }
  dir.Delete(0);
  ASSERT_EQ(dir.Count(), 2);
  int32_t index;
  ASSERT_TRUE(dir.FindItem(u"item2", index));
  // Item2 moved from index 2 to 1 when item 0 was deleted. Names are found without regard to case,
  // and the deleted name must be gone from the index.
  EXPECT_EQ(index, 1);
  EXPECT_EQ(dir.Items(1).Extras().ExtraFields[0].Data[0], 2);
  ASSERT_TRUE(dir.FindItem(u"ITEM1", index));
  EXPECT_EQ(index, 0);
  EXPECT_FALSE(dir.FindItem(u"item0", index));
  EXPECT_THROW(dir.Items(-1), EZFException);
  EXPECT_THROW(dir.Items(2), EZFException);

  TZFDirArray copy;
  copy.Assign(dir);
  copy.Items(0).EditExtras().ExtraFields[0].Data[0] = 9;
  // Index 0 holds the former Item1, so its data byte is still 1 even after the copy's byte became
  // 9.
  EXPECT_EQ(dir.Items(0).Extras().ExtraFields[0].Data[0], 1) << "copies own their blocks";

  TZFDirArray twins;
  twins.SetCount(2);
  twins.SetItemName(0, u"");
  try {
    // Both items start with an empty name, and that key belongs to index 0. Renaming item 1
    // therefore ends in code 59, although "b" itself is not taken.
    twins.SetItemName(1, u"b");
    FAIL() << "an empty key already at index 0";
  } catch (const EZFException& e) {
    EXPECT_EQ(e.ErrorCode, 59);
  }
}

// An item's name is stored compactly as bytes and read back as text: every
// UTF-16 sequence must come back unchanged, whatever its length, and copies
// must not share storage.
TEST(ZipDirArrayTest, ItemNamesKeepEveryTextAndStaySmall) {
  // Lone or reversed surrogates have no valid UTF-8 form, so a strict converter would lose them,
  // but the stored name has to bring them back. The last case mixes 300 two-byte characters with
  // 20000 single-byte ones to reach a long stored form.
  const UnicodeString cases[] = {
      u"",
      u"a",
      u"twelve bytes",   // the longest kept in place
      u"thirteen byte",  // the shortest kept apart
      u"d01/folder00001/file00001_alpha.txt",
      u"\u00e9t\u00e9/\u4e2d\u6587.txt",  // two- and three-byte forms
      u"emoji \U0001F600 pair",           // a surrogate pair
      UnicodeString(u"lone high \xD800 x"),
      UnicodeString(u"lone low \xDC80 x"),
      UnicodeString(u"high at end \xDBFF"),
      UnicodeString(u"\xDC00\xD800 reversed"),
      UnicodeString(300, u'\x7FF') + u"/" + UnicodeString(20000, u'n'),
  };
  for (const UnicodeString& text : cases) {
    SCOPED_TRACE(Utf8Encode(text));
    TDirItem item;
    item.Name = text;
    EXPECT_EQ(item.Name.Get(), text);
    EXPECT_EQ(item.Name.empty(), text.empty());
    TDirItem copy = item;
    TDirItem moved = std::move(copy);
    // copy was just moved from, so this also checks that such an item can take a new value.
    // Overwriting the original next would show up in both copies if they shared its storage.
    copy = item;
    item.Name = u"changed after the copies were made";
    EXPECT_EQ(moved.Name.Get(), text);
    EXPECT_EQ(copy.Name.Get(), text);
    copy.Name = moved.Name;
    EXPECT_EQ(copy.Name, moved.Name);

    TZFDirArray dir;
    dir.SetCount(2);
    dir.SetItemName(0, u"other");
    dir.SetItemName(1, text);
    int32_t index = -1;
    EXPECT_TRUE(dir.FindItem(text, index));
    EXPECT_EQ(index, 1);
  }
  // What an item holds besides its name: fields read with every item in
  // place, the rest (comment, extra blocks, Zip64 values, update fields) in
  // blocks made only when used, and copied with the item.
  TDirItem plain;
  EXPECT_FALSE(plain.HasExtras());
  EXPECT_FALSE(plain.HasUpdate());
  // Reading through Extras() and Update() works without the blocks and yields defaults.
  // EditExtras() and EditUpdate() are the way to write.
  EXPECT_EQ(plain.Extras().Comment, "");
  EXPECT_EQ(plain.Update().CompressionLevel, 0);
  plain.EditExtras().Comment = "note";
  plain.EditUpdate().NewName = u"renamed";
  const TDirItem copy = plain;
  plain.EditExtras().Comment = "changed";
  plain.EditUpdate().NewName = u"changed";
  EXPECT_EQ(copy.Extras().Comment, "note");
  EXPECT_EQ(copy.Update().NewName, u"renamed");
}

}  // namespace
}  // namespace vantorell
