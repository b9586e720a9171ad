// Archives made by the archiver (create, add, commit, close) and read by the
// real tools: unzip, 7-Zip, bsdtar, Python's zipfile and zipdetails; updates
// in place (append, replace, rename); failed and cancelled commits that leave
// the file as it was; split sets.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "support/temp_dir.h"
#include "zip/archiver.h"
#include "zip_tools.h"

namespace vantorell {
namespace {

using test::Q;
using test::Shell;

// Gives each test its own temporary directory with four source files. Tests refer to them by their
// index in files_, and archive entries appear in the same order, so a new file belongs at the end.
class ArchiveUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InitializeZipTestModules();
    std::string text;
    // Spreads the numbers so that neighbouring lines differ: 0, 7919, 15838, and at i = 13, 102947
    // - 99991 = 2956. The largest product, 149999 * 7919 = 1187842081, still fits a 32-bit int.
    for (int i = 0; i < 150000; ++i) text += "entry " + std::to_string(i * 7919 % 99991) + "\n";
    files_ = {
        tmp_.Write("src/readme.txt", "plain ASCII\n"),
        tmp_.Write("src/\xC3\xA4rger \xE2\x82\xAC.txt", "UTF-8 name\n"),
        tmp_.Write("src/empty.dat", ""),
        tmp_.Write("src/blocks.txt", text),  // several deflate blocks at every level
    };
  }
  // Creates archive with the files, each added by its full path as the
  // listing zipper does.
  std::string Make(const std::string& name, const std::function<void(TZipArchiver&)>& setup) {
    // files_ is read at the time of the call, so a test that wants another file in the archive has
    // to append it first.
    return test::MakeArchive(tmp_ / name, files_, setup);
  }
  // Runs four independent readers, and goes on after a failure so that the log shows which of them
  // disagree. An empty password leaves the password switches out. PyTest reports success as an
  // empty string.
  void ExpectToolsAccept(const std::string& zip, const std::string& password = "") {
    const std::string p = password.empty() ? "" : " -P " + Q(password);
    auto r = Shell("unzip -t" + p + " " + Q(zip));
    EXPECT_EQ(r.code, 0) << r.output;
    r = Shell("7zz t -bd " + (password.empty() ? std::string() : "-p" + Q(password) + " ") +
              Q(zip));
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(test::PyTest(zip, password), "");
    r = Shell("zipdetails " + Q(zip));
    EXPECT_EQ(r.code, 0) << r.output;
  }
  std::string Contents(const std::string& zip, const std::string& name,
                       const std::string& pw = "") {
    // The exit code is dropped: a failed extraction shows up as text that does not match what the
    // caller expects.
    return Shell("unzip -p " + (pw.empty() ? std::string() : "-P " + Q(pw) + " ") + Q(zip) + " " +
                 Q(name))
        .output;
  }
  test::TempDir tmp_;
  std::vector<std::string> files_;
};

