// The package unpacker in process: one folder check at a time on a service
// object, with packages made by the real archive tools (Info-ZIP, 7-Zip,
// bsdtar, Python's zipfile) and by our own Vx writer, honest and hostile.
#include "service/package_unpacker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "foundation/exceptions.h"
#include "foundation/record_streams.h"
#include "package_test_support.h"
#include "service/remote_service.h"
#include "service/remote_zip.h"
#include "service/service_settings.h"
#include "settings/registry.h"
#include "support/temp_dir.h"
#include "support/test_application.h"
#include "support/wait_until.h"
#include "system/confined_folder.h"
#include "system/package_extraction.h"
#include "zip/dir_manager.h"

namespace vantorell {
namespace {

namespace fs = std::filesystem;
using test::AddAttr;
using test::ExtractPackageInto;
using test::FileExists;
using test::Meta;
using test::OpenPackageAt;
using test::PyZip;
using test::Quote;
using test::RandomBytes;
using test::ReadFile;
using test::Sh;
using test::Tree;
using test::VxPackage;

class PackageUnpackerTest : public testing::Test {
 protected:
  void SetUp() override {
    SetXmlRegistryFileName(dir_ / "settings.xml");
    InitializeServiceSettings();
    TRemoteServiceOptions options = *ServiceOptions();
    options.RemServLogLevel = 1;
    options.RemServLogfile = dir_ / "service.log";
    SetServiceOptions(options);
    service_ = std::make_unique<TVantorell_RemoteService>(&app_);
    service_->ServiceCreate();
    fs::create_directories(Incoming());
    fs::create_directories(dir_ / "src");
  }
  void TearDown() override {
    service_.reset();
    SetXmlRegistryFileName("");
  }

