// Codec throughput. Two uses:
//   bench_codecs lzma-decode FILE     decodes a .lzma file (its 5 properties
//                                     bytes, then the raw stream) through the
//                                     LZMA decompressor to standard output
//                                     (as "xz -d -c" does), prints the bytes
//                                     made on standard error;
//   bench_codecs snappy FILE          compresses FILE in 4 MiB pieces into Vx
//                                     Snappy blocks (twice compressed) and
//                                     restores every block; prints both
//                                     wall-clock times, the bytes restored
//                                     and both processor times;
//   bench_codecs [benchmark flags]    in-memory throughput of the codecs.
// codecs.sh times the first two against xz and python3-snappy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/lzma_compressor.h"
#include "archive/lzma_decompressor.h"
#include "archive/snappy_blocks.h"

namespace vantorell {
namespace {

std::vector<uint8_t> ReadAll(const char* path) {
  std::vector<uint8_t> data;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return data;
  uint8_t buf[1 << 16];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) data.insert(data.end(), buf, buf + n);
  ::close(fd);
  return data;
}

int LzmaDecode(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The .lzma header: 5 properties bytes, then 8 size bytes the raw stream
  // does not have.
  uint8_t head[13];
  if (::read(fd, head, 13) != 13) return 1;
  int64_t header_left = 5;
  TLZMA1Decompressor d([&](void* b, int64_t n) -> int64_t {
    if (header_left > 0) {
      const int64_t k = std::min(n, header_left);
      std::memcpy(b, head + 5 - header_left, static_cast<size_t>(k));
      header_left -= k;
      return k;
    }
    const ssize_t r = ::read(fd, b, static_cast<size_t>(n));
    return r < 0 ? 0 : r;
  });
  std::vector<uint8_t> out(1 << 16);
  int64_t total = 0;
  for (int64_t n; (n = d.DecompressInto(out.data(), static_cast<int64_t>(out.size()), true)) > 0;) {
    total += n;
    for (int64_t done = 0; done < n;) {
      const ssize_t w = ::write(1, out.data() + done, static_cast<size_t>(n - done));
      if (w <= 0) return 1;
      done += w;
    }
  }
  ::close(fd);
  std::fprintf(stderr, "%lld\n", static_cast<long long>(total));
  return 0;
}

// Processor seconds (user + system) of this process so far.
double ProcessSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int SnappyFile(const char* path) {
  const std::vector<uint8_t> data = ReadAll(path);
  using Clock = std::chrono::steady_clock;
  std::vector<TSnappyBlock> blocks;
  const double p0 = ProcessSeconds();
  const auto t0 = Clock::now();
  for (size_t pos = 0; pos < data.size(); pos += kSnappyPieceSize) {
    const int64_t n = std::min<int64_t>(kSnappyPieceSize, static_cast<int64_t>(data.size() - pos));
    blocks.push_back(SnappyCompress(data.data() + pos, n, kSnappyWithHeader));
  }
  const auto t1 = Clock::now();
  const double p1 = ProcessSeconds();
  std::vector<uint8_t> out(kSnappyPieceSize);
  int64_t restored = 0;
  for (const auto& b : blocks) {
    int32_t n = 0;
    std::memcpy(&n, b.Data.get() + 4, 4);
    SnappyDecompress(b.Data.get() + 8, b.Size - 8, out.data(), n, true);
    restored += n;
  }
  const auto t2 = Clock::now();
  const double p2 = ProcessSeconds();
  const double c = std::chrono::duration<double>(t1 - t0).count();
  const double u = std::chrono::duration<double>(t2 - t1).count();
  std::printf("%.6f %.6f %lld %.6f %.6f\n", c, u, static_cast<long long>(restored), p1 - p0,
              p2 - p1);
  return restored == static_cast<int64_t>(data.size()) ? 0 : 1;
}

std::string Sample(size_t size) {
  static const char* const kWords[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo\n"};
  std::mt19937 rng(1);
  std::string s;
  while (s.size() < size) s += kWords[rng() % 5];
  s.resize(size);
  return s;
}

void BM_SnappyBlock(benchmark::State& state) {
  const std::string data = Sample(kSnappyPieceSize);
  std::vector<uint8_t> out(kSnappyPieceSize);
  for (auto _ : state) {
    TSnappyBlock b = SnappyCompress(data.data(), kSnappyPieceSize, kSnappyWithHeader);
    SnappyDecompress(b.Data.get() + 8, b.Size - 8, out.data(), kSnappyPieceSize, true);
  }
  state.SetBytesProcessed(state.iterations() * kSnappyPieceSize);
}
BENCHMARK(BM_SnappyBlock);

void BM_LzmaDecode(benchmark::State& state) {
  const std::string data = Sample(8 << 20);
  std::string raw;
  TLZMACompressor c([&](const void* b, int64_t n) { raw.append(static_cast<const char*>(b), n); },
                    nullptr, 1);
  c.Compress(data.data(), static_cast<int64_t>(data.size()), true, true);
  c.Finish();
  std::vector<uint8_t> out(1 << 20);
  for (auto _ : state) {
    size_t pos = 0;
    TLZMA1Decompressor d([&](void* b, int64_t n) -> int64_t {
      const size_t k = std::min(static_cast<size_t>(n), raw.size() - pos);
      std::memcpy(b, raw.data() + pos, k);
      pos += k;
      return static_cast<int64_t>(k);
    });
    while (d.DecompressInto(out.data(), static_cast<int64_t>(out.size()), true) > 0) {
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_LzmaDecode);

}  // namespace
}  // namespace vantorell

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "lzma-decode") == 0) return vantorell::LzmaDecode(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "snappy") == 0) return vantorell::SnappyFile(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
