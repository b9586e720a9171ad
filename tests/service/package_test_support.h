#pragma once
// What the package unpacker tests share: the archive tools run through the
// shell, Python's zipfile writing chosen entries, a tree of files read back,
// and Vx packages (with metadata records) made by our own writer.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vantorell {
class TFormattedOutputStream;
class TdmRemoteZIP;
}

namespace vantorell::test {

// Single-quotes a text for the shell.
std::string Quote(const std::string& s);
// Runs a shell command, its output dropped; its exit code.
int Sh(const std::string& command);
std::string RandomBytes(size_t size, uint32_t seed);
// Every entry below Dir: files as path -> content, folders as "path/" ->
// "", links as "path@" -> target; nothing is followed.
std::map<std::string, std::string> Tree(const std::string& dir);
// Writes Bytes as the file Path (replacing what is there).
void WriteBytesTo(const std::string& path, const std::string& bytes);
// Python's zipfile writes Path with the entries (stored name bytes -> data
// as a Python expression, e.g. "b'text'" or "bytes(1000)"), deflated.
bool PyZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& e);

// Opens the package Path with Zip as the package check does, beneath its
// folder (opened here); false with Zip's LastErrorMessage set otherwise.
bool OpenPackageAt(TdmRemoteZIP& zip, const std::string& path);
// Unpacks Zip's open package into Folder (every entry with its folders) and
// flushes the files; a failure passes on as ExtractPackage lets it.
void ExtractPackageInto(TdmRemoteZIP& zip, const std::string& folder);

// One file of a Vx package: its stored name, data and metadata records.
struct VxFile {
  std::string name;
  std::string data;
  std::string meta;                       // a metadata record stream, or empty
  int64_t modified = 133000000000000000;  // a FILETIME: 2022-06-17 04:26:40 UTC
};
// A metadata record stream as a packer writes it: what Fill writes, the
// digest record last.
std::string Meta(const std::function<void(TFormattedOutputStream&)>& fill);
// An extended attribute's two records.
void AddAttr(TFormattedOutputStream& out, const char* name, const std::string& value);
// The bytes of a multi-file Vx package (LZMA unless level 0).
std::string VxPackage(const std::vector<VxFile>& files, int32_t level = 3);

}  // namespace vantorell::test
