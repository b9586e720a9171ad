// The SFTP requests of one session, handled beneath a base folder: what the
// client may reach and change, and what it may not.
#include "service/sftp_requests.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <set>
#include <thread>

#include "seams/file_seams.h"
#include "seams/system_seams.h"
#include "support/temp_dir.h"
#include "system/confined_folder.h"

namespace vantorell {
namespace {

using test::FileExists;
using test::ReadFile;
using test::TempDir;
namespace fs = std::filesystem;

// Sends requests straight to TSFTPRequestHandler, without an SSH connection, and checks both the
// replies and what the file system holds afterwards. Path normalizing and the budget's caps are
// tested on their own; the other tests use a fixture that builds a root folder with a secret
// beside it, opens the root as a TConfinedFolder and puts a handler on top. Its helpers fill in a
// TSFTPRequest and return the reply. An open yields a handle that later read, write, list and
// close requests must name, so the order of requests within a test matters.
TEST(SftpPathTest, PathsAreTakenApartBeneathTheRoot) {
  // Dots are resolved on the text alone. "/a/b/../../c" drops b and then a, leaving "c";
  // "a/../../b" drops a and then has nothing left to drop, so it fails. The length limit applies
  // to the path as sent, leading slash included: "/" plus kMaxSFTPPath letters is one too long,
  // although the part beneath the root would fit. The path with a zero byte is built with an
  // explicit length, as the literal would otherwise end at that byte.
  const struct {
    std::string path;
    bool ok;
    std::string relative;
  } cases[] = {
      {"", true, ""},
      {"/", true, ""},
      {".", true, ""},
      {"/a/b", true, "a/b"},
      {"a//b/./c/", true, "a/b/c"},
      {"a/../b", true, "b"},
      {"/a/b/../../c", true, "c"},
      {"..", false, ""},
      {"/..", false, ""},
      {"a/../../b", false, ""},
      {"/a/..x/...", true, "a/..x/..."},
      {std::string("a\0b", 3), false, ""},
      {std::string(kMaxSFTPPath, 'a'), true, std::string(kMaxSFTPPath, 'a')},
      {"/" + std::string(kMaxSFTPPath - 1, 'a'), true, std::string(kMaxSFTPPath - 1, 'a')},
      {std::string(kMaxSFTPPath + 1, 'a'), false, ""},
      {"/" + std::string(kMaxSFTPPath, 'a'), false, ""},
  };
  for (const auto& c : cases) {
    // The marker gives the empty results a meaning: a call that succeeded without setting the
    // output would leave "unchanged" instead of "".
    RawByteString relative = "unchanged";
    EXPECT_EQ(NormalizeSFTPPath(c.path, relative), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(relative, c.relative) << c.path;
    }
  }
}

// A session beneath Dir/root, with a folder outside it.
class SftpRequestsTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Chosen before the TConfinedFolder is built, so that the whole test runs with one way of
    // walking paths. The setting lives outside the fixture, so the earlier value is kept for
    // TearDown to put back.
    saved_ = SetConfinedFolderOpenat2ForTesting(GetParam());
    fs::create_directories(dir_ / "root/sub");
    dir_.Write("root/file.txt", "0123456789");
    dir_.Write("outside/secret.txt", "secret");
    root_ = std::make_unique<TConfinedFolder>(U(dir_ / "root"));
    ASSERT_TRUE(root_->IsOpen());
    handler_ = std::make_unique<TSFTPRequestHandler>(*root_);
  }
  void TearDown() override {
    // The handler goes before root_, the folder it was built on. Resetting an empty pointer does
    // nothing, which matters because TearDown also runs when the ASSERT in SetUp has failed and no
    // handler was made.
    handler_.reset();
    SetConfinedFolderOpenat2ForTesting(saved_);
  }

