// The package check over several cycles: packages that wait (a split set
// still arriving in any of its parts), packages that are whole but refused,
// packages that fail and cannot be moved aside, and the files that go once a
// package is unpacked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "package_test_support.h"
#include "seams/file_seams.h"
#include "service/package_unpacker.h"
#include "service/remote_service.h"
#include "service/remote_zip.h"
#include "service/service_settings.h"
#include "settings/registry.h"
#include "support/temp_dir.h"
#include "support/test_application.h"
#include "system/package_extraction.h"

namespace vantorell {
namespace {

namespace fs = std::filesystem;
using test::ExtractPackageInto;
using test::FileExists;
using test::OpenPackageAt;
using test::PyZip;
using test::Quote;
using test::RandomBytes;
using test::ReadFile;
using test::Sh;

std::atomic<int64_t> fake_now_ms{5000000};
int64_t FakeNow() { return fake_now_ms.load(); }

class PackageStateTest : public testing::Test {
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
  }
  void TearDown() override {
    SetRenameAt2ForTesting(nullptr);
    service_.reset();
    SetXmlRegistryFileName("");
  }
  std::string Incoming() const { return dir_ / "pkgs/Incoming Vantorell Packages"; }
  std::string In(const std::string& name) const { return Incoming() + "/" + name; }
  void Check() { CheckPackageFolder(*service_, U(dir_ / "pkgs"), {&FakeNow}); }
  static void Settle() { fake_now_ms += kPackageSettleMs; }
  // The activity log lines holding Text.
  int Count(const std::string& text) {
    int n = 0;
    TThreadsafeStringList& log = service_->ActivityLog();
    for (int32_t i = 0; i < log.GetCount(); ++i) {
      if (log.Get(i).find(text) != std::string::npos) ++n;
    }
    return n;
  }
  // A split set "name.zip", "name.z01", "name.z02" of 250,000 random bytes
  // made by Info-ZIP in the incoming folder.
  void SplitSet(const std::string& name, uint32_t seed) {
    dir_.Write("src/big.bin", RandomBytes(250000, seed));
    ASSERT_EQ(Sh("cd " + Quote(dir_ / "src") + " && zip -q -s 100k " + Quote(In(name + ".zip")) +
                 " big.bin"),
              0);
    ASSERT_TRUE(FileExists(In(name + ".z02")));
  }
  test::TempDir dir_;
  test::CountingApplication app_;
  std::unique_ptr<TVantorell_RemoteService> service_;
};

int RefusingRename(int, const char*, int, const char*, unsigned int) {
  errno = EPERM;
  return -1;
}

// A package that fails and cannot be moved aside (every ".err" name taken,
// or a file system that renames nothing) is not unpacked again, nor its log
// written again, while it stays as it is; one line says why, once.
// Changed, it is taken up again.
TEST_F(PackageStateTest, APackageThatCannotBeMovedAsideIsLeftUntilItChanges) {
  struct Case {
    const char* name;
    bool names_taken;
    RenameAt2Func rename;
    const char* why;
  } cases[] = {
      {"taken.zip", true, nullptr, "every .err name is taken"},
      {"refused.zip", false, &RefusingRename, "Operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    ASSERT_TRUE(PyZip(In(name), {{"a.txt", "b'a'*5000"}, {"b.txt", "b'intact'"}}));
    std::string bytes = ReadFile(In(name));
    const size_t at = bytes.find("a.txt") + 5 + 10;  // inside a.txt's data
    bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
    test::WriteBytesTo(In(name), bytes);
    std::string last = name;
    for (int i = 0; i < 26; ++i) {
      last += ".err";
      if (c.names_taken) test::WriteBytesTo(In(last), "a client's file");
    }
    const std::string log = In(last + ".log");
    SetRenameAt2ForTesting(c.rename);
    Check();
    EXPECT_TRUE(FileExists(In(name)));
    ASSERT_TRUE(FileExists(log));
    EXPECT_EQ(Count("Package could not be renamed to .err (" + std::string(c.why) +
                    "); it is not unpacked again until it changes:\r\n" + In(name)),
              1);
    fs::remove(log);
    fs::remove(In("b.txt"));
    Check();
    Check();
    SetRenameAt2ForTesting(nullptr);
    EXPECT_FALSE(FileExists(log));
    EXPECT_FALSE(FileExists(In("b.txt")));
    EXPECT_EQ(Count("Extracting Package file:\r\n" + In(name)), 1);
    EXPECT_EQ(Count("could not be renamed to .err"), 1);
    if (c.names_taken) {
      EXPECT_EQ(ReadFile(In(name + ".err")), "a client's file");
    }

    // A new upload under its name is a new package.
    fs::remove(In(name));
    ASSERT_TRUE(PyZip(In(name), {{"c.txt", "b'fixed'"}}));
    Check();
    EXPECT_EQ(ReadFile(In("c.txt")), "fixed");
    EXPECT_FALSE(FileExists(In(name)));
    for (const auto& entry : fs::directory_iterator(Incoming())) fs::remove_all(entry.path());
    service_->ActivityLog().Clear();
  }
}

// The settling time runs from the last change of any part of a split set,
// also of a part still arriving under the temporary suffix.
TEST_F(PackageStateTest, EveryPartOfASplitSetKeepsItWaiting) {
  SplitSet("set", 1);
  const std::string z02 = ReadFile(In("set.z02"));
  fs::remove(In("set.z02"));
  const std::string arriving = In("set.z02.$vantorell");
  test::WriteBytesTo(arriving, z02.substr(0, 1000));
  Check();
  EXPECT_EQ(Count("Extracting Package file:\r\n" + In("set.zip")), 1);
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"the arriving part grows", [&] { test::WriteBytesTo(arriving, z02.substr(0, 50000)); }},
      {"the first part is written again",
       [&] {
         const std::string z01 = ReadFile(In("set.z01"));
         fs::remove(In("set.z01"));
         test::WriteBytesTo(In("set.z01"), z01);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    Settle();
    step.change();
    Check();
    EXPECT_FALSE(FileExists(In("set.zip.err")));
    EXPECT_TRUE(FileExists(In("set.zip")));
  }
  // The last part arrives whole: the set is unpacked and goes.
  fs::remove(arriving);
  test::WriteBytesTo(In("set.z02"), z02);
  Check();
  EXPECT_EQ(ReadFile(In("big.bin")), RandomBytes(250000, 1));
  for (const char* gone : {"set.zip", "set.z01", "set.z02"}) EXPECT_FALSE(FileExists(In(gone)));
  // Unchanged in all its parts for the settling time, a set fails.
  SplitSet("late", 2);
  fs::remove(In("late.z02"));
  Check();
  Settle();
  Check();
  EXPECT_TRUE(FileExists(In("late.zip.err")));
}

// A package that is whole (its end record is there) but refused fails at
// once with its reason; one whose end is missing still waits.
TEST_F(PackageStateTest, AWholeButRefusedPackageFailsAtOnce) {
  ASSERT_TRUE(PyZip(In("overlap.zip"), {{"a.txt", "b'first'"}, {"b.txt", "b'second'"}}));
  std::string bytes = ReadFile(In("overlap.zip"));
  // The second entry's directory record points at the first one's header.
  const size_t second = bytes.find("PK\x01\x02", bytes.find("PK\x01\x02") + 4);
  ASSERT_NE(second, std::string::npos);
  for (int i = 0; i < 4; ++i) bytes[second + 42 + i] = 0;
  test::WriteBytesTo(In("overlap.zip"), bytes);
  ASSERT_TRUE(PyZip(dir_ / "whole.zip", {{"c.txt", "b'third'"}}));
  const std::string whole = ReadFile(dir_ / "whole.zip");
  test::WriteBytesTo(In("cut.zip"), whole.substr(0, whole.size() - 30));
  Check();
  EXPECT_FALSE(FileExists(In("overlap.zip")));
  ASSERT_TRUE(FileExists(In("overlap.zip.err")));
  EXPECT_NE(ReadFile(In("overlap.zip.err.log")).find("LastErrorMessage: "), std::string::npos);
  EXPECT_EQ(Count("Package refused: "), 1);
  EXPECT_FALSE(FileExists(In("a.txt")));
  EXPECT_TRUE(FileExists(In("cut.zip")));
  EXPECT_FALSE(FileExists(In("cut.zip.err")));
}

// After a set is unpacked, each file goes only while it is the file that was
// read: a new upload under a part's name meanwhile stays.
TEST_F(PackageStateTest, PartsAreDeletedOnlyWhileTheyAreTheFilesRead) {
  SplitSet("set", 3);
  TdmRemoteZIP zip;
  ASSERT_TRUE(OpenPackageAt(zip, In("set.zip")));
  ExtractPackageInto(zip, Incoming());
  zip.ClosePackage();
  ASSERT_FALSE(zip.ExtractFailed) << zip.LastErrorMessage;
  EXPECT_EQ(zip.PackageVolumeNames().size(), 2u);
  dir_.Write("new.z01", "a new upload");
  fs::rename(dir_ / "new.z01", In("set.z01"));
  EXPECT_FALSE(zip.IsReadVolume(u"set.z01"));
  EXPECT_TRUE(zip.IsReadVolume(u"set.z02"));
  zip.DeleteUnpackedPackage(u"set.zip");
  EXPECT_EQ(ReadFile(In("set.z01")), "a new upload");
  EXPECT_FALSE(FileExists(In("set.z02")));
  EXPECT_FALSE(FileExists(In("set.zip")));
  EXPECT_EQ(ReadFile(In("big.bin")), RandomBytes(250000, 3));
}

// A package's log lines are kept for its failure log only up to a bound
// (the first and the last of them), so that a line for each of a million
// entries does not stay in memory; the service log gets every line.
TEST_F(PackageStateTest, ThePackageLogKeepsItsFirstAndLastLines) {
  TdmRemoteZIP zip;
  const int32_t kept = TdmRemoteZIP::kKeptLogLines;
  const int32_t total = 3 * kept + 7;
  for (int32_t i = 0; i < total; ++i) zip.AddLogLine("line " + std::to_string(i));
  EXPECT_EQ(zip.UnzipLogLines->GetCount(), kept);
  const std::string text = zip.LogText();
  EXPECT_EQ(text.rfind("line 0\nline 1\n", 0), 0u);
  EXPECT_NE(
      text.find("\nline " + std::to_string(kept - 1) + "\n... " + std::to_string(total - 2 * kept) +
                " more lines (the service log has every line) ...\nline " +
                std::to_string(total - kept) + "\n"),
      std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 11), "line " + std::to_string(total - 1) + "\n");
  const std::string service_log = ReadFile(dir_ / "service.log");
  EXPECT_NE(service_log.find("line " + std::to_string(2 * kept)), std::string::npos);
  zip.ClearLog();
  EXPECT_EQ(zip.LogText(), "");
}

}  // namespace
}  // namespace vantorell
