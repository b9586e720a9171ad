// The layers an item's data passes through, alone and stacked: every
// combination of store / deflate / parallel deflate with none / PKWARE / AES
// written and read back; a wrong password, a changed byte under AES, cut
// data and data beyond the declared size found; pieces held by the parallel
// deflater not lost when an item stops short; a refused put stops the stack.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "crypto_test_init.h"
#include "foundation/checksum32.h"
#include "foundation/stream.h"
#include "zip/aes_transform.h"
#include "zip/read_layers.h"
#include "zip/write_layers.h"
#include "zip/zlib_glue.h"

namespace vantorell {
namespace {

// kDeflate and kParallel both produce one deflate stream, so the reading side is told only whether
// the data is deflated.
enum class Coding { kStore, kDeflate, kParallel };
enum class Crypto { kNone, kPkware, kAes };

// Serves both as the size of one Write and as the piece size of the parallel deflater.
constexpr int64_t kPiece = 64 * 1024;
constexpr int32_t kThreads = 3;
// An AES item ends with this many bytes of authentication code, which are not part of the
// encrypted data.
constexpr int32_t kAesCodeSize = 10;

// The fixed seed gives the same text on each run. The repeated path and small digit set make it
// compress well, which the size comparison for deflated items needs.
std::string Text(size_t size) {
  std::string text;
  std::mt19937 random(5);
  while (text.size() < size) {
    text += "/srv/data/item_" + std::to_string(random() % 100003) + "\t" +
            std::to_string(random() % 9000000) + "\n";
  }
  text.resize(size);
  return text;
}

// CalcChecksum32 returns the running register; the XOR turns it into the CRC-32 that the layers
// report.
uint32_t Crc(const std::string& data) {
  return CalcChecksum32(data.data(), static_cast<int64_t>(data.size()), 0xFFFFFFFF) ^ 0xFFFFFFFF;
}

TPasswordString Password(const char* text) { return TPasswordString::FromString(text); }

// One item's bytes written through a stack of layers.
struct Written {
  std::string bytes;  // as the archive holds them
  uint32_t crc = 0;
  bool ok = false;
};

// Builds the stack from the sink upwards, so data entering at the top is checksummed, then
// deflated, then encrypted, then stored. Each layer keeps a pointer to the one below, so all of
// them live in this function until Finish has run.
Written WriteItem(const std::string& data, Coding coding, Crypto crypto) {
  Written result;
  TZFSinkWriter sink([&result](const uint8_t* p, int64_t n) {
    result.bytes.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    return true;
  });
  TZFWriteLayer* top = &sink;
  std::optional<TZFPkwareEncryptWriter> pkware;
  std::optional<TAESCryptoTransform> transform;
  std::optional<TZFAesEncryptWriter> aes;
  bool ok = true;
  if (crypto == Crypto::kPkware) {
    pkware.emplace(Password("pass"), top);
    // The CRC-32 of the whole item is needed before its first byte, because its top byte goes into
    // the encrypted 12-byte header as the password check.
    ok = pkware->Start(Crc(data));
    top = &*pkware;
  } else if (crypto == Crypto::kAes) {
    transform.emplace(256, 2, coding == Coding::kStore ? 0 : 8);
    aes.emplace(*transform, top);
    ok = aes->Start(Password("pass"), nullptr);
    top = &*aes;
  }
  std::optional<TZFDeflateWriter> deflate;
  std::optional<TZFParallelDeflateWriter> parallel;
  if (coding == Coding::kDeflate) {
    deflate.emplace(6, top);
    top = &*deflate;
  } else if (coding == Coding::kParallel) {
    parallel.emplace(6, kThreads, kPiece, top);
    top = &*parallel;
  }
  std::optional<TZFCrcWriter> crc;
  // The parallel deflater computes the checksum of its input itself, so just one of the two CRC
  // sources exists, and the choice further down relies on that.
  if (coding != Coding::kParallel) {
    crc.emplace(top);
    top = &*crc;
  }
  std::string buffer = data;  // the layers code in place
  const int64_t size = static_cast<int64_t>(buffer.size());
  // 150000 bytes go out as 65536, 65536 and 18928, the last one flagged as final. An empty item
  // never enters the loop, so Finish alone has to complete the stream.
  for (int64_t at = 0; ok && at < size; at += kPiece) {
    const int64_t n = std::min(kPiece, size - at);
    ok = top->Write(reinterpret_cast<uint8_t*>(buffer.data() + at), n, at + n == size);
  }
  // Finish stands first so that it runs even after a failed Write, and it is told of the failure;
  // the second operand keeps that failure in the result.
  ok = top->Finish(ok) && ok;
  result.crc = parallel ? parallel->Crc() : crc->Crc();
  result.ok = ok;
  if (parallel) {
    EXPECT_EQ(parallel->Delivered(), size);
  }
  // The sink's count includes what the encryption layers add around the data, not just the data.
  EXPECT_EQ(sink.Written(), static_cast<int64_t>(result.bytes.size()));
  return result;
}

// The archive side of a reading stack: bytes from memory, a few at a time.
class MemoryReader : public TZFReadLayer {
 public:
  MemoryReader(const std::string& bytes, size_t from, size_t size)
      : TZFReadLayer(nullptr), bytes_(bytes), at_(from), end_(from + size) {}
  // Gives at most 1000 bytes whatever is asked for, so the layers above have to cope with short
  // reads. At the end it returns 0, and Ended tells that apart from a slow source.
  int64_t Read(uint8_t* data, int64_t n) override {
    const size_t k = std::min<size_t>({static_cast<size_t>(n), end_ - at_, 1000});
    std::memcpy(data, bytes_.data() + at_, k);
    at_ += k;
    return static_cast<int64_t>(k);
  }
  bool Ended() const override { return at_ == end_; }