TEST_F(ArchiveUpdateTest, CreatedArchivesPassEveryTool) {
  const std::string zip = Make("plain.zip", [](TZipArchiver&) {});
  ExpectToolsAccept(zip);
  const auto entries = test::PyList(zip);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "readme.txt");
  // 0x800 is the ZIP flag for a UTF-8 name. It is set just for the name that is not plain ASCII.
  EXPECT_EQ(entries[0].flags & 0x800, 0);
  EXPECT_EQ(entries[1].name, "\xC3\xA4rger \xE2\x82\xAC.txt");
  EXPECT_EQ(entries[1].flags & 0x800, 0x800);
  EXPECT_EQ(entries[2].method, 0) << "an empty file is stored";
  // Method 8 is deflate, 0 is stored.
  EXPECT_EQ(entries[3].method, 8);
  EXPECT_EQ(Contents(zip, "blocks.txt"), test::ReadFile(files_[3]));
  const auto details = Shell("zipdetails " + Q(zip)).output;
  EXPECT_NE(details.find("NUCX"), std::string::npos);
  const auto bsdtar = Shell("bsdtar -tf " + Q(zip));
  EXPECT_EQ(bsdtar.code, 0) << bsdtar.output;

  // Entries this small do not need Zip64 records, so the mode has to force them.
  ExpectToolsAccept(Make("zip64.zip", [](TZipArchiver& z) { z.Zip64Mode = zmAlways; }));
  const auto zip64 = Shell("zipdetails " + Q(tmp_ / "zip64.zip")).output;
  EXPECT_NE(zip64.find("ZIP64"), std::string::npos) << zip64;

  // A new archive closed with nothing in it is a bare end record.
  TZipArchiver empty;
  empty.FileName = Utf8Decode(tmp_ / "empty.zip");
  empty.OpenArchive();
  empty.CloseArchive();
  // 22 bytes is the fixed size of the ZIP end record without a comment.
  EXPECT_EQ(std::filesystem::file_size(tmp_ / "empty.zip"), 22u);
  EXPECT_EQ(test::PyTest(tmp_ / "empty.zip"), "");
}

TEST_F(ArchiveUpdateTest, EncryptedArchivesOpenWithThePassword) {
  // The inner lambda copies method, as it runs after this one has returned. The space in the
  // password also tests that it reaches the tools as one argument.
  const auto with = [](TZFCryptoAlgorithm method) {
    return [method](TZipArchiver& z) {
      z.SetPassword(TPasswordString::FromString("pa ss"));
      z.EncryptionMethod = method;
    };
  };
  const std::string classic = Make("classic.zip", with(caPkzipClassic));
  ExpectToolsAccept(classic, "pa ss");
  EXPECT_EQ(Contents(classic, "blocks.txt", "pa ss"), test::ReadFile(files_[3]));
  EXPECT_NE(Shell("unzip -t -P wrong " + Q(classic)).code, 0);
  for (const auto& [method, name] :
       {std::pair{caAES_128, "aes128.zip"}, std::pair{caAES_192, "aes192.zip"},
        std::pair{caAES_256, "aes256.zip"}}) {
    SCOPED_TRACE(name);
    const std::string zip = Make(name, with(method));
    // ExpectToolsAccept is not used here, because Python's zipfile cannot decrypt AES entries.
    // 7-Zip and bsdtar can.
    auto r = Shell("7zz t -bd -p'pa ss' " + Q(zip));
    EXPECT_EQ(r.code, 0) << r.output;
    // Directory x is emptied first, since the three archives unpack into the same place and files
    // from the last round could hide a failed extraction. The chain of && makes the first failing
    // step the exit code.
    r = Shell("cd " + Q(tmp_.path()) + " && rm -rf x && mkdir x && bsdtar -xf " + Q(zip) +
              " -C x --passphrase 'pa ss' && cmp x/blocks.txt " + Q(files_[3]) +
              " && cmp x/readme.txt " + Q(files_[0]));
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(Shell("7zz t -bd -pwrong " + Q(zip)).code, 0);
  }
}

