#include "system/folder_arrivals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace vantorell {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Long enough for any arrival that should count; an arrival that must not
// count is waited for this long.
constexpr int64_t kArrives = 30000;
constexpr int64_t kNothing = 100;

bool EndsInRequest(std::string_view name) {
  return name.size() >= 7 && name.substr(name.size() - 7) == "request";
}

// Writes a file under its final name directly (created, written, closed).
void WriteFile(const std::string& path, const std::string& content = "x") {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(content.c_str(), f);
  std::fclose(f);
}

TEST(FolderArrivalsTest, RenamedInOrClosedAfterWritingCountsWhenTheFilterTakesIt) {
  TempDir dir;
  fs::create_directories(dir / "in");
  fs::create_directories(dir / "any");
  TFolderArrivals arrivals;
  arrivals.Watch({{dir / "in", &EndsInRequest}, {dir / "any", nullptr}});
  EXPECT_EQ(arrivals.Watched(), 2u);

  struct Case {
    const char* what;
    std::function<void()> act;
    bool counts;
  };
  const Case cases[] = {
      {"renamed in",
       [&] {
         WriteFile(dir / "a.tmp");
         fs::rename(dir / "a.tmp", dir / "in/a.request");
       },
       true},
      {"written and closed", [&] { WriteFile(dir / "in/b.request"); }, true},
      {"a name the filter refuses", [&] { WriteFile(dir / "in/c.result"); }, false},
      {"any name without a filter", [&] { WriteFile(dir / "any/d.zip"); }, true},
      {"a folder made", [&] { fs::create_directory(dir / "in/e.request"); }, false},
      {"a file removed", [&] { fs::remove(dir / "in/b.request"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    EXPECT_EQ(arrivals.Wait(c.counts ? kArrives : kNothing), c.counts);
    // Every event of the arrival was taken with it.
    EXPECT_FALSE(arrivals.Wait(0));
  }

  // A file created and still open wakes nobody until it is closed.
  std::FILE* open = std::fopen((dir / "in/f.request").c_str(), "wb");
  ASSERT_NE(open, nullptr);
  EXPECT_FALSE(arrivals.Wait(kNothing));
  std::fclose(open);
  EXPECT_TRUE(arrivals.Wait(kArrives));
}

TEST(FolderArrivalsTest, FoldersAreWatchedAnewWhenTheyChangeOrComeBack) {
  TempDir dir;
  TFolderArrivals arrivals;
  const std::vector<TFolderArrivals::TFolder> later = {{dir / "later", nullptr}};
  const std::vector<TFolderArrivals::TFolder> other = {{dir / "other", nullptr}};
  // Steps in order: a change of the folders (which is no arrival itself),
  // the folders watched from then on, how many of them can be watched, and
  // a file written (if any) and whether it counts.
  struct Step {
    const char* what;
    std::function<void()> change;
    const std::vector<TFolderArrivals::TFolder>* watch;
    size_t watched;
    const char* file;
    bool counts;
  };
  const Step steps[] = {
      {"missing at first", [] {}, &later, 0, nullptr, false},
      {"made: watched at the next Watch", [&] { fs::create_directories(dir / "later"); }, &later,
       1, "later/a", true},
      {"removed", [&] { fs::remove_all(dir / "later"); }, &later, 0, nullptr, false},
      {"made again: its watch is made anew", [&] { fs::create_directories(dir / "later"); },
       &later, 1, "later/b", true},
      {"another folder instead: the old one no longer counts",
       [&] { fs::create_directories(dir / "other"); }, &other, 1, "later/c", false},
      {"the other folder counts", [] {}, &other, 1, "other/d", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_FALSE(arrivals.Wait(kNothing));
    arrivals.Watch(*step.watch);
    EXPECT_EQ(arrivals.Watched(), step.watched);
    if (step.file == nullptr) continue;
    WriteFile(dir / step.file);
    EXPECT_EQ(arrivals.Wait(step.counts ? kArrives : kNothing), step.counts);
  }
}

TEST(FolderArrivalsTest, StopEndsEveryWait) {
  TempDir dir;
  TFolderArrivals arrivals;
  arrivals.Watch({{dir.path(), nullptr}});
  std::thread stopper([&] { arrivals.Stop(); });
  EXPECT_FALSE(arrivals.Wait(-1));
  stopper.join();
  EXPECT_FALSE(arrivals.Wait(-1));
  // Without any folder as well.
  TFolderArrivals none;
  none.Stop();
  EXPECT_FALSE(none.Wait(-1));
}

}  // namespace
}  // namespace vantorell
