/*
 * Takes one temporary path through missing, created, reopened and symlinked states, then tries a
 * named pipe, checking the result of OpenOwnedFileForAppend and the errno it leaves.
 */
#include "foundation/safe_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/temp_dir.h"

namespace vantorell {
namespace {

TEST(SafeOpen, OwnedFilesOnly) {
  test::TempDir dir;
  const std::string path = dir / "f.log";
  EXPECT_EQ(OpenOwnedFileForAppend(path.c_str(), false, 0600), -1);
  EXPECT_EQ(errno, ENOENT);
  const int fd = OpenOwnedFileForAppend(path.c_str(), true, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "ab", 2), 2);
  close(fd);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Drops the file type bits, then the owner's read and write bits, so a umask that clears more
  // bits still passes.
  EXPECT_EQ(st.st_mode & 0777 & ~0600, 0u);
  // Neither creates nor truncates: "c" has to land behind the "ab" written through the first
  // descriptor.
  const int again = OpenOwnedFileForAppend(path.c_str(), false, 0);
  ASSERT_GE(again, 0);
  EXPECT_EQ(write(again, "c", 1), 1);
  close(again);
  EXPECT_EQ(test::ReadFile(path), "abc");
  ASSERT_EQ(symlink(path.c_str(), (dir / "l").c_str()), 0);
  EXPECT_EQ(OpenOwnedFileForAppend((dir / "l").c_str(), true, 0600), -1);
  EXPECT_EQ(errno, ELOOP);
  // Named pipes are refused without waiting for a reader.
  ASSERT_EQ(mkfifo((dir / "p").c_str(), 0600), 0);
  EXPECT_EQ(OpenOwnedFileForAppend((dir / "p").c_str(), false, 0), -1);
  EXPECT_TRUE(errno == EACCES || errno == ENXIO) << errno;
}

}  // namespace
}  // namespace vantorell
