#pragma once
// Search records of the typed-record streams from and into find records:
// the 44-byte block takes the find record's attributes, size, three
// FILETIMEs (creation, last write, last access) and first reserved word, and
// the record's name follows it. Any thread may call these on streams it owns.
#include <cstdint>

#include "foundation/record_streams.h"
#include "system/file_api.h"

namespace vantorell {

// The block for a find record (its first reserved word included).
TPortableSearchRec PortableSearchRecFrom(const TSearchRecW& rec);
// Writes a search record for the find record: the block, then its name.
void WriteSearchRec(TFormattedOutputStream& out, uint8_t rec_type, const TSearchRecW& rec);
// Reads a search-record payload back into the find record's fields
// (attributes, size, times, reserved word and name); false as
// TFormattedInputStream::ReadSearchRec, the find record then unchanged.
bool ReadSearchRec(TFormattedInputStream& in, const TRecordHeader& header, TSearchRecW& rec,
                   TReadBufferState& state);

}  // namespace vantorell
