/*
 * Gives a test a folder of its own and small helpers to write, read and inspect files. The
 * constructor creates the folder and stores its path, which the other members build on, and the
 * destructor removes the whole tree. The free functions take full paths and work on any folder.
 */
#include "support/temp_dir.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vantorell::test {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // Short: the folders below it hold Unix sockets, whose paths may not pass
  // 107 bytes, and the test stages nest it in folders of their own.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vt-XXXXXX";
  // mkdtemp replaces the six X in place, so it needs the writable buffer, and creates the folder
  // with mode 0700.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, which in a destructor would
  // end the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string p = *this / name;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + p);
  return p;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// access follows links, so a dangling link counts as missing.
bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // The mask also keeps the set-user-ID, set-group-ID and sticky bits.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vantorell::test
