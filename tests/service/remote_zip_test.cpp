// The listing zipper: the ZIPs it writes, read back by Python's zipfile and
// Info-ZIP unzip.
#include "service/remote_zip.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "service/remote_service.h"
#include "support/temp_dir.h"
#include "support/zip_entries.h"

namespace vantorell {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;

// Runs the zipper on real files in a temporary folder and compares what other readers find in the
// archive: PyEntries gives names and unpacked sizes, Shell gives the content and exit code of
// unzip. The stop flag and the file size limit belong to the whole process, so the tests that
// change them put them back before checking results.
std::string Quote(const std::string& s) {
  std::string q = "'";
  // A quote inside the text closes the string, adds an escaped quote and opens it again: a'b
  // becomes 'a'\''b'. The single quotes also keep the shell from expanding the $$ in listing
  // names.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Standard output of a shell command, and its exit code.
std::string Shell(const std::string& command, int* code = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  // A command ended by a signal has no exit code and gives -1.
  if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// "name size" per entry as Python's zipfile reads the archive.
std::string PyEntries(const std::string& zip) {
  std::string text;
  for (const auto& [name, data] : test::ZipEntries(zip)) {
    text += name + " " + std::to_string(data.size()) + "\n";
  }
  return text;
}

TEST(RemoteZipTest, APartIsStoredUnderItsBareFileName) {
  test::TempDir dir;
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "\"DIR\":/folder" + std::to_string(i) + "\n";
  const std::string source = dir.Write("Vantorell.listing$$1.tmp", text);
  const std::string victim = dir.Write("victim", "precious");
  const std::string zip = dir / "Vantorell.listing$$1.v2tmp.zip";
  // The target name is already a link to another file: the zipper must replace the link, not write
  // through it.
  fs::create_symlink(victim, zip);
  ASSERT_TRUE(ZipSingleFile(U(source), U(zip), U(dir / "Vantorell.listing$$1.v2")));
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(zip));
  EXPECT_EQ(PyEntries(zip), "Vantorell.listing$$1.v2 " + std::to_string(text.size()) + "\n");
  int code = -1;
  EXPECT_EQ(Shell("unzip -p " + Quote(zip), &code), text);
  EXPECT_EQ(code, 0);
  // Compressed at the highest level: the text shrinks a lot.
  EXPECT_LT(fs::file_size(zip), text.size() / 4);
  // A folder that is not there: the ZIP cannot be made.
  EXPECT_FALSE(ZipSingleFile(U(source), U(dir / "missing/x.zip"), u"x"));
}

TEST(RemoteZipTest, AFileListGoesInOneUpdateUnlessTheServiceStops) {
  test::TempDir dir;
  TThreadsafeStringList files("TheFiles");
  for (const char* name : {"L-thread!1.bin", "L-thread!2.bin", "L-index.bin"}) {
    // Character 9 differs in each name, so the files hold 1000 times '1', '2' and 'i'.
    files.Add(dir.Write(name, std::string(1000, name[9])));
  }
  const std::string zip = dir / "L.v2tmp.zip";
  ASSERT_TRUE(ZipFileList(files, U(zip)));
  EXPECT_EQ(PyEntries(zip), "L-thread!1.bin 1000\nL-thread!2.bin 1000\nL-index.bin 1000\n");
  EXPECT_EQ(ZippingRunning.load(), 0);

  ServiceStopping = true;
  // Same archive name as before: a stopped run still returns true, but none of the three earlier
  // entries may remain.
  const bool stopped = ZipFileList(files, U(zip));
  ServiceStopping = false;
  EXPECT_TRUE(stopped);
  EXPECT_EQ(PyEntries(zip), "");
}

TEST(RemoteZipTest, AZipThatCannotBeWrittenWholeRaises) {
  test::TempDir dir;
  std::string data;
  // The product reaches 2375692081, too big for int but not for unsigned. The 300000 scattered,
  // distinct numbers cannot shrink below the 8192 bytes allowed later.
  for (int i = 0; i < 300000; ++i) data += std::to_string(i * 7919u % 1000003u) + "\n";
  const std::string source = dir.Write("big.tmp", data);
  // By default this signal would end the process; ignored, the write past the limit fails with an
  // error instead.
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limit = saved;
  // Only the soft limit drops, so the process may raise it again afterwards.
  limit.rlim_cur = 8192;
  setrlimit(RLIMIT_FSIZE, &limit);
  bool raised = false;
  try {
    ZipSingleFile(U(source), U(dir / "big.zip"), u"big");
  } catch (const std::exception&) {
    raised = true;
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_TRUE(raised);
}

}  // namespace
}  // namespace vantorell