  TSFTPReply Send(TSFTPRequest request) {
    TSFTPReply reply;
    handler_->Handle(request, reply);
    return reply;
  }
  TSFTPReply PathRequest(uint8_t type, const std::string& path, const std::string& data = "") {
    paths_.push_back(path);
    datas_.push_back(data);
    TSFTPRequest r;
    r.Type = type;
    r.Path = paths_.back();
    r.Data = datas_.back();
    return Send(r);
  }
  // The handle of an opened file, or "" (with the status in Status).
  std::string OpenFile(const std::string& path, uint32_t flags, uint32_t* status = nullptr,
                       const TSFTPAttributes& attrs = TSFTPAttributes()) {
    paths_.push_back(path);
    TSFTPRequest r;
    r.Type = kSFTPOpen;
    r.Path = paths_.back();
    r.Flags = flags;
    r.Attrs = attrs;
    const TSFTPReply reply = Send(r);
    if (status != nullptr) *status = reply.Status;
    return reply.Kind == TSFTPReply::TKind::Handle ? reply.Handle : "";
  }
  TSFTPReply HandleRequest(uint8_t type, const std::string& handle, uint64_t offset = 0,
                           uint32_t length = 0, const std::string& data = "") {
    datas_.push_back(handle);
    datas_.push_back(data);
    TSFTPRequest r;
    r.Type = type;
    // Both strings are stored before either is used, so the handle is the last but one and the
    // data the last.
    r.Handle = datas_[datas_.size() - 2];
    r.Data = datas_.back();
    r.Offset = offset;
    r.Length = length;
    return Send(r);
  }
  uint32_t StatusOf(const TSFTPReply& reply) {
    // The value for a reply that is not a status matches none of the codes the tests compare with,
    // so an EXPECT_EQ with a code also checks the kind of the reply.
    return reply.Kind == TSFTPReply::TKind::Status ? reply.Status : 0xFFFFFFFF;
  }

  TempDir dir_;
  bool saved_ = true;
  std::unique_ptr<TConfinedFolder> root_;
  std::unique_ptr<TSFTPRequestHandler> handler_;
  // Keeps the strings that requests are filled from for as long as the fixture lives. Adding to
  // the end of a deque leaves references to its elements valid, where a vector could move them;
  // one test sends the same request several times while datas_ grows.
  std::deque<std::string> paths_, datas_;
};

TEST_P(SftpRequestsTest, FilesAreReadWrittenAndListed) {
  const std::string h = OpenFile("/new.bin", kSFTPOpenWrite | kSFTPOpenCreate | kSFTPOpenTruncate);
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(StatusOf(HandleRequest(kSFTPWrite, h, 3, 0, "abc")), kSFTPStatusOk);
  EXPECT_EQ(StatusOf(HandleRequest(kSFTPClose, h)), kSFTPStatusOk);
  // The write began at offset 3 of an empty file, and the skipped bytes read as zeros: three zeros
  // and "abc" make six bytes.
  EXPECT_EQ(ReadFile(dir_ / "root/new.bin"), std::string("\0\0\0abc", 6));
  EXPECT_EQ(StatusOf(HandleRequest(kSFTPClose, h)), kSFTPStatusFailure) << "closed handle";

  const std::string r = OpenFile("file.txt", kSFTPOpenRead);
  ASSERT_FALSE(r.empty());
  TSFTPReply reply = HandleRequest(kSFTPRead, r, 8, 100);
  ASSERT_EQ(reply.Kind, TSFTPReply::TKind::Data);
  EXPECT_EQ(reply.Data, "89");
  // The file has ten bytes. A read of 100 from offset 8 returned the two that were left; only a
  // read that starts at the end, offset 10, gives EOF.
  EXPECT_EQ(StatusOf(HandleRequest(kSFTPRead, r, 10, 100)), kSFTPStatusEof);
  EXPECT_EQ(StatusOf(HandleRequest(kSFTPWrite, r, 0, 0, "x")), kSFTPStatusFailure)
      << "opened for reading only";
  reply = HandleRequest(kSFTPFstat, r);
  ASSERT_EQ(reply.Kind, TSFTPReply::TKind::Attrs);
  EXPECT_EQ(reply.Attrs.Size, 10u);
  EXPECT_TRUE(S_ISREG(reply.Attrs.Permissions));

  // A read larger than the limit gives at most the limit.
  dir_.Write("root/big.bin", std::string(kMaxSFTPRead + 1000, 'b'));
  const std::string big = OpenFile("big.bin", kSFTPOpenRead);
  // Asks for the largest length 32 bits can hold. The file is 1000 bytes longer than the limit, so
  // the limit and not the end of the file decides how much comes back.
  reply = HandleRequest(kSFTPRead, big, 0, 0xFFFFFFFF);
  ASSERT_EQ(reply.Kind, TSFTPReply::TKind::Data);
  EXPECT_EQ(reply.Data.size(), kMaxSFTPRead);

  // Listing: 250 entries come in replies of at most 100 names, then EOF;
  // ".." of the base folder is the base folder itself.
  for (int i = 0; i < 250; ++i) dir_.Write("root/sub/f" + std::to_string(i), "");
  reply = PathRequest(kSFTPOpendir, "/sub");
  ASSERT_EQ(reply.Kind, TSFTPReply::TKind::Handle);
  const std::string d = reply.Handle;
  size_t names = 0;
  for (;;) {
    reply = HandleRequest(kSFTPReaddir, d);
    if (reply.Kind != TSFTPReply::TKind::Names) break;
    EXPECT_LE(reply.Names.size(), kSFTPNamesPerReply);
    names += reply.Names.size();
  }
  // The loop stops at any reply without names, so this check tells the proper end of the list from
  // an error.
  EXPECT_EQ(StatusOf(reply), kSFTPStatusEof);
  EXPECT_EQ(names, 252u) << "250 files, \".\" and \"..\"";
  // Links are left out, whether they lead out, stay inside or lead nowhere.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "root/out");
  fs::create_symlink("file.txt", dir_ / "root/inside_link");
  fs::create_symlink("missing", dir_ / "root/dangling");
  reply = PathRequest(kSFTPOpendir, "/");
  // One reply holds the whole list, as the six names expected are well below the 100 a reply may
  // carry.
  reply = HandleRequest(kSFTPReaddir, reply.Handle);
  ASSERT_EQ(reply.Kind, TSFTPReply::TKind::Names);
  std::set<std::string> listed;
  for (const TSFTPName& n : reply.Names) listed.insert(n.Name);
  EXPECT_EQ(listed, (std::set<std::string>{".", "..", "file.txt", "new.bin", "big.bin", "sub"}));
  struct stat root_st {};
  ASSERT_EQ(::stat((dir_ / "root").c_str(), &root_st), 0);
  bool dotdot = false;
  for (const TSFTPName& n : reply.Names) {
    if (n.Name == "..") {
      dotdot = true;
      // Time and mode must be those of the root itself, so the listing tells nothing about the
      // real parent folder.
      EXPECT_EQ(n.Attrs.Mtime, static_cast<uint32_t>(root_st.st_mtime));
      EXPECT_EQ(n.Attrs.Permissions, root_st.st_mode);
    }
    if (n.Name == "file.txt") {
      // The type letter and nine permission letters, as ls -l prints them: a regular file with
      // mode 0644.
      EXPECT_EQ(n.LongName.substr(0, 10), "-rw-r--r--") << n.LongName;
    }
  }
  EXPECT_TRUE(dotdot);

  reply = PathRequest(kSFTPRealpath, "sub/../sub/./f1");
  ASSERT_EQ(reply.Kind, TSFTPReply::TKind::Names);
  // "sub/.." cancels out and "." is dropped, leaving sub/f1. The answer starts with a slash
  // because the client sees the base folder as "/".
  EXPECT_EQ(reply.Names.at(0).Name, "/sub/f1");
  EXPECT_EQ(StatusOf(PathRequest(kSFTPRealpath, "/..")), kSFTPStatusPermissionDenied);
}

