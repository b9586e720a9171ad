// The central directory against archives that real tools make: Info-ZIP zip
// (Zip64, long comments, streaming, split sets joined), 7-Zip, bsdtar and
// Python's zipfile; the repair of prepended data and of truncated uploads;
// directories written back and read by zipfile, unzip and zipdetails.
#include "zip/dir_manager.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>

#include "foundation/utf8_file_stream.h"
#include "support/temp_dir.h"
#include "zip/zip_errors.h"
#include "zip_tools.h"

namespace vantorell {
namespace {

using test::PyList;
using test::Q;
using test::Shell;

// The Zip64 end record, its locator and an end record that defers to them,
// for a directory of dir_size bytes at dir_offset.
std::string Zip64Tail(uint64_t entries, uint64_t dir_size, uint64_t dir_offset) {
  std::string tail(56 + 20 + 22, '\0');
  test::Put32(tail, 0, 0x06064B50);
  test::Put32(tail, 4, 44);
  std::memcpy(&tail[24], &entries, 8);
  std::memcpy(&tail[32], &entries, 8);
  std::memcpy(&tail[40], &dir_size, 8);
  std::memcpy(&tail[48], &dir_offset, 8);
  test::Put32(tail, 56, 0x07064B50);
  const uint64_t zip64_end = dir_offset + dir_size;
  std::memcpy(&tail[56 + 8], &zip64_end, 8);
  test::Put32(tail, 56 + 16, 1);
  test::Put32(tail, 76, 0x06054B50);
  test::Put16(tail, 76 + 8, 0xFFFF);
  test::Put16(tail, 76 + 10, 0xFFFF);
  test::Put32(tail, 76 + 12, 0xFFFFFFFF);
  test::Put32(tail, 76 + 16, 0xFFFFFFFF);
  return tail;
}

class DirManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InitializeZipTestModules();
    tmp_.Write("src/a.txt", "alpha\n");
    tmp_.Write("src/sub/b.txt", std::string(70000, 'b'));
    tmp_.Write("src/\xC3\xA9t\xC3\xA9.txt", "summer");
    tmp_.Write("src/empty.txt", "");
  }
  std::string Run(const std::string& command) {
    const auto r = Shell("cd " + Q(tmp_ / "src") + " && " + command);
    EXPECT_EQ(r.code, 0) << command << "\n" << r.output;
    return r.output;
  }
  // Loads the archive and compares every entry with Python's listing.
  void ExpectSameAsPython(const std::string& archive, int64_t shift = 0) {
    const auto expected = PyList(archive);
    TUtf8FileStream stream(Utf8Decode(archive), fmOpenRead | fmShareDenyNone);
    TZFDirManager dir(&stream, false, nullptr);
    dir.LoadDir();
    ASSERT_EQ(dir.Items.Count(), static_cast<int32_t>(expected.size())) << archive;
    for (int32_t i = 0; i < dir.Items.Count(); ++i) {
      const TDirItem& item = dir.Items.Items(i);
      const test::PyEntry& e = expected[i];
      EXPECT_EQ(Utf8Encode(item.Name.Get()), e.name);
      EXPECT_EQ(item.UncompressedSize64(), e.size) << e.name;
      EXPECT_EQ(item.CompressedSize64(), e.compressed) << e.name;
      EXPECT_EQ(item.CentralDir.crc32, e.crc) << e.name;
      EXPECT_EQ(item.LocalHeaderOffset64(), e.offset + shift) << e.name;
      int32_t found;
      EXPECT_TRUE(dir.Items.FindItem(item.Name, found)) << e.name;
    }
  }
  test::TempDir tmp_;
};

TEST_F(DirManagerTest, ReadsTheDirectoriesOfRealTools) {
  const std::string zip = tmp_ / "t.zip";
  const std::vector<std::string> makers = {
      "zip -q -r -X " + Q(zip) + " .",
      "zip -q -r -fz " + Q(zip) + " .",
      "7zz a -tzip -bd " + Q(zip) + " . >/dev/null",
      "bsdtar --format zip -cf " + Q(zip) + " .",
      "python3 -c 'import zipfile,os\n"
      "with zipfile.ZipFile(\"" +
          zip +
          "\",\"w\",zipfile.ZIP_DEFLATED) as z:\n"
          "  for r,d,f in os.walk(\".\"):\n"
          "    for n in f: z.write(os.path.join(r,n))\n"
          "  with z.open(\"big64\",\"w\",force_zip64=True) as w: w.write(b\"x\"*1000)'",
      // Streaming: sizes and CRC in data descriptors.
      "cat sub/b.txt | zip -q " + Q(zip) + " -",
  };
  for (const std::string& make : makers) {
    SCOPED_TRACE(make);
    Shell("rm -f " + Q(zip));
    Run(make);
    ExpectSameAsPython(zip);
  }
}

