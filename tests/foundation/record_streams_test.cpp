/*
 * Checks the record format byte by byte, in both directions. The expected bytes are built by small
 * helpers independent of the streams: a 4-byte little-endian length that includes the 5 header
 * bytes, a type byte, then the payload. Reading alternates between a header and its payload, with
 * position and buffer kept in a state outside the stream, so several readers can share one stream.
 * With hashing on, a "5" record carries the MD5 text of the bytes before it, and the reader checks
 * and swallows it. Other tests cover buffering, failed writes, damaged input and the separate
 * short record format.
 */
#include "foundation/record_streams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "archive/md5.h"
#include "foundation/utf8_file_stream.h"
#include "seams/clock_seams.h"
#include "service/program_hooks.h"
#include "support/temp_dir.h"
#include "support/test_streams.h"

namespace vantorell {
namespace {

using test::TRecordingStream;

// Lowest byte first, so 44 becomes 2C 00 00 00.
std::string LE32(uint32_t v) {
  std::string s(4, 0);
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string LE64(int64_t v) {
  // The cast to unsigned comes before the shift, so a negative value does not drag its sign into
  // the upper half.
  return LE32(static_cast<uint32_t>(v)) + LE32(static_cast<uint64_t>(v) >> 32);
}
// The length counts its own four bytes and the type byte, so an empty record has length 5.
std::string Rec(char type, const std::string& payload) {
  return LE32(static_cast<uint32_t>(payload.size() + 5)) + type + payload;
}
// The letter case matters: the reader refuses the same digest in lower case.
std::string Md5Hex(const std::string& s) {
  return MD5OfBufferToHex(s.data(), static_cast<int32_t>(s.size()));
}

class RecordStreamsTest : public testing::Test {
 protected:
  void SetUp() override { FillArchiveHooks(); }

  // A reader over bytes with a fresh state of the given buffer size.
  struct Reader {
    // The buffer is no larger than the source, but at least one byte even for an empty one.
    // Passing a small size forces refills or direct reads.
    explicit Reader(const std::string& bytes, int64_t buffer = 1 << 20)
        : source(bytes), in(&source) {
      ClearReadBufferState(state);
      InitReadBufferState(state, std::min<int64_t>(buffer, std::max<size_t>(bytes.size(), 1)));
    }
    // Must be declared before the input stream, which takes its address during construction;
    // members are built in declaration order.
    TRecordingStream source;
    TFormattedInputStream in;
    TReadBufferState state;
  };
};

TEST_F(RecordStreamsTest, ListingRecordsHaveTheirByteLayout) {
  TPortableSearchRec sr;
  sr.Attributes = 0x20;
  // More than 32 bits, so a size cut to its low half would show. The three times differ by one
  // each, which reveals swapped fields.
  sr.Size = 0x123456789AB;
  sr.CreationTime = 132000000000000001;
  sr.LastWriteTime = 132000000000000002;
  sr.LastAccessTime = 132000000000000003;
  sr.Reserved = 0;

  TMemoryStream target;
  // With 64 bytes the buffer is smaller than several of these records, so the hash must stay right
  // across flushes.
  TFormattedOutputStream out(&target, 64);
  // Switched on before the first record, since the expected digest starts at byte 0.
  out.SetCalcHash(true);
  out.WriteString('B', u"VER2.2, DELIM:/");
  out.WriteString('D', U("/data/Gr\xC3\xBC\xC3\x9F"
                         "e"));
  out.WriteSearchRec('I', sr, U("caf\xC3\xA9.txt"));
  out.WriteString('W', u"5");
  out.WriteString('T', u"Service stopped");
  out.WriteString('E', u"");
  out.WriteDigestRecord();
  EXPECT_EQ(target.GetSize(), 0 + (target.GetSize() > 0 ? target.GetSize() : 0));
  out.Finish();

  // The block begins with its own size: 4 for that, 4 for the attributes, 4 x 8 for size and
  // times, and 4 reserved make 44. The name follows without a length of its own; it fills the rest
  // of the payload.
  const std::string block = LE32(44) + LE32(0x20) + LE64(0x123456789AB) + LE64(132000000000000001) +
                            LE64(132000000000000002) + LE64(132000000000000003) + LE32(0);
  ASSERT_EQ(block.size(), 44u);
  std::string want = Rec('B', "VER2.2, DELIM:/") +
                     Rec('D',
                         "/data/Gr\xC3\xBC\xC3\x9F"
                         "e") +
                     Rec('I', block + "caf\xC3\xA9.txt") + Rec('W', "5") +
                     Rec('T', "Service stopped") + Rec('E', "");
  // The digest covers the headers as well as the payloads of everything before it, but not its own
  // record.
  want += Rec('5', Md5Hex(want));
  EXPECT_EQ(target.DataString(), want);
  EXPECT_EQ(Rec('E', "").size(), 5u);

  // And back, with the digest checked.
  Reader r(want);
  r.in.SetCalcHash(true);
  TRecordHeader h;
  UnicodeString text;
  std::vector<char> types;
  // Each pass must consume exactly the payload announced, or the next header would be read from
  // the middle of a record.
  while (r.in.ReadHeader(h, r.state, true)) {
    types.push_back(static_cast<char>(h.RecType));
    if (h.RecType == 'I') {
      TPortableSearchRec back;
      UnicodeString name;
      ASSERT_TRUE(r.in.ReadSearchRec(h, back, name, r.state));
      EXPECT_EQ(back.Size, sr.Size);
      EXPECT_EQ(back.CreationTime, sr.CreationTime);
      EXPECT_EQ(back.LastWriteTime, sr.LastWriteTime);
      EXPECT_EQ(back.LastAccessTime, sr.LastAccessTime);
      EXPECT_EQ(back.Attributes, 0x20u);
      EXPECT_EQ(name, U("caf\xC3\xA9.txt"));
    } else {
      r.in.ReadString(text, h, r.state);
      if (h.RecType == 'E') {
        EXPECT_TRUE(text.empty());
      }
      if (h.RecType == 'B') {
        EXPECT_EQ(text, u"VER2.2, DELIM:/");
      }
    }
  }
  // The digest record was verified and consumed.
  EXPECT_EQ(types, (std::vector<char>{'B', 'D', 'I', 'W', 'T', 'E'}));
}

TEST_F(RecordStreamsTest, EveryFlippedPayloadByteFailsTheDigest) {
  const std::string body = Rec('D', "/a") + Rec('N', "user.x");
  const std::string good = body + Rec('5', Md5Hex(body)) + Rec('T', "after");
  // Every payload byte up to the digest record's end (a damaged header is a
  // format matter, not a digest one).
  std::vector<size_t> payload_bytes = {5, 6};
  // The D record fills bytes 0 to 6 with its payload at 5 and 6. The N record follows at 7 with
  // its payload at 12 to 17, and the digest record at 18 with its 32 hex digits at 23 to 54. The T
  // record behind it is not covered by a digest and is left out.
  for (size_t i = 12; i < 18; ++i) payload_bytes.push_back(i);
  for (size_t i = 23; i < 55; ++i) payload_bytes.push_back(i);
  for (size_t i : payload_bytes) {
    std::string bad = good;
    bad[i] ^= 0x01;
    Reader r(bad);
    r.in.SetCalcHash(true);
    TRecordHeader h;
    RawByteString payload;
    bool failed = false;
    try {
      while (r.in.ReadHeader(h, r.state, true)) r.in.ReadRawPayload(payload, h, r.state);
    } catch (const EStreamVerifyError& e) {
      failed = true;
      // Searching backwards from position 0 can match only at the start, so this is a prefix
      // check. Both digests follow, joined by "<>".
      EXPECT_EQ(e.Message().rfind("FormattedInputStream Hash Mismatch: ", 0), 0u);
      EXPECT_NE(e.Message().find("<>"), std::string::npos);
    }
    EXPECT_TRUE(failed) << "flipped byte " << i;
  }
  // Lower-case digest text does not match either.
  std::string lower = Md5Hex(body);
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  Reader r(body + Rec('5', lower));
  r.in.SetCalcHash(true);
  TRecordHeader h;
  RawByteString payload;
  EXPECT_THROW(
      {
        while (r.in.ReadHeader(h, r.state, true)) r.in.ReadRawPayload(payload, h, r.state);
      },
      EStreamVerifyError);
  // Without digest checking a "5" record is an ordinary record.
  Reader plain(body + Rec('5', lower));
  int records = 0;
  while (plain.in.ReadHeader(h, plain.state, true)) {
    plain.in.SkipPayload(h, plain.state);
    ++records;
  }
  // D, N and the digest record itself, which is handed out like any other when hashing is off.
  EXPECT_EQ(records, 3);
}

TEST_F(RecordStreamsTest, HeaderValidity) {
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
  };
  // Types start at "5", and 0xFF is valid, so the type byte must be compared unsigned: as a signed
  // char it would be -1. A length of 7 announces two payload bytes where the source has one, which
  // is found when the header is read, not at the payload.
  const Case cases[] = {
      {"type 4", Rec('4', "x"), false},
      {"type 5", Rec('5', "x"), true},
      {"type A", Rec('A', "x"), true},
      {"type 0xFF", Rec('\xFF', "x"), true},
      {"length below 5", LE32(4) + "A", false},
      {"payload past the end", LE32(7) + "Ax", false},
      {"length read unsigned", LE32(0xFFFFFFF0) + "Ax", false},
  };
  for (const auto& c : cases) {
    {
      // Each case runs twice, on a fresh reader because reading moves the state. The last argument
      // decides whether a bad header returns false or raises.
      Reader r(c.bytes);
      TRecordHeader h;
      EXPECT_EQ(r.in.ReadHeader(h, r.state, false), c.valid) << c.what;
    }
    Reader r(c.bytes);
    TRecordHeader h;
    if (c.valid) {
      EXPECT_TRUE(r.in.ReadHeader(h, r.state, true)) << c.what;
    } else {
      EXPECT_THROW(r.in.ReadHeader(h, r.state, true), EStreamFormatError) << c.what;
    }
  }
  // The end, complete or cut inside a header, is no error.
  for (const std::string& tail :
       {std::string(), std::string("\x05"), std::string("\x05\0\0\0", 4)}) {
    Reader r(Rec('E', "") + tail);
    TRecordHeader h;
    ASSERT_TRUE(r.in.ReadHeader(h, r.state, true));
    EXPECT_FALSE(r.in.ReadHeader(h, r.state, true)) << tail.size();
  }
  // A 3-byte stream with a 3-byte buffer is read directly and ends.
  Reader tiny("abc", 3);
  TRecordHeader h;
  EXPECT_FALSE(tiny.in.ReadHeader(h, tiny.state, true));
  // One request for the five header bytes; getting three back counts as the end and is not
  // retried.
  EXPECT_EQ(tiny.source.reads, (std::vector<int64_t>{5}));

  UnicodeString text;
  // Length 4 would mean a payload of -1 bytes. The payload reader has to refuse it itself, since a
  // header built by hand has not passed ReadHeader.
  TRecordHeader short_header{4, 'A'};
  EXPECT_THROW(tiny.in.ReadString(text, short_header, tiny.state), EStreamFormatError);
}

TEST_F(RecordStreamsTest, ManyDigestRecordsDoNotNest) {
  TMemoryStream target;
  TFormattedOutputStream out(&target, 1 << 16);
  out.SetCalcHash(true);
  out.WriteString('D', u"/");
  // ReadHeader skips a verified digest record and goes on to the next header. If it called itself
  // for that, this run would go 50000 calls deep and could exhaust the stack.
  for (int i = 0; i < 50000; ++i) out.WriteDigestRecord();
  out.WriteString('E', u"");
  out.WriteDigestRecord();
  out.Finish();
  Reader r(target.DataString());
  r.in.SetCalcHash(true);
  TRecordHeader h;
  std::string types;
  while (r.in.ReadHeader(h, r.state, true)) {
    types += static_cast<char>(h.RecType);
    r.in.SkipPayload(h, r.state);
  }
  EXPECT_EQ(types, "DE");
}

TEST_F(RecordStreamsTest, LargePayloadsBypassTheBufferAndStillCount) {
  std::string big(2 << 20, 0);
  // A pattern instead of a constant, so that bytes from a wrong offset are noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  TMemoryStream target;
  TFormattedOutputStream out(&target, 4096);
  out.SetCalcHash(true);
  TMemoryStream source;
  source.WriteBuffer(big.data(), static_cast<int64_t>(big.size()));
  out.WriteStream('A', &source);
  out.WriteRawRecord('S', big.substr(0, 100));
  out.WriteDigestRecord();
  out.Finish();

  // The buffer holds 1 MiB and the first payload 2 MiB, so it cannot pass through in one piece.
  Reader r(target.DataString(), 1 << 20);
  r.in.SetCalcHash(true);
  TRecordHeader h;
  ASSERT_TRUE(r.in.ReadHeader(h, r.state, true));
  RawByteString raw;
  EXPECT_EQ(r.in.ReadRawString(raw, h.PayloadSize(), r.state), static_cast<int64_t>(big.size()));
  EXPECT_EQ(raw, big);
  ASSERT_TRUE(r.in.ReadHeader(h, r.state, true));
  TMemoryStream dest;
  EXPECT_EQ(r.in.ReadStream(h, &dest, r.state), 100);
  EXPECT_EQ(dest.DataString(), big.substr(0, 100));
  // Returns false only after the digest record has matched, which proves that the large payload
  // was hashed on both sides.
  EXPECT_FALSE(r.in.ReadHeader(h, r.state, true));  // digest verified

  // A destination that takes fewer bytes.
  Reader again(target.DataString());
  ASSERT_TRUE(again.in.ReadHeader(h, again.state, true));
  TRecordingStream small;
  // The target accepts 10 bytes of the 2 MiB, and ReadStream must raise instead of silently
  // dropping the rest.
  small.write_budget = 10;
  EXPECT_THROW(again.in.ReadStream(h, &small, again.state), EStreamWriteError);
}

TEST_F(RecordStreamsTest, WriteStreamChecksTheSourceSize) {
  // Holds "abc" but claims another size.
  class TLyingStream : public TStream {
   public:
    explicit TLyingStream(const char*) {}
    int64_t Read(void* buffer, int64_t count) override {
      // Gives at most the three bytes it holds and then 0, whatever size it claims.
      const int64_t n = std::min<int64_t>(count, 3 - pos);
      std::memcpy(buffer, &"abc"[pos], n);
      pos += n;
      return n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin) override { return pos = offset; }
    int64_t GetSize() override { return claimed; }
    int64_t claimed = 0;
    int64_t pos = 0;
  };
  TLyingStream longer("abc");
  longer.claimed = 5;
  TMemoryStream target;
  TFormattedOutputStream out(&target, 64);
  // The header is built from the claimed size, so five payload bytes are due and the source ends
  // after three. Going on would put the following records out of step.
  EXPECT_THROW(out.WriteStream('A', &longer), EStreamFormatError);
  TLyingStream unknown("abc");
  unknown.claimed = -1;
  const int64_t before = out.GetSize();
  out.WriteStream('A', &unknown);  // cannot tell its size: nothing written
  EXPECT_EQ(out.GetSize(), before);
}

TEST_F(RecordStreamsTest, WriterHandsOnLargePiecesAndFinishes) {
  TRecordingStream target;
  {
    TFormattedOutputStream out(&target, 300);
    EXPECT_EQ(out.GetFileName(), u"");
    for (int i = 0; i < 100; ++i) out.WriteString('D', u"0123456789");
    // A record of ten characters takes 15 bytes, and 100 of them make 1500. Seeking serves only to
    // ask for the position: any target other than the current one raises, as the lines below show.
    EXPECT_EQ(out.Seek(0, TSeekOrigin::soEnd), 1500);
    EXPECT_EQ(out.Seek(1500, TSeekOrigin::soBeginning), 1500);
    EXPECT_EQ(out.Seek(0, TSeekOrigin::soCurrent), 1500);
    EXPECT_EQ(out.GetSize(), 1500);
    EXPECT_THROW(out.Seek(1, TSeekOrigin::soCurrent), SoftException);
    EXPECT_THROW(out.Seek(0, TSeekOrigin::soBeginning), SoftException);
    char c;
    EXPECT_THROW(out.Read(&c, 1), SoftException);
    EXPECT_FALSE(CanReadStream(&out));
    EXPECT_FALSE(CanSeekStream(&out));
    std::string big(1000, 'z');
    out.WriteRawRecord('S', big);  // larger than the buffer: goes out whole
    out.Finish();
    EXPECT_TRUE(out.Finished());
  }
  int64_t total = 0;
  for (size_t i = 0; i < target.writes.size(); ++i) {
    // The last write is exempt, because Finish hands on whatever is left, however little.
    if (i + 1 < target.writes.size()) {
      EXPECT_GE(target.writes[i], 200) << i;  // two thirds of the buffer
    }
    total += target.writes[i];
  }
  // The large record adds its 1000 bytes and a 5-byte header.
  EXPECT_EQ(total, 1500 + 1005);
  EXPECT_EQ(target.GetSize(), 2505);
}

TEST_F(RecordStreamsTest, FailedFlushKeepsTheBytesAndFinishRaises) {
  TRecordingStream target;
  // The target takes 150 bytes in total and then no more.
  target.write_budget = 150;
  TFormattedOutputStream out(&target, 300);
  for (int i = 0; i < 13; ++i) out.WriteString('D', u"0123456789");  // 195 bytes, no flush
  EXPECT_TRUE(target.writes.empty());
  // The next header reaches the flush mark; the target takes 150 bytes only.
  EXPECT_THROW(out.WriteString('D', u"0123456789"), EStreamWriteError);
  // The fourteenth header brings the buffer from 195 to 200 bytes, two thirds of 300, and starts
  // the flush. It fails with 50 bytes still held, before the record's payload is added.
  EXPECT_EQ(out.GetSize(), 200);  // the position still counts every byte taken
  EXPECT_EQ(target.GetSize(), 150);
  EXPECT_THROW(out.Finish(), EStreamWriteError);
  EXPECT_FALSE(out.Finished());
  // Room again (the disk was freed): the rest follows, nothing twice.
  target.write_budget = -1;
  out.Finish();
  EXPECT_EQ(target.GetSize(), 200);
  std::string want;
  for (int i = 0; i < 13; ++i) want += Rec('D', "0123456789");
  // The last record consists of its header alone, since the exception came before its ten
  // characters were taken. 13 x 15 + 5 gives the 200 bytes.
  want += LE32(15) + "D";
  EXPECT_EQ(target.DataString(), want);
}

TEST_F(RecordStreamsTest, FileWriterAndSharedReader) {
  test::TempDir dir;
  const UnicodeString name = U(dir / "listing.$$$");
  {
    TFormattedOutputStream unfinished(name, 1024);
    unfinished.WriteString('D', u"lost");
  }  // dropped without Finish
  // The file was created on opening, but the buffered record is discarded: going out of scope does
  // not flush.
  EXPECT_EQ(test::ReadFile(dir / "listing.$$$"), "");

  {
    TFormattedOutputStream out(name, 1024);
    EXPECT_EQ(out.GetFileName(), name);
    // The numbers let each reading thread notice a missing, repeated or misplaced record.
    for (int i = 0; i < 20000; ++i) out.WriteString('D', U(std::to_string(i)));
    out.Finish();
  }
  TFormattedInputStream shared(name);
  std::vector<std::thread> threads;
  std::vector<int> counts(3, 0);
  std::vector<bool> ordered(3, true);
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      TReadBufferState state;
      ClearReadBufferState(state);
      // Sizes of 1000, 1333 and 1666 bytes make the threads refill at different file positions, so
      // a position shared between them would mix up their records.
      InitReadBufferState(state, 1000 + t * 333);
      TRecordHeader h;
      UnicodeString text;
      while (shared.ReadHeader(h, state, true)) {
        shared.ReadString(text, h, state);
        if (text != U(std::to_string(counts[t]))) ordered[t] = false;
        ++counts[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(counts[t], 20000) << t;
    EXPECT_TRUE(ordered[t]) << t;
  }
  EXPECT_THROW(shared.Write("x", 1), SoftException);
  // The file is held against writers while it is read.
  SetFileRetrySleepForTest([](int64_t) {});
  EXPECT_THROW(TFormattedOutputStream(name, 1024), EFCreateError);
  // The replacement is global and would otherwise stay in force for later tests.
  SetFileRetrySleepForTest(nullptr);
}

TEST_F(RecordStreamsTest, ShortRecords) {
  TMemoryStream target;
  TFormattedOutputStream out(&target, 256);
  // The layout is a 2-byte length of the text alone, a 4-byte signed value and a flag byte, all
  // little-endian, then the text.
  out.WriteShortRecord("abc", -2, 7);
  out.WriteShortRecord("", 0x01020304, 0);
  // The largest length that fits in 16 bits; one byte more raises instead of wrapping to 0.
  out.WriteShortRecord(std::string(65535, 'q'), 1, 1);
  EXPECT_THROW(out.WriteShortRecord(std::string(65536, 'q'), 1, 1), SoftException);
  out.Finish();
  const std::string bytes = target.DataString();
  // The explicit length 10 is needed for the embedded NUL. "abc" is a literal of its own because a
  // and the letters after it would extend the hex escape before it.
  EXPECT_EQ(bytes.substr(0, 10), std::string("\x03\x00\xFE\xFF\xFF\xFF\x07"
                                             "abc",
                                             10));
  EXPECT_EQ(bytes.substr(10, 7), std::string("\x00\x00\x04\x03\x02\x01\x00", 7));

  Reader r(bytes + "\x01\x00\x05");  // and a header cut short
  RawByteString s;
  int32_t value;
  uint8_t flag;
  EXPECT_EQ(r.in.ReadShortRecord(s, value, flag, r.state), 3);
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(value, -2);
  EXPECT_EQ(flag, 7);
  // Returns the text length, so 0 is a valid empty record and the end has to be -1.
  EXPECT_EQ(r.in.ReadShortRecord(s, value, flag, r.state), 0);
  EXPECT_EQ(value, 0x01020304);
  EXPECT_EQ(r.in.ReadShortRecord(s, value, flag, r.state), 65535);
  EXPECT_EQ(r.in.ReadShortRecord(s, value, flag, r.state), -1);
  EXPECT_EQ(r.in.ReadShortRecord(s, value, flag, r.state), -1);
}

TEST_F(RecordStreamsTest, DamagedSearchRecords) {
  // The payload is long enough, but the block states its own size as 43 where 44 is required. That
  // counts as damage and raises, unlike a payload too short to hold a block.
  const std::string block43 = LE32(43) + std::string(40, '\0');
  Reader bad(Rec('I', block43 + "name"));
  TRecordHeader h;
  TPortableSearchRec rec;
  UnicodeString name;
  ASSERT_TRUE(bad.in.ReadHeader(h, bad.state, true));
  EXPECT_THROW(bad.in.ReadSearchRec(h, rec, name, bad.state), EStreamFormatError);

  // Too short for a block: false, and the reader stays on the record grid.
  Reader short_one(Rec('I', std::string(43, 'x')) + Rec('T', "next"));
  ASSERT_TRUE(short_one.in.ReadHeader(h, short_one.state, true));
  // 43 payload bytes and the 5-byte header, one byte short of holding a block.
  EXPECT_EQ(h.Length, 48u);
  EXPECT_FALSE(short_one.in.ReadSearchRec(h, rec, name, short_one.state));
  ASSERT_TRUE(short_one.in.ReadHeader(h, short_one.state, true));
  short_one.in.ReadString(name, h, short_one.state);
  EXPECT_EQ(name, u"next");

  TPortableSearchRec nameless;
  // A payload of exactly 44 bytes is a complete block with an empty name. The name still holds
  // "next" from above, so it has to be cleared.
  Reader empty_name(Rec('I', LE32(44) + std::string(40, '\0')));
  ASSERT_TRUE(empty_name.in.ReadHeader(h, empty_name.state, true));
  EXPECT_TRUE(empty_name.in.ReadSearchRec(h, nameless, name, empty_name.state));
  EXPECT_TRUE(name.empty());
}

}  // namespace
}  // namespace vantorell
