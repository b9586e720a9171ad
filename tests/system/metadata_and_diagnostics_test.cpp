/*
 * Checks three helpers around streams and file metadata: the diagnosis of a failed read, the
 * record form of a find result, and the restoring of attributes and mode bits from a metadata
 * stream. Recording streams show which reads took place, and real files in a temporary folder show
 * what was applied. The metadata tests share a fixture that builds a stream with its digest at the
 * end and restores it to one file. They need a file system with user attributes and are skipped
 * elsewhere.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "foundation/record_streams.h"
#include "foundation/shared_streams.h"
#include "foundation/utf8_file_stream.h"
#include "service/program_hooks.h"
#include "support/hook_scope.h"
#include "support/temp_dir.h"
#include "support/test_streams.h"
#include "system/file_copy.h"
#include "system/search_rec_records.h"
#include "system/stream_diagnostics.h"
#include "system/system_hooks.h"

namespace vantorell {
namespace {

TEST(StreamDiagnostics, ReadsTheTailOfTheStreamAtHand) {
  test::TempDir dir;
  // A readable file: read from where the last 100,000 bytes start (the
  // whole file here), position put back.
  const std::string path = dir.Write("ok", std::string(50000, 'a'));
  TUtf8FileStream ok(U(path), fmOpenRead | fmShareDenyNone);
  // Neither the start nor the end, so a position that was moved and not put back would show.
  ok.SetPosition(10000);
  EXPECT_NO_THROW(DiagnoseStreamReadFailure(&ok, "Vx Determining Size"));
  EXPECT_EQ(ok.GetPosition(), 10000);

  // An empty stream is not read at all.
  test::TRecordingStream empty;
  DiagnoseStreamReadFailure(&empty, "x");
  EXPECT_TRUE(empty.reads.empty());

  // Wrappers are never read.
  test::TRecordingStream failing(std::string(1000, 'b'));
  failing.fail_reads = true;
  TThreadsafeStream shared(&failing);
  TSubStream window(&failing, 0, 1000);
  DiagnoseStreamReadFailure(&shared, "x");
  DiagnoseStreamReadFailure(&window, "x");
  EXPECT_TRUE(failing.reads.empty());

  // A 1 MiB file whose reads fail: named by its class, the counts, the
  // context and the error text.
  const std::string big = dir.Write("big", std::string(1 << 20, 'c'));
  // Opened for writing only, so the system refuses each read although the file is there and has
  // its full size.
  TUtf8FileStream unreadable(U(big), fmOpenWrite | fmShareDenyNone);  // reads fail
  try {
    DiagnoseStreamReadFailure(&unreadable, "Vx Determining Size");
    FAIL() << "no exception";
  } catch (const ERkAccessDenied& e) {
    const std::string want =
        "TUtf8FileStream read failed: read 0 of 100000 Bytes (Vx Determining Size). ";
    // Only the start is compared, because the system's error text follows it. The next check asks
    // that there is some such text.
    EXPECT_EQ(e.Message().substr(0, want.size()), want);
    EXPECT_GT(e.Message().size(), want.size());
  }

  // Through the Vx hooks: a Vx stream's underlying stream is read.
  static test::TRecordingStream* underlying = nullptr;
  test::TRecordingStream inner(std::string(200000, 'd'));
  underlying = &inner;
  test::TRecordingStream vx;
  vx.class_name = "TVxStream";
  using Underlying = TStream* (*)(TStream*);
  {
    test::HookScope<Underlying> hook(SystemHooks.VxUnderlyingStream, [](TStream* s) -> TStream* {
      return std::string(s->ClassName()) == "TVxStream" ? underlying : nullptr;
    });
    inner.SetPosition(5);
    DiagnoseStreamReadFailure(&vx, "x");
  }
  // Of the 200000 bytes only the last 100000 are asked for, in one read, and the position goes
  // back to 5.
  EXPECT_EQ(inner.reads, (std::vector<int64_t>{100000}));
  EXPECT_EQ(inner.GetPosition(), 5);
  EXPECT_TRUE(vx.reads.empty());
}

TEST(SearchRecRecords, FindRecordsGoThroughTheBlockAndBack) {
  TSearchRecW rec;
  rec.Name = U("Caf\xC3\xA9.txt");
  rec.Attr = 0x21;
  // More than 32 bits can hold: 5000000000 is 1 * 4294967296 + 705032704, which is why the high
  // half is 1 at the end.
  rec.Size = 5000000000;
  // Three different times, so that two of them changing places on the way would show.
  rec.FindData.ftCreationTime = Int64ToFileTime(131000000000000000);
  rec.FindData.ftLastAccessTime = Int64ToFileTime(133000000000000000);
  rec.FindData.ftLastWriteTime = Int64ToFileTime(132000000000000000);
  rec.FindData.dwReserved0 = 0;
  const TPortableSearchRec block = PortableSearchRecFrom(rec);
  EXPECT_EQ(block.LastWriteTime, 132000000000000000);
  EXPECT_EQ(block.LastAccessTime, 133000000000000000);

  TMemoryStream bytes;
  {
    TFormattedOutputStream out(&bytes, 1024);
    WriteSearchRec(out, 'I', rec);
    // Finish has to come before the bytes are looked at, as the output stream has a buffer of its
    // own.
    out.Finish();
  }
  const std::string raw = bytes.DataString();
  // 5 bytes of record header, 44 of block and 9 of name: the eight letters of the name take nine
  // bytes in UTF-8, because the accented one takes two.
  ASSERT_EQ(raw.size(), 5u + 44 + 9);
  // Last write before last access in the block.
  int64_t at24 = 0, at32 = 0;
  // Offset 24 within the block is byte 29 of the data. Copying avoids reading an 8-byte number
  // from an address that need not be aligned.
  std::memcpy(&at24, raw.data() + 5 + 24, 8);
  std::memcpy(&at32, raw.data() + 5 + 32, 8);
  EXPECT_EQ(at24, 132000000000000000);
  EXPECT_EQ(at32, 133000000000000000);

  TFormattedInputStream in(&bytes);
  TReadBufferState state;
  ClearReadBufferState(state);
  InitReadBufferState(state, 4096);
  TRecordHeader header;
  // The header is read first and handed on, since ReadSearchRec takes a record whose header has
  // already been read.
  ASSERT_TRUE(in.ReadHeader(header, state, true));
  TSearchRecW back;
  ASSERT_TRUE(ReadSearchRec(in, header, back, state));
  EXPECT_EQ(back.Name, rec.Name);
  EXPECT_EQ(back.Attr, 0x21u);
  EXPECT_EQ(back.Size, 5000000000);
  EXPECT_EQ(FileTimeToInt64(back.FindData.ftCreationTime), 131000000000000000);
  EXPECT_EQ(FileTimeToInt64(back.FindData.ftLastWriteTime), 132000000000000000);
  EXPECT_EQ(FileTimeToInt64(back.FindData.ftLastAccessTime), 133000000000000000);
  EXPECT_EQ(back.FindData.nFileSizeHigh, 1u);
}

class MetadataRestoreTest : public testing::Test {
 protected:
  // Tries a user attribute before anything else. Where the file system refuses it, the skip here
  // keeps the test body from running.
  void SetUp() override {
    FillArchiveHooks();
    file_ = dir_.Write("f", "content");
    if (setxattr(file_.c_str(), "user.probe", "1", 1, 0) != 0) {
      GTEST_SKIP() << "no user extended attributes on " << dir_.path();
    }
    // The probe must go again, because one of the tests counts the file's attributes exactly.
    removexattr(file_.c_str(), "user.probe");
  }
  // A metadata stream: the records written by `fill`, digest last.
  static std::string Meta(const std::function<void(TFormattedOutputStream&)>& fill) {
    TMemoryStream bytes;
    TFormattedOutputStream out(&bytes, 4096);
    // The hash has to be switched on before the first record, so that the digest written last
    // covers them all.
    out.SetCalcHash(true);
    fill(out);
    out.WriteDigestRecord();
    out.Finish();
    return bytes.DataString();
  }
  // Passes no status record, so the metadata is applied to the file itself.
  void Restore(const std::string& meta, uint32_t mode = amDefault) {
    test::TRecordingStream stream(meta);
    RestoreFileMetadataFromStream(&stream, U(file_), true, true, nullptr, mode);
  }
  std::string XAttr(const char* name) {
    char buf[256];
    const ssize_t n = getxattr(file_.c_str(), name, buf, sizeof buf);
    // Any failure reads as "(none)", also a value longer than the buffer. The length is passed on
    // so that zero bytes within a value survive.
    return n < 0 ? "(none)" : std::string(buf, n);
  }
  // An attribute takes two records, the name in "N" and then the value in "A", in this order.
  static void AddAttr(TFormattedOutputStream& out, const char* name, const std::string& value) {
    out.WriteRawRecord('N', name);
    TMemoryStream v;
    v.WriteBuffer(value.data(), static_cast<int64_t>(value.size()));
    out.WriteStream('A', &v);
  }

  test::TempDir dir_;
  std::string file_;
};

TEST_F(MetadataRestoreTest, AttributesReplaceTheFilesOwn) {
  setxattr(file_.c_str(), "user.old", "x", 1, 0);
  Restore(Meta([](TFormattedOutputStream& out) {
    AddAttr(out, "user.one", "first");
    out.WriteRawRecord('S', "skipped");
    // The length is given because the text holds a zero byte, at which a plain literal would end.
    AddAttr(out, "user.two", std::string("bin\0ary", 7));
  }));
  EXPECT_EQ(XAttr("user.one"), "first");
  EXPECT_EQ(XAttr("user.two"), std::string("bin\0ary", 7));
  // Attributes in the stream stand for the whole set, so one that the file had and the stream
  // lacks is removed.
  EXPECT_EQ(XAttr("user.old"), "(none)");

  // Without "A" records the attributes stay as they are.
  Restore(Meta([](TFormattedOutputStream& out) { out.WriteRawRecord('S', "nothing"); }));
  EXPECT_EQ(XAttr("user.one"), "first");
}

TEST_F(MetadataRestoreTest, SecurityStringAndOutsideMetadata) {
  // The mode is written in hexadecimal: 81C0 is octal 100700, a regular file with permissions
  // 0700.
  Restore(Meta([](TFormattedOutputStream& out) { out.WriteRawRecord('L', "m=000081C0"); }));
  struct stat st {};
  stat(file_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // From outside: set-user-id and set-group-id bits are dropped.
  Restore(Meta([](TFormattedOutputStream& out) { out.WriteRawRecord('L', "m=00008DED"); }),
          amUntrusted);
  stat(file_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // ... and a link is never followed.
  const std::string target = dir_.Write("target", "t");
  chmod(target.c_str(), 0600);
  const std::string link = dir_ / "link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  test::TRecordingStream meta(
      Meta([](TFormattedOutputStream& out) { out.WriteRawRecord('L', "m=000081FF"); }));
  // The stream asks for 0777, so a followed link would show as a change from the target's 0600.
  RestoreFileMetadataFromStream(&meta, U(link), true, true, nullptr, amUntrusted);
  stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // With a status record nothing is applied; the status receives it all.
  tMacFileStat status;
  test::TRecordingStream to_status(Meta([](TFormattedOutputStream& out) {
    out.WriteRawRecord('L', "m=000081A4");
    AddAttr(out, "user.kept", "v");
  }));
  RestoreFileMetadataFromStream(&to_status, U(file_), true, true, &status);
  EXPECT_TRUE(status.ModeValid);
  EXPECT_EQ(status.XAttrs.Count, 1);
  stat(file_.c_str(), &st);
  // Still 0755 from the restore further up; the stream's 81A4 would have made it 0644.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(XAttr("user.kept"), "(none)");
}

TEST_F(MetadataRestoreTest, OutsideMetadataLeavesPrivilegedAttributesAlone) {
  // Only a privileged process can set "trusted." attributes at all.
  if (setxattr(file_.c_str(), "trusted.own", "keep", 4, 0) != 0) {
    GTEST_SKIP() << "no trusted extended attributes here (needs root)";
  }
  const std::string meta = Meta([](TFormattedOutputStream& out) {
    AddAttr(out, "trusted.planted", "evil");
    AddAttr(out, "user.fine", "ok");
  });
  // Both halves of the replacement have to spare "trusted." names: the writing of new ones and the
  // removal of those that the stream lacks.
  Restore(meta, amUntrusted);
  EXPECT_EQ(XAttr("user.fine"), "ok");
  EXPECT_EQ(XAttr("trusted.planted"), "(none)");  // not written
  EXPECT_EQ(XAttr("trusted.own"), "keep");        // not removed

  // Metadata of our own may set them.
  Restore(meta);
  EXPECT_EQ(XAttr("trusted.planted"), "evil");
}

TEST_F(MetadataRestoreTest, ListsAndReadsAttributesWithoutFollowingLinks) {
  setxattr(file_.c_str(), "user.a", "1", 1, 0);
  setxattr(file_.c_str(), "user.empty", "", 0, 0);
  // A name list longer than the first 1,000-byte answer.
  const std::string long_name = "user." + std::string(200, 'n');
  // Each name has 206 characters and a closing zero, so the eight take 1656 bytes and the list has
  // to be asked for again with more room.
  for (int i = 0; i < 8; ++i) {
    setxattr(file_.c_str(), (long_name + std::to_string(i)).c_str(), "v", 1, 0);
  }
  std::vector<RawByteString> names;
  // The eight long names, "user.a" and "user.empty".
  EXPECT_EQ(ListXAttrNames(file_, names), 10);
  EXPECT_EQ(std::count(names.begin(), names.end(), "user.a"), 1);
  for (const auto& name : names) EXPECT_NE(name.rfind("system.", 0), 0u) << name;

  auto value = ReadXAttrValue(file_, "user.a");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->GetPosition(), 0);
  EXPECT_EQ(value->DataString(), "1");
  value = ReadXAttrValue(file_, "user.empty");
  // An empty value is a stream of size 0, while a missing attribute gives no stream at all;
  // callers can tell the two apart.
  ASSERT_TRUE(value);
  EXPECT_EQ(value->GetSize(), 0);
  EXPECT_FALSE(ReadXAttrValue(file_, "user.missing"));

  // Through a link: the link's own attributes (none), not the file's.
  const std::string link = dir_ / "link";
  ASSERT_EQ(symlink(file_.c_str(), link.c_str()), 0);
  EXPECT_EQ(ListXAttrNames(link, names), 0);
  // The vector still held the ten names of the first call, so the function must clear it even when
  // it finds nothing.
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(ReadXAttrValue(link, "user.a"));
  EXPECT_EQ(ListXAttrNames(dir_ / "missing", names), 0);
}

TEST_F(MetadataRestoreTest, DamagedStreamsAreRefused) {
  std::string meta = Meta([](TFormattedOutputStream& out) { AddAttr(out, "user.x", "value"); });
  // Flips the lowest bit of the "v", which makes it a "w". The record keeps its length and form,
  // so only the digest can reveal the change.
  meta[meta.find("value")] ^= 1;
  try {
    Restore(meta);
    FAIL() << "no exception";
  } catch (const SoftException& e) {
    // The message has to name the file as well as the cause.
    EXPECT_NE(e.Message().find(" applying MetaStream for " + file_), std::string::npos);
    EXPECT_NE(e.Message().find("Hash Mismatch"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantorell
