// The service's listing of a tree, timed in one process, for listing.sh:
//
//   bench_listing make <tree> <folders> <files>
//       writes the tree: <folders> folders (a hundred below the top, the rest
//       one level further down) holding <files> empty files in all; every
//       tenth file gets a user extended attribute;
//   bench_listing list <tree> text|indexed [records [keep]]
//       answers one listing request for <tree> (ZIPOK; the indexed run with
//       WITHSECURITY(ALLITEMS) and the default scanning threads), as a task
//       thread does, and prints the wall-clock seconds, the process's peak
//       resident memory in KiB and the processor seconds (user and system)
//       the request took. With "records" the request has no ZIPOK: the
//       time is that of the record pass alone (the walk and the finished part
//       files, which nothing hands over). The request and the listing live in
//       a temporary folder that is removed afterwards (with "keep" it stays,
//       and its path goes to standard error).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/foundation.h"
#include "service/listing_request.h"
#include "service/program_hooks.h"
#include "service/request_support.h"
#include "service/service_module.h"

namespace {

// The listing's own account of its time (and of the zipping in it).
class TTimeReports final : public vantorell::TRequestReports {
 public:
  void Status(int32_t, const vantorell::RawByteString&, bool, bool) override {}
  void Activity(const vantorell::RawByteString& text) override {
    if (text.rfind("Done with listing request", 0) == 0) std::fprintf(stderr, "%s\n", text.c_str());
  }
  bool Stopping() override { return false; }
};

int Make(const std::string& tree, int folders, int files) {
  namespace fs = std::filesystem;
  const int top = folders < 100 ? folders : 100;
  int made = 0;
  for (int d = 0; d < folders; ++d) {
    const std::string folder =
        d < top ? tree + "/t" + std::to_string(d)
                : tree + "/t" + std::to_string(d % top) + "/s" + std::to_string(d);
    fs::create_directories(folder);
    const int here = files / folders + (d < files % folders ? 1 : 0);
    for (int f = 0; f < here; ++f, ++made) {
      const std::string path = folder + "/file" + std::to_string(f) + ".dat";
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0) return 1;
      if (made % 10 == 0) ::fsetxattr(fd, "user.vantorell.bench", "tag", 3, 0);
      ::close(fd);
    }
  }
  return 0;
}

int List(const std::string& tree, const std::string& format, bool records, bool keep) {
  using namespace vantorell;
  const char* base = getenv("TMPDIR");
  std::string folder_name =
      std::string(base && *base ? base : "/tmp") + "/vantorell-listing-bench.XXXXXX";
  if (!mkdtemp(folder_name.data())) return 1;
  const std::string request = folder_name + "/Vantorell.listingrequest$$bench";
  {
    std::ofstream out(request);
    out << "BASEPATH:" << tree << (records ? "\n" : "\nZIPOK\n");
    if (format == "indexed") out << "WITHSECURITY(ALLITEMS)\n";
  }
  TTimeReports reports;
  const TRequestReportsScope reports_scope(&reports);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  const bool ok = ProcessListingRequestFile(U(request), U(folder_name + "/"));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const std::string done = records ? (format == "indexed" ? "/Vantorell.listing$$bench-index.bin"
                                                          : "/Vantorell.listing$$bench.tmp")
                                   : "/Vantorell.listing$$bench";
  const bool made = std::filesystem::exists(folder_name + done);
  if (keep) {
    std::fprintf(stderr, "%s\n", folder_name.c_str());
  } else {
    std::filesystem::remove_all(folder_name);
  }
  if ((!ok && !records) || !made) {
    std::fprintf(stderr, "the listing failed\n");
    return 1;
  }
  const auto cpu = [](const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  std::printf("%.6f %ld %.6f\n", seconds, usage.ru_maxrss, cpu(usage) - cpu(before));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 5) return Make(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "list" && argc >= 4 && argc <= 6) {
    vantorell::InitializeFoundation(argc, argv);
    vantorell::InitializeModulesAboveFoundation();
    vantorell::FillProgramHooks();
    const bool records = argc > 4 && std::string(argv[4]) == "records";
    const bool keep = argc > 5 && std::string(argv[5]) == "keep";
    const int rc = List(argv[2], argv[3], records, keep);
    vantorell::ClearProgramHooks();
    vantorell::FinalizeModulesAboveFoundation();
    vantorell::FinalizeFoundation();
    return rc;
  }
  std::fprintf(
      stderr,
      "usage: %s make <tree> <folders> <files> | list <tree> text|indexed [records [keep]]\n",
      argv[0]);
  return 2;
}
