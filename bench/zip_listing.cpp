// Zips one file with the ZIP engine at the level the service zips its
// listings with (clMax, deflate level 9), as the listing zipper does (a new
// archive, the file added by its full path, commit, close).
//
//   bench_zip_listing zip <file> <archive>
//
// prints the wall-clock seconds. zip_listing.sh compares with "zip -9".
#include <chrono>
#include <cstdio>
#include <string>

#include "foundation/foundation.h"
#include "service/program_hooks.h"
#include "service/service_module.h"
#include "zip/archiver.h"

int main(int argc, char** argv) {
  using namespace vantorell;
  if (argc != 4 || std::string(argv[1]) != "zip") {
    std::fprintf(stderr, "usage: %s zip <file> <archive>\n", argv[0]);
    return 2;
  }
  InitializeFoundation(argc, argv);
  // The engine stands on the digests and hooks the program fills at start-up.
  InitializeModulesAboveFoundation();
  FillProgramHooks();
  const auto start = std::chrono::steady_clock::now();
  {
    TZipArchiver zip;
    zip.SetCompressionLevel(clMax);
    zip.Options.StorePath = spNoPath;
    zip.Options.Recurse = false;
    zip.FileName = Utf8Decode(argv[3]);
    zip.OpenArchive();
    zip.AddFiles(Utf8Decode(argv[2]));
    zip.CloseArchive();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f\n", seconds);
  ClearProgramHooks();
  FinalizeModulesAboveFoundation();
  FinalizeFoundation();
  return 0;
}
