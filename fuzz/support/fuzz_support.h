#pragma once
// What the fuzz targets share: the program's modules, started once in the
// program's order; a private scratch folder for the files a target writes
// and reads, with what the targets that change files need to run as
// "nobody" there and to see what changed; and a reader that cuts one input into the values a target
// needs.
//
// The same target source runs under libFuzzer (build/fuzz, clang) and under
// the replay driver of the normal and sanitizer builds, so nothing here
// depends on libFuzzer. A target runs one input at a time on the main
// thread.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vantorell::fuzz {

// Starts the foundation and every module above it as the program does (the
// first call only), with HOME, the temporary folder and the XML settings
// file inside the scratch folder, so that nothing a target does reaches the
// real ones.
void StartModules();

// The process's own scratch folder, made at the first call (in /dev/shm
// when it exists: the final-file writes then fsync memory, not a disk) and
// removed when the process exits normally.
const std::string& ScratchFolder();
// ScratchFolder() + "/" + name, emptied and made afresh.
std::string FreshFolder(const std::string& name);
// Removes everything below Path (and Path itself); no error when missing.
void RemoveTree(const std::string& path);

// The user "nobody": the targets that change files do so as this user when
// the process runs as root, so that a fault in the confinement under test
// cannot reach the machine's files beyond the scratch folder.
constexpr uid_t kNobody = 65534;
// When the process runs as root: lets nobody pass through the scratch folder
// and makes Root (a folder below it) nobody's own.
void HandToNobody(const std::string& root);
// While it lives, the effective user is nobody (when the process runs as
// root; else nothing changes).
class TRunAsNobody {
 public:
  TRunAsNobody();
  ~TRunAsNobody();
  TRunAsNobody(const TRunAsNobody&) = delete;
  TRunAsNobody& operator=(const TRunAsNobody&) = delete;

 private:
  const bool switched_;
};

// Path below a folder -> what it is: "l:" + a link's target, "d" for a
// folder, "f:" + a file's content, "o" for anything else; each led by the
// mode and the modification time when those are asked for too.
using TSnapshot = std::map<std::string, std::string>;
TSnapshot Snapshot(const std::string& folder, bool with_mode_and_time = false);

// Whole-file helpers that raise std::runtime_error on failure.
void WriteWholeFile(const std::string& path, std::string_view content);
std::string ReadWholeFile(const std::string& path);

// Aborts with Text on the standard error when Condition is false: a target's
// check of what the code under test promises (libFuzzer then keeps the
// input as a crash).
void Check(bool condition, const char* text);

// Cuts an input into values, front to back. Past the end every value is
// zero or empty, so a target never has to look at the size.
class TFuzzInput {
 public:
  TFuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t Byte();
  bool Bool() { return (Byte() & 1) != 0; }
  // A number in [0, limit); 0 when limit is 0.
  uint32_t Below(uint32_t limit);
  // The bytes up to the next byte Separator (which is consumed), or to the
  // end.
  std::string TakeUntil(char separator);
  // The next Count bytes (fewer at the end).
  std::string Take(size_t count);
  // Everything left.
  std::string Rest();
  size_t Left() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace vantorell::fuzz
