// Extracts a whole archive as the package unpacker does: the ZIP engine
// opens it (no repair) through its descriptor and reads every item, the
// package extraction writer writes them beneath the destination folder's
// descriptor (made when missing) and flushes once at the end.
//
//   bench_zip_extract extract <archive> <folder>
//   bench_zip_extract engine <archive> <folder>
//
// "engine" extracts with the engine's own extract-all operation instead
// (what its other callers use), for comparison.
//
// prints the wall-clock seconds and the items extracted; exits 1 when an
// item failed. zip_extract.sh compares with "unzip" and "7zz x".
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "archive/package_extraction.h"
#include "archive/package_readers.h"

#include "foundation/foundation.h"
#include "system/file_api.h"
#include "zip/archiver.h"
#include "zip/engine_helpers.h"

int main(int argc, char** argv) {
  using namespace vantorell;
  const std::string mode = argc == 4 ? argv[1] : "";
  if (mode != "extract" && mode != "engine") {
    std::fprintf(stderr, "usage: %s extract|engine <archive> <folder>\n", argv[0]);
    return 2;
  }
  InitializeFoundation(argc, argv);
  InitializeFileApi();
  const auto start = std::chrono::steady_clock::now();
  int32_t failed = 0;
  int32_t processed = 0;
  if (mode == "engine") {
    TZipArchiver zip;
    zip.FileName = Utf8Decode(argv[2]);
    zip.BaseDir = Utf8Decode(argv[3]);
    zip.Options.StorePath = spRelativePath;
    zip.OpenArchive();
    zip.ExtractFiles();
    failed = zip.FailedFileCount;
    processed = zip.ProcessedFileNo;
    zip.CloseArchive();
  } else {
    // The package is read as the unpacker reads it: through its descriptor.
    const int package = ::open(argv[2], O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (package < 0) {
      std::perror(argv[2]);
      return 2;
    }
    TPackageFileStream package_stream(package, true);
    TZipArchiver zip;
    zip.FileName = Utf8Decode(argv[2]);
    zip.FRepairOnLoad = false;
    zip.FReadOnlyDirectory = true;
    zip.OpenArchiveOnStream(package_stream, false);
    const UnicodeString dest = Utf8Decode(argv[3]);
    ZipForceDirectories(dest);
    const int folder = ::open(argv[3], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
      std::perror(argv[3]);
      return 2;
    }
    TExtractionWriter writer(folder, dest);
    TZipPackageEntries entries(zip);
    writer.Run(entries);
    if (!writer.Flush()) ++failed;
    ::close(folder);
    failed += writer.Result().Failed;
    processed = writer.Result().Written + writer.Result().Folders + writer.Result().Skipped;
    zip.CloseArchive();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f s, %d items, %d failed\n", seconds, processed, failed);
  FinalizeFoundation();
  return failed == 0 ? 0 : 1;
}
