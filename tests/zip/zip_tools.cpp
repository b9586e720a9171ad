#include "zip_tools.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <sstream>

#include "crypto_test_init.h"
#include "system/file_api.h"

namespace vantorell::test {

ShellResult Shell(const std::string& command) {
  ShellResult r;
  FILE* p = popen(("(" + command + ") 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return r;
}

std::string Q(const std::string& path) {
  std::string out = "'";
  for (const char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<PyEntry> PyList(const std::string& archive) {
  const ShellResult r = Shell(
      "python3 -c 'import sys,zipfile\n"
      "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
      "  n=i.filename.encode(\"utf-8\" if i.flag_bits & 0x800 else \"cp437\")\n"
      "  print(n.hex(), i.file_size, i.compress_size, i.CRC, i.header_offset,"
      " i.flag_bits, i.compress_type)' " +
      Q(archive));
  EXPECT_EQ(r.code, 0) << r.output;
  std::vector<PyEntry> out;
  std::istringstream lines(r.output);
  std::string hex;
  while (lines >> hex) {
    PyEntry e;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      e.name += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    lines >> e.size >> e.compressed >> e.crc >> e.offset >> e.flags >> e.method;
    out.push_back(e);
  }
  return out;
}

std::string PyTest(const std::string& archive, const std::string& password) {
  const ShellResult r = Shell(
      "python3 -c 'import sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "if sys.argv[2]: z.setpassword(sys.argv[2].encode())\n"
      "bad=z.testzip()\n"
      "print(\"bad:\", bad) if bad else None\n"
      "sys.exit(1 if bad else 0)' " +
      Q(archive) + " " + Q(password));
  return r.code == 0 ? std::string() : r.output + " (exit " + std::to_string(r.code) + ")";
}

void InitializeZipTestModules() {
  InitializeCryptoModules();
  InitializeFileApi();
}

}  // namespace vantorell::test
