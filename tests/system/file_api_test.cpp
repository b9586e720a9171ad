/*
 * Runs the Windows-style file calls, which take UTF-16 names and leave their reason in
 * GetLastError, and the path calls that report by errno, against a real temporary folder. The
 * fixture builds its entries anew for each test, and FindAll drives a search from FindFirstW
 * through FindNextW to FindCloseW for tests that compare whole result sets. Error codes are read
 * straight after the call they belong to, so the order of calls and checks matters. Work that
 * needs a lowered limit or another user runs in a child process, which keeps the change out of the
 * test process.
 */
#include "system/file_api.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "foundation/checkpoints.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "system/file_times.h"
#include "system/host_utils.h"

namespace vantorell {
namespace {

// A folder with one entry of each kind the find record distinguishes.
class FileApiFixture : public testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.path();
    // Later tests expect sizes that follow from these texts: 10 for a.txt, 3 for b.log. A link's
    // size is the length of its target text, so "missing" makes broken 7 bytes long.
    dir_.Write("a.txt", "0123456789");
    dir_.Write("b.log", "abc");
    dir_.Write(".hidden", "h");
    dir_.Write("ro", "r");
    // With no write permission left, ro is expected to report 0x21 where b.log reports 0x20.
    chmod((dir_ / "ro").c_str(), 0444);
    // One character but two UTF-8 bytes, which lets the pattern test tell matching by character
    // from matching by byte.
    dir_.Write("\xC3\xA9.txt", "e");
    mkdir((dir_ / "sub").c_str(), 0755);
    symlink("sub", (dir_ / "link_dir").c_str());
    symlink("a.txt", (dir_ / "link_file").c_str());
    // The target is never created, so the link exists for calls that look at the link itself and
    // is absent for calls that follow it.
    symlink("missing", (dir_ / "broken").c_str());
    mkfifo((dir_ / "fifo").c_str(), 0644);
    sock_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sp = dir_ / "sock";
    // sun_path is a fixed array. The strict "less than" leaves room for the closing zero, which is
    // already there because addr starts out zeroed.
    ASSERT_LT(sp.size(), sizeof addr.sun_path);
    std::copy(sp.begin(), sp.end(), addr.sun_path);
    // bind is what creates the directory entry of the socket.
    ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void TearDown() override { close(sock_); }

  // The name is appended unchanged, so patterns such as "*" and a trailing "/" reach the tested
  // call as written.
  UnicodeString P(const std::string& name) const { return U(base_ + "/" + name); }

  // name -> record of every entry that the pattern finds.
  std::map<std::string, TSearchRecW> FindAll(const UnicodeString& pattern, int32_t attr = 0x1FF) {
    std::map<std::string, TSearchRecW> found;
    TSearchRecW rec;
    // FindFirstW already delivers the first match in rec, so the loop stores before it asks for
    // the next one.
    int32_t rc = FindFirstW(pattern, attr, rec);
    while (rc == 0) {
      // Copied field by field without RawRec, which holds the search handle: rec stays the one
      // owner of the open search, and FindCloseW below releases it once.
      TSearchRecW copy;
      copy.Size = rec.Size;
      copy.Attr = rec.Attr;
      copy.Name = rec.Name;
      copy.FindData = rec.FindData;
      copy.StatBuf = rec.StatBuf;
      found[A(rec.Name)] = std::move(copy);
      rc = FindNextW(rec);
    }
    // Keeps the code that ended the search: ERROR_FILE_NOT_FOUND when the first call found
    // nothing, ERROR_NO_MORE_FILES when at least one entry came before the end.
    last_rc_ = rc;
    FindCloseW(rec);
    return found;
  }

