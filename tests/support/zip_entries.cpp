/*
 * Runs a short Python script through the shell, collects its whole output and cuts that into name
 * and data pairs. Output is parsed only after Python has exited with 0, so a partial listing is
 * never returned.
 */
#include "support/zip_entries.h"

#include <stdio.h>
#include <sys/wait.h>

#include <stdexcept>

namespace vantorell::test {

namespace {

// Single quotes stop the shell from expanding anything; an inner quote closes, escapes and
// reopens, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Each entry as "<name length> <data length>\n" + name + data.
constexpr const char* kScript =
    "import sys,zipfile\n"
    "z=zipfile.ZipFile(sys.argv[1])\n"
    "bad=z.testzip()\n"
    "if bad is not None: sys.exit('bad entry: '+bad)\n"
    "o=sys.stdout.buffer\n"
    "for i in z.infolist():\n"
    "  n=i.filename.encode('utf-8','surrogateescape'); d=z.read(i)\n"
    "  o.write(b'%d %d\\n'%(len(n),len(d))+n+d)\n";

}  // namespace

std::vector<std::pair<std::string, std::string>> ZipEntries(const std::string& zip) {
  FILE* p = popen(("python3 -c " + Quote(kScript) + " " + Quote(zip)).c_str(), "r");
  if (!p) throw std::runtime_error("cannot run python3");
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("python3 zipfile cannot read " + zip);
  }
  std::vector<std::pair<std::string, std::string>> entries;
  size_t at = 0;
  while (at < out.size()) {
    const size_t nl = out.find('\n', at);
    const std::string head = out.substr(at, nl - at);
    // stoul stops at the space. For "5 3\na.txtabc" the lengths are 5 and 3, and the next record
    // starts at 12. Going by length lets names and data hold newlines.
    const size_t name_len = std::stoul(head);
    const size_t data_len = std::stoul(head.substr(head.find(' ') + 1));
    entries.emplace_back(out.substr(nl + 1, name_len), out.substr(nl + 1 + name_len, data_len));
    at = nl + 1 + name_len + data_len;
  }
  return entries;
}

}  // namespace vantorell::test
