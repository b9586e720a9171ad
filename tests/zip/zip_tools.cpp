/*
 * Lets tests look at an archive from two sides: the engine makes and extracts it through
 * TZipArchiver, while Python's zipfile, run through the shell, lists and tests it independently.
 * Failures mostly come back as values, such as exit codes, recorded events or error texts, so a
 * test can also expect them. The byte helpers work on an archive held as a string: find a
 * signature, read or overwrite numbers near it, then write the string back to disk.
 */
#include "zip_tools.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "crypto_test_init.h"
#include "service/program_hooks.h"
#include "system/file_api.h"
#include "zip/archiver.h"

namespace vantorell::test {

ShellResult Shell(const std::string& command) {
  ShellResult r;
  // The parentheses make the redirection cover the whole command, even a list of several, so error
  // output lands in the same text.
  FILE* p = popen(("(" + command + ") 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = pclose(p);
  // A shell ended by a signal has no exit code of its own, so 128 stands in for it.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return r;
}

std::string Q(const std::string& path) {
  std::string out = "'";
  for (const char c : path) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<PyEntry> PyList(const std::string& archive) {
  // zipfile decodes names as UTF-8 when flag 0x800 is set and as cp437 otherwise; encoding them
  // the same way restores the stored bytes. Printing them in hex keeps a name with spaces or line
  // breaks one word for the loop below. The script is wrapped in single quotes, so it must not
  // contain any.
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

// Returns an empty string on success, otherwise the output and exit code. testzip reads every
// member and names the first bad one. Q turns an empty password into '', so sys.argv[2] still
// exists and setpassword is skipped.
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

bool ExtractRun::HasCode(int32_t code) const {
  for (const Failure& f : failures) {
    if (f.code == code) return true;
  }
  return false;
}

std::string MakeArchive(const std::string& path, const std::vector<std::string>& files,
                        const std::function<void(TZipArchiver&)>& setup) {
  TZipArchiver zip;
  zip.SetCompressionLevel(clMax);
  zip.Options.StorePath = spNoPath;
  zip.Options.Recurse = false;
  zip.FileName = Utf8Decode(path);
  // Runs after the defaults, so a test can override any of them, and before the archive is opened.
  // Exceptions pass on to the caller, unlike in Extract.
  if (setup) setup(zip);
  zip.OpenArchive();
  zip.BeginUpdate();
  for (const std::string& f : files) zip.AddFiles(Utf8Decode(f));
  zip.EndUpdate();
  zip.CloseArchive();
  return path;
}

ExtractRun Extract(const std::string& zip, const std::string& dest,
                   const std::function<void(TZipArchiver&)>& setup) {
  ExtractRun run;
  TZipArchiver archiver;
  archiver.FileName = Utf8Decode(zip);
  archiver.BaseDir = Utf8Decode(dest);
  if (setup) setup(archiver);
  // Must be read after setup, which may have installed a handler. The wrapper records each failure
  // first and then calls that handler, which can still choose the action.
  TZFProcessFileFailureEvent inner = archiver.OnProcessFileFailure;
  archiver.OnProcessFileFailure = [&run, inner](TZFBaseArchiver* sender, const UnicodeString& name,
                                                TZFProcessOperation operation, int32_t native,
                                                int32_t code, const UnicodeString& message,
                                                TZFAction& action) {
    run.failures.push_back({Utf8Encode(name), native, code, Utf8Encode(message)});
    if (inner) inner(sender, name, operation, native, code, message, action);
  };
  try {
    archiver.OpenArchive();
    archiver.ExtractFiles();
  } catch (const std::exception& e) {
    run.error = e.what();
  }
  run.processed = archiver.ProcessedFileNo;
  run.failed = archiver.FailedFileCount;
  try {
    archiver.CloseArchive();
  } catch (const std::exception& e) {
    // An error while closing is kept only if opening or extracting gave none, so the first cause
    // is the one reported.
    if (run.error.empty()) run.error = e.what();
  }
  return run;
}

// Maps relative paths to contents. Folders end in "/" with an empty value, links end in "@" with
// their target as value, and a missing folder gives an empty map.
std::map<std::string, std::string> Tree(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string rel = p.lexically_relative(dir).string();
    // Links are checked first because is_directory follows them, and a link to a folder would
    // otherwise be listed as a folder.
    if (fs::is_symlink(it->symlink_status())) {
      out[rel + "@"] = fs::read_symlink(p).string();
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      std::ifstream f(p, std::ios::binary);
      std::ostringstream s;
      s << f.rdbuf();
      out[rel] = s.str();
    }
  }
  return out;
}

// Little-endian, read from the highest byte down: 50 4b 03 04 gives 0x04034b50. The cast stops
// bytes above 0x7f from spreading their sign, and at() throws when the four bytes run past the
// end.
uint32_t Get32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes.at(at + i));
  return v;
}

// Overwrites bytes in place, low byte first; the string never grows, and at() throws beyond its
// end.
void Put16(std::string& bytes, size_t at, uint16_t value) {
  bytes.at(at) = static_cast<char>(value & 0xFF);
  bytes.at(at + 1) = static_cast<char>(value >> 8);
}

void Put32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Counts from 0, so n = 1 gives the second match, and npos means there are too few. Only bytes are
// compared, so a match inside file data counts as well.
size_t FindSignature(const std::string& bytes, uint32_t signature, int n) {
  std::string sig(4, '\0');
  Put32(sig, 0, signature);
  size_t at = bytes.find(sig);
  while (at != std::string::npos && n-- > 0) at = bytes.find(sig, at + 1);
  return at;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  if (!f) throw std::runtime_error("cannot write " + path);
}

void InitializeZipTestModules() {
  InitializeCryptoModules();
  InitializeFileApi();
  FillSystemHooks();
}

}  // namespace vantorell::test