TEST_P(SftpRequestsTest, NothingOutsideIsReachedOrChanged) {
  // Four links: to a folder outside, to a file outside by a relative path, to a name outside that
  // does not exist yet, and back to a file inside by an absolute path. The first three must give
  // no access to their targets, while the last must still open.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "root/out");
  fs::create_symlink("../outside/secret.txt", dir_ / "root/rel");
  fs::create_symlink(dir_ / "outside/new.txt", dir_ / "root/dangling_out");
  fs::create_symlink(dir_ / "root/file.txt", dir_ / "root/abs_inside");
  // A mode to compare with at the end: a 0777 request that got through to the secret would show as
  // a change from 0640.
  ASSERT_EQ(::chmod((dir_ / "outside/secret.txt").c_str(), 0640), 0);

  uint32_t status = 0;
  // Three of these climb with "..": the last enters sub first, so it is its second ".." that goes
  // above the root. The other two stay inside as text and lead out through a link.
  for (const std::string path : {"../outside/secret.txt", "/../outside/secret.txt",
                                 "out/secret.txt", "rel", "sub/../../outside/secret.txt"}) {
    EXPECT_EQ(OpenFile(path, kSFTPOpenRead, &status), "") << path;
    EXPECT_NE(status, kSFTPStatusOk) << path;
    EXPECT_EQ(OpenFile(path, kSFTPOpenWrite | kSFTPOpenCreate | kSFTPOpenTruncate), "") << path;
    EXPECT_EQ(PathRequest(kSFTPStat, path).Kind, TSFTPReply::TKind::Status) << path;
    TSFTPRequest chmod;
    chmod.Type = kSFTPSetstat;
    chmod.Path = path;
    chmod.Attrs.Flags = kSFTPAttrPermissions;
    chmod.Attrs.Permissions = 0777;
    EXPECT_NE(StatusOf(Send(chmod)), kSFTPStatusOk) << path;
    if (path == "rel") continue;  // the link itself is inside: see below
    EXPECT_NE(StatusOf(PathRequest(kSFTPRemove, path)), kSFTPStatusOk) << path;
    EXPECT_NE(StatusOf(PathRequest(kSFTPRename, path, "taken")), kSFTPStatusOk) << path;
  }
  // Renaming or deleting a link acts on the link, never on what it names.
  EXPECT_EQ(StatusOf(PathRequest(kSFTPRename, "rel", "rel2")), kSFTPStatusOk);
  EXPECT_EQ(StatusOf(PathRequest(kSFTPRemove, "rel2")), kSFTPStatusOk);
  EXPECT_EQ(OpenFile("dangling_out", kSFTPOpenWrite | kSFTPOpenCreate), "");
  EXPECT_EQ(PathRequest(kSFTPOpendir, "out").Kind, TSFTPReply::TKind::Status);
  EXPECT_NE(StatusOf(PathRequest(kSFTPMkdir, "out/made")), kSFTPStatusOk);
  EXPECT_NE(StatusOf(PathRequest(kSFTPRename, "file.txt", "out/moved")), kSFTPStatusOk);
  // Making a link and reading one are both denied, so the client can neither plant a link nor
  // learn where an existing one points.
  EXPECT_EQ(StatusOf(PathRequest(kSFTPSymlink, "/etc/passwd", "pw")), kSFTPStatusPermissionDenied);
  EXPECT_EQ(StatusOf(PathRequest(kSFTPReadlink, "out")), kSFTPStatusPermissionDenied);
  // Removing or renaming the root would change an entry of its parent, which lies outside the base
  // folder.
  EXPECT_NE(StatusOf(PathRequest(kSFTPRmdir, "/")), kSFTPStatusOk);
  EXPECT_NE(StatusOf(PathRequest(kSFTPRename, "/", "x")), kSFTPStatusOk);

  // From here the disk is checked rather than the replies, which would also catch a request that
  // was answered with an error after doing its work.
  EXPECT_EQ(ReadFile(dir_ / "outside/secret.txt"), "secret");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "outside/secret.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(fs::exists(dir_ / "outside/new.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "outside/made"));
  EXPECT_FALSE(fs::exists(dir_ / "root/pw"));
  EXPECT_TRUE(FileExists(dir_ / "root/file.txt"));
  // A link that leads back inside works, an absolute one too.
  EXPECT_NE(OpenFile("abs_inside", kSFTPOpenRead), "");
  // The lstat of a link shows the link, not what it names.
  const TSFTPReply link = PathRequest(kSFTPLstat, "out");
  ASSERT_EQ(link.Kind, TSFTPReply::TKind::Attrs);
  EXPECT_TRUE(S_ISLNK(link.Attrs.Permissions));
}

