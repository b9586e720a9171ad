// Package unpacking end to end: the service program (in its test build,
// whose poll interval is twenty times shorter) watches package folders and
// unpacks what clients upload into their "Incoming Vantorell Packages"
// subfolders: packages of Info-ZIP, 7-Zip, bsdtar and Python's zipfile, a
// split set, Vx packages, and packages that are encrypted, broken or mean
// harm.
#ifdef VANTORELL_REQUEST_PROGRAM

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/record_streams.h"
#include "package_test_support.h"
#include "support/console_text.h"
#include "support/http_client.h"
#include "support/program_process.h"
#include "support/settings_file.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace vantorell {
namespace {

using test::FileExists;
using test::NowMs;
using test::Occurrences;
using test::Quote;
using test::ReadFile;
using test::Sh;
using test::TempDir;
using test::Tree;
using test::WaitUntil;
namespace fs = std::filesystem;

// A tree's names with the size and a hash of each file's content.
std::string Summary(const std::map<std::string, std::string>& tree) {
  std::string text;
  for (const auto& [name, content] : tree) {
    text += name + " " + std::to_string(content.size()) + " " +
            std::to_string(std::hash<std::string>()(content)) + "\n";
  }
  return text;
}

class PackageE2ETest : public testing::Test {
 protected:
  // A home whose settings watch the package folders named (poll interval
  // one second, shortened like every wait of the test build).
  void Configure(const std::vector<std::string>& folders) {
    std::string list;
    for (const std::string& name : folders) {
      fs::create_directories(Incoming(name));
      list += dir_ / name + "\n";
    }
    fs::create_directories(dir_ / "temp");
    dir_.Write("home/.Vantorell/VantorellRemoteService.xml",
               test::SettingsFileText(test::TextSetting("WatchFoldersForZIPPackages", list) +
                                      test::TextSetting("RemoteServiceFlag", "65536")));
  }
  void Start() {
    program_ = std::make_unique<test::ProgramProcess>(
        VANTORELL_REQUEST_PROGRAM, std::vector<std::string>{}, dir_ / "home", dir_ / "temp");
  }
  int Stop() { return program_->Quit(); }
  std::string Output() { return program_->Output(); }
  // The status page, whose activity log holds every status line (the
  // console writes a line again only after an hour).
  std::string StatusPage() {
    const int port = program_->WaitUntilRunning(60000);
    return port == 0 ? std::string() : test::HttpGet(port, "/").body;
  }
  bool WaitForOutput(const std::string& text, size_t times = 1) {
    return WaitUntil([&] { return Occurrences(Output(), text) >= times; });
  }
  std::string Incoming(const std::string& folder) const {
    return dir_ / (folder + "/Incoming Vantorell Packages");
  }
  std::string In(const std::string& folder, const std::string& name) const {
    return Incoming(folder) + "/" + name;
  }
  bool Gone(const std::string& path) {
    return WaitUntil([&] { return !fs::exists(fs::symlink_status(path)); });
  }

