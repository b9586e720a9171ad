// Request files: the reading of a request file into lines and the handling
// of checksum and general requests against a scratch request folder, as the
// task thread runs them.
//
// Input: a kind byte (bit 0: a general request, else a checksum request),
// then the request file's bytes.
//
// The request folder holds a few files, folders and links (two of them lead
// out, to a folder beside it). After every request:
// - nothing outside the request folder changed (the folder beside it and the
//   scratch root are as they were);
// - every result file is whole (a multiple of its digest size), and no
//   temporary file of a result or of a copy is left behind.
//
// Requests run in a thread of their own, as task threads run them.
//
// When the process runs as root the requests run with the effective user
// "nobody", so that a fault in the confinement cannot reach the machine's
// files beyond the scratch folder.
#include <filesystem>
#include <string>
#include <thread>

#include "foundation/types.h"
#include "seams/clock_seams.h"
#include "service/checksum_request.h"
#include "service/general_request.h"
#include "service/request_support.h"
#include "support/fuzz_support.h"
#include "system/responsive_wait.h"

using namespace vantorell;
using vantorell::fuzz::TFuzzInput;
namespace fs = std::filesystem;

namespace {

constexpr const char* kChecksumRequestName = "Vantorell.checksumrequest$$fuzz";
constexpr const char* kGeneralRequestName = "Vantorell.generalrequest$$fuzz";
std::string g_root;     // the scratch root of the requests
std::string g_watched;  // the request folder
std::string g_outside;  // the folder beside it

void MakeFixture() {
  fuzz::RemoveTree(g_watched);
  fuzz::RemoveTree(g_outside);
  fs::create_directories(g_watched + "/sub/deeper");
  fs::create_directories(g_outside + "/dir");
  fuzz::WriteWholeFile(g_watched + "/a.txt", "alpha\n");
  fuzz::WriteWholeFile(g_watched + "/empty.txt", "");
  fuzz::WriteWholeFile(g_watched + "/sub/b.bin", std::string(5000, '\x5a'));
  fuzz::WriteWholeFile(g_watched + "/sub/deeper/c.txt", "gamma");
  fuzz::WriteWholeFile(g_outside + "/secret.txt", "secret");
  fuzz::WriteWholeFile(g_outside + "/dir/inner.txt", "inner");
  // Absolute targets: a link that a request renames still leads where it did.
  fs::create_directory_symlink(g_outside, g_watched + "/link_out");
  fs::create_symlink(g_outside + "/secret.txt", g_watched + "/link_secret");
  fs::create_symlink(g_watched + "/a.txt", g_watched + "/sub/link_a");
}

void CheckResults(bool checksum) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(g_watched, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Results and copies are final files: a temporary one is hidden and
    // ends in ".tmp" (none of the fixture's names do).
    fuzz::Check(name.empty() || name[0] != '.' || name.size() < 4 ||
                    name.compare(name.size() - 4, 4, ".tmp") != 0,
                checksum ? "a result's temporary file is left" : "a copy's temporary file is left");
    if (!it->is_regular_file() || it->is_symlink()) continue;
    const size_t dot = name.rfind(".Vantorell");
    if (dot == std::string::npos) continue;
    const std::string suffix = name.substr(dot);
    const uintmax_t size = it->file_size();
    if (suffix == kMD5ChunkSuffix || suffix == kMD5WholeSuffix) {
      fuzz::Check(size % 16 == 0, "an MD5 result is not whole");
    } else if (suffix == kSHAChunkSuffix || suffix == kSHAWholeSuffix) {
      fuzz::Check(size % 32 == 0, "a SHA-256 result is not whole");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartModules();
  // The retries of lines and commands wait through this seam, the open
  // retries of a copy through the other.
  RequestTiming.Sleep = [](int64_t) {};
  SetResponsiveSleepForTesting([](int64_t) {});
  g_root = fuzz::FreshFolder("requests");
  g_watched = g_root + "/watched";
  g_outside = g_root + "/outside";
  fuzz::HandToNobody(g_root);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  const bool general = (in.Byte() & 1) != 0;
  const std::string content = in.Rest();
  const fuzz::TRunAsNobody as_nobody;
  MakeFixture();
  const fuzz::TSnapshot outside_before = fuzz::Snapshot(g_outside);
  const std::string request =
      g_watched + "/" + (general ? kGeneralRequestName : kChecksumRequestName);
  fuzz::WriteWholeFile(request, content);
  // In a thread of its own, as a task runs it: the waits of the program's
  // main thread would take real time.
  std::thread([&] {
    if (general) {
      ProcessGeneralRequest(U(request), U(g_watched));
    } else {
      ProcessChecksumRequest(U(request), U(g_watched));
    }
  }).join();
  fuzz::Check(fuzz::Snapshot(g_outside) == outside_before,
              "a request changed a file outside its folder");
  fuzz::Check(fs::exists(g_watched) && fs::exists(g_outside) &&
                  std::distance(fs::directory_iterator(g_root), fs::directory_iterator()) == 2,
              "a request changed the folder above its own");
  CheckResults(!general);
  return 0;
}