TEST_F(DirManagerTest, LongCommentsZip64CountsAndJoinedSplitSets) {
  const std::string zip = tmp_ / "c.zip";
  Run("zip -q -r " + Q(zip) + " .");
  // A comment of 65,535 bytes that holds an end-record signature (which
  // Python's reader itself would stumble over, so it lists the archive first).
  const auto listed = PyList(zip);
  std::string comment(65535, 'c');
  comment.replace(100, 4, "PK\x05\x06");
  std::string bytes = test::ReadFile(zip);
  bytes[bytes.size() - 2] = '\xFF';
  bytes[bytes.size() - 1] = '\xFF';
  const std::string commented = tmp_ / "commented.zip";
  std::ofstream(commented, std::ios::binary) << bytes << comment;
  {
    TUtf8FileStream stream(Utf8Decode(commented), fmOpenRead | fmShareDenyNone);
    TZFDirManager dir(&stream, false, nullptr);
    dir.LoadDir();
    EXPECT_EQ(dir.ArchiveComment, comment);
    ASSERT_EQ(dir.Items.Count(), static_cast<int32_t>(listed.size()));
    EXPECT_EQ(dir.Items.Items(0).CentralDir.crc32, listed[0].crc);
  }

  // 66,000 entries: Zip64 end records with the true count, written here and
  // read back by Python and by the engine.
  const std::string many = tmp_ / "many.zip";
  {
    TUtf8FileStream stream(Utf8Decode(many), fmCreate);
    TZFDirManager dir(&stream, true, nullptr);
    dir.Items.SetCount(66000);
    for (int32_t i = 0; i < 66000; ++i) {
      TDirItem& item = dir.Items.Items(i);
      item.CentralDir.signature = kCentralFileHeaderSig;
      item.CentralDir.versionMadeBy = item.CentralDir.versionNeededToExtract = 20;
      dir.Items.SetItemName(i, u"f" + Utf8Decode(std::to_string(i)));
    }
    dir.SaveDir(true);
  }
  EXPECT_EQ(
      Shell(
          "python3 -c 'import zipfile,sys; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))' " +
          Q(many))
          .output,
      "66000\n");
  {
    TUtf8FileStream stream(Utf8Decode(many), fmOpenRead | fmShareDenyNone);
    TZFDirManager dir(&stream, false, nullptr);
    dir.LoadDir();
    EXPECT_TRUE(dir.Zip64Present);
    ASSERT_EQ(dir.Items.Count(), 66000);
    int32_t index;
    ASSERT_TRUE(dir.Items.FindItem(u"F65999", index));
    EXPECT_EQ(index, 65999);
  }

  // A split set (name.z01 ... name.zip) joined back into one file.
  tmp_.Write("src/big.bin", Shell("head -c 300000 /dev/urandom").output);
  // The file that runs across the parts goes last: Info-ZIP's joining keeps
  // the part offsets of the entries behind such a file, which makes entries
  // overlap (unzip refuses that result as well).
  Run("zip -q -r -s 64k " + Q(tmp_ / "split.zip") +
      " a.txt empty.txt sub \xC3\xA9t\xC3\xA9.txt big.bin && zip -q -s 0 " + Q(tmp_ / "split.zip") +
      " --out " + Q(tmp_ / "joined.zip"));
  ExpectSameAsPython(tmp_ / "joined.zip");
}

