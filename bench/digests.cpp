// Digest throughput. Two uses:
//   bench_digests md5|sha256 FILE   hashes FILE and prints "<hex>  FILE" the way
//                                   md5sum does (digests.sh times this against
//                                   md5sum and openssl on the same file);
//   bench_digests [benchmark flags] in-memory throughput of MD5, SHA-1, SHA-256.
#include "archive/digests.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/md5.h"

namespace vantorell {
namespace {

// Takes its own copy, so the caller's string stays as it was. The cast through unsigned char is
// needed because tolower is undefined for negative char values.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns the process exit code. Only "md5" selects MD5 and anything else is hashed as SHA-256, so
// main must filter the method names first.
int HashFile(const std::string& method, const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Reading at most 1 MiB at a time also keeps each count well inside the int32_t the update calls
  // take.
  std::vector<uint8_t> buffer(1 << 20);
  TETagContext md5;
  TSHA256 sha;
  // Both contexts are started, but only the chosen one is fed and finished.
  MD5Init(md5);
  SHA256Init(sha);
  const bool use_md5 = method == "md5";
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A failure part way returns before anything is printed, so a digest of half a file never
    // reaches standard output. perror runs before close, which could change errno.
    if (n < 0) {
      std::perror(path);
      ::close(fd);
      return 1;
    }
    // Zero means end of file. Short reads do no harm, since just n bytes are hashed, and an empty
    // file goes straight to the final step and gives the digest of no data.
    if (n == 0) break;
    if (use_md5) {
      MD5UpdateBuffer(md5, buffer.data(), static_cast<int32_t>(n));
    } else {
      SHA256Update(sha, buffer.data(), static_cast<int32_t>(n));
    }
  }
  ::close(fd);
  std::string hex;
  if (use_md5) {
    TETagDigest d;
    MD5Final(d, md5);
    hex = MD5DigestToHex(d);
  } else {
    TSHA256Digest d;
    SHA256Final(sha, d);
    hex = SHA256DigestToHex(d);
  }
  std::printf("%s  %s\n", Lower(hex).c_str(), path);
  return 0;
}

// Start and finish are timed too, which weighs on small inputs: 64 bytes fill one MD5 block and
// the padding needs a second, so two blocks are hashed for 64 counted bytes, against 257 for 256
// at 16384.
void BM_MD5(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    TETagContext ctx;
    MD5Init(ctx);
    MD5UpdateBuffer(ctx, data.data(), static_cast<int32_t>(data.size()));
    TETagDigest d;
    MD5Final(d, ctx);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MD5)->Arg(64)->Arg(16384)->Arg(1 << 20);

void BM_CalcETag200000(benchmark::State& state) {
  std::vector<uint8_t> data(200000, 0x33);
  TETagDigest d;
  for (auto _ : state) {
    CalcETag(data.data(), static_cast<int32_t>(data.size()), d.data());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * 200000);
}
BENCHMARK(BM_CalcETag200000);

// Per-chunk MD5 of a 4 MiB block in 2,048-byte chunks (a checksum request's
// smallest chunk), one thread, at each lane width this processor offers
// (the argument: 16, 8 or 1 lanes).
void BM_CalcETags2048(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  // A width that comes back changed is skipped, otherwise its row would show the speed of another
  // width.
  if (ETagLanes(lanes) != lanes) {
    state.SkipWithError("lane width not offered by this processor");
    return;
  }
  std::vector<uint8_t> data(4 << 20, 0x33);
  // 4 MiB in 2,048-byte chunks gives 2,048 digests of 16 bytes, 32,768 bytes in all. The division
  // rounds down, so the block size must stay a multiple of the chunk size.
  std::vector<uint8_t> digests(data.size() / 2048 * 16);
  for (auto _ : state) {
    CalcETags(data.data(), static_cast<int64_t>(data.size()), 2048, digests.data(), lanes);
    benchmark::DoNotOptimize(digests.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_CalcETags2048)->Arg(1)->Arg(8)->Arg(16);

// The MD5 of 16 separate files of 100 KiB (a checksum request's small
// files, one digest each), one thread, at each lane width.
void BM_CalcETagsOfMessages(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  if (ETagLanes(lanes) != lanes) {
    state.SkipWithError("lane width not offered by this processor");
    return;
  }
  std::vector<std::vector<uint8_t>> files(16, std::vector<uint8_t>(102400, 0x5C));
  // These pointers reach into the buffers of files, which must stay alive and unresized while the
  // loop runs.
  std::vector<const uint8_t*> data;
  std::vector<int64_t> lengths;
  for (const auto& f : files) {
    data.push_back(f.data());
    lengths.push_back(static_cast<int64_t>(f.size()));
  }
  std::vector<uint8_t> digests(files.size() * 16);
  for (auto _ : state) {
    CalcETagsOfMessages(data.data(), lengths.data(), static_cast<int>(files.size()), digests.data(),
                        lanes);
    benchmark::DoNotOptimize(digests.data());
  }
  // The literal must match the file length above: 16 files make 1,638,400 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(files.size()) * 102400);
}
BENCHMARK(BM_CalcETagsOfMessages)->Arg(1)->Arg(8)->Arg(16);

void BM_SHA1(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    TSHA1Digest d;
    SHA1OfBuffer(d, data.data(), static_cast<int32_t>(data.size()));
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SHA1)->Arg(1 << 20);

void BM_SHA256(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    TSHA256Digest d;
    SHA256OfBuffer(d, data.data(), static_cast<int32_t>(data.size()));
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SHA256)->Arg(1 << 20);

}  // namespace
}  // namespace vantorell

int main(int argc, char** argv) {
  // Tested before Initialize, so the hashing mode never reaches the benchmark library.
  if (argc == 3 && (std::strcmp(argv[1], "md5") == 0 || std::strcmp(argv[1], "sha256") == 0)) {
    return vantorell::HashFile(argv[1], argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows. Whatever is left, such as "md5" without a file, ends
  // the run with 1 instead of starting every benchmark.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
