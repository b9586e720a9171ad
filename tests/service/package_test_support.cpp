/*
 * Makes the input of the package tests and reads back the result. ZIP packages come from a Python
 * script that PyZip quotes and hands to the shell, Vx packages from a TMultiVxStream drained into
 * a string. OpenPackageAt must have succeeded on a zip object before ExtractPackageInto is called
 * with it; each opens the folder for itself.
 */
#include "package_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include "archive/multi_vx.h"
#include "foundation/record_streams.h"
#include "foundation/stream.h"
#include "service/remote_zip.h"
#include "support/temp_dir.h"
#include "system/confined_folder.h"
#include "system/package_extraction.h"

namespace vantorell::test {

namespace fs = std::filesystem;

std::string Quote(const std::string& s) {
  std::string q = "'";
  // A quote cannot be escaped inside single quotes, so the text is closed, an escaped quote added
  // and the text reopened: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool OpenPackageAt(TdmRemoteZIP& zip, const std::string& path) {
  const fs::path file(path);
  const std::string folder = file.parent_path().string();
  TFileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    zip.LastErrorMessage = "Cannot open folder " + folder;
    return false;
  }
  return zip.OpenPackage(dir.Get(), U(folder), U(file.filename().string()));
}

void ExtractPackageInto(TdmRemoteZIP& zip, const std::string& folder) {
  TFileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // ASSERT_TRUE leaves only this function, so a caller goes on after a failure here.
  ASSERT_TRUE(dir) << folder;
  TExtractionWriter writer(dir.Get(), U(folder));
  zip.ExtractPackage(writer);
  EXPECT_TRUE(writer.Flush());
}

int Sh(const std::string& command) {
  // The braces make the redirection cover every command of a list such as "cd x && zip y", not
  // just the last.
  const int status = std::system(("{ " + command + "; } >/dev/null 2>&1").c_str());
  // A command ended by a signal, or a shell that could not be started, gives -1, which no exit
  // code (0 to 255) equals.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  // Takes the low 8 bits of each number; the same seed gives the same bytes, so a test can make
  // its expected content again instead of keeping it.
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    // Asked first because is_directory follows links: a link to a folder would otherwise be listed
    // as a folder.
    if (it->is_symlink()) {
      tree[rel + "@"] = fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[rel + "/"] = "";
    } else {
      tree[rel] = ReadFile(it->path().string());
    }
  }
  return tree;
}

void WriteBytesTo(const std::string& path, const std::string& bytes) {
  // An existing file is emptied in place and keeps its inode; a test that needs a new file removes
  // the old one first.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

namespace {

std::string PyBytes(const std::string& s) {
  std::string out = "b'";
  char buf[8];
  // Unsigned, as a negative char would be widened and print as \xffffffff instead of \xff.
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  }
  return out + "'";
}

std::unique_ptr<TStream> Mem(const std::string& s) {
  auto m = std::make_unique<TMemoryStream>();
  m->WriteBuffer(s.data(), static_cast<int64_t>(s.size()));
  m->SetPosition(0);
  return m;
}

}  // namespace

bool PyZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& e) {
  std::string script =
      "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n";
  for (const auto& [name, data] : e) {
    // The data goes in unquoted and Python evaluates it, so "bytes(20 << 20)" makes 20 MiB from a
    // few characters of script.
    script += "z.writestr(" + PyBytes(name) + ".decode('utf-8','surrogateescape')," + data + ")\n";
  }
  script += "z.close()\n";
  return Sh("python3 -c " + Quote(script) + " " + Quote(path)) == 0;
}

std::string Meta(const std::function<void(TFormattedOutputStream&)>& fill) {
  TMemoryStream bytes;
  TFormattedOutputStream out(&bytes, 4096);
  // Switched on before Fill runs, so that the digest written after it covers its records.
  out.SetCalcHash(true);
  fill(out);
  out.WriteDigestRecord();
  out.Finish();
  return bytes.DataString();
}

void AddAttr(TFormattedOutputStream& out, const char* name, const std::string& value) {
  out.WriteRawRecord('N', name);
  TMemoryStream v;
  v.WriteBuffer(value.data(), static_cast<int64_t>(value.size()));
  out.WriteStream('A', &v);
}

std::string VxPackage(const std::vector<VxFile>& files, int32_t level) {
  TVxOptions options;
  DefaultVxOptions(options);
  options.CompressionLevel = level;
  TMultiVxStream stream(options);
  for (const VxFile& f : files) {
    EXPECT_TRUE(stream.AddSourceFile(Utf8Decode(f.name), -1, level, f.modified - 100,
                                     f.modified - 50, f.modified, Utf8Decode(f.name), u"", 0x20, 0,
                                     0, 0, Mem(f.data), nullptr,
                                     f.meta.empty() ? nullptr : Mem(f.meta)));
  }
  std::string out;
  std::vector<char> buf(1 << 20);
  // Read may return less than the buffer holds; just the n bytes it gave are appended, and 0 or
  // less ends the loop.
  for (int64_t n; (n = stream.Read(buf.data(), static_cast<int64_t>(buf.size()))) > 0;) {
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace vantorell::test
