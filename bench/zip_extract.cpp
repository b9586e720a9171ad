// Extracts a whole archive with the ZIP engine as the package unpacker does
// (open, extract every item below the destination folder, close).
//
//   bench_zip_extract extract <archive> <folder>
//
// prints the wall-clock seconds and the items extracted; exits 1 when an
// item failed. zip_extract.sh compares with "unzip" and "7zz x".
#include <chrono>
#include <cstdio>
#include <string>

#include "foundation/foundation.h"
#include "system/file_api.h"
#include "zip/archiver.h"

int main(int argc, char** argv) {
  using namespace vantorell;
  if (argc != 4 || std::string(argv[1]) != "extract") {
    std::fprintf(stderr, "usage: %s extract <archive> <folder>\n", argv[0]);
    return 2;
  }
  InitializeFoundation(argc, argv);
  InitializeFileApi();
  const auto start = std::chrono::steady_clock::now();
  int32_t failed = 0;
  int32_t processed = 0;
  {
    TZipArchiver zip;
    zip.FileName = Utf8Decode(argv[2]);
    zip.BaseDir = Utf8Decode(argv[3]);
    zip.Options.StorePath = spRelativePath;
    zip.OpenArchive();
    zip.ExtractFiles();
    failed = zip.FailedFileCount;
    processed = zip.ProcessedFileNo;
    zip.CloseArchive();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f s, %d items, %d failed\n", seconds, processed, failed);
  FinalizeFoundation();
  return failed == 0 ? 0 : 1;
}
