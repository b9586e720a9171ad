/*
 * Drives protection objects through a small XOR coder: how they chain and count references, and
 * how they code buffers, streams, files and strings. The byte helpers and the string format
 * registry follow. XOR undoes itself, so coding twice with one key brings the first text back,
 * which several tests rely on. The registry and the progress hook are shared by the whole process,
 * so the fixture sets protection up before a test and takes both down after it.
 */
#include "zip/protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "service/program_hooks.h"
#include "support/temp_dir.h"
#include "zip/string_formats.h"

namespace vantorell {
namespace {

// A protection object that XORs every byte with a key when the action is in
// its set, and records the calls it gets.
class TXorProtection : public TProtection {
 public:
  // paCalc is not added to the set, so that action counts bytes in ApplyToBuffer and leaves them
  // unchanged. The log is borrowed and has to outlive the object; null turns logging off.
  explicit TXorProtection(uint8_t key, std::string* log = nullptr) : key_(key), log_(log) {
    FActions.Include(TPAction::paEncode);
    FActions.Include(TPAction::paDecode);
  }
  void BeginAction(TPAction a) override {
    if (log_) *log_ += "B";
    TProtection::BeginAction(a);
  }
  void EndAction(TPAction a) override {
    TProtection::EndAction(a);
    if (log_) *log_ += "E";
  }
  // The base class runs first, but XOR gives the same bytes in either order, so the results do not
  // show which object of a chain coded first.
  void ApplyToBuffer(void* buffer, int32_t size, TPAction a) override {
    TProtection::ApplyToBuffer(buffer, size, a);
    if (FActions.Contains(a)) {
      auto* p = static_cast<uint8_t*>(buffer);
      for (int32_t i = 0; i < size; ++i) p[i] ^= key_;
    }
    if (a == TPAction::paCalc) calc_bytes += size;
  }
  int32_t calc_bytes = 0;

