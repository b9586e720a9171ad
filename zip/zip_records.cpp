#include "zip/zip_records.h"

#include <cstring>

namespace vantorell {

RawByteString DirItemName(const TDirItem* item) {
  return item != nullptr ? Utf8Encode(item->Name) : RawByteString();
}

bool TUnicodeExtendedInfo::LoadFromBuffer(const void* buffer, int64_t length) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  if (length < 4 || std::memcmp(p, "NUCX", 4) != 0) return false;
  if (length < 8) return false;
  int32_t n;
  std::memcpy(&n, p + 4, 4);
  // The count comes from the archive: take it only when the block holds it.
  if (n < 0 || n > (length - 8) / 2) return false;
  UnicodeString name(static_cast<size_t>(n), u'\0');
  for (int32_t i = 0; i < n; ++i) {
    name[i] = static_cast<char16_t>(p[8 + 2 * i] | (p[9 + 2 * i] << 8));
  }
  UnicodeName = std::move(name);
  return true;
}

bool TUnicodeExtendedInfo::LoadFromStream(TStream& stream) {
  stream.SetPosition(0);
  const int64_t size = stream.GetSize();
  if (size < 4 || size > 8 + 2LL * 0x7FFFFFFF) return false;
  std::vector<uint8_t> data(static_cast<size_t>(size));
  const int64_t got = stream.Read(data.data(), size);
  return LoadFromBuffer(data.data(), got);
}

std::vector<uint8_t> TUnicodeExtendedInfo::BlockData() const {
  std::vector<uint8_t> out(8 + 2 * UnicodeName.size());
  std::memcpy(out.data(), "NUCX", 4);
  const int32_t n = static_cast<int32_t>(UnicodeName.size());
  std::memcpy(out.data() + 4, &n, 4);
  for (size_t i = 0; i < UnicodeName.size(); ++i) {
    out[8 + 2 * i] = static_cast<uint8_t>(UnicodeName[i] & 0xFF);
    out[9 + 2 * i] = static_cast<uint8_t>(UnicodeName[i] >> 8);
  }
  return out;
}

void TUnicodeExtendedInfo::SaveToStream(TStream& stream) const {
  const std::vector<uint8_t> data = BlockData();
  stream.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
}

}  // namespace vantorell