TEST_P(SftpRequestsTest, ChangesAreLimitedToWhatAClientMayAskFor) {
  // Modes lose their set-id and sticky bits; times are set; size and owner
  // are not changed.
  TSFTPAttributes attrs;
  attrs.Flags = kSFTPAttrPermissions;
  attrs.Permissions = 06777;
  const std::string h =
      OpenFile("made.sh", kSFTPOpenWrite | kSFTPOpenCreate | kSFTPOpenExclusive, nullptr, attrs);
  ASSERT_FALSE(h.empty());
  uint32_t status = 0;
  EXPECT_EQ(OpenFile("made.sh", kSFTPOpenWrite | kSFTPOpenCreate | kSFTPOpenExclusive, &status),
            "");
  EXPECT_EQ(status, kSFTPStatusFailure) << "exists";
  TSFTPRequest set;
  set.Type = kSFTPFsetstat;
  set.Handle = h;
  // Two flags in one request: both the mode and the times have to be applied, and each is checked
  // below.
  set.Attrs.Flags = kSFTPAttrPermissions | kSFTPAttrTimes;
  set.Attrs.Permissions = 04755;
  set.Attrs.Atime = 1000000000;
  set.Attrs.Mtime = 1200000000;
  EXPECT_EQ(StatusOf(Send(set)), kSFTPStatusOk);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "root/made.sh").c_str(), &st), 0);
  // 04755 was asked for and 0755 is left: the ordinary permission bits are taken as sent and the
  // set-user-ID bit is dropped.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtime, 1200000000);

  // Starts from an empty request, so the handle, mode and times of the one before do not carry
  // over.
  set = TSFTPRequest();
  set.Type = kSFTPSetstat;
  set.Path = "sub";
  set.Attrs.Flags = kSFTPAttrPermissions;
  set.Attrs.Permissions = 01777;
  EXPECT_EQ(StatusOf(Send(set)), kSFTPStatusOk);
  ASSERT_EQ(::stat((dir_ / "root/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);

  set.Path = "file.txt";
  set.Attrs.Flags = kSFTPAttrSize;
  set.Attrs.Size = 3;
  EXPECT_EQ(StatusOf(Send(set)), kSFTPStatusOpUnsupported);
  set.Attrs.Size = 10;  // the size it has: accepted
  EXPECT_EQ(StatusOf(Send(set)), kSFTPStatusOk);
  set.Attrs.Flags = kSFTPAttrUidGid;
  // One above the current user id, so this asks for a real change of owner, while the group stays
  // the current one.
  set.Attrs.Uid = ::geteuid() + 1;
  set.Attrs.Gid = ::getegid();
  EXPECT_EQ(StatusOf(Send(set)), kSFTPStatusOpUnsupported);
  // Still ten bytes, so the refused request for size 3 did not cut the file.
  EXPECT_EQ(ReadFile(dir_ / "root/file.txt"), "0123456789");

  // Folders and names.
  EXPECT_EQ(StatusOf(PathRequest(kSFTPMkdir, "sub/new")), kSFTPStatusOk);
  EXPECT_NE(StatusOf(PathRequest(kSFTPMkdir, "sub/new")), kSFTPStatusOk);
  EXPECT_NE(StatusOf(PathRequest(kSFTPRemove, "sub/new")), kSFTPStatusOk) << "not a file";
  EXPECT_EQ(StatusOf(PathRequest(kSFTPRmdir, "sub/new")), kSFTPStatusOk);
  EXPECT_NE(StatusOf(PathRequest(kSFTPRmdir, "/")), kSFTPStatusOk);
  dir_.Write("root/other.txt", "other");
  EXPECT_EQ(StatusOf(PathRequest(kSFTPRename, "file.txt", "other.txt")), kSFTPStatusFailure)
      << "a plain rename never replaces";
  paths_.push_back("file.txt");
  datas_.push_back("other.txt");
  // The extension takes the old name in Path and the new one in Data, the same way round as a
  // plain rename.
  TSFTPRequest posix;
  posix.Type = kSFTPExtended;
  posix.Extension = "posix-rename@openssh.com";
  posix.Path = paths_.back();
  posix.Data = datas_.back();
  // OpenSSH's client renames through the extension: it never replaces either.
  EXPECT_EQ(StatusOf(Send(posix)), kSFTPStatusFailure) << "the extension replaced a file";
  EXPECT_EQ(ReadFile(dir_ / "root/other.txt"), "other");
  EXPECT_EQ(ReadFile(dir_ / "root/file.txt"), "0123456789");
  // The same request with a free name as its target must succeed, which shows that the refusal
  // came from the existing file and not from the extension.
  datas_.push_back("moved.txt");
  posix.Data = datas_.back();
  EXPECT_EQ(StatusOf(Send(posix)), kSFTPStatusOk);
  EXPECT_EQ(ReadFile(dir_ / "root/moved.txt"), "0123456789");
  posix.Extension = "hardlink@openssh.com";
  EXPECT_EQ(StatusOf(Send(posix)), kSFTPStatusOpUnsupported);
  // The sizes a client may use: packet, read, write, open handles.
  posix.Extension = "limits@openssh.com";
  const TSFTPReply limits = Send(posix);
  ASSERT_EQ(limits.Kind, TSFTPReply::TKind::Extended);
  std::string expected;
  // Each number takes eight bytes, highest first: 262144 is 0x40000, sent as 00 00 00 00 00 04 00
  // 00. Reads and writes are limited to 1024 bytes less than a packet.
  for (const uint64_t v : {262144, 261120, 261120, 256}) {
    for (int shift = 56; shift >= 0; shift -= 8) expected += static_cast<char>(v >> shift);
  }
  EXPECT_EQ(limits.Body, expected);
  EXPECT_EQ(StatusOf(PathRequest(kSFTPRemove, "other.txt")), kSFTPStatusOk);
  // A request type the handler does not serve still gets an answer.
  EXPECT_EQ(StatusOf(PathRequest(99, "x")), kSFTPStatusOpUnsupported);
}

// Takes the place of the rename call and fails as renameat2 does on a file system that does not
// support its flag. It touches no file, so a rename that succeeds while it is set was done in
// another way.
int NoNoReplaceRename(int, const char*, int, const char*, unsigned int) {
  errno = EINVAL;
  return -1;
}

// Where the file system cannot rename without replacing, a plain rename
// still never replaces, and folders can still be renamed.
TEST_P(SftpRequestsTest, PlainRenameWithoutTheKernelsNoReplaceRename) {
  // The hook lives outside the fixture and is set back at the end of the test. Only EXPECTs stand
  // in between, since a failing ASSERT would return early and leave the hook set for later tests.
  SetRenameAt2ForTesting(&NoNoReplaceRename);
  dir_.Write("root/other.txt", "other");
  EXPECT_EQ(StatusOf(PathRequest(kSFTPRename, "file.txt", "other.txt")), kSFTPStatusFailure);
  EXPECT_EQ(StatusOf(PathRequest(kSFTPRename, "file.txt", "moved.txt")), kSFTPStatusOk);
  EXPECT_EQ(ReadFile(dir_ / "root/moved.txt"), "0123456789");
  // A folder cannot be hard-linked, so a fallback that links the new name and then removes the old
  // one would work for files alone; folders are therefore tried separately.
  EXPECT_EQ(StatusOf(PathRequest(kSFTPMkdir, "folder")), kSFTPStatusOk);
  EXPECT_EQ(StatusOf(PathRequest(kSFTPRename, "folder", "other.txt")), kSFTPStatusFailure);
  EXPECT_EQ(StatusOf(PathRequest(kSFTPRename, "folder", "renamed")), kSFTPStatusOk);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "root/renamed"));
  EXPECT_EQ(ReadFile(dir_ / "root/other.txt"), "other");
  SetRenameAt2ForTesting(nullptr);
}

