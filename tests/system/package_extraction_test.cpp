// The extraction writer's bound on what a package may write in all: entries
// that each stay within their own stated size can still add up to more than
// the disk holds, so the writer refuses an entry before writing any of it
// once the sum of stated sizes passes the folder's allowance.
#include "system/package_extraction.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/stream.h"
#include "seams/system_seams.h"
#include "support/temp_dir.h"
#include "system/confined_folder.h"

namespace vantorell {
namespace {

// Entries with the stated sizes; each writes its stated size in bytes of 'x',
// but refuses to read one of more than 1,000 bytes.
class SizedEntries : public TPackageEntryReader {
 public:
  explicit SizedEntries(std::vector<int64_t> sizes) : sizes_(std::move(sizes)) {}
  int32_t Count() override { return static_cast<int32_t>(sizes_.size()); }
  TPackageEntry Describe(int32_t index) override {
    TPackageEntry entry;
    entry.Name = u"f" + Utf8Decode(RawByteString(std::to_string(index)));
    entry.Size = sizes_[index];
    return entry;
  }
  void ReadData(int32_t index, TStream& out) override {
    ++read;
    if (sizes_[index] > 1000) throw std::runtime_error("not read here");
    const std::string data(static_cast<size_t>(sizes_[index]), 'x');
    out.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  }
  void EntryFailed(int32_t, const UnicodeString&, const std::exception& e) override {
    failures.push_back(e.what());
  }
  int read = 0;
  std::vector<std::string> failures;

 private:
  std::vector<int64_t> sizes_;
};

// The figures of a file system of 100 GiB with 10 GiB free, whatever other
// programs write to the test folder's disk meanwhile.
bool TenOfHundredGiB(int, uint64_t& available, uint64_t& fs_size) {
  available = 10ull << 30;
  fs_size = 100ull << 30;
  return true;
}

TEST(ExtractionWriterTest, EntriesThatAddUpPastTheFreeSpaceFailBeforeAnyByteOfThem) {
  test::TempDir dir;
  const int root = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(root, 0);
  uint64_t allowed = 0;
  ASSERT_TRUE(TConfinedFolder(root, u"").SpaceAllowance(allowed));  // the real query
  const struct FolderSpace {
    FolderSpaceFunc before = SetFolderSpaceForTesting(&TenOfHundredGiB);
    ~FolderSpace() { SetFolderSpaceForTesting(before); }
  } space;
  ASSERT_TRUE(TConfinedFolder(root, u"").SpaceAllowance(allowed));
  ASSERT_EQ(allowed, TConfinedFolder::SpaceAllowance(10ull << 30, 100ull << 30));
  // Half the allowance plus one byte, twice: either alone fits, both do
  // not. The first is taken (its data is refused by the reader, so nothing
  // large is written here); the second fails before it is read at all.
  const int64_t half = static_cast<int64_t>(allowed / 2 + 1);
  SizedEntries reader({3, half, half, int64_t{1} << 60, 4});
  TExtractionWriter writer(root, Utf8Decode(RawByteString(dir.path())));
  ASSERT_TRUE(writer.IsOpen());
  writer.Run(reader);
  EXPECT_EQ(writer.Result().Written, 2);
  EXPECT_EQ(writer.Result().Failed, 3);
  EXPECT_EQ(reader.read, 3);  // f0, f1 (refused by the reader), f4
  ASSERT_EQ(reader.failures.size(), 3u);
  EXPECT_EQ(reader.failures[0], "not read here");
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_NE(reader.failures[i].find("Not enough free space"), std::string::npos)
        << reader.failures[i];
  }
  for (const char* name : {"f1", "f2", "f3"}) EXPECT_FALSE(test::FileExists(dir / name)) << name;
  EXPECT_EQ(test::ReadFile(dir / "f0"), "xxx");
  EXPECT_EQ(test::ReadFile(dir / "f4"), "xxxx");

  // The figures: 5 % of the file system as margin, within 64 MiB and 1 GiB,
  // and at most 10 % of it (a 64 MiB disk keeps 6.4 MiB).
  EXPECT_EQ(TConfinedFolder::SpaceAllowance(10ull << 30, 100ull << 30),
            (10ull << 30) - (1ull << 30));
  EXPECT_EQ(TConfinedFolder::SpaceAllowance(100ull << 20, 1000ull << 20), 36ull << 20);
  EXPECT_EQ(TConfinedFolder::SpaceAllowance(100ull << 20, 200ull << 20), 80ull << 20);
  EXPECT_EQ(TConfinedFolder::SpaceAllowance(60ull << 20, 64ull << 20),
            (60ull << 20) - (64ull << 20) / 10);
  EXPECT_EQ(TConfinedFolder::SpaceAllowance(50ull << 20, 1ull << 40), 0u);
  ::close(root);
}

}  // namespace
}  // namespace vantorell