TEST_F(DirManagerTest, RepairsPrependedDataAndTruncatedUploads) {
  const std::string zip = tmp_ / "r.zip";
  Run("zip -q -r -X " + Q(zip) + " .");
  const std::string stub(1234, 'S');
  const std::string sfx = tmp_ / "sfx.zip";
  std::ofstream(sfx, std::ios::binary) << stub << test::ReadFile(zip);
  ExpectSameAsPython(zip);
  {
    TUtf8FileStream stream(Utf8Decode(sfx), fmOpenRead | fmShareDenyNone);
    TZFDirManager dir(&stream, false, nullptr);
    dir.LoadDir();
    EXPECT_EQ(dir.DataShift, 1234);
  }
  ExpectSameAsPython(zip);  // unchanged original
  // Offsets of the shifted copy point behind the stub.
  {
    const auto expected = PyList(zip);
    TUtf8FileStream stream(Utf8Decode(sfx), fmOpenRead | fmShareDenyNone);
    TZFDirManager dir(&stream, false, nullptr);
    dir.LoadDir();
    for (int32_t i = 0; i < dir.Items.Count(); ++i) {
      if (dir.Items.Items(i).IsFolder()) continue;
      EXPECT_EQ(dir.Items.Items(i).LocalHeaderOffset64(), expected[i].offset + 1234);
    }
  }

  // A truncated streaming upload: the end record is gone; the items come
  // from their local headers and data descriptors.
  const std::string streamed = tmp_ / "s.zip";
  Run("(cat a.txt; cat sub/b.txt) | zip -q " + Q(streamed) + " - && zip -q -fd " + Q(streamed) +
      " a.txt empty.txt");
  const std::string full = test::ReadFile(streamed);
  const auto expected = PyList(streamed);
  const std::string cut = tmp_ / "cut.zip";
  std::ofstream(cut, std::ios::binary) << full.substr(0, full.size() - 30);
  TUtf8FileStream stream(Utf8Decode(cut), fmOpenRead | fmShareDenyNone);
  TZFDirManager dir(&stream, false, nullptr);
  dir.LoadDir();
  ASSERT_EQ(dir.Items.Count(), static_cast<int32_t>(expected.size()));
  for (int32_t i = 0; i < dir.Items.Count(); ++i) {
    const TDirItem& item = dir.Items.Items(i);
    EXPECT_EQ(Utf8Encode(item.Name.Get()), expected[i].name);
    EXPECT_EQ(item.CentralDir.crc32, expected[i].crc) << expected[i].name;
    EXPECT_EQ(item.UncompressedSize64(), expected[i].size) << expected[i].name;
    EXPECT_EQ(item.LocalHeaderOffset64(), expected[i].offset);
  }
  EXPECT_EQ(dir.CentralDirStart, static_cast<int64_t>(full.size() - 30));

  // An end record that claims 0xFFFF entries without Zip64 records, and
  // bytes that are no archive at all.
  std::string forged = test::ReadFile(zip);
  forged[forged.size() - 22 + 10] = '\xFF';
  forged[forged.size() - 22 + 11] = '\xFF';
  forged[forged.size() - 22 + 8] = '\xFF';
  forged[forged.size() - 22 + 9] = '\xFF';
  TMemoryStream memory;
  memory.WriteBuffer(forged.data(), static_cast<int64_t>(forged.size()));
  TZFDirManager rebuilt(&memory, false, nullptr);
  rebuilt.LoadDir();
  EXPECT_EQ(rebuilt.Items.Count(), static_cast<int32_t>(PyList(zip).size()));
  TMemoryStream junk;
  junk.WriteBuffer("not an archive at all, no signature", 35);
  TZFDirManager none(&junk, false, nullptr);
  try {
    none.LoadDir();
    FAIL();
  } catch (const EZFException& e) {
    EXPECT_EQ(e.ErrorCode, 35);
  }
}

