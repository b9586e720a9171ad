// Extracts a whole archive as the package unpacker does: the ZIP engine
// opens it (no repair) through its descriptor and reads every item, the
// package extraction writer writes them beneath the destination folder's
// descriptor (made when missing) and flushes once at the end.
//
//   bench_zip_extract extract <archive> <folder>
//   bench_zip_extract engine <archive> <folder>
//   bench_zip_extract service <archive> <folder>
//
// "engine" extracts with the engine's own extract-all operation instead
// (what its other callers use), for comparison. "service" runs the service's
// package check on a thread of its own, as the action thread does: the
// archive is linked (or copied) into <folder>/Incoming Vantorell Packages/
// and unpacked there with everything the service does around it (status,
// activity and service logs); it then prints the peak and the resident
// memory once the package is done. BENCH_VERBOSE_UNZIP_LOG=1 turns the
// service log on with a line for every entry.
//
// prints the wall-clock seconds and the items extracted; exits 1 when an
// item failed. zip_extract.sh compares with "unzip" and "7zz x".
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "system/package_extraction.h"
#include "archive/package_readers.h"

#include "foundation/application.h"
#include "foundation/foundation.h"
#include "foundation/threads.h"
#include "service/package_unpacker.h"
#include "service/remote_service.h"
#include "service/service_settings.h"
#include "settings/registry.h"
#include "system/file_api.h"
#include "zip/archiver.h"
#include "zip/engine_helpers.h"

namespace {

// A line of /proc/self/status ("VmHWM", "VmRSS") in KiB.
long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

class TCheckThread : public vantorell::TRkThread {
 public:
  TCheckThread(vantorell::TVantorell_RemoteService& service, vantorell::UnicodeString folder)
      : TRkThread(false, "PackageCheck"), service_(service), folder_(std::move(folder)) {}
  ~TCheckThread() override { TerminateAndWait(); }

 protected:
  void Execute() override { vantorell::CheckPackageFolder(service_, folder_); }

 private:
  vantorell::TVantorell_RemoteService& service_;
  vantorell::UnicodeString folder_;
};

// The service's package check on the package Archive, in Folder.
int RunService(const std::string& archive, const std::string& given_folder) {
  using namespace vantorell;
  namespace fs = std::filesystem;
  const std::string folder = fs::absolute(given_folder).string();
  const fs::path incoming = fs::path(folder) / kIncomingPackagesFolder;
  fs::create_directories(incoming);
  const fs::path package = incoming / "package.zip";
  std::error_code error;
  fs::create_hard_link(archive, package, error);
  if (error) fs::copy_file(archive, package, fs::copy_options::overwrite_existing);
  SetXmlRegistryFileName((fs::path(folder) / "settings.xml").string());
  InitializeServiceSettings();
  if (const char* verbose = std::getenv("BENCH_VERBOSE_UNZIP_LOG"); verbose && *verbose == '1') {
    // The service log on, with a line for every entry.
    TRemoteServiceOptions options = *ServiceOptions();
    options.RemServLogLevel = 1;
    options.RemServLogfile = RawByteString((fs::path(folder) / "service.log").string());
    options.VerboseUnzipLog = true;
    SetServiceOptions(options);
  }
  TRkCustomApplication app;
  Application.store(&app);
  int failed = 0;
  {
    TVantorell_RemoteService service(&app);
    service.ServiceCreate();
    const long before = StatusKiB("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    auto thread = CreateRkThread<TCheckThread>(service, Utf8Decode(folder));
    thread->WaitFor();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    failed = fs::exists(package) ? 1 : 0;
    std::printf("%.3f s, package %s; resident before %.1f MiB, peak %.1f MiB, after %.1f MiB\n",
                seconds, failed ? "NOT unpacked" : "unpacked", before / 1024.0,
                StatusKiB("VmHWM") / 1024.0, StatusKiB("VmRSS") / 1024.0);
  }
  Application.store(nullptr);
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantorell;
  const std::string mode = argc == 4 ? argv[1] : "";
  if (mode != "extract" && mode != "engine" && mode != "service") {
    std::fprintf(stderr, "usage: %s extract|engine|service <archive> <folder>\n", argv[0]);
    return 2;
  }
  InitializeFoundation(argc, argv);
  InitializeFileApi();
  if (mode == "service") {
    const int result = RunService(argv[2], argv[3]);
    FinalizeFoundation();
    return result;
  }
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
