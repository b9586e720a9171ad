// Final files written without a name until they are whole, and every way
// back to a named temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/final_file.h"
#include "seams/file_seams.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A process without the right to link a file by its descriptor.
int LinkOnlyByPath(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if ((flags & AT_EMPTY_PATH) != 0) {
    errno = ENOENT;
    return -1;
  }
  return linkat(from_dir, from, to_dir, to, flags);
}

// A file system without hard links.
int NoHardLinks(int, const char*, int, const char*, int) {
  errno = EPERM;
  return -1;
}

enum class TWay { kByDescriptor, kByPath, kNoLinks, kNoUnnamedFiles };

struct TWaySeams {
  explicit TWaySeams(TWay way) {
    if (way == TWay::kByPath) SetLinkAtForTesting(&LinkOnlyByPath);
    if (way == TWay::kNoLinks) SetLinkAtForTesting(&NoHardLinks);
    if (way == TWay::kNoUnnamedFiles) SetNoUnnamedFilesForTesting(true);
  }
  ~TWaySeams() {
    SetLinkAtForTesting(nullptr);
    SetNoUnnamedFilesForTesting(false);
  }
};

TFinalFile::TOptions UnnamedOptions(int umask_now, bool flush) {
  TFinalFile::TOptions options;
  options.Unnamed = true;
  options.BorrowFolder = true;
  options.FlushOnCommit = flush;
  options.Umask = umask_now;
  return options;
}

// Whatever way the file takes, nothing is under the final name before the
// commit, the whole file is there after it with its final mode, a link is
// replaced and never written through, a taken name is kept by the commit
// that never replaces, and no temporary file is left.
TEST(UnnamedFinalFile, WholeUnderItsNameOrNothingInEveryWay) {
  const mode_t umask_now = ProcessUmask();
  struct Case {
    TWay way;
    const char* before;  // what has the name: "", "file", "link"
    mode_t mode;
    int umask;
    bool flush;
    bool no_replace;
  };
  const Case cases[] = {
      {TWay::kByDescriptor, "", 0640, static_cast<int>(umask_now), false, false},
      {TWay::kByDescriptor, "file", 0644, static_cast<int>(umask_now), true, false},
      {TWay::kByDescriptor, "link", 0666, static_cast<int>(umask_now), false, false},
      {TWay::kByDescriptor, "", 04750, -1, false, false},
      {TWay::kByDescriptor, "file", 0600, -1, false, true},
      {TWay::kByDescriptor, "", 0640, static_cast<int>(umask_now), false, true},
      {TWay::kByPath, "", 0640, static_cast<int>(umask_now), false, false},
      {TWay::kByPath, "file", 0604, static_cast<int>(umask_now), true, false},
      {TWay::kNoLinks, "", 0640, static_cast<int>(umask_now), false, false},
      {TWay::kNoLinks, "file", 0644, -1, false, false},
      {TWay::kNoLinks, "file", 0644, -1, false, true},
      {TWay::kNoUnnamedFiles, "link", 0640, static_cast<int>(umask_now), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("way " + std::to_string(static_cast<int>(c.way)) + ", before \"" + c.before +
                 "\", mode " + std::to_string(c.mode) + (c.no_replace ? ", no replace" : ""));
    const TWaySeams seams(c.way);
    test::TempDir dir;
    const std::string before = c.before;
    if (before == "file") dir.Write("result", "old");
    if (before == "link") {
      dir.Write("elsewhere", "kept");
      ASSERT_EQ(symlink("elsewhere", (dir / "result").c_str()), 0);
    }
    const std::vector<std::string> names = test::FolderNames(dir.path());
    const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    {
      TFinalFile file(folder, "result", c.mode, UnnamedOptions(c.umask, c.flush));
      EXPECT_EQ(file.Unnamed(), c.way != TWay::kNoUnnamedFiles);
      file.Write("new data");
      if (file.Unnamed()) {
        EXPECT_EQ(test::FolderNames(dir.path()), names);  // nothing has a name yet
      }
      const bool taken = !before.empty();
      if (c.no_replace) {
        try {
          file.CommitNoReplace();
          EXPECT_FALSE(taken) << "replaced";
        } catch (const EWriteError&) {
          EXPECT_TRUE(taken);
          EXPECT_EQ(file.LastError(), EEXIST);
        }
      } else {
        file.Commit();
      }
    }
    // The borrowed folder is still the caller's.
    EXPECT_EQ(fcntl(folder, F_GETFD), FD_CLOEXEC);
    close(folder);
    if (c.no_replace && before == "file") {
      EXPECT_EQ(test::ReadFile(dir / "result"), "old");
      EXPECT_EQ(test::FolderNames(dir.path()), names);
      continue;
    }
    EXPECT_EQ(test::ReadFile(dir / "result"), "new data");
    EXPECT_EQ(ModeOf(dir / "result"), c.mode);
    if (before == "link") {
      EXPECT_EQ(test::ReadFile(dir / "elsewhere"), "kept");
    }
    std::vector<std::string> after = names;
    if (before.empty()) after.push_back("result");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(test::FolderNames(dir.path()), after);
  }
}

// A file that is never committed leaves nothing, a failed creation leaves
// the borrowed folder open, and a link into a folder that is gone fails
// with the folder's error (and is no reason to give up unnamed files).
TEST(UnnamedFinalFile, DiscardFailureAndAFolderThatIsGone) {
  test::TempDir dir;
  const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const TFinalFile::TOptions options = UnnamedOptions(static_cast<int>(ProcessUmask()), false);
  {
    TFinalFile file(folder, "result", 0644, options);
    file.Write("never committed");
  }
  EXPECT_TRUE(test::FolderNames(dir.path()).empty());
  EXPECT_THROW(TFinalFile(folder, "a/b", 0644, options), EFCreateError);
  EXPECT_EQ(fcntl(folder, F_GETFD), FD_CLOEXEC);
  close(folder);

  const std::string gone = dir / "gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
  const int gone_folder = open(gone.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(gone_folder, 0);
  {
    TFinalFile file(gone_folder, "result", 0644, options);
    ASSERT_TRUE(file.Unnamed());
    file.Write("x");
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    EXPECT_FALSE(file.TryCommit());
    EXPECT_EQ(file.LastError(), ENOENT);
  }
  close(gone_folder);
  const int here = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(here, 0);
  {
    TFinalFile later(here, "later", 0644, options);
    EXPECT_TRUE(later.Unnamed());
  }
  close(here);
  EXPECT_TRUE(test::FolderNames(dir.path()).empty());
}

}  // namespace
}  // namespace vantorell
