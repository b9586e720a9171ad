// ZIP packages unpacked as the package folders receive them: the archiver
// opens the bytes (as the directory target does) and extracts every item
// into a scratch destination folder, reading, decrypting, inflating and
// verifying each, with the folder, link and overwrite handling of a real
// extraction.
//
// Input: an options byte (bit 0: folders are not created; bit 1: existing
// files are never replaced; bit 2: the password "fuzz" is set), then the
// archive's bytes.
//
// The destination holds a link to a folder beside it and a link to a file
// there. After every extraction nothing outside the destination changed
// (the folder beside it and the scratch root are as they were).
//
// Two budgets keep each input well under a second: an extraction stops
// (through the engine's cancel) after 32 MiB of output or 2,000 items, and
// an archive with more than 4 AES items is only opened (each AES item
// derives its keys, slow by design: about 70 ms in this build).
//
// When the process runs as root the extraction runs with the effective user
// "nobody", so that a fault in the confinement cannot reach the machine's
// files beyond the scratch folder.
#include <filesystem>
#include <string>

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
    zip.BaseDir = Utf8Decode(g_dest);
    zip.Options.CreateDirs = (options & 1) == 0;
    zip.Options.OverwriteMode = (options & 2) != 0 ? omNever : omAlways;
    if ((options & 4) != 0) zip.SetPassword(TPasswordString::FromString("fuzz"));
    int64_t output = 0;
    int32_t items = 0;
    zip.OnFileProgress = [&](TZFBaseArchiver* sender, const UnicodeString&, double,
                             TZFProcessOperation, TZFProgressPhase phase, bool& cancel) {
      if (phase == ppStart) ++items;
      if (phase == ppEnd) output += sender->FItemBytesDone;
      cancel = cancel || items > kItemBudget || output + sender->FItemBytesDone > kOutputBudget;
    };
    try {
      zip.OpenArchiveOnStream(stream, false);
      int32_t aes = 0;
      const TZFDirArray& all = zip.DirManager()->Items;
      for (int32_t i = 0; i < all.Count(); ++i) {
        if (all.Items(i).IsEncrypted() && all.Items(i).CryptoAlgorithm != caPkzipClassic) ++aes;
      }
      if (aes <= kAesItemLimit) {
        zip.ExtractFiles();
        fuzz::Check(zip.FailedFileCount <= zip.ProcessedFileCount,
                    "more failed items than items processed");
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
