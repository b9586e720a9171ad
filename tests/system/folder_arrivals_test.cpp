#include "system/folder_arrivals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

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
  // Missing at first: watched once it exists, at the next Watch.
  const std::vector<TFolderArrivals::TFolder> folders = {{dir / "later", nullptr}};
  arrivals.Watch(folders);
  EXPECT_EQ(arrivals.Watched(), 0u);
  fs::create_directories(dir / "later");
  arrivals.Watch(folders);
  EXPECT_EQ(arrivals.Watched(), 1u);
  WriteFile(dir / "later/a");
  EXPECT_TRUE(arrivals.Wait(kArrives));

  // Removed and made again: its watch is made anew.
  fs::remove_all(dir / "later");
  EXPECT_FALSE(arrivals.Wait(kNothing));
  fs::create_directories(dir / "later");
  arrivals.Watch(folders);
  EXPECT_EQ(arrivals.Watched(), 1u);
  WriteFile(dir / "later/b");
  EXPECT_TRUE(arrivals.Wait(kArrives));

  // Other folders: the old one no longer counts.
  fs::create_directories(dir / "other");
  arrivals.Watch({{dir / "other", nullptr}});
  WriteFile(dir / "later/c");
  EXPECT_FALSE(arrivals.Wait(kNothing));
  WriteFile(dir / "other/d");
  EXPECT_TRUE(arrivals.Wait(kArrives));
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
