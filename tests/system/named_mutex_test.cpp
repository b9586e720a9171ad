/*
 * Exercises mutexes that are backed by lock files in a folder, within one process and between
 * forked ones. The fixture makes a temporary folder the lock folder, so a short name such as
 * x.mutex becomes a file there, and TearDown clears the setting again. The tests take a lock with
 * CreateMutex, read the reason for a refusal from GetLastError and give the lock back with
 * CloseHandle. Child processes report through signals, shared memory or their exit code, because a
 * check that fails in a child would not fail the parent's test.
 */
#include "system/named_mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/last_error.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

class NamedMutex : public testing::Test {
 protected:
  void SetUp() override { SetLockFileFolder(U(dir_.path() + "/")); }
  void TearDown() override { SetLockFileFolder(u""); }
  std::string LockPath(const std::string& name) const { return dir_ / name; }
  test::TempDir dir_;
};

// With no folder set, the first full name supplies it. From then on only the last part of a name
// counts: /var/x/b.mutex becomes b.mutex in the temporary folder.
TEST_F(NamedMutex, FolderIsTakenFromTheFirstName) {
  SetLockFileFolder(u"");
  TMutexHandle a = CreateMutex(nullptr, true, U(dir_ / "a.mutex"));
  ASSERT_TRUE(a);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(GetLockFileFolder(), U(dir_.path() + "/"));
  TMutexHandle b = CreateMutex(nullptr, true, u"/var/x/b.mutex");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetName(), U(dir_ / "b.mutex"));
  EXPECT_TRUE(test::FileExists(dir_ / "b.mutex"));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "b.mutex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The result is false although the release worked, just as for the empty handle below. The
  // nulled handle and the vanished files are what show success.
  EXPECT_FALSE(CloseHandle(a));
  EXPECT_FALSE(a);
  CloseHandle(b);
  EXPECT_FALSE(test::FileExists(dir_ / "a.mutex"));
  EXPECT_FALSE(test::FileExists(dir_ / "b.mutex"));
  TMutexHandle none;
  EXPECT_FALSE(CloseHandle(none));
}

