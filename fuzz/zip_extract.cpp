// ZIP packages unpacked as the package folders receive them: the archiver
// opens the bytes (as the directory target does) and the package
// extraction writer unpacks every entry beneath the destination folder's
// descriptor, the engine reading, decrypting, inflating and verifying each,
// with the folder, link and size handling of a real unpacking.
//
// Input: an options byte (bit 0: folders are not created; bit 2: the
// password "fuzz" is set; bit 3: no repair of a missing directory, as the
// package unpacker opens; the other bits are unused), then the archive's
// bytes.
//
// The destination holds a link to a folder beside it and a link to a file
// there. After every extraction nothing outside the destination changed
// (the folder beside it and the scratch root are as they were), and no
// entry was counted twice.
//
// Two budgets keep each input well under a second: entries past the first
// 2,000, or past 32 MiB of declared output, are passed over (the writer
// never writes more than an entry declares), and an archive with more than
// 4 AES items is only opened (each AES item derives its keys, slow by
// design: about 70 ms in this build).
//
// When the process runs as root the extraction runs with the effective user
// "nobody", so that a fault in the confinement cannot reach the machine's
// files beyond the scratch folder.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "system/package_extraction.h"
#include "archive/package_readers.h"
#include "foundation/exceptions.h"
#include "foundation/stream.h"
#include "support/fuzz_support.h"
#include "zip/archiver.h"
#include "zip/zlib_glue.h"

using namespace vantorell;
using vantorell::fuzz::TFuzzInput;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kOutputBudget = 32 << 20;
constexpr int32_t kItemBudget = 2000;
constexpr int32_t kAesItemLimit = 4;
std::string g_root;     // the scratch root
std::string g_dest;     // the destination folder
std::string g_outside;  // the folder beside it

void MakeFixture() {
  fuzz::RemoveTree(g_dest);
  fuzz::RemoveTree(g_outside);
  fs::create_directories(g_dest);
  fs::create_directories(g_outside);
  fuzz::WriteWholeFile(g_outside + "/victim.txt", "outside");
  fs::create_directory_symlink(g_outside, g_dest + "/link");
  fs::create_symlink(g_outside + "/victim.txt", g_dest + "/victim.txt");
}

// The engine's entries with the budgets: what lies beyond them is passed
// over.
class TBudgetedEntries : public TZipPackageEntries {
 public:
  using TZipPackageEntries::TZipPackageEntries;
  TPackageEntry Describe(int32_t index) override {
    TPackageEntry entry = TZipPackageEntries::Describe(index);
    if (!entry.Skip && !entry.Folder) {
      output_ += std::max<int64_t>(entry.Size, 0);
      if (++items_ > kItemBudget || output_ > kOutputBudget) entry.Skip = true;
    }
    return entry;
  }

 private:
  int32_t items_ = 0;
  int64_t output_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartModules();
  g_root = fuzz::FreshFolder("zip_extract");
  g_dest = g_root + "/in";
  g_outside = g_root + "/outside";
  fuzz::HandToNobody(g_root);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  const uint8_t options = in.Byte();
  const std::string bytes = in.Rest();
  const fuzz::TRunAsNobody as_nobody;
  MakeFixture();
  const fuzz::TSnapshot outside_before = fuzz::Snapshot(g_outside);
  {
    TMemoryStream stream;
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    TZipArchiver zip;
    zip.Options.CreateDirs = (options & 1) == 0;
    if ((options & 4) != 0) zip.SetPassword(TPasswordString::FromString("fuzz"));
    zip.FRepairOnLoad = (options & 8) == 0;
    const int dest = ::open(g_dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fuzz::Check(dest >= 0, "the destination folder cannot be opened");
    struct TCloser {
      int fd;
      ~TCloser() { ::close(fd); }
    } closer{dest};
    try {
      zip.OpenArchiveOnStream(stream, false);
      int32_t aes = 0;
      const TZFDirArray& all = zip.DirManager()->Items;
      for (int32_t i = 0; i < all.Count(); ++i) {
        if (all.Items(i).IsEncrypted() && all.Items(i).CryptoAlgorithm != caPkzipClassic) ++aes;
      }
      if (aes <= kAesItemLimit) {
        TExtractionWriter writer(dest, Utf8Decode(g_dest));
        TBudgetedEntries entries(zip);
        const int32_t count = entries.Count();
        writer.Run(entries);
        const TExtractionResult& r = writer.Result();
        fuzz::Check(r.Written + r.Folders + r.Skipped + r.Failed == count,
                    "an entry was counted twice or not at all");
        fuzz::Check(zip.FailedFileCount == r.Failed, "a failed entry was not reported");
      }
    } catch (const EZFException&) {
    } catch (const EStreamError&) {
    } catch (const ERangeError&) {
    } catch (const EIntOverflow&) {
    }
  }
  fuzz::Check(fuzz::Snapshot(g_outside) == outside_before,
              "an extraction changed a file outside its folder");
  fuzz::Check(fs::exists(g_dest) && fs::exists(g_outside) &&
                  std::distance(fs::directory_iterator(g_root), fs::directory_iterator()) == 2,
              "an extraction changed the folder above its own");
  return 0;
}
