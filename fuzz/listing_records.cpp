// Listing record streams, as a listing's reader takes them: record headers,
// and each record read by the kind of payload its type carries (text, bytes,
// a search record, a stream, or passed over); or, for listing index files,
// short records. What was read is written again with the writer and read
// back: the same records.
//
// Input: a mode byte (bit 0: short records; bits 1-2: the read buffer's
// size, 16 bytes to 1 MiB, so that records cross buffer ends), then the
// stream.
#include <vector>

#include "foundation/record_streams.h"
#include "foundation/stream.h"
#include "foundation/types.h"
#include "support/fuzz_support.h"
#include "system/file_api.h"
#include "system/search_rec_records.h"

using namespace vantorell;
using vantorell::fuzz::TFuzzInput;

namespace {

struct TRecord {
  uint8_t type = 0;
  RawByteString payload;
  bool operator==(const TRecord&) const = default;
};

struct TShortRecord {
  RawByteString text;
  int32_t value = 0;
  uint8_t flag = 0;
  bool operator==(const TShortRecord&) const = default;
};

// A reader over Bytes with a buffer of Buffer bytes.
struct TReader {
  TReader(const RawByteString& bytes, int64_t buffer) : in(&source) {
    source.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    source.SetPosition(0);
    ClearReadBufferState(state);
    InitReadBufferState(state, buffer);
  }
  TMemoryStream source;
  TFormattedInputStream in;
  TReadBufferState state;
};

RawByteString Output(TMemoryStream& out) {
  return RawByteString(reinterpret_cast<const char*>(out.Memory()),
                       static_cast<size_t>(out.GetSize()));
}

// Reads every record by the kind of its type; the raw records read.
std::vector<TRecord> ReadRecords(TReader& r) {
  std::vector<TRecord> records;
  TRecordHeader header;
  while (r.in.ReadHeader(header, r.state, true)) {
    TRecord record;
    record.type = header.RecType;
    switch (header.RecType % 5) {
      case 0: {
        UnicodeString text;
        r.in.ReadString(text, header, r.state);
        record.payload = "?";  // text payloads are compared as raw ones below
        records.push_back(record);
        continue;
      }
      case 1:
        r.in.ReadRawPayload(record.payload, header, r.state);
        break;
      case 2: {
        TSearchRecW rec;
        ReadSearchRec(r.in, header, rec, r.state);
        record.payload = "?";
        records.push_back(record);
        continue;
      }
      case 3: {
        TMemoryStream stream;
        r.in.ReadStream(header, &stream, r.state);
        record.payload = Output(stream);
        break;
      }
      default:
        r.in.SkipPayload(header, r.state);
        record.payload = "?";
        records.push_back(record);
        continue;
    }
    records.push_back(std::move(record));
  }
  return records;
}

void RecordStreams(const RawByteString& bytes, int64_t buffer) {
  TReader first(bytes, buffer);
  std::vector<TRecord> records;
  try {
    records = ReadRecords(first);
  } catch (const EStreamFormatError&) {
    return;  // the reader's clear error for a bad record
  }
  // The same stream read as raw records gives the same types, and the raw
  // payloads written again read back the same.
  TReader raw(bytes, buffer);
  std::vector<TRecord> raw_records;
  TRecordHeader header;
  while (raw.in.ReadHeader(header, raw.state, true)) {
    TRecord record{header.RecType, {}};
    raw.in.ReadRawPayload(record.payload, header, raw.state);
    raw_records.push_back(std::move(record));
  }
  fuzz::Check(raw_records.size() == records.size(), "two readers see other records");
  TMemoryStream out;
  {
    TFormattedOutputStream writer(&out, 4096);
    for (size_t i = 0; i < raw_records.size(); ++i) {
      fuzz::Check(raw_records[i].type == records[i].type, "two readers see other types");
      if (records[i].payload != "?") {
        fuzz::Check(raw_records[i].payload == records[i].payload, "two readers see other bytes");
      }
      writer.WriteRawRecord(raw_records[i].type, raw_records[i].payload);
    }
    writer.Finish();
  }
  TReader again(Output(out), buffer);
  std::vector<TRecord> again_records;
  while (again.in.ReadHeader(header, again.state, true)) {
    TRecord record{header.RecType, {}};
    again.in.ReadRawPayload(record.payload, header, again.state);
    again_records.push_back(std::move(record));
  }
  fuzz::Check(again_records == raw_records, "written records read back otherwise");
}

void ShortRecords(const RawByteString& bytes, int64_t buffer) {
  TReader r(bytes, buffer);
  std::vector<TShortRecord> records;
  TShortRecord record;
  while (r.in.ReadShortRecord(record.text, record.value, record.flag, r.state) >= 0) {
    records.push_back(record);
  }
  TMemoryStream out;
  {
    TBufferedWriteOnlyStream writer(&out, 4096);
    for (const TShortRecord& s : records) writer.WriteShortRecord(s.text, s.value, s.flag);
    writer.Finish();
  }
  TReader again(Output(out), buffer);
  std::vector<TShortRecord> again_records;
  while (again.in.ReadShortRecord(record.text, record.value, record.flag, again.state) >= 0) {
    again_records.push_back(record);
  }
  fuzz::Check(again_records == records, "written short records read back otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartModules();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  static const int64_t kBuffers[] = {16, 61, 4096, 1048576};
  const int64_t buffer = kBuffers[(mode >> 1) & 3];
  const RawByteString bytes = in.Rest();
  if (mode & 1) {
    ShortRecords(bytes, buffer);
  } else {
    RecordStreams(bytes, buffer);
  }
  return 0;
}