TEST_F(NamedMutex, HeldOncePerProcessAndAcrossProcesses) {
  TMutexHandle first = CreateMutex(nullptr, true, u"x.mutex");
  ASSERT_TRUE(first);
  EXPECT_FALSE(CreateMutex(nullptr, true, u"x.mutex"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  const std::u16string name = u"x.mutex";
  EXPECT_EQ(test::RunInChild(
                [&] { return !CreateMutex(nullptr, true, name) && GetLastError() == 183 ? 0 : 1; }),
            0);
  CloseHandle(first);
  TMutexHandle again = CreateMutex(nullptr, true, u"x.mutex");
  EXPECT_TRUE(again);

  // Held by another process: refused here until that process lets go.
  CloseHandle(again);
  // The child signals held only once it owns the lock and keeps it until release, so the attempt
  // between the two signals meets a taken lock. Waiting for the child's exit makes sure the lock
  // is free again before the last attempt.
  test::ProcessSignal held, release;
  const pid_t child = test::ForkChild([&] {
    TMutexHandle h = CreateMutex(nullptr, true, name);
    if (!h) return 1;
    held.Signal();
    release.Wait(10000);
    CloseHandle(h);
    return 0;
  });
  ASSERT_TRUE(held.Wait(10000));
  EXPECT_FALSE(CreateMutex(nullptr, true, u"x.mutex"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  release.Signal();
  EXPECT_EQ(test::WaitChild(child), 0);
  EXPECT_TRUE(CreateMutex(nullptr, true, u"x.mutex"));
}

TEST_F(NamedMutex, LockFilesAreNeitherFollowedNorTruncated) {
  const std::string victim = dir_.Write("victim", "do not touch");
  chmod(victim.c_str(), 0600);
  // Opening the lock name through this link with truncation would empty the victim file, so its
  // unchanged text shows that the link was not used.
  ASSERT_EQ(symlink(victim.c_str(), LockPath("planted.mutex").c_str()), 0);
  EXPECT_FALSE(CreateMutex(nullptr, true, u"planted.mutex"));
  EXPECT_EQ(test::ReadFile(victim), "do not touch");
  struct stat st {};
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  mkdir(LockPath("folder.mutex").c_str(), 0755);
  EXPECT_FALSE(CreateMutex(nullptr, true, u"folder.mutex"));

  dir_.Write("left.mutex", "left behind");  // from a process that died
  // A file that merely exists is not a held lock. No process has it locked, so it can be taken,
  // and the old text shows that taking it does not truncate.
  TMutexHandle h = CreateMutex(nullptr, true, u"left.mutex");
  ASSERT_TRUE(h);
  EXPECT_EQ(test::ReadFile(LockPath("left.mutex")), "left behind");
}

// Each release deletes the lock file, so a process can open the file just before another one
// removes it. A lock on that removed file would not keep out a process that creates the name anew.
// Six processes take and release the lock 300 times each to provoke this moment.
TEST_F(NamedMutex, OneHolderAtATimeUnderARaceOfProcesses) {
  struct Shared {
    std::atomic<int> holders;
    std::atomic<int> violations;
    std::atomic<int> acquisitions;
  };
  // The mapping has to be shared and made before the forks, otherwise each child would count in a
  // copy of its own.
  void* mem =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* shared = new (mem) Shared{};
  const std::u16string name = u"race.mutex";
  std::vector<pid_t> children;
  for (int i = 0; i < 6; ++i) {
    children.push_back(test::ForkChild([&] {
      // A count of rounds, not a time: the same race on a quiet machine and
      // a busy one (--gtest_repeat runs it longer).
      for (int held = 0; held < 300;) {
        TMutexHandle h = CreateMutex(nullptr, true, name);
        if (!h) {
          // Finding the lock taken is part of the race and is retried without counting a round.
          // Any other error ends the child with 2, which the parent sees as a failure.
          if (GetLastError() != ERROR_ALREADY_EXISTS) return 2;
          continue;
        }
        // fetch_add returns the count before the addition, so anything but 0 means that another
        // process is inside at the same moment.
        if (shared->holders.fetch_add(1) != 0) shared->violations.fetch_add(1);
        shared->acquisitions.fetch_add(1);
        ++held;
        usleep(50);
        // The count must drop before the lock is released. In the other order the next holder
        // could enter while it still reads 1 and be recorded as a violation.
        shared->holders.fetch_sub(1);
        CloseHandle(h);
      }
      return 0;
    }));
  }
  for (pid_t c : children) EXPECT_EQ(test::WaitChild(c), 0);
  EXPECT_EQ(shared->violations.load(), 0);
  EXPECT_EQ(shared->acquisitions.load(), 6 * 300);
  EXPECT_FALSE(test::FileExists(LockPath("race.mutex")));
  munmap(mem, sizeof(Shared));
}

TEST_F(NamedMutex, CloseHandleReportsALockFileThatCannotBeDeleted) {
  // The lock is taken before the folder becomes immutable, because no file can be created in such
  // a folder afterwards, nor can one be deleted from it.
  TMutexHandle h = CreateMutex(nullptr, true, u"stuck.mutex");
  ASSERT_TRUE(h);
  const int fd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
      ioctl(fd, FS_IOC_SETFLAGS, &(flags |= FS_IMMUTABLE_FL)) != 0) {
    close(fd);
    CloseHandle(h);
    GTEST_SKIP() << "cannot make a folder immutable here (needs root and ext2/3/4)";
  }
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(CloseHandle(h));
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string out = testing::internal::GetCapturedStdout();
  // The flag has to go before the test ends, or the folder and the lock file in it could not be
  // removed.
  flags &= ~FS_IMMUTABLE_FL;
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
  EXPECT_NE(out.find("Unable to delete mutex file: " + LockPath("stuck.mutex")), std::string::npos);
  // CloseHandle keeps its caller for at least 1.1 seconds before it gives up on the file, yet it
  // still nulls the handle.
  EXPECT_GE(took, std::chrono::milliseconds(1100));
  EXPECT_FALSE(h);
  // The lock was released all the same.
  EXPECT_TRUE(CreateMutex(nullptr, true, u"stuck.mutex"));
}

TEST(ThreadSafeFreeLock, NullsTheVariableWhileHoldingTheLock) {
  std::atomic<std::mutex*> lock{new std::mutex};
  ThreadSafeFreeLock(lock);
  EXPECT_EQ(lock.load(), nullptr);
  // The pointer is already null here, so this call must return without touching a mutex.
  ThreadSafeFreeLock(lock);  // nothing to free
}

TEST_F(NamedMutex, ALockFileOfAnotherUserInASharedFolderIsMadeAfresh) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  // A folder every user may write to, like /tmp.
  ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0);
  const std::string path = LockPath("squatted.mutex");
  // Another user made the lock file first and holds its lock.
  const int squatter = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(squatter, 0);
  ASSERT_EQ(fchown(squatter, 65534, 65534), 0);
  // With this lock held on the existing file, CreateMutex can only succeed by replacing the file.
  // The squatter's lock then stays with the removed file and does not block the new one.
  ASSERT_EQ(flock(squatter, LOCK_EX | LOCK_NB), 0);
  testing::internal::CaptureStdout();
  TMutexHandle held = CreateMutex(nullptr, true, u"squatted.mutex");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(held) << GetLastError();
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // One line says what happened.
  EXPECT_NE(out.find("Removed " + path + ", put there by user 65534"), std::string::npos) << out;
  // The search restarts one character after the first match, so finding nothing means the line was
  // printed once.
  EXPECT_EQ(out.find("Removed", out.find("Removed") + 1), std::string::npos) << out;
  // Our own lock file is trusted as it is: a second taker waits for it.
  EXPECT_FALSE(CreateMutex(nullptr, true, u"squatted.mutex"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(held);
  close(squatter);

  // In a private folder another user's file is left alone.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  // O_EXCL succeeds because CloseHandle has deleted the earlier lock file. The setup is the same
  // as before except for the folder's mode, which now lets only the owner write.
  const int other = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(fchown(other, 65534, 65534), 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(CreateMutex(nullptr, true, u"squatted.mutex"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  close(other);
}

TEST_F(NamedMutex, AFolderOfAnotherUserUnderTheLockNameIsMovedAside) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as user nobody";
  ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0);
  const std::string path = LockPath("squatted.mutex");
  // User nobody puts a folder, not empty, under the lock file's name.
  ASSERT_EQ(test::RunInChild([&] {
              // The group is changed first, since after setuid the child no longer has the right
              // to do so. The distinct exit codes tell which step failed.
              if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
              if (mkdir(path.c_str(), 0755) != 0) return 11;
              const int fd = open((path + "/inside").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
              return fd >= 0 && close(fd) == 0 ? 0 : 12;
            }),
            0);
  testing::internal::CaptureStdout();
  TMutexHandle held = CreateMutex(nullptr, true, u"squatted.mutex");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(held) << GetLastError() << " " << out;
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  // The folder and what it holds are kept under the name the line gives.
  const std::string said = "Moved the folder " + path + " aside to ";
  const size_t at = out.find(said);
  ASSERT_NE(at, std::string::npos) << out;
  // The new name ends at the comma that follows it in the message, so the text between the fixed
  // words and that comma is the path to look up.
  const size_t end = out.find(',', at + said.size());
  const std::string aside = out.substr(at + said.size(), end - at - said.size());
  EXPECT_EQ(aside.rfind(path + ".moved-aside.", 0), 0u) << aside;
  EXPECT_EQ(lstat((aside + "/inside").c_str(), &st), 0) << aside;
  // The file inside still belongs to user 65534, so the folder was renamed with its contents and
  // not rebuilt.
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_NE(out.find("put there by user 65534"), std::string::npos) << out;
  CloseHandle(held);
}

}  // namespace
}  // namespace vantorell
