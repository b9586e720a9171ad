// Single Vx streams: the writer's bytes on the wire, and the reader restoring
// stored, Snappy and LZMA data with and without AES from any chunking,
// refusing bad headers and hostile lengths.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/lzma_compressor.h"
#include "archive/md5.h"
#include "archive/vx_format.h"
#include "archive/vx_reader.h"
#include "archive/vx_writer.h"
#include "foundation/checksum32.h"
#include "foundation/last_error.h"
#include "peers.h"
#include "support/temp_dir.h"
#include "system/file_object.h"

namespace vantorell {
namespace {

using test::TextLike;

// Builds the options the tests here start from. The password is set only with AES, and the default
// name takes 12 bytes, so without AES or a meta block the data starts at 128 + 12 = 140, an offset
// several tests rely on.
TVxOptions Options(int32_t level, bool aes, const std::string& name = "dir/file.txt") {
  TVxOptions o;
  DefaultVxOptions(o);
  o.CompressionLevel = level;
  o.Encryption = aes ? 1 : 0;
  if (aes) o.Password = TPasswordString::FromString("s3cret");
  o.FileName = Utf8Decode(name);
  return o;
}

// Reads until a call returns 0 or less. A short read does not end the loop, so piece only sets how
// the reads are cut and must be above 0.
std::string ReadAll(TStream& s, int64_t piece = 1 << 20) {
  std::string out;
  std::vector<char> buf(static_cast<size_t>(piece));
  for (int64_t n; (n = s.Read(buf.data(), piece)) > 0;)
    out.append(buf.data(), static_cast<size_t>(n));
  return out;
}

// The source is handed over standing at its end, just after the write. The round trips below hold
// only because TVxStream reads it from the start by itself.
std::string Pack(const std::string& data, const TVxOptions& o, int64_t piece = 1 << 20) {
  TMemoryStream src;
  src.Write(data.data(), static_cast<int64_t>(data.size()));
  TVxStream vx(&src, o);
  return ReadAll(vx, piece);
}

// Feeds the stream to a decoder in the given chunk sizes (cycled); returns
// the restored bytes after the final check.
std::string Unpack(const std::string& vx, const std::vector<size_t>& chunks,
                   const char* password = "s3cret", TStream** meta = nullptr,
                   TMemoryStream* meta_copy = nullptr) {
  // Declared outside the block so that it outlives the decoder, which writes into it, and is read
  // only once the decoder is gone.
  TMemoryStream out;
  {
    TDeVxStream d(&out, TPasswordString::FromString(password));
    size_t pos = 0, i = 0;
    while (pos < vx.size()) {
      // The sizes repeat in a cycle and the last piece is cut to what is left: with {7, 8, 9, 128,
      // 129} the sixth write takes 7 bytes again. The list must not be empty, and a list of zeros
      // would loop forever.
      const size_t n = std::min(chunks[i++ % chunks.size()], vx.size() - pos);
      // A refused write shows up as a short count. Turning it into an exception lets the tests on
      // damaged streams expect a throw whichever way the decoder refuses.
      if (d.Write(vx.data() + pos, static_cast<int64_t>(n)) != static_cast<int64_t>(n)) {
        throw std::runtime_error("write refused");
      }
      pos += n;
    }
    d.EnsureETagVerified();
    EXPECT_TRUE(d.ETagVerified());
    // The meta stream is reached through the decoder, so its bytes are copied while the decoder
    // lives. The pointer handed back is the caller's own copy and stays valid after the return; if
    // the decoder has no meta stream, it keeps the value it had.
    if (meta && d.DecryptedMetaStream() && meta_copy) {
      TStream* m = d.DecryptedMetaStream();
      m->SetPosition(0);
      const std::string bytes = ReadAll(*m);
      meta_copy->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
      *meta = meta_copy;
    }
  }
  return out.DataString();
}

// The standard fixes the output of mt19937, so a seed gives the same chunking on every run and a
// failure can be repeated.
std::vector<size_t> RandomChunks(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<size_t> v;
  // The remainder is 0 to 69999, so sizes run from 1 to 70000 and no write is empty.
  for (int i = 0; i < 64; ++i) v.push_back(1 + rng() % 70000);
  return v;
}

TEST(VxStream, EveryCompressionWithAndWithoutAesFromEveryChunking) {
  // Text that packs well is followed by random bytes that do not. At 4194304 + 300000 bytes the
  // data is also longer than one 4 MiB block, so a block boundary is crossed.
  const std::string data = TextLike(4 << 20, 1) + test::RandomBytes(300000, 2);
  for (int32_t level : {0, 1, 2}) {
    for (bool aes : {false, true}) {
      SCOPED_TRACE(std::to_string(level) + (aes ? " aes" : ""));
      const std::string vx = Pack(data, Options(level, aes), 77777);
      // Reading in other pieces gives the same bytes (a new salt aside).
      if (!aes) {
        EXPECT_TRUE(vx == Pack(data, Options(level, aes), 1 << 22));
      }
      // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of several
      // megabytes.
      EXPECT_TRUE(Unpack(vx, {vx.size()}) == data);
      // Level and aes together give the seeds 0 to 5, so each combination is cut differently.
      EXPECT_TRUE(Unpack(vx, RandomChunks(level * 2 + aes)) == data);
      EXPECT_TRUE(Unpack(vx, {1 << 20}) == data);
    }
  }
}

TEST(VxStream, OneByteAtATimeAndSmallStreams) {
  for (int32_t level : {0, 1, 2}) {
    for (bool aes : {false, true}) {
      SCOPED_TRACE(std::to_string(level) + (aes ? " aes" : ""));
      const std::string data = TextLike(20000, 3);
      const std::string vx = Pack(data, Options(level, aes), 1);
      EXPECT_TRUE(Unpack(vx, {1}) == data);
      // These sizes lie around the 8-byte block prefix and the 128-byte header. In a plain stream
      // the first three writes end at byte 24 and the fourth covers 24 to 151, taking in the end
      // of the header, the name and the start of the data at once.
      EXPECT_TRUE(Unpack(vx, {7, 8, 9, 128, 129}) == data);
    }
  }
}

TEST(VxStream, LayoutOfTheHeaderAndTheBlocks) {
  TVxOptions o = Options(1, false, "a/b.bin");
  o.ExtraText = u"extra";
  o.CreationTime = 11;
  o.AccessTime = 22;
  o.ModificationTime = 33;
  o.FileAttributes = 0x20;
  o.PartFlag = 1;
  o.Extra1 = 5;
  // One byte more than 4 MiB, the smallest size that needs a second block.
  const std::string data(4194305, 'x');
  const std::string vx = Pack(data, o);
  const auto* b = reinterpret_cast<const uint8_t*>(vx.data());
  const TVxHeader h = TVxHeader::Decode(b);
  EXPECT_EQ(std::string(h.Magic, 8), "RKVXXVKR");
  EXPECT_EQ(h.Version, 3);
  EXPECT_EQ(h.HeaderSize, 128);
  EXPECT_EQ(h.OriginalSize, 4194305);
  EXPECT_EQ(h.HashSize, 16);
  EXPECT_EQ(h.CompressionAlgorithm, 0x03000001u);
  EXPECT_EQ(h.HashAlgorithm, 0x02000001u);
  EXPECT_EQ(h.CryptoHeaderOffset, -1);
  EXPECT_EQ(h.FileNameLength, 7);
  EXPECT_EQ(h.ExtraTextLength(), 5);
  EXPECT_EQ(h.DataOffset, 128 + 7 + 5);
  EXPECT_EQ(h.PasswordCheck, 0u);
  // The checksum covers the 124 bytes before its own field, which fills the last four bytes of the
  // header. A test that patches a header field has to redo it.
  EXPECT_EQ(h.HeaderCRC, CalcChecksum32(b, 124, 0xFFFFFFFF));
  // Only the name is covered, not the extra text that follows it.
  EXPECT_EQ(h.FileNameCRC, CalcChecksum32("a/b.bin", 7, 0xFFFFFFFF));
  EXPECT_EQ(h.CreationTime, 11);
  EXPECT_EQ(h.ModificationTime, 33);
  EXPECT_EQ(h.PartFlag, 1);
  EXPECT_EQ(vx.substr(128, 12), "a/b.binextra");
  // Two Snappy blocks: 4 MiB, then 1 byte; then the end block.
  size_t at = 140;
  // Each block starts with two little-endian words, the packed length and the restored length. The
  // packed length is what leads to the next block: the second one starts at 140 + 8 + first.
  const uint32_t first = VxLE32(b + at);
  EXPECT_EQ(VxLE32(b + at + 4), 4194304u);
  at += 8 + first;
  const uint32_t second = VxLE32(b + at);
  EXPECT_EQ(VxLE32(b + at + 4), 1u);
  at += 8 + second;
  // The end block has the same 8-byte prefix, but with a marker where a packed length would stand,
  // so a reader must test for it before using the word as a length.
  EXPECT_EQ(VxLE32(b + at), 0xFFFFFFFFu);
  EXPECT_EQ(VxLE32(b + at + 4), 0x04000001u);
  TETagDigest d;
  TETagContext c;
  MD5Init(c);
  // The digest is taken over the original data, not over the packed bytes.
  MD5Update(c, data.data(), static_cast<int32_t>(data.size()));
  MD5Final(d, c);
  EXPECT_EQ(std::memcmp(b + at + 8, d.data(), 16), 0);
  // 8 bytes of prefix and 16 of digest make 24, and nothing follows them.
  EXPECT_EQ(vx.size(), at + 24);
}

TEST(VxStream, EmptyAndStoredStreams) {
  TVxOptions o = Options(2, true);
  const std::string empty = Pack("", o);
  const TVxHeader h = TVxHeader::Decode(reinterpret_cast<const uint8_t*>(empty.data()));
  // The options ask for compression and AES, yet a source without bytes is written with neither.
  // That leaves header, name and end block: 128 + 12 + 24 = 164 bytes.
  EXPECT_EQ(h.CryptoAlgorithm, 0u);
  EXPECT_EQ(h.CompressionAlgorithm, 0u);
  EXPECT_EQ(empty.size(), 128u + 12 + 24);
  EXPECT_EQ(Unpack(empty, {1}), "");
  const std::string stored = Pack("hello", Options(0, false));
  // Stored data has no block prefix: the 5 bytes stand bare at 140 to 144 and the end block
  // follows at 145.
  EXPECT_EQ(stored.size(), 128u + 12 + 5 + 24);
  EXPECT_EQ(stored.substr(140, 5), "hello");
  // Data ending exactly at a chunk end, the end block in the next chunk.
  EXPECT_EQ(Unpack(stored, {145, 24}), "hello");
}

TEST(VxStream, GetSizeBeforeReadingAndRepeatedPasses) {
  for (int32_t level : {1, 2}) {
    // One size fits in a single 4 MiB block and the other needs several.
    for (const size_t size : {size_t{3 << 20}, size_t{10 << 20}}) {
      SCOPED_TRACE(std::to_string(level) + " " + std::to_string(size));
      const std::string data = TextLike(size, 4);
      TMemoryStream src;
      src.Write(data.data(), static_cast<int64_t>(data.size()));
      TVxStream vx(&src, Options(level, true));
      // Asked before any read, the size must already be that of the packed and encrypted stream,
      // not of the source.
      const int64_t size_first = vx.GetSize();
      const std::string a = ReadAll(vx, 100000);
      EXPECT_EQ(static_cast<int64_t>(a.size()), size_first);
      // Going back to the start keeps the salt. With a new one the second pass would differ from
      // the first, as two separate encrypted streams do.
      vx.Seek(0, TSeekOrigin::soBeginning);
      const std::string b = ReadAll(vx, 333333);
      EXPECT_TRUE(a == b);
      EXPECT_TRUE(Unpack(a, {65536}) == data);
    }
  }
}

TEST(VxStream, MetaBlockIsHandedOutDecrypted) {
  for (bool aes : {false, true}) {
    TMemoryStream meta;
    meta.Write("LsecurityNxattr", 15);
    TVxOptions o = Options(1, aes);
    // The options hold a plain pointer, so meta has to live until Pack has read the stream to its
    // end.
    o.MetaStream = &meta;
    const std::string vx = Pack(TextLike(1000, 5), o);
    TStream* got = nullptr;
    TMemoryStream copy;
    // Pieces of 3 and 50 bytes split the header and what follows it, so the meta block has to be
    // put together across writes.
    Unpack(vx, {3, 50, 1000}, "s3cret", &got, &copy);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(copy.DataString(), "LsecurityNxattr");
  }
}

// Header refusals: a refused write with last error 13 or 86; a second write
// raises.
TEST(VxStream, BadHeadersAreRefusedWrites) {
  const std::string good = Pack(TextLike(5000, 6), Options(1, true));
  struct Case {
    std::string name, stream, password;
    uint32_t error;
  };
  std::string crc = good;
  // One flipped bit inside the checksummed 124 bytes, with the stored checksum left as it was.
  crc[70] = static_cast<char>(crc[70] ^ 1);
  std::string multi = good;
  std::memcpy(multi.data(), "RKVXMULT", 8);
  std::string magic = good;
  magic[0] = 'X';
  const Case cases[] = {
      {"crc", crc, "s3cret", 13},     {"multi", multi, "s3cret", 13},
      {"magic", magic, "s3cret", 13}, {"wrong password", good, "nope", 86},
      {"no password", good, "", 86},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream out;
    TDeVxStream d(&out, TPasswordString::FromString(c.password));
    const int64_t taken = d.Write(c.stream.data(), static_cast<int64_t>(c.stream.size()));
    // Taken right after the write, before another call can change the last error.
    const uint32_t error = GetLastError();
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(error, c.error);
    EXPECT_THROW(d.Write(c.stream.data(), 10), ESeriousError);
  }
}

TEST(VxStream, PasswordCallbackIsAskedUntilRight) {
  const std::string data = TextLike(3000, 7);
  const std::string vx = Pack(data, Options(2, true));
  std::vector<bool> firsts;
  TMemoryStream out;
  int asked = 0;
  TDeVxStream d(&out, TPasswordString(), nullptr, [&](bool first, TPasswordString& p) {
    firsts.push_back(first);
    // Calls one and two answer "wrong" and call three the right password. The decoder starts with
    // an empty password, so the whole stream goes through in one write only if it keeps asking.
    p = TPasswordString::FromString(++asked < 3 ? "wrong" : "s3cret");
    return true;
  });
  EXPECT_EQ(d.Write(vx.data(), static_cast<int64_t>(vx.size())), static_cast<int64_t>(vx.size()));
  d.EnsureETagVerified();
  // The flag is still true on the second call and turns false on the third.
  EXPECT_EQ(firsts, (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(out.DataString() == data);
}

TEST(VxStream, CorruptTruncatedAndHostileStreams) {
  const std::string data = TextLike(200000, 8);
  for (int32_t level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    const std::string vx = Pack(data, Options(level, false));
    // A wrong digest.
    std::string bad_md5 = vx;
    // The digest is the last 16 bytes of the stream, so the data itself stays whole and only the
    // comparison at the end can fail.
    bad_md5[bad_md5.size() - 3] ^= 1;
    EXPECT_THROW(Unpack(bad_md5, {4096}), TRkVxStreamException);
    // Truncated: no verdict on the digest, the caller compares sizes.
    TMemoryStream out;
    {
      TDeVxStream d(&out, TPasswordString());
      // Leaves out the 24-byte end block and the 6 bytes before it, so the digest does not arrive.
      d.Write(vx.data(), static_cast<int64_t>(vx.size()) - 30);
      // Raising and returning are both accepted here; what counts is that no more than the
      // original bytes came out.
      try {
        d.EnsureETagVerified();
      } catch (const std::exception&) {
      }
      d.SetFinished(true);
    }
    EXPECT_LT(out.GetSize(), static_cast<int64_t>(data.size()) + 1);
  }
  // Huge claimed lengths are refused before any allocation.
  const std::string vx = Pack(data, Options(1, false));
  struct Patch {
    size_t at;
    uint32_t value;
  };
  const size_t block = 128 + 12;
  // The patches set a huge packed length, a huge restored length and a packed length of zero in
  // the first block, which starts at 140.
  for (const Patch& p : {Patch{block, 0x7FFFFFF0}, Patch{block + 4, 0x40000000}, Patch{block, 0}}) {
    std::string hostile = vx;
    // Block prefixes lie outside the header checksum, so nothing needs to be redone here.
    VxPut32(reinterpret_cast<uint8_t*>(hostile.data()) + p.at, p.value);
    EXPECT_ANY_THROW(Unpack(hostile, {1 << 20}));
  }
  for (const Patch& p : {Patch{64, 0x7FFFFFFF}, Patch{118, 0x7FFFFFFF}, Patch{96, 50}}) {
    std::string hostile = vx;
    auto* b = reinterpret_cast<uint8_t*>(hostile.data());
    VxPut32(b + p.at, p.value);
    // Without a fresh checksum the header would be refused for that alone, and the patched value
    // would go untested.
    VxPut32(b + 124, CalcChecksum32(b, 124, 0xFFFFFFFF));
    TMemoryStream sink;
    TDeVxStream d(&sink, TPasswordString());
    const int64_t taken = d.Write(hostile.data(), static_cast<int64_t>(hostile.size()));
    const uint32_t error = GetLastError();
    EXPECT_EQ(taken, 0) << p.at;
    EXPECT_EQ(error, 13u);
  }
}

TEST(VxStream, NestedStreamsAreDecodedOnceMore) {
  const std::string inner = Pack(TextLike(4000, 9), Options(1, false, "inner"));
  const std::string outer = Pack(inner, Options(0, false, "x/outer.bin"));
  EXPECT_TRUE(Unpack(outer, {100}) == TextLike(4000, 9));
  // The two wrappers differ only in their names, so it is the name x/.vx that makes the decoder
  // leave the inner stream packed.
  const std::string kept = Pack(inner, Options(0, false, "x/.vx"));
  EXPECT_TRUE(Unpack(kept, {100}) == inner);
  // Only one level: a stream in a stream in a stream comes out once decoded.
  const std::string third = Pack(outer, Options(1, false, "third"));
  // The decoder takes off the layer it was given and one more: third gives outer, outer gives
  // inner, and inner stays packed.
  EXPECT_TRUE(Unpack(third, {100}) == inner);
}

TEST(VxStream, ReadStreamRestoresAndSeeksBackToTheStart) {
  const std::string data = TextLike(3 << 20, 10);
  const std::string vx = Pack(data, Options(2, true));
  TMemoryStream src;
  src.Write(vx.data(), static_cast<int64_t>(vx.size()));
  TDeVxReadStream r(&src, TPasswordString::FromString("s3cret"));
  // The restored size is known before the first read.
  EXPECT_EQ(r.GetSize(), static_cast<int64_t>(data.size()));
  std::string first(1000, '\0');
  EXPECT_EQ(r.Read(first.data(), 1000), 1000);
  // Going back after 1000 bytes must restart the decoding and the digest too, or the check after
  // the full pass would fail.
  r.Seek(0, TSeekOrigin::soBeginning);
  EXPECT_TRUE(ReadAll(r, 12345) == data);
  r.EnsureETagVerified();
  EXPECT_TRUE(r.Decoder()->ETagVerified());
  // A stream that is too small or refused fails at construction.
  TMemoryStream tiny;
  tiny.Write("RKVX", 4);
  EXPECT_THROW(TDeVxReadStream(&tiny, TPasswordString()), TRkVxStreamException);
  // src stands wherever the earlier reader left it, so the constructor has to find the header by
  // itself.
  EXPECT_THROW(TDeVxReadStream(&src, TPasswordString::FromString("bad")),
               TRkVxStreamPasswordException);
}

TEST(VxStream, HighlyCompressedDataNeverArrivesInOneBurst) {
  // 48 MiB of zeros pack into a few KiB of LZMA; the reader's buffer stays
  // small while a caller reads the data in small pieces.
  const std::string zeros(48 << 20, '\0');
  const std::string vx = Pack(zeros, Options(2, true), 1 << 22);
  // The buffer check below says something only if the packed stream really is tiny.
  ASSERT_LT(vx.size(), 100000u);
  TMemoryStream src;
  src.Write(vx.data(), static_cast<int64_t>(vx.size()));
  TDeVxReadStream r(&src, TPasswordString::FromString("s3cret"));
  std::vector<char> piece(65536);
  int64_t total = 0;
  for (int64_t n; (n = r.Read(piece.data(), 65536)) > 0;) {
    // Looks at one byte in 4096, 16 for a full piece, which keeps the pass over 48 MiB quick.
    for (int64_t i = 0; i < n; i += 4096) ASSERT_EQ(piece[static_cast<size_t>(i)], 0);
    total += n;
  }
  EXPECT_EQ(total, static_cast<int64_t>(zeros.size()));
  r.EnsureETagVerified();
  EXPECT_TRUE(r.Decoder()->ETagVerified());
  // At most 8 MiB of buffer for 48 MiB of data: the restored bytes are handed on in parts instead
  // of being collected.
  EXPECT_LE(r.BufferCapacity(), 8 << 20);
  // A stream that restores more than its header states is refused.
  std::string lying = Pack(TextLike(100000, 12), Options(1, false));
  auto* b = reinterpret_cast<uint8_t*>(lying.data());
  // The header now states 50000 bytes while the blocks still restore 100000.
  VxPut64(b + 32, 50000);
  // With a stale checksum the first write would be refused and Unpack would throw a runtime_error,
  // which the handler below does not take.
  VxPut32(b + 124, CalcChecksum32(b, 124, 0xFFFFFFFF));
  try {
    Unpack(lying, {4096});
    ADD_FAILURE();
  } catch (const TRkVxStreamException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Vx format error: restored data beyond the stated size of 50000");
  }
}

TEST(VxStream, SeekBackAndResendLeavesTheOutputUnchanged) {
  const std::string data = test::RandomBytes(300000, 11);
  const std::string vx = Pack(data, Options(1, false));
  TMemoryStream out;
  TDeVxStream d(&out, TPasswordString());
  // The first write ends at two thirds of the stream and the second starts at one third, so the
  // middle third is sent twice and must reach the output once.
  const int64_t sent = static_cast<int64_t>(vx.size()) * 2 / 3;
  const int64_t back = static_cast<int64_t>(vx.size()) / 3;
  d.Write(vx.data(), sent);
  d.Seek(back, TSeekOrigin::soBeginning);
  d.Write(vx.data() + back, static_cast<int64_t>(vx.size()) - back);
  d.EnsureETagVerified();
  EXPECT_TRUE(out.DataString() == data);
  // Seek to 0 restarts and truncates the destination.
  TMemoryStream out2;
  TDeVxStream d2(&out2, TPasswordString());
  d2.Write(vx.data(), 5000);
  d2.SubmitPending();
  d2.Seek(0, TSeekOrigin::soBeginning);
  d2.Write(vx.data(), static_cast<int64_t>(vx.size()));
  d2.EnsureETagVerified();
  EXPECT_TRUE(out2.DataString() == data);
}

TEST(VxStream, EncrypterStateContinuesAnotherStreamByteForByte) {
  const std::string data = TextLike(300000, 31);
  for (int32_t level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    TMemoryStream src_a, src_b, meta_a, meta_b;
    src_a.Write(data.data(), static_cast<int64_t>(data.size()));
    src_b.Write(data.data(), static_cast<int64_t>(data.size()));
    meta_a.Write("Lmeta", 5);
    meta_b.Write("Lmeta", 5);
    // Both streams take the same options, but each gets its own meta stream, since reading one
    // moves its position.
    TVxOptions o = Options(level, true), p = o;
    o.MetaStream = &meta_a;
    p.MetaStream = &meta_b;
    // Stored data is encrypted as it is read, so the state moves anywhere
    // in it; compressed data is handed over before its first piece.
    const int64_t cut = level == 0 ? 70001 : 0;
    TVxStream a(&src_a, o), b(&src_b, p);
    std::string head_a(static_cast<size_t>(cut), '\0'), head_b = head_a;
    a.ReadBuffer(head_a.data(), cut);
    b.ReadBuffer(head_b.data(), cut);
    // The state has to be saved before a reads on, as it describes the point where b is to take
    // over.
    const std::vector<uint8_t> state = a.SaveEncrypterState();
    const std::string rest_a = ReadAll(a, 4096);  // a writes on
    // From here on b encrypts with the salt and position of a, so the rest must match byte for
    // byte although the two began with different salts.
    b.RestoreEncrypterState(state);
    EXPECT_TRUE(ReadAll(b) == rest_a);
    EXPECT_EQ(b.CryptoHeader(), a.CryptoHeader());
    EXPECT_EQ(b.MetaCryptoHeader(), a.MetaCryptoHeader());
    if (level == 0) {
      EXPECT_TRUE(head_b != head_a);  // the salts differed until then
    } else {
      // With a cut of 0 the rest is the whole stream and can be decoded. At level 0 it starts at
      // byte 70001 and has no header.
      EXPECT_TRUE(Unpack(rest_a, {1 << 20}) == data);
    }
  }
  // A salt of another length than the crypto header's stays as it was; the
  // stream is still whole.
  TMemoryStream src;
  src.Write(data.data(), static_cast<int64_t>(data.size()));
  TVxStream c(&src, Options(1, true));
  const std::vector<uint8_t> own = c.CryptoHeader();
  std::vector<uint8_t> state(TVxStream::kEncrypterStateSize, 0);
  // The state begins with the length of the salt. 15 does not fit, and the 0xAB after it would
  // show up in the crypto header if the salt were taken over all the same.
  state[0] = 15;
  state[4] = 0xAB;
  c.RestoreEncrypterState(state);
  EXPECT_EQ(c.CryptoHeader(), own);
  EXPECT_TRUE(Unpack(ReadAll(c), {1 << 20}) == data);
  // One byte short of the fixed size, which is refused with an exception instead of being ignored
  // like the salt above.
  state.pop_back();
  try {
    c.RestoreEncrypterState(state);
    ADD_FAILURE();
  } catch (const SoftException& e) {
    EXPECT_EQ(std::string(e.what()), "Incorrect Buffer size passed to RestoreEncrypterState");
  }
}

TEST(VxStream, ReplacingTheLZMACompressorBeforeTheFirstRead) {
  const std::string data = TextLike(200000, 41);
  const std::string own = Pack(data, Options(2, false));
  // Built at level 3 and with an output that drops everything, so equal bytes below prove that the
  // stream sets both anew. It is declared before the stream that borrows it and so outlives it.
  TLZMACompressor borrowed([](const void*, int64_t) {}, nullptr, 3);
  TMemoryStream src;
  src.Write(data.data(), static_cast<int64_t>(data.size()));
  TVxStream vx(&src, Options(2, false));
  vx.SetLZMACompressor(&borrowed);
  EXPECT_EQ(borrowed.Level(), 1);  // taken over at the stream's level
  EXPECT_TRUE(ReadAll(vx, 1000) == own);
  // After the first read the compressor can no longer be exchanged.
  EXPECT_THROW(vx.SetLZMACompressor(nullptr), TRkVxStreamException);
}

TEST(VxStream, DecoderIntoAFileByNameOrAnOpenFile) {
  test::TempDir dir;
  const std::string data = TextLike(600000, 51);
  const std::string vx = Pack(data, Options(2, true));
  const auto password = TPasswordString::FromString("s3cret");
  const auto size = static_cast<int64_t>(vx.size());
  {
    TDeVxStream d(Utf8Decode(dir / "by-name.out"), password);
    ASSERT_EQ(d.Write(vx.data(), size), size);
    // Called while the decoder still lives, so that the digest can be checked before the block
    // ends and the file is read back.
    d.Finish();
    EXPECT_TRUE(d.ETagVerified());
  }
  EXPECT_TRUE(test::ReadFile(dir / "by-name.out") == data);
  auto file = CreatePlatformFile();
  file->SetName(Utf8Decode(dir / "by-file.out"));
  ASSERT_TRUE(file->Rewrite());
  {
    TDeVxStream d(file.get(), password);
    ASSERT_EQ(d.Write(vx.data(), size), size);
    d.Finish();
    EXPECT_TRUE(d.ETagVerified());
  }
  EXPECT_TRUE(file->IsOpen());  // the caller's file stays open
  file->Close();
  EXPECT_TRUE(test::ReadFile(dir / "by-file.out") == data);
  // A file object that was never opened is refused at construction, not at the first write.
  auto closed = CreatePlatformFile();
  EXPECT_THROW(TDeVxStream(closed.get(), password), SoftException);
}

}  // namespace
}  // namespace vantorell
