// Record-stream throughput on listing-like data. Two uses:
//   bench_record_streams run [records] [folder]
//                         writes that many listing-like records (a folder
//                         record per 25 entries, search records with
//                         Unicode names) to a file, reads them back, and
//                         prints records per second for each (streams.sh
//                         runs this beside the digest comparison);
//   bench_record_streams [benchmark flags]
//                         the writer and the reader alone (no file) as
//                         Google Benchmark cases on 100,000 records.
#include "foundation/record_streams.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "service/program_hooks.h"

namespace vantorell {
namespace {

// Names of the kind a listing holds; made once, outside the timing.
std::vector<UnicodeString> MakeNames(int64_t count) {
  std::vector<UnicodeString> names;
  names.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    // The literal is split after \x9F because a hex escape takes every hex digit that follows, and
    // the "e" would be read as part of it. Every third name, from 0 on, ends in .txt and the
    // others in .jpg.
    names.push_back(
        U("Gr\xC3\xBC\xC3\x9F"
          "e_" +
          std::to_string(i) + (i % 3 ? ".jpg" : ".txt")));
  }
  return names;
}

// Returns the records written, counting the opening 'B' and the closing 'E'. For 100,000 names
// that is 1 + 4,000 folders + 100,000 entries + 1 = 104,002. A digest record is left to the caller
// to write and count.
int64_t WriteListing(TFormattedOutputStream& out, const std::vector<UnicodeString>& names) {
  TPortableSearchRec rec;
  rec.Attributes = 0x20;
  int64_t records = 0;
  out.WriteString('B', u"VER2.2, DELIM:/");
  ++records;
  for (size_t i = 0; i < names.size(); ++i) {
    // Entry 0 opens folder 0 and entry 25 opens folder 1, so a folder record always precedes its
    // entries.
    if (i % 25 == 0) {
      out.WriteString('D', u"/data/photos/2024/folder " + U(std::to_string(i / 25)));
      ++records;
    }
    rec.Size = static_cast<int64_t>(i) * 1013;
    rec.CreationTime = rec.LastWriteTime = rec.LastAccessTime =
        133000000000000000 + static_cast<int64_t>(i);
    out.WriteSearchRec('I', rec, names[i]);
    ++records;
  }
  out.WriteString('E', u"");
  ++records;
  return records;
}

// Counts records until ReadHeader returns false. Each header is followed by one body read that
// must match how WriteListing wrote the record: 'I' as a search record, the rest as strings.
int64_t ReadListing(TFormattedInputStream& in, bool check_digest) {
  TReadBufferState state;
  ClearReadBufferState(state);
  InitReadBufferState(state, 1048576);
  in.SetCalcHash(check_digest);
  TRecordHeader header;
  TPortableSearchRec rec;
  UnicodeString text;
  int64_t records = 0;
  while (in.ReadHeader(header, state, true)) {
    if (header.RecType == 'I') {
      in.ReadSearchRec(header, rec, text, state);
    } else {
      in.ReadString(text, header, state);
    }
    ++records;
  }
  return records;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the write and read passes twice on one path, first without and then with the digest. The
// process id in the name keeps parallel runs in the same folder apart.
int RunFileMode(int64_t count, const std::string& folder) {
  FillArchiveHooks();
  const std::vector<UnicodeString> names = MakeNames(count);
  const std::string path = folder + "/vantorell-record-bench-" + std::to_string(getpid());
  for (const bool digest : {false, true}) {
    auto start = std::chrono::steady_clock::now();
    int64_t written;
    {
      // The inner block destroys the writer before the clock is read and before the file is opened
      // for reading, so closing it counts as write time.
      TFormattedOutputStream out(U(path), 1048576);
      out.SetCalcHash(digest);
      written = WriteListing(out, names);
      // The digest record comes after the last listing record and before Finish.
      if (digest) {
        out.WriteDigestRecord();
        ++written;
      }
      out.Finish();
    }
    const double write_s = Seconds(start);
    start = std::chrono::steady_clock::now();
    int64_t read;
    {
      TFormattedInputStream in(U(path));
      read = ReadListing(in, digest);
    }
    const double read_s = Seconds(start);
    // ReadListing's count does not include the digest record. With 1,000,000 names and the digest
    // on, 1,040,003 are written and 1,040,002 read, which counts as a match.
    if (read + (digest ? 1 : 0) != written) {
      std::fprintf(stderr, "read %lld records of %lld\n", static_cast<long long>(read),
                   static_cast<long long>(written));
      unlink(path.c_str());
      return 1;
    }
    std::printf("records%-13s %9lld written %8.2f M/s (target > 2)   read back %8.2f M/s\n",
                digest ? " with MD5" : "", static_cast<long long>(written), written / write_s / 1e6,
                read / read_s / 1e6);
  }
  unlink(path.c_str());
  return 0;
}

// Takes every byte and keeps none: the writer's own cost.
class TDiscardStream : public TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override {
    size_ += count;
    return count;
  }
  // Ignores its arguments: with nothing but appending writes, the position and the end are both
  // the byte count.
  int64_t Seek(int64_t, TSeekOrigin) override { return size_; }

 private:
  int64_t size_ = 0;
};

// The argument switches hashing on (1) or off (0), but no digest record is written. Creating and
// finishing the stream are timed, making the names is not.
void BM_WriteRecords(benchmark::State& state) {
  FillArchiveHooks();
  const std::vector<UnicodeString> names = MakeNames(100000);
  int64_t records = 0;
  for (auto _ : state) {
    TDiscardStream target;
    TFormattedOutputStream out(&target, 1048576);
    out.SetCalcHash(state.range(0) != 0);
    records += WriteListing(out, names);
    out.Finish();
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteRecords)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The listing is encoded once in memory before the loop, so the timing covers reading only.
void BM_ReadRecords(benchmark::State& state) {
  FillArchiveHooks();
  const std::vector<UnicodeString> names = MakeNames(100000);
  TMemoryStream target;
  {
    TFormattedOutputStream out(&target, 1048576);
    WriteListing(out, names);
    out.Finish();
  }
  int64_t records = 0;
  for (auto _ : state) {
    TFormattedInputStream in(&target);
    records += ReadListing(in, state.range(0) != 0);
  }
  // The total covers all iterations, and kIsRate divides it by the measured time.
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadRecords)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantorell

int main(int argc, char** argv) {
  // Handled before the benchmark library sees the arguments, which would otherwise be reported as
  // unrecognized.
  if (argc >= 2 && std::strcmp(argv[1], "run") == 0) {
    const int64_t count = argc >= 3 ? std::atoll(argv[2]) : 1000000;
    const char* tmp = std::getenv("TMPDIR");
    // A folder argument wins, then a non-empty TMPDIR, then /tmp.
    const std::string folder = argc >= 4 ? argv[3] : (tmp && *tmp ? tmp : "/tmp");
    return vantorell::RunFileMode(count, folder);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