TEST_P(SftpRequestsTest, SpecialFilesAndHandlesAreBounded) {
  ASSERT_EQ(::mkfifo((dir_ / "root/fifo").c_str(), 0600), 0);
  uint32_t status = 0;
  // Opening a FIFO for reading normally blocks until someone opens it for writing. Nobody does
  // here, so an open that waited would hang the test.
  EXPECT_EQ(OpenFile("fifo", kSFTPOpenRead, &status), "") << "never waits for a writer";
  EXPECT_EQ(status, kSFTPStatusFailure);
  EXPECT_EQ(OpenFile("sub", kSFTPOpenRead, &status), "");
  EXPECT_EQ(OpenFile("/", kSFTPOpenRead, &status), "");

  std::vector<std::string> handles;
  // Uses up the session's allowance by opening one file again and again: handles are counted, not
  // distinct files.
  for (size_t i = 0; i < kMaxSFTPHandles; ++i) {
    handles.push_back(OpenFile("file.txt", kSFTPOpenRead));
    ASSERT_FALSE(handles.back().empty()) << i;
  }
  EXPECT_EQ(OpenFile("file.txt", kSFTPOpenRead, &status), "");
  EXPECT_EQ(status, kSFTPStatusFailure);
  // Folders draw on the same allowance as files, so this is refused although no folder is open.
  EXPECT_EQ(PathRequest(kSFTPOpendir, "sub").Kind, TSFTPReply::TKind::Status);
  EXPECT_EQ(StatusOf(HandleRequest(kSFTPClose, handles[7])), kSFTPStatusOk);
  // A closed handle's value is not given out again, so a late request that still names it fails
  // instead of reaching another file.
  EXPECT_NE(OpenFile("file.txt", kSFTPOpenRead), handles[7]) << "handles are not reused";
  EXPECT_EQ(StatusOf(HandleRequest(kSFTPRead, "bogus", 0, 10)), kSFTPStatusFailure);
  EXPECT_EQ(StatusOf(HandleRequest(kSFTPRead, "", 0, 10)), kSFTPStatusFailure);
}

