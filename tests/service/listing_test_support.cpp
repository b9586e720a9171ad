/*
 * Runs listing requests in a temporary request folder with zipping and sleeping replaced, and
 * compares what comes out with the tree on disk. SetUp swaps process-wide settings and hooks for
 * the test's own, and TearDown puts them back. The zipper replacements are plain functions, so
 * they reach the running fixture through the global zip_recorder, just as the report callbacks do
 * through current_. A file list is packed into a simple container that ReadZipList unpacks, giving
 * the named files that CheckIndexedListing examines.
 */
#include "listing_test_support.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "service/remote_service.h"

namespace vantorell::test {

namespace fs = std::filesystem;

// Points at the fixture's zips_ from SetUp to TearDown and is null otherwise; the fake zippers use
// it unchecked, so they must run within that span.
ZipRecorder* zip_recorder = nullptr;

namespace {

std::atomic<int> sleeps{0};
void CountSleep(int64_t) { ++sleeps; }

bool FakeZipSingleFile(const UnicodeString& source, const UnicodeString& zip_file,
                       const UnicodeString& stored_name) {
  // The hook comes before the fail check and the recording: it can still set fail, and it sees an
  // empty calls list during the first zip.
  if (zip_recorder->BeforeZip) zip_recorder->BeforeZip();
  if (zip_recorder->fail) return false;
  zip_recorder->calls.push_back(
      ZipCall{{Utf8Encode(source)}, Utf8Encode(zip_file), Utf8Encode(stored_name)});
  std::ofstream out(Utf8Encode(zip_file), std::ios::binary | std::ios::trunc);
  out << ReadFile(Utf8Encode(source));
  return static_cast<bool>(out);
}

bool FakeZipFileList(TThreadsafeStringList& files, const UnicodeString& zip_file) {
  if (zip_recorder->BeforeZip) zip_recorder->BeforeZip();
  if (zip_recorder->fail) return false;
  ZipCall call{{}, Utf8Encode(zip_file), {}};
  std::ofstream out(call.zip_file, std::ios::binary | std::ios::trunc);
  for (int32_t i = 0; i < files.GetCount(); ++i) {
    const std::string path = files.Get(i);
    call.sources.push_back(path);
    // A source that is gone is packed with size 0 and doesn't fail the call, so in the container
    // it looks like an empty file.
    const std::string data = FileExists(path) ? ReadFile(path) : std::string();
    // The size ahead of the data lets binary content hold line feeds: /r/a.bin containing hi
    // becomes a.bin, LF, 2, LF, hi. Folders are dropped, so sources need distinct file names to be
    // told apart later.
    out << path.substr(path.rfind('/') + 1) << '\n' << data.size() << '\n' << data;
  }
  zip_recorder->calls.push_back(call);
  return static_cast<bool>(out);
}

}  // namespace

// Walks the container entry by entry, relying on the exact form FakeZipFileList writes. For a.bin,
// LF, 2, LF, hi the line feeds are at 5 and 7, so the data starts at 8 and the next entry at 10,
// here the end.
std::map<std::string, std::string> ReadZipList(const std::string& container) {
  const std::string data = ReadFile(container);
  std::map<std::string, std::string> files;
  size_t at = 0;
  while (at < data.size()) {
    const size_t name_end = data.find('\n', at);
    const size_t size_end = data.find('\n', name_end + 1);
    const std::string name = data.substr(at, name_end - at);
    const size_t size = std::stoul(data.substr(name_end + 1, size_end - name_end - 1));
    files[name] = data.substr(size_end + 1, size);
    at = size_end + 1 + size;
  }
  return files;
}

void ListingTest::SetUp() {
  saved_timing_ = RequestTiming;
  RequestTiming.Sleep = &CountSleep;
  zip_single_ = &FakeZipSingleFile;
  zip_list_ = &FakeZipFileList;
  zip_recorder = &zips_;
  saved_options_ = *ServiceOptions();
  Options(1);
  // Must be set before the reports are installed, because the callbacks dereference it.
  current_ = this;
  reports_.activity = [](const RawByteString& text) { current_->activity_.push_back(text); };
  reports_.status = [](int32_t, const RawByteString& text, bool, bool) {
    current_->statuses_.push_back(text);
  };
  reports_.stopping = [] { return ServiceStopping.load(); };
  reports_.Install();
  fs::create_directories(dir_ / "req");
  fs::create_directories(dir_ / "tree");
}

void ListingTest::TearDown() {
  RequestTiming = saved_timing_;
  zip_recorder = nullptr;
  SetServiceOptions(saved_options_);
  // The callbacks are removed before current_ is cleared, so that no report meets a null fixture.
  reports_.Uninstall();
  current_ = nullptr;
  ServiceStopping = false;
  MinimumSplitAfter = 100000;
}

void ListingTest::Options(int32_t scanning_threads, int32_t delete_minutes) {
  // Starts from the options in force, so only these two fields change; a call without
  // delete_minutes sets it back to 0.
  TRemoteServiceOptions o = *ServiceOptions();
  o.RemSrvScanningThreads = scanning_threads;
  o.DeleteListingFilesOlderThanMinutes = delete_minutes;
  SetServiceOptions(o);
}

std::unique_ptr<TMainListingClass> ListingTest::NewListing() const {
  auto listing = std::make_unique<TMainListingClass>();
  listing->ZipSingle = zip_single_;
  listing->ZipList = zip_list_;
  return listing;
}

bool ListingTest::Run(const std::string& text, const std::string& name) {
  const std::string request = dir_.Write("req/" + name, text);
  // Kept in a member so that a BeforeZip hook can look at the listing while it is being processed;
  // each Run replaces the previous one.
  listing_ = NewListing();
  return ProcessListingRequest(*listing_, U(request), U(dir_.path() + "/req/"));
}

TextPart ListingTest::Part(const std::string& suffix, const std::string& base) {
  // The part can be parsed as text because FakeZipSingleFile copies it unchanged.
  return ParseTextPart(ReadFile(InReq(base + suffix)));
}

bool ListingTest::Activity(const std::string& text) const {
  return std::any_of(activity_.begin(), activity_.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

std::vector<std::string> ListingTest::Files(const std::string& folder) const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  // Directory iteration has no fixed order; sorting lets tests compare with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

size_t CheckIndexedListing(const IndexedListing& listing, const std::string& base,
                           const std::string& tree) {
  const std::string index_name = base + "-index.bin";
  EXPECT_EQ(listing.order.front(), base + "-thread!1.bin");
  EXPECT_EQ(listing.order.back(), index_name);
  std::map<uint8_t, std::vector<Record>> parts;
  for (const std::string& name : listing.order) {
    if (name == index_name) continue;
    // Skips the 8 characters of "-thread!" and leaves off the 4 of ".bin": base-thread!12.bin
    // gives 12.
    const std::string number = name.substr(base.size() + 8, name.size() - base.size() - 12);
    const std::vector<Record> records = test::ParseRecords(listing.files.at(name));
    EXPECT_GE(records.size(), 2u);
    // Every part file starts with the version record and ends with 'E'.
    EXPECT_EQ(listing.files.at(name).substr(0, 20), std::string("\x14\0\0\0BVER2.2, DELIM:/", 20));
    EXPECT_EQ(records.back().type, 'E');
    EXPECT_EQ(records.back().payload, "");
    parts[static_cast<uint8_t>(std::stoi(number))] = records;
  }
  // Every walked folder: its 'D' record, its entries as on disk.
  std::map<std::string, std::pair<uint8_t, uint32_t>> folders;
  for (const auto& [thread, records] : parts) {
    std::string current;
    bool in_folder = false;
    std::set<std::string> names;
    // Compares the names gathered since the last 'D' record with the folder on disk; before the
    // first 'D' there is nothing to compare.
    auto close_folder = [&] {
      if (!in_folder) return;
      std::set<std::string> on_disk;
      for (const auto& e : fs::directory_iterator(tree + current)) {
        const std::string n = e.path().filename();
        // Filtered on the disk side only, so a listing that contains such a name fails the
        // comparison.
        if (n.rfind("Vantorell.", 0) != 0) on_disk.insert(n);
      }
      EXPECT_EQ(names, on_disk) << current;
      names.clear();
    };
    for (size_t i = 1; i + 1 < records.size(); ++i) {
      const Record& r = records[i];
      if (r.type == 'D') {
        close_folder();
        current = r.payload;
        in_folder = true;
        // The map spans all parts, so a folder walked by two threads is caught as well as one
        // repeated within a part.
        EXPECT_TRUE(folders.emplace(current, std::make_pair(thread, r.offset)).second)
            << "folder walked twice: " << current;
      } else if (r.type == 'I') {
        const test::SearchBlock b = test::ParseSearchBlock(r.payload);
        const test::DiskEntry disk = test::ReadDiskEntry(tree + current + "/" + b.name);
        EXPECT_EQ(b.attr, disk.attr) << b.name;
        EXPECT_EQ(b.size, disk.size) << b.name;
        EXPECT_EQ(static_cast<uint64_t>(b.mtime), disk.mtime) << b.name;
        EXPECT_EQ(static_cast<uint64_t>(b.ctime), disk.ctime) << b.name;
        EXPECT_EQ(b.reserved, 0u);
        names.insert(b.name);
      } else {
        ADD_FAILURE() << "unexpected record " << r.type << " " << r.payload;
      }
    }
    // No 'D' record follows the last folder, so it is checked here.
    close_folder();
  }
  // The index: one entry per folder, sorted case-insensitively, pointing at
  // its 'D' record.
  const std::vector<IndexEntry> index = test::ParseIndex(listing.files.at(index_name));
  EXPECT_EQ(index.size(), folders.size());
  for (size_t i = 0; i < index.size(); ++i) {
    const IndexEntry& e = index[i];
    if (i > 0) {
      // Equality is allowed because paths that differ only in case compare as 0.
      EXPECT_LE(strcasecmp(index[i - 1].path.c_str(), e.path.c_str()), 0);
    }
    // Checked first because operator[] below would insert a missing path.
    if (folders.count(e.path) != 1) {
      ADD_FAILURE() << "index entry without a folder: " << e.path;
      continue;
    }
    EXPECT_EQ(folders[e.path].first, e.thread) << e.path;
    EXPECT_EQ(static_cast<uint32_t>(e.position), folders[e.path].second) << e.path;
  }
  if (!index.empty()) {
    EXPECT_EQ(index[0].path, "");
    // The version record takes up bytes 0 to 19, so the base folder's record begins at 20.
    EXPECT_EQ(index[0].position, 20);
    EXPECT_EQ(index[0].thread, 1);
  }
  return parts.size();
}

void ExpectEntriesMatchDisk(const std::string& folder_on_disk, const TextFolder& folder) {
  std::vector<std::string> on_disk;
  // If the folder can't be opened, on_disk stays empty and any listed entry fails the final
  // comparison.
  if (DIR* d = opendir(folder_on_disk.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != ".." && n.rfind("Vantorell.", 0) != 0) on_disk.push_back(n);
    }
    closedir(d);
  }
  std::vector<std::string> listed;
  for (const TextEntry& e : folder.entries) {
    SCOPED_TRACE(folder_on_disk + "/" + e.name);
    listed.push_back(e.name);
    const DiskEntry disk = ReadDiskEntry(folder_on_disk + "/" + e.name);
    EXPECT_EQ(e.attr, disk.attr);
    EXPECT_EQ(e.size, static_cast<uint64_t>(disk.size));
    EXPECT_EQ(e.mtime, disk.mtime);
    EXPECT_EQ(e.reserved, 0u);
  }
  // Sorted vectors rather than sets, so an entry listed twice shows up as a difference.
  std::sort(on_disk.begin(), on_disk.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, on_disk) << folder_on_disk;
}

}  // namespace vantorell::test
