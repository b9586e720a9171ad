// Listing requests end to end: the service program (its request-test build:
// waits twenty times shorter, parts of at least 10 entries) answers listing
// requests dropped into its request folder with the ZIPs the client
// fetches, read back with Python's zipfile.
#ifdef VANTORELL_REQUEST_PROGRAM

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "listing_test_support.h"
#include "support/http_client.h"
#include "support/program_process.h"
#include "support/settings_file.h"
#include "support/wait_until.h"
#include "support/zip_entries.h"

namespace vantorell {
namespace {

namespace fs = std::filesystem;
using test::FileExists;
using test::NowMs;
using test::ReadFile;
using test::TextFolder;
using test::TextPart;

// Listings of large trees take longer than the other requests.
template <typename Predicate>
bool WaitUntil(Predicate done, int timeout_ms = 90000) {
  return test::WaitUntil(done, timeout_ms);
}

class ListingE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "temp");
    fs::create_directories(dir_ / "requests");
    fs::create_directories(dir_ / "tree");
    dir_.Write("home/.Vantorell/VantorellRemoteService.xml",
               test::SettingsFileText(
                   test::TextSetting("WatchFoldersForChecksumming", dir_ / "requests" + "\n") +
                   test::TextSetting("RemoteServiceFlag", "65536")));
  }
  void Start() {
    service_ = std::make_unique<test::ProgramProcess>(
        VANTORELL_REQUEST_PROGRAM, std::vector<std::string>{}, dir_ / "home", dir_ / "temp");
  }
  // "q" on the console; the exit code.
  int Stop() { return service_->Quit(); }
  // Writes a request as a client does: under "$$$" first, then renamed.
  std::string Drop(const std::string& name, const std::string& text) {
    const std::string pending = dir_.Write("requests/$$$" + name, text);
    const std::string path = dir_ / ("requests/" + name);
    fs::rename(pending, path);
    return path;
  }
  std::string InRequests(const std::string& name) const { return dir_ / ("requests/" + name); }
  std::string Tree() const { return dir_ / "tree"; }
  // The one entry of a part's ZIP, which must be stored under the part's
  // own file name.
  TextPart ZippedPart(const std::string& name) {
    const auto entries = test::ZipEntries(InRequests(name));
    EXPECT_EQ(entries.size(), 1u) << name;
    if (entries.empty()) return TextPart();
    EXPECT_EQ(entries[0].first, name);
    return test::ParseTextPart(entries[0].second);
  }

  test::TempDir dir_;
  std::unique_ptr<test::ProgramProcess> service_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

