/*
 * Checks tRkFile against a real file system: open modes and how they exclude each other, position
 * and size, renaming, positioned reads, link-following stat, attribute copying and the stream
 * wrapper. Each test works in its own TempDir and gets its objects from FileAt, which names a file
 * without opening it; DoOpen turns an enum value into an open call so that sharing cases can be
 * written as tables. Error codes are read from LastError right after the call that failed. Cases
 * that need a second process or a lowered resource limit run in a forked child, which reports
 * through its exit code.
 */
#include "system/file_object.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "foundation/exceptions.h"
#include "foundation/last_error.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "system/file_api.h"
#include "system/file_times.h"

namespace vantorell {
namespace {

std::unique_ptr<tRkFile> FileAt(const std::string& path) {
  auto f = CreatePlatformFile();
  f->SetName(U(path));
  return f;
}

enum Open { kRead, kWrite, kRewrite };

bool DoOpen(tRkFile& f, Open how) {
  switch (how) {
    case kRead:
      return f.OpenRead(true);
    case kWrite:
      return f.OpenWrite();
    case kRewrite:
      return f.Rewrite();
  }
  // Reached only for a value outside the enumerators.
  return false;
}

const char* Name(Open how) { return how == kRead ? "read" : how == kWrite ? "write" : "rewrite"; }

// The two objects live in one process, yet must exclude each other. Record locks taken with fcntl
// belong to the process and would not conflict here, so these refusals need something tied to each
// open.
TEST(FileObject, ShareModesInOneProcess) {
  test::TempDir dir;
  const std::string path = dir.Write("f", "precious");
  struct Case {
    Open first, second;
    bool second_ok;
  };
  // Of the pairs listed, only two readers may share the file; any pair with a writer is refused.
  const Case cases[] = {
      {kRead, kRead, true},     {kRead, kWrite, false},      {kRead, kRewrite, false},
      {kWrite, kRead, false},   {kWrite, kWrite, false},     {kWrite, kRewrite, false},
      {kRewrite, kRead, false}, {kRewrite, kRewrite, false},
  };
  for (const auto& c : cases) {
    const std::string content = test::ReadFile(path);
    auto a = FileAt(path), b = FileAt(path);
    ASSERT_TRUE(DoOpen(*a, c.first)) << Name(c.first);
    // Taken after the first open, because a first open by Rewrite may itself have changed the
    // file; the refused second open is measured against this state.
    const std::string after_first = test::ReadFile(path);
    EXPECT_EQ(DoOpen(*b, c.second), c.second_ok) << Name(c.first) << " then " << Name(c.second);
    if (!c.second_ok) {
      EXPECT_FALSE(b->IsOpen());
      EXPECT_EQ(b->LastError, ERROR_BUSY);
      // The refused open changed nothing.
      EXPECT_EQ(test::ReadFile(path), after_first);
    }
    // Both objects must let go before the restoring Rewrite below, which would otherwise be
    // refused as busy.
    a->Close();
    b->Close();
    if (c.first != kRewrite) {
      EXPECT_EQ(test::ReadFile(path), content);
    }
    // Put the content back for the next case.
    auto w = FileAt(path);
    // w has no explicit Close: it goes out of scope with the iteration, and the next case can open
    // the path only if that releases it.
    ASSERT_TRUE(w->Rewrite());
    ASSERT_EQ(w->Write("precious", 8), 8);
  }
}

TEST(FileObject, ShareModesAcrossProcesses) {
  test::TempDir dir;
  const std::string path = dir.Write("f", "precious");
  for (Open held : {kRead, kWrite}) {
    // Created before the fork so that parent and child use the same pair of signals.
    test::ProcessSignal locked, done;
    const pid_t child = test::ForkChild([&] {
      auto f = FileAt(path);
      // Returning here leaves locked unsignalled, so the parent's wait runs out and its assertion
      // fails.
      if (!DoOpen(*f, held)) return 1;
      locked.Signal();
      done.Wait(10000);
      return 0;
    });
    ASSERT_TRUE(locked.Wait(10000));
    auto f = FileAt(path);
    EXPECT_FALSE(f->Rewrite()) << "held for " << Name(held);
    EXPECT_EQ(f->LastError, ERROR_BUSY);
    EXPECT_EQ(test::ReadFile(path), "precious");  // not truncated
    // Reading succeeds beside the child's read open and fails beside its write open.
    EXPECT_EQ(f->OpenRead(false), held == kRead);
    f->Close();
    // Signalled only after the checks, since the child keeps its file open until then; waiting for
    // its exit ensures the next pass starts with the file free.
    done.Signal();
    EXPECT_EQ(test::WaitChild(child), 0);
  }
  // Once the other process is gone, the file is free.
  auto f = FileAt(path);
  EXPECT_TRUE(f->OpenWrite());
}

TEST(FileObject, OpenFailures) {
  test::TempDir dir;
  auto f = FileAt(dir / "missing");
  EXPECT_FALSE(f->OpenRead(false));
  EXPECT_EQ(f->LastError, ERROR_FILE_NOT_FOUND);
  // OpenWrite needs an existing file, unlike Rewrite below.
  EXPECT_FALSE(f->OpenWrite());
  EXPECT_EQ(f->LastError, ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(f->Rewrite());  // creates it
  f->Close();
  struct stat st {};
  ASSERT_EQ(stat((dir / "missing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);  // data, not a program

  auto folder = FileAt(dir.path());
  // The system's open accepts a directory for reading, so this refusal has to come from a check of
  // the file type.
  EXPECT_FALSE(folder->OpenRead(false));
  EXPECT_EQ(folder->LastError, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(folder->IsOpen());

  // A named pipe without a writer does not make the open wait.
  mkfifo((dir / "fifo").c_str(), 0644);
  auto fifo = FileAt(dir / "fifo");
  EXPECT_TRUE(fifo->OpenRead(false));
  char c;
  // With no writer on the pipe, a read reports end of file at once.
  EXPECT_EQ(fifo->Read(&c, 1), 0);
  fifo->Close();

  auto fresh = FileAt(dir / "new");
  EXPECT_TRUE(fresh->CreateNew(0600));
  fresh->Close();
  // The file is closed by now, so it is the existing name that makes this fail, not a lock.
  EXPECT_FALSE(fresh->CreateNew(0600));
  EXPECT_EQ(fresh->LastError, ERROR_ALREADY_EXISTS);
}

TEST(FileObject, ReadWriteSeekAndSize) {
  test::TempDir dir;
  auto f = FileAt(dir / "f");
  ASSERT_TRUE(f->Rewrite());
  EXPECT_EQ(f->Write("0123456789", 10), 10);
  EXPECT_EQ(f->Position, 10);
  EXPECT_EQ(f->GetSize(), 10);
  EXPECT_EQ(f->Position, 10);
  EXPECT_TRUE(f->Seek(2));
  char buf[16] = {};
  EXPECT_EQ(f->Read(buf, 0), 0);
  EXPECT_EQ(f->Read(buf, 4), 4);
  EXPECT_STREQ(buf, "2345");
  EXPECT_EQ(f->Position, 6);
  // Position is 6 of 10, so a request for 16 bytes returns the remaining 4.
  EXPECT_EQ(f->Read(buf, 16), 4);
  EXPECT_EQ(f->Read(buf, 16), 0);  // end of file

  EXPECT_FALSE(f->Seek(-1));
  // A refused Seek still stores the bad offset in Position, so a valid Seek must come before
  // further use.
  EXPECT_EQ(f->Position, -1);
  EXPECT_EQ(f->LastError, ERROR_INVALID_PARAMETER);

  ASSERT_TRUE(f->Seek(4));
  // The file is cut or extended to Position: 4 shrinks it from 10 bytes, and 100 further down
  // grows it.
  EXPECT_TRUE(f->SetEndOfFile());
  EXPECT_EQ(f->GetSize(), 4);
  EXPECT_TRUE(f->SetEndOfFile());  // already there
  ASSERT_TRUE(f->Seek(100));
  EXPECT_TRUE(f->SetEndOfFile());
  EXPECT_EQ(f->GetSize(), 100);
  EXPECT_TRUE(f->Close());
  EXPECT_EQ(f->Position, 0);
  EXPECT_EQ(f->GetSize(), 100);  // by name when closed

  auto folder = FileAt(dir.path());
  // The negative results differ: -2 for a folder, -1 for a name that does not exist.
  EXPECT_EQ(folder->GetSize(), -2);
  EXPECT_EQ(FileAt(dir / "none")->GetSize(), -1);
}

TEST(FileObject, ShortWriteKeepsPositionAndReportsDiskFull) {
  test::TempDir dir;
  const std::string path = dir / "f";
  EXPECT_EQ(test::RunInChild([&] {
              // Writing past the size limit raises SIGXFSZ, which by default kills the process;
              // ignored, the write fails with an error instead. The limit and the signal setting
              // stay confined to the child.
              signal(SIGXFSZ, SIG_IGN);
              rlimit rl{4, 4};
              setrlimit(RLIMIT_FSIZE, &rl);
              auto f = FileAt(path);
              if (!f->Rewrite()) return 1;
              if (f->Write("0123456789", 10) != 4) return 2;
              // Four bytes were stored, yet Position stays at 0, so it cannot be used to count
              // what a short write left on disk.
              if (f->Position != 0) return 3;
              if (f->LastError != ERROR_DISK_FULL) return 4;
              return 0;
            }),
            0);
}

TEST(FileObject, RenameDeleteAndReadOnly) {
  test::TempDir dir;
  const std::string path = dir.Write("f", "x");
  auto f = FileAt(path);
  EXPECT_TRUE(f->Rename(U(dir / "g")));
  EXPECT_EQ(f->GetName(), U(dir / "g"));
  // The folder "none" does not exist; after a failed rename the object must keep its old name.
  EXPECT_FALSE(f->Rename(U(dir / "none/h")));
  EXPECT_EQ(f->GetName(), U(dir / "g"));
  EXPECT_FALSE(f->isReadOnly());
  EXPECT_FALSE(f->isReadOnlyForAll(nullptr));
  EXPECT_TRUE(f->Delete());
  EXPECT_FALSE(f->Delete());
  EXPECT_EQ(f->LastError, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(f->isReadOnly());  // missing: not read-only
}

TEST(FileObject, ReadAtThroughTheCache) {
  test::TempDir dir;
  std::string data(10000, '\0');
  // The pattern repeats every 26 bytes and 4096 is no multiple of 26, so data taken from a
  // neighbouring 4096-byte block would show wrong letters.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  const std::string path = dir.Write("f", data);
  for (bool cached : {false, true}) {
    auto f = FileAt(path);
    ASSERT_TRUE(f->OpenRead(false));
    if (cached) f->EnableReadCombiner(4096, 10000);
    struct Read {
      int64_t pos;
      int32_t count, want;
    };
    // 5010 lies inside the range read just before it, 4090 + 20 crosses offset 4096, 9990 leaves
    // only 10 bytes, and 20000 is past the end.
    const Read reads[] = {{0, 10, 10},     {5000, 100, 100}, {5010, 50, 50}, {4090, 20, 20},
                          {9990, 100, 10}, {20000, 10, 0},   {100, 0, 0}};
    for (const auto& r : reads) {
      char buf[128] = {};
      EXPECT_EQ(f->ReadAt(r.pos, buf, r.count), r.want) << r.pos;
      // substr throws when its start exceeds the size, so 20000 is clamped to 10000, which gives
      // an empty string.
      EXPECT_EQ(std::string(buf, r.want),
                data.substr(std::min<size_t>(r.pos, data.size()), r.want));
    }
    if (cached) f->EnableReadCombiner(100, 0);  // only the size changes
  }
}

TEST(FileObject, GetStatFollowsAtMostTenLinks) {
  test::TempDir dir;
  dir.Write("target", "t");
  std::string prev = "target";
  for (int i = 12; i >= 1; --i) {  // l1 -> l2 -> ... -> l12 -> target
    const std::string name = "l" + std::to_string(i);
    ASSERT_EQ(symlink(prev.c_str(), (dir / name).c_str()), 0);
    prev = name;
  }
  struct stat l11 {
  }, l1{};
  ASSERT_EQ(lstat((dir / "l11").c_str(), &l11), 0);
  ASSERT_EQ(lstat((dir / "l1").c_str(), &l1), 0);
  auto f = FileAt(dir / "l1");
  auto stat = f->GetStat(false, false, false);
  // s refers into the object held by stat, so it must not be used once stat is assigned again
  // below.
  auto& s = dynamic_cast<tMacFileStat&>(*stat);
  // Ten steps from l1 end at l11, which is still a link and is reported as one.
  EXPECT_EQ(s.StatBuf.st_ino, l11.st_ino);
  EXPECT_EQ(s.Attributes, faSymLink);
  f->DontFollowLinks = true;
  stat = f->GetStat(false, false, false);
  EXPECT_EQ(dynamic_cast<tMacFileStat&>(*stat).StatBuf.st_ino, l1.st_ino);

  auto t = FileAt(dir / "l5");  // 8 links to the file: followed to it
  stat = t->GetStat(false, false, false);
  auto& ts = dynamic_cast<tMacFileStat&>(*stat);
  EXPECT_TRUE(S_ISREG(ts.StatBuf.st_mode));
  EXPECT_TRUE(ts.ModeValid);
  EXPECT_TRUE(ts.OwnerValid);
  EXPECT_EQ(ts.Attributes, 0u);
  EXPECT_EQ(ts.ModifyTime,
            UnixTimeToFileTime(ts.StatBuf.st_mtim.tv_sec, ts.StatBuf.st_mtim.tv_nsec));

  auto missing = FileAt(dir / "none");
  stat = missing->GetStat(true, false, true);
  // A missing file still yields a stat object; ModeValid tells that it holds no mode.
  EXPECT_FALSE(dynamic_cast<tMacFileStat&>(*stat).ModeValid);
  std::unique_ptr<tRkFileStat> again;
  EXPECT_FALSE(missing->RefreshStat(again));
  EXPECT_TRUE(t->RefreshStat(again));
}

TEST(FileObject, SetAttrAppliesWhatIsAsked) {
  test::TempDir dir;
  const std::string src = dir.Write("src", "s"), dst = dir.Write("dst", "d");
  chmod(src.c_str(), 0640);
  chmod(dst.c_str(), 0600);
  // Not every file system takes user attributes, so the check on the copy runs only if this
  // succeeded.
  const bool xattrs = setxattr(src.c_str(), "user.k", "v", 1, 0) == 0;
  auto s = FileAt(src);
  auto stat = s->GetStat(false, false, true);
  auto& ms = dynamic_cast<tMacFileStat&>(*stat);
  // A time far in the past cannot be mistaken for the one dst got when it was written.
  ms.ModifyTime = UnixTimeToFileTime(1500000000, 0);
  ms.AccessTime = ms.ModifyTime;

  auto d = FileAt(dst);
  EXPECT_TRUE(d->SetAttr(stat.get(), 97, true));  // extended attributes and times only
  struct stat st {};
  // The local variable stat hides the function, hence the leading colons.
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  if (xattrs) {
    char v[8] = {};
    EXPECT_EQ(getxattr(dst.c_str(), "user.k", v, sizeof v), 1);
  }
  EXPECT_TRUE(d->SetAttr(stat.get(), saAll, false));
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  EXPECT_FALSE(d->SetAttr(nullptr, saAll, false));
  EXPECT_FALSE(d->UndoSetReadWriteAttr(nullptr));
  EXPECT_TRUE(d->UndoSetReadWriteAttr(stat.get()));
  EXPECT_FALSE(d->SetTimes(nullptr));

  // A chmod failure does not make the result false.
  auto gone = FileAt(dir / "gone");
  EXPECT_TRUE(gone->SetAttr(stat.get(), saMode, false));
  // The failure shows only in LastError.
  EXPECT_NE(gone->LastError, 0);
}

TEST(FileObject, FileStream) {
  test::TempDir dir;
  auto f = FileAt(dir / "f");
  ASSERT_TRUE(f->Rewrite());
  // The stream works on f's open file while f keeps ownership; f is declared first and so outlives
  // it.
  TRkFileStream s(f.get());
  EXPECT_STREQ(s.ClassName(), "TRkFileStream");
  s.WriteBuffer("hello world", 11);
  EXPECT_EQ(s.GetSize(), 11);
  EXPECT_EQ(s.Seek(0, TSeekOrigin::soCurrent), 11);
  EXPECT_EQ(s.Seek(-5, TSeekOrigin::soEnd), 6);
  char buf[8] = {};
  s.ReadBuffer(buf, 5);
  EXPECT_STREQ(buf, "world");
  // The read moved the position from 6 to 11, and 3 back gives 8.
  EXPECT_EQ(s.Seek(-3, TSeekOrigin::soCurrent), 8);
  s.SetSize(5);
  EXPECT_EQ(s.GetSize(), 5);
  // Shrinking to 5 bytes also brings the position back from 8 to 5.
  EXPECT_EQ(s.GetPosition(), 5);
  EXPECT_THROW(s.SetSize(-1), SoftException);
}

}  // namespace
}  // namespace vantorell
