#include "foundation/final_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "foundation/exceptions.h"
#include "seams/file_seams.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(FinalFile, CommitReplacesWholeAndDiscardKeepsTheOld) {
  test::TempDir dir;
  const std::string target = dir / "result.txt";
  {
    TFinalFile file(target, 0640);
    // The half-written file is private and under another name.
    EXPECT_EQ(ModeOf(dir / file.TempName()), 0600u);
    EXPECT_FALSE(test::FileExists(target));
    file.Write("first");
    file.Commit();
    EXPECT_TRUE(file.Committed());
  }
  EXPECT_EQ(test::ReadFile(target), "first");
  EXPECT_EQ(ModeOf(target), 0640u);
  {
    TFinalFile file(target);
    file.Write("second, never committed");
  }
  {
    TFinalFile file(target);
    file.Write("third");
    file.Discard();
    EXPECT_EQ(file.Handle(), -1);
  }
  EXPECT_EQ(test::ReadFile(target), "first");
  EXPECT_EQ(test::FolderNames(dir.path()), std::vector<std::string>{"result.txt"});

  WriteFinalFile(target, "fourth", 0600);
  EXPECT_EQ(test::ReadFile(target), "fourth");
  EXPECT_EQ(ModeOf(target), 0600u);
  // A replacement may keep who can read the file it replaces.
  ASSERT_EQ(chmod(target.c_str(), 0604), 0);
  TFinalFile keep(target, 0644);
  keep.KeepExistingMode();
  keep.Write("fifth");
  keep.Commit();
  EXPECT_EQ(ModeOf(target), 0604u);
}

TEST(FinalFile, LinksAreReplacedNeverWrittenThrough) {
  test::TempDir dir;
  const std::string outside = dir.Write("outside/secret", "keep me");
  ASSERT_EQ(mkdir((dir / "inside").c_str(), 0755), 0);
  const std::string target = dir / "inside/f";
  ASSERT_EQ(symlink(outside.c_str(), target.c_str()), 0);
  WriteFinalFile(target, "new");
  EXPECT_EQ(test::ReadFile(outside), "keep me");
  struct stat st {};
  ASSERT_EQ(lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(test::ReadFile(target), "new");
}

TEST(FinalFile, FolderDescriptorHoldsWhenTheFolderIsMovedAndReplacedByALink) {
  test::TempDir dir;
  ASSERT_EQ(mkdir((dir / "req").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "outside").c_str(), 0755), 0);
  const int folder = open((dir / "req").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  TFinalFile file(folder, "answer.md5");
  close(folder);  // the object keeps its own descriptor
  file.Write("abc");
  // A client swaps the folder for a link to elsewhere before the rename.
  ASSERT_EQ(rename((dir / "req").c_str(), (dir / "moved").c_str()), 0);
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "req").c_str()), 0);
  file.Commit();
  EXPECT_EQ(test::ReadFile(dir / "moved/answer.md5"), "abc");
  EXPECT_TRUE(test::FolderNames(dir / "outside").empty());
}

