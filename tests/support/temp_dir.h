#pragma once
// A private temporary folder for one test, removed with everything in it.
#include <sys/types.h>

#include <string>
#include <vector>

namespace vantorell::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file below the folder (creating parent folders); returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Reads a whole file; throws std::runtime_error when it cannot.
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// The permission bits of Path itself (a link is not followed); 0 when it is
// missing.
mode_t ModeOf(const std::string& path);
// The names in Folder ("." and ".." left out), sorted; none when it cannot
// be read.
std::vector<std::string> FolderNames(const std::string& folder);

}  // namespace vantorell::test