  test::TempDir dir_;
  std::string base_;
  int sock_ = -1;
  int32_t last_rc_ = 0;
};

TEST_F(FileApiFixture, FindAllEntriesWithAttributesSizesAndTimes) {
  auto found = FindAll(P("*"));
  EXPECT_EQ(last_rc_, ERROR_NO_MORE_FILES);
  struct Want {
    const char* name;
    uint32_t attr;
    int64_t size;  // -2: do not compare
  };
  // The three links share 0x400, and link_dir adds 0x10 because its target is a folder. Against
  // a.txt, .hidden adds 0x02 and ro adds 0x01.
  const Want wants[] = {
      {".", 0x30 | 0x10, -2},
      {"..", 0x30 | 0x10, -2},
      {"a.txt", 0x20, 10},
      {"b.log", 0x20, 3},
      {".hidden", 0x22, 1},
      {"ro", 0x21, 1},
      {"\xC3\xA9.txt", 0x20, 1},
      {"sub", 0x30 | 0x10, -2},
      {"link_dir", 0x20 | 0x10 | 0x400, 3},  // a link's own size
      {"link_file", 0x20 | 0x400, 5},
      {"broken", 0x20 | 0x400, 7},
      {"fifo", 0x20 | 0x04 | 0x100000, 0},
      {"sock", 0x20 | 0x04 | 0x400000, 0},
  };
  // The count, with "." and ".." included, catches surplus entries; the loop then catches missing
  // ones.
  ASSERT_EQ(found.size(), std::size(wants));
  for (const auto& w : wants) {
    ASSERT_TRUE(found.count(w.name)) << w.name;
    const TSearchRecW& r = found[w.name];
    EXPECT_EQ(r.Attr, w.attr) << w.name;
    EXPECT_EQ(r.FindData.dwFileAttributes, r.Attr) << w.name;
    if (w.size != -2) {
      EXPECT_EQ(r.Size, w.size) << w.name;
    }
    // The size is split into two 32-bit halves. These entries are far below 4 GiB, so the high
    // half has to be zero.
    EXPECT_EQ(r.FindData.nFileSizeLow, static_cast<uint32_t>(r.Size)) << w.name;
    EXPECT_EQ(r.FindData.nFileSizeHigh, 0u) << w.name;
    EXPECT_EQ(r.FindData.dwReserved0, 0u);
  }
  struct stat st {};
  ASSERT_EQ(lstat((dir_ / "a.txt").c_str(), &st), 0);
  const TSearchRecW& a = found["a.txt"];
  EXPECT_EQ(FileTimeToInt64(a.FindData.ftLastWriteTime),
            UnixTimeToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  // The creation time is expected to come from st_ctim, the time of the last inode change, so a
  // chmod or a rename moves it too.
  EXPECT_EQ(FileTimeToInt64(a.FindData.ftCreationTime),
            UnixTimeToFileTime(st.st_ctim.tv_sec, st.st_ctim.tv_nsec));
  EXPECT_EQ(FileTimeToInt64(a.FindData.ftLastAccessTime),
            UnixTimeToFileTime(st.st_atim.tv_sec, st.st_atim.tv_nsec));
  EXPECT_EQ(a.StatBuf.st_ino, st.st_ino);
}

TEST_F(FileApiFixture, PatternsMatchWholeNamesByCodePoint) {
  struct Case {
    const char* pattern;
    std::set<std::string> want;
  };
  // "*." finds just the names that end in a dot, not names without an extension. "*i*" finds
  // .hidden, so a leading dot needs no pattern of its own.
  const Case cases[] = {
      {"*.txt", {"a.txt", "\xC3\xA9.txt"}},
      {"?.txt", {"a.txt", "\xC3\xA9.txt"}},  // "?" is one whole character
      {"\xC3\xA9*", {"\xC3\xA9.txt"}},
      {"A.TXT*", {}},  // case-sensitive
      {"*.", {".", ".."}},
      {"b*g", {"b.log"}},
      {"*i*", {".hidden", "link_dir", "link_file", "fifo"}},
      {"l*_*", {"link_dir", "link_file"}},
  };
  for (const auto& c : cases) {
    auto found = FindAll(P(c.pattern));
    std::set<std::string> names;
    for (auto& [n, r] : found) names.insert(n);
    EXPECT_EQ(names, c.want) << c.pattern;
    EXPECT_EQ(last_rc_, c.want.empty() ? ERROR_FILE_NOT_FOUND : ERROR_NO_MORE_FILES) << c.pattern;
  }
  EXPECT_TRUE(NameMatchesPattern("", "*"));
  EXPECT_FALSE(NameMatchesPattern("", "?"));
  EXPECT_TRUE(NameMatchesPattern("abc", "a*b*c"));
  // The pattern has to use up the whole name: after "a*b*c" has matched "abc", the "d" is left
  // over.
  EXPECT_FALSE(NameMatchesPattern("abcd", "a*b*c"));
}

TEST_F(FileApiFixture, SearchEndsAndFailures) {
  TSearchRecW rec;
  ASSERT_EQ(FindFirstW(P("a.txt"), 0x1FF, rec, 0, true), 0);
  EXPECT_EQ(rec.Name, u"a.txt");
  EXPECT_EQ(rec.Folder, U(base_ + "/"));
  // Asked twice, because a finished search must go on reporting its end instead of failing in some
  // other way.
  EXPECT_EQ(FindNextW(rec), ERROR_NO_MORE_FILES);
  EXPECT_EQ(FindNextW(rec), ERROR_NO_MORE_FILES);
  FindCloseW(rec);
  EXPECT_TRUE(rec.Name.empty());
  EXPECT_TRUE(rec.Folder.empty());

  // The directory stream is released at the end, before FindCloseW.
  ASSERT_EQ(FindFirstW(P("*.log"), 0, rec), 0);
  EXPECT_EQ(FindNextW(rec), ERROR_NO_MORE_FILES);
  EXPECT_EQ(rec.RawRec.FindHandle, nullptr);
  FindCloseW(rec);

  EXPECT_EQ(FindFirstW(P("*.none"), 0x1FF, rec), ERROR_FILE_NOT_FOUND);
  FindCloseW(rec);  // harmless after a failed start
  // A missing folder gives the same code as a missing name. ERROR_DIRECTORY is kept for a path
  // that uses a file as a folder, as "a.txt/x" does below.
  EXPECT_EQ(FindFirstW(U(base_ + "/nowhere/*"), 0x1FF, rec), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FindFirstW(P("missing"), 0x1FF, rec, 0, true), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FindFirstW(P("a.txt/x"), 0x1FF, rec, 0, true), ERROR_DIRECTORY);
  EXPECT_EQ(FindFirstW(u"", 0x1FF, rec), ERROR_FILE_NOT_FOUND);

  // Wildcard characters in a folder's name are taken as they are.
  mkdir((dir_ / "what?").c_str(), 0755);
  dir_.Write("what?/f", "x");
  ASSERT_EQ(FindFirstW(P("what?/f"), 0x1FF, rec, 0, true), 0);
  EXPECT_EQ(rec.Size, 1);
  FindCloseW(rec);

  // A trailing "/" names the folder itself.
  ASSERT_EQ(FindFirstW(P("sub/"), 0x1FF, rec, 0, true), 0);
  EXPECT_EQ(rec.Name, u"sub");
  EXPECT_EQ(rec.Attr & faDirectory, faDirectory);
  FindCloseW(rec);
  // The root has no name in front of its slash, so the slash itself becomes the name.
  ASSERT_EQ(FindFirstW(u"/", 0x1FF, rec, 0, true), 0);
  EXPECT_EQ(rec.Name, u"/");
  EXPECT_EQ(rec.Attr & faDirectory, faDirectory);
  FindCloseW(rec);
}

TEST_F(FileApiFixture, AttributeMaskFiltersOnlyPlainNames) {
  // In a wildcard search the mask does not drop a.txt, although its attributes, 0x20, share no bit
  // with 0x10.
  EXPECT_GT(FindAll(P("*"), 0x10).count("a.txt"), 0u);
  TSearchRecW rec;
  // 0x1E9 is 0x1FF without 0x16. Each of these entries has a bit in that gap: 0x10 for sub, 0x02
  // for .hidden and 0x04 for /dev/null. a.txt, with 0x20, has none and is found below.
  for (const std::string& path : {base_ + "/sub", base_ + "/.hidden", std::string("/dev/null")}) {
    EXPECT_EQ(FindFirstW(U(path), 0x1E9, rec, 0, true), ERROR_FILE_NOT_FOUND) << path;
  }
  EXPECT_EQ(FindFirstW(P("a.txt"), 0x1E9, rec, 0, true), 0);
  FindCloseW(rec);
  // A device found by a plain name carries the device bit.
  ASSERT_EQ(FindFirstW(u"/dev/null", 0x1FF, rec, 0, true), 0);
  // 0x200000 lies outside the mask 0x1FF, yet the entry is found: bits above the mask do not
  // exclude it.
  EXPECT_EQ(rec.Attr, 0x20u | 0x04u | 0x200000u);
  FindCloseW(rec);
}

TEST_F(FileApiFixture, TestsByPath) {
  struct Case {
    const char* name;
    int32_t attr;
    bool file_exists;
    bool dir_exists;
    bool aged;
  };
  const Case cases[] = {
      {"a.txt", 0x20, true, false, true},     {"sub", 0x30, false, true, true},
      {"link_dir", 0x430, false, true, true}, {"link_file", 0x420, true, false, true},
      {"broken", 0x420, false, false, false}, {"missing", -1, false, false, false},
      {".hidden", 0x22, true, false, true},
  };
  for (const auto& c : cases) {
    // The attributes describe the link itself, while the existence tests follow it. So broken has
    // 0x420 but exists neither as a file nor as a folder.
    EXPECT_EQ(FileGetAttrW(P(c.name)), c.attr) << c.name;
    EXPECT_EQ(FileExistsW(P(c.name)), c.file_exists) << c.name;
    EXPECT_EQ(DirectoryExistsW(P(c.name)), c.dir_exists) << c.name;
    TDateTime age = 0;
    EXPECT_EQ(FileAgeW(P(c.name), age), c.aged) << c.name;
    EXPECT_EQ(FileAgeDosW(P(c.name)) != -1, c.aged) << c.name;
  }
  EXPECT_TRUE(DirectoryExistsW(u"/"));
  // A success has to reset the last error to 0. The sequence below alternates failures and
  // successes to show that no old code lingers.
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_FALSE(DirectoryExistsW(u""));
  EXPECT_FALSE(DirectoryExistsW(P("missing")));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The path exists but is no folder, which must be told apart from a missing one by the code.
  EXPECT_FALSE(DirectoryExistsW(P("a.txt")));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_TRUE(DirectoryExistsW(P("sub")));
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(FileSetAttrW(P("a.txt"), 1), 0);

  struct stat st {};
  ASSERT_EQ(stat((dir_ / "a.txt").c_str(), &st), 0);
  TDateTime age = 0;
  ASSERT_TRUE(FileAgeW(P("a.txt"), age));
  // TDateTime counts days, and 25569.0 is 1970-01-01, so a file time of 86,400 seconds would give
  // 25570.0. The tolerance of one second allows for a dropped fraction.
  EXPECT_NEAR(age, 25569.0 + st.st_mtim.tv_sec / 86400.0, 1.0 / 86400);
  EXPECT_EQ(FileAgeDosW(P("missing")), -1);
}

TEST_F(FileApiFixture, ChecksLeaveTheirCheckpointAndTheLastError) {
  // Checkpoints are activated and ended inside this extra thread, so the test's main thread never
  // has them switched on.
  std::thread t([&] {
    ActivateThreadCheckpoints();
    CheckpointsToConsole = true;  // the echo queues console lines between the steps
    EXPECT_TRUE(FileExistsW(P("a.txt")));
    EXPECT_EQ(CurrentCheckpointText(), "Ex:a.txt");
    EXPECT_FALSE(FileExistsW(P("missing")));
    // The code must still be that of the failed lookup, although the same call also set a
    // checkpoint and queued its echo.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CurrentCheckpointText(), "Nx:missing");
    CheckpointsToConsole = false;
    EndThreadCheckpoints(true);
  });
  t.join();
}

TEST_F(FileApiFixture, DeleteRenameAndCreateReportWindowsCodes) {
  EXPECT_FALSE(DeleteFileW(P("sub")));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A link to a folder is refused like the folder itself, whereas the broken link below can be
  // deleted.
  EXPECT_FALSE(DeleteFileW(P("link_dir")));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(DirectoryExistsW(P("sub")));
  EXPECT_TRUE(DeleteFileW(P("broken")));
  EXPECT_FALSE(DeleteFileW(P("missing")));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(DeleteFileW(P("b.log")));

  // ro has no write permission and is replaced all the same: a rename needs write access to the
  // folder, not to the file it replaces.
  EXPECT_TRUE(RenameFileW(P("a.txt"), P("ro")));  // replaces the target
  EXPECT_EQ(test::ReadFile(dir_ / "ro"), "0123456789");
  // a.txt was moved away by the rename above, so this source is missing.
  EXPECT_FALSE(RenameFileW(P("a.txt"), P("x")));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(RenameFileW(P("ro"), P("sub")));  // a folder in the way
  EXPECT_NE(GetLastError(), 0u);
  struct stat a {
  }, b{};
  // A rename across file systems needs two of them, so this part runs just where /dev/shm is a
  // different device from the temporary folder.
  if (stat("/dev/shm", &a) == 0 && stat(base_.c_str(), &b) == 0 && a.st_dev != b.st_dev) {
    EXPECT_FALSE(RenameFileW(P("ro"), u"/dev/shm/vantorell-rename-test"));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
  }

  EXPECT_TRUE(CreateDirectoryW(P("new")));
  EXPECT_FALSE(CreateDirectoryW(P("new")));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(P("none/new")));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // 300 characters exceed the 255 bytes that common Linux file systems allow for one name.
  EXPECT_FALSE(CreateDirectoryW(P(std::string(300, 'n'))));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

// The service's own files by name: errno reports, links followed only
// where asked, nothing made over what is there.
TEST_F(FileApiFixture, OwnFilesByNameReportByErrno) {
  const std::string a = dir_ / "a.txt";
  struct stat st {};
  ASSERT_TRUE(PathStatus(dir_ / "link_file", st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The last argument false makes the call report on the link instead of its target.
  ASSERT_TRUE(PathStatus(dir_ / "link_file", st, false));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(PathStatus(dir_ / "missing", st));
  EXPECT_EQ(errno, ENOENT);

  const int fd = OpenPath(a, O_RDONLY);
  ASSERT_GE(fd, 0);
  // The caller did not pass O_CLOEXEC; OpenPath has to add it, so that started programs do not
  // inherit the descriptor.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
  EXPECT_EQ(OpenPath(dir_ / "link_file", O_RDONLY | O_NOFOLLOW), -1);
  EXPECT_EQ(errno, ELOOP);

  // The broken link counts as taken as well: opening through it would create its target.
  for (const char* taken : {"a.txt", "link_file", "broken", "sub"}) {
    SCOPED_TRACE(taken);
    EXPECT_EQ(CreateNewPath(dir_ / taken, O_WRONLY, 0600), -1);
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_FALSE(test::FileExists(dir_ / "missing"));  // the broken link's target
  const int made = CreateNewPath(dir_ / "made", O_WRONLY, 0600);
  ASSERT_GE(made, 0);
  close(made);

  EXPECT_FALSE(RemovePath(dir_ / "sub"));
  // Linux answers unlink on a folder with EISDIR, and the code has to reach the caller unchanged.
  EXPECT_EQ(errno, EISDIR);
  EXPECT_TRUE(RemovePath(dir_ / "made"));
  EXPECT_TRUE(LinkPath(a, dir_ / "a2.txt"));
  EXPECT_FALSE(LinkPath(a, dir_ / "b.log"));
  EXPECT_EQ(errno, EEXIST);
  // Unlike LinkPath just above, RenamePath replaces an existing target.
  EXPECT_TRUE(RenamePath(dir_ / "a2.txt", dir_ / "b.log"));
  EXPECT_EQ(test::ReadFile(dir_ / "b.log"), "0123456789");
  EXPECT_TRUE(MakeFolderPath(dir_ / "new", 0700));
  EXPECT_FALSE(MakeFolderPath(dir_ / "new", 0700));
  EXPECT_EQ(errno, EEXIST);
  // "sub/.." leads back to the test's own folder and must be refused, not resolved and removed.
  EXPECT_FALSE(RemoveFolderPath(dir_ / "sub/.."));
  EXPECT_TRUE(RemoveFolderPath(dir_ / "new"));

  // Long enough to show a target that is cut off at a small buffer, yet within the system's path
  // limit.
  const std::string long_target(1500, 'x');
  ASSERT_EQ(symlink(long_target.c_str(), (dir_ / "long").c_str()), 0);
  EXPECT_EQ(ReadLinkPath(dir_ / "long"), long_target);
  EXPECT_EQ(ReadLinkPath(dir_ / "link_file"), "a.txt");
  // An entry that is no link gives an empty text.
  EXPECT_EQ(ReadLinkPath(a), "");
}

TEST_F(FileApiFixture, DiskFreeSpaceAndSeek) {
  // The starting value 7 shows what a call wrote: the success replaces it, and the failure below
  // must leave it in place.
  uint64_t free_caller = 7, total = 7, total_free = 7;
  // Success is -1 and failure 0, so a test for "greater than zero" would be wrong.
  EXPECT_EQ(GetDiskFreeSpaceExW(U(base_), free_caller, total, &total_free), -1);
  EXPECT_GT(total, 0u);
  // Blocks reserved for root count as free but are not available to an ordinary caller, so the two
  // figures may differ.
  EXPECT_LE(free_caller, total_free);
  EXPECT_LE(total_free, total);
  uint64_t x = 7, y = 7;
  EXPECT_EQ(GetDiskFreeSpaceExW(P("missing/x"), x, y), 0);
  EXPECT_EQ(x, 7u);
  EXPECT_EQ(y, 7u);

  const int fd = open((dir_ / "a.txt").c_str(), O_RDONLY);
  // The last argument picks the origin: 2 is the end, 0 the start, 1 the current position. From
  // position 3, moving by 2 gives 5; a target before the start gives -1.
  EXPECT_EQ(FileSeek(fd, 0, 2), 10);
  EXPECT_EQ(FileSeek(fd, 3, 0), 3);
  EXPECT_EQ(FileSeek(fd, 2, 1), 5);
  EXPECT_EQ(FileSeek(fd, -20, 0), -1);
  close(fd);
}

TEST_F(FileApiFixture, TooManyOpenFilesReadsAsFour) {
  const UnicodeString pattern = P("*");
  EXPECT_EQ(test::RunInChild([&] {
              // Descriptors 0 to 2 use up the limit of 3, so opening the folder for the search has
              // to fail. The lowered limit dies with the child.
              rlimit rl{3, 3};  // standard descriptors only
              setrlimit(RLIMIT_NOFILE, &rl);
              TSearchRecW rec;
              return FindFirstW(pattern, 0x1FF, rec) == ERROR_TOO_MANY_OPEN_FILES ? 0 : 1;
            }),
            0);
}

TEST_F(FileApiFixture, AccessDeniedIsAnsweredByTryingToOpen) {
  mkdir((dir_ / "closed").c_str(), 0755);
  dir_.Write("closed/f", "x");
  chmod((dir_ / "closed").c_str(), 0);
  // The child may run as another user, who has to be able to pass through the temporary folder to
  // reach "closed".
  chmod(base_.c_str(), 0755);
  const UnicodeString path = P("closed/f");
  // Each failing step has its own number, so the child's exit code tells which one went wrong.
  auto body = [&] {
    if (FileExistsW(path)) return 1;
    if (GetLastError() != ERROR_ACCESS_DENIED) return 2;
    return FileExistsByOpen(path) ? 3 : 0;
  };
  // Root is never denied: run as an ordinary user in a child.
  const int rc = test::RunInChild([&] {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 4;
    return body();
  });
  // Restored before the check, so that a later cleanup can enter the folder even when the test
  // fails.
  chmod((dir_ / "closed").c_str(), 0755);
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace vantorell