  TempDir dir_;
  std::unique_ptr<test::ProgramProcess> program_;
};

// The packages of every tool are unpacked where they arrived, with their
// folders and names; the file that carries a client's metadata is never
// written out; each package goes (a split set with its parts), with the
// statuses of each step.
TEST_F(PackageE2ETest, PackagesOfEveryToolAreUnpackedAndDeleted) {
  const std::vector<std::string> folders = {"zip", "7zip", "bsdtar", "python", "split"};
  Configure(folders);
  std::map<std::string, std::string> expected = {
      {"a.txt", "first file\n"},
      {"empty.bin", ""},
      {"sub/", ""},
      {"sub/big.bin", test::RandomBytes(300000, 7)},
      {"sub/deeper/", ""},
      {"sub/deeper/gr\xC3\xBC\xC3\x9F"
       "e.txt",
       "unicode name"},
  };
  for (const auto& [name, content] : expected) {
    if (name.back() != '/') dir_.Write("src/" + name, content);
  }
  dir_.Write("src/.metadata-vantorell", "the client's own records");
  const std::string src = Quote(dir_ / "src");
  ASSERT_EQ(Sh("cd " + src + " && zip -q -r " + Quote(In("zip", "p.zip")) + " ."), 0);
  ASSERT_EQ(Sh("cd " + src + " && 7zz a -tzip " + Quote(In("7zip", "p.zip")) + " ."), 0);
  ASSERT_EQ(Sh("cd " + src + " && bsdtar --format zip -cf " + Quote(In("bsdtar", "p.zip")) + " ."),
            0);
  ASSERT_EQ(Sh("cd " + src +
               " && python3 -c 'import zipfile,os,sys\n"
               "z=zipfile.ZipFile(sys.argv[1],\"w\",zipfile.ZIP_DEFLATED)\n"
               "[z.write(os.path.join(d,f)) for d,_,fs in os.walk(\".\") for f in fs]\n"
               "z.close()' " +
               Quote(In("python", "p.zip"))),
            0);
  ASSERT_EQ(Sh("cd " + src + " && zip -q -s 100k -r " + Quote(In("split", "p.zip")) + " ."), 0);
  ASSERT_TRUE(FileExists(In("split", "p.z02")));

  Start();
  for (const std::string& folder : folders) {
    const std::string package = In(folder, "p.zip");
    ASSERT_TRUE(WaitForOutput("Done with file\r\n" + package)) << Output();
    EXPECT_NE(Output().find("Extracting Package file:\r\n" + package), std::string::npos);
    EXPECT_NE(Output().find("Deleting file\r\n" + package), std::string::npos);
    EXPECT_EQ(Summary(Tree(Incoming(folder))), Summary(expected)) << folder;
  }
  EXPECT_EQ(Stop(), 0);
}

// An encrypted package (not supported) fails with ".err" and its log; one
// that cannot be opened stays and is tried again in every cycle; and as long
// as it is there, a Vx package waits, since Vx packages are unpacked only in
// cycles that find no ZIP package.
TEST_F(PackageE2ETest, EncryptedBrokenAndVxPackages) {
  Configure({"p"});
  dir_.Write("src/secret.txt", "secret text");
  ASSERT_EQ(Sh("cd " + Quote(dir_ / "src") + " && zip -q -P password " + Quote(In("p", "p.zip")) +
               " secret.txt"),
            0);
  const std::string junk =
      dir_.Write("p/Incoming Vantorell Packages/junk.zip", test::RandomBytes(4000, 9));
  dir_.Write("p/Incoming Vantorell Packages/v.vx",
             test::VxPackage({{"from vx/file.txt", "vx data", ""}}));
  Start();

  const std::string package = In("p", "p.zip");
  ASSERT_TRUE(WaitForOutput("Error extracting Package file. Renaming to .err:\r\n" + package))
      << Output();
  ASSERT_TRUE(FileExists(package + ".err"));
  EXPECT_FALSE(FileExists(package));
  EXPECT_FALSE(FileExists(In("p", "secret.txt")));
  EXPECT_EQ(
      ReadFile(package + ".err.log"),
      "Error extracting Package file. Renaming to .err: " + package +
          "\n"
          "\n"
          "LastErrorMessage: Password incorrect or missing - encryption may not be supported\n"
          "LastErrorCode:    0\n"
          "LastWin32Error:   0\n"
          "OpenError:        FALSE\n"
          "\n"
          "Unpacking " +
          package +
          "\n"
          "Error Password incorrect or missing - encryption may not be supported "
          "extracting " +
          package + "\n\n");

  // The broken package is tried again and again, but told of once while it
  // stays as it is; the Vx package waits.
  ASSERT_TRUE(WaitForOutput("Package not opened (tried again later): ")) << Output();
  EXPECT_TRUE(FileExists(junk));
  EXPECT_FALSE(FileExists(junk + ".err"));
  EXPECT_EQ(Output().find("Extracting Package file:\r\n" + In("p", "v.vx")), std::string::npos);
  EXPECT_FALSE(FileExists(In("p", "from vx/file.txt")));
  fs::remove(junk);
  ASSERT_TRUE(WaitForOutput("Done with file\r\n" + In("p", "v.vx"))) << Output();
  EXPECT_EQ(ReadFile(In("p", "from vx/file.txt")), "vx data");
  EXPECT_FALSE(FileExists(In("p", "v.vx")));
  EXPECT_EQ(Occurrences(Output(), "Extracting Package file:\r\n" + junk), 1) << Output();
  EXPECT_EQ(Stop(), 0);
}

// A package that would write outside (zip-slip) and a bomb are refused and
// get ".err"; a Vx entry that asks for set-user-id is unpacked without it.
TEST_F(PackageE2ETest, HostilePackagesAreRefusedOrNeutralised) {
  Configure({"slip", "bomb", "setuid"});
  ASSERT_TRUE(test::PyZip(In("slip", "slip.zip"),
                          {{"fine.txt", "b'fine'"}, {"../../escaped.txt", "b'escaped'"}}));
  ASSERT_TRUE(test::PyZip(In("bomb", "bomb.zip"), {{"zeros.bin", "bytes(30 << 20)"}}));
  std::string bomb = ReadFile(In("bomb", "bomb.zip"));
  const size_t local = bomb.find("PK\x03\x04");
  const size_t central = bomb.find("PK\x01\x02");
  for (size_t field : {local + 22, central + 24}) {
    bomb[field] = 10;  // 30 MiB declared as 10 bytes
    bomb[field + 1] = bomb[field + 2] = bomb[field + 3] = 0;
  }
  test::WriteBytesTo(In("bomb", "bomb.zip"), bomb);
  const std::string meta =
      test::Meta([](TFormattedOutputStream& out) { out.WriteRawRecord('L', "m=00008DED"); });
  test::WriteBytesTo(In("setuid", "tool.vx"),
                     test::VxPackage({{"bin/tool", "#!/bin/sh\nid\n", meta}}));
  Start();

  ASSERT_TRUE(Gone(In("slip", "slip.zip"))) << Output();
  ASSERT_TRUE(Gone(In("bomb", "bomb.zip"))) << Output();
  ASSERT_TRUE(Gone(In("setuid", "tool.vx"))) << Output();
  ASSERT_TRUE(WaitUntil([&] { return FileExists(In("bomb", "bomb.zip.err.log")); }));
  EXPECT_FALSE(FileExists(dir_ / "escaped.txt"));
  EXPECT_EQ(ReadFile(In("slip", "fine.txt")), "fine");
  EXPECT_TRUE(FileExists(In("slip", "slip.zip.err")));
  EXPECT_TRUE(FileExists(In("slip", "slip.zip.err.log")));
  EXPECT_TRUE(FileExists(In("bomb", "bomb.zip.err")));
  EXPECT_FALSE(FileExists(In("bomb", "zeros.bin")));
  ASSERT_TRUE(WaitForOutput("Done with file\r\n" + In("setuid", "tool.vx"))) << Output();
  struct stat st {};
  ASSERT_EQ(stat(In("setuid", "bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace vantorell

#endif