  std::string Packages() const { return dir_ / "pkgs"; }
  std::string Incoming() const { return Packages() + "/Incoming Vantorell Packages"; }
  std::string In(const std::string& name) const { return Incoming() + "/" + name; }
  void Check() { CheckPackageFolder(*service_, U(Packages()), check_options_); }
  // The activity log lines holding Text.
  int Count(const std::string& text) {
    int n = 0;
    TThreadsafeStringList& log = service_->ActivityLog();
    for (int32_t i = 0; i < log.GetCount(); ++i) {
      if (log.Get(i).find(text) != std::string::npos) ++n;
    }
    return n;
  }
  // A source tree in src/ (written by Fill) zipped by Command into the
  // incoming folder as Name; the command runs in src/.
  std::string ZipInto(const std::string& name, const std::string& command) {
    EXPECT_EQ(Sh("cd " + Quote(dir_ / "src") + " && " + command + " " + Quote(In(name)) + " ."), 0)
        << command;
    return In(name);
  }
  test::TempDir dir_;
  // The settling clock of the checks (null: the system's).
  TPackageCheckOptions check_options_;
  test::CountingApplication app_;
  std::unique_ptr<TVantorell_RemoteService> service_;
};

TEST_F(PackageUnpackerTest, AFolderWithoutPackagesIsWatched) {
  Check();
  EXPECT_EQ(service_->StatusRecord().Text,
            "Unzipper: Idle. Watching \r\n" + Incoming() + "/*.zip, *.vx");
  EXPECT_EQ(service_->StatusRecord().Code, 1);
  // No incoming folder at all, and an empty folder name.
  EXPECT_FALSE(CheckPackageFolder(*service_, U(dir_ / "nothing")));
  EXPECT_EQ(service_->StatusRecord().Text, "Unzipper: Idle. Watching \r\n" +
                                               dir_ / "nothing/Incoming Vantorell Packages/" +
                                               "*.zip, *.vx");
  service_->SetStatus(3, "before", false, false);
  EXPECT_FALSE(CheckPackageFolder(*service_, u""));
  EXPECT_EQ(service_->StatusRecord().Text, "before");
  EXPECT_EQ(IncomingPackageFolder(u"data//up/"), u"/data/up/Incoming Vantorell Packages/");
}

// A split set from Info-ZIP is unpacked whole and goes with all its parts;
// the file that kept the client's metadata is never written out.
TEST_F(PackageUnpackerTest, SplitSetsGoWithTheirParts) {
  dir_.Write("src/big.bin", RandomBytes(300000, 1));
  dir_.Write("src/sub/small.txt", "small");
  dir_.Write("src/.metadata-vantorell", "owner data");
  ASSERT_EQ(
      Sh("cd " + Quote(dir_ / "src") + " && zip -q -s 100k -r " + Quote(In("set.zip")) + " ."), 0);
  ASSERT_TRUE(FileExists(In("set.z01")));
  ASSERT_TRUE(FileExists(In("set.z02")));
  // A part that is missing (still being uploaded elsewhere): the set stays.
  fs::rename(In("set.z02"), dir_ / "set.z02");
  Check();
  EXPECT_TRUE(FileExists(In("set.zip")));
  EXPECT_TRUE(FileExists(In("set.z01")));
  EXPECT_FALSE(FileExists(In("big.bin")));
  EXPECT_FALSE(FileExists(In("set.zip.err")));
  // The part arrives under the name of an upload in progress: it is neither
  // read nor deleted, the set still waits.
  fs::rename(dir_ / "set.z02", In("set.z02.$vantorell"));
  Check();
  EXPECT_TRUE(FileExists(In("set.zip")));
  EXPECT_TRUE(FileExists(In("set.z02.$vantorell")));
  EXPECT_FALSE(FileExists(In("big.bin")));
  // Under its final name it completes the set.
  fs::rename(In("set.z02.$vantorell"), In("set.z02"));
  Check();
  EXPECT_EQ(Tree(Incoming()),
            (std::map<std::string, std::string>{
                {"big.bin", RandomBytes(300000, 1)}, {"sub/", ""}, {"sub/small.txt", "small"}}));
  EXPECT_EQ(Count("Deleting file\r\n" + In("set.zip")), 1);
  EXPECT_EQ(Count("Done with file\r\n" + In("set.zip")), 1);
}

// An entry that fails (a damaged one, one that would land outside) fails
// the package: the others are still unpacked, nothing outside is written,
// and the package gets ".err" and a log that names what went wrong.
TEST_F(PackageUnpackerTest, AFailingEntryFailsThePackage) {
  ASSERT_TRUE(PyZip(In("slip.zip"), {{"good.txt", "b'good'"},
                                     {"../outside.txt", "b'evil'"},
                                     {"sub/../../../outside2.txt", "b'evil'"},
                                     {"/abs.txt", "b'lands inside'"}}));
  Check();
  EXPECT_FALSE(FileExists(dir_ / "pkgs/outside.txt"));
  EXPECT_FALSE(FileExists(dir_ / "outside2.txt"));
  EXPECT_EQ(ReadFile(In("good.txt")), "good");
  EXPECT_EQ(ReadFile(In("abs.txt")), "lands inside");
  EXPECT_FALSE(FileExists(In("slip.zip")));
  ASSERT_TRUE(FileExists(In("slip.zip.err")));
  const std::string log = ReadFile(In("slip.zip.err.log"));
  EXPECT_EQ(log.rfind("Error extracting Package file. Renaming to .err: " + In("slip.zip") +
                          "\n\n" + "LastErrorMessage: Error unzipping ",
                      0),
            0u)
      << log;
  EXPECT_NE(log.find("ERROR unzipping ../outside.txt "), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR unzipping sub/../../../outside2.txt "), std::string::npos) << log;
  EXPECT_NE(log.find("\nUnpacking " + In("slip.zip") + "\nERROR unzipping "), std::string::npos)
      << log;
  EXPECT_NE(log.find(" - Native: 00019\nExtracted 2 files.\n\n"), std::string::npos) << log;
  EXPECT_EQ(Count("Error extracting Package file. Renaming to .err:\r\n" + In("slip.zip")), 1);
  const std::string service_log = ReadFile(dir_ / "service.log");
  EXPECT_NE(service_log.find("Error extracting Package file. Renaming to .err: " + In("slip.zip") +
                             "\nLastErrorMessage: Error unzipping "),
            std::string::npos)
      << service_log;
  EXPECT_NE(service_log.find("LastErrorCode:    0\nLastWin32Error:   0\nOpenError:        N\n"),
            std::string::npos);

  // A damaged entry (its data changed after the CRC was taken); the old
  // log under the new name is replaced, a link there is never written
  // through, and the ".err" name taken by a folder moves on to ".err.err".
  ASSERT_TRUE(PyZip(In("crc.zip"), {{"a.txt", "b'a'*5000"}, {"b.txt", "b'intact'"}}));
  std::string bytes = ReadFile(In("crc.zip"));
  const size_t at = bytes.find("a.txt") + 5 + 10;  // inside a.txt's data
  bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
  fs::remove(In("crc.zip"));
  dir_.Write("pkgs/Incoming Vantorell Packages/crc.zip", bytes);
  fs::create_directory(In("crc.zip.err"));
  const std::string victim = dir_.Write("victim.txt", "keep");
  fs::create_symlink(victim, In("crc.zip.err.err.log"));
  Check();
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_TRUE(FileExists(In("crc.zip.err.err")));
  EXPECT_FALSE(fs::is_symlink(In("crc.zip.err.err.log")));
  const std::string crc_log = ReadFile(In("crc.zip.err.err.log"));
  EXPECT_NE(crc_log.find("ERROR unzipping a.txt "), std::string::npos) << crc_log;
  // Nothing of the first package's trouble shows in the second's log.
  EXPECT_EQ(crc_log.find("outside"), std::string::npos) << crc_log;
  EXPECT_FALSE(FileExists(In("a.txt")));
  EXPECT_EQ(ReadFile(In("b.txt")), "intact");
}

// A bomb: an entry that inflates far beyond the size it declares is cut off
// at that size and fails, nothing of it stays, and the package gets ".err".
TEST_F(PackageUnpackerTest, ZipBombsAreRefused) {
  ASSERT_TRUE(PyZip(In("bomb.zip"), {{"zeros.bin", "bytes(20 << 20)"}, {"ok.txt", "b'ok'"}}));
  std::string bytes = ReadFile(In("bomb.zip"));
  // The declared size, in the local and the central header.
  const size_t local = bytes.find("PK\x03\x04");
  const size_t central = bytes.find("PK\x01\x02");
  for (size_t field : {local + 22, central + 24}) {
    bytes[field] = 100;
    bytes[field + 1] = bytes[field + 2] = bytes[field + 3] = 0;
  }
  fs::remove(In("bomb.zip"));
  dir_.Write("pkgs/Incoming Vantorell Packages/bomb.zip", bytes);
  Check();
  EXPECT_TRUE(FileExists(In("bomb.zip.err")));
  EXPECT_FALSE(FileExists(In("zeros.bin")));
  EXPECT_EQ(ReadFile(In("ok.txt")), "ok");
  EXPECT_EQ(Tree(Incoming()).size(), 3u);  // ok.txt, the package, its log
}

// Packages that cannot be opened stay and are tried again, announced once
// while they stay as they are; what is not a plain file under a package
// name is never opened at all.
TEST_F(PackageUnpackerTest, UnopenablePackagesStayAndOthersAreNotRead) {
  dir_.Write("pkgs/Incoming Vantorell Packages/junk.zip", RandomBytes(5000, 3));
  dir_.Write("pkgs/Incoming Vantorell Packages/empty.zip", "");
  dir_.Write("src/secret.txt", "root's secret");
  ASSERT_EQ(
      Sh("cd " + Quote(dir_ / "src") + " && zip -q " + Quote(dir_ / "secret.zip") + " secret.txt"),
      0);
  fs::create_symlink(dir_ / "secret.zip", In("link.zip"));
  ASSERT_EQ(mkfifo(In("fifo.zip").c_str(), 0600), 0);
  fs::create_directory(In("folder.zip"));
  Check();
  Check();
  EXPECT_EQ(Count("Extracting Package file:\r\n" + In("junk.zip")), 1);
  EXPECT_EQ(Count("Extracting Package file:\r\n" + In("empty.zip")), 1);
  EXPECT_EQ(Count("Extracting Package file:\r\n" + In("link.zip")), 0);
  EXPECT_EQ(Count("Extracting Package file:\r\n" + In("fifo.zip")), 0);
  EXPECT_FALSE(FileExists(In("secret.txt")));
  EXPECT_TRUE(FileExists(In("junk.zip")));
  EXPECT_TRUE(FileExists(In("empty.zip")));
  EXPECT_TRUE(fs::is_symlink(In("link.zip")));
  EXPECT_FALSE(FileExists(In("junk.zip.err")));
  // An invalid Vx package likewise, in a cycle without ZIP packages.
  for (const char* name : {"junk.zip", "empty.zip", "link.zip", "fifo.zip"}) fs::remove(In(name));
  dir_.Write("pkgs/Incoming Vantorell Packages/junk.vx", RandomBytes(3000, 4));
  Check();
  Check();
  EXPECT_EQ(Count("Extracting Package file:\r\n" + In("junk.vx")), 1);
  EXPECT_TRUE(FileExists(In("junk.vx")));
  EXPECT_FALSE(FileExists(In("junk.vx.err")));
}

// Vx packages: unpacked only in a cycle that finds no ZIP package; files
// with their folders, times and metadata, the metadata applied as coming
// from outside.
TEST_F(PackageUnpackerTest, VxPackagesRestoreFilesAndUntrustedMetadata) {
  const bool root = geteuid() == 0;
  const std::string meta = Meta([&](TFormattedOutputStream& out) {
    // Set-user-id and set-group-id on an executable owned by nobody.
    out.WriteRawRecord('L', std::string(root ? "o=\"nobody\"," : "") + "m=00008DED");
    AddAttr(out, "user.kept", "value");
    AddAttr(out, "trusted.planted", "x");
    AddAttr(out, "security.capability", std::string("\x01\x00\x00\x02", 4));
  });
  const std::string big = RandomBytes(3 << 20, 5);
  fs::remove_all(dir_ / "src");
  dir_.Write("src/a.txt", "from the zip");
  ZipInto("first.zip", "zip -q -r");
  dir_.Write("pkgs/Incoming Vantorell Packages/pkg.vx",
             VxPackage({{"docs/run.sh", "#!/bin/sh\necho hi\n", meta},
                        {"docs/sub/big.bin", big, ""},
                        {"empty.bin", "", ""}}));
  Check();
  EXPECT_EQ(ReadFile(In("a.txt")), "from the zip");
  EXPECT_TRUE(FileExists(In("pkg.vx")));
  EXPECT_FALSE(FileExists(In("docs/run.sh")));
  Check();
  EXPECT_FALSE(FileExists(In("pkg.vx")));
  EXPECT_FALSE(FileExists(In("pkg.vx.err")));
  EXPECT_EQ(ReadFile(In("docs/run.sh")), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(ReadFile(In("docs/sub/big.bin")), big);
  EXPECT_EQ(ReadFile(In("empty.bin")), "");
  struct stat st {};
  ASSERT_EQ(stat(In("docs/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  if (root) {
    EXPECT_NE(st.st_uid, 0u);
  }
  // 133000000000000000 as a FILETIME: 2022-06-17 (seconds since 1970).
  EXPECT_EQ(st.st_mtim.tv_sec, 1655526400);
  char value[64];
  const ssize_t n = getxattr(In("docs/run.sh").c_str(), "user.kept", value, sizeof value);
  if (n >= 0) {
    EXPECT_EQ(std::string(value, static_cast<size_t>(n)), "value");
  }
  EXPECT_LT(getxattr(In("docs/run.sh").c_str(), "trusted.planted", value, sizeof value), 0);
  EXPECT_LT(getxattr(In("docs/run.sh").c_str(), "security.capability", value, sizeof value), 0);
  EXPECT_EQ(Count("Done with file\r\n" + In("pkg.vx")), 1);
}

// Vx entries that lead out of the incoming folder, by "..", by a link in
// the way or a link under their own name, write nothing outside; the other
// entries are unpacked and the package gets ".err". So does an entry that
// restores more than its directory record says (a bomb).
TEST_F(PackageUnpackerTest, HostileVxEntriesAreRefused) {
  const std::string outside = dir_ / "outside";
  fs::create_directories(outside);
  const std::string victim = dir_.Write("outside/victim.txt", "keep");
  fs::create_symlink(outside, In("linked"));
  fs::create_symlink(victim, In("leaf.txt"));
  dir_.Write("pkgs/Incoming Vantorell Packages/evil.vx",
             VxPackage({{"../escape.txt", "x", ""},
                        {"a/../../../escape2.txt", "x", ""},
                        {"linked/victim.txt", "overwritten", ""},
                        {"leaf.txt", "replaces the link", ""},
                        {"good.txt", "good", ""}}));
  Check();
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_EQ(Tree(outside).size(), 1u);
  EXPECT_FALSE(FileExists(dir_ / "pkgs/escape.txt"));
  EXPECT_FALSE(FileExists(dir_ / "escape2.txt"));
  EXPECT_EQ(ReadFile(In("good.txt")), "good");
  EXPECT_FALSE(fs::is_symlink(In("leaf.txt")));
  EXPECT_EQ(ReadFile(In("leaf.txt")), "replaces the link");
  ASSERT_TRUE(FileExists(In("evil.vx.err")));
  const std::string log = ReadFile(In("evil.vx.err.log"));
  EXPECT_NE(log.find("Refused extraction target"), std::string::npos) << log;
  EXPECT_NE(log.find("Unable to create folder for " + In("linked/victim.txt")), std::string::npos)
      << log;

  // The bomb: 8 MiB of zeros whose directory record says 100 bytes.
  std::string bytes = VxPackage({{"zeros.bin", std::string(8 << 20, '\0'), ""}});
  const size_t record = bytes.find("VXDIRECT") + 16;
  ASSERT_NE(record, std::string::npos + 16);
  bytes[record + 17] = 100;
  for (int i = 18; i < 25; ++i) bytes[record + i] = 0;
  dir_.Write("pkgs/Incoming Vantorell Packages/bomb.vx", bytes);
  Check();
  EXPECT_FALSE(FileExists(In("zeros.bin")));
  ASSERT_TRUE(FileExists(In("bomb.vx.err")));
  EXPECT_NE(ReadFile(In("bomb.vx.err.log")).find("more than its stated size of 100 bytes"),
            std::string::npos)
      << ReadFile(In("bomb.vx.err.log"));
  for (const auto& [name, content] : Tree(Incoming())) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

// One object serves all packages of a check: each package starts clean (no
// error of the one before), and the file unpacked is told apart from one
// put under its name meanwhile, which is then not deleted.
TEST_F(PackageUnpackerTest, EachPackageStartsCleanAndKeepsItsIdentity) {
  dir_.Write("src/secret.txt", "secret");
  ASSERT_EQ(
      Sh("cd " + Quote(dir_ / "src") + " && zip -q -P pw " + Quote(In("enc.zip")) + " secret.txt"),
      0);
  ASSERT_TRUE(PyZip(In("fine.zip"), {{"fine.txt", "b'fine'"}}));
  TdmRemoteZIP zip;
  ASSERT_TRUE(OpenPackageAt(zip, In("enc.zip")));
  EXPECT_THROW(ExtractPackageInto(zip, Incoming()), std::exception);
  zip.ClosePackage();
  EXPECT_TRUE(zip.ExtractFailed);
  EXPECT_EQ(zip.LastErrorMessage,
            "Password incorrect or missing - encryption may not be supported");

  ASSERT_TRUE(OpenPackageAt(zip, In("fine.zip")));
  EXPECT_FALSE(zip.ExtractFailed);
  EXPECT_EQ(zip.LastErrorMessage, "");
  EXPECT_EQ(zip.UnzipLogLines->GetCount(), 0);
  EXPECT_TRUE(zip.IsOpenedPackage(U(In("fine.zip"))));
  // A new upload takes the name while the old package is unpacked.
  ASSERT_TRUE(PyZip(dir_ / "new.zip", {{"new.txt", "b'new'"}}));
  fs::rename(dir_ / "new.zip", In("fine.zip"));
  ExtractPackageInto(zip, Incoming());
  zip.ClosePackage();
  EXPECT_FALSE(zip.ExtractFailed);
  EXPECT_EQ(ReadFile(In("fine.txt")), "fine");
  EXPECT_FALSE(zip.IsOpenedPackage(U(In("fine.zip"))));
  EXPECT_FALSE(zip.IsOpenedPackage(U(In("missing.zip"))));
}

// ------------------------------------------------ careless and hostile uploads
//
// One row per upload, each in a folder of its own: what is put into the
// incoming folder, then the checks run and what must hold afterwards.

// Sets the little-endian 64-bit value at At.
void Put64(std::string& bytes, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// The directory record of the Index-th entry of a Vx package (entries with
// names of the given lengths before it, no extra texts).
size_t VxRecordAt(const std::string& bytes, const std::vector<size_t>& names_before) {
  size_t at = bytes.rfind("VXDIRECT") + 16;
  for (size_t n : names_before) at += 100 + n;
  return at;
}

class PackageUploadTest;
struct UploadRow {
  const char* name;
  std::function<void(PackageUploadTest&)> run;
};

// The settling clock of the package checks, moved on by the rows.
std::atomic<int64_t> fake_now_ms{1000000};
int64_t FakeNow() { return fake_now_ms.load(); }

class PackageUploadTest : public PackageUnpackerTest,
                          public testing::WithParamInterface<UploadRow> {
 public:
  void SetUp() override {
    PackageUnpackerTest::SetUp();
    check_options_.NowMs = &FakeNow;
  }
  void TearDown() override {
    ServiceStopping.store(false);
    PackageUnpackerTest::TearDown();
  }
  // Lets the settling time pass.
  static void Settle() { fake_now_ms += kPackageSettleMs; }
  using PackageUnpackerTest::Check;
  using PackageUnpackerTest::Count;
  using PackageUnpackerTest::In;
  using PackageUnpackerTest::Incoming;
  std::string Write(const std::string& name, const std::string& bytes) {
    return dir_.Write("pkgs/Incoming Vantorell Packages/" + name, bytes);
  }
  std::string Dir(const std::string& name) const { return dir_ / name; }
  std::string Log(const std::string& name) { return ReadFile(In(name)); }
};

const UploadRow kUploadRows[] = {
    {"AnOlderFailureIsKept",
     [](PackageUploadTest& t) {
       // Encrypted: it fails every time it comes.
       ASSERT_EQ(Sh("cd " + Quote(t.Dir("")) + " && echo s > s.txt && zip -q -P pw " +
                    Quote(t.In("nightly.zip")) + " s.txt"),
                 0);
       t.Write("nightly.zip.err", "last night's package");
       t.Write("nightly.zip.err.log", "last night's log");
       t.Check();
       EXPECT_FALSE(FileExists(t.In("nightly.zip")));
       EXPECT_EQ(ReadFile(t.In("nightly.zip.err")), "last night's package");
       EXPECT_EQ(ReadFile(t.In("nightly.zip.err.log")), "last night's log");
       ASSERT_TRUE(FileExists(t.In("nightly.zip.err.err")));
       EXPECT_NE(t.Log("nightly.zip.err.err.log").find("Password incorrect"), std::string::npos);
     }},
    {"AnEmptyVxEntryWithoutAPartUnpacks",
     [](PackageUploadTest& t) {
       std::string bytes = VxPackage({{"a.txt", "good", ""}, {"empty.bin", "", ""}});
       const size_t record = VxRecordAt(bytes, {5});
       Put64(bytes, record + 1, 0);  // no part: offset 0, nothing stored
       Put64(bytes, record + 9, 0);
       t.Write("pkg.vx", bytes);
       t.Check();
       EXPECT_EQ(ReadFile(t.In("a.txt")), "good");
       EXPECT_EQ(ReadFile(t.In("empty.bin")), "");
       EXPECT_FALSE(FileExists(t.In("pkg.vx")));
       EXPECT_FALSE(FileExists(t.In("pkg.vx.err")));
     }},
    {"AVxRecordFarOutsideFailsThePackage",
     [](PackageUploadTest& t) {
       std::string bytes = VxPackage({{"a.txt", "good", ""}, {"b.txt", "lost", ""}});
       Put64(bytes, VxRecordAt(bytes, {5}) + 1, uint64_t{1} << 62);
       t.Write("pkg.vx", bytes);
       t.Check();
       EXPECT_FALSE(FileExists(t.In("pkg.vx")));
       ASSERT_TRUE(FileExists(t.In("pkg.vx.err")));
       EXPECT_NE(t.Log("pkg.vx.err.log").find("directory records"), std::string::npos)
           << t.Log("pkg.vx.err.log");
     }},
    {"AVxRecordClaimingTheLargestSizeFailsOnlyItsEntry",
     [](PackageUploadTest& t) {
       std::string bytes = VxPackage({{"a.txt", "good", ""}, {"b.txt", "tiny", ""}});
       Put64(bytes, VxRecordAt(bytes, {5}) + 17, uint64_t{INT64_MAX});  // its original size
       t.Write("pkg.vx", bytes);
       t.Check();
       EXPECT_EQ(ReadFile(t.In("a.txt")), "good");
       EXPECT_FALSE(FileExists(t.In("b.txt")));
       ASSERT_TRUE(FileExists(t.In("pkg.vx.err")));
       // Refused for what it claims, before any byte of it is written.
       const std::string log = t.Log("pkg.vx.err.log");
       EXPECT_NE(log.find("Not enough free space for " + t.In("b.txt") + " (" +
                          std::to_string(INT64_MAX) + " bytes stated"),
                 std::string::npos)
           << log;
     }},
    {"AFailedSplitSetTakesEveryPartAlong",
     [](PackageUploadTest& t) {
       // Encrypted, so that it fails in its first part: the parts not read
       // go along all the same. An older failure of a part is kept.
       t.Write("src/big.bin", RandomBytes(250000, 1));
       ASSERT_EQ(Sh("cd " + Quote(t.Incoming() + "/src") + " && zip -q -P pw -s 100k " +
                    Quote(t.In("set.zip")) + " big.bin"),
                 0);
       fs::remove_all(t.In("src"));
       ASSERT_TRUE(FileExists(t.In("set.z02")));
       const std::string z01 = ReadFile(t.In("set.z01"));
       const std::string z02 = ReadFile(t.In("set.z02"));
       t.Write("set.z01.err", "an older failure");
       t.Check();
       EXPECT_TRUE(FileExists(t.In("set.zip.err")));
       EXPECT_EQ(ReadFile(t.In("set.z01.err")), "an older failure");
       EXPECT_EQ(ReadFile(t.In("set.z01.err.err")), z01);
       EXPECT_EQ(ReadFile(t.In("set.z02.err")), z02);
       for (const char* gone : {"set.zip", "set.z01", "set.z02", "big.bin"}) {
         EXPECT_FALSE(FileExists(t.In(gone))) << gone;
       }
       const std::string log = t.Log("set.zip.err.log");
       EXPECT_NE(log.find("Part:             set.z01 renamed to set.z01.err.err\n"
                          "Part:             set.z02 renamed to set.z02.err\n"),
                 std::string::npos)
           << log;

       // A set whose last part never comes: once it has waited the settling
       // time it fails, with the parts that are there.
       t.Write("src/big.bin", RandomBytes(250000, 2));
       ASSERT_EQ(Sh("cd " + Quote(t.Incoming() + "/src") + " && zip -q -s 100k " +
                    Quote(t.In("late.zip")) + " big.bin"),
                 0);
       fs::remove_all(t.In("src"));
       fs::remove(t.In("late.z02"));
       t.Check();
       EXPECT_TRUE(FileExists(t.In("late.z01")));
       t.Settle();
       t.Check();
       EXPECT_TRUE(FileExists(t.In("late.zip.err")));
       EXPECT_TRUE(FileExists(t.In("late.z01.err")));
       EXPECT_FALSE(FileExists(t.In("late.z01")));
       EXPECT_FALSE(FileExists(t.In("big.bin")));
       EXPECT_NE(t.Log("late.zip.err.log").find("late.Z02 of the split package is not there"),
                 std::string::npos)
           << t.Log("late.zip.err.log");
     }},
    {"ACutOffZipWaitsThenFails",
     [](PackageUploadTest& t) {
       // Caught mid-copy: the first entry is there, the rest and the
       // directory are not.
       ASSERT_TRUE(PyZip(t.Dir("whole.zip"), {{"a.txt", "b'first'"}, {"b.txt", "bytes(5000)"}}));
       const std::string whole = ReadFile(t.Dir("whole.zip"));
       const size_t second = whole.find("PK\x03\x04", 4);
       ASSERT_NE(second, std::string::npos);
       t.Write("cut.zip", whole.substr(0, second));
       t.Check();
       t.Check();
       EXPECT_FALSE(FileExists(t.In("a.txt")));
       EXPECT_TRUE(FileExists(t.In("cut.zip")));
       EXPECT_FALSE(FileExists(t.In("cut.zip.err")));
       EXPECT_EQ(t.Count("is not complete"), 1);
       // Unchanged for the settling time: it fails, nothing is deleted.
       t.Settle();
       t.Check();
       EXPECT_FALSE(FileExists(t.In("a.txt")));
       EXPECT_EQ(ReadFile(t.In("cut.zip.err")), whole.substr(0, second));
       EXPECT_NE(t.Log("cut.zip.err.log").find("not complete"), std::string::npos);
       EXPECT_NE(t.Log("cut.zip.err.log").find("OpenError:        TRUE"), std::string::npos);
     }},
    {"ACutOffZipThatGrowsWaitsAgain",
     [](PackageUploadTest& t) {
       ASSERT_TRUE(PyZip(t.Dir("whole.zip"), {{"a.txt", "b'first'"}, {"b.txt", "bytes(5000)"}}));
       const std::string whole = ReadFile(t.Dir("whole.zip"));
       t.Write("cut.zip", whole.substr(0, 40));
       t.Check();
       t.Settle();
       t.Write("cut.zip", whole.substr(0, 80));  // the copy goes on
       t.Check();
       EXPECT_FALSE(FileExists(t.In("cut.zip.err")));
       t.Write("cut.zip", whole);
       t.Check();
       EXPECT_EQ(ReadFile(t.In("a.txt")), "first");
       EXPECT_FALSE(FileExists(t.In("cut.zip")));
     }},
    {"ANonZipTellsWhyOnceThenFails",
     [](PackageUploadTest& t) {
       t.Write("junk.zip", RandomBytes(5000, 3));
       t.Check();
       t.Check();
       EXPECT_EQ(t.Count("Package not opened"), 1);
       EXPECT_TRUE(FileExists(t.In("junk.zip")));
       t.Settle();
       t.Check();
       EXPECT_FALSE(FileExists(t.In("junk.zip")));
       ASSERT_TRUE(FileExists(t.In("junk.zip.err")));
       EXPECT_NE(t.Log("junk.zip.err.log").find("LastErrorMessage: "), std::string::npos);
     }},
    {"APackageOfTooManyEntriesFailsAtOnce",
     [](PackageUploadTest& t) {
       // Whole, but declaring one entry more than a package may hold; the
       // entries' place is a hole, as none of them may be read.
       const uint64_t entries = kMaxArchiveEntries + 1;
       const uint64_t dir_size = entries * 46;
       std::string tail(56 + 20 + 22, '\0');
       auto put = [&tail](size_t at, auto value) { std::memcpy(&tail[at], &value, sizeof value); };
       put(0, uint32_t{0x06064B50});  // Zip64 end record
       put(4, uint64_t{44});
       put(24, entries);
       put(32, entries);
       put(40, dir_size);
       put(56, uint32_t{0x07064B50});  // its locator
       put(56 + 8, dir_size);
       put(56 + 16, uint32_t{1});
       put(76, uint32_t{0x06054B50});  // end record
       put(76 + 8, uint16_t{0xFFFF});
       put(76 + 10, uint16_t{0xFFFF});
       put(76 + 12, uint32_t{0xFFFFFFFF});
       put(76 + 16, uint32_t{0xFFFFFFFF});
       {
         std::ofstream out(t.Write("many.zip", ""), std::ios::binary);
         out.seekp(static_cast<std::streamoff>(dir_size));
         out << tail;
       }
       // Whole: no wait can change it.
       t.Check();
       EXPECT_EQ(t.Count("Package refused: Archive has more than 1000000 entries"), 1);
       EXPECT_FALSE(FileExists(t.In("many.zip")));
       ASSERT_TRUE(FileExists(t.In("many.zip.err")));
       EXPECT_NE(t.Log("many.zip.err.log").find("Archive has more than 1000000 entries"),
                 std::string::npos);
     }},
    {"AnIncomingFolderThatIsALinkIsNotUsed",
     [](PackageUploadTest& t) {
       // The link leads to a root-only folder with a package in it.
       fs::remove_all(t.Incoming());
       const std::string elsewhere = t.Dir("elsewhere");
       fs::create_directories(elsewhere);
       ASSERT_TRUE(PyZip(elsewhere + "/p.zip", {{"planted.txt", "b'x'"}}));
       fs::permissions(elsewhere, fs::perms::owner_all);
       fs::create_directory_symlink(elsewhere, t.Incoming());
       t.Check();
       t.Check();
       EXPECT_TRUE(FileExists(elsewhere + "/p.zip"));
       EXPECT_FALSE(FileExists(elsewhere + "/planted.txt"));
       EXPECT_EQ(Tree(elsewhere).size(), 1u);
       EXPECT_EQ(t.Count("is a link"), 1);
     }},
    {"APartThatIsAPipeIsNotWaitedFor",
     [](PackageUploadTest& t) {
       t.Write("src/big.bin", RandomBytes(250000, 1));
       ASSERT_EQ(Sh("cd " + Quote(t.Incoming() + "/src") + " && zip -q -s 100k " +
                    Quote(t.In("set.zip")) + " big.bin"),
                 0);
       fs::remove_all(t.In("src"));
       ASSERT_TRUE(FileExists(t.In("set.z02")));
       fs::remove(t.In("set.z01"));
       ASSERT_EQ(mkfifo(t.In("set.z01").c_str(), 0600), 0);
       t.Check();
       EXPECT_TRUE(FileExists(t.In("set.zip")));
       EXPECT_TRUE(FileExists(t.In("set.z02")));
       EXPECT_FALSE(FileExists(t.In("big.bin")));
       EXPECT_FALSE(FileExists(t.In("set.zip.err")));
     }},
    {"APartSwappedForAPipeWhileUnpackingIsNotWaitedFor",
     [](PackageUploadTest& t) {
       t.Write("src/big.bin", RandomBytes(250000, 4));
       ASSERT_EQ(Sh("cd " + Quote(t.Incoming() + "/src") + " && zip -q -s 100k " +
                    Quote(t.In("set.zip")) + " big.bin"),
                 0);
       fs::remove_all(t.In("src"));
       ASSERT_TRUE(FileExists(t.In("set.z02")));
       // Every part is a plain file when the set is opened and when the
       // engine asks for it; between that check and the open a client
       // swaps it for a pipe that nobody writes to.
       TdmRemoteZIP zip;
       ASSERT_TRUE(OpenPackageAt(zip, t.In("set.zip")));
       std::vector<std::string> pipes;
       auto swap = [&](const UnicodeString& answer) {
         const std::string path = Utf8Encode(answer);
         if (path.empty() || path == t.In("set.zip")) return;
         fs::remove(path);
         EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
         pipes.push_back(path);
       };
       TZipArchiver& engine = zip.Archiver();
       auto first = engine.OnRequestFirstVolume;
       auto middle = engine.OnRequestMiddleVolume;
       engine.OnRequestFirstVolume = [&](TZFBaseArchiver* sender, UnicodeString& name,
                                         bool& cancel) {
         first(sender, name, cancel);
         swap(name);
       };
       engine.OnRequestMiddleVolume = [&](TZFBaseArchiver* sender, int32_t number,
                                          UnicodeString& name, bool& cancel) {
         middle(sender, number, name, cancel);
         swap(name);
       };
       TFileDescriptor folder(::open(t.Incoming().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
       ASSERT_TRUE(folder);
       TExtractionWriter writer(folder.Get(), U(t.Incoming()));
       auto unpacking = std::async(std::launch::async, [&] {
         try {
           zip.ExtractPackage(writer);
         } catch (const std::exception& e) {
           zip.ExtractFailed = true;
           zip.AddLogLine(ExceptionMessage(e));
         }
       });
       // Bounded: a reader blocked on a pipe is let go (a writer opens and
       // closes it) so that the fault shows as a failure, not a hang.
       const bool ended = unpacking.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
       EXPECT_TRUE(ended) << "the unpacking waits on a pipe";
       while (!ended &&
              unpacking.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
         for (const char* part : {"set.z01", "set.z02"}) {
           const int fd = ::open(t.In(part).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
           if (fd >= 0) ::close(fd);
         }
       }
       unpacking.get();
       zip.ClosePackage();
       EXPECT_FALSE(pipes.empty());
       EXPECT_TRUE(zip.ExtractFailed);
       EXPECT_FALSE(FileExists(t.In("big.bin")));
       RawByteString log;
       for (int32_t i = 0; i < zip.UnzipLogLines->GetCount(); ++i) {
         log += zip.UnzipLogLines->Get(i) + "\n";
       }
       EXPECT_NE(log.find("ERROR unzipping big.bin "), std::string::npos) << log;
       for (const std::string& pipe : pipes) fs::remove(pipe);
       for (const auto& [name, content] : Tree(t.Incoming())) {
         EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
       }
     }},
    {"AStopEndsThePackageAndLeavesIt",
     [](PackageUploadTest& t) {
       // A small entry, then one that takes a while to write.
       ASSERT_EQ(Sh("python3 -c \"import zipfile,sys\n"
                    "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED,compresslevel=1)\n"
                    "z.writestr('a.txt','first')\n"
                    "w=z.open('big.bin','w',force_zip64=True)\n"
                    "for _ in range(512): w.write(bytes(1<<20))\n"
                    "w.close(); z.close()\" " +
                    Quote(t.In("slow.zip"))),
                 0);
       const std::string before = ReadFile(t.In("slow.zip"));
       std::thread check([&] { t.Check(); });
       // Once the first file is whole the second is being written.
       EXPECT_TRUE(test::WaitUntil([&] { return FileExists(t.In("a.txt")); }, 60000,
                                   std::chrono::milliseconds(1)));
       ServiceStopping.store(true);
       check.join();
       EXPECT_EQ(ReadFile(t.In("a.txt")), "first");
       EXPECT_FALSE(FileExists(t.In("big.bin")));
       EXPECT_EQ(ReadFile(t.In("slow.zip")), before);
       EXPECT_FALSE(FileExists(t.In("slow.zip.err")));
       for (const auto& [name, content] : Tree(t.Incoming())) {
         EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
       }
       EXPECT_EQ(t.Count("left for the next run"), 1);
     }},
    {"AnIncomingFolderSwappedForALinkMidPackage",
     [](PackageUploadTest& t) {
       ASSERT_EQ(Sh("python3 -c \"import zipfile,sys\n"
                    "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED,compresslevel=1)\n"
                    "z.writestr('a.txt','first')\n"
                    "w=z.open('big.bin','w',force_zip64=True)\n"
                    "for _ in range(256): w.write(bytes(1<<20))\n"
                    "w.close(); z.writestr('c.txt','last'); z.close()\" " +
                    Quote(t.In("swap.zip"))),
                 0);
       const std::string outside = t.Dir("outside");
       fs::create_directories(outside);
       std::thread check([&] { t.Check(); });
       EXPECT_TRUE(test::WaitUntil([&] { return FileExists(t.In("a.txt")); }, 60000,
                                   std::chrono::milliseconds(1)));
       // The client swaps the folder for a link while the package unpacks.
       fs::rename(t.Incoming(), t.Dir("moved"));
       fs::create_directory_symlink(outside, t.Incoming());
       check.join();
       EXPECT_TRUE(Tree(outside).empty());
       EXPECT_EQ(ReadFile(t.Dir("moved/c.txt")), "last");
       EXPECT_EQ(fs::file_size(t.Dir("moved/big.bin")), 256u << 20);
       EXPECT_FALSE(FileExists(t.Dir("moved/swap.zip")));
     }},
    {"NoDescriptorIsLeftOpen",
     [](PackageUploadTest& t) {
       auto open_count = [] {
         return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
       };
       ASSERT_TRUE(PyZip(t.In("fine.zip"), {{"fine.txt", "b'fine'"}}));
       t.Write("junk.zip", RandomBytes(500, 9));
       t.Check();  // the first check sets up what the service keeps open
       ASSERT_TRUE(PyZip(t.In("fine2.zip"), {{"fine2.txt", "b'fine'"}}));
       const auto before = open_count();
       t.Check();
       t.Check();
       EXPECT_EQ(open_count(), before);
       EXPECT_TRUE(FileExists(t.In("fine2.txt")));
     }},
};

TEST_P(PackageUploadTest, Upload) { GetParam().run(*this); }

INSTANTIATE_TEST_SUITE_P(Rows, PackageUploadTest, testing::ValuesIn(kUploadRows),
                         [](const testing::TestParamInfo<UploadRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vantorell
