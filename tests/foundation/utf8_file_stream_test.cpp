/*
 * Checks file streams opened by UTF-8 or UTF-16 names: share modes, retries, error texts, resizing
 * and use after closing. The fixture sends the waits between attempts to RecordSleep, so no test
 * really waits and the list sleeps tells whether an open was retried. An open refused because of
 * another holder leaves four waits; a success or any other failure checked here leaves none.
 */
#include "foundation/utf8_file_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "seams/clock_seams.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

std::vector<int64_t> sleeps;
void RecordSleep(int64_t ms) { sleeps.push_back(ms); }

class Utf8FileStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    // The list is global and would still hold the waits of the test before.
    sleeps.clear();
    SetFileRetrySleepForTest(RecordSleep);
  }
  void TearDown() override { SetFileRetrySleepForTest(nullptr); }
  test::TempDir dir_;
};

TEST_F(Utf8FileStreamTest, UnicodeNameIsUtf8OnDisk) {
  // The literal is split after \x9F because the e that follows is a hex digit and would be read as
  // part of the escape.
  const UnicodeString name = U(dir_.path() +
                               "/Gr\xC3\xBC\xC3\x9F"
                               "e caf\xC3\xA9.txt");
  {
    // The inner block closes the writer before the file is read back and opened again with writing
    // denied.
    TUtf8FileStream out(name, fmCreate);
    out.WriteBuffer("hello", 5);
    EXPECT_EQ(out.FileName(), dir_.path() +
                                  "/Gr\xC3\xBC\xC3\x9F"
                                  "e caf\xC3\xA9.txt");
  }
  EXPECT_EQ(test::ReadFile(dir_.path() + "/Gr\xC3\xBC\xC3\x9F"
                                         "e caf\xC3\xA9.txt"),
            "hello");
  TUtf8FileStream in(name, fmOpenRead | fmShareDenyWrite);
  char buf[8] = {};
  EXPECT_EQ(in.Read(buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(Utf8FileStreamTest, ShareModesAcrossOpens) {
  const std::string path = dir_.Write("f", "data");
  const UnicodeString name = U(path);
  struct Case {
    const char* what;
    uint16_t first, second;
    bool second_opens;
  };
  // A bare fmOpenRead, without a share flag, is exclusive. An open with fmShareDenyNone succeeds
  // even beside an exclusive stream, so a denial binds only openings that deny something
  // themselves.
  const Case cases[] = {
      {"two readers that deny write", fmOpenRead | fmShareDenyWrite, fmOpenRead | fmShareDenyWrite,
       true},
      {"exclusive reader blocks a reader", fmOpenRead, fmOpenRead | fmShareDenyWrite, false},
      {"deny-none opens beside an exclusive one", fmOpenReadWrite | fmShareExclusive,
       fmOpenRead | fmShareDenyNone, true},
      {"a writer is refused beside a reader", fmOpenRead | fmShareDenyWrite,
       fmOpenReadWrite | fmShareExclusive, false},
      {"creating is refused beside a reader that denies writing", fmOpenRead | fmShareDenyWrite,
       fmCreate | fmShareDenyWrite, false},
      {"a reader that denies writing is refused beside a writer", fmCreate | fmShareDenyWrite,
       fmOpenRead | fmShareDenyWrite, false},
      {"a reader that denies nothing opens beside a writer", fmCreate | fmShareDenyWrite,
       fmOpenRead | fmShareDenyNone, true},
  };
  for (const auto& c : cases) {
    sleeps.clear();
    // Stays open to the end of the loop body, then closes, so the next case starts with a free
    // file. Both streams belong to one process, so the refusal has to work within a process too.
    TUtf8FileStream first(name, c.first);
    if (c.second_opens) {
      EXPECT_NO_THROW(TUtf8FileStream(name, c.second)) << c.what;
      EXPECT_TRUE(sleeps.empty()) << c.what;
    } else {
      EXPECT_THROW(TUtf8FileStream(name, c.second), EStreamError) << c.what;
      // Five attempts, the waits growing by 250 ms.
      EXPECT_EQ(sleeps, (std::vector<int64_t>{250, 500, 750, 1000})) << c.what;
    }
  }
}

TEST_F(Utf8FileStreamTest, CreateRefusedByALockLeavesTheDataAlone) {
  const std::string path = dir_.Write("held", "precious");
  // Another process holds the file locked.
  test::ProcessSignal locked, done;
  // If the child cannot take the lock it returns 1 without signalling, and the wait below fails
  // instead of the test going on without a lock.
  const pid_t child = test::ForkChild([&] {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || ::flock(fd, LOCK_SH) != 0) return 1;
    locked.Signal();
    done.Wait(5000);
    return 0;
  });
  ASSERT_TRUE(locked.Wait(5000));
  // The file must not be emptied before its lock is obtained. Truncating as part of the open would
  // lose the data even though the creation is then refused.
  EXPECT_THROW(TUtf8FileStream(U(path), fmCreate), EFCreateError);
  EXPECT_EQ(sleeps.size(), 4u);
  done.Signal();
  EXPECT_EQ(test::WaitChild(child), 0);
  EXPECT_EQ(test::ReadFile(path), "precious");
}

TEST_F(Utf8FileStreamTest, FailuresAreReportedAtOnce) {
  try {
    TUtf8FileStream(U(dir_.path() + "/missing"), fmOpenRead);
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(),
              "Unable to open file \"" + dir_.path() + "/missing\": No such file or directory");
  }
  try {
    TUtf8FileStream(U(dir_.path() + "/no/such/folder/f"), fmCreate | fmShareDenyWrite);
    FAIL();
  } catch (const EFCreateError& e) {
    // Compares only the start of the message, so the system's reason at its end is left open.
    EXPECT_EQ(e.Message().rfind("Unable to create file \"" + dir_.path() + "/no/such", 0), 0u);
  }
  // A plain read-only open() succeeds on a folder, so refusing one takes a check of its own.
  EXPECT_THROW(TUtf8FileStream(U(dir_.path()), fmOpenRead), EFOpenError);  // a folder
  EXPECT_THROW(TUtf8FileStreamBase(dir_.path(), fmOpenRead | fmShareDenyNone), EFOpenError);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(Utf8FileStreamTest, SizeReadAndClose) {
  const std::string path = dir_.Write("s", "0123456789");
  TUtf8FileStreamBase rw(path, fmOpenReadWrite | fmShareExclusive);
  rw.SetSize(4);
  // SetSize also moves the position to the new end: 4 here, 6 after the next call.
  EXPECT_EQ(rw.GetPosition(), 4);
  EXPECT_EQ(rw.GetSize(), 4);
  rw.SetSize(6);  // extended with zeros
  EXPECT_EQ(rw.GetPosition(), 6);
  rw.SetPosition(0);
  char buf[6];
  EXPECT_EQ(rw.Read(buf, 6), 6);
  // The explicit length makes the two zero bytes count. They stand where 4 and 5 were, so bytes
  // cut off do not come back when the file grows again.
  EXPECT_EQ(std::string(buf, 6), std::string("0123\0\0", 6));
  // A bad size raises, whereas reads and writes that fail only return 0.
  EXPECT_THROW(rw.SetSize(-1), EInOutError);
  rw.Close();
  EXPECT_EQ(rw.Read(buf, 6), 0);  // a failing read gives 0 bytes
  EXPECT_EQ(rw.Write(buf, 6), 0);
  // Closing twice is allowed, and the destructor still runs on the closed stream afterwards.
  EXPECT_NO_THROW(rw.Close());

  TUtf8FileStreamBase ro(path, fmOpenRead | fmShareDenyNone);
  EXPECT_EQ(ro.Write("x", 1), 0);  // not open for writing
}

}  // namespace
}  // namespace vantorell