TEST_F(ArchiveUpdateTest, UpdatesInPlace) {
  // An archive of another tool, with a streamed entry (data descriptor).
  const std::string zip = tmp_ / "update.zip";
  // Input from a pipe has no size known in advance, so zip writes it as a streamed entry and names
  // it "-". The second call adds readme.txt after it.
  ASSERT_EQ(Shell("cd " + Q(tmp_ / "src") + " && cat blocks.txt | zip -q " + Q(zip) +
                  " - && zip -q " + Q(zip) + " readme.txt")
                .code,
            0);
  tmp_.Write("src/new.txt", "appended\n");
  {
    TZipArchiver archiver;
    archiver.FileName = Utf8Decode(zip);
    // Stores the bare file name. Without it the path would be part of the name, and readme.txt
    // further down would be added as a new entry instead of replacing the old one.
    archiver.Options.StorePath = spNoPath;
    archiver.OpenArchive();
    archiver.AddFiles(Utf8Decode(tmp_ / "src/new.txt"));  // append
    archiver.CloseArchive();
  }
  ExpectToolsAccept(zip);
  EXPECT_EQ(Contents(zip, "new.txt"), "appended\n");
  EXPECT_EQ(Contents(zip, "-"), test::ReadFile(files_[3]));
  tmp_.Write("src/readme.txt", "replaced text\n");
  {
    TZipArchiver archiver;
    archiver.FileName = Utf8Decode(zip);
    archiver.Options.StorePath = spNoPath;
    archiver.OpenArchive();
    // Holds the changes back until EndUpdate, so that the replacement and the rename go into a
    // single commit.
    archiver.BeginUpdate();
    archiver.AddFiles(Utf8Decode(tmp_ / "src/readme.txt"));  // replace
    // Rename the streamed entry: its data and descriptor move unchanged.
    TDirItem& first = archiver.DirManager()->Items.Items(0);
    first.Modified = true;
    first.Operation = poRename;
    first.EditUpdate().NewName = u"renamed stream.txt";
    archiver.EndUpdate();
    archiver.CloseArchive();
  }
  ExpectToolsAccept(zip);
  const auto entries = test::PyList(zip);
  // The two original entries plus new.txt: the replacement must not leave a second readme.txt
  // behind.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "renamed stream.txt");
  EXPECT_EQ(Contents(zip, "renamed stream.txt"), test::ReadFile(files_[3]));
  EXPECT_EQ(Contents(zip, "readme.txt"), "replaced text\n");
  EXPECT_EQ(Contents(zip, "new.txt"), "appended\n");
}