 private:
  uint8_t key_;
  std::string* log_;
};

class ProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override { InitializeProtection(); }
  // A test's handler may capture its local variables by reference, so it must be gone before the
  // next test runs.
  void TearDown() override {
    FinalizeProtection();
    ProgressHandler = nullptr;
  }
};

TEST_F(ProtectionTest, ChainsRefuseCirclesAndCountReferences) {
  auto a = std::make_shared<TXorProtection>(1);
  auto b = std::make_shared<TXorProtection>(2);
  EXPECT_THROW(a->SetChained(a), EProtection);
  EXPECT_EQ(a->GetChained(), nullptr);

  a->SetChained(b);
  EXPECT_EQ(b->RefCount(), 1);
  a->SetChained(b);  // the same object again: no second reference
  EXPECT_EQ(b->RefCount(), 1);
  try {
    // a already leads to b, so this link would close a ring. The refusal has to leave both chains
    // as they were.
    b->SetChained(a);
    FAIL();
  } catch (const EProtection& e) {
    EXPECT_STREQ(e.what(), "Circular Protection detected, Protection Object is invalid.");
  }
  EXPECT_EQ(b->GetChained(), nullptr);
  EXPECT_EQ(a->GetChained(), b.get());

  // An object held only by its chain goes with it.
  TProtection* raw = b.get();
  // From here on the link from a is what keeps the object alive. Once that link is cleared raw
  // dangles, so IsLiveInstance and AddRef have to answer from the address without reading the
  // object.
  b.reset();
  EXPECT_TRUE(IsLiveInstance<TXorProtection>(raw));
  a->SetChained(nullptr);
  EXPECT_FALSE(IsLiveInstance<TXorProtection>(raw));
  EXPECT_EQ(TProtection::AddRef(raw), 0);
  EXPECT_FALSE(IsLiveInstance<TXorProtection>(nullptr));
}

TEST_F(ProtectionTest, ApplyCodesThroughTheChainAndAlwaysEndsTheAction) {
  std::string log;
  auto front = std::make_shared<TXorProtection>(0x0F, &log);
  front->SetChained(std::make_shared<TXorProtection>(0xF0, &log));
  std::vector<uint8_t> data = {1, 2, 3};
  EXPECT_EQ(front->Apply(data.data(), 3, TPAction::paEncode), 3);
  // The two keys combine to 0x0F ^ 0xF0 = 0xFF, so each byte comes out inverted: 1 becomes 0xFE.
  // One key alone would give 0x0E or 0xF1.
  EXPECT_EQ(data, (std::vector<uint8_t>{0xFE, 0xFD, 0xFC}));
  EXPECT_EQ(log, "BBEE");
  log.clear();
  // An empty buffer still opens and closes the action on both objects.
  EXPECT_EQ(front->Apply(data.data(), 0, TPAction::paEncode), 0);
  EXPECT_EQ(log, "BBEE");
}

TEST_F(ProtectionTest, StreamsCodeInPlaceOrIntoADestinationAndStopAtTheEnd) {
  const std::string text = std::string(10000, 'x') + "tail";
  // Bit 0x20 is the case bit of ASCII letters: 'x' 0x78 becomes 'X' 0x58.
  TXorProtection p(0x20);
  int progress_calls = 0;
  ProgressHandler = [&](TProtection*, int32_t, int32_t) { ++progress_calls; };

  TMemoryStream source, dest;
  source.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  // Writing left the source at its end, and a negative count still codes it from the start. A
  // positive count works from the current position, which is why the in-place call below needs a
  // rewind first.
  p.ApplyToStream(&source, &dest, -1, TPAction::paEncode);  // negative: all of it
  EXPECT_EQ(dest.DataString(), std::string(10000, 'X') + "TAIL");
  EXPECT_GT(progress_calls, 3);

  // Null destination: in place; more than the stream holds: stops quietly.
  TMemoryStream both;
  both.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  both.SetPosition(0);
  p.ApplyToStream(&both, nullptr, 50000, TPAction::paEncode);
  EXPECT_EQ(both.DataString(), dest.DataString());
  p.ApplyToStream(nullptr, &both, 10, TPAction::paEncode);  // no source: nothing

  // paCalc reads and writes nothing.
  both.SetPosition(0);
  // The earlier calls all encoded, so calc_bytes is still 0 here and the 100 comes from this call
  // alone.
  p.ApplyToStream(&both, nullptr, 100, TPAction::paCalc);
  EXPECT_EQ(p.calc_bytes, 100);
  EXPECT_EQ(both.DataString(), dest.DataString());
}

TEST_F(ProtectionTest, FilesAndStrings) {
  test::TempDir dir;
  const std::string in = dir.Write("in.bin", "Hello");
  TXorProtection p(0x20);
  p.ApplyToFile(U(in), U(dir / "out.bin"), TPAction::paEncode);
  EXPECT_EQ(test::ReadFile(dir / "out.bin"), "hELLO");
  p.ApplyToFile(U(in), U(in), TPAction::paEncode);  // same name: in place
  EXPECT_EQ(test::ReadFile(in), "hELLO");
  EXPECT_THROW(p.ApplyToFile(U(dir / "missing"), U(dir / "x"), TPAction::paEncode), EFOpenError);
  // The coded file replaces its name whole: a link there is replaced, never
  // written through, and coding in place keeps the file's mode.
  const std::string other = dir.Write("other.bin", "keep");
  ASSERT_EQ(symlink(other.c_str(), (dir / "link.bin").c_str()), 0);
  // The input was coded in place above and now holds "hELLO", so the new file gets "Hello" while
  // the input stays as it is until the next in-place call.
  p.ApplyToFile(U(in), U(dir / "link.bin"), TPAction::paEncode);
  EXPECT_EQ(test::ReadFile(other), "keep");
  EXPECT_EQ(test::ReadFile(dir / "link.bin"), "Hello");
  chmod(in.c_str(), 0640);
  p.ApplyToFile(U(in), U(in), TPAction::paEncode);
  struct stat st {};
  ASSERT_EQ(stat(in.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(test::ReadFile(in), "Hello");

  EXPECT_EQ(p.ApplyToString("", TPAction::paEncode, 1), "");
  // Format 1 copies bytes unchanged, so the case flip is all that shows, in either direction.
  EXPECT_EQ(p.ApplyToString("abc", TPAction::paEncode, 1), "ABC");
  EXPECT_EQ(p.ApplyToString("ABC", TPAction::paDecode, 1), "abc");
  EXPECT_EQ(p.ApplyToString("abc", TPAction::paEncode, 0), "") << "format 0 gives nothing";
  EXPECT_THROW(p.ApplyToString("abc", TPAction::paEncode, -1), EBaseException);
}

TEST_F(ProtectionTest, ByteHelpersAndStartUp) {
  const uint8_t a[] = {1, 2, 0x80}, b[] = {1, 3, 0x7F};
  EXPECT_EQ(CompareBytes(a, b, 3), -1);
  EXPECT_EQ(CompareBytes(a, a, 3), 0);
  // Read as unsigned bytes the difference would be 128 - 127 = 1, with the opposite sign.
  EXPECT_EQ(CompareBytes(a + 2, b + 2, 1), -128 - 127);  // signed bytes
  uint8_t x[3];
  XorBytes(a, b, 3, x);
  EXPECT_EQ(x[2], 0xFF);
  // The count is taken modulo 32: 33 turns by 1, and the top bit comes round to bit 0, giving 2 +
  // 1 = 3.
  EXPECT_EQ(RotateLeft32(0x80000001u, 33), 0x00000003u);
  EXPECT_EQ(SwapBytes32(0x11223344u), 0x44332211u);
  EXPECT_EQ(ProcessorLevel, 4);
  try {
    SwapBufferNotImplemented(a, x, 3);
    FAIL();
  } catch (const EBaseException& e) {
    EXPECT_STREQ(e.what(), "Not implemented 8");
  }
}

TEST_F(ProtectionTest, StringFormatRegistry) {
  // The zero in the middle is why lengths are passed and compared explicitly; a C string would end
  // after "a".
  const char three[] = "a\0b";
  EXPECT_EQ(BinaryToFormat(three, 3, 1), std::string(three, 3));
  EXPECT_EQ(BinaryToFormat(three, 3, 0), "");
  struct Raise {
    int32_t format;
    const char* message;
  };
  const Raise raises[] = {{-1, "Not Implemented 4"},
                          {16, "Not Implemented 2"},
                          {1016, "Not implemented 3"},
                          {21845, "Not implemented 5"},
                          {22616, "Not implemented 6"}};
  for (const auto& r : raises) {
    try {
      BinaryToFormat(three, 3, r.format);
      ADD_FAILURE() << r.format;
    } catch (const EBaseException& e) {
      EXPECT_STREQ(e.what(), r.message);
      // Separates a format that is known but raises from an unknown number, which raises
      // EStringFormat.
      EXPECT_EQ(dynamic_cast<const EStringFormat*>(&e), nullptr);
    }
  }
  // Empty input returns before the format is looked up: 17 is not registered, yet it raises only
  // when there are bytes to convert, as below.
  for (int32_t f : {1, 16, 17, 4196, -1, 0}) EXPECT_EQ(FormatToBinary("", 0, f), "") << f;
  EXPECT_EQ(FormatToBinary("", -1, 17), "");
  try {
    FormatToBinary("ab", 2, 17);
    FAIL();
  } catch (const EStringFormat& e) {
    EXPECT_STREQ(e.what(), "String Format \"17\" not exists.");
  }
  EXPECT_EQ(FindStringFormat(1016), FormatClass<TStringFormat_HEXL>());
  EXPECT_EQ(FindStringFormat(-1), FormatClass<TStringFormat_MIME64>());
  EXPECT_EQ(FindStringFormat(1)->FormatName(), "copy Input to Output");
  EXPECT_EQ(FindStringFormat(22616)->FormatName(), "XX Coding");

  // Empties the registry, so even format 1, which copied bytes above, is unknown. TearDown
  // finalizes again, so a second call has to be harmless.
  FinalizeProtection();
  EXPECT_EQ(FindStringFormat(1), nullptr);
  EXPECT_THROW(BinaryToFormat(three, 3, 1), EStringFormat);
}

}  // namespace
}  // namespace vantorell