// Directories made to exhaust memory or to multiply their output: a file of
// nothing but local-header signatures, a count beyond the engine's limit,
// and entries that share their data.
TEST_F(DirManagerTest, HostileDirectoriesAreBoundedOrRefused) {
  auto load = [](const std::string& bytes, int32_t& count, int64_t& name_bytes) -> int32_t {
    TMemoryStream memory;
    memory.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    TZFDirManager dir(&memory, false, nullptr);
    count = -1;
    name_bytes = 0;
    try {
      dir.LoadDir();
    } catch (const EZFException& e) {
      return e.ErrorCode;
    }
    count = dir.Items.Count();
    for (int32_t i = 0; i < count; ++i) {
      name_bytes += static_cast<int64_t>(Utf8Encode(dir.Items.Items(i).Name.Get()).size());
    }
    return 0;
  };

  // A signature every 8 bytes: each header read there claims a name of
  // 1,027 bytes (its neighbours' signature bytes) and no extra field.
  std::string flood;
  for (int i = 0; i < 10000; ++i) flood += std::string("PK\x03\x04\0\0\0\0", 8);
  int32_t count;
  int64_t name_bytes;
  ASSERT_EQ(load(flood, count, name_bytes), 0);
  EXPECT_GT(count, 0);
  EXPECT_LE(static_cast<int64_t>(count) * 30, static_cast<int64_t>(flood.size()));
  EXPECT_LE(name_bytes, static_cast<int64_t>(flood.size()));

  // A stored archive inside an item is data, not items of the rebuild.
  Run("zip -q -0 -X inner.zip a.txt sub/b.txt && zip -q -0 -X outer.zip inner.zip");
  std::string outer = test::ReadFile(tmp_ / "src/outer.zip");
  // The outer directory lost, and the inner end record out of reach.
  outer.resize(outer.rfind("PK\x01\x02"));
  outer += std::string(70000, '\0');
  ASSERT_EQ(load(outer, count, name_bytes), 0);
  EXPECT_EQ(count, 1);

  // Shared data: a second and third entry pointing at the first one's
  // header, and an entry whose header lies inside the previous one's data.
  Run("zip -q -0 -X shared.zip a.txt sub/b.txt empty.txt");
  const std::string shared = test::ReadFile(tmp_ / "src/shared.zip");
  ASSERT_EQ(load(shared, count, name_bytes), 0);
  const size_t first = test::FindSignature(shared, 0x02014B50);
  const size_t second = test::FindSignature(shared, 0x02014B50, 1);
  const size_t third = test::FindSignature(shared, 0x02014B50, 2);
  struct Case {
    const char* what;
    std::function<void(std::string&)> forge;
  } overlaps[] = {
      {"same header", [&](std::string& b) { test::Put32(b, second + 42, 0); }},
      {"same header, another disk claimed in a one-file archive",
       [&](std::string& b) {
         test::Put32(b, second + 42, 0);
         test::Put16(b, second + 34, 1);
       }},
      {"header inside the data",
       [&](std::string& b) {
         test::Put32(b, first + 20, test::Get32(b, first + 20) + 40);
         test::Put32(b, first + 24, test::Get32(b, first + 24) + 40);
       }},
      // The span of an entry runs to its last data byte: a header right
      // behind the name, on the last byte, and one byte beyond it.
      {"header just behind the name",
       [&](std::string& b) {
         test::Put32(b, first + 20, test::Get32(b, first + 20) + 1);
         test::Put32(b, first + 24, test::Get32(b, first + 24) + 1);
       }},
      {"header on the last data byte (stated size + 5)",
       [&](std::string& b) {
         test::Put32(b, first + 20, test::Get32(b, first + 20) + 5);
         test::Put32(b, first + 24, test::Get32(b, first + 24) + 5);
       }},
      {"stated size + 6",
       [&](std::string& b) {
         test::Put32(b, first + 20, test::Get32(b, first + 20) + 6);
         test::Put32(b, first + 24, test::Get32(b, first + 24) + 6);
       }},
      {"empty entry given data",
       [&](std::string& b) {
         test::Put32(b, third + 42, test::Get32(b, second + 42) + 100);
         test::Put32(b, third + 20, 10);
       }},
  };
  for (const Case& c : overlaps) {
    SCOPED_TRACE(c.what);
    std::string bytes = shared;
    c.forge(bytes);
    EXPECT_EQ(load(bytes, count, name_bytes), 69);
  }

  // More entries than the limit: refused before anything is read, however
  // large the directory really is (a file with a hole).
  const std::string many = tmp_ / "many.zip";
  {
    const uint64_t entries = kMaxArchiveEntries + 1;
    const uint64_t dir_size = entries * 46;
    std::ofstream out(many, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(dir_size));
    out << Zip64Tail(entries, dir_size, 0);
  }
  TUtf8FileStream stream(Utf8Decode(many), fmOpenRead | fmShareDenyNone);
  TZFDirManager dir(&stream, false, nullptr);
  try {
    dir.LoadDir();
    FAIL() << "loaded " << dir.Items.Count() << " entries";
  } catch (const EZFException& e) {
    EXPECT_EQ(e.ErrorCode, 68);
    EXPECT_NE(std::string(e.what()).find("1000000"), std::string::npos) << e.what();
  }
}

