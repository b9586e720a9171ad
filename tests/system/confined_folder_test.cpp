#include "system/confined_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "foundation/exceptions.h"
#include "seams/system_seams.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

// Runs each case with the kernel's walk and with the walk of our own.
class ConfinedFolderTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    saved_ = SetConfinedFolderOpenat2ForTesting(GetParam());
    dir_.Write("outside/secret", "secret");
    dir_.Write("req/a/b.txt", "inside");
    root_ = dir_ / "req";
    Link("../a", "req/a/up");                     // stays beneath
    Link("a", "req/rel");                         // stays beneath
    Link(root_ + "/a", "req/abs");                // absolute, leads back beneath
    Link(dir_ / "outside", "req/out");            // leads out
    Link("../outside", "req/up");                 // leads out
    Link(dir_ / "outside/secret", "req/secret");  // a file outside
    Link("loop2", "req/loop1");
    Link("loop1", "req/loop2");
  }
  void TearDown() override { SetConfinedFolderOpenat2ForTesting(saved_); }
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), (dir_ / name).c_str()), 0) << name;
  }
  static std::string ReadAll(int fd) {
    std::string text;
    char buffer[64];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  }

  test::TempDir dir_;
  std::string root_;
  bool saved_ = true;
};

TEST_P(ConfinedFolderTest, OpensBeneathAndRefusesTheWayOut) {
  TConfinedFolder folder(U(root_));
  ASSERT_TRUE(folder.IsOpen());
  struct Case {
    std::u16string_view path;
    int error;  // 0: opens and reads "inside"
  };
  const Case cases[] = {
      {u"a/b.txt", 0},
      {u"/a//./b.txt", 0},
      {u"rel/b.txt", 0},
      {u"abs/b.txt", 0},
      {u"a/up/b.txt", 0},
      {u"a/up/../../outside/secret", EXDEV},
      {u"a/../a/b.txt", 0},
      {u"out/secret", EXDEV},
      {u"up/secret", EXDEV},
      {u"secret", EXDEV},
      {u"../outside/secret", EXDEV},
      {u"a/../../outside/secret", EXDEV},
      {u"loop1", ELOOP},
      {u"missing", ENOENT},
      {u"a/b.txt/c", ENOTDIR},
      {std::u16string_view(u"a/b.txt\0/../../x", 17), EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8Encode(c.path));
    errno = 0;
    TFileDescriptor fd = folder.Open(c.path, O_RDONLY);
    if (c.error == 0) {
      ASSERT_TRUE(fd.Valid()) << errno;
      EXPECT_EQ(ReadAll(fd.Get()), "inside");
    } else {
      EXPECT_FALSE(fd.Valid());
      EXPECT_EQ(errno, c.error);
    }
    // The folder that holds the last part: the same verdict for the way
    // there.
    RawByteString name;
    TFileDescriptor parent = folder.OpenParent(c.path, name);
    if (c.error == 0) {
      EXPECT_TRUE(parent.Valid()) << errno;
    }
  }
  RawByteString name;
  EXPECT_FALSE(folder.OpenParent(u"out/secret", name).Valid());
  EXPECT_EQ(errno, EXDEV);
  EXPECT_TRUE(IsOutsideError(errno));
  // The folder itself has no parent here; opened, it is the folder.
  EXPECT_FALSE(folder.OpenParent(u"", name).Valid());
  EXPECT_EQ(errno, EISDIR);
  TFileDescriptor self = folder.Open(u"", O_RDONLY | O_DIRECTORY);
  EXPECT_TRUE(self.Valid());
  // A last part that is a link is named, not followed.
  TFileDescriptor holder = folder.OpenParent(u"a/up", name);
  ASSERT_TRUE(holder.Valid());
  EXPECT_EQ(name, "up");
  struct stat st {};
  ASSERT_EQ(fstatat(holder.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The operations callers need besides Open: a file opened for reading
// without following a link at its name, a file made new, an entry's status
// and a folder's names, each only beneath.
TEST_P(ConfinedFolderTest, ReadsCreatesAndListsOnlyBeneath) {
  TConfinedFolder folder(U(root_));
  ASSERT_TRUE(folder.IsOpen());
  constexpr int kRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
  struct Case {
    std::u16string_view path;
    int error;  // 0: opens and reads "inside"
  };
  const Case reads[] = {
      {u"a/b.txt", 0},         // a file
      {u"rel/b.txt", 0},       // a link on the way is followed beneath
      {u"secret", ELOOP},      // a link at the name is not followed at all
      {u"a/up", ELOOP},        // not even one that stays beneath
      {u"out/secret", EXDEV},  // nor a way out on the way
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(Utf8Encode(c.path));
    errno = 0;
    TFileDescriptor fd = folder.Open(c.path, kRead);
    if (c.error == 0) {
      ASSERT_TRUE(fd.Valid()) << errno;
      EXPECT_EQ(ReadAll(fd.Get()), "inside");
    } else {
      EXPECT_FALSE(fd.Valid());
      EXPECT_EQ(errno, c.error);
    }
  }

  TFileDescriptor made = folder.CreateNew(u"a/new.txt", O_WRONLY, 0600);
  ASSERT_TRUE(made.Valid()) << errno;
  EXPECT_EQ(write(made.Get(), "new", 3), 3);
  EXPECT_EQ(test::ReadFile(dir_ / "req/a/new.txt"), "new");
  const Case creates[] = {
      {u"a/new.txt", EEXIST},    // never over a file
      {u"secret", EEXIST},       // nor through a link at the name
      {u"out/made.txt", EXDEV},  // nor on a way out
      {u"missing/x.txt", ENOENT},
  };
  for (const Case& c : creates) {
    SCOPED_TRACE(Utf8Encode(c.path));
    errno = 0;
    EXPECT_FALSE(folder.CreateNew(c.path, O_WRONLY, 0600).Valid());
    EXPECT_EQ(errno, c.error);
  }
  EXPECT_EQ(test::ReadFile(dir_ / "outside/secret"), "secret");
  EXPECT_FALSE(test::FileExists(dir_ / "outside/made.txt"));

  struct stat st {};
  ASSERT_TRUE(folder.Stat(u"secret", st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));  // the link's own
  ASSERT_TRUE(folder.Stat(u"rel/b.txt", st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_TRUE(folder.Stat(u"", st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(folder.Stat(u"out/secret", st));
  EXPECT_EQ(errno, EXDEV);
  EXPECT_FALSE(folder.Stat(u"a/none", st));
  EXPECT_EQ(errno, ENOENT);

  std::vector<RawByteString> names;
  ASSERT_TRUE(folder.ReadFolder(u"rel", names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<RawByteString>{"b.txt", "new.txt", "up"}));
  EXPECT_FALSE(folder.ReadFolder(u"out", names));
  EXPECT_EQ(errno, EXDEV);
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(folder.ReadFolder(u"a/b.txt", names));
  EXPECT_EQ(errno, ENOTDIR);
}

TEST_P(ConfinedFolderTest, DeletesAndRenamesOnlyBeneath) {
  TConfinedFolder folder(U(root_));
  ASSERT_TRUE(folder.IsOpen());
  // Through a link that leads out: refused, nothing outside changes.
  EXPECT_FALSE(folder.DeleteFile(u"out/secret"));
  EXPECT_EQ(errno, EXDEV);
  EXPECT_FALSE(folder.RenameFile(u"out/secret", u"stolen"));
  EXPECT_EQ(errno, EXDEV);
  EXPECT_FALSE(folder.RenameFile(u"a/b.txt", u"up/planted"));
  EXPECT_EQ(errno, EXDEV);
  EXPECT_EQ(test::ReadFile(dir_ / "outside/secret"), "secret");
  EXPECT_FALSE(test::FileExists(dir_ / "outside/planted"));
  // A folder is not a file.
  EXPECT_FALSE(folder.DeleteFile(u"a"));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(folder.DeleteFile(u""));
  // A link is deleted itself, never its target.
  EXPECT_TRUE(folder.DeleteFile(u"secret"));
  EXPECT_EQ(test::ReadFile(dir_ / "outside/secret"), "secret");
  // Renames and deletes through links that stay beneath.
  EXPECT_TRUE(folder.RenameFile(u"rel/b.txt", u"abs/c.txt"));
  EXPECT_EQ(test::ReadFile(root_ + "/a/c.txt"), "inside");
  // A plain rename replaces what has the name.
  dir_.Write("req/a/d.txt", "old");
  EXPECT_TRUE(folder.RenameFile(u"abs/c.txt", u"rel/d.txt"));
  EXPECT_EQ(test::ReadFile(root_ + "/a/d.txt"), "inside");
  EXPECT_FALSE(test::FileExists(root_ + "/a/c.txt"));
  EXPECT_TRUE(folder.DeleteFile(u"abs/d.txt"));
  EXPECT_FALSE(test::FileExists(root_ + "/a/d.txt"));

  // Renames that never replace: a taken name (file or link) keeps what it
  // holds; a way out is refused as above.
  dir_.Write("req/a/one", "one");
  dir_.Write("req/a/two", "two");
  EXPECT_FALSE(folder.RenameFileNoReplace(u"a/one", u"rel/two"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(folder.RenameFileNoReplace(u"a/one", u"out"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(folder.RenameFileNoReplace(u"a/one", u"up/planted"));
  EXPECT_EQ(errno, EXDEV);
  EXPECT_EQ(test::ReadFile(root_ + "/a/two"), "two");
  EXPECT_TRUE(folder.RenameFileNoReplace(u"a/one", u"abs/three"));
  EXPECT_EQ(test::ReadFile(root_ + "/a/three"), "one");
  EXPECT_FALSE(test::FileExists(root_ + "/a/one"));

  // Final files beneath: written whole through links that stay beneath,
  // refused on a way out.
  auto file = folder.CreateFinalFile(u"rel/made", 0640);
  file->Write("made");
  file->Commit();
  EXPECT_EQ(test::ReadFile(root_ + "/a/made"), "made");
  errno = 0;
  EXPECT_THROW(folder.CreateFinalFile(u"out/made", 0640), EFCreateError);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_FALSE(test::FileExists(dir_ / "outside/made"));
}

TEST_P(ConfinedFolderTest, TheFolderItselfIsHeldNotItsName) {
  TConfinedFolder folder(U(root_));
  ASSERT_TRUE(folder.IsOpen());
  // The folder's name is moved away and replaced by a link to the outside:
  // the folder object keeps acting in the folder it opened.
  ASSERT_EQ(rename(root_.c_str(), (dir_ / "moved").c_str()), 0);
  Link(dir_ / "outside", "req");
  EXPECT_TRUE(folder.Open(u"a/b.txt", O_RDONLY).Valid());
  EXPECT_FALSE(folder.Open(u"secret", O_RDONLY).Valid());
  EXPECT_TRUE(folder.DeleteFile(u"a/b.txt"));
  EXPECT_FALSE(test::FileExists(dir_ / "moved/a/b.txt"));
  EXPECT_EQ(test::ReadFile(dir_ / "outside/secret"), "secret");

  TConfinedFolder missing(U(dir_ / "nowhere"));
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_EQ(missing.OpenError(), ENOENT);
  RawByteString name;
  EXPECT_FALSE(missing.OpenParent(u"x", name).Valid());
}

// Archive entries: whole components, no link followed on the way, folders
// made as needed; the cursor keeps the folder opened last.
TEST(ConfinedFolderEntries, FoldersAreReachedWithoutLinksAndCursorsKeepToTheirHandle) {
  test::TempDir dir;
  dir.Write("one/outside/secret", "secret");
  dir.Write("one/req/file", "file");
  dir.Write("two/req/x/marker", "two");
  ASSERT_EQ(symlink((dir / "one/outside").c_str(), (dir / "one/req/link").c_str()), 0);
  ASSERT_EQ(symlink("x", (dir / "one/req/inner").c_str()), 0);
  TConfinedFolder folder(U(dir / "one/req"));
  ASSERT_TRUE(folder.IsOpen());
  TFolderCursor cursor;
  struct Case {
    std::vector<RawByteString> parts;
    bool create;
    int error;  // 0: opens
  };
  const Case cases[] = {
      {{"x", "y"}, true, 0},      {{"x", "y"}, false, 0},
      {{"x"}, false, 0},          {{"x", "y", "z"}, false, ENOENT},
      {{"x", "y", "z"}, true, 0}, {{"link", "y"}, true, ENOTDIR},
      {{"inner"}, true, ENOTDIR}, {{"file", "y"}, true, ENOTDIR},
      {{"new"}, false, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parts.front() + "/" + c.parts.back());
    errno = 0;
    const int fd = folder.OpenFolder(c.parts, c.parts.size(), c.create, cursor);
    if (c.error == 0) {
      ASSERT_GE(fd, 0) << errno;
      struct stat by_fd {
      }, by_name{};
      ASSERT_EQ(fstat(fd, &by_fd), 0);
      std::string path = dir / "one/req";
      for (const RawByteString& p : c.parts) path += "/" + p;
      ASSERT_EQ(stat(path.c_str(), &by_name), 0);
      EXPECT_EQ(by_fd.st_ino, by_name.st_ino);
    } else {
      EXPECT_LT(fd, 0);
      EXPECT_EQ(errno, c.error);
    }
  }
  EXPECT_FALSE(test::FileExists(dir / "one/outside/y"));
  EXPECT_EQ(folder.OpenFolder({"x"}, 0, false, cursor), folder.Handle());

  // The same cursor with another handle never hands out the first one's
  // folder of the same name.
  ASSERT_GE(folder.OpenFolder({"x"}, 1, false, cursor), 0);
  TConfinedFolder other(U(dir / "two/req"));
  const int x = other.OpenFolder({"x"}, 1, false, cursor);
  ASSERT_GE(x, 0);
  struct stat st {};
  EXPECT_EQ(fstatat(x, "marker", &st, 0), 0);

  // A handle taken over from a descriptor: a duplicate, and only of a folder.
  const int fd = open((dir / "two/req").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    TConfinedFolder taken(fd, U(dir / "two/req"));
    ASSERT_TRUE(taken.IsOpen());
    EXPECT_NE(taken.Handle(), fd);
    EXPECT_TRUE(taken.Open(u"x/marker", O_RDONLY).Valid());
    EXPECT_TRUE(taken.Flush());
    uint64_t allowed = 0;
    EXPECT_TRUE(taken.SpaceAllowance(allowed));
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);  // still the caller's
  close(fd);
  const int plain = open((dir / "one/req/file").c_str(), O_RDONLY | O_CLOEXEC);
  TConfinedFolder not_folder(plain, u"file");
  EXPECT_FALSE(not_folder.IsOpen());
  EXPECT_EQ(not_folder.OpenError(), ENOTDIR);
  close(plain);
}

TEST(ConfinedFolderEntries, EntryNamesAreCutIntoWholeComponentsInside) {
  struct Case {
    std::u16string_view name;
    bool ok;
    std::u16string_view shown;
    size_t parts;
  };
  const Case cases[] = {
      {u"a/b/c", true, u"a/b/c", 3}, {u"/a//./b", true, u"a/b", 2},
      {u"a/../b", true, u"b", 1},    {u"", true, u"", 0},
      {u"..", false, u"", 0},        {u"a/../../b", false, u"", 0},
      {u"../a", false, u"", 0},      {std::u16string_view(u"a\0b", 3), false, u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8Encode(c.name));
    std::vector<RawByteString> parts{"stale"};
    UnicodeString shown = u"stale";
    EXPECT_EQ(SplitTargetName(UnicodeString(c.name), parts, shown), c.ok);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(parts.size(), c.parts);
  }
}

INSTANTIATE_TEST_SUITE_P(Walks, ConfinedFolderTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Openat2" : "OwnWalk";
                         });

}  // namespace
}  // namespace vantorell
