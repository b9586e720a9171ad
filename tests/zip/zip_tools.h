#pragma once
// Helpers of the ZIP engine tests: running the real archive tools (Info-ZIP
// zip/unzip, 7-Zip, bsdtar, python3 zipfile, zipdetails) through the shell,
// a listing of an archive as Python's zipfile reads it, and the start-up of
// the modules the engine stands on.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vantorell {
class TZipArchiver;
}

namespace vantorell::test {

struct ShellResult {
  int code = -1;
  std::string output;  // standard output and standard error
};

// Runs "sh -c command" and collects its output.
ShellResult Shell(const std::string& command);
// Single-quotes a path for the shell.
std::string Q(const std::string& path);

// One entry as Python's zipfile lists it.
struct PyEntry {
  std::string name;  // the stored name bytes
  uint64_t size = 0;
  uint64_t compressed = 0;
  uint32_t crc = 0;
  uint64_t offset = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
};
// The entries of the archive (fails the test when python cannot read it).
std::vector<PyEntry> PyList(const std::string& archive);
// zipfile.testzip() and a read of every entry; "" when all is well.
std::string PyTest(const std::string& archive, const std::string& password = "");

// What one extraction run by the engine reported.
struct ExtractRun {
  struct Failure {
    std::string name;
    int32_t native = 0;  // the system error the failure carried
    int32_t code = 0;    // the engine's error number
    std::string message;
  };
  std::vector<Failure> failures;  // OnProcessFileFailure, in order
  int32_t processed = 0;          // ProcessedFileNo
  int32_t failed = 0;             // FailedFileCount
  std::string error;              // an exception that ended open or extraction
  bool HasCode(int32_t code) const;
};
// Creates the archive Path at the highest compression level with Files,
// each added by its full path and stored by its name alone, as the listing
// zipper does; Setup runs on the archiver first. Returns Path.
std::string MakeArchive(const std::string& path, const std::vector<std::string>& files,
                        const std::function<void(TZipArchiver&)>& setup = {});

// Opens the archive and extracts it all into dest (BaseDir), with setup run
// on the archiver first (its own handlers stay: the failure event is
// recorded around a handler setup sets).
ExtractRun Extract(const std::string& zip, const std::string& dest,
                   const std::function<void(TZipArchiver&)>& setup = {});

// Every file below dir (relative path -> contents); folders as "path/" ->
// "". Links are listed as "path@" -> their target.
std::map<std::string, std::string> Tree(const std::string& dir);

// Little-endian field access on archive bytes.
uint32_t Get32(const std::string& bytes, size_t at);
void Put16(std::string& bytes, size_t at, uint16_t value);
void Put32(std::string& bytes, size_t at, uint32_t value);
// Offset of the n-th (0-based) occurrence of the signature bytes; npos when
// missing.
size_t FindSignature(const std::string& bytes, uint32_t signature, int n = 0);
void WriteBytes(const std::string& path, const std::string& bytes);

// CRC-32, counters and file API hooks, digests, the ciphers.
void InitializeZipTestModules();

}  // namespace vantorell::test