// Without a Zip64 locator the end record's figures and an entry's 32-bit
// sizes are the real ones, even where they are 0xFFFF or 0xFFFFFFFF: a
// complete archive of 65,535 entries (Python's zipfile writes no Zip64
// records for it) and entries that claim 2 GiB and more load as they are.
TEST_F(DirManagerTest, FiguresWithoutZip64RecordsAreTheirOwn) {
  const std::string many = tmp_ / "65535.zip";
  Run("python3 -c 'import io,sys,zipfile\n"
      "b=io.BytesIO()\n"
      "with zipfile.ZipFile(b,\"w\") as z:\n"
      "  for i in range(65535): z.writestr(zipfile.ZipInfo(\"e/%05d\" % i), b\"\")\n"
      "open(sys.argv[1],\"wb\").write(b.getvalue())' " +
      Q(many));
  const std::string bytes = test::ReadFile(many);
  ASSERT_EQ(test::FindSignature(bytes, 0x07064B50), std::string::npos);
  ASSERT_EQ(test::Get32(bytes, bytes.size() - 22 + 8), 0xFFFFFFFFu);  // both counts
  {
    TUtf8FileStream stream(Utf8Decode(many), fmOpenRead | fmShareDenyNone);
    TZFDirManager dir(&stream, false, nullptr);
    dir.AllowRebuild = false;
    dir.LoadDir();
    EXPECT_FALSE(dir.Zip64Present);
    ASSERT_EQ(dir.Items.Count(), 65535);
    EXPECT_EQ(Utf8Encode(dir.Items.Items(65534).Name.Get()), "e/65534");
  }

  // One entry whose central record claims Size (uncompressed), no Zip64
  // block anywhere.
  Run("python3 -c 'import sys,zipfile\n"
      "zipfile.ZipFile(sys.argv[1],\"w\",zipfile.ZIP_DEFLATED).writestr(\"big.bin\", "
      "bytes(1000))' " +
      Q(tmp_ / "one.zip"));
  const std::string one = test::ReadFile(tmp_ / "one.zip");
  for (const uint32_t claim : {0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(claim);
    std::string forged = one;
    test::Put32(forged, test::FindSignature(forged, 0x02014B50) + 24, claim);
    test::Put32(forged, 22, claim);
    TMemoryStream memory;
    memory.WriteBuffer(forged.data(), static_cast<int64_t>(forged.size()));
    TZFDirManager dir(&memory, false, nullptr);
    dir.AllowRebuild = false;
    dir.LoadDir();
    ASSERT_EQ(dir.Items.Count(), 1);
    EXPECT_EQ(dir.Items.Items(0).UncompressedSize64(), claim);
    EXPECT_EQ(dir.Items.Items(0).CompressedSize64(), test::Get32(one, 18));
  }
}

// Bytes of the heap in use (small blocks and mapped large ones). This and
// the next are unused in the sanitizer builds, which skip their test.
[[maybe_unused]] size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// An archive of count empty entries named by name(i), with Zip64 records
// when the count needs them.
[[maybe_unused]] std::string ArchiveOfEmptyEntries(int32_t count,
                                                   const std::function<std::string(int32_t)>& name,
                                                   const std::string& extra) {
  std::string local;
  std::string central;
  for (int32_t i = 0; i < count; ++i) {
    const std::string n = name(i);
    const size_t offset = local.size();
    std::string header(30, '\0');
    test::Put32(header, 0, 0x04034B50);
    test::Put16(header, 4, 20);
    test::Put16(header, 26, static_cast<uint16_t>(n.size()));
    test::Put16(header, 28, static_cast<uint16_t>(extra.size()));
    local += header + n + extra;
    std::string entry(46, '\0');
    test::Put32(entry, 0, 0x02014B50);
    test::Put16(entry, 4, 20);
    test::Put16(entry, 6, 20);
    test::Put16(entry, 28, static_cast<uint16_t>(n.size()));
    test::Put16(entry, 30, static_cast<uint16_t>(extra.size()));
    test::Put32(entry, 38, 0x20);
    test::Put32(entry, 42, static_cast<uint32_t>(offset));
    central += entry + n + extra;
  }
  return local + central + Zip64Tail(static_cast<uint64_t>(count), central.size(), local.size());
}

// A directory of a million entries must load in a bounded amount of memory:
// each entry costs its fixed part, its name once and its place in the name
// index, nothing more.
TEST_F(DirManagerTest, EachEntryCostsLittleMemory) {
#ifdef VANTORELL_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#else
  // A time block and an owner block, as Info-ZIP zip writes them.
  const std::string unix_blocks("UT\x05\0\x03\0\0\0\0ux\x0b\0\x01\x04\0\0\0\0\x04\0\0\0\0", 24);
  auto long_name = [](int32_t i) {
    char n[48];
    std::snprintf(n, sizeof n, "d%02d/folder%05d/file%05d_alpha.txt", static_cast<int>(i % 50),
                  static_cast<int>(i / 100), static_cast<int>(i % 100));
    return std::string(n);
  };
  struct Case {
    const char* what;
    std::function<std::string(int32_t)> name;
    std::string extra;
    bool keep_extra_fields;
    size_t max_bytes_per_entry;
  } cases[] = {
      {"short names",
       [](int32_t i) {
         char n[16];
         std::snprintf(n, sizeof n, "e/%06d", static_cast<int>(i));
         return std::string(n);
       },
       "", true, 120},
      {"names of 36 bytes", long_name, "", true, 170},
      // Read only: the blocks are not kept, so they cost nothing.
      {"names of 36 bytes with extra blocks", long_name, unix_blocks, false, 170},
  };
  constexpr int32_t kEntries = 100000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = ArchiveOfEmptyEntries(kEntries, c.name, c.extra);
    TMemoryStream memory;
    memory.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    TZFDirManager dir(&memory, false, nullptr);
    dir.AllowRebuild = false;
    dir.KeepExtraFields = c.keep_extra_fields;
    const size_t before = HeapInUse();
    dir.LoadDir();
    const size_t after = HeapInUse();
    ASSERT_EQ(dir.Items.Count(), kEntries);
    EXPECT_EQ(Utf8Encode(dir.Items.Items(kEntries - 1).Name.Get()), c.name(kEntries - 1));
    EXPECT_FALSE(dir.Items.Items(kEntries - 1).HasExtras());
    const size_t per_entry = (after - before) / kEntries;
    EXPECT_LE(per_entry, c.max_bytes_per_entry);
  }
#endif
}