TEST_P(SftpRequestsTest, WritingOrCuttingAFileClearsItsSetIdBits) {
  // The modes cover set-user-ID, set-group-ID and both together. Each includes group execute,
  // because on Linux a set-group-ID bit without it has a different meaning, mandatory locking.
  const struct {
    const char* how;
    mode_t mode;
    bool truncate;
  } cases[] = {
      {"write", 04755, false},          {"write", 02775, false},          {"write", 06711, false},
      {"truncating open", 04755, true}, {"truncating open", 02755, true},
  };
  // The thread's file-system identity (the files are prepared and looked at
  // as root, when the test runs as root).
  const auto act_as = [](uid_t id) {
    // Only root can switch, so otherwise everything runs under the one identity. The two calls
    // below affect the calling thread alone, and moving the file-system user id away from 0 also
    // takes root's file capabilities out of effect.
    if (::geteuid() != 0) return;
    ::setfsgid(id);
    ::setfsuid(id);
  };
  // Owner: the files' owner, whose rights the session's thread acts with.
  const auto run = [&](uid_t owner) {
    for (const auto& c : cases) {
      act_as(0);
      const std::string file = dir_.Write("root/setid", "#!/bin/sh\n");
      ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
      // The mode has to be set after the owner: on Linux, chown clears the set-id bits of an
      // executable file, so in the other order there would be nothing left to test.
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
      act_as(owner);
      const uint32_t flags = kSFTPOpenWrite | (c.truncate ? kSFTPOpenTruncate : 0);
      const std::string h = OpenFile("setid", flags);
      ASSERT_FALSE(h.empty()) << c.how;
      if (!c.truncate) {
        // The byte written equals the one already there. It is the write that must clear the bits,
        // not a change of content.
        EXPECT_EQ(StatusOf(HandleRequest(kSFTPWrite, h, 0, 0, "#")), kSFTPStatusOk) << c.how;
      }
      act_as(0);
      struct stat st {};
      // Looked at while the handle is still open, so the bits must be gone once the open or write
      // has been answered, not just after the close.
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      // Only the special bits may go: 06711 has to become 0711.
      EXPECT_EQ(st.st_mode & 07777, c.mode & 0777)
          << c.how << " " << std::oct << c.mode << " owner " << std::dec << owner;
      EXPECT_EQ(StatusOf(HandleRequest(kSFTPClose, h)), kSFTPStatusOk);
    }
  };
  // When this is root, the thread holds CAP_FSETID, with which the kernel keeps the set-id bits on
  // a write, so the handler has to clear them. For an ordinary user the kernel does it.
  run(::geteuid());
  if (::geteuid() == 0) {
    // A session acting as another user leaves the clearing to the kernel.
    constexpr uid_t kNobody = 65534;
    // The file-system identity belongs to a thread, so a thread of its own can act as another user
    // while the main one stays root.
    std::thread as_nobody([&] {
      act_as(kNobody);
      // setfsuid does not report failure. Called with -1 it changes nothing and returns the
      // current id, which shows whether the switch took effect.
      ASSERT_EQ(::setfsuid(static_cast<uid_t>(-1)), static_cast<int>(kNobody));
      // Built after the switch and dropped on this thread before switching back, so the handler is
      // used from start to end within the session of that user.
      handler_ = std::make_unique<TSFTPRequestHandler>(*root_);
      run(kNobody);
      handler_.reset();
      act_as(0);
    });
    as_nobody.join();
    // The thread left handler_ empty and the checks below need one. The join comes first because
    // both threads use the same member.
    handler_ = std::make_unique<TSFTPRequestHandler>(*root_);
  }
  // Opening for writing alone changes nothing.
  const std::string file = dir_.Write("root/kept", "x");
  ASSERT_EQ(::chmod(file.c_str(), 04755), 0);
  const std::string h = OpenFile("kept", kSFTPOpenWrite);
  ASSERT_FALSE(h.empty());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
}

