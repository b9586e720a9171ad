/*
 * Copies directory items, gives access to their optional blocks, and converts the "NUCX" name
 * block to and from bytes. The optional blocks are owned pointers that stay null until an Edit
 * function creates them, and reading a null one yields a shared default object. The stream
 * functions only move bytes; the format is handled in LoadFromBuffer and BlockData.
 */
#include "zip/zip_records.h"

#include <cstring>

namespace vantorell {

// Both blocks are duplicated, but the source stream in the update block is a shared_ptr, so the
// copies share one stream and its position. A new field must be added to this list by hand.
TDirItem::TDirItem(const TDirItem& other)
    : CentralDir(other.CentralDir),
      CryptoAlgorithm(other.CryptoAlgorithm),
      UseExtendedInfo(other.UseExtendedInfo),
      Modified(other.Modified),
      SelectedFlag(other.SelectedFlag),
      Operation(other.Operation),
      Flag(other.Flag),
      ActualCompressionMethod(other.ActualCompressionMethod),
      Name(other.Name),
      extras_(other.extras_ ? std::make_unique<TDirItemExtras>(*other.extras_) : nullptr),
      update_(other.update_ ? std::make_unique<TDirItemUpdate>(*other.update_) : nullptr) {}

TDirItem& TDirItem::operator=(const TDirItem& other) {
  if (this != &other) {
    // The copy is made first, so a failed allocation leaves this item unchanged.
    TDirItem copy(other);
    *this = std::move(copy);
  }
  return *this;
}

const TDirItemExtras& TDirItem::Extras() const {
  // A reference to this default object does not follow later edits: after EditExtras, call Extras
  // again.
  static const TDirItemExtras kNone;
  return extras_ ? *extras_ : kNone;
}

TDirItemExtras& TDirItem::EditExtras() {
  if (!extras_) extras_ = std::make_unique<TDirItemExtras>();
  return *extras_;
}

const TDirItemUpdate& TDirItem::Update() const {
  static const TDirItemUpdate kNone;
  return update_ ? *update_ : kNone;
}

TDirItemUpdate& TDirItem::EditUpdate() {
  if (!update_) update_ = std::make_unique<TDirItemUpdate>();
  return *update_;
}

RawByteString DirItemName(const TDirItem* item) {
  return item != nullptr ? Utf8Encode(item->Name.Get()) : RawByteString();
}

bool TUnicodeExtendedInfo::LoadFromBuffer(const void* buffer, int64_t length) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  if (length < 4 || std::memcmp(p, "NUCX", 4) != 0) return false;
  if (length < 8) return false;
  // A block of 12 bytes has room for (12 - 8) / 2 = 2 units. Dividing the length, rather than
  // doubling n, keeps a huge count from overflowing.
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
  // The upper limit is the largest block that a 32-bit signed count can describe.
  if (size < 4 || size > 8 + 2LL * 0x7FFFFFFF) return false;
  std::vector<uint8_t> data(static_cast<size_t>(size));
  const int64_t got = stream.Read(data.data(), size);
  // Passes the number of bytes read, not the size, so a short read cannot make the zero filling
  // count as name data.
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
  // Writes at the stream's current position, whereas loading starts from position 0.
  stream.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
}

}  // namespace vantorell
