// The network client downloading one URL into nothing (bench/http_download.sh
// compares it with curl): prints the bytes received and the seconds taken.
//
//   bench_http_download get <url> [cacert file]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/stream.h"
#include "net/http_client.h"
#include "service/service_module.h"

namespace {

// Counts what it is given and keeps none of it.
class TDiscardStream : public vantorell::TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override {
    size_ += count;
    return count;
  }
  int64_t Seek(int64_t, vantorell::TSeekOrigin) override { return size_; }
  int64_t GetSize() override { return size_; }
  void SetSize(int64_t) override {}

 private:
  int64_t size_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace vantorell;
  if (argc < 3 || std::strcmp(argv[1], "get") != 0) {
    std::fprintf(stderr, "usage: %s get <url> [cacert file]\n", argv[0]);
    return 2;
  }
  InitializeProgram(argc, argv);
  NoCACertWarning.store(true);
  int result = 1;
  {
    THttpClient client(false);
    TDiscardStream body;
    client.RcvDocument = &body;
    client.SetTimeout(600000);
    if (argc > 3) client.Sock()->SSL()->CertCAFile = argv[3];
    const auto start = std::chrono::steady_clock::now();
    try {
      if (client.HTTPMethod("GET", argv[2]) && client.GetResultCode() == 200) result = 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%lld %.6f\n", static_cast<long long>(body.GetSize()), seconds);
  }
  FinalizeProgram();
  return result;
}
