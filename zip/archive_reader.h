#pragma once
// TZFArchiveReader: the state an archiver keeps while it reads items back
// during a processing run (extraction, test): the destination folder of the
// running extraction and the folder below it opened last, the reader's
// buffers and inflate state (kept from item to item), and the read-ahead
// view of a single-file archive. The archiver owns one and lets it go before
// the archive stream the read-ahead view looks at.
#include <cstdint>
#include <memory>
#include <vector>

namespace vantorell {

class TConfinedFolder;
class TFolderCursor;
class TZFInflater;
class TZFReadAhead;

class TZFArchiveReader {
 public:
  TZFArchiveReader();
  ~TZFArchiveReader();
  TZFArchiveReader(const TZFArchiveReader&) = delete;
  TZFArchiveReader& operator=(const TZFArchiveReader&) = delete;

  std::unique_ptr<TConfinedFolder> FExtractFolder;
  std::unique_ptr<TFolderCursor> FExtractCursor;
  std::vector<uint8_t> FReadBuffer;
  std::vector<uint8_t> FOutputBuffer;
  std::unique_ptr<TZFInflater> FInflater;
  bool FExtractWritten = false;  // a file was written in the running extraction
  std::unique_ptr<TZFReadAhead> FReadAhead;
  bool FReadAheadAllowed = false;  // a processing run reads (nothing writes the archive)
};

}  // namespace vantorell
