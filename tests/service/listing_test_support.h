#pragma once
// What the listing tests share: a request folder and a tree to list, a
// stand-in zipper that records what it is handed (a single part is copied as
// it is; a file list goes into a simple container the tests read back), the
// request handling's waits counted instead of waited, and the service's
// reports collected.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/types.h"
#include "service/listing_request.h"
#include "service/request_support.h"
#include "service/service_settings.h"
#include "support/listing_format.h"
#include "support/temp_dir.h"
#include "test_reports.h"

namespace vantorell::test {

struct ZipCall {
  std::vector<std::string> sources;
  std::string zip_file;
  std::string stored_name;
};

// The stand-in zipper's record; BeforeZip runs first in every call.
struct ZipRecorder {
  std::vector<ZipCall> calls;
  std::function<void()> BeforeZip;
  bool fail = false;
};
extern ZipRecorder* zip_recorder;

// The files of a container written by the stand-in ZipFileList, by file name.
std::map<std::string, std::string> ReadZipList(const std::string& container);

class ListingTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the request into the request folder and processes it.
  bool Run(const std::string& text, const std::string& name = "Vantorell.listingrequest$$1");
 public:
  // A listing object that zips with the test's stand-ins.
  std::unique_ptr<TMainListingClass> NewListing() const;

 protected:
  std::string Request(const std::string& name = "Vantorell.listingrequest$$1") const {
    return dir_ / ("req/" + name);
  }
  std::string Tree() const { return dir_ / "tree"; }
  std::string InTree(const std::string& name) const { return dir_ / ("tree/" + name); }
  std::string InReq(const std::string& name) const { return dir_ / ("req/" + name); }
  // The text part with that suffix ("" first, then ".001" ...).
  TextPart Part(const std::string& suffix, const std::string& base = "Vantorell.listing$$1");
  void Options(int32_t scanning_threads, int32_t delete_minutes = 0);
  bool Activity(const std::string& text) const;
  std::vector<std::string> Files(const std::string& folder) const;

  TempDir dir_;
  ZipRecorder zips_;
  std::vector<std::string> activity_;
  std::vector<std::string> statuses_;
  std::unique_ptr<TMainListingClass> listing_;
  // The stand-in zipper the listings of NewListing (and Run) use.
  ZipSingleFileFunc zip_single_ = nullptr;
  ZipFileListFunc zip_list_ = nullptr;

 private:
  TRequestTiming saved_timing_;
  TRemoteServiceOptions saved_options_;
  static inline ListingTest* current_ = nullptr;  // the running test, for the reports
  // Put in place on the test's thread from SetUp to TearDown.
  test::TTestReports reports_;
};

struct IndexedListing {
  std::map<std::string, std::string> files;  // by file name
  std::vector<std::string> order;            // as handed to the zipper
};

// Checks the records and the index of an indexed listing (files by name,
// and the order they were handed to the zipper) against the tree; the
// number of part files.
size_t CheckIndexedListing(const IndexedListing& listing, const std::string& base,
                           const std::string& tree);

// Checks every entry of a parsed folder against the disk.
void ExpectEntriesMatchDisk(const std::string& folder_on_disk, const TextFolder& folder);

}  // namespace vantorell::test
