// Record streams with digest records ("5": the MD5 of every byte before
// it), read with digest checking as file metadata streams are: each digest
// record verified and consumed; and a metadata stream parsed for one file
// (security string and extended attributes) without applying anything.
//
// Input: a mode byte, then the stream (mode bit 0 clear), or (bit 0 set)
// records to write: a type byte and a payload up to "|", again and again;
// a digest record follows every record whose type byte is odd. A stream
// written so reads back whole, every digest verified, with the same records.
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/record_streams.h"
#include "foundation/stream.h"
#include "foundation/types.h"
#include "support/fuzz_support.h"
#include "system/file_copy.h"
#include "system/file_object.h"

using namespace vantorell;
using vantorell::fuzz::TFuzzInput;

namespace {

struct TRecord {
  uint8_t type = 0;
  RawByteString payload;
  bool operator==(const TRecord&) const = default;
};

// Every record of Bytes with digest checking on; digest records are
// verified by the reader and do not show.
std::vector<TRecord> ReadVerified(const RawByteString& bytes) {
  TMemoryStream source;
  source.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  source.SetPosition(0);
  TFormattedInputStream in(&source);
  TReadBufferState state;
  ClearReadBufferState(state);
  InitReadBufferState(state, 64);
  in.SetCalcHash(true);
  std::vector<TRecord> records;
  TRecordHeader header;
  while (in.ReadHeader(header, state, true)) {
    TRecord record{header.RecType, {}};
    in.ReadRawPayload(record.payload, header, state);
    records.push_back(std::move(record));
  }
  return records;
}

void ParseMetadata(const RawByteString& bytes, uint32_t apply_mode) {
  TMemoryStream source;
  source.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  source.SetPosition(0);
  tMacFileStat status;
  try {
    RestoreFileMetadataFromStream(&source, u"", true, true, &status, apply_mode);
  } catch (const SoftException&) {
    // "Error ... applying MetaStream": the clear error for a bad stream.
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartModules();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  if ((mode & 1) == 0) {
    const RawByteString bytes = in.Rest();
    try {
      ReadVerified(bytes);
    } catch (const EStreamFormatError&) {
    } catch (const EStreamVerifyError&) {
    }
    ParseMetadata(bytes, (mode & 2) != 0 ? amUntrusted : amDefault);
    return 0;
  }

  std::vector<TRecord> written;
  TMemoryStream out;
  {
    TFormattedOutputStream writer(&out, 256);
    writer.SetCalcHash(true);
    while (in.Left() > 0) {
      const uint8_t type = in.Byte();
      // Valid types: "5" is the digest record itself, the others from "A".
      TRecord record{static_cast<uint8_t>('A' + type % 60), in.TakeUntil('|')};
      writer.WriteRawRecord(record.type, record.payload);
      if (type & 1) writer.WriteDigestRecord();
      written.push_back(std::move(record));
    }
    writer.Finish();
  }
  const RawByteString bytes(reinterpret_cast<const char*>(out.Memory()),
                            static_cast<size_t>(out.GetSize()));
  fuzz::Check(ReadVerified(bytes) == written, "a verified stream reads back otherwise");
  ParseMetadata(bytes, amUntrusted);
  return 0;
}
