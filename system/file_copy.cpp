#include "system/file_copy.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace vantorell {

int32_t ListXAttrNames(const RawByteString& path, std::vector<RawByteString>& names) {
  names.clear();
  std::vector<char> buf(1000);
  ssize_t n;
  for (;;) {
    n = llistxattr(path.c_str(), buf.data(), buf.size());
    if (n >= 0) break;
    if (errno != ERANGE) return 0;
    const ssize_t need = llistxattr(path.c_str(), nullptr, 0);
    if (need < 0) return 0;
    buf.resize(static_cast<size_t>(need) + 1000);
  }
  for (ssize_t i = 0; i < n;) {
    const size_t len = strnlen(buf.data() + i, static_cast<size_t>(n - i));
    RawByteString name(buf.data() + i, len);
    if (name.rfind("system.", 0) != 0) names.push_back(std::move(name));
    i += static_cast<ssize_t>(len) + 1;
  }
  return static_cast<int32_t>(names.size());
}

std::unique_ptr<TMemoryStream> ReadXAttrValue(const RawByteString& path,
                                              const RawByteString& name) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return nullptr;
    auto stream = std::make_unique<TMemoryStream>();
    if (size == 0) return stream;
    std::vector<char> value(static_cast<size_t>(size));
    const ssize_t got = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (got < 1) return nullptr;
    stream->WriteBuffer(value.data(), got);
    stream->SetPosition(0);
    return stream;
  }
  return nullptr;
}

}  // namespace vantorell
