#include "system/confined_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/temp_dir.h"

namespace vantorell {
namespace {

// Runs each case with the kernel's walk and with the walk of our own.
class ConfinedFolderTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    saved_ = ConfinedFolderUseOpenat2.load();
    ConfinedFolderUseOpenat2 = GetParam();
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
  void TearDown() override { ConfinedFolderUseOpenat2 = saved_; }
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
  EXPECT_TRUE(folder.DeleteFile(u"abs/c.txt"));
  EXPECT_FALSE(test::FileExists(root_ + "/a/c.txt"));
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

INSTANTIATE_TEST_SUITE_P(Walks, ConfinedFolderTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Openat2" : "OwnWalk";
                         });

}  // namespace
}  // namespace vantorell
