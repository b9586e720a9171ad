// The archiver object: its defaults and properties, its events with their
// default actions, item compression (raw deflate, stored, Zip64 marking,
// traditional and AES headers) and the gathering of files to add by masks.
#include "zip/archiver.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <set>

#include "foundation/checksum32.h"
#include "support/temp_dir.h"
#include "zip/aes_transform.h"
#include "zip/pkware_crypt.h"
#include "zip/zlib_glue.h"
#include "zip_tools.h"

namespace vantorell {
namespace {

// Unpacks a bare deflate stream, one without a zlib or gzip header. The loop goes on only while
// zlib answers Z_OK, so corrupt or truncated data leaves it with another code and fails the
// Z_STREAM_END check instead of returning a partial result unnoticed. Empty input fails too, which
// is why the empty item below is never passed in.
std::string RawInflate(const std::string& in) {
  z_stream s{};
  // Negative window bits select raw deflate with a 32 KiB window, the form a zip entry holds. With
  // plain 15 zlib would look for a header and refuse the data.
  EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
  std::string out;
  char buf[65536];
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  int r;
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    r = inflate(&s, Z_NO_FLUSH);
    // The same buffer serves each pass, so only the part that inflate filled in this pass is
    // appended.
    out.append(buf, sizeof buf - s.avail_out);
  } while (r == Z_OK);
  EXPECT_EQ(r, Z_STREAM_END);
  inflateEnd(&s);
  return out;
}

// CalcChecksum32 works on the bare register here: the caller supplies the all-ones start value and
// inverts the result to get the usual zip CRC-32.
uint32_t Crc(const std::string& s) {
  return CalcChecksum32(s.data(), static_cast<int64_t>(s.size()), 0xFFFFFFFF) ^ 0xFFFFFFFF;
}

class ArchiverTest : public ::testing::Test {
 protected:
  void SetUp() override { test::InitializeZipTestModules(); }
};

TEST_F(ArchiverTest, CompressionModeAndLevelFollowEachOther) {
  TZipArchiver zip;
  try {
    // Mode 10 lies just beyond the highest mode, 9. The refusal must leave the default mode 1 in
    // place, which the check after the catch confirms.
    zip.SetCompressionMode(10);
    FAIL();
  } catch (const EZFException& e) {
    EXPECT_EQ(e.ErrorCode, 5);
  }
  EXPECT_EQ(zip.GetCompressionMode(), 1);
  zip.SetCompressionMode(0);
  EXPECT_EQ(zip.GetCompressionLevel(), clNone);
  EXPECT_EQ(zip.CompressionMethod(), 0);
  // Modes and levels are not one to one: setting clNormal gives mode 6, yet mode 5 also reads back
  // as clNormal. Code that goes from mode to level and back may therefore end with another mode.
  zip.SetCompressionLevel(clNormal);
  EXPECT_EQ(zip.GetCompressionMode(), 6);
  zip.SetCompressionMode(5);
  EXPECT_EQ(zip.GetCompressionLevel(), clNormal);
  zip.SetCompressionLevel(clMax);
  EXPECT_EQ(zip.GetCompressionMode(), 9);
  // Choosing memory does not open the archive: it stays inactive, and AddFiles is refused with
  // error 13 before it matters whether the path exists.
  zip.SetInMemory(true);
  EXPECT_TRUE(zip.GetInMemory());
  EXPECT_FALSE(zip.GetActive());
  EXPECT_THROW(zip.CheckActive(), EZFException);
  try {
    zip.AddFiles(u"/tmp/x");
    FAIL();
  } catch (const EZFException& e) {
    EXPECT_EQ(e.ErrorCode, 13);
  }
  TZFBaseArchiver base;
  // The base class has no compression method of its own and answers with 0xFFFF, while the zip
  // archiver above gave 0 for stored.
  EXPECT_EQ(base.CompressionMethod(), 0xFFFF);
  EXPECT_EQ(base.Zip64Mode, zmAuto);
}

TEST_F(ArchiverTest, EventsAndTheirDefaults) {
  TZipArchiver zip;
  zip.FileName = u"/data/set.zip";
  TPasswordString password;
  bool skip = false;
  try {
    // With no handler set there is nobody to supply a password, so the default action is error 67
    // rather than an empty password.
    zip.DoOnPassword(u"x", password, skip);
    FAIL();
  } catch (const EZFException& e) {
    EXPECT_EQ(e.ErrorCode, 67);
  }
  // In this part each output variable starts at the opposite of the expected default. A default
  // action that forgot to write its answer would leave the old value and fail: confirm goes from
  // false to true, action from fxaAbort to fxaIgnore, cancel from true to false.
  bool cancel = true;
  EXPECT_THROW(zip.DoOnDiskFull(0, u"v", cancel), EZFException);
  bool confirm = false;
  zip.DoOnConfirmProcessFile(u"f", poAdd, confirm);
  EXPECT_TRUE(confirm);
  TZFAction action = fxaAbort;
  zip.DoOnProcessFileFailure(u"f", poAdd, 0, 33, u"m", action);
  EXPECT_EQ(action, fxaIgnore);
  UnicodeString name = u"n";
  uint32_t attr = 0;
  EXPECT_TRUE(zip.DoOnExtractFile(name, attr, ""));
  cancel = true;
  zip.DoOnCopyTempFileProgress(1, ppStart, cancel);
  EXPECT_FALSE(cancel);

  // Handlers see the volume counted from 1 and may answer.
  int32_t seen_volume = -1;
  // From here on handlers replace the defaults. The caller passes volume 0 and the handler sees 1;
  // its answer travels back through the reference parameter, so DoOnDiskFull no longer throws.
  zip.OnDiskFull = [&](TZFBaseArchiver* sender, int32_t volume, const UnicodeString&, bool& c) {
    EXPECT_EQ(sender, &zip);
    seen_volume = volume;
    c = true;
  };
  cancel = false;
  zip.DoOnDiskFull(0, u"v", cancel);
  EXPECT_EQ(seen_volume, 1);
  EXPECT_TRUE(cancel);
  zip.SetSpanningMode(smSplitting);
  UnicodeString proposed;
  zip.OnRequestMiddleVolume = [&](TZFBaseArchiver*, int32_t volume, UnicodeString& n, bool&) {
    seen_volume = volume;
    proposed = n;
  };
  // Volume 1 reaches the handler as 2, and the proposed name is built from the archive's FileName
  // with the same number: /data/set.zip gives /data/set.Z02. The text that name held before the
  // call, n, is not what the handler receives.
  zip.DoOnRequestMiddleVolume(1, name, cancel);
  EXPECT_EQ(seen_volume, 2);
  EXPECT_EQ(proposed, u"/data/set.Z02");
  zip.OnProcessFileFailure = [](TZFBaseArchiver*, const UnicodeString&, TZFProcessOperation,
                                int32_t, int32_t code, const UnicodeString&,
                                TZFAction& a) { a = code == 33 ? fxaRetry : fxaAbort; };
  // The action still holds fxaIgnore from the default call above, so fxaRetry can only come from
  // the handler, which also shows that error code 33 was passed through to it.
  zip.DoOnProcessFileFailure(u"f", poAdd, 0, 33, u"m", action);
  EXPECT_EQ(action, fxaRetry);
}

TEST_F(ArchiverTest, ItemCompressionDeflatesStoresAndMarksZip64) {
  std::string text;
  // The largest product is 199999 * 7919 = 1,583,792,081, which still fits a 32-bit int. Lines
  // take about 11 bytes, giving roughly 2.2 million bytes against the 1,572,864 that the assertion
  // below asks for.
  for (int i = 0; i < 200000; ++i) text += "line " + std::to_string(i * 7919 % 100003) + "\n";
  ASSERT_GT(text.size(), 3u * 524288);  // several blocks at level 1
  struct Case {
    uint8_t level;
    uint16_t method;
    TZip64Mode zip64;
    std::string data;
  } cases[] = {
      {1, 8, zmDisabled, text},  {9, 8, zmDisabled, text},          {0, 0, zmDisabled, text},
      {6, 8, zmAlways, "short"}, {6, 8, zmDisabled, std::string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + "/" + std::to_string(c.zip64) + "/" +
                 std::to_string(c.data.size()));
    TZipArchiver zip;
    zip.Zip64Mode = c.zip64;
    TMemoryStream source, dest;
    source.WriteBuffer(c.data.data(), static_cast<int64_t>(c.data.size()));
    TDirItem item;
    item.EditUpdate().CompressionLevel = c.level;
    item.ActualCompressionMethod = c.method;
    item.CentralDir.compressionMethod = c.method;
    // A size of -1 takes the source up to its end. The source is not rewound after it was written,
    // so CompressItem must itself go to the start offset 0.
    ASSERT_TRUE(zip.CompressItem(source, dest, 0, -1, item));
    const std::string stored = dest.DataString();
    EXPECT_EQ(item.CentralDir.crc32, Crc(c.data));
    EXPECT_EQ(item.UncompressedSize64(), c.data.size());
    EXPECT_EQ(item.CompressedSize64(), stored.size());
    EXPECT_EQ(item.UseExtendedInfo, c.zip64 == zmAlways);
    if (c.zip64 == zmAlways) {
      // A Zip64 item holds the marker 0xFFFFFFFF in both 32-bit fields, even for the five bytes of
      // "short". The true sizes come from the 64-bit accessors checked above, so code must not
      // read these fields directly.
      EXPECT_EQ(item.CentralDir.compSize, 0xFFFFFFFFu);
      EXPECT_EQ(item.CentralDir.uncompSize, 0xFFFFFFFFu);
    }
    if (c.data.empty()) {
      // Method 8 was asked for, but even an empty deflate stream takes two bytes. The item is
      // therefore switched to method 0 and writes nothing.
      EXPECT_EQ(stored, "");
      EXPECT_EQ(item.CentralDir.compressionMethod, 0) << "an empty item is stored";
    } else if (c.method == 8) {
      EXPECT_EQ(RawInflate(stored), c.data);
      if (c.data.size() > 1000) {
        EXPECT_LT(stored.size(), c.data.size() / 2);
      }
    } else {
      EXPECT_EQ(stored, c.data);
    }
  }
  // A source that ends early is error 34 with both counts.
  TZipArchiver zip;
  TMemoryStream source, dest;
  source.WriteBuffer("abc", 3);
  TDirItem item;
  item.ActualCompressionMethod = 8;
  item.EditUpdate().CompressionLevel = 6;
  try {
    // Ten bytes are requested from a source of three. The message reports a count of 0, not 3, for
    // the short read.
    zip.CompressItem(source, dest, 0, 10, item);
    FAIL();
  } catch (const EZFException& e) {
    EXPECT_EQ(e.ErrorCode, 34);
    EXPECT_NE(std::string(e.what()).find("rfs.size = 10, count = 0"), std::string::npos);
  }
}

TEST_F(ArchiverTest, EncryptionHeadersAndTrailers) {
  const std::string data(5000, 'q');
  TMemoryStream source;
  source.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  const TPasswordString password = TPasswordString::FromString("secret");
  {  // Traditional: 12 header bytes whose last one checks the CRC.
    TZipArchiver zip;
    zip.SetPassword(password);
    TMemoryStream dest;
    TDirItem item;
    item.EditUpdate().Password = password;
    item.ActualCompressionMethod = 0;
    // Both encryption parts use the same source without rewinding it, relying again on the start
    // offset 0.
    ASSERT_TRUE(zip.CompressItem(source, dest, 0, -1, item));
    ASSERT_EQ(dest.GetSize(), 12 + 5000);
    std::vector<uint8_t> bytes = dest.Data();
    TZipKeys keys;
    // Decrypts the 12 header bytes in place and leaves the keys advanced past them. The cipher is
    // stateful, so the data must be decrypted afterwards with these same keys.
    InitKeysAndDecryptHeader(password, keys, bytes.data());
    EXPECT_EQ(bytes[11], static_cast<uint8_t>(Crc(data) >> 24));
    DecryptBuffer(bytes.data() + 12, 5000, keys);
    EXPECT_EQ(std::string(bytes.begin() + 12, bytes.end()), data);
    // The compressed size counts the header as well: 12 + 5000 = 5012, though the data is only
    // stored.
    EXPECT_EQ(item.CentralDir.compSize, 5012u);
  }
  for (const auto& [method, strength] :
       {std::pair{caAES_128, 1}, std::pair{caAES_192, 2}, std::pair{caAES_256, 3}}) {
    TZipArchiver zip;
    zip.SetPassword(password);
    zip.EncryptionMethod = method;
    TMemoryStream dest;
    TDirItem item;
    item.EditUpdate().Password = password;
    item.ActualCompressionMethod = 8;
    item.EditUpdate().CompressionLevel = 6;
    ASSERT_TRUE(zip.CompressItem(source, dest, 0, -1, item));
    // Method 99 marks an AES entry in the directory; the data inside is still deflated, as the
    // RawInflate check below shows.
    EXPECT_EQ(item.CentralDir.compressionMethod, 99);
    EXPECT_EQ(item.CryptoAlgorithm, method);
    const int32_t salt = 4 + 4 * strength;  // 8, 12, 16
    EXPECT_EQ(item.CentralDir.compSize, static_cast<uint32_t>(dest.GetSize()));
    // Salt, verifier, data, code: decrypt with the model of the transform.
    const std::vector<uint8_t> bytes = dest.Data();
    // Strengths 1, 2 and 3 give keys of 128, 192 and 256 bits. For strength 3 the salt is 16
    // bytes, so with the 2-byte verifier and the 10-byte code the entry is 28 bytes longer than
    // its deflated data.
    TAESCryptoTransform check(64 * (strength + 1), 2, 8);
    TMemoryStream head;
    head.WriteBuffer(bytes.data(), salt + 2);
    head.SetPosition(0);
    check.InitTransform(1, nullptr);
    check.ReadEncryptionHeader(head, 0);
    // The salt and verifier must have been read before the password can be checked, and the
    // password must be set before the body is decrypted.
    ASSERT_TRUE(check.CheckPassword(password));
    std::vector<uint8_t> body(bytes.begin() + salt + 2, bytes.end() - 10);
    check.InitPassword(password);
    check.DecryptBuffer(body.data(), 0, static_cast<int32_t>(body.size()), body.data(), 0, true);
    EXPECT_EQ(RawInflate(std::string(body.begin(), body.end())), data);
    TMemoryStream code;
    code.WriteBuffer(bytes.data() + bytes.size() - 10, 10);
    code.SetPosition(0);
    check.ReadAuthenticationCode(code, 0);
    // The authentication code is judged last, after the whole body has passed through the
    // transform.
    EXPECT_FALSE(check.IsDirItemCorrupted(nullptr, 0));
  }
}

class AddFilesTest : public ArchiverTest {
 protected:
  void SetUp() override {
    ArchiverTest::SetUp();
    // One name contains * and ?, which are legal in POSIX file names, so masks and literal paths
    // can be told apart. The other folder lies outside the archive's folder.
    for (const char* name : {"in/a.txt", "in/b.log", "in/c.bin", "in/sub/d.txt",
                             "in/sub/deep/e.txt", "other/f.txt", "in/we*ird?.txt"}) {
      tmp_.Write(name, std::string("content of ") + name);
    }
  }
  // The stored names the masks give (the update is cancelled afterwards).
  std::set<std::string> Names(const std::vector<std::string>& masks, bool recurse,
                              const std::string& exclusion = "",
                              TZFStorePathMode store = spRelativePath) {
    TZipArchiver zip;
    // The archive's own folder, in, is the base for relative masks and stored names.
    zip.FileName = Utf8Decode(tmp_ / "in/self.zip");
    zip.Options.StorePath = store;
    zip.NoCompressionMasks.AddW(u"*.bin");
    zip.OpenArchive();
    zip.BeginUpdate();
    TUtf8Strings mask_list, exclusions;
    for (const auto& m : masks) mask_list.AddW(Utf8Decode(m));
    // The archive is kept out of its own update by this exclusion, which a mask such as * would
    // otherwise match.
    exclusions.AddW(zip.FileName);
    if (!exclusion.empty()) exclusions.AddW(Utf8Decode(exclusion));
    zip.InternalAddFiles(mask_list, 10431, exclusions, recurse);
    std::set<std::string> names;
    const TZFDirArray& items = zip.DirManager()->Items;
    for (int32_t i = 0; i < items.Count(); ++i) {
      const TDirItem& item = items.Items(i);
      names.insert(Utf8Encode(item.Name.Get()));
      EXPECT_TRUE(item.Modified);
      // Files matching NoCompressionMasks are added with method 0; the text files keep method 8.
      if (Utf8Encode(item.Name.Get()).ends_with(".bin")) {
        EXPECT_EQ(item.ActualCompressionMethod, 0);
      }
      if (Utf8Encode(item.Name.Get()).ends_with(".txt")) {
        EXPECT_EQ(item.ActualCompressionMethod, 8);
      }
      if (item.IsFolder()) {
        EXPECT_EQ(item.CentralDir.genPurposeFlag, 2);
        EXPECT_EQ(item.CentralDir.crc32, 0u);
      }
    }
    // Dropping the update means that the gathered entries are inspected but not written, so each
    // call of Names starts afresh.
    zip.CancelUpdate();
    zip.CloseArchive();
    return names;
  }
  test::TempDir tmp_;
};

TEST_F(AddFilesTest, MasksBecomeEntries) {
  using S = std::set<std::string>;
  const std::string in = tmp_ / "in";
  EXPECT_EQ(Names({"*.txt"}, true), (S{"a.txt", "sub/d.txt", "sub/deep/e.txt", "we*ird?.txt"}));
  EXPECT_EQ(Names({"*.txt"}, false), (S{"a.txt", "we*ird?.txt"}));
  // Folders that the mask matches become entries of their own.
  EXPECT_EQ(Names({"*"}, true), (S{"a.txt", "b.log", "c.bin", "sub/", "sub/d.txt", "sub/deep/",
                                   "sub/deep/e.txt", "we*ird?.txt"}))
      << "the archive never adds itself";
  EXPECT_EQ(Names({"*"}, true, "*.log"), (S{"a.txt", "c.bin", "sub/", "sub/d.txt", "sub/deep/",
                                            "sub/deep/e.txt", "we*ird?.txt"}));
  // Excluding a folder by its name drops the entries below it too, not just its own entry.
  EXPECT_EQ(Names({"*"}, true, "sub"), (S{"a.txt", "b.log", "c.bin", "we*ird?.txt"}));
  EXPECT_EQ(Names({"sub/*.txt"}, true), (S{"sub/d.txt", "sub/deep/e.txt"}));
  EXPECT_EQ(Names({"./a.txt"}, true), (S{"a.txt"}));
  EXPECT_EQ(Names({tmp_ / "other/f.txt"}, true), (S{tmp_ / "other/f.txt"}))
      << "outside the base folder the full path is stored";
  EXPECT_EQ(Names({in + "/sub/d.txt"}, false), (S{"sub/d.txt"}));
  // With spNoPath only the file name is stored; the same file under the default mode gave
  // sub/d.txt.
  EXPECT_EQ(Names({in + "/sub/d.txt"}, false, "", spNoPath), (S{"d.txt"}));
  // A file given by its full path is that file, whatever its name holds.
  EXPECT_EQ(Names({in + "/we*ird?.txt"}, true, "", spNoPath), (S{"we*ird?.txt"}));
  // A mask that matches nothing is no error and simply yields no entries.
  EXPECT_EQ(Names({"*.none"}, true), S{});
}

}  // namespace
}  // namespace vantorell
