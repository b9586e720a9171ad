// Archives made to do harm: names that lead out of the destination folder,
// links (already in the folder, or made by an earlier entry) that would
// lead a write out, decompression bombs, and forged headers. Nothing is ever
// written outside the folder, a failing entry is reported, and a good file
// that was there survives it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include "support/temp_dir.h"
#include "zip/archiver.h"
#include "zip_tools.h"

namespace vantorell {
namespace {

using test::ExtractRun;
using test::Q;
using test::Shell;
namespace fs = std::filesystem;

class ExtractHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InitializeZipTestModules();
    outside_ = tmp_ / "outside";
    dest_ = tmp_ / "in";
    fs::create_directories(outside_);
    fs::create_directories(dest_);
    tmp_.Write("outside/victim.txt", "outside data");
  }
  // Runs a Python script in the temporary folder (zipfile as z).
  void Python(const std::string& script) {
    const std::string file = tmp_.Write("make.py", "import zipfile\n" + script);
    const auto r = Shell("cd " + Q(tmp_.path()) + " && python3 " + Q(file));
    ASSERT_EQ(r.code, 0) << r.output;
  }
  // The outside folder holds only what SetUp put there.
  void ExpectOutsideUntouched() {
    const auto tree = test::Tree(outside_);
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree.begin()->second, "outside data");
    for (const auto& [name, content] : test::Tree(tmp_.path())) {
      EXPECT_TRUE(name.rfind("in/", 0) == 0 || name.rfind("outside/", 0) == 0 || name == "in/" ||
                  name == "outside/" || name.find(".zip") != std::string::npos || name == "make.py")
          << "written outside: " << name;
    }
  }
  // Only the entries named (no temporary files left behind).
  void ExpectFolderHolds(const std::set<std::string>& names) {
    std::set<std::string> found;
    for (const auto& [name, content] : test::Tree(dest_)) found.insert(name);
    EXPECT_EQ(found, names);
  }

  test::TempDir tmp_;
  std::string outside_;
  std::string dest_;
};

TEST_F(ExtractHostileTest, NamesCannotLeaveTheFolder) {
  struct Case {
    std::string name;
    int code;              // 0: extracted
    std::string lands_at;  // below the folder, when extracted
  } cases[] = {
      {"../escape.txt", 19, ""},
      {"a/../../escape.txt", 19, ""},
      {"/../../escape.txt", 19, ""},
      {"..", 19, ""},
      {"../in/climbs-back.txt", 19, ""},
      {"/abs/inside.txt", 0, "abs/inside.txt"},
      {"//twice/inside.txt", 0, "twice/inside.txt"},
      {"./dot/./x.txt", 0, "dot/x.txt"},
      {"a/../collapsed.txt", 0, "collapsed.txt"},
      {"a\\..\\..\\backslash.txt", 0, "a\\..\\..\\backslash.txt"},
      {"../escaped-folder/", 19, ""},
      {std::string(300, 'n') + ".txt", 19, ""},
      {"nul\x01"
       "byte.txt",
       19, ""},  // the \x01 becomes U+0000 below
  };
  // One archive per name, made in one go.
  std::string script = "names = [";
  for (const Case& c : cases) {
    script += "bytes.fromhex('";
    for (unsigned char ch : c.name) {
      char hex[3];
      snprintf(hex, sizeof hex, "%02x", ch);
      script += hex;
    }
    script += "').decode(), ";
  }
  script += "]\nfor n, name in enumerate(names):\n";
  script += "    with zipfile.ZipFile('names%d.zip' % n, 'w') as z:\n";
  script += "        z.writestr(name, b'payload')\n";
  Python(script);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    const std::string zip = tmp_ / ("names" + std::to_string(n++) + ".zip");
    std::string bytes = test::ReadFile(zip);
    for (size_t at = bytes.find("nul\x01"); at != std::string::npos; at = bytes.find("nul\x01")) {
      bytes[at + 3] = '\0';
    }
    test::WriteBytes(zip, bytes);
    const ExtractRun run = test::Extract(zip, dest_);
    EXPECT_EQ(run.error, "");
    if (c.code == 0) {
      EXPECT_TRUE(run.failures.empty()) << run.failures[0].message;
      EXPECT_EQ(test::ReadFile(dest_ + "/" + c.lands_at), "payload");
    } else {
      ASSERT_EQ(run.failures.size(), 1u);
      EXPECT_EQ(run.failures[0].code, c.code) << run.failures[0].message;
      EXPECT_EQ(run.failed, 1);
      ExpectFolderHolds({});
    }
    ExpectOutsideUntouched();
  }
}

