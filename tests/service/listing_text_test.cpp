// Listing requests in the text format: the lines of a part, the keyword
// lines, splitting and resuming, the listing log and the listing's own
// files.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "listing_test_support.h"
#include "service/listing_files.h"
#include "service/remote_service.h"
#include "support/zip_entries.h"
#include "zip/parallel_deflate.h"
#include "system/file_times.h"

namespace vantorell {
namespace {

namespace fs = std::filesystem;
using test::ListingTest;
using test::ReadFile;
using test::TextFolder;
using test::TextPart;

std::vector<std::string> FolderPaths(const TextPart& part) {
  std::vector<std::string> paths;
  for (const TextFolder& f : part.folders) paths.push_back(f.path);
  return paths;
}

const TextFolder* FindFolder(const TextPart& part, const std::string& path) {
  for (const TextFolder& f : part.folders) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

TEST_F(ListingTest, TextListingOfAFixtureTree) {
  dir_.Write("tree/a/a1.txt", "x");
  fs::create_directories(InTree("B"));
  dir_.Write("tree/c/deep/d1/d2/d3/d4/f", "deep");
  dir_.Write("tree/file.txt", "0123456789");
  dir_.Write("tree/readonly.txt", "r");
  chmod(InTree("readonly.txt").c_str(), 0444);
  ASSERT_EQ(mkfifo(InTree("fifo").c_str(), 0600), 0);
  dir_.Write(std::string("tree/ctl\x01\nname\x1f"), "c");
  dir_.Write("tree/\xC3\xA9.txt", "nfc");
  dir_.Write("tree/e\xCC\x81.txt", "nfd");
  dir_.Write("tree/.hidden", "h");
  // Names that read like record lines of the part.
  dir_.Write("tree/\"DIR\":forged_dir", "n");
  dir_.Write("tree/:::END", "n");
  dir_.Write("tree/\"ERR\":5", "n");
  dir_.Write("tree/..dd/inside", "i");
  dir_.Write(
      "tree/bad\xFF\xFE"
      "dir/x",
      "b");
  fs::create_symlink("file.txt", InTree("link_file"));
  fs::create_symlink("c", InTree("link_dir"));
  fs::create_symlink("..", InTree("c/up"));
  fs::create_symlink("gone", InTree("dangling"));
  // The request's own name and the listing's files are never listed.
  dir_.Write("tree/Vantorell.listingrequest$$1", "other");
  dir_.Write("tree/Vantorell.listing$$1.old", "left over");

  ASSERT_TRUE(Run("BASEPATH:" + Tree() + "\nZIPOK\n"));
  ASSERT_EQ(zips_.calls.size(), 1u);
  EXPECT_EQ(zips_.calls[0].sources[0], InReq("Vantorell.listing$$1.tmp"));
  EXPECT_EQ(zips_.calls[0].zip_file, InReq("Vantorell.listing$$1.v2tmp.zip"));
  EXPECT_EQ(zips_.calls[0].stored_name, InReq("Vantorell.listing$$1"));
  EXPECT_EQ(Files(dir_ / "req"),
            (std::vector<std::string>{"Vantorell.listing$$1", "Vantorell.listingrequest$$1"}));

  const TextPart part = Part("");
  EXPECT_FALSE(part.part_end);
  // Depth first, subfolders in case-insensitive order; the link to a folder
  // is walked (its link back up is not), the link to an ancestor is not.
  const std::vector<std::string> expected = {"",
                                             "/..dd",
                                             "/a",
                                             "/B",
                                             "/bad\xEF\xBF\xBD\xEF\xBF\xBD"
                                             "dir",
                                             "/c",
                                             "/c/deep",
                                             "/c/deep/d1",
                                             "/c/deep/d1/d2",
                                             "/c/deep/d1/d2/d3",
                                             "/c/deep/d1/d2/d3/d4",
                                             "/link_dir",
                                             "/link_dir/deep",
                                             "/link_dir/deep/d1",
                                             "/link_dir/deep/d1/d2",
                                             "/link_dir/deep/d1/d2/d3",
                                             "/link_dir/deep/d1/d2/d3/d4"};
  EXPECT_EQ(FolderPaths(part), expected);
  for (const TextFolder& folder : part.folders) {
    SCOPED_TRACE(folder.path);
    EXPECT_TRUE(folder.errors.empty());
    if (folder.path.rfind("/bad", 0) == 0) continue;  // the disk has other bytes
    if (folder.path.empty()) {
      // Everything but the request's name and the listing's own files.
      std::set<std::string> names;
      for (const auto& e : folder.entries) names.insert(e.name);
      EXPECT_EQ(names.count("Vantorell.listingrequest$$1"), 0u);
      EXPECT_EQ(names.count("Vantorell.listing$$1.old"), 0u);
      fs::remove(InTree("Vantorell.listingrequest$$1"));
      fs::remove(InTree("Vantorell.listing$$1.old"));
      // The undecodable name is written in its replacement form.
      EXPECT_EQ(names.count("bad\xEF\xBF\xBD\xEF\xBF\xBD"
                            "dir"),
                1u);
      TextFolder known = folder;
      known.entries.erase(std::remove_if(known.entries.begin(), known.entries.end(),
                                         [](const auto& e) { return e.name.rfind("bad", 0) == 0; }),
                          known.entries.end());
      fs::rename(InTree("bad\xFF\xFE"
                        "dir"),
                 InTree("../bad"));
      test::ExpectEntriesMatchDisk(Tree(), known);
      fs::rename(InTree("../bad"), InTree("bad\xFF\xFE"
                                          "dir"));
      continue;
    }
    test::ExpectEntriesMatchDisk(Tree() + folder.path, folder);
  }
  const TextFolder* bad = FindFolder(part,
                                     "/bad\xEF\xBF\xBD\xEF\xBF\xBD"
                                     "dir");
  ASSERT_NE(bad, nullptr);
  ASSERT_EQ(bad->entries.size(), 1u);
  EXPECT_EQ(bad->entries[0].name, "x");
  // Attribute spot checks against the fixed Windows bits.
  const TextFolder& base = part.folders[0];
  auto attr = [&](const std::string& name) {
    for (const auto& e : base.entries) {
      if (e.name == name) return e.attr;
    }
    return 0xFFFFFFFFu;
  };
  EXPECT_EQ(attr("a"), 0x30u);
  EXPECT_EQ(attr("file.txt"), 0x20u);
  EXPECT_EQ(attr("readonly.txt"), 0x21u);
  EXPECT_EQ(attr(".hidden"), 0x22u);
  EXPECT_EQ(attr("..dd"), 0x30u);
  EXPECT_EQ(attr("fifo"), 0x100024u);
  EXPECT_EQ(attr("link_file"), 0x420u);
  EXPECT_EQ(attr("link_dir"), 0x430u);
  EXPECT_EQ(attr("dangling"), 0x420u);
  EXPECT_EQ(attr(std::string("ctl\x01\nname\x1f")), 0x20u);
  EXPECT_EQ(attr("\xC3\xA9.txt"), 0x20u);
  EXPECT_EQ(attr("e\xCC\x81.txt"), 0x20u);
  // Control characters are escaped on the name lines too, and so is the
  // first byte of a name that begins like a record line.
  const std::string raw = ReadFile(InReq("Vantorell.listing$$1"));
  EXPECT_NE(raw.find("ctl\xff!\xff*name\xff?\nA:"), std::string::npos);
  EXPECT_NE(raw.find("\n\xff"
                     "BDIR\":forged_dir\nA:"),
            std::string::npos);
  EXPECT_NE(raw.find("\n\xff"
                     "Z::END\nA:"),
            std::string::npos);
  EXPECT_NE(raw.find("\n\xff"
                     "BERR\":5\nA:"),
            std::string::npos);
  EXPECT_EQ(attr("\"DIR\":forged_dir"), 0x20u);
  EXPECT_EQ(attr(":::END"), 0x20u);
  EXPECT_EQ(attr("\"ERR\":5"), 0x20u);
  EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'),
            static_cast<long>(2 + part.folders.size() + 1 + [&] {
              size_t n = 0;
              for (const auto& f : part.folders) n += 2 * f.entries.size();
              return n;
            }()));
  EXPECT_TRUE(Activity("Done with listing request ("));
}

TEST_F(ListingTest, KeywordLinesAreTakenInOrderOnly) {
  dir_.Write("tree/t.txt", "t");
  dir_.Write("req/r.txt", "r");
  struct Case {
    std::string text;
    bool ok;
    std::vector<std::string> base_entries;  // of the listed folder
  };
  const std::string base = "BASEPATH:" + Tree() + "\n";
  const Case cases[] = {
      {base + "ZIPOK\n", true, {"t.txt"}},
      // ZIPOK first: BASEPATH is out of order and lists nothing else.
      {"ZIPOK\n" + base, true, {"r.txt"}},
      // Lower case is not the keyword; nothing is handed over.
      {base + "zipok\n", false, {}},
      {base, false, {}},
      // Lines after the last recognised keyword have no effect.
      {base + "ZIPOK\nSOMETHING\nWITHLOG\n", true, {"t.txt"}},
      {"SPLITAFTER:abc\n" + base +
           "ZIPOK\nONLYSELECTED\nFOLLOWDIRSYMLINKS\nFOLDERMASKS:\n"
           "SECURITYSINCE:x\n",
       true,
       {"t.txt"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string name = "Vantorell.listingrequest$$k" + std::to_string(++n);
    EXPECT_EQ(Run(c.text, name), c.ok);
    const std::string final_name = InReq("Vantorell.listing$$k" + std::to_string(n));
    EXPECT_EQ(test::FileExists(final_name), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(Activity("filedone = false"));
      continue;
    }
    std::vector<std::string> names;
    const TextPart part = test::ParseTextPart(ReadFile(final_name));
    for (const auto& e : part.folders[0].entries) {
      if (e.name.rfind("Vantorell.", 0) != 0) names.push_back(e.name);
    }
    EXPECT_EQ(names, c.base_entries);
    fs::remove(final_name);
  }
}

// A tree of Folders folders of Files files each below "tree/dN".
void MakeTree(test::TempDir& dir, int folders, int files) {
  for (int d = 0; d < folders; ++d) {
    for (int f = 0; f < files; ++f) {
      dir.Write("tree/d" + std::to_string(d) + "/f" + std::to_string(f), "");
    }
  }
}

TEST_F(ListingTest, SplitPartsResumeAfterTheLastCompletedFolder) {
  MinimumSplitAfter = 5;
  MakeTree(dir_, 6, 4);
  dir_.Write("tree/d2/sub/s0", "");
  dir_.Write("tree/top.txt", "");
  struct Case {
    std::string split;
    int parts;
  };
  // 5 entries a part at least: a part ends at the first folder boundary
  // past it. SPLITAFTER below the minimum is raised to it; no number means
  // the default, one part.
  const Case cases[] = {
      {"SPLITAFTER:5\n", 4}, {"SPLITAFTER:2\n", 4}, {"SPLITAFTER:x\n", 1}, {"SPLITAFTER:20\n", 2}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.split);
    const std::string id = "s" + std::to_string(++n);
    ASSERT_TRUE(
        Run(c.split + "BASEPATH:" + Tree() + "\nZIPOK\n", "Vantorell.listingrequest$$" + id));
    std::multiset<std::string> files;
    std::vector<std::string> suffixes;
    for (int p = 0;; ++p) {
      const std::string suffix =
          p == 0 ? "" : "." + std::string(p < 10 ? "00" : "0") + std::to_string(p);
      const std::string path = InReq("Vantorell.listing$$" + id + suffix);
      if (!test::FileExists(path)) break;
      suffixes.push_back(suffix);
      const TextPart part = test::ParseTextPart(ReadFile(path));
      EXPECT_EQ(part.part_end,
                test::FileExists(InReq("Vantorell.listing$$" + id + "." +
                                       (p + 1 < 10 ? "00" : "0") + std::to_string(p + 1))));
      EXPECT_EQ(part.folders[0].path, "");  // every part starts at the base folder
      for (const TextFolder& f : part.folders) {
        for (const auto& e : f.entries) {
          if ((e.attr & 0x10) == 0) files.insert(f.path + "/" + e.name);
        }
      }
      fs::remove(path);
    }
    EXPECT_EQ(static_cast<int>(suffixes.size()), c.parts);
    // Every file in exactly one part.
    EXPECT_EQ(files.size(), 6u * 4 + 2);
    for (const auto& f : files) EXPECT_EQ(files.count(f), 1u) << f;
  }
}

TEST_F(ListingTest, AResumeFolderThatVanishedSkipsNothingAfterIt) {
  MinimumSplitAfter = 5;
  MakeTree(dir_, 5, 4);
  // When the first part is zipped, its resume folder goes away.
  zips_.BeforeZip = [&] {
    if (zips_.calls.empty()) {
      ASSERT_EQ(listing_->NextPartStart, "/d0");
      fs::remove_all(InTree("d0"));
    }
  };
  ASSERT_TRUE(Run("SPLITAFTER:5\nBASEPATH:" + Tree() + "\nZIPOK\n"));
  std::set<std::string> folders;
  for (const std::string suffix : {"", ".001", ".002"}) {
    for (const TextFolder& f : Part(suffix).folders) {
      if (!f.entries.empty() && f.path != "") folders.insert(f.path);
    }
  }
  EXPECT_EQ(folders, (std::set<std::string>{"/d0", "/d1", "/d2", "/d3", "/d4"}));
}

TEST_F(ListingTest, SelectionDecidesWhichFoldersAreWalked) {
  for (const char* f : {"keep/k.txt", "keep/inner/i.txt", "skipme/s.txt", "other/o.txt",
                        "x/.wine/dosdevices/c:/w.txt"}) {
    dir_.Write(std::string("tree/") + f, "");
  }
  struct Case {
    std::string lines;
    std::vector<std::string> folders;
  };
  const std::string base = "BASEPATH:" + Tree() + "\nZIPOK\n";
  const Case cases[] = {
      {base,
       {"", "/keep", "/keep/inner", "/other", "/skipme", "/x", "/x/.wine", "/x/.wine/dosdevices"}},
      // Exclusions keep a folder's entry but not its walk.
      {base + "EXCLUDE:skip*,inner\n",
       {"", "/keep", "/other", "/x", "/x/.wine", "/x/.wine/dosdevices"}},
      // Only the selected subfolder (and the folders above it) are walked.
      {base + "SUBFOLDERS:\\keep*\n", {"", "/keep", "/keep/inner"}},
      {base + "SUBFOLDERS:\\keep\n", {"", "/keep"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    const std::string id = "m" + std::to_string(++n);
    ASSERT_TRUE(Run(c.lines, "Vantorell.listingrequest$$" + id));
    const TextPart part = Part("", "Vantorell.listing$$" + id);
    EXPECT_EQ(FolderPaths(part), c.folders);
    // Every folder's entries are listed, walked or not.
    EXPECT_EQ(part.folders[0].entries.size(), 4u);
  }
}

TEST_F(ListingTest, WithLogWritesTheListingLog) {
  dir_.Write("tree/a/f", "");
  ASSERT_TRUE(Run("BASEPATH:" + Tree() + "\nZIPOK\nWITHLOG\n"));
  EXPECT_TRUE(test::FileExists(InReq("Vantorell.listing$$1.v2")));
  const std::string log = ReadFile(InReq("Vantorell.listing$$1.log"));
  const std::string b = InReq("Vantorell.listing$$1");
  std::vector<std::string> lines;
  for (size_t at = 0; at < log.size();) {
    const size_t end = log.find('\n', at);
    lines.push_back(log.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GE(lines.size(), 18u);
  EXPECT_EQ(lines[0].rfind("REMSRV: 11.14.0 (", 0), 0u);
  EXPECT_EQ(lines[1], "LISTING: " + Tree());
  EXPECT_EQ(lines[2].rfind("RUNNING AS: ", 0), 0u);
  EXPECT_EQ(lines[3], "NEWIDXFORMAT: N");
  EXPECT_EQ(lines[4], "LOGNAME: " + b + ".log");
  EXPECT_EQ(lines[5], "TMPSINGLETHREADNAME: " + b + ".v2tmp");
  EXPECT_EQ(lines[6], "TEMPZIPNAME: " + b + ".v2tmp.zip");
  EXPECT_EQ(lines[7], "FINALZIPNAME: " + b + ".v2");
  EXPECT_EQ(lines[8], "REQ: BASEPATH:" + Tree());
  EXPECT_EQ(lines[9], "REQ: ZIPOK");
  EXPECT_EQ(lines[10], "REQ: WITHLOG");
  const std::vector<std::string> status = {
      "STATUS: Listing Complete",
      "STATUS: Starting the zipping",
      "STATUS: Size of single-thread listing file " + b + ".v2tmp before zipping: ",
      "STATUS: Zipping done of " + b + ".v2tmp",
      "STATUS: Zipping complete, zipped size=",
      "STATUS: Done with listing request ("};
  for (size_t i = 0; i < status.size(); ++i) {
    EXPECT_EQ(lines[11 + i].rfind(status[i], 0), 0u) << lines[11 + i];
  }
  EXPECT_NE(lines[16].find("allok=1, size: "), std::string::npos);
  EXPECT_EQ(lines.back(), "LOGEND.");
  EXPECT_EQ(lines.size(), 18u);

  // The same request again while its log is there: another service is at
  // work on it, and nothing is listed.
  fs::remove(InReq("Vantorell.listing$$1.v2"));
  EXPECT_FALSE(Run("BASEPATH:" + Tree() + "\nZIPOK\nWITHLOG\n"));
  EXPECT_FALSE(test::FileExists(InReq("Vantorell.listing$$1.v2")));
  EXPECT_FALSE(test::FileExists(InReq("Vantorell.listing$$1.v2tmp")));
  ASSERT_FALSE(statuses_.empty());
  EXPECT_NE(statuses_.back().find("Another remote service is already processing this request."),
            std::string::npos);
}

TEST_F(ListingTest, NamesComeFromTheRequestFileNameOnly) {
  // A request folder whose path holds the word keeps the listing beside the
  // request.
  fs::create_directories(dir_ / "My Requests");
  dir_.Write("tree/t", "");
  const std::string request =
      dir_.Write("My Requests/Vantorell.LISTINGREQUEST$$x", "BASEPATH:" + Tree() + "\nZIPOK\n");
  listing_ = NewListing();
  ASSERT_TRUE(ProcessListingRequest(*listing_, U(request), U(dir_.path() + "/My Requests/")));
  EXPECT_TRUE(test::FileExists(dir_ / "My Requests/Vantorell.LISTING$$x"));
}

TEST_F(ListingTest, PlantedLinksAreNeverWrittenThrough) {
  dir_.Write("tree/t", "");
  const std::string victim = dir_.Write("victim", "precious");
  for (const char* name : {"Vantorell.listing$$1.v2tmp", "Vantorell.listing$$1.v2tmp.zip"}) {
    fs::create_symlink(victim, InReq(name));
  }
  ASSERT_TRUE(Run("BASEPATH:" + Tree() + "\nZIPOK\nWITHLOG\n"));
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_TRUE(test::FileExists(InReq("Vantorell.listing$$1.v2")));
  // A log name taken by anything (a link too) means another service is at
  // work on the request.
  fs::create_symlink(victim, InReq("Vantorell.listing$$2.log"));
  EXPECT_FALSE(Run("BASEPATH:" + Tree() + "\nZIPOK\nWITHLOG\n", "Vantorell.listingrequest$$2"));
  EXPECT_EQ(ReadFile(victim), "precious");
}

TEST_F(ListingTest, LeftOverListingFilesGoByTheirAgeInUniversalTime) {
  // East of UTC a local cut-off would lie hours ahead and take files that
  // other listings are writing now.
  const char* saved_tz = getenv("TZ");
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  Options(1, 60);
  const std::string fresh = dir_.Write("req/Vantorell.listing.$$$.a.tmp", "");
  const std::string old = dir_.Write("req/Vantorell.listing.$$$.b.tmp", "");
  const std::string other = dir_.Write("req/other.tmp", "");
  // Special entries under that name go too (a named pipe, a link, which is
  // removed and not followed); folders never do.
  const std::string pipe = InReq("Vantorell.listing.$$$.c.tmp");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string target = dir_.Write("req/target", "kept");
  const std::string link = InReq("Vantorell.listing.$$$.d.tmp");
  fs::create_symlink(target, link);
  const std::string folder = InReq("Vantorell.listing.$$$.e");
  fs::create_directory(folder);
  const timeval two_hours_ago[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
  for (const std::string& path : {old, other, pipe, target, folder}) {
    utimes(path.c_str(), two_hours_ago);
  }
  lutimes(link.c_str(), two_hours_ago);
  const bool ok = Run("BASEPATH:" + Tree() + "\nZIPOK\n");
  if (saved_tz) {
    setenv("TZ", saved_tz, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(test::FileExists(fresh));
  EXPECT_FALSE(test::FileExists(old));
  EXPECT_TRUE(test::FileExists(other));
  EXPECT_FALSE(fs::exists(fs::symlink_status(pipe)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(ReadFile(target), "kept");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(Activity("Deleted 3 files older than 60 minute matching " + dir_.path() +
                       "/req/Vantorell.listing.$$$.*"));
}

// A client may put a named pipe under the temporary ZIP's name: the
// listing's task thread never waits on it for a writer.
bool ZipAsNamedPipe(const UnicodeString&, const UnicodeString& zip_file, const UnicodeString&) {
  return mkfifo(Utf8Encode(zip_file).c_str(), 0600) == 0;
}

TEST_F(ListingTest, ANamedPipeUnderTheZipNameHoldsNoThread) {
  MakeTree(dir_, 1, 2);
  zip_single_ = &ZipAsNamedPipe;
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::thread task([&] {
    Run("BASEPATH:" + Tree() + "\nZIPOK\n");
    ended.set_value();
  });
  const bool in_time = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!in_time) {
    // Lets a thread that waits for a writer go, so that the test can end.
    const int fd = open(InReq("Vantorell.listing$$1.v2tmp.zip").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  task.join();
  EXPECT_TRUE(in_time) << "the listing waited for a writer of the named pipe";
}

TEST_F(ListingTest, AStopEndsTheListingWithoutAFinalPart) {
  MakeTree(dir_, 3, 3);
  ServiceStopping = true;
  EXPECT_FALSE(Run("BASEPATH:" + Tree() + "\nZIPOK\nWITHLOG\n"));
  // The request stays for the next start.
  EXPECT_EQ(Files(dir_ / "req"),
            (std::vector<std::string>{"Vantorell.listing$$1.log", "Vantorell.listingrequest$$1"}));
  const std::string log = ReadFile(InReq("Vantorell.listing$$1.log"));
  EXPECT_NE(log.find("STATUS: Service stopped while creating the listing\n"), std::string::npos);
  EXPECT_NE(log.find("allok=0"), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - 8), "FAILED.\n");
}

TEST_F(ListingTest, ABaseFolderThatCannotBeReadFailsTheListing) {
  EXPECT_FALSE(Run("BASEPATH:" + dir_.path() + "/missing\nZIPOK\nWITHLOG\n"));
  const std::string log = ReadFile(InReq("Vantorell.listing$$1.log"));
  EXPECT_NE(log.find("STATUS: Listing Error 2 on top level FindFirstFile\n"), std::string::npos);
  EXPECT_NE(log.find("STATUS: Listing error, deleting temp files\n"), std::string::npos);
  EXPECT_FALSE(test::FileExists(Request()));
  EXPECT_TRUE(zips_.calls.empty());
}

}  // namespace
}  // namespace vantorell

namespace vantorell {
namespace {

struct DeepRun {
  test::ListingTest* test;
  std::string request;
  std::string folder;
  bool ok = false;
};

TEST_F(ListingTest, ADeepTreeNeedsNoDeepStack) {
  // 500 nested folders, walked by a thread with a 256 KiB stack (a task
  // thread has about 1 MB).
  std::string path = Tree();
  for (int i = 0; i < 500; ++i) {
    path += "/d";
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << i;
  }
  dir_.Write("req/Vantorell.listingrequest$$1", "BASEPATH:" + Tree() + "\nZIPOK\n");
  DeepRun run{this, Request(), dir_.path() + "/req/"};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* r = static_cast<DeepRun*>(arg);
                  const auto listing = r->test->NewListing();
                  r->ok = ProcessListingRequest(*listing, U(r->request), U(r->folder));
                  return nullptr;
                },
                &run),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(run.ok);
  const TextPart part = Part("");
  ASSERT_EQ(part.folders.size(), 501u);
  EXPECT_EQ(part.folders.back().path.size(), 500u * 2);
}

}  // namespace
}  // namespace vantorell

namespace vantorell {
namespace {

TEST_F(ListingTest, ABasePathThatIsNotUtf8IsListed) {
  dir_.Write("tree/bad\xFF/inside.txt", "x");
  ASSERT_TRUE(Run("BASEPATH:" + Tree() + "/bad\xFF\nZIPOK\n"));
  const TextPart part = Part("");
  ASSERT_EQ(part.folders.size(), 1u);
  ASSERT_EQ(part.folders[0].entries.size(), 1u);
  EXPECT_EQ(part.folders[0].entries[0].name, "inside.txt");
}

// The text of a zipped part is deflated while the walk writes it: the ZIP
// holds exactly the text the stand-in zipper is handed as a file, in one
// entry under the final name, for a part of one deflate piece and of
// several; the working file is gone.
TEST_F(ListingTest, AZippedTextPartHoldsTheTextItsWalkWrote) {
  struct Case {
    const char* what;
    int folders;
    int files;
  };
  const ZipSingleFileFunc stand_in = zip_single_;
  int n = 0;
  for (const Case& c : {Case{"one piece", 3, 700}, Case{"several pieces", 4, 1200}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Tree());
    // Long names of words in varied order, as real trees have them.
    static const char* const kWords[] = {"report", "draft", "final", "2026", "photos", "backup",
                                         "invoice", "notes", "client", "archive", "old", "data"};
    std::mt19937 random(5);
    for (int d = 0; d < c.folders; ++d) {
      for (int f = 0; f < c.files; ++f) {
        std::string name;
        while (name.size() < 120) name += std::string(kWords[random() % 12]) + "_";
        dir_.Write("tree/d" + std::to_string(d) + "/" + name + std::to_string(f), "");
      }
    }
    const std::string request = "BASEPATH:" + Tree() + "\nZIPOK\n";
    zip_single_ = stand_in;
    const std::string plain = "Vantorell.listing$$" + std::to_string(++n);
    ASSERT_TRUE(Run(request, "Vantorell.listingrequest$$" + std::to_string(n)));
    const std::string text = ReadFile(InReq(plain));  // the stand-in copies the part
    zip_single_ = &ZipSingleFile;
    const std::string zipped = "Vantorell.listing$$" + std::to_string(++n);
    ASSERT_TRUE(Run(request, "Vantorell.listingrequest$$" + std::to_string(n)));
    const auto entries = test::ZipEntries(InReq(zipped));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, zipped);
    EXPECT_EQ(entries[0].second, text);
    const bool one_piece = text.size() <= TZFParallelDeflater::kPieceSize;
    EXPECT_EQ(one_piece, c.files < 1000);
    EXPECT_FALSE(test::FileExists(InReq("Vantorell.listing$$" + std::to_string(n) + ".tmp")));
  }
}

// The part file gives the deflater its text in whole pieces: the file holds
// every line, and the deflated stream is the very one the deflater makes of
// the same text appended in one go, whatever the lines and flushes.
TEST_F(ListingTest, ATextPartGivesItsDeflaterTheTextItWrites) {
  constexpr size_t kPiece = static_cast<size_t>(TZFDeflateAhead::kPieceSize);
  struct Case {
    const char* what;
    size_t lines;
    std::function<size_t(size_t)> length;  // of line N, without its LF
    size_t flush_every;                    // 0: never
    size_t stop_copying_at;                // 0: never
  };
  const std::vector<Case> cases = {
      {"one short piece", 300, [](size_t n) { return 20 + n % 50; }, 0, 0},
      {"lines across piece borders", 40000, [](size_t n) { return 10 + n * 7 % 90; }, 0, 0},
      {"periodic flushes", 40000, [](size_t n) { return 10 + n * 7 % 90; }, 997, 0},
      {"ends on a piece border", 2 * kPiece / 64, [](size_t) { return size_t{63}; }, 5000, 0},
      {"a line longer than a piece", 9,
       [&](size_t n) { return n == 4 ? kPiece + kPiece / 3 : size_t{100000}; }, 0, 0},
      {"copying stops midway", 40000, [](size_t n) { return 10 + n * 7 % 90; }, 0, 15000},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = InReq("text" + std::to_string(++k) + ".tmp");
    TZFDeflateAhead ahead(9, 3, int64_t{1} << 30);
    TListingTextFile file;
    ASSERT_EQ(file.Create(path), 0);
    file.CopyTo(&ahead);
    std::string text;
    for (size_t n = 0; n < c.lines; ++n) {
      if (c.stop_copying_at != 0 && n == c.stop_copying_at) file.CopyTo(nullptr);
      std::string line(c.length(n), static_cast<char>('a' + n % 26));
      line += std::to_string(n);
      text += line + "\n";
      if (n % 2 == 0) {
        file.WriteLine(line);
      } else {
        file.LineBuffer().append(line);
        file.CommitLine();
      }
      if (c.flush_every != 0 && n % c.flush_every == 0) {
        ASSERT_EQ(file.Flush(), 0);
      }
    }
    ASSERT_EQ(file.Close(), 0);
    EXPECT_TRUE(ReadFile(path) == text) << "the part file differs";
    if (c.stop_copying_at != 0) continue;
    ASSERT_TRUE(ahead.Finish());
    TZFDeflateAhead whole(9, 3, int64_t{1} << 30);
    whole.Append(text.data(), text.size());
    ASSERT_TRUE(whole.Finish());
    EXPECT_EQ(ahead.Size(), static_cast<int64_t>(text.size()));
    EXPECT_EQ(ahead.Crc(), whole.Crc());
    EXPECT_TRUE(ahead.Output() == whole.Output()) << "the deflated stream differs";
  }
}

// The zipper stores the text deflated during the walk only while the part
// file is the one the walk wrote, untouched since it was closed.
TEST_F(ListingTest, APartFileTellsWhetherItChangedSinceItWasClosed) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    bool unchanged;
  };
  const auto set_mtime = [](const std::string& path) {
    const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const std::vector<Case> cases = {
      {"untouched", [](const std::string&) {}, true},
      {"a line appended", [](const std::string& p) { std::ofstream(p, std::ios::app) << "x\n"; },
       false},
      {"replaced by a copy",
       [](const std::string& p) {
         fs::copy_file(p, p + ".copy");
         fs::rename(p + ".copy", p);
       },
       false},
      {"its time changed", set_mtime, false},
      {"replaced by a link",
       [](const std::string& p) {
         fs::rename(p, p + ".moved");
         fs::create_symlink(p + ".moved", p);
       },
       false},
      {"deleted", [](const std::string& p) { fs::remove(p); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = InReq("part" + std::to_string(++n) + ".tmp");
    TListingTextFile file;
    ASSERT_EQ(file.Create(path), 0);
    file.WriteLine("\"VER\":1.5");
    EXPECT_FALSE(file.Unchanged(path)) << "still open";
    ASSERT_EQ(file.Close(), 0);
    c.change(path);
    EXPECT_EQ(file.Unchanged(path), c.unchanged);
  }
}

TEST_F(ListingTest, ListingFilesAreReachedBeneathTheirFolderNeverThroughALink) {
  const std::string victim = dir_.Write("victim", "precious");
  const std::string link = InReq("planted.log");
  fs::create_symlink(victim, link);
  struct stat st {};
  ASSERT_TRUE(ListingFileStatus(link, st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(OpenListingFileForReading(link), -1);
  EXPECT_EQ(errno, ELOOP);
  const int fd = CreateListingFile(link);  // the link goes, a new file comes
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "new", 3), 3);
  close(fd);
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_EQ(ReadFile(link), "new");
  const int reader = OpenListingFileForReading(link);
  EXPECT_GE(reader, 0);
  close(reader);
  fs::remove(link);
  fs::create_symlink(victim, link);
  EXPECT_TRUE(DeleteListingFile(link));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_TRUE(DeleteListingFile(InReq("missing.log")));  // gone already counts
  // A folder in the way stays and fails the creation; no name is no file.
  fs::create_directory(InReq("folder.log"));
  EXPECT_EQ(CreateListingFile(InReq("folder.log")), -1);
  EXPECT_TRUE(fs::is_directory(InReq("folder.log")));
  for (const std::string& none : {std::string(), InReq("")}) {
    EXPECT_FALSE(ListingFileStatus(none, st));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(CreateListingFile(none), -1);
    EXPECT_EQ(errno, ENOENT);
  }
}

}  // namespace
}  // namespace vantorell