TEST_F(ListingE2ETest, TextListingIsHandedOverAsItsZip) {
  dir_.Write("tree/NFC \xC3\xA9t\xC3\xA9/n", "1");
  dir_.Write("tree/NFD e\xCC\x81te\xCC\x81/n", "22");
  dir_.Write(std::string("tree/ctl\ttab\x7f"), "c");
  fs::create_directories(Tree() + "/empty");
  fs::create_directories(Tree() + "/deep/1/2/3/4/5/6/7/8/9");
  dir_.Write("tree/deep/1/2/3/4/5/6/7/8/9/bottom", "b");
  dir_.Write("tree/ro", "r");
  chmod((Tree() + "/ro").c_str(), 0444);
  ASSERT_EQ(mkfifo((Tree() + "/fifo").c_str(), 0600), 0);
  fs::create_symlink("ro", Tree() + "/to_file");
  fs::create_symlink("deep/1", Tree() + "/to_folder");
  // Two links that lead into each other's folders: a loop.
  fs::create_directories(Tree() + "/x");
  fs::create_directories(Tree() + "/y");
  fs::create_symlink("../y", Tree() + "/x/to_y");
  fs::create_symlink("../x", Tree() + "/y/to_x");
  Start();
  const std::string request =
      Drop("Vantorell.listingrequest$$e2e", "BASEPATH:" + Tree() + "\nZIPOK\nWITHLOG\n");
  ASSERT_TRUE(WaitUntil([&] { return !FileExists(request); })) << service_->Output();

  // One run: the answered request is not taken up again in later cycles. A
  // request dropped now is answered in a later cycle than the listing.
  const std::string later = Drop("Vantorell.generalrequest$$later", "XXXX:x\n");
  ASSERT_TRUE(WaitUntil([&] { return !FileExists(later); })) << service_->Output();
  const std::string page = test::HttpGet(service_->WaitUntilRunning(60000), "/").body;
  size_t runs = 0;
  for (size_t at = 0;
       (at = page.find("Processing Request File " + request, at)) != std::string::npos; ++at) {
    ++runs;
  }
  EXPECT_EQ(runs, 2u) << page;  // "Processing ..." and "Completed OK Processing ..."
  EXPECT_NE(page.find("Completed OK Processing Request File " + request), std::string::npos);

  const TextPart part = ZippedPart("Vantorell.listing$$e2e.v2");
  EXPECT_FALSE(part.part_end);
  std::vector<std::string> folders;
  for (const TextFolder& f : part.folders) {
    folders.push_back(f.path);
    EXPECT_TRUE(f.errors.empty()) << f.path;
    test::ExpectEntriesMatchDisk(Tree() + f.path, f);
  }
  const std::vector<std::string> expected = {"",
                                             "/deep",
                                             "/deep/1",
                                             "/deep/1/2",
                                             "/deep/1/2/3",
                                             "/deep/1/2/3/4",
                                             "/deep/1/2/3/4/5",
                                             "/deep/1/2/3/4/5/6",
                                             "/deep/1/2/3/4/5/6/7",
                                             "/deep/1/2/3/4/5/6/7/8",
                                             "/deep/1/2/3/4/5/6/7/8/9",
                                             "/empty",
                                             "/NFC \xC3\xA9t\xC3\xA9",
                                             "/NFD e\xCC\x81te\xCC\x81",
                                             "/to_folder",
                                             "/to_folder/2",
                                             "/to_folder/2/3",
                                             "/to_folder/2/3/4",
                                             "/to_folder/2/3/4/5",
                                             "/to_folder/2/3/4/5/6",
                                             "/to_folder/2/3/4/5/6/7",
                                             "/to_folder/2/3/4/5/6/7/8",
                                             "/to_folder/2/3/4/5/6/7/8/9",
                                             "/x",
                                             "/x/to_y",
                                             "/y",
                                             "/y/to_x"};
  EXPECT_EQ(folders, expected);
  // Nothing but the ZIP and the log is left beside the request.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_ / "requests")) left.insert(e.path().filename());
  EXPECT_EQ(left,
            (std::set<std::string>{"Vantorell.listing$$e2e.v2", "Vantorell.listing$$e2e.log"}));

  const std::vector<std::string> log = Lines(ReadFile(InRequests("Vantorell.listing$$e2e.log")));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "REMSRV: 11.14.0 (VantorellRemoteServiceRequestTest)");
  EXPECT_EQ(log.back(), "LOGEND.");
  // The global service log holds the same listing in groups, each first
  // line time-stamped.
  const std::vector<std::string> global = Lines(ReadFile(dir_ / "temp/vantorellremserv.log"));
  ASSERT_GE(global.size(), 10u);
  EXPECT_NE(global[0].find("VantorellRemoteServiceRequestTest Started at "), std::string::npos);
  const auto stamped = [](const std::string& line, const std::string& text) {
    return line.size() > text.size() &&
           line.compare(line.size() - text.size(), text.size(), text) == 0 && line[0] >= '0' &&
           line[0] <= '9';
  };
  EXPECT_TRUE(stamped(global[1], " REMSRV: 11.14.0 (VantorellRemoteServiceRequestTest)"))
      << global[1];
  EXPECT_EQ(global[2], "LISTING: " + Tree());
  EXPECT_EQ(global[3], "NEWIDXFORMAT: N");
  EXPECT_TRUE(stamped(global[6], " TEMPZIPNAME: " + InRequests("Vantorell.listing$$e2e.v2tmp.zip")))
      << global[6];
  EXPECT_EQ(global[7], "FINALZIPNAME: " + InRequests("Vantorell.listing$$e2e.v2"));
  EXPECT_TRUE(stamped(global[11], " STATUS: Listing Complete")) << global[11];
  EXPECT_EQ(global.back(), "LOGEND.");
  EXPECT_EQ(Stop(), 0);
}