TEST_F(ArchiveUpdateTest, FailedOrCancelledCommitsLeaveTheFileAsItWas) {
  const std::string zip = Make("keep.zip", [](TZipArchiver&) {});
  const std::string before = test::ReadFile(zip);
  tmp_.Write("src/more.txt", "more");
  // Each way arms a fresh archiver to make the same update fail at a different point.
  struct Way {
    const char* what;
    std::function<void(TZipArchiver&)> arm;
  } ways[] = {
      {"cancel at the start",
       [](TZipArchiver& z) {
         z.OnOverallProgress = [](TZFBaseArchiver*, double, TZFProcessOperation,
                                  TZFProgressPhase phase,
                                  bool& cancel) { cancel = phase == ppStart; };
       }},
      // Without a handler a new entry that cannot be written is the
      // caller's failure, not left out while the rest is committed.
      {"no failure handler", [](TZipArchiver&) {}},
      {"abort on the first failure",
       [](TZipArchiver& z) {
         z.OnProcessFileFailure = [](TZFBaseArchiver*, const UnicodeString&, TZFProcessOperation,
                                     int32_t, int32_t, const UnicodeString&,
                                     TZFAction& a) { a = fxaAbort; };
       }},
      {"cancel in the middle of the second item",
       [](TZipArchiver& z) {
         // The handler outlives this function, so the counter is shared with it rather than held
         // as a local variable. Each archiver gets its own, starting at 0.
         auto count = std::make_shared<int>(0);
         z.OnFileProgress = [count](TZFBaseArchiver*, const UnicodeString&, double,
                                    TZFProcessOperation, TZFProgressPhase phase, bool& cancel) {
           // The counter moves on ppStart alone: the first item makes it 1, the second 2, which
           // cancels before that item is finished.
           if (phase == ppStart && ++*count == 2) cancel = true;
         };
       }},
      {"an exception from a handler",
       [](TZipArchiver& z) {
         z.OnFileProgress = [](TZFBaseArchiver*, const UnicodeString&, double, TZFProcessOperation,
                               TZFProgressPhase phase, bool&) {
           // Throws at the end of an item, when part of the commit has already been done.
           if (phase == ppEnd) throw std::runtime_error("handler failed");
         };
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    TZipArchiver archiver;
    archiver.FileName = Utf8Decode(zip);
    archiver.Options.StorePath = spNoPath;
    way.arm(archiver);
    archiver.OpenArchive();
    archiver.BeginUpdate();
    archiver.AddFiles(Utf8Decode(tmp_ / "src/more.txt"));
    archiver.AddFiles(Utf8Decode(tmp_ / "src/readme.txt"));  // replaces the first entry
    // The source of "more.txt" vanishes, so that its write fails.
    std::filesystem::remove(tmp_ / "src/more.txt");
    // Whether EndUpdate throws depends on the way of failing. The test accepts both outcomes and
    // judges by the file.
    try {
      archiver.EndUpdate();
    } catch (const std::exception&) {
    }
    archiver.CloseArchive();
    // Compared after CloseArchive, so closing must not write the abandoned changes either.
    EXPECT_EQ(test::ReadFile(zip), before);
    // The next round needs the file again, as AddFiles runs before it is removed.
    tmp_.Write("src/more.txt", "more");
  }
  // A cancelled update of a new archive closes as a valid empty archive.
  TZipArchiver fresh;
  fresh.FileName = Utf8Decode(tmp_ / "cancelled.zip");
  fresh.OpenArchive();
  fresh.BeginUpdate();
  fresh.AddFiles(Utf8Decode(files_[0]));
  fresh.CancelUpdate();
  fresh.CloseArchive();
  EXPECT_EQ(test::PyList(tmp_ / "cancelled.zip").size(), 0u);
  // So does one whose AddFiles failed.
  TZipArchiver failing;
  failing.FileName = Utf8Decode(tmp_ / "failed.zip");
  // Throws from inside AddFiles, before the new archive has received an entry.
  failing.OnStoreFile = [](TZFBaseArchiver*, UnicodeString&, uint32_t&, RawByteString&,
                           const UnicodeString&) { throw EZFException(19, {UnicodeString(u"x")}); };
  failing.OpenArchive();
  EXPECT_THROW(failing.AddFiles(Utf8Decode(files_[0])), EZFException);
  failing.CloseArchive();
  EXPECT_EQ(test::PyTest(tmp_ / "failed.zip"), "");
  EXPECT_EQ(test::PyList(tmp_ / "failed.zip").size(), 0u);
}

TEST_F(ArchiveUpdateTest, SplitSetsAreReadByOtherTools) {
  // Random bytes do not compress, so 250000 of them need at least three volumes of 100000. The
  // first two are SET.Z01 and SET.Z02, and the last keeps the name SET.ZIP.
  tmp_.Write("src/random.bin", Shell("head -c 250000 /dev/urandom").output);
  files_.push_back(tmp_ / "src/random.bin");
  const std::string zip = Make("SET.ZIP", [](TZipArchiver& z) {
    z.SetSpanningMode(smSplitting);
    z.SpanningOptions.VolumeSize = vsCustom;
    z.SpanningOptions.SetCustomVolumeSize(100000);
  });
  EXPECT_TRUE(test::FileExists(tmp_ / "SET.Z01"));
  EXPECT_TRUE(test::FileExists(tmp_ / "SET.Z02"));
  EXPECT_LE(std::filesystem::file_size(tmp_ / "SET.Z01"), 100000u);
  const auto r = Shell("7zz t -bd " + Q(zip));
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("Volumes"), std::string::npos) << r.output;
  // The engine reads the set back through its volume requests.
  TZipArchiver reader;
  reader.FileName = Utf8Decode(zip);
  reader.OpenArchive();
  // The reader was given no spanning options, so it must have recognised the mode from the archive
  // itself.
  EXPECT_EQ(reader.GetSpanningMode(), smSplitting);
  // The four files of the fixture plus random.bin.
  EXPECT_EQ(reader.DirManager()->Items.Count(), 5);
  reader.CloseArchive();
}

}  // namespace
}  // namespace vantorell