TEST_P(SftpRequestsTest, OpenHandlesAreBudgetedPerUserAndInAll) {
  std::vector<std::string> log;
  // Five handles in all and three for each user. The budget is declared before the handlers and so
  // outlives them, as they give their handles back to it when they end.
  TSFTPHandleBudget budget(5, 3, [&](const RawByteString& line) { log.push_back(line); });
  TSFTPRequestHandler alice1(*root_, &budget, "alice");
  TSFTPRequestHandler alice2(*root_, &budget, "alice");
  TSFTPRequestHandler bob(*root_, &budget, "bob");
  TSFTPRequestHandler carol(*root_, &budget, "carol");
  auto open = [&](TSFTPRequestHandler& handler, const char* path, uint8_t type = kSFTPOpen) {
    TSFTPRequest r;
    r.Type = type;
    r.Path = path;
    r.Flags = kSFTPOpenRead;
    TSFTPReply reply;
    handler.Handle(r, reply);
    return reply;
  };
  // Alice: three handles across two sessions, files and folders alike.
  EXPECT_EQ(open(alice1, "file.txt").Kind, TSFTPReply::TKind::Handle);
  EXPECT_EQ(open(alice2, "sub", kSFTPOpendir).Kind, TSFTPReply::TKind::Handle);
  const TSFTPReply third = open(alice2, "file.txt");
  EXPECT_EQ(third.Kind, TSFTPReply::TKind::Handle);
  // alice1 holds one handle and alice2 two, yet both are refused: the count goes by user name, not
  // by session. The last try is a folder, which is refused the same way.
  for (int i = 0; i < 3; ++i) {
    const TSFTPReply refused = open(i == 0 ? alice1 : alice2, i == 2 ? "sub" : "file.txt",
                                    i == 2 ? kSFTPOpendir : kSFTPOpen);
    EXPECT_EQ(StatusOf(refused), kSFTPStatusFailure) << i;
  }
  ASSERT_EQ(log.size(), 1u) << "one line, not one per refusal";
  EXPECT_EQ(log[0],
            "SFTP Server refuses to open more files for user alice: the limit of 3 open handles "
            "per user is reached");
  // Bob takes the last two of all five; Carol gets none.
  EXPECT_EQ(open(bob, "file.txt").Kind, TSFTPReply::TKind::Handle);
  EXPECT_EQ(open(bob, "file.txt").Kind, TSFTPReply::TKind::Handle);
  EXPECT_EQ(StatusOf(open(carol, "file.txt")), kSFTPStatusFailure);
  EXPECT_EQ(StatusOf(open(carol, "file.txt")), kSFTPStatusFailure);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1],
            "SFTP Server refuses to open more files: the limit of 5 open handles of all sessions "
            "is reached (user carol)");
  EXPECT_EQ(budget.Used(), 5u);
  // A failed open takes nothing; a closed handle and a session's end give
  // back what they held.
  {
    TSFTPReply r = open(carol, "missing.txt");
    // Failure and not NoSuchFile: with all five handles in use, the limit decides before the
    // missing file matters. After the close below, the same request gets NoSuchFile.
    EXPECT_EQ(StatusOf(r), kSFTPStatusFailure);
  }
  TSFTPRequest close;
  close.Type = kSFTPClose;
  close.Handle = third.Handle;
  TSFTPReply reply;
  alice2.Handle(close, reply);
  EXPECT_EQ(StatusOf(reply), kSFTPStatusOk);
  EXPECT_EQ(budget.Used(), 4u);
  EXPECT_EQ(StatusOf(open(carol, "missing.txt")), kSFTPStatusNoSuchFile);
  // Still 4: the failed open holds no place, which leaves room for carol's next one to bring the
  // count back to 5.
  EXPECT_EQ(budget.Used(), 4u);
  EXPECT_EQ(open(carol, "file.txt").Kind, TSFTPReply::TKind::Handle);
  {
    TSFTPRequestHandler gone(*root_, &budget, "dave");
    EXPECT_EQ(StatusOf(open(gone, "file.txt")), kSFTPStatusFailure);
  }
  // The refusal of carol's missing file added no line, as the total was still at its cap. It then
  // fell to 4 and rose to 5, so dave's refusal is logged anew.
  EXPECT_EQ(log.size(), 3u) << "the total cap was reached again";
  EXPECT_EQ(budget.Used(), 5u);
}

