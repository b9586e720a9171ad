#pragma once
// Helpers of the ZIP engine tests: running the real archive tools (Info-ZIP
// zip/unzip, 7-Zip, bsdtar, python3 zipfile, zipdetails) through the shell,
// a listing of an archive as Python's zipfile reads it, and the start-up of
// the modules the engine stands on.
#include <cstdint>
#include <string>
#include <vector>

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

// CRC-32, counters and file API hooks, digests, the ciphers.
void InitializeZipTestModules();

}  // namespace vantorell::test
