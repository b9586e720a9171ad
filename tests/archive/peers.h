#pragma once
// Running the standard tools the codec and Vx tests compare against (xz,
// Debian's python3 with its lzma and snappy modules) on files in a test's
// temporary folder.
#include <cstdint>
#include <string>
#include <vector>

namespace vantorell::test {

// Runs a shell command line; its exit code (-1 when it could not run).
int RunCommand(const std::string& command);
// The Debian interpreter, whose python3-snappy module the tests use.
inline const char* kPython = "/usr/bin/python3";

std::string Bytes(const std::vector<uint8_t>& v);
std::vector<uint8_t> Vec(const std::string& s);
// Compressible test data: words from a small vocabulary with some noise.
std::string TextLike(size_t size, uint32_t seed);
std::string RandomBytes(size_t size, uint32_t seed);

}  // namespace vantorell::test