TEST_F(ListingE2ETest, SplitPartsAndTheIndexedFormat) {
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 4; ++f)
      dir_.Write("tree/d" + std::to_string(d) + "/f" + std::to_string(f), "");
  }
  Start();
  const std::string split =
      Drop("Vantorell.listingrequest$$s", "SPLITAFTER:12\nBASEPATH:" + Tree() + "\nZIPOK\n");
  const std::string indexed = Drop("Vantorell.listingrequest$$i",
                                   "BASEPATH:" + Tree() + "\nZIPOK\nWITHSECURITY(ONLYFOLDERS)\n");
  ASSERT_TRUE(WaitUntil([&] { return !FileExists(split) && !FileExists(indexed); }))
      << service_->Output();

  // Base folder 6 + d0 4 + d1 4 = 14: the first part ends after /d1, and so
  // on; every file in one part only.
  std::multiset<std::string> files;
  const std::vector<std::string> names = {"Vantorell.listing$$s", "Vantorell.listing$$s.001",
                                          "Vantorell.listing$$s.002"};
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const TextPart part = ZippedPart(names[i]);
    EXPECT_EQ(part.part_end, i + 1 < names.size());
    for (const TextFolder& f : part.folders) {
      for (const auto& e : f.entries) {
        if ((e.attr & 0x10) == 0) files.insert(f.path + "/" + e.name);
      }
    }
  }
  EXPECT_FALSE(FileExists(InRequests("Vantorell.listing$$s.003")));
  EXPECT_EQ(files.size(), 24u);
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), 24u);

  test::IndexedListing listing;
  for (const auto& [name, data] : test::ZipEntries(InRequests("Vantorell.listing$$i"))) {
    listing.order.push_back(name);
    listing.files[name] = data;
  }
  test::CheckIndexedListing(listing, "Vantorell.listing$$i", Tree());
  EXPECT_EQ(Stop(), 0);
}

TEST_F(ListingE2ETest, AStopDuringALargeListingLeavesNoPart) {
  // Twenty levels, each reached through its folder and two links to it: the
  // walk follows every one of them (none leads back up), 3^20 folders in
  // all, so it is still running whenever the stop arrives.
  std::string level = Tree();
  for (int i = 0; i < 20; ++i) {
    fs::create_directories(level + "/n");
    fs::create_symlink("n", level + "/l1");
    fs::create_symlink("n", level + "/l2");
    level += "/n";
  }
  Start();
  Drop("Vantorell.listingrequest$$big", "BASEPATH:" + Tree() + "\nZIPOK\nWITHLOG\n");
  // The working file appears just before the walk begins.
  const std::string working = InRequests("Vantorell.listing$$big.v2tmp");
  ASSERT_TRUE(WaitUntil([&] { return FileExists(working) && fs::file_size(working) > 100000; }))
      << service_->Output();
  const int64_t stop_at = NowMs();
  EXPECT_EQ(Stop(), 0);
  EXPECT_LT(NowMs() - stop_at, 20000);
  EXPECT_FALSE(FileExists(InRequests("Vantorell.listing$$big.v2")));
  EXPECT_FALSE(FileExists(working));
  const std::string log = ReadFile(InRequests("Vantorell.listing$$big.log"));
  EXPECT_NE(log.find("STATUS: Service stopped while creating the listing\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.substr(log.size() - 8), "FAILED.\n");
}

}  // namespace
}  // namespace vantorell

#endif  // VANTORELL_REQUEST_PROGRAM
