// Listing requests in the indexed format: the records of the part files,
// the index, the extra scanning threads, and failures that must not leave a
// complete-looking listing.
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "foundation/checksum32.h"
#include "listing_test_support.h"
#include "seams/service_seams.h"
#include "service/remote_service.h"
#include "service/remote_zip.h"
#include "support/file_size_limit.h"
#include "system/mask_lists.h"

namespace vantorell {
namespace {

namespace fs = std::filesystem;
using test::ListingTest;
using test::ReadFile;

// A tree of Folders folders, each with a subfolder, Files files in both.
void MakeWideTree(test::TempDir& dir, int folders, int files) {
  for (int d = 0; d < folders; ++d) {
    for (int f = 0; f < files; ++f) {
      const std::string base = "tree/d" + std::to_string(d);
      // The size follows the index: with 6 files, f0 is empty and f5 holds 5 bytes, so the sizes
      // in a listing differ from file to file. The files under sub are all empty.
      dir.Write(base + "/f" + std::to_string(f), std::string(static_cast<size_t>(f), 'x'));
      dir.Write(base + "/sub/g" + std::to_string(f), "");
    }
  }
}

// Joins two sources: the contents come from the finished ZIP, the order from the source list of
// the newest recorded zip call. Use it only after a run that reached the list zipper, because
// back() on an empty call list is undefined.
test::IndexedListing ReadIndexed(test::ZipRecorder& zips, const std::string& final_name) {
  test::IndexedListing listing;
  listing.files = test::ReadZipList(final_name);
  for (const std::string& source : zips.calls.back().sources) {
    // Only the file name is kept, so that it matches the keys in the ZIP. A source without a slash
    // stays whole, since npos + 1 wraps to 0.
    listing.order.push_back(source.substr(source.rfind('/') + 1));
  }
  return listing;
}

TEST_F(ListingTest, IndexedListingOfOneFolder) {
  dir_.Write("tree/only.txt", "12345");
  ASSERT_TRUE(Run("BASEPATH:" + Tree() + "\nZIPOK\nNEWINDEXEDFORMAT\n"));
  const test::IndexedListing listing = ReadIndexed(zips_, InReq("Vantorell.listing$$1"));
  // The index is expected after the part, as the last source handed to the zipper.
  EXPECT_EQ(listing.order, (std::vector<std::string>{"Vantorell.listing$$1-thread!1.bin",
                                                     "Vantorell.listing$$1-index.bin"}));
  EXPECT_EQ(test::CheckIndexedListing(listing, "Vantorell.listing$$1", Tree()), 1u);
  // The explicit length is needed because the expected bytes contain zeros; without it the string
  // would end at the first one and be empty.
  EXPECT_EQ(listing.files.at("Vantorell.listing$$1-index.bin"),
            std::string("\0\0\x14\0\0\0\x01", 7));
  // The part files were zipped and removed.
  EXPECT_EQ(Files(dir_ / "req"),
            (std::vector<std::string>{"Vantorell.listing$$1", "Vantorell.listingrequest$$1"}));
}

TEST_F(ListingTest, ExtraThreadsWalkSubfoldersIntoPartsOfTheirOwn) {
  MakeWideTree(dir_, 40, 6);
  // The target is resolved from the folder that holds the link, so d3/sub/up leads to d3, and a
  // walk without a loop check would go round through d3/sub/up/sub/up.
  fs::create_symlink("..", InTree("d3/sub/up"));  // a loop into the base folder
  for (int threads : {1, 5}) {
    SCOPED_TRACE(threads);
    Options(threads);
    zips_.calls.clear();
    // Each round gets an id of its own, t1 and then t5, so that the files of the first round can't
    // be taken for those of the second.
    const std::string id = "t" + std::to_string(threads);
    // There is no NEWINDEXEDFORMAT line here: the security option alone has to select the indexed
    // format, which the log confirms below with NEWIDXFORMAT: Y.
    ASSERT_TRUE(Run("BASEPATH:" + Tree() + "\nZIPOK\nWITHSECURITY(ALLITEMS)\nWITHLOG\n",
                    "Vantorell.listingrequest$$" + id));
    const std::string base = "Vantorell.listing$$" + id;
    const test::IndexedListing listing = ReadIndexed(zips_, InReq(base + ".v2"));
    const size_t parts = test::CheckIndexedListing(listing, base, Tree());
    if (threads == 1) {
      EXPECT_EQ(parts, 1u);
    } else {
      // Up to five extra threads (numbers 2 to 6); a machine that keeps the
      // task thread ahead may leave some unused.
      EXPECT_LE(parts, 6u);
      EXPECT_GT(parts, 1u);
    }
    const std::string log = ReadFile(InReq(base + ".log"));
    EXPECT_NE(log.find("NEWIDXFORMAT: Y\nTHREADS: " + std::to_string(threads) + "\n"),
              std::string::npos);
    // The count covers the part files and the index, so one thread gives FileCount=2. The first
    // file named is the part with number 1.
    EXPECT_NE(log.find("STATUS: Listing Complete, Index Saved\nSTATUS: FileCount=" +
                       std::to_string(parts + 1) + "\nFILE: " + InReq(base + "-thread!1.bin")),
              std::string::npos);
    EXPECT_EQ(log.substr(log.size() - 8), "LOGEND.\n");
    // Both counters must be back at zero when the run returns; a higher value would mean that a
    // walk or an extra thread is still counted as active.
    EXPECT_EQ(listing_->ExtraThreadsCreated.load(), 0);
    EXPECT_EQ(ListingWalksRunning.load(), 0);
  }
}

TEST_F(ListingTest, AFullDiskFailsTheListingInEveryFormat) {
  // 60 folders with 20 files at two levels make 2,400 files, meant to push the listing's output
  // past the 16384 bytes allowed below.
  MakeWideTree(dir_, 60, 20);
  struct Case {
    const char* format;
    int threads;
  };
  const Case cases[] = {{"", 1}, {"NEWINDEXEDFORMAT\n", 1}, {"NEWINDEXEDFORMAT\n", 5}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + std::to_string(c.threads));
    Options(c.threads);
    const std::string id = "f" + std::to_string(++n);
    bool ok;
    {
      // The inner block confines the limit to the run, so that it no longer applies when the
      // checks start.
      test::FileSizeLimit limit(16384);
      ok = Run("BASEPATH:" + Tree() + "\nZIPOK\n" + c.format, "Vantorell.listingrequest$$" + id);
    }
    EXPECT_FALSE(ok);
    // The write failure has to be noticed before zipping; a part cut short must not reach the
    // zipper.
    EXPECT_TRUE(zips_.calls.empty());
    // Nothing is left: no part, no final name; the request is gone.
    EXPECT_TRUE(Files(dir_ / "req").empty()) << Files(dir_ / "req").size();
    EXPECT_EQ(ListingWalksRunning.load(), 0);
  }
}

TEST_F(ListingTest, AnIndexedBaseFolderThatIsMissingIsTriedThreeTimes) {
  EXPECT_FALSE(Run("BASEPATH:" + dir_.path() + "/missing\nZIPOK\nNEWINDEXEDFORMAT\nWITHLOG\n"));
  const std::string log = ReadFile(InReq("Vantorell.listing$$1.log"));
  size_t tries = 0;
  // Stepping one character past each hit keeps the same message from being counted twice.
  for (size_t at = 0;
       (at = log.find("Listing Error 2 on top level FindFirstFile", at)) != std::string::npos;
       ++at) {
    ++tries;
  }
  EXPECT_EQ(tries, 3u);
  EXPECT_NE(log.find("STATUS: About to retry the listing in 5 seconds\nSTATUS: Now retrying"),
            std::string::npos);
  // Three tries have two waits between them, 5 and then 10 seconds. The third failure is final, so
  // no wait of 15 seconds may be announced.
  EXPECT_NE(log.find("STATUS: About to retry the listing in 10 seconds\n"), std::string::npos);
  EXPECT_EQ(log.find("in 15 seconds"), std::string::npos);
  EXPECT_EQ(Files(dir_ / "req"), (std::vector<std::string>{"Vantorell.listing$$1.log"}));
}

TEST_F(ListingTest, PlantedLinksAtIndexedFilesAreReplaced) {
  MakeWideTree(dir_, 8, 2);
  Options(3);
  const std::string victim = dir_.Write("victim", "precious");
  for (const char* name : {"Vantorell.listing$$1-thread!1.bin", "Vantorell.listing$$1-thread!2.bin",
                           "Vantorell.listing$$1-index.bin"}) {
    // The links must exist before the run. If the listing opened these names and wrote through
    // them, the text in victim would be overwritten.
    fs::create_symlink(victim, InReq(name));
  }
  ASSERT_TRUE(Run("BASEPATH:" + Tree() + "\nZIPOK\nNEWINDEXEDFORMAT\n"));
  EXPECT_EQ(ReadFile(victim), "precious");
  test::CheckIndexedListing(ReadIndexed(zips_, InReq("Vantorell.listing$$1")),
                            "Vantorell.listing$$1", Tree());
}

// The real zipper, after the listing's file at Which was removed (as a
// clean-up or another program may do).
int remove_before_zip = -1;
bool ZipAfterRemovingThePart(const UnicodeString& source, const UnicodeString& zip_file,
                             const UnicodeString& stored_name) {
  fs::remove(Utf8Encode(source));
  return ZipSingleFile(source, zip_file, stored_name);
}
bool ZipListAfterRemovingAPart(TThreadsafeStringList& files, const UnicodeString& zip_file) {
  // A negative index picks the last file, which is the index file; 0 picks the main part.
  fs::remove(files.Get(remove_before_zip < 0 ? files.GetCount() - 1 : remove_before_zip));
  return ZipFileList(files, zip_file);
}

// The walk tells the service seam about every folder it has read: the
// stand-ins fail there in any thread but the task thread, or stop the
// service in the middle of the walk.
std::thread::id task_thread;
void FailInExtraThreads(const char*) {
  // The exception starts outside the task thread, yet its text is expected in the listing log, so
  // it has to be carried over to the thread that runs the request. task_thread must be set before
  // this hook is armed.
  if (std::this_thread::get_id() != task_thread) throw std::runtime_error("walk broke down");
}
// The flag stays set after the first folder read until the test clears it.
void StopMidWalk(const char*) { ServiceStopping = true; }

TEST_F(ListingTest, AListingThatIsNotWholeIsNeverHandedOver) {
  MakeWideTree(dir_, 12, 3);
  struct Case {
    const char* what;
    const char* format;
    int threads;
    std::function<void()> arm;
    const char* why;  // in the listing log
    bool stopped;     // the request stays for the next start
  };
  const Case cases[] = {
      {"text part removed before zipping", "", 1,
       [this] { zip_single_ = &ZipAfterRemovingThePart; }, "STATUS: Zipping EXCEPTION ", false},
      {"main part removed before zipping", "NEWINDEXEDFORMAT\n", 1,
       [this] {
         remove_before_zip = 0;
         zip_list_ = &ZipListAfterRemovingAPart;
       },
       "STATUS: Zipping EXCEPTION ", false},
      {"index removed before zipping", "NEWINDEXEDFORMAT\n", 4,
       [this] {
         remove_before_zip = -1;
         zip_list_ = &ZipListAfterRemovingAPart;
       },
       "STATUS: Zipping EXCEPTION ", false},
      {"an extra thread fails", "NEWINDEXEDFORMAT\n", 4,
       [] { SetListingFolderReadHookForTesting(&FailInExtraThreads); },
       "STATUS: EXCEPTION: walk broke down\n", false},
      {"stop mid-walk, text", "", 1, [] { SetListingFolderReadHookForTesting(&StopMidWalk); },
       "STATUS: Service stopped while creating the listing\n", true},
      {"stop mid-walk, indexed", "NEWINDEXEDFORMAT\n", 4,
       [] { SetListingFolderReadHookForTesting(&StopMidWalk); },
       "STATUS: Service stopped while creating the listing\n", true},
  };
  const ZipSingleFileFunc stand_in_single = zip_single_;
  const ZipFileListFunc stand_in_list = zip_list_;
  // Run is called from this thread, which makes it the task thread that the failing hook spares.
  task_thread = std::this_thread::get_id();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options(c.threads);
    const std::string id = std::to_string(++n);
    const std::string request = "Vantorell.listingrequest$$" + id;
    const std::string log = "Vantorell.listing$$" + id + ".log";
    const std::string text = "BASEPATH:" + Tree() + "\nZIPOK\n" + c.format + "WITHLOG\n";
    c.arm();
    const bool ok = Run(text, request);
    // Hook, stop flag and zippers are put back before the checks, so that neither the next case
    // nor the repeated request below inherits them.
    SetListingFolderReadHookForTesting(nullptr);
    ServiceStopping = false;
    zip_single_ = stand_in_single;
    zip_list_ = stand_in_list;
    EXPECT_FALSE(ok);
    // No final ZIP and none of the listing's files: only the log saying
    // why, and, after a stop, the request for the next start.
    std::vector<std::string> left{log};
    // The log stays first in name order, because '$' sorts before the 'r' of "request".
    if (c.stopped) left.push_back(request);
    EXPECT_EQ(Files(dir_ / "req"), left);
    const std::string written = ReadFile(InReq(log));
    EXPECT_NE(written.find(c.why), std::string::npos) << written;
    EXPECT_EQ(written.substr(written.size() - 8), "FAILED.\n");
    EXPECT_EQ(ListingWalksRunning.load(), 0);
    if (c.stopped) {
      // The next start answers the request whole.
      zips_.calls.clear();
      // A new listing object plays the restarted service. The request is then processed from the
      // file left in the folder instead of being written again, which shows that it survived the
      // stop intact.
      listing_ = NewListing();
      EXPECT_TRUE(ProcessListingRequest(*listing_, U(InReq(request)), U(dir_.path() + "/req/")));
      EXPECT_TRUE(test::FileExists(InReq("Vantorell.listing$$" + id + ".v2")));
      // The folder is emptied after each case, since the next one compares its whole contents.
      fs::remove(InReq("Vantorell.listing$$" + id + ".v2"));
      fs::remove(InReq(request));
    }
    fs::remove(InReq(log));
  }
}

}  // namespace
}  // namespace vantorell