TEST_F(DirManagerTest, WrittenDirectoriesAreReadByOtherTools) {
  // Info-ZIP stores the accented name without the UTF-8 flag; a directory
  // written with the flag would no longer match that local header.
  Shell("rm -f " + Q(tmp_ / "src/\xC3\xA9t\xC3\xA9.txt"));
  const std::string zip = tmp_ / "w.zip";
  Run("zip -q -r -X " + Q(zip) + " . && printf 'old comment' | zip -q -z " + Q(zip));
  const auto before = PyList(zip);
  {
    TUtf8FileStream stream(Utf8Decode(zip), fmOpenReadWrite | fmShareDenyNone);
    TZFDirManager dir(&stream, false, nullptr);
    dir.LoadDir();
    dir.ArchiveComment = "a new comment";
    // Every name gets its Unicode name block, and one item a Zip64 offset.
    for (int32_t i = 0; i < dir.Items.Count(); ++i) {
      TDirItem& item = dir.Items.Items(i);
      TUnicodeExtendedInfo info;
      info.UnicodeName = item.Name;
      const auto data = info.BlockData();
      item.EditExtras().ExtraFields.push_back(
          {kUnicodeNameExtraId, static_cast<uint16_t>(data.size()), data});
    }
    TDirItem& first = dir.Items.Items(0);
    first.EditExtras().ExtendedInfo.RelativeOffsetOfLocalHeader = first.CentralDir.relOffsetLH;
    first.CentralDir.relOffsetLH = 0xFFFFFFFF;
    dir.SaveDir(false);
    EXPECT_EQ(stream.GetPosition(), stream.GetSize());
  }
  EXPECT_EQ(test::PyTest(zip), "");
  const auto after = PyList(zip);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].name, before[i].name);
    EXPECT_EQ(after[i].offset, before[i].offset);
  }
  const auto unzip = Shell("unzip -l " + Q(zip));
  EXPECT_EQ(unzip.code, 0) << unzip.output;
  EXPECT_NE(unzip.output.find("a new comment"), std::string::npos) << unzip.output;
  const auto details = Shell("zipdetails " + Q(zip));
  EXPECT_EQ(details.code, 0) << details.output;
  EXPECT_NE(details.output.find("NUCX"), std::string::npos);

  // An empty new archive is a bare end record.
  TMemoryStream empty;
  TZFDirManager fresh(&empty, true, nullptr);
  fresh.SaveDir(true);
  EXPECT_EQ(empty.GetSize(), 22);
}

}  // namespace
}  // namespace vantorell
