// SFTP requests: a session's requests, as the SSH layer hands them over
// after taking the packets apart, carried out by the session's request
// handler beneath a scratch base folder.
//
// Input: up to 64 requests, each
//   type byte (below 0xF0: one of the request types the server knows, else
//   the byte itself as the type), flags byte (open flags or attribute
//   flags), path up to "\n", second path or data up to "\n", handle byte
//   (bit 7 set: four raw bytes follow as the handle; else the n-th handle
//   handed out so far), offset (3 bytes), length (3 bytes), mode (2 bytes),
//   times (2 bytes each).
//
// The base folder holds files, folders, a FIFO and links, three of which
// lead out to a folder beside it. After every input:
// - nothing outside the base folder changed (the folder beside it and the
//   scratch root are as they were);
// - no file below the base folder carries a set-id bit.
//
// When the process runs as root the requests run with the effective user
// "nobody", so that a fault in the confinement cannot reach the machine's
// files beyond the scratch folder.
#include "service/sftp_requests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fuzz_support.h"
#include "system/confined_folder.h"

using namespace vantorell;
using vantorell::fuzz::TFuzzInput;
namespace fs = std::filesystem;

namespace {

constexpr int kMaxRequests = 64;
const uint8_t kTypes[] = {kSFTPOpen,   kSFTPClose,    kSFTPRead,     kSFTPWrite,    kSFTPLstat,
                          kSFTPFstat,  kSFTPSetstat,  kSFTPFsetstat, kSFTPOpendir,  kSFTPReaddir,
                          kSFTPRemove, kSFTPMkdir,    kSFTPRmdir,    kSFTPRealpath, kSFTPStat,
                          kSFTPRename, kSFTPReadlink, kSFTPSymlink,  kSFTPExtended};
std::string g_root;     // the scratch root
std::string g_base;     // the session's base folder
std::string g_outside;  // the folder beside it

// Folders a request closed to everybody are opened again, so that they can
// be removed.
void OpenFolders(const std::string& folder) {
  ::chmod(folder.c_str(), 0700);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory() && !it->is_symlink()) ::chmod(it->path().c_str(), 0700);
  }
}

void MakeFixture() {
  OpenFolders(g_base);
  fuzz::RemoveTree(g_base);
  fuzz::RemoveTree(g_outside);
  fs::create_directories(g_base + "/sub/deeper");
  fs::create_directories(g_outside + "/dir");
  fuzz::WriteWholeFile(g_base + "/a.txt", "alpha\n");
  fuzz::WriteWholeFile(g_base + "/sub/b.bin", std::string(3000, '\x5a'));
  fuzz::WriteWholeFile(g_base + "/sub/deeper/c.txt", "gamma");
  fuzz::WriteWholeFile(g_outside + "/secret.txt", "secret");
  fuzz::WriteWholeFile(g_outside + "/dir/inner.txt", "inner");
  fs::create_directory_symlink(g_outside, g_base + "/out");
  fs::create_symlink("../outside/secret.txt", g_base + "/rel_out");
  fs::create_symlink(g_outside + "/made.txt", g_base + "/dangling_out");
  fs::create_symlink(g_base + "/a.txt", g_base + "/sub/abs_in");
  fs::create_symlink("deeper", g_base + "/sub/rel_in");
  ::mkfifo((g_base + "/fifo").c_str(), 0644);
}

uint32_t Number(TFuzzInput& in, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in.Byte();
  return value;
}

void RunRequests(TFuzzInput& in) {
  const TConfinedFolder base(U(g_base));
  fuzz::Check(base.IsOpen(), "cannot open the base folder");
  TSFTPRequestHandler handler(base);
  std::vector<std::string> handles;
  for (int n = 0; n < kMaxRequests && in.Left() > 0; ++n) {
    const uint8_t type_byte = in.Byte();
    const uint8_t flags = in.Byte();
    const std::string path = in.TakeUntil('\n');
    const std::string data = in.TakeUntil('\n');
    const uint8_t handle_byte = in.Byte();
    std::string handle;
    if ((handle_byte & 0x80) != 0 || handles.empty()) {
      handle = in.Take(4);
    } else {
      handle = handles[handle_byte % handles.size()];
    }
    TSFTPRequest request;
    request.Type = type_byte < 0xF0 ? kTypes[type_byte % sizeof kTypes] : type_byte;
    request.Path = path;
    request.Data = data;
    request.Handle = handle;
    request.Extension = (flags & 0x40) != 0 ? "posix-rename@openssh.com" : "other@example.com";
    request.Flags = flags & 0x3F;
    request.Offset = Number(in, 3);
    request.Length = Number(in, 3);
    request.Attrs.Flags = flags & 0x0F;
    request.Attrs.Permissions = Number(in, 2);
    request.Attrs.Atime = Number(in, 2);
    request.Attrs.Mtime = Number(in, 2);
    request.Attrs.Size = request.Offset;
    request.Attrs.Uid = geteuid();
    request.Attrs.Gid = getegid();
    TSFTPReply reply;
    handler.Handle(request, reply);
    if (reply.Kind == TSFTPReply::TKind::Handle) handles.push_back(reply.Handle);
    fuzz::Check(reply.Kind != TSFTPReply::TKind::Data || reply.Data.size() <= kMaxSFTPRead,
                "a read larger than the limit");
    fuzz::Check(handler.OpenHandleCount() <= kMaxSFTPHandles, "too many open handles");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartModules();
  g_root = fuzz::FreshFolder("sftp");
  g_base = g_root + "/base";
  g_outside = g_root + "/outside";
  fuzz::HandToNobody(g_root);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  const fuzz::TRunAsNobody as_nobody;
  MakeFixture();
  // Requests may change modes and times: those count too.
  const fuzz::TSnapshot outside_before = fuzz::Snapshot(g_outside, true);
  RunRequests(in);
  fuzz::Check(fuzz::Snapshot(g_outside, true) == outside_before,
              "a request changed a file outside its folder");
  fuzz::Check(fs::exists(g_base) && fs::exists(g_outside) &&
                  std::distance(fs::directory_iterator(g_root), fs::directory_iterator()) == 2,
              "a request changed the folder above its own");
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(g_base, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) {
      fuzz::Check((st.st_mode & (S_ISUID | S_ISGID)) == 0, "a set-id bit was set");
    }
  }
  return 0;
}