TEST(FinalFile, LeftOversOfADeadWriterAreTakenOverLiveOnesLeftAlone) {
  test::TempDir dir;
  const std::string target = dir / "f";
  // A writer died after writing part of its temporary file.
  const std::string left = dir.Write(".f.tmp", "half");
  WriteFinalFile(target, "whole");
  EXPECT_EQ(test::ReadFile(target), "whole");
  EXPECT_EQ(test::FolderNames(dir.path()), std::vector<std::string>{"f"});
  // A live writer holds its temporary file: another takes a name of its
  // own, and the live one's file stays as it is.
  {
    TFinalFile first(target);
    EXPECT_EQ(first.TempName(), ".f.tmp");
    first.Write("first");
    TFinalFile second(target);
    EXPECT_NE(second.TempName(), ".f.tmp");
    second.Write("second");
    second.Commit();
    EXPECT_EQ(test::ReadFile(dir / ".f.tmp"), "first");
    first.Commit();
  }
  EXPECT_EQ(test::ReadFile(target), "first");
  EXPECT_EQ(test::FolderNames(dir.path()), std::vector<std::string>{"f"});
  // Not ours to take over: a link, or a folder, under the shared name.
  ASSERT_EQ(symlink(left.c_str(), (dir / ".g.tmp").c_str()), 0);
  ASSERT_EQ(mkdir((dir / ".h.tmp").c_str(), 0755), 0);
  WriteFinalFile(dir / "g", "g");
  WriteFinalFile(dir / "h", "h");
  struct stat st {};
  EXPECT_EQ(lstat((dir / ".g.tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(lstat((dir / ".h.tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(test::ReadFile(dir / "g") + test::ReadFile(dir / "h"), "gh");
}

TEST(FinalFile, FolderHeldWithoutReadAccessAndTheUmask) {
  test::TempDir dir;
  // A folder descriptor opened only to walk through (O_PATH) serves too.
  const int folder = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  {
    TFinalFile file(folder, "f", 0640);
    file.Write("x");
    file.Commit();
  }
  close(folder);
  EXPECT_EQ(test::ReadFile(dir / "f"), "x");
  EXPECT_EQ(ModeOf(dir / "f"), 0640u);
  const mode_t saved = umask(027);
  EXPECT_EQ(ProcessUmask(), 027u);
  umask(saved);
  EXPECT_EQ(ProcessUmask(), saved);
}

TEST(FinalFile, FailuresLeaveNothingBehind) {
  test::TempDir dir;
  struct Case {
    const char* name;
    bool folder_handle;
  };
  for (const Case& c : {Case{"", false}, Case{"a/b", true}, Case{"..", true}, Case{".", true},
                        Case{"missing/f", false}, Case{"", true}}) {
    SCOPED_TRACE(c.name);
    if (c.folder_handle) {
      const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      EXPECT_THROW(TFinalFile(folder, c.name), EFCreateError);
      close(folder);
    } else {
      EXPECT_THROW(TFinalFile(c.name), EFCreateError);
    }
  }
  // A folder that is gone cannot take the temporary file, and the failed
  // object keeps no descriptor of it.
  ASSERT_EQ(mkdir((dir / "gone").c_str(), 0755), 0);
  const int gone = open((dir / "gone").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(rmdir((dir / "gone").c_str()), 0);
  const size_t open_before = test::FolderNames("/proc/self/fd").size();
  for (int i = 0; i < 3; ++i) EXPECT_THROW(TFinalFile(gone, "f"), EFCreateError);
  EXPECT_EQ(test::FolderNames("/proc/self/fd").size(), open_before);
  close(gone);
  // A descriptor that is not a folder is refused.
  const std::string plain = dir.Write("plain", "x");
  const int fd = open(plain.c_str(), O_RDONLY | O_CLOEXEC);
  try {
    TFinalFile file(fd, "f");
    ADD_FAILURE() << "created in a file";
  } catch (const EFCreateError&) {
  }
  close(fd);
  // The final name is a folder that is not empty: the rename fails, the
  // folder stays and no temporary file is left.
  dir.Write("busy/inner", "x");
  TFinalFile file(dir / "busy");
  file.Write("data");
  try {
    file.Commit();
    ADD_FAILURE() << "replaced a folder";
  } catch (const EWriteError& e) {
    EXPECT_NE(std::string(e.what()).find("busy"), std::string::npos) << e.what();
    EXPECT_NE(file.LastError(), 0);
  }
  EXPECT_FALSE(file.Committed());
  EXPECT_EQ(test::FolderNames(dir.path()).size(), 2u);  // "plain" and "busy"
  EXPECT_EQ(test::ReadFile(dir / "busy/inner"), "x");

  // A file system without locks: the temporary file made goes again, and
  // the writer fails at once with the reason, instead of making more.
  SetFlockNewForTesting([](int, int) {
    errno = ENOLCK;
    return -1;
  });
  try {
    TFinalFile unlockable(dir / "unlockable");
    ADD_FAILURE() << "a temporary file that cannot be held was kept";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(errno, ENOLCK);
    EXPECT_NE(std::string(e.what()).find("unlockable"), std::string::npos) << e.what();
  }
  SetFlockNewForTesting(nullptr);
  EXPECT_EQ(test::FolderNames(dir.path()).size(), 2u);
}

TEST(FinalFile, ReadersSeeTheOldOrTheWholeNewFile) {
  test::TempDir dir;
  const std::string target = dir / "status";
  const std::string a(64 * 1024, 'a');
  const std::string b(64 * 1024, 'b');
  WriteFinalFile(target, a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop) {
      std::string got;
      try {
        got = test::ReadFile(target);
      } catch (...) {
        ++bad;  // the final name is never missing
        continue;
      }
      if (got != a && got != b) ++bad;
      ++reads;
    }
  });
  for (int i = 0; i < 60 || reads < 20; ++i) {
    TFinalFile file(target);
    const std::string& text = i % 2 ? a : b;
    // Written in pieces, so a reader of the final name would see a half file.
    file.Write(text.substr(0, text.size() / 2));
    file.Write(text.substr(text.size() / 2));
    file.Commit();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

// A writer of many files flushes them all at once: without the flush of
// each, a commit still replaces the file whole, with its mode.
TEST(FinalFile, CommitWithoutFlushStillReplacesWhole) {
  test::TempDir dir;
  WriteFinalFile(dir / "many.txt", "old");
  TFinalFile file(dir / "many.txt", 0640);
  file.SetFlushOnCommit(false);
  file.Write("new");
  file.Commit();
  EXPECT_EQ(test::ReadFile(dir / "many.txt"), "new");
  EXPECT_EQ(ModeOf(dir / "many.txt"), 0640u);
  EXPECT_EQ(test::FolderNames(dir.path()), std::vector<std::string>{"many.txt"});
  // Where a file named like the temporary one may be real data, it stays.
  WriteFinalFile(dir / ".many.txt.tmp", "real data");
  const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  {
    TFinalFile other(folder, "many.txt", 0644, false);
    EXPECT_NE(other.TempName(), ".many.txt.tmp");
    other.Write("newer");
    other.Commit();
  }
  close(folder);
  EXPECT_EQ(test::ReadFile(dir / ".many.txt.tmp"), "real data");
  EXPECT_EQ(test::ReadFile(dir / "many.txt"), "newer");
}

// A new file never replaces one: a name taken (by a file, a link, a
// folder) keeps what it holds, errno EEXIST, and no temporary file stays.
TEST(FinalFile, CommitNoReplaceKeepsWhatHasTheName) {
  test::TempDir dir;
  dir.Write("file", "old");
  ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
  for (const char* name : {"file", "link", "folder"}) {
    SCOPED_TRACE(name);
    TFinalFile file(dir / name, 0600);
    file.Write("new");
    try {
      file.CommitNoReplace();
      ADD_FAILURE() << "replaced";
    } catch (const EWriteError&) {
      EXPECT_EQ(file.LastError(), EEXIST);
      EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_FALSE(file.Committed());
  }
  EXPECT_EQ(test::ReadFile(dir / "file"), "old");
  EXPECT_EQ(test::FolderNames(dir.path()).size(), 3u);
  TFinalFile fresh(dir / "fresh", 0640);
  fresh.Write("fresh");
  fresh.CommitNoReplace();
  EXPECT_EQ(test::ReadFile(dir / "fresh"), "fresh");
  EXPECT_EQ(ModeOf(dir / "fresh"), 0640u);
  EXPECT_EQ(test::FolderNames(dir.path()).size(), 4u);
}

int NoNoReplaceRename(int, const char*, int, const char*, unsigned int) {
  errno = EINVAL;
  return -1;
}

// On a file system without the kernel's no-replace rename: a file goes by
// link and unlink (never over a taken name); a folder only with the checked
// fallback, and never over a taken name either.
TEST(FinalFile, RenameNoReplaceWithoutTheKernelsRename) {
  SetRenameAt2ForTesting(&NoNoReplaceRename);
  struct Case {
    const char* from;
    const char* to;
    bool checked;
    bool renamed;
    int error;
  };
  const Case cases[] = {
      {"file", "free", false, true, 0},       {"file", "taken", false, false, EEXIST},
      {"file", "taken", true, false, EEXIST}, {"folder", "free", false, false, EPERM},
      {"folder", "free", true, true, 0},      {"folder", "taken", true, false, EEXIST},
      {"link", "free", false, true, 0},       {"missing", "free", true, false, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to + (c.checked ? " checked" : ""));
    test::TempDir dir;
    dir.Write("file", "data");
    dir.Write("taken", "kept");
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "link").c_str()), 0);
    const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    errno = 0;
    EXPECT_EQ(RenameNoReplaceAt(folder, c.from, folder, c.to, c.checked), c.renamed);
    if (!c.renamed) {
      EXPECT_EQ(errno, c.error);
    }
    close(folder);
    EXPECT_EQ(test::ReadFile(dir / "taken"), "kept");
    struct stat st {};
    EXPECT_EQ(lstat((dir / c.from).c_str(), &st) == 0, !c.renamed && c.error != ENOENT);
    if (c.renamed) {
      EXPECT_EQ(lstat((dir / c.to).c_str(), &st), 0);
    }
  }
  SetRenameAt2ForTesting(nullptr);
}

// A file another writer made under a name of its own goes into place as it
// is; a failed try leaves it for the next, and the object never deletes it.
TEST(FinalFile, AnAdoptedFileGoesIntoPlaceWhenATryWorks) {
  test::TempDir dir;
  const std::string temp = dir / "part.v2tmp.zip";
  const std::string target = dir / "part.v2";
  {
    auto file = TFinalFile::Adopt(temp, target);
    EXPECT_FALSE(file->TryCommit());  // not there yet
    EXPECT_EQ(file->LastError(), ENOENT);
    dir.Write("part.v2tmp.zip", "zip");
    ASSERT_EQ(chmod(temp.c_str(), 0604), 0);
    dir.Write("part.v2", "older");
    EXPECT_TRUE(file->TryCommit());
    EXPECT_TRUE(file->Committed());
  }
  EXPECT_EQ(test::ReadFile(target), "zip");
  EXPECT_EQ(ModeOf(target), 0604u);  // its writer's
  EXPECT_FALSE(test::FileExists(temp));
  // The final name is a folder with files in it: every try fails, and the
  // file stays where its writer put it.
  dir.Write("busy/inner", "x");
  dir.Write("part2.tmp", "zip2");
  {
    auto file = TFinalFile::Adopt(dir / "part2.tmp", dir / "busy");
    EXPECT_FALSE(file->TryCommit());
    EXPECT_FALSE(file->TryCommit());
    EXPECT_NE(file->LastError(), 0);
  }
  EXPECT_EQ(test::ReadFile(dir / "part2.tmp"), "zip2");
  // Only a rename inside one folder is taken.
  auto elsewhere = TFinalFile::Adopt(dir / "busy/inner", dir / "moved");
  EXPECT_FALSE(elsewhere->TryCommit());
  EXPECT_EQ(elsewhere->LastError(), EINVAL);
  EXPECT_EQ(test::ReadFile(dir / "busy/inner"), "x");
}

TEST(FinalFile, ATemporaryNameOfTheCallersChoiceIsTakenOnlyWhenFree) {
  test::TempDir dir;
  dir.Write("a.ini", "old");
  dir.Write("a.ini.7.$$$", "someone's");
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "a.ini.8.$$$").c_str()), 0);
  // A taken name (a file, a link) fails the creation and stays as it is.
  for (const char* taken : {"a.ini.7.$$$", "a.ini.8.$$$"}) {
    SCOPED_TRACE(taken);
    try {
      TFinalFile file(dir / "a.ini", taken, 0640);
      FAIL() << "created over a taken name";
    } catch (const EFCreateError&) {
      EXPECT_EQ(errno, EEXIST);
    }
  }
  EXPECT_EQ(test::ReadFile(dir / "a.ini.7.$$$"), "someone's");
  EXPECT_FALSE(test::FileExists(dir / "elsewhere"));
  // Nor a name with a folder in it, nor the final name itself.
  for (const char* bad : {"sub/a.ini.9.$$$", "a.ini", ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(TFinalFile(dir / "a.ini", bad, 0640), EFCreateError);
  }
  {
    TFinalFile file(dir / "a.ini", "a.ini.9.$$$", 0640);
    EXPECT_EQ(file.TempName(), "a.ini.9.$$$");
    file.Write("new");
    EXPECT_EQ(test::ReadFile(dir / "a.ini.9.$$$"), "new");
    EXPECT_EQ(test::ReadFile(dir / "a.ini"), "old");
    file.Commit();
  }
  EXPECT_EQ(test::ReadFile(dir / "a.ini"), "new");
  EXPECT_EQ(ModeOf(dir / "a.ini"), 0640u);
  EXPECT_FALSE(test::FileExists(dir / "a.ini.9.$$$"));
  // Not committed: the temporary file goes, the final one stays.
  {
    TFinalFile file(dir / "a.ini", "a.ini.10.$$$", 0640);
    file.Write("newer");
  }
  EXPECT_FALSE(test::FileExists(dir / "a.ini.10.$$$"));
  EXPECT_EQ(test::ReadFile(dir / "a.ini"), "new");
}

}  // namespace
}  // namespace vantorell
