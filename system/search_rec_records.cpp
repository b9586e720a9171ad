/*
 * Converts between find records and the portable block of a record stream, field by field in both
 * directions. Reading fills the find data as well, so both copies of attributes and size agree.
 */
#include "system/search_rec_records.h"

namespace vantorell {

TPortableSearchRec PortableSearchRecFrom(const TSearchRecW& rec) {
  TPortableSearchRec block;
  block.Attributes = rec.Attr;
  block.Size = rec.Size;
  block.CreationTime = FileTimeToInt64(rec.FindData.ftCreationTime);
  block.LastWriteTime = FileTimeToInt64(rec.FindData.ftLastWriteTime);
  block.LastAccessTime = FileTimeToInt64(rec.FindData.ftLastAccessTime);
  block.Reserved = rec.FindData.dwReserved0;
  return block;
}

void WriteSearchRec(TFormattedOutputStream& out, uint8_t rec_type, const TSearchRecW& rec) {
  out.WriteSearchRec(rec_type, PortableSearchRecFrom(rec), rec.Name);
}

bool ReadSearchRec(TFormattedInputStream& in, const TRecordHeader& header, TSearchRecW& rec,
                   TReadBufferState& state) {
  TPortableSearchRec block;
  UnicodeString name;
  // The locals take the payload first, which is how a failed read leaves rec untouched.
  if (!in.ReadSearchRec(header, block, name, state)) return false;
  rec.Attr = block.Attributes;
  rec.FindData.dwFileAttributes = block.Attributes;
  rec.Size = block.Size;
  // The size is split into 32-bit halves: 5 GiB (0x140000000) gives high 1 and low 0x40000000.
  rec.FindData.nFileSizeHigh = static_cast<uint32_t>(static_cast<uint64_t>(block.Size) >> 32);
  rec.FindData.nFileSizeLow = static_cast<uint32_t>(block.Size);
  rec.FindData.ftCreationTime = Int64ToFileTime(block.CreationTime);
  rec.FindData.ftLastWriteTime = Int64ToFileTime(block.LastWriteTime);
  rec.FindData.ftLastAccessTime = Int64ToFileTime(block.LastAccessTime);
  rec.FindData.dwReserved0 = block.Reserved;
  rec.Name = name;
  return true;
}

}  // namespace vantorell