TEST(SftpHandleBudgetTest, CapsFollowTheDescriptorLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The total is a quarter of the descriptor limit and a user may have half of that: 1024 gives
  // 256 and 128. For 40 a quarter would be 10, but the total does not go that low: 16 is expected,
  // and 8 per user.
  const struct {
    rlim_t limit;
    size_t total, per_user;
  } cases[] = {{1024, 256, 128}, {20000, 5000, 2500}, {40, 16, 8}};
  for (const auto& c : cases) {
    // A soft limit cannot be set above the hard one, so a case this system does not allow is left
    // out.
    if (c.limit > saved.rlim_max) continue;
    // Only the soft limit is changed. An unprivileged process cannot raise its hard limit again
    // after lowering it, so the saved value could not be restored.
    rlimit now = saved;
    now.rlim_cur = c.limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &now), 0);
    size_t total = 0, per_user = 0;
    TSFTPHandleBudget::CapsFromDescriptorLimit(total, per_user);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(total, c.total) << c.limit;
    EXPECT_EQ(per_user, c.per_user) << c.limit;
  }
}

// Bool() supplies false and true, so each TEST_P runs once with SetUp turning openat2 off and once
// with it on; both ways must give the same results.
INSTANTIATE_TEST_SUITE_P(KernelWalkAndOwnWalk, SftpRequestsTest, testing::Bool());

}  // namespace
}  // namespace vantorell
