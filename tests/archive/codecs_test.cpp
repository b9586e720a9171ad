// The compressor framework, the LZMA compressor and decompressor and the
// Snappy block wrappers, checked against xz and Python's lzma and snappy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive/compressor.h"
#include "archive/lzma_compressor.h"
#include "archive/lzma_decompressor.h"
#include "archive/snappy_blocks.h"
#include "peers.h"
#include "seams/archive_seams.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

using test::Bytes;
using test::kPython;
using test::RunCommand;
using test::TempDir;
using test::TextLike;

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Compresses data in pieces of the given sizes (the rest in one last piece)
// at a level; returns the raw stream and the sizes of the writes.
std::string Compress(const std::string& data, int32_t level, std::vector<size_t> pieces = {},
                     std::vector<int64_t>* writes = nullptr) {
  std::string out;
  TLZMACompressor c(
      [&](const void* b, int64_t n) {
        out.append(static_cast<const char*>(b), static_cast<size_t>(n));
        if (writes) writes->push_back(n);
      },
      nullptr, level);
  size_t pos = 0;
  for (size_t p : pieces) {
    p = std::min(p, data.size() - pos);
    c.Compress(data.data() + pos, static_cast<int64_t>(p), pos == 0, false);
    pos += p;
  }
  c.Compress(data.data() + pos, static_cast<int64_t>(data.size() - pos), pos == 0, true);
  c.Finish();
  return out;
}

