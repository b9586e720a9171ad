// Reading a package through its descriptor with a buffer of the stream's
// own, and the writer's size check that counts the bytes it wrote instead
// of asking the file: both must give exactly what the file holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "system/package_extraction.h"
#include "archive/package_readers.h"
#include "foundation/stream.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

constexpr int64_t kBuffer = TPackageFileStream::kBufferSize;

std::string Bytes(size_t size) {
  std::mt19937 random(7);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

// One step: a seek (origin, offset), then a read of Count bytes.
struct ReadStep {
  TSeekOrigin origin;
  int64_t offset;
  int64_t count;
};

TEST(PackageFileStreamTest, ReadsWhatTheFileHoldsWhereverItSeeks) {
  test::TempDir dir;
  const int64_t size = 3 * kBuffer + 123;
  const std::string content = Bytes(static_cast<size_t>(size));
  const std::string path = dir.Write("p.zip", content);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  TPackageFileStream stream(fd, true);
  EXPECT_EQ(stream.GetSize(), size);
  const ReadStep steps[] = {
      {TSeekOrigin::soBeginning, 0, 30},               // a header at the start
      {TSeekOrigin::soCurrent, 36, 597},               // past a name, then data
      {TSeekOrigin::soBeginning, kBuffer - 10, 20},    // across the buffer's end
      {TSeekOrigin::soBeginning, 5, kBuffer},          // as large as the buffer
      {TSeekOrigin::soCurrent, -100, 2 * kBuffer + 1}, // back into it, then large
      {TSeekOrigin::soEnd, -22, 22},                   // an end record
      {TSeekOrigin::soEnd, -5, 100},                   // cut at the end
      {TSeekOrigin::soEnd, 10, 10},                    // past the end: nothing
      {TSeekOrigin::soBeginning, 100, 0},              // nothing asked
      {TSeekOrigin::soBeginning, 90, 40},              // from the buffer again
  };
  for (const ReadStep& step : steps) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(step.origin) << " " << step.offset << " "
                                    << step.count);
    const int64_t before = stream.GetPosition();
    const int64_t base = step.origin == TSeekOrigin::soBeginning ? 0
                         : step.origin == TSeekOrigin::soCurrent ? before
                                                                 : size;
    const int64_t at = base + step.offset;
    ASSERT_EQ(stream.Seek(step.offset, step.origin), at);
    std::string got(static_cast<size_t>(step.count), '\0');
    int64_t n = 0;
    while (n < step.count) {
      const int64_t r = stream.Read(got.data() + n, step.count - n);
      ASSERT_GE(r, 0);
      if (r == 0) break;
      n += r;
    }
    const int64_t expected = std::max<int64_t>(0, std::min(step.count, size - at));
    EXPECT_EQ(n, expected);
    EXPECT_EQ(got.substr(0, static_cast<size_t>(n)),
              at < size ? content.substr(static_cast<size_t>(at), static_cast<size_t>(n))
                        : std::string());
    EXPECT_EQ(stream.GetPosition(), at + n);
  }
  // Before the start: refused, the position stays.
  const int64_t position = stream.GetPosition();
  EXPECT_EQ(stream.Seek(-1, TSeekOrigin::soBeginning), -1);
  EXPECT_EQ(stream.Seek(-position - 1, TSeekOrigin::soCurrent), -1);
  EXPECT_EQ(stream.GetPosition(), position);
  EXPECT_THROW(stream.Write("x", 1), EWriteError);
}

// One entry whose reader writes with Write (the data stream it is given).
class WritingEntry : public TPackageEntryReader {
 public:
  WritingEntry(int64_t size, std::function<void(TStream&)> write)
      : size_(size), write_(std::move(write)) {}
  int32_t Count() override { return 1; }
  TPackageEntry Describe(int32_t) override {
    TPackageEntry entry;
    entry.Name = u"f";
    entry.Size = size_;
    return entry;
  }
  void ReadData(int32_t, TStream& out) override { write_(out); }
  void EntryFailed(int32_t, const UnicodeString&, const std::exception& e) override {
    failure = e.what();
  }
  std::string failure;

 private:
  int64_t size_;
  std::function<void(TStream&)> write_;
};

struct SizeRow {
  const char* name;
  int64_t stated;
  std::function<void(TStream&)> write;
  const char* content;  // nullptr: the entry fails
};

TEST(ExtractionWriterTest, AFileIsWholeOnlyWithExactlyItsStatedSize) {
  auto put = [](const char* text) {
    return [text](TStream& out) { out.WriteBuffer(text, static_cast<int64_t>(strlen(text))); };
  };
  const SizeRow rows[] = {
      {"exact", 5, put("hello"), "hello"},
      {"short", 6, put("hello"), nullptr},
      {"nothing written", 3, [](TStream&) {}, nullptr},
      {"empty", 0, [](TStream&) {}, ""},
      {"asks its position", 5,
       [](TStream& out) {
         EXPECT_EQ(out.GetPosition(), 0);
         out.WriteBuffer("hel", 3);
         EXPECT_EQ(out.GetPosition(), 3);
         out.WriteBuffer("lo", 2);
       },
       "hello"},
      {"rewrites its start", 5,
       [](TStream& out) {
         out.WriteBuffer("jello", 5);
         out.SetPosition(0);
         out.WriteBuffer("h", 1);
       },
       "hello"},
      {"seeks past its end without writing", 5,
       [](TStream& out) {
         out.WriteBuffer("hel", 3);
         out.SetPosition(5);
       },
       nullptr},
  };
  for (const SizeRow& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    const int root = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    WritingEntry reader(row.stated, row.write);
    TExtractionWriter writer(root, Utf8Decode(RawByteString(dir.path())));
    writer.Run(reader);
    ::close(root);
    if (row.content != nullptr) {
      EXPECT_EQ(writer.Result().Written, 1) << reader.failure;
      EXPECT_EQ(test::ReadFile(dir / "f"), row.content);
    } else {
      EXPECT_EQ(writer.Result().Failed, 1);
      EXPECT_NE(reader.failure.find("could not be verified"), std::string::npos) << reader.failure;
      EXPECT_FALSE(test::FileExists(dir / "f"));
    }
  }
}

}  // namespace
}  // namespace vantorell
