// Multi-file Vx streams: the writer, the directory layouts (100-byte and
// older 96-byte records), the archive reader and its refusals of damaged or
// hostile directories, and the file copy's comparison against a Vx-packed
// file.
#include "archive/multi_vx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/vx_archive.h"
#include "archive/vx_hooks.h"
#include "archive/vx_reader.h"
#include "archive/vx_writer.h"
#include "foundation/checksum32.h"
#include "peers.h"
#include "support/hook_scope.h"
#include "support/temp_dir.h"
#include "system/file_copy.h"
#include "system/system_hooks.h"

namespace vantorell {
namespace {

using test::TempDir;
using test::TextLike;

// One entry as the tests describe it. Name and extra text are UTF-8, and an empty meta means the
// entry has no metadata stream.
struct File {
  std::string name, data, extra, meta;
};

// Level 0 stores, 1 uses Snappy and 2 LZMA. A password is set only together with AES, so plain
// options carry none.
TVxOptions Options(int32_t level, bool aes) {
  TVxOptions o;
  DefaultVxOptions(o);
  o.CompressionLevel = level;
  o.Encryption = aes ? 1 : 0;
  if (aes) o.Password = TPasswordString::FromString("pw");
  return o;
}

std::unique_ptr<TStream> Mem(const std::string& s) {
  auto m = std::make_unique<TMemoryStream>();
  m->Write(s.data(), static_cast<int64_t>(s.size()));
  // Writing leaves the position at the end, and a reader would find nothing there.
  m->SetPosition(0);
  return m;
}

// An archive over a memory copy of bytes; the stream outlives the archive.
struct TOpened {
  // Members are destroyed in reverse order, so declaring the stream first keeps it alive until the
  // archive is gone.
  std::unique_ptr<TStream> stream;
  std::unique_ptr<TVxArchive> archive;
  TVxArchive* operator->() const { return archive.get(); }
  TVxArchive& operator*() const { return *archive; }
};

// The default for piece stands here, on the first declaration, because C++ does not allow the
// definition below to repeat it.
std::string ReadAll(TStream& s, int64_t piece = 1 << 20);

TOpened OpenBytes(const std::string& bytes, const TVxOptions& options) {
  TOpened o;
  o.stream = Mem(bytes);
  o.archive = TVxArchive::CreateFromStream(o.stream.get(), true, options);
  return o;
}

std::string ReadAll(TStream& s, int64_t piece) {
  std::string out;
  std::vector<char> buf(static_cast<size_t>(piece));
  // A read may return less than was asked for, so only a result of zero or less ends the loop.
  // Callers vary piece to show that the request size does not change the bytes.
  for (int64_t n; (n = s.Read(buf.data(), piece)) > 0;)
    out.append(buf.data(), static_cast<size_t>(n));
  return out;
}

std::unique_ptr<TMultiVxStream> Writer(const std::vector<File>& files, const TVxOptions& o) {
  auto m = std::make_unique<TMultiVxStream>(o);
  // Each entry gets t, t + 1 and t + 2 as its three times. ExpectArchive relies on the
  // modification time being the creation time plus 2, and the step of 10 keeps the times of
  // different entries apart.
  int64_t t = 130000000000000000;
  for (const File& f : files) {
    // Data and metadata streams are handed over as unique_ptr, so the files vector need not
    // outlive the writer.
    EXPECT_TRUE(m->AddSourceFile(Utf8Decode(f.name), -1, o.CompressionLevel, t, t + 1, t + 2, u"",
                                 Utf8Decode(f.extra), 0x20, 1, 2, 3, Mem(f.data), nullptr,
                                 f.meta.empty() ? nullptr : Mem(f.meta)));
    t += 10;
  }
  return m;
}

std::string Build(const std::vector<File>& files, const TVxOptions& o, int64_t piece = 1 << 20) {
  return ReadAll(*Writer(files, o), piece);
}

std::vector<File> SampleFiles() {
  // A mix of text, an empty file, random bytes that hardly compress, and 5 MiB of text that needs
  // several reads at the default piece size. Only the first entry has metadata.
  return {{"docs/a.txt", TextLike(300000, 1), "first", "Lmeta-a"},
          {"empty.bin", "", "", ""},
          {"docs/sub/b.dat", test::RandomBytes(70000, 2), "", ""},
          {"c", TextLike(5 << 20, 3), "third", ""}};
}

// Every entry restores with its name, extra text, times and metadata.
void ExpectArchive(TVxArchive& a, const std::vector<File>& files, const char* password = "pw") {
  // ASSERT, because the loop indexes files by the archive's count and would run past its end if
  // the two differed.
  ASSERT_EQ(a.FileCount(), static_cast<int32_t>(files.size()));
  for (int32_t i = 0; i < a.FileCount(); ++i) {
    SCOPED_TRACE(files[i].name);
    EXPECT_EQ(a.FileName(i), files[i].name);
    EXPECT_EQ(Utf8Encode(a.FileExtraText(i)), files[i].extra);
    EXPECT_EQ(a.FileRecord(i).OriginalSize, static_cast<int64_t>(files[i].data.size()));
    EXPECT_EQ(a.FileRecord(i).ModificationTime - a.FileRecord(i).CreationTime, 2);
    auto r = a.GetFileReadStream(i, TPasswordString::FromString(password));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(ReadAll(*r, 65536) == files[i].data);
    // Called after the stream has been read to its end, when the whole content has gone through.
    r->EnsureETagVerified();
    if (!files[i].meta.empty()) {
      ASSERT_NE(r->DecryptedMetaStream(), nullptr);
      r->DecryptedMetaStream()->SetPosition(0);
      EXPECT_EQ(ReadAll(*r->DecryptedMetaStream()), files[i].meta);
    } else {
      EXPECT_EQ(r->DecryptedMetaStream(), nullptr);
    }
  }
}

TEST(MultiVx, EveryCompressionAndEncryptionIsWrittenAndReadBack) {
  TempDir dir;
  const auto files = SampleFiles();
  for (int32_t level : {0, 1, 2}) {
    for (bool aes : {false, true}) {
      SCOPED_TRACE(std::to_string(level) + (aes ? " aes" : ""));
      // The odd request size of 99999 makes reads end in the middle of headers and data blocks, so
      // the writer must resume at any byte.
      const std::string bytes = Build(files, Options(level, aes), 99999);
      const std::string path = dir.Write("p.vx", bytes);
      // Opened with plain options on purpose: compression and encryption must be recognised from
      // the archive itself, and the password is given with each entry read.
      TVxArchive a(Utf8Decode(path), true, Options(0, false));
      ExpectArchive(a, files);
      EXPECT_EQ(a.PathDelimiter(), "/");
      const TVxHeader& h = a.Header();
      EXPECT_EQ(h.CryptoAlgorithm, aes ? 0x01000001u : 0u);
      // Level 0 is recorded as algorithm 0, not as a compressor with a level of zero.
      EXPECT_EQ(h.CompressionAlgorithm, level == 0 ? 0u : level == 1 ? 0x03000001u : 0x03000002u);
      EXPECT_EQ(h.DirectoryRecordSize, 100);
      // The header holds a hash of the password for encrypted archives and 0 for plain ones.
      EXPECT_EQ(h.PasswordCheck, aes ? TPasswordString::FromString("pw").PlainHash() : 0u);
    }
  }
}

TEST(MultiVx, SizeFirstThenEveryPassRepeatsByteForByte) {
  const auto files = SampleFiles();
  for (int32_t level : {1, 2}) {
    auto m = Writer(files, Options(level, true));
    // The size is asked for before the first read, so it must be known from a scan of the sources
    // and then match what the pass delivers to the byte.
    const int64_t size = m->GetSize();
    const std::string first = ReadAll(*m, 300000);
    EXPECT_EQ(static_cast<int64_t>(first.size()), size);
    // Seeking to 0 starts a new pass. Encryption is on, so whatever is random in the stream has to
    // stay fixed between passes, and the different request sizes must not matter.
    m->Seek(0, TSeekOrigin::soBeginning);
    const std::string second = ReadAll(*m, 1 << 22);
    EXPECT_TRUE(first == second);
    // The pre-scan fills the net data sizes.
    auto a = OpenBytes(first, Options(0, false));
    EXPECT_GT(a->FileRecord(0).NetDataSize, 0);
  }
}

TEST(MultiVx, EmptyArchiveAndEmptyFiles) {
  TempDir dir;
  TMultiVxStream empty(Options(1, false));
  // Asking an empty writer for its size raises, although reading it to the end gives a valid empty
  // archive below.
  EXPECT_THROW(empty.GetSize(), TRkMultiVxStreamException);
  const std::string bytes = Build({}, Options(1, false));
  // 128 bytes of header and two part headers of 16 bytes each, with no records between them:
  // VXDIRECT starts at 128 and VXDIREND at 144.
  ASSERT_EQ(bytes.size(), 160u);
  EXPECT_EQ(bytes.substr(128, 8), "VXDIRECT");
  EXPECT_EQ(bytes.substr(144, 8), "VXDIREND");
  const std::string path = dir / "new.vx";
  CreateEmptyMultiVxFile(Utf8Decode(path), Options(1, false));
  EXPECT_EQ(test::ReadFile(path), bytes);
  TVxArchive a(Utf8Decode(path), true, Options(0, false));
  EXPECT_EQ(a.FileCount(), 0);
  // An archive opened for writing is created when missing.
  TVxArchive b(Utf8Decode(dir / "made.vx"), false, Options(1, false));
  EXPECT_EQ(b.FileCount(), 0);
}

// The older layout: 96-byte records, the extra-text length at offset 75.
std::string ToLegacy(const std::string& bytes, bool header_says_96) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  // A part header is an 8-byte tag and an 8-byte little-endian size, so the last 8 bytes of the
  // archive give the size of the directory.
  const int64_t dir_size = static_cast<int64_t>(VxLE64(b + bytes.size() - 8));
  const size_t dir_at = bytes.size() - 16 - static_cast<size_t>(dir_size);
  std::string records;
  size_t at = dir_at;
  while (at < bytes.size() - 16) {
    std::string rec = bytes.substr(at, 100);
    const auto* r = reinterpret_cast<const uint8_t*>(rec.data());
    // Each record is 100 fixed bytes followed by the name and the extra text, and both lengths are
    // needed to find the next record.
    const uint32_t name_len = VxLE32(r + 57), extra_len = VxLE32(r + 79);
    std::string old = rec.substr(0, 96);
    // The extra-text length moves from offset 79 to 75. Its old place and the four bytes at 71 are
    // then cleared so that no newer value is left in the older record.
    VxPut32(reinterpret_cast<uint8_t*>(old.data()) + 75, extra_len);
    VxPut32(reinterpret_cast<uint8_t*>(old.data()) + 79, 0);
    VxPut32(reinterpret_cast<uint8_t*>(old.data()) + 71, 0);
    records += old + bytes.substr(at + 100, name_len + extra_len);
    at += 100 + name_len + extra_len;
  }
  // Stops 16 bytes before the records to drop the VXDIRECT header too: each record shrinks by 4
  // bytes, so the size in both directory headers must be written anew.
  std::string out = bytes.substr(0, dir_at - 16);
  uint8_t part[16];
  TVxPartHeader h;
  std::memcpy(h.Tag, "VXDIRECT", 8);
  h.Size = static_cast<int64_t>(records.size());
  h.Encode(part);
  out.append(reinterpret_cast<char*>(part), 16);
  out += records;
  std::memcpy(h.Tag, "VXDIREND", 8);
  h.Encode(part);
  out.append(reinterpret_cast<char*>(part), 16);
  if (header_says_96) {
    auto* o = reinterpret_cast<uint8_t*>(out.data());
    // The record size is a 16-bit value at offset 100. Both 100 and 96 fit in its low byte, so the
    // high byte stays zero.
    o[100] = 96;
    // The checksum covers the first 124 bytes and is stored right behind them, so it has to be
    // computed after the record size has changed.
    VxPut32(o + 124, CalcChecksum32(o, 124, 0xFFFFFFFF));
  }
  return out;
}

TEST(MultiVx, OlderNinetySixByteRecordsAreRead) {
  const std::vector<File> files = {{"one/x.txt", TextLike(1000, 4), "note", ""},
                                   {"two.txt", TextLike(2000, 5), "", ""}};
  const std::string bytes = Build(files, Options(1, false));
  // With false the header still claims 100 bytes while the records have 96, so the reader has to
  // tell the layout from the records themselves.
  for (bool says_96 : {false, true}) {
    auto a = OpenBytes(ToLegacy(bytes, says_96), Options(0, false));
    ExpectArchive(*a, files);
  }
}

TEST(MultiVx, TruncatedUploadWithoutDirectory) {
  const std::vector<File> files = {{"big/file.txt", TextLike(100000, 6), "", ""}};
  const std::string bytes = Build(files, Options(1, false));
  // The upload stopped after the file's stream, before the directory.
  const std::string cut = bytes.substr(0, bytes.size() - (32 + 100 + 12));
  auto stream = Mem(cut);
  try {
    TVxArchive::CreateFromStream(stream.get(), true, Options(0, false));
    ADD_FAILURE();
  } catch (const TRkInvalidMultiVxStreamException& e) {
    EXPECT_EQ(std::string(e.what()), "Directory not found at end of MultiVx Stream");
  }
  // The last argument lets the archive open without a directory. The entry's name, offset and size
  // then have to come from the file's own part.
  auto a = TVxArchive::CreateFromStream(stream.get(), true, Options(0, false), false, false, true);
  ASSERT_EQ(a->FileCount(), 1);
  EXPECT_EQ(a->FileName(0), "big/file.txt");
  // 128 bytes of archive header and 16 of part header come first. Offset points behind the part
  // header, at the file's stream.
  EXPECT_EQ(a->FileRecord(0).Offset, 144);
  auto r = a->GetFileReadStream(0, TPasswordString());
  EXPECT_TRUE(ReadAll(*r) == files[0].data);
  // Cut inside the data: listed, and restores fewer bytes than it claims.
  auto shorter = Mem(bytes.substr(0, 144 + 2000));
  auto b = TVxArchive::CreateFromStream(shorter.get(), true, Options(0, false), false, false, true);
  ASSERT_EQ(b->FileCount(), 1);
  auto rb = b->GetFileReadStream(0, TPasswordString());
  // A stream that stops in the middle ends the read early instead of raising, so the caller gets
  // what had arrived.
  EXPECT_LT(ReadAll(*rb).size(), files[0].data.size());
  rb->SetFinished(true);
}

TEST(MultiVx, FreedPartsAndEmptyEntriesWithoutAPart) {
  const std::vector<File> files = {{"keep.txt", "kept", "", ""}, {"gone.txt", "gone", "", ""}};
  std::string bytes = Build(files, Options(0, false));
  auto probe = OpenBytes(bytes, Options(0, false));
  // Offset points behind the 16-byte part header, so the tag lies 16 bytes before it.
  const int64_t part = probe->FileRecord(1).Offset - 16;
  // Only the tag in the part changes and the directory still lists the entry, so the reader has to
  // look at the part to see that it is freed. The eighth byte of the tag is the zero.
  std::memcpy(bytes.data() + part, "FREESAC\0", 8);
  auto a = OpenBytes(bytes, Options(0, false));
  ASSERT_EQ(a->FileCount(), 2);
  EXPECT_EQ(ReadAll(*a->GetFileReadStream(0, TPasswordString())), "kept");
  try {
    a->GetFileReadStream(1, TPasswordString());
    ADD_FAILURE();
  } catch (const TRkMultiVxStreamException& e) {
    EXPECT_EQ(std::string(e.what()), "File has been deleted");
  }
}

TEST(MultiVx, DamagedAndHostileDirectoriesAreRefused) {
  const std::vector<File> files = {{"a.txt", TextLike(5000, 7), "x", ""}};
  const std::string bytes = Build(files, Options(1, false));
  // Start of the only record: before the 16 bytes of VXDIREND come 100 fixed bytes, 5 of name and
  // 1 of extra text.
  const size_t rec = bytes.size() - 16 - (100 + 5 + 1);
  struct Case {
    const char* name;
    size_t at;
    uint64_t value;
    int width;
    const char* message;
  };
  // In a record the offset is at 1, the compressed size at 9, the name length at 57 and the
  // extra-text length at 79. The size 0x7FFFFFFFFFFFFFF0 added to an offset of 144 passes
  // INT64_MAX, so a plain sum would not do as a bounds check. A name of 40000 is refused for its
  // length alone, while 900 is acceptable as a length but runs past the directory.
  const Case cases[] = {
      {"negative offset", rec + 1, static_cast<uint64_t>(-5), 8, "Invalid MultiVx directory (E)"},
      {"offset in header", rec + 1, 100, 8, "Invalid MultiVx directory (E)"},
      {"negative size", rec + 9, static_cast<uint64_t>(-1), 8, "Invalid MultiVx directory (E)"},
      {"overflowing size", rec + 9, 0x7FFFFFFFFFFFFFF0ULL, 8, "Invalid MultiVx directory (E)"},
      {"into directory", rec + 9, 100000, 8, "Invalid MultiVx directory (E)"},
      {"long name", rec + 57, 40000, 4, "Invalid filename length in MultiVx directory: 40000"},
      {"name past end", rec + 57, 900, 4, "Invalid MultiVx directory (B)"},
      {"text past end", rec + 79, 900, 4, "Invalid MultiVx directory (C)"},
      {"huge end size", bytes.size() - 8, 0x7FFFFFFFFFFFULL, 8, "Invalid VXDIREND part size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = bytes;
    auto* b = reinterpret_cast<uint8_t*>(bad.data());
    if (c.width == 8) {
      VxPut64(b + c.at, c.value);
    } else {
      VxPut32(b + c.at, static_cast<uint32_t>(c.value));
    }
    try {
      OpenBytes(bad, Options(0, false));
      ADD_FAILURE();
    } catch (const TRkInvalidMultiVxStreamException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  TMemoryStream src;
  src.Write("data", 4);
  TVxStream single(&src, Options(1, false));
  const std::string one = ReadAll(single);
  // A well-formed stream of a single file gets an exception type of its own, so a caller can tell
  // it from a damaged archive.
  EXPECT_THROW(OpenBytes(one, Options(0, false)), TRkIsASingleVxStreamException);
}

TEST(MultiVx, StoredNamesDelimiterAndTheMagicTest) {
  TVxOptions o = Options(1, false);
  // Only the last part of the path is stored: deep/dir/name.txt becomes name.txt.
  o.StoreFullPaths = false;
  const std::string bytes = Build({{"deep/dir/name.txt", "abc", "", ""}}, o);
  auto a = OpenBytes(bytes, Options(0, false));
  EXPECT_EQ(a->FileName(0), "name.txt");
  std::string other = bytes;
  // Byte 10 of the header holds the path delimiter, and the reader reports it from there.
  other[10] = '\\';
  auto b = OpenBytes(other, Options(0, false));
  EXPECT_EQ(b->PathDelimiter(), "\\");
  bool multi = true;
  // 8 bytes of tag and 143 of filler make 151 bytes, one short of the 152 at which the stream is
  // recognised below.
  std::string s = "RKVXXVKR" + std::string(143, 'x');
  EXPECT_FALSE(IsVxStream(Mem(s).get(), multi));
  EXPECT_TRUE(multi);
  s += 'x';
  EXPECT_TRUE(IsVxStream(Mem(s).get(), multi));
  EXPECT_FALSE(multi);
  EXPECT_TRUE(IsVxStream(Mem(bytes).get(), multi));
  EXPECT_TRUE(multi);
}

TEST(MultiVx, AFileThatChangesBetweenPassesEndsThePass) {
  TempDir dir;
  const std::string path = dir.Write("grows.txt", TextLike(10000, 8));
  TMultiVxStream m(Options(1, false));
  // The size is passed as -1, so it is taken from the file on disk.
  ASSERT_TRUE(m.AddSourceFile(Utf8Decode(path), -1, 1, 0, 0, 0));
  // A source that cannot be found is reported by the return value, not by an exception.
  EXPECT_FALSE(m.AddSourceFile(Utf8Decode(dir / "missing"), -1, 1, 0, 0, 0));
  // Counts as the first pass: it records what the file looks like, and the read after the change
  // below is compared with that.
  m.GetSize();
  // One byte longer. Going on would produce an archive that no longer fits the size already
  // reported.
  dir.Write("grows.txt", TextLike(10001, 8));
  try {
    ReadAll(m);
    ADD_FAILURE();
  } catch (const TRkMultiVxStreamException& e) {
    EXPECT_EQ(std::string(e.what()), "File has been modified before pass #2: " + path);
  }
}

TEST(MultiVx, FileCopyComparesAgainstAVxPackedTwin) {
  TempDir dir;
  const std::string data = TextLike(2 << 20, 9);
  const std::string plain = dir.Write("data.bin", data);
  TMemoryStream src;
  src.Write(data.data(), static_cast<int64_t>(data.size()));
  TVxStream single(&src, Options(2, true));
  dir.Write("single.vx", ReadAll(single));
  dir.Write("multi.vx", Build({{"data.bin", data, "", ""}}, Options(1, true)));
  dir.Write("three.vx",
            Build({{"a", "1", "", ""}, {"b", "2", "", ""}, {"c", "3", "", ""}}, Options(1, false)));
  std::string changed = data;
  // One bit is flipped and the length stays the same, so only comparing the content can reveal it.
  changed[12345] ^= 1;
  TMemoryStream src2;
  src2.Write(changed.data(), static_cast<int64_t>(changed.size()));
  TVxStream other(&src2, Options(1, true));
  dir.Write("other.vx", ReadAll(other));
  // FileCopy reaches the Vx reader through this hook, so it has to be installed before the first
  // comparison against a packed file.
  test::HookScope<TFileCopyVxOpenFunc> hook(SystemHooks.FileCopyVxOpen, &FileCopyVxOpen);
  TFileCopyOptions o;
  o.Compare = true;
  o.Password = TPasswordString::FromString("pw");
  EXPECT_EQ(FileCopy(Utf8Decode(plain), Utf8Decode(dir / "single.vx"), o), 0);
  EXPECT_EQ(FileCopy(Utf8Decode(plain), Utf8Decode(dir / "multi.vx"), o), 0);
  // The packed file may stand on either side of the comparison.
  EXPECT_EQ(FileCopy(Utf8Decode(dir / "single.vx"), Utf8Decode(plain), o), 0);
  EXPECT_EQ(FileCopy(Utf8Decode(plain), Utf8Decode(dir / "other.vx"), o), kFileCopyVerifyMismatch);
  // With three entries there is no single twin to compare with, and that is reported as an unpack
  // failure, not as a mismatch.
  EXPECT_EQ(FileCopy(Utf8Decode(plain), Utf8Decode(dir / "three.vx"), o), kFileCopyVxUnpackFailed);
  o.Password = TPasswordString::FromString("wrong");
  // A wrong password also ends as an unpack failure, which keeps it apart from content that really
  // differs.
  EXPECT_EQ(FileCopy(Utf8Decode(plain), Utf8Decode(dir / "single.vx"), o), kFileCopyVxUnpackFailed);
}

// Changing an archive in place: deleting and adding entries, each result
// read back by the reader byte for byte.

std::vector<File> SmallFiles() {
  return {{"a.txt", TextLike(3000, 11), "", ""},
          {"b.bin", test::RandomBytes(5000, 12), "", ""},
          {"c/d.txt", TextLike(7000, 13), "", ""},
          {"e", TextLike(2000, 14), "", ""}};
}

// Returns the text of the exception f raises, or an empty string when it raises none, so success
// and failure fit in one comparison.
RawByteString MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(VxArchiveChanges, DeletingEntries) {
  struct Case {
    const char* name;
    std::vector<int32_t> deletes;
    // What the reader finds afterwards: the original file of each entry,
    // and whether it is a freed part.
    std::vector<std::pair<int32_t, bool>> expected;
    const char* message;  // of the last delete; "" for none
  };
  // Deleting an entry in the middle only frees its part, while the last entry is cut off with its
  // record. In the case {2, 3} entry 2 is freed first. Cutting 3 then leaves the freed part at the
  // end, so it goes too and two entries remain.
  const Case cases[] = {
      {"first", {0}, {{0, true}, {1, false}, {2, false}, {3, false}}, ""},
      {"middle", {1}, {{0, false}, {1, true}, {2, false}, {3, false}}, ""},
      {"last is cut off", {3}, {{0, false}, {1, false}, {2, false}}, ""},
      {"last after an earlier delete", {2, 3}, {{0, false}, {1, false}}, ""},
      {"already deleted",
       {1, 1},
       {{0, false}, {1, true}, {2, false}, {3, false}},
       "File has already been deleted"},
      {"foreign tag",
       {1},
       {{0, false}, {1, false}, {2, false}, {3, false}},
       "Invalid MultiVx stream header for this file"},
  };
  const auto files = SmallFiles();
  const std::string bytes = Build(files, Options(1, false));
  auto probe = OpenBytes(bytes, Options(0, false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string start = bytes;
    const bool foreign = std::string(c.name) == "foreign tag";
    // The probe was opened on the same bytes, so its offsets hold for this copy. The tag is
    // replaced before the archive is opened.
    if (foreign) std::memcpy(start.data() + probe->FileRecord(1).Offset - 16, "VXSTRAAM", 8);
    const std::string path = dir.Write("a.vx", start);
    {
      // The block closes this archive before the reader below opens the same path.
      TVxArchive a(Utf8Decode(path), false, Options(1, false));
      for (size_t i = 0; i < c.deletes.size(); ++i) {
        const RawByteString message = MessageOf([&] { a.DeleteFile(c.deletes[i]); });
        // Only the last delete may fail with the expected message, and the ones before it must
        // succeed.
        EXPECT_EQ(message, i + 1 == c.deletes.size() ? c.message : "");
      }
    }
    TVxArchive r(Utf8Decode(path), true, Options(0, false));
    ASSERT_EQ(r.FileCount(), static_cast<int32_t>(c.expected.size()));
    // With no entries left, the directory would follow the 128-byte header directly.
    int64_t data_end = 128;
    for (int32_t i = 0; i < r.FileCount(); ++i) {
      const auto [original, freed] = c.expected[static_cast<size_t>(i)];
      const TMultiVxDirectoryRecord& rec = r.FileRecord(i);
      // Parts stay where they are, so a surviving entry keeps the offset it had before the
      // deletes.
      EXPECT_EQ(rec.Offset, probe->FileRecord(original).Offset);
      EXPECT_EQ(rec.Deleted, freed ? 1 : 0);
      data_end = rec.Offset + rec.CompressedSize;
      if (freed) {
        EXPECT_EQ(MessageOf([&] { r.GetFileReadStream(i, TPasswordString()); }),
                  "File has been deleted");
        continue;
      }
      EXPECT_EQ(r.FileName(i), files[static_cast<size_t>(original)].name);
      // This part still carries the replaced tag, so its record is checked but its data is not
      // read.
      if (foreign && original == 1) continue;
      auto s = r.GetFileReadStream(i, TPasswordString());
      EXPECT_TRUE(ReadAll(*s) == files[static_cast<size_t>(original)].data);
      s->EnsureETagVerified();
    }
    // Cut parts leave nothing behind: the directory follows the last part.
    EXPECT_EQ(r.DirectoryOffset(), data_end);
  }
}

// A source that fails after `limit` bytes.
class TFailingStream : public TMemoryStream {
 public:
  TFailingStream(const std::string& data, int64_t limit) : limit_(limit) {
    // Qualified because a virtual call in a constructor would not reach further derived classes
    // anyway, and this makes the target plain.
    TMemoryStream::Write(data.data(), static_cast<int64_t>(data.size()));
    SetPosition(0);
  }
  int64_t Read(void* buffer, int64_t count) override {
    if (GetPosition() >= limit_) throw SoftException("the source went away");
    // Reads are cut at the limit, so all bytes before it are delivered first. With a limit of 3
    // MiB and requests of 2 MiB, the source gives 2 MiB, then 1 MiB, then raises.
    return TMemoryStream::Read(buffer, std::min(count, limit_ - GetPosition()));
  }

 private:
  int64_t limit_;
};

TEST(VxArchiveChanges, AddingFiles) {
  struct Case {
    const char* name;
    int32_t level;
    bool aes;
    std::string stored_name;
    std::string data;
    int64_t fail_after;  // -1: the source does not fail
    const char* message;
  };
  const std::string text = TextLike(5 << 20, 21);
  // The two failing cases differ in timing: the source breaks after 3 MiB of 5, while the missing
  // password is a fault in the options. Both must leave the archive untouched.
  const Case cases[] = {
      {"plain", 0, false, "new.txt", text, -1, ""},
      {"snappy", 1, false, "new.txt", text, -1, ""},
      {"lzma", 2, false, "new.txt", TextLike(300000, 22), -1, ""},
      {"aes", 1, true, "new.txt", text, -1, ""},
      {"empty file", 1, true, "empty", "", -1, ""},
      {"name with / and UTF-8", 1, false, "d\xC3\xA9j\xC3\xA0/\xE6\x97\xA5\xE6\x9C\xAC.txt", "data",
       -1, ""},
      {"failing source", 0, false, "new.txt", text, 3 << 20, "the source went away"},
      {"no password for AES", 1, true, "new.txt", text, -1, "Password missing for TVxStream"},
  };
  const auto files = SmallFiles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string before = Build(files, Options(c.level, c.aes));
    const std::string path = dir.Write("a.vx", before);
    TVxOptions o = Options(c.level, c.aes);
    // Options sets a password whenever AES is on, so it has to be taken out again here.
    if (std::string(c.name) == "no password for AES") o.Password = TPasswordString();
    int64_t offset = 0;
    {
      TVxArchive a(Utf8Decode(path), false, o);
      // The new part goes where the directory begins now, and its data follows a 16-byte part
      // header. The directory is written again behind it.
      offset = a.DirectoryOffset() + 16;
      TFailingStream source(c.data, c.fail_after < 0 ? INT64_MAX : c.fail_after);
      TVxAddedFile added;
      added.StoredName = Utf8Decode(c.stored_name);
      added.ExtraText = u"extra";
      // 5 and 7 keep the distance of 2 that ExpectArchive checks for each entry.
      added.CreationTime = 5;
      added.ModificationTime = 7;
      RawByteString message;
      // AddFile reports a failure by its result and the message, not by an exception, so even the
      // error raised in the source comes back as text.
      EXPECT_EQ(a.AddFile(&source, added, message), *c.message == 0);
      EXPECT_EQ(message, c.message);
      // The comparison adds 1 for an added file and 0 for a failed one.
      EXPECT_EQ(a.FileCount(), static_cast<int32_t>(files.size()) + (*c.message == 0));
    }
    if (*c.message != 0) {
      // The archive is exactly as it was.
      EXPECT_TRUE(test::ReadFile(path) == before);
      continue;
    }
    std::vector<File> expected = files;
    expected.push_back({c.stored_name, c.data, "extra", ""});
    TVxArchive r(Utf8Decode(path), true, Options(0, false));
    ExpectArchive(r, expected);
    const TMultiVxDirectoryRecord& rec = r.FileRecord(r.FileCount() - 1);
    EXPECT_EQ(rec.Offset, offset);
    EXPECT_EQ(rec.RecordFlags, 1);
    // An empty file is recorded as not encrypted even when the archive uses AES.
    const bool encrypted = c.aes && !c.data.empty();
    EXPECT_EQ(rec.CryptoAlgorithm, encrypted ? 0x01000001u : 0u);
    // The net size leaves out 144 bytes for a plain entry and 160 for an encrypted one: a
    // compressed size of 1000 gives 856 or 840.
    EXPECT_EQ(rec.NetDataSize, rec.CompressedSize - 128 - (encrypted ? 16 : 0) - 16);
    EXPECT_EQ(rec.CompressionLevel, c.level);
    EXPECT_EQ(rec.OriginalSize, static_cast<int64_t>(c.data.size()));
  }
}

TEST(VxArchiveChanges, DeletedAndAddedInOneSessionAndANewArchive) {
  TempDir dir;
  const std::string path = dir / "made.vx";
  const auto files = SmallFiles();
  {
    // The path does not exist yet, so opening it for writing creates an empty archive that the
    // loop then fills.
    TVxArchive a(Utf8Decode(path), false, Options(2, true));
    for (const File& f : files) {
      auto source = Mem(f.data);
      TVxAddedFile added;
      added.StoredName = Utf8Decode(f.name);
      added.ModificationTime = 2;
      RawByteString message;
      ASSERT_TRUE(a.AddFile(source.get(), added, message)) << message;
    }
    // Entry 3 is the last, so it is cut off. Entry 0 has others behind it and stays as a freed
    // part, which leaves three records.
    a.DeleteFile(3);
    a.DeleteFile(0);
  }
  TVxArchive r(Utf8Decode(path), true, Options(0, false));
  ASSERT_EQ(r.FileCount(), 3);
  EXPECT_EQ(r.FileRecord(0).Deleted, 1);
  for (int32_t i = 1; i < 3; ++i) {
    EXPECT_EQ(r.FileName(i), files[static_cast<size_t>(i)].name);
    auto s = r.GetFileReadStream(i, TPasswordString::FromString("pw"));
    EXPECT_TRUE(ReadAll(*s) == files[static_cast<size_t>(i)].data);
  }
}

TEST(VxArchiveChanges, WritingTheDirectoryOfOlderRecordsMakesThemCurrent) {
  TempDir dir;
  const std::vector<File> files = {{"one/x.txt", TextLike(1000, 4), "note", ""},
                                   {"two.txt", TextLike(2000, 5), "", ""}};
  const std::string path = dir.Write("old.vx", ToLegacy(Build(files, Options(1, false)), true));
  {
    TVxArchive a(Utf8Decode(path), false, Options(1, false));
    EXPECT_EQ(a.Header().DirectoryRecordSize, 96);
    // Nothing was added or deleted: writing the directory is enough to turn the 96-byte records
    // into 100-byte ones and to update the header.
    a.WriteDirectory();
  }
  const std::string after = test::ReadFile(path);
  const auto* b = reinterpret_cast<const uint8_t*>(after.data());
  EXPECT_EQ(b[100] | b[101] << 8, 100);
  // The record size lies within the first 124 bytes, so the stored checksum must have been renewed
  // along with it.
  EXPECT_EQ(VxLE32(b + 124), CalcChecksum32(b, 124, 0xFFFFFFFF));
  TVxArchive r(Utf8Decode(path), true, Options(0, false));
  EXPECT_EQ(r.Header().DirectoryRecordSize, 100);
  ExpectArchive(r, files);
}

}  // namespace
}  // namespace vantorell