 private:
  // A reference, not a copy: the string must outlive the reader.
  const std::string& bytes_;
  size_t at_, end_;
};

struct ReadBack {
  bool password_accepted = false;
  bool read_ok = false;       // every layer gave its bytes
  bool stream_ended = false;  // the deflate data ended
  bool overflow = false;
  bool corrupted = false;  // the AES authentication code does not fit
  std::string data;
  uint32_t crc = 0;         // of the output
  uint8_t check_byte = 0;  // PKWARE: the header's top byte of the CRC-32
};

// Takes the encryption header off the front first, then stacks the layers from memory upwards:
// decrypt, inflate, check. The AES code at the back is compared last, when all encrypted bytes
// have passed. Nothing stops early on a refused password, so callers must look at all the result's
// flags together.
ReadBack ReadItem(const std::string& bytes, bool deflated, Crypto crypto, const char* password,
                  int64_t declared_size) {
  ReadBack result;
  size_t from = 0;
  size_t size = bytes.size();
  TZipKeys keys;
  std::optional<TAESCryptoTransform> transform;
  if (crypto == Crypto::kPkware) {
    uint8_t header[12];
    // Decryption works in place, so the header is copied out of the constant input.
    std::memcpy(header, bytes.data(), 12);
    // Leaves the keys advanced past the header, which is the state the decrypting reader must
    // start from.
    InitKeysAndDecryptHeader(Password(password), keys, header);
    // The check byte is the top of the CRC-32, which the caller knows.
    result.password_accepted = true;
    result.check_byte = header[11];
    from = 12;
    size -= 12;
  } else if (crypto == Crypto::kAes) {
    transform.emplace(256, 2, deflated ? 8 : 0);
    transform->InitTransform(1, nullptr);
    transform->InitPassword(Password(password));
    TMemoryStream header;
    const int32_t header_size = transform->GetEncryptionHeaderSize();
    header.WriteBuffer(bytes.data(), header_size);
    header.SetPosition(0);
    transform->ReadEncryptionHeader(header, 0);
    // The verification value comes from the header, so this check has to follow
    // ReadEncryptionHeader.
    result.password_accepted = transform->CheckPassword(Password(password));
    from = static_cast<size_t>(header_size);
    // Both the header in front and the code at the back are cut off; counting the code as data
    // would decrypt 10 bytes too many.
    size -= static_cast<size_t>(header_size + kAesCodeSize);
  } else {
    result.password_accepted = true;
  }
  MemoryReader packed(bytes, from, size);
  TZFReadLayer* below = &packed;
  std::optional<TZFPkwareDecryptReader> pkware;
  std::optional<TZFAesDecryptReader> aes;
  if (crypto == Crypto::kPkware) {
    pkware.emplace(keys, below);
    below = &*pkware;
  } else if (crypto == Crypto::kAes) {
    aes.emplace(*transform, below);
    below = &*aes;
  }
  // Remembered so that the rest of the packed data can be drained past the inflater later on.
  TZFReadLayer* decrypted = below;
  TZFInflater inflater;
  std::vector<uint8_t> input(4096);
  std::optional<TZFInflateReader> inflate;
  if (deflated) {
    inflate.emplace(inflater, input.data(), static_cast<int64_t>(input.size()), below);
    below = &*inflate;
  }
  // Sits on top, so it checksums the plain output and holds it to the declared size.
  TZFCheckReader check(declared_size, below);
  std::vector<uint8_t> out(3000);
  result.read_ok = true;
  while (!check.Ended()) {
    const int64_t n = check.Read(out.data(), static_cast<int64_t>(out.size()));
    // A negative count is a failure in some layer below; what was read before it stays in the
    // result.
    if (n < 0) {
      result.read_ok = false;
      break;
    }
    result.data.append(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
  }
  // The inflater can be done before the last packed bytes were read. The authentication code
  // covers all encrypted bytes, so the rest must still go through the decrypting layer before
  // Corrupted is asked.
  if (result.read_ok && inflate) {
    while (!decrypted->Ended()) decrypted->Read(input.data(), static_cast<int64_t>(input.size()));
  }
  result.overflow = check.Overflow();
  result.stream_ended = inflate && inflate->StreamEnded();
  result.crc = check.Crc();
  if (aes && result.read_ok) {
    result.corrupted = aes->Corrupted(
        reinterpret_cast<const uint8_t*>(bytes.data() + bytes.size() - kAesCodeSize), kAesCodeSize,
        nullptr, check.Crc());
  }
  EXPECT_EQ(check.Produced(), static_cast<int64_t>(result.data.size()));
  return result;
}

struct StackCase {
  const char* name;
  Coding coding;
  Crypto crypto;
  size_t size;
};

class StreamLayersTest : public ::testing::Test {
 protected:
  void SetUp() override { test::InitializeCryptoModules(); }
};

TEST_F(StreamLayersTest, EveryStackReadsBackWhatItWrote) {
  // The parallel sizes differ on purpose in shape: 5 pieces and 123 bytes end in a short piece, 4
  // pieces end exactly on a boundary, and 7 pieces and 5 bytes outnumber the 3 threads more than
  // twice.
  const StackCase cases[] = {
      {"stored", Coding::kStore, Crypto::kNone, 150000},
      {"stored empty", Coding::kStore, Crypto::kNone, 0},
      {"deflated", Coding::kDeflate, Crypto::kNone, 150000},
      {"parallel", Coding::kParallel, Crypto::kNone, 5 * kPiece + 123},
      {"stored pkware", Coding::kStore, Crypto::kPkware, 150000},
      {"deflated pkware", Coding::kDeflate, Crypto::kPkware, 150000},
      {"parallel pkware", Coding::kParallel, Crypto::kPkware, 4 * kPiece},
      {"stored aes", Coding::kStore, Crypto::kAes, 150000},
      {"stored aes empty", Coding::kStore, Crypto::kAes, 0},
      {"deflated aes", Coding::kDeflate, Crypto::kAes, 150000},
      {"parallel aes", Coding::kParallel, Crypto::kAes, 7 * kPiece + 5},
  };
  for (const StackCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Text(c.size);
    const Written w = WriteItem(data, c.coding, c.crypto);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.crc, Crc(data));
    const bool deflated = c.coding != Coding::kStore;
    // Deflating nothing still writes a few bytes, so an empty item could not come out smaller.
    if (deflated && c.size > 0) {
      EXPECT_LT(w.bytes.size(), data.size());
    }
    const ReadBack r = ReadItem(w.bytes, deflated, c.crypto, "pass", c.size);
    EXPECT_TRUE(r.password_accepted);
    EXPECT_TRUE(r.read_ok);
    // Compared as a bool, so a mismatch does not print two long texts.
    EXPECT_TRUE(r.data == data);
    // A stored item has no inflater and so never reports a stream end.
    EXPECT_EQ(r.stream_ended, deflated);
    EXPECT_FALSE(r.corrupted);
    EXPECT_EQ(r.crc, Crc(data));
    if (c.crypto == Crypto::kPkware) {
      EXPECT_EQ(r.check_byte, Crc(data) >> 24);
    }
  }
}

TEST_F(StreamLayersTest, DamageIsFound) {
  struct Damage {
    const char* name;
    Coding coding;
    Crypto crypto;
    const char* password;
    // With AES the last 10 bytes are the code, so -3 hits the code itself while -40 hits deflated
    // data 30 bytes before it. 5000 lies well inside the stored data.
    int64_t flip;  // the byte changed (counted from the end when negative); 0: none
    size_t cut;    // bytes cut from the end of the data
    int64_t declared_less;
  };
  const Damage cases[] = {
      // A wrong password is refused by the verification value, or, when that
      // fits by chance, by the authentication code.
      {"aes wrong password", Coding::kDeflate, Crypto::kAes, "other", 0, 0, 0},
      {"pkware wrong password", Coding::kStore, Crypto::kPkware, "other", 0, 0, 0},
      {"aes changed byte stored", Coding::kStore, Crypto::kAes, "pass", 5000, 0, 0},
      {"aes changed byte deflated", Coding::kDeflate, Crypto::kAes, "pass", -40, 0, 0},
      {"aes changed code", Coding::kStore, Crypto::kAes, "pass", -3, 0, 0},
      {"deflate cut", Coding::kDeflate, Crypto::kNone, "pass", 0, 100, 0},
      {"parallel cut", Coding::kParallel, Crypto::kNone, "pass", 0, 2000, 0},
      {"stored longer than declared", Coding::kStore, Crypto::kNone, "pass", 0, 0, 1},
      {"deflated longer than declared", Coding::kDeflate, Crypto::kNone, "pass", 0, 0, 1},
  };
  const std::string data = Text(3 * kPiece + 77);
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    Written w = WriteItem(data, c.coding, c.crypto);
    ASSERT_TRUE(w.ok);
    if (c.flip != 0) {
      const size_t at = c.flip > 0 ? static_cast<size_t>(c.flip)
                                   : w.bytes.size() - static_cast<size_t>(-c.flip);
      // XOR with a nonzero value is certain to change the byte.
      w.bytes[at] = static_cast<char>(w.bytes[at] ^ 0x21);
    }
    w.bytes.resize(w.bytes.size() - c.cut);
    const int64_t declared = static_cast<int64_t>(data.size()) - c.declared_less;
    const bool deflated = c.coding != Coding::kStore;
    const ReadBack r = ReadItem(w.bytes, deflated, c.crypto, c.password, declared);
    // Puts together the checks that a complete item has to pass. One failure is enough, so a row
    // does not depend on which layer notices the damage first.
    const bool whole = r.password_accepted && r.read_ok && !r.corrupted &&
                       (!deflated || r.stream_ended) && r.data.size() == data.size() &&
                       r.crc == Crc(data);
    EXPECT_FALSE(whole);
    if (c.declared_less > 0) {
      EXPECT_TRUE(r.overflow);
    }
    // Holds for damaged data too: the check reader must not hand out more than the declared size.
    EXPECT_LE(static_cast<int64_t>(r.data.size()), declared);
  }
}

// An item that stops short (cancelled, or its source ended early) still has
// the pieces the parallel deflater held written, so that the count of what
// was written is true; they are not the deflate stream's end.
TEST_F(StreamLayersTest, HeldPiecesGoOutWhenAnItemStopsShort) {
  const std::string data = Text(2 * kPiece);
  std::string bytes;
  TZFSinkWriter sink([&bytes](const uint8_t* p, int64_t n) {
    bytes.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    return true;
  });
  TZFParallelDeflateWriter parallel(6, 4, kPiece, &sink);
  std::string buffer = data;
  for (int k = 0; k < 2; ++k) {
    // The deflater lends out its own input buffer and gets the same pointer back in Write;
    // WriteItem passes a foreign buffer instead, so both ways are covered.
    uint8_t* into = parallel.NextInput();
    std::memcpy(into, buffer.data() + k * kPiece, kPiece);
    ASSERT_TRUE(parallel.Write(into, kPiece, false));
  }
  // Two pieces for four threads are too few to force any output, so both are still held here.
  EXPECT_EQ(parallel.Delivered(), 0);
  EXPECT_TRUE(bytes.empty());
  // Passing false writes out the held pieces but does not end the deflate stream.
  EXPECT_TRUE(parallel.Finish(false));
  EXPECT_EQ(parallel.Delivered(), 2 * kPiece);
  EXPECT_EQ(parallel.Crc(), Crc(data));
  // The declared size equals the two pieces, so reading can finish on the byte count although the
  // deflate stream has no end.
  const ReadBack r = ReadItem(bytes, true, Crypto::kNone, "", 2 * kPiece);
  EXPECT_TRUE(r.data == data);
  EXPECT_FALSE(r.stream_ended);
}

TEST_F(StreamLayersTest, RefusedPutStopsTheStack) {
  int64_t room = 100;
  TZFSinkWriter sink([&room](const uint8_t*, int64_t n) {
    // A put that does not fit is refused whole and takes nothing from the room.
    if (n > room) return false;
    room -= n;
    return true;
  });
  TZFPkwareEncryptWriter pkware(Password("pass"), &sink);
  ASSERT_TRUE(pkware.Start(0));
  std::string buffer(200, 'x');
  EXPECT_TRUE(pkware.Write(reinterpret_cast<uint8_t*>(buffer.data()), 50, false));
  // The 12-byte header and the first 50 bytes leave 100 - 62 = 38, so 150 do not fit. Written
  // stays at 62 because refused bytes are not counted.
  EXPECT_FALSE(pkware.Write(reinterpret_cast<uint8_t*>(buffer.data()), 150, true));
  EXPECT_TRUE(sink.PutFailed());
  EXPECT_EQ(sink.Written(), 62);
}

}  // namespace
}  // namespace vantorell
