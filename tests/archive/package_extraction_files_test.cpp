// The files the extraction writer makes: whole under their names with their
// modes and times, replacing what had the names (a link too, never followed),
// a failing entry costing nothing, and no temporary file left, whether the
// file system has unnamed files or not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "system/package_extraction.h"
#include "foundation/stream.h"
#include "seams/file_seams.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

// The name is a borrowed pointer, so the string behind it must outlive the reader and every copy
// of the table.
struct TTestEntry {
  const char* name;
  std::string data;
  mode_t mode;  // 0: the reader's metadata sets 0751
  bool fails;   // the data cannot be verified
};

// Plays the package for the writer: Describe states what an entry should become, ReadData delivers
// its bytes, and EntryFailed collects messages that the tests read once the run is over.
class TableEntries : public TPackageEntryReader {
 public:
  explicit TableEntries(std::vector<TTestEntry> entries) : entries_(std::move(entries)) {}
  int32_t Count() override { return static_cast<int32_t>(entries_.size()); }
  TPackageEntry Describe(int32_t index) override {
    const TTestEntry& e = entries_[index];
    TPackageEntry entry;
    entry.Name = Utf8Decode(RawByteString(e.name));
    entry.Size = static_cast<int64_t>(e.data.size());
    entry.Mode = e.mode;
    entry.HasTimes = true;
    // Times grow by one second per index, so a file carrying another entry's time is noticed:
    // entry 4 must end up modified at 1500000004.
    entry.Accessed = {1000000000 + index, 0};
    entry.Modified = {1500000000 + index, 0};
    return entry;
  }
  void ReadData(int32_t index, TStream& out) override {
    const TTestEntry& e = entries_[index];
    out.WriteBuffer(e.data.data(), static_cast<int64_t>(e.data.size()));
    // Thrown only after all the data went out, so the size matches what Describe stated and the
    // exception alone marks the entry as bad.
    if (e.fails) throw std::runtime_error("CRC error");
  }
  // True only for a mode 0 entry whose fchmod succeeded. For other entries the first test already
  // fails, the descriptor is left alone and the mode comes from Describe.
  bool ApplyMetadata(int32_t index, int fd, const UnicodeString&) override {
    return entries_[index].mode == 0 && fchmod(fd, 0751) == 0;
  }
  void EntryFailed(int32_t, const UnicodeString&, const std::exception& e) override {
    failures.push_back(e.what());
  }
  std::vector<std::string> failures;

 private:
  std::vector<TTestEntry> entries_;
};

