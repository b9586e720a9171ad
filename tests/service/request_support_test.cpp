/*
 * Checks how request text is split into lines, how much memory that takes and how a request over
 * the size limit is refused. Memory is measured in a child process, because the peak resident size
 * of a process does not go down again and earlier tests could hide the growth. The child answers
 * with a number, 0 for success, which the parent checks. The last test then sends the same
 * oversized file through ProcessGeneralRequest and looks for the reason among the reported status
 * texts.
 */
#include "service/request_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/exceptions.h"
#include "service/general_request.h"
#include "support/child_process.h"
#include "support/hook_scope.h"
#include "support/temp_dir.h"
#include "test_reports.h"

namespace vantorell {
namespace {

using test::TempDir;

std::vector<UnicodeString> All(const TRequestLines& lines) {
  std::vector<UnicodeString> all;
  for (const UnicodeString line : lines) all.push_back(line);
  return all;
}

// The peak resident memory of this process, in bytes.
int64_t PeakMemory() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux counts ru_maxrss in units of 1024 bytes.
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

TEST(RequestLinesTest, LinesEndAtEveryLineBreakAndKeepTheirBytes) {
  struct Case {
    std::string text;
    std::vector<UnicodeString> lines;
  };
  // A break ends a line rather than separating two, so "a" with two LFs is two lines, not three.
  // CR LF is one break: LF CR LF CR gives three empty lines. A byte that is not valid UTF-8 is
  // kept as 0xDC00 plus the byte, so 0xE9 becomes U+DCE9.
  const Case cases[] = {
      {"", {}},
      {"a", {u"a"}},
      {"a\nb\n", {u"a", u"b"}},
      {"a\r\nb\rc", {u"a", u"b", u"c"}},
      {"a\n\n", {u"a", u""}},
      {"\n\r\n\r", {u"", u"", u""}},
      {"caf\xC3\xA9\nlatin\xE9", {u"caf\u00e9", u"latin\xDCE9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TRequestLines lines{std::string(c.text)};
    EXPECT_EQ(lines.size(), c.lines.size());
    EXPECT_EQ(All(lines), c.lines);
  }
  TRequestLines marked{
      std::string("\xEF\xBB\xBF"
                  "a\nb")};
  marked.DropLeadingMark();
  EXPECT_EQ(All(marked), (std::vector<UnicodeString>{u"a", u"b"}));
  marked.pop_back();
  EXPECT_EQ(marked.back(), u"a");
}

TEST(RequestLinesTest, MemoryStaysASmallMultipleOfTheRequest) {
  TempDir dir;
  // Eight million empty lines: each line of a request costs four bytes
  // besides its text, however short it is.
  const std::string path = dir.Write("Vantorell.generalrequest$$lines", std::string(8 << 20, '\n'));
  const int code = test::RunInChild([&] {
    const int64_t before = PeakMemory();
    const TRequestLines lines = LoadRequestLines(U(path), 1);
    if (lines.size() != (8u << 20)) return 2;
    // One byte of text and four bytes of bookkeeping per line make five times the 8 MiB; the sixth
    // share is headroom.
    return PeakMemory() - before < 6 * (8 << 20) ? 0 : 1;
  });
  EXPECT_EQ(code, 0) << "more than six times the request's size";
}

TEST(RequestLinesTest, RequestsAboveTheLimitAreRefusedUnread) {
  TempDir dir;
  // 200 MB, sparse: nothing of it is on the disk.
  const std::string path = dir / "Vantorell.generalrequest$$big";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 200000000), 0);
  close(fd);
  // Static, so that the lambda below needs no capture and can be stored as a plain function
  // pointer.
  static std::atomic<int> sleeps{0};
  const TRequestTiming saved = RequestTiming;
  RequestTiming.Sleep = [](int64_t) { ++sleeps; };
  const int code = test::RunInChild([&] {
    const int64_t before = PeakMemory();
    try {
      LoadRequestLines(U(path));
      return 1;
    } catch (const EReadError& e) {
      if (std::string(e.what()).find("is too large: 200000000 bytes") == std::string::npos) {
        return 2;
      }
    }
    // No sleep means that the refusal was not retried; growth below 16 MiB means that the 200 MB
    // were not loaded.
    return sleeps == 0 && PeakMemory() - before < (16 << 20) ? 0 : 3;
  });
  EXPECT_EQ(code, 0);

  // The request fails with a status line that says why.
  static std::vector<std::string> statuses;
  statuses.clear();
  bool ok = true;
  {
    test::TTestReports status(
        [](int32_t, const RawByteString& text, bool, bool) { statuses.push_back(text); }, nullptr);
    std::thread([&] {
      const TRequestReportsScope reports(&status);
      ok = ProcessGeneralRequest(U(path), U(dir.path() + "/"));
    }).join();
  }
  RequestTiming = saved;
  EXPECT_FALSE(ok);
  bool said = false;
  for (const std::string& text : statuses)
    said = said || text.find("is too large") != std::string::npos;
  EXPECT_TRUE(said);
}

}  // namespace
}  // namespace vantorell