// Decodes a raw stream, feeding the decoder `feed` bytes at a time and
// asking for `ask` bytes of output per call.
std::string Decompress(const std::string& stream, size_t feed, int64_t ask = 1 << 20) {
  size_t pos = 0;
  TLZMA1Decompressor d([&](void* b, int64_t n) -> int64_t {
    const size_t k = std::min({static_cast<size_t>(n), feed, stream.size() - pos});
    std::memcpy(b, stream.data() + pos, k);
    pos += k;
    return static_cast<int64_t>(k);
  });
  std::string out;
  std::vector<char> buf(static_cast<size_t>(ask));
  for (;;) {
    const int64_t n = d.DecompressInto(buf.data(), ask, pos == stream.size());
    if (n == 0 && pos == stream.size()) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

// The raw stream as the .lzma ("alone") format: 8 bytes 0xFF (size
// unknown) after the 5 properties bytes.
std::string AsAlone(const std::string& raw) {
  return raw.substr(0, 5) + std::string(8, '\xFF') + raw.substr(5);
}

TEST(CompressorFramework, ReentryIsRefusedAndTheRunningCallGoesOn) {
  const std::string data = TextLike(100000, 1);
  std::string out;
  TLZMACompressor* self = nullptr;
  bool refused = false;
  TLZMACompressor c(
      [&](const void* b, int64_t n) {
        if (!refused) {
          try {
            self->Compress("x", 1, true, true);
          } catch (const ECompressInternalError& e) {
            refused = std::string(e.what()) == "Compressor state invalid";
          }
        }
        out.append(static_cast<const char*>(b), static_cast<size_t>(n));
      },
      nullptr, 1);
  self = &c;
  c.Compress(data.data(), static_cast<int64_t>(data.size()), true, true);
  c.Finish();
  EXPECT_TRUE(refused);
  EXPECT_EQ(Decompress(out, 1 << 16), data);
}

TEST(LZMACompressor, EveryLevelGivesAStreamThatXzDecodes) {
  TempDir dir;
  const std::string data = TextLike(1 << 20, 2) + test::RandomBytes(100000, 3);
  for (int32_t level = 1; level <= 5; ++level) {
    SCOPED_TRACE(level);
    const std::string raw = Compress(data, level, {300000, 12345});
    ASSERT_GE(raw.size(), 5u);
    EXPECT_EQ(static_cast<uint8_t>(raw[0]), 0x5D);  // lc 3, lp 0, pb 2
    WriteFile(dir / "s.lzma", AsAlone(raw));
    ASSERT_EQ(
        RunCommand("xz --format=lzma -dc '" + (dir / "s.lzma") + "' > '" + (dir / "s.out") + "'"),
        0);
    EXPECT_TRUE(test::ReadFile(dir / "s.out") == data);
    EXPECT_TRUE(Decompress(raw, 4096) == data);
  }
}

TEST(LZMACompressor, OutputDoesNotDependOnHowTheInputIsCut) {
  // Part random, so that the stream spans several 4 MiB output pieces.
  const std::string data = TextLike(1 << 20, 4) + test::RandomBytes(8 << 20, 4);
  std::vector<int64_t> writes;
  const std::string whole = Compress(data, 1, {}, &writes);
  EXPECT_EQ(Compress(data, 1, {1, 65536, 3 << 20, 7}), whole);
  ASSERT_GE(writes.size(), 3u);
  // Output leaves in 4 MiB pieces and the rest.
  for (size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_EQ(writes[i], 4194304);
}

TEST(LZMACompressor, OneBytePieceIsOneWriteOfAValidStream) {
  std::vector<int64_t> writes;
  const std::string raw = Compress("Z", 1, {}, &writes);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(Decompress(raw, 1), "Z");
  EXPECT_EQ(Decompress(Compress("", 3), 100), "");
}

TEST(LZMACompressor, MisuseAndBadLevels) {
  for (int32_t level : {0, 6}) {
    try {
      TLZMACompressor c(nullptr, nullptr, level);
      ADD_FAILURE() << level;
    } catch (const ECompressInternalError& e) {
      EXPECT_EQ(
          std::string(e.what()),
          "lzma: TLZMACompressor.Create got invalid CompressionLevel " + std::to_string(level));
    }
  }
  TLZMACompressor c([](const void*, int64_t) {}, nullptr, 1);
  try {
    c.Finish();
    ADD_FAILURE();
  } catch (const EBaseException& e) {
    EXPECT_EQ(std::string(e.what()), "Nothing to finish");
  }
}

TEST(LZMACompressor, AWorkerFailureMakesTheCompressorUnusable) {
  // Incompressible, so that output leaves from the worker thread.
  const std::string data = test::RandomBytes(9 << 20, 5);
  bool fail = true;
  TLZMACompressor c(
      [&](const void*, int64_t) {
        if (fail) throw EBaseException("disk gone");
      },
      nullptr, 1);
  bool raised = false;
  try {
    c.Compress(data.data(), 3 << 20, true, false);
    c.Compress(data.data() + (3 << 20), 6 << 20, false, true);
    c.Finish();
  } catch (const EBaseException& e) {
    raised = std::string(e.what()).find("TLZMACompressor Exception") == 0;
  }
  EXPECT_TRUE(raised);
  EXPECT_TRUE(c.Unusable());
  fail = false;
  try {
    c.Compress("abc", 3, true, false);
    ADD_FAILURE();
  } catch (const EBaseException& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind("Cannot reuse TLZMACompressor after previous Exception ", 0),
        0u);
  }
  EXPECT_THROW(c.ResetForReuse(), ECompressInternalError);
}

TEST(LZMACompressor, TheWatchdogLeavesNoWorkerBehindOnTheCallersBuffer) {
  // The first 4 MiB of output take longer to write than the watchdog allows,
  // so the watchdog fires while the worker still has most of the piece to
  // read. The caller looks at the worker's progress every 200 ms and needs
  // two looks without progress at most, so the write lasts far longer than
  // that, whatever else the machine runs. Once the exception has left (it
  // waits for the write in progress), the caller frees its buffer; the
  // worker must neither read it nor write to the owner again.
  auto data = std::make_unique<std::string>(test::RandomBytes(16 << 20, 8));
  std::atomic<int> writes{0};
  {
    TLZMACompressor c(
        [&](const void*, int64_t) {
          if (writes.fetch_add(1) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        },
        nullptr, 1, nullptr, 20);
    bool timed_out = false;
    try {
      c.Compress(data->data(), static_cast<int64_t>(data->size()), true, false);
    } catch (const ELZMATimeout&) {
      timed_out = true;
    }
    ASSERT_TRUE(timed_out);
    EXPECT_TRUE(c.Unusable());
    data.reset();  // freed while the compressor (and its worker) still exist
    // Destroying the compressor waits for its worker.
  }
  // The write in progress when the watchdog fired (if any) was the last.
  EXPECT_LE(writes.load(), 1);
}

TEST(LZMACompressor, AReusedCompressorStartsAFreshStream) {
  std::string out;
  TLZMACompressor c([&](const void* b, int64_t n) { out.append(static_cast<const char*>(b), n); },
                    nullptr, 2);
  const std::string a = TextLike(2 << 20, 6), b = TextLike(70000, 7);
  c.Compress(a.data(), 1 << 20, true, false);
  c.Compress(a.data() + (1 << 20), static_cast<int64_t>(a.size()) - (1 << 20), false, true);
  c.Finish();
  EXPECT_TRUE(Decompress(out, 1 << 16) == a);
  out.clear();
  c.SetLevel(1);
  c.ResetForReuse();
  c.Compress(b.data(), static_cast<int64_t>(b.size()), true, true);
  c.Finish();
  EXPECT_EQ(Decompress(out, 3), b);
}

TEST(LZMADecompressor, ReadsPythonLzmaAloneStreamsFedOneByteAtATime) {
  TempDir dir;
  const std::string data = TextLike(300000, 8);
  WriteFile(dir / "in", data);
  ASSERT_EQ(
      RunCommand(std::string(kPython) +
                 " -c \"import lzma,sys; d=open(sys.argv[1],'rb').read(); "
                 "open(sys.argv[2],'wb').write(lzma.compress(d, format=lzma.FORMAT_ALONE))\" '" +
                 (dir / "in") + "' '" + (dir / "alone") + "'"),
      0);
  const std::string alone = test::ReadFile(dir / "alone");
  const std::string raw = alone.substr(0, 5) + alone.substr(13);
  EXPECT_TRUE(Decompress(raw, 1, 7) == data);
  EXPECT_TRUE(Decompress(raw, 1 << 16) == data);
}

TEST(LZMADecompressor, BadHeadersAndCorruptData) {
  struct Case {
    std::string stream, message;
  };
  std::string huge("\x5D\x01\x00\x00\x40", 5);  // dictionary 0x40000001
  const std::string good = Compress(TextLike(200000, 9), 1);
  std::string corrupt = good;
  for (size_t i = 40; i < corrupt.size(); i += 97)
    corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5A);
  const Case cases[] = {
      {huge + std::string(100, '\0'),
       "lzmadecomp: Header error, please check your encryption password"},
      {std::string("\x5D\x00\x00\x01", 4), "lzmadecomp: Unrevoverable data or streaming error (1)"},
      {corrupt, "lzmadecomp: Unrevoverable data or streaming error (3)"},
  };
  for (const auto& c : cases) {
    try {
      Decompress(c.stream, 1 << 16);
      ADD_FAILURE() << c.message;
    } catch (const ECompressDataError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(LZMADecompressor, AnOutputLimitKeepsTheDictionarySmallAndStillDecodes) {
  const std::string data = TextLike(100000, 10);
  const std::string raw = Compress(data, 5);  // a 64 MiB dictionary
  size_t pos = 0;
  TLZMA1Decompressor d([&](void* b, int64_t n) -> int64_t {
    const size_t k = std::min(static_cast<size_t>(n), raw.size() - pos);
    std::memcpy(b, raw.data() + pos, k);
    pos += k;
    return static_cast<int64_t>(k);
  });
  // Allocations above 1 MiB now fail: the 64 MiB dictionary would.
  SetLZMAMaxAllocationForTesting(1 << 20);
  std::string out(data.size() + 10, '\0');
  EXPECT_THROW(Decompress(raw, 1 << 16), std::bad_alloc);
  d.SetOutputLimit(static_cast<int64_t>(data.size()));
  const int64_t n = d.DecompressInto(out.data(), static_cast<int64_t>(out.size()), true);
  SetLZMAMaxAllocationForTesting(0);
  out.resize(static_cast<size_t>(n));
  EXPECT_TRUE(out == data);
}

// ------------------------------------------------------------------ Snappy

std::string Block(const std::string& data) {
  TSnappyBlock b =
      SnappyCompress(data.data(), static_cast<int64_t>(data.size()), kSnappyWithHeader);
  return std::string(reinterpret_cast<const char*>(b.Data.get()), static_cast<size_t>(b.Size));
}

uint32_t LE32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

TEST(Snappy, TwiceCompressedBlocksRoundTripWithinTheBound) {
  for (const std::string& data :
       {std::string(), TextLike(4194304, 11), test::RandomBytes(4194304, 12), TextLike(1000, 13)}) {
    const std::string b = Block(data);
    ASSERT_GE(b.size(), 9u);
    EXPECT_EQ(LE32(b, 0), b.size() - 8);
    EXPECT_EQ(LE32(b, 4), data.size());
    EXPECT_LE(static_cast<int64_t>(b.size()), SnappyBound(SnappyBound(4194304)) + 8);
    std::string out(data.size(), '\0');
    SnappyDecompress(b.data() + 8, static_cast<int64_t>(b.size() - 8), out.data(),
                     static_cast<int64_t>(out.size()), true);
    EXPECT_TRUE(out == data);
  }
}

TEST(Snappy, PythonSnappyRestoresOurBlocks) {
  TempDir dir;
  const std::string data = TextLike(3 << 20, 14);
  const std::string b = Block(data);
  WriteFile(dir / "payload", b.substr(8));
  ASSERT_EQ(RunCommand(std::string(kPython) +
                       " -c \"import snappy,sys; p=open(sys.argv[1],'rb').read(); "
                       "open(sys.argv[2],'wb').write(snappy.uncompress(snappy.uncompress(p)))\" '" +
                       (dir / "payload") + "' '" + (dir / "out") + "'"),
            0);
  EXPECT_TRUE(test::ReadFile(dir / "out") == data);
}

TEST(Snappy, WrongSizesCorruptLayersAndHugeClaimsAreRefused) {
  const std::string data = TextLike(50000, 15);
  const std::string payload = Block(data).substr(8);
  std::string out(data.size() + 1, '\0');
  for (int64_t len :
       {static_cast<int64_t>(data.size()) - 1, static_cast<int64_t>(data.size()) + 1}) {
    try {
      SnappyDecompress(payload.data(), static_cast<int64_t>(payload.size()), out.data(), len, true);
      ADD_FAILURE();
    } catch (const SnappyException& e) {
      EXPECT_EQ(std::string(e.what()), "SnappyDecompress: invalid decompressed size");
    }
  }
  // An outer layer that claims 4 GiB: refused before anything is allocated.
  const std::string claim("\xFF\xFF\xFF\xFF\x0F\x00\x00\x00\x00", 9);
  EXPECT_THROW(SnappyDecompress(claim.data(), 9, out.data(), 100, true), SnappyException);
  // A damaged payload is refused by the library, never passed on.
  std::string bad = payload;
  for (size_t i = 3; i < bad.size(); i += 5) bad[i] = static_cast<char>(bad[i] ^ 0x33);
  EXPECT_THROW(SnappyDecompress(bad.data(), static_cast<int64_t>(bad.size()), out.data(),
                                static_cast<int64_t>(data.size()), true),
               SnappyException);
  EXPECT_THROW(SnappyCompress(out.data(), -1, kSnappyWithHeader), SnappyException);
}

}  // namespace
}  // namespace vantorell