TEST_F(ExtractHostileTest, LinksInsideTheFolderLeadNowhere) {
  // A link to the outside folder and one to a file there, planted before.
  fs::create_symlink(outside_, dest_ + "/link");
  fs::create_symlink(outside_ + "/victim.txt", dest_ + "/victim.txt");
  Python(R"(
z = zipfile.ZipFile('links.zip', 'w')
z.writestr('link/planted.txt', b'through a planted link')
z.writestr('link/../victim.txt', b'replaces the link only')
i = zipfile.ZipInfo('made')            # an entry that is a link itself
i.external_attr = 0o120777 << 16
z.writestr(i, b'outside')
z.writestr('made/through.txt', b'through a link the archive made')
z.writestr('fine/ok.txt', b'fine')
z.close()
)");
  const ExtractRun run = test::Extract(tmp_ / "links.zip", dest_);
  EXPECT_EQ(run.error, "");
  ASSERT_EQ(run.failures.size(), 2u);
  EXPECT_EQ(run.failures[0].name, "link/planted.txt");
  EXPECT_EQ(run.failures[0].code, 20);
  EXPECT_EQ(run.failures[1].name, "made/through.txt");
  EXPECT_EQ(run.failures[1].code, 20);
  // The planted file link was replaced, not written through; the archive's
  // link entry became a plain file.
  struct stat st {};
  ASSERT_EQ(::lstat((dest_ + "/victim.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(test::ReadFile(dest_ + "/victim.txt"), "replaces the link only");
  ASSERT_EQ(::lstat((dest_ + "/made").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(test::ReadFile(dest_ + "/fine/ok.txt"), "fine");
  ExpectOutsideUntouched();
}

TEST_F(ExtractHostileTest, BombsStopAtTheDeclaredSize) {
  Python(R"(
z = zipfile.ZipFile('bomb.zip', 'w', zipfile.ZIP_DEFLATED)
z.writestr('good.txt', b'\0' * (64 << 20))
z.writestr('after.txt', b'after the bomb')
z.close()
z = zipfile.ZipFile('stored.zip', 'w', zipfile.ZIP_STORED)
z.writestr('good.txt', b'x' * 5000)
z.close()
)");
  for (const char* name : {"bomb.zip", "stored.zip"}) {
    SCOPED_TRACE(name);
    std::string bytes = test::ReadFile(tmp_ / name);
    // Both headers declare 1,000 bytes.
    test::Put32(bytes, 22, 1000);
    test::Put32(bytes, test::FindSignature(bytes, 0x02014B50) + 24, 1000);
    test::WriteBytes(tmp_ / name, bytes);
    fs::remove_all(dest_);
    tmp_.Write("in/good.txt", "GOOD");
    // Not one byte past the declared size is produced (the progress of the
    // item never passes 100 %), also where damaged items would be kept.
    double most = 0;
    const ExtractRun run = test::Extract(tmp_ / name, dest_, [&](TZipArchiver& z) {
      z.ExtractCorruptedFiles = true;
      z.OnFileProgress = [&](TZFBaseArchiver*, const UnicodeString&, double progress,
                             TZFProcessOperation, TZFProgressPhase phase, bool&) {
        if (phase == ppProcess) most = std::max(most, progress);
      };
    });
    EXPECT_LE(most, 100.0);
    ASSERT_EQ(run.failures.size(), 1u);
    EXPECT_EQ(run.failures[0].name, "good.txt");
    EXPECT_EQ(run.failures[0].code, 8);
    EXPECT_EQ(test::ReadFile(dest_ + "/good.txt"), "GOOD");
    if (std::string(name) == "bomb.zip") {
      EXPECT_EQ(test::ReadFile(dest_ + "/after.txt"), "after the bomb");
      ExpectFolderHolds({"good.txt", "after.txt"});
    } else {
      ExpectFolderHolds({"good.txt"});
    }
  }
}

// Bombs of entries that are each within their limits: many entries reading
// one deflate stream, and entries whose declared sizes together would fill
// the disk. Both are refused before anything is written.
TEST_F(ExtractHostileTest, OverlapsAndOversizedTotalsAreRefusedWhole) {
  Python(R"(
import struct
data = b'\0' * (4 << 20)
z = zipfile.ZipFile('shared.zip', 'w', zipfile.ZIP_DEFLATED)
for n in range(300):
    z.writestr('copy%03d.bin' % n, data if n == 0 else b'')
z.close()
b = bytearray(open('shared.zip', 'rb').read())
first = b.find(b'PK\x01\x02')
at = first
for n in range(300):
    if n > 0:
        # every entry reads the first one's data
        b[at + 10:at + 12] = b[first + 10:first + 12]
        b[at + 16:at + 28] = b[first + 16:first + 28]
        b[at + 42:at + 46] = b[first + 42:first + 46]
    at = b.find(b'PK\x01\x02', at + 4)
open('shared.zip', 'wb').write(bytes(b))

z = zipfile.ZipFile('huge.zip', 'w')
for n in range(1000):
    z.writestr('claim%04d.bin' % n, b'x')
z.close()
b = bytearray(open('huge.zip', 'rb').read())
at = b.find(b'PK\x01\x02')
while at >= 0:
    struct.pack_into('<I', b, at + 24, 0xFFFFFF00)  # declares 4 GiB each
    at = b.find(b'PK\x01\x02', at + 4)
open('huge.zip', 'wb').write(bytes(b))
)");
  // A compressed size that runs over the next entry's header.
  std::string over = test::ReadFile(tmp_ / "huge.zip");
  test::Put32(over, test::FindSignature(over, 0x02014B50) + 20, 0xFFFFFFF0);
  test::WriteBytes(tmp_ / "over.zip", over);
  for (const auto& [zip, code] :
       {std::pair{"shared.zip", 69}, std::pair{"over.zip", 69}, std::pair{"huge.zip", 70}}) {
    SCOPED_TRACE(zip);
    const ExtractRun run = test::Extract(tmp_ / zip, dest_);
    EXPECT_NE(run.error.find("Native: 000" + std::to_string(code)), std::string::npos) << run.error;
    EXPECT_EQ(run.processed, 0);
    ExpectFolderHolds({});
    ExpectOutsideUntouched();
  }
}

// The same claims extracted item by item, without the whole-archive check
// in front (the engine's own processing loop): the extraction writer keeps
// count of what the items declared, and once that passes what the
// destination may take, every further item is refused before any of it is
// read (code 70), not read and found short.
TEST_F(ExtractHostileTest, ItemsProcessedOneByOneStayWithinTheFreeSpace) {
  Python(R"(
import struct
z = zipfile.ZipFile('huge.zip', 'w')
for n in range(1000):
    z.writestr('claim%04d.bin' % n, b'x')
z.close()
b = bytearray(open('huge.zip', 'rb').read())
at = b.find(b'PK\x01\x02')
while at >= 0:
    struct.pack_into('<I', b, at + 24, 0xFFFFFF00)  # declares 4 GiB each
    at = b.find(b'PK\x01\x02', at + 4)
open('huge.zip', 'wb').write(bytes(b))
)");
  TZipArchiver z;
  z.FileName = Utf8Decode(tmp_ / "huge.zip");
  z.BaseDir = Utf8Decode(dest_);
  std::vector<int32_t> codes;
  z.OnProcessFileFailure = [&](TZFBaseArchiver*, const UnicodeString&, TZFProcessOperation, int32_t,
                               int32_t code, const UnicodeString&,
                               TZFAction&) { codes.push_back(code); };
  z.OpenArchive();
  z.SelectAllItems();
  z.ProcessSelectedItems(poExtract, -1);
  z.CloseArchive();
  ASSERT_EQ(codes.size(), 1000u);
  // The first claims fit and are read (their data is short); the rest are
  // refused unread.
  const auto refused = std::find(codes.begin(), codes.end(), 70);
  ASSERT_NE(refused, codes.end());
  EXPECT_TRUE(std::all_of(codes.begin(), refused, [](int32_t c) { return c == 8; }));
  EXPECT_TRUE(std::all_of(refused, codes.end(), [](int32_t c) { return c == 70; }));
  ExpectFolderHolds({});
  ExpectOutsideUntouched();
}

TEST_F(ExtractHostileTest, ForgedHeadersFailTheirItemOnly) {
  Python(R"(
z = zipfile.ZipFile('base.zip', 'w')
z.writestr(zipfile.ZipInfo('good.txt'), b'the archive data ' * 40)
i = zipfile.ZipInfo('other.txt')
i.compress_type = zipfile.ZIP_DEFLATED
z.writestr(i, b'the other entry ' * 40)
z.close()

# good.txt deflated without its final block, sizes and CRC those of the data.
import struct, zlib
data = b'the archive data ' * 40
c = zlib.compressobj(9, zlib.DEFLATED, -15)
raw = c.compress(data) + c.flush(zlib.Z_SYNC_FLUSH)
assert zlib.decompressobj(-15).decompress(raw) == data
z = zipfile.ZipFile('unended.zip', 'w')
z.writestr(zipfile.ZipInfo('good.txt'), raw)
i = zipfile.ZipInfo('other.txt')
i.compress_type = zipfile.ZIP_DEFLATED
z.writestr(i, b'the other entry ' * 40)
z.close()
b = bytearray(open('unended.zip', 'rb').read())
for at, shift in ((0, 0), (b.find(b'PK\x01\x02'), 2)):
    struct.pack_into('<H', b, at + 8 + shift, 8)
    struct.pack_into('<I', b, at + 14 + shift, zlib.crc32(data))
    struct.pack_into('<I', b, at + 22 + shift, len(data))
open('unended.zip', 'wb').write(b)

# The same two entries as WinZip AE-1 (which keeps the CRC-32 as well).
import os, subprocess
os.makedirs('ae1', exist_ok=True)
open('ae1/good.txt', 'wb').write(data)
open('ae1/other.txt', 'wb').write(b'the other entry ' * 40)
subprocess.run('cd ae1 && bsdtar --format zip --options zip:encryption=aes256 '
               '--passphrase pw -cf ../ae1.zip good.txt other.txt', shell=True, check=True)
import shutil
shutil.rmtree('ae1')
)");
  const std::string base = test::ReadFile(tmp_ / "base.zip");
  const std::string unended = test::ReadFile(tmp_ / "unended.zip");
  const std::string ae1 = test::ReadFile(tmp_ / "ae1.zip");
  ASSERT_NE(Shell("zipdetails " + Q(tmp_ / "ae1.zip")).output.find("AE-1"), std::string::npos);
  const size_t central = test::FindSignature(base, 0x02014B50);
  struct Forgery {
    const char* what;
    std::function<void(std::string&)> apply;
    int code;  // -1: any failure
    const char* password = nullptr;
  } forgeries[] = {
      {"local signature", [](std::string& b) { b[0] = 'X'; }, 8},
      {"local header beyond the end",
       [&](std::string& b) { test::Put32(b, central + 42, 0x7FFFFFF0); }, -1},
      {"wrong CRC", [&](std::string& b) { test::Put32(b, central + 16, 0x12345678); }, 8},
      {"unverified version with a wrong CRC",
       [&](std::string& b) {
         test::Put16(b, central + 6, 0x4114);
         test::Put32(b, central + 16, 0x12345678);
       },
       8},
      {"Zip64 size without its block",
       [&](std::string& b) { test::Put32(b, central + 24, 0xFFFFFFFF); }, 8},
      {"huge local name", [](std::string& b) { test::Put16(b, 26, 0xFFFF); }, -1},
      {"AES method without its block",
       [&](std::string& b) {
         test::Put16(b, central + 10, 99);
         test::Put16(b, 8, 99);
       },
       8},
      {"encrypted flag on plain data",
       [&](std::string& b) {
         test::Put16(b, central + 8, 1);
         test::Put16(b, 6, 1);
       },
       67},
      {"unknown method", [&](std::string& b) { test::Put16(b, central + 10, 77); }, 8},
      {"deflate data without its final block, sizes and CRC matching",
       [&](std::string& b) { b = unended; }, 8},
      {"AE-1 entry with a wrong CRC",
       [&](std::string& b) {
         b = ae1;
         const size_t at = test::FindSignature(b, 0x02014B50) + 16;
         test::Put32(b, at, test::Get32(b, at) ^ 0x00010000);
       },
       8, "pw"},
  };
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.what);
    std::string bytes = base;
    f.apply(bytes);
    test::WriteBytes(tmp_ / "forged.zip", bytes);
    fs::remove_all(dest_);
    tmp_.Write("in/good.txt", "GOOD");
    const ExtractRun run = test::Extract(tmp_ / "forged.zip", dest_, [&](TZipArchiver& z) {
      if (f.password != nullptr) z.SetPassword(TPasswordString::FromString(f.password));
    });
    EXPECT_EQ(run.error, "");
    ASSERT_EQ(run.failures.size(), 1u);
    EXPECT_EQ(run.failures[0].name, "good.txt");
    if (f.code >= 0) {
      EXPECT_EQ(run.failures[0].code, f.code) << run.failures[0].message;
    }
    EXPECT_EQ(test::ReadFile(dest_ + "/good.txt"), "GOOD");
    std::string other;
    for (int i = 0; i < 40; ++i) other += "the other entry ";
    EXPECT_EQ(test::ReadFile(dest_ + "/other.txt"), other);
    ExpectFolderHolds({"good.txt", "other.txt"});
    ExpectOutsideUntouched();
  }
}

}  // namespace
}  // namespace vantorell
