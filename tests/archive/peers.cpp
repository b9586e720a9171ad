/*
 * Runs shell commands for the tests and makes their data; the same size and seed give the same
 * bytes on every run.
 */
#include "peers.h"

#include <sys/wait.h>

#include <cstdlib>
#include <random>

namespace vantorell::test {

int RunCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  // std::system returns a wait status, so a shell ended by a signal also yields -1.
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
std::vector<uint8_t> Vec(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string TextLike(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"alpha ",   "bravo ", "charlie ", "delta ",  "echo ",
                                       "foxtrot ", "golf ",  "hotel ",   "india\n", "juliet "};
  std::mt19937 rng(seed);
  std::string s;
  // The last round can overshoot by 8 bytes (an 8-byte word and a digit, begun one byte short),
  // which the spare 16 absorb.
  s.reserve(size + 16);
  while (s.size() < size) {
    s += kWords[rng() % 10];
    if (rng() % 7 == 0) s += static_cast<char>('0' + rng() % 10);
  }
  s.resize(size);
  return s;
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace vantorell::test