TEST(ExtractionWriterFiles, WholeFilesWithModesAndTimesInPlaceOfWhatWasThere) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed files" : "no unnamed files");
    // The switch is worded in the negative: the first pass hands it false, the second true, and
    // both must leave the same files.
    SetNoUnnamedFilesForTesting(!unnamed);
    test::TempDir dir;
    dir.Write("sub/old", "old data");
    dir.Write("sub/kept", "kept data");
    dir.Write("target", "outside the link");
    // A link's target is resolved from the folder holding the link, so this one leads to
    // dir/target; writing through it would change that file's text.
    ASSERT_EQ(symlink("../target", (dir / "sub/link").c_str()), 0);
    const int root = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    // The position in this table decides the expected times below, so inserting or moving an entry
    // shifts them.
    TableEntries reader({
        {"sub/new", "new data", 0640, false},
        {"sub/old", "replaced", 0644, false},
        {"sub/link", "not through the link", 0600, false},
        {"sub/kept", "half", 0644, true},
        {"sub/exec", "#!/bin/sh\n", 0, false},
        {"sub/wide", "", 0666, false},
        {"other/deep", "x", 0604, false},
    });
    TExtractionWriter writer(root, Utf8Decode(RawByteString(dir.path())));
    writer.Run(reader);
    EXPECT_EQ(writer.Result().Written, 6);
    EXPECT_EQ(writer.Result().Failed, 1);
    // The test owns root and closes it itself, and only after Flush.
    EXPECT_TRUE(writer.Flush());
    ::close(root);
    ASSERT_EQ(reader.failures.size(), 1u);
    EXPECT_EQ(reader.failures[0], "CRC error");

    struct Expected {
      const char* name;
      const char* data;
      mode_t mode;
      time_t modified;
    };
    // sub/kept, index 3, is left out because it fails, hence the gap at 1500000003. sub/exec
    // expects the 0751 set by ApplyMetadata, not the 0 in its table row.
    const Expected expected[] = {
        {"sub/new", "new data", 0640, 1500000000},
        {"sub/old", "replaced", 0644, 1500000001},
        {"sub/link", "not through the link", 0600, 1500000002},
        {"sub/exec", "#!/bin/sh\n", 0751, 1500000004},
        {"sub/wide", "", 0666, 1500000005},
        {"other/deep", "x", 0604, 1500000006},
    };
    for (const Expected& e : expected) {
      SCOPED_TRACE(e.name);
      struct stat st {};
      // lstat rather than stat: a link still standing at sub/link would be reported as a link and
      // fail the regular file check.
      ASSERT_EQ(lstat((dir / e.name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // The bits must match exactly. With a common umask of 022, a plain create would leave
      // sub/wide at 0644 instead of 0666.
      EXPECT_EQ(st.st_mode & 07777, e.mode);
      EXPECT_EQ(st.st_mtim.tv_sec, e.modified);
      EXPECT_EQ(test::ReadFile(dir / e.name), e.data);
    }
    EXPECT_EQ(test::ReadFile(dir / "sub/kept"), "kept data");
    EXPECT_EQ(test::ReadFile(dir / "target"), "outside the link");
    // Comparing the full list, not just looking up names, is what would reveal a leftover
    // temporary file.
    EXPECT_EQ(test::FolderNames(dir / "sub"),
              (std::vector<std::string>{"exec", "kept", "link", "new", "old", "wide"}));
    // Put back so that tests run later in this process start from the default.
    SetNoUnnamedFilesForTesting(false);
  }
}


TEST(ExtractionWriterFiles, ManyFilesTakeTheirNamesInOrderAndANameRefusedIsThatEntrysFailure) {
  // Enough files that the last step of each is done beside the run.
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed files" : "no unnamed files");
    SetNoUnnamedFilesForTesting(!unnamed);
    test::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "a/taken").c_str(), 0755), 0);
    std::vector<TTestEntry> entries;
    // Sized up front because the entries keep c_str() pointers into these strings; growing the
    // vector could move short strings and leave those pointers dangling.
    std::vector<std::string> names(60);
    for (int i = 0; i < 60; ++i) {
      names[i] = "a/f" + std::to_string(100 + i);
      entries.push_back({names[i].c_str(), "data " + std::to_string(i), 0644, false});
    }
    entries.push_back({"a/dup", "first", 0644, false});
    entries.push_back({"a/dup", "second", 0644, false});
    // A folder has the name: the file cannot take it.
    entries.push_back({"a/taken", "refused", 0644, false});
    // Beneath a file written just before: its folder cannot be made.
    entries.push_back({"a/f159/inner", "refused too", 0644, false});
    // Comes after both refused entries, so its presence shows that the run carries on past a
    // failure.
    entries.push_back({"b/last", "last", 0600, false});
    const int root = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    TableEntries reader(entries);
    TExtractionWriter writer(root, Utf8Decode(RawByteString(dir.path())));
    writer.Run(reader);
    // 60 numbered files, both a/dup entries and b/last make 63: an entry later replaced by its
    // namesake still counts as written.
    EXPECT_EQ(writer.Result().Written, 63);
    EXPECT_EQ(writer.Result().Failed, 2);
    EXPECT_TRUE(writer.Flush());
    ::close(root);
    std::vector<std::string> failures = reader.failures;
    // Sorted so that the checks don't depend on which failure was reported first; "Cannot" sorts
    // before "Unable".
    std::sort(failures.begin(), failures.end());
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_NE(failures[0].find("Cannot create file"), std::string::npos) << failures[0];
    EXPECT_NE(failures[0].find("a/taken"), std::string::npos) << failures[0];
    EXPECT_NE(failures[1].find("Unable to create folder"), std::string::npos) << failures[1];
    for (int i = 0; i < 60; ++i) {
      EXPECT_EQ(test::ReadFile(dir / names[i]), "data " + std::to_string(i)) << names[i];
      EXPECT_EQ(test::ModeOf(dir / names[i]), 0644u);
    }
    // The later entry must win, so names have to be taken in table order. Two entries share this
    // one name, so folder a holds 60 + a/dup + a/taken = 62 names.
    EXPECT_EQ(test::ReadFile(dir / "a/dup"), "second");
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "a/taken").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(test::ReadFile(dir / "b/last"), "last");
    EXPECT_EQ(test::ModeOf(dir / "b/last"), 0600u);
    // Nothing else, no temporary file.
    EXPECT_EQ(test::FolderNames(dir / "a").size(), 62u);
    EXPECT_EQ(test::FolderNames(dir / "a/taken").size(), 0u);
    SetNoUnnamedFilesForTesting(false);
  }
}


TEST(ExtractionWriterFiles, AStopInARunOfManyFilesLeavesTheWholeOnesUnderTheirNames) {
  test::TempDir dir;
  std::vector<TTestEntry> entries;
  std::vector<std::string> names(80);
  for (int i = 0; i < 80; ++i) {
    names[i] = "s/f" + std::to_string(100 + i);
    entries.push_back({names[i].c_str(), "data " + std::to_string(i), 0644, false});
  }
  const int root = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  TableEntries reader(entries);
  TExtractionWriter writer(root, Utf8Decode(RawByteString(dir.path())));
  // Asked a few times for each entry: the stop comes at about the 60th,
  // when files are being given their names beside the run.
  int asked = 0;
  // The first 180 questions get false and every later one true; at three questions per entry that
  // is 180 / 3 = 60 entries. It must be set before Run.
  writer.StopQuery = [&] { return ++asked > 180; };
  EXPECT_THROW(writer.Run(reader), EExtractionStopped);
  // The counts stay readable after the exception. The upper bound proves that the run was really
  // cut short, and the lower one that many files were already done.
  const int written = writer.Result().Written;
  EXPECT_GE(written, 50);
  EXPECT_LT(written, 80);
  // Once the run has ended: every file counted is whole under its name,
  // nothing else is there.
  for (int i = 0; i < written; ++i) {
    // Checking names[0] up to names[written - 1] also requires that the finished files are the
    // first ones of the table, without gaps.
    EXPECT_EQ(test::ReadFile(dir / names[i]), "data " + std::to_string(i)) << names[i];
  }
  // An equal count means that no file got its name without being counted.
  EXPECT_EQ(test::FolderNames(dir / "s").size(), static_cast<size_t>(written));
  EXPECT_TRUE(writer.Flush());
  ::close(root);
}

}  // namespace
}  // namespace vantorell
