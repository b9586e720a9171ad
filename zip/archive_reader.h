#pragma once
// TZFArchiveReader: the state an archiver keeps while it reads items back
// during a processing run (extraction, test): the destination folder of the
// running extraction and the folder below it opened last, the reader's
// buffers and inflate state (kept from item to item), and the read-ahead
// view of a single-file archive. The archiver owns one and lets it go before
// the archive stream the read-ahead view looks at.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vantorell {

class TStream;
class TZFBaseArchiver;
class TConfinedFolder;
class TFolderCursor;
class TZFInflater;
class TZFReadAhead;
struct TDirItem;

class TZFArchiveReader {
 public:
  // The archiver whose archive stream, directory, settings and events the
  // reader works with.
  explicit TZFArchiveReader(TZFBaseArchiver& archiver);
  ~TZFArchiveReader();
  TZFArchiveReader(const TZFArchiveReader&) = delete;
  TZFArchiveReader& operator=(const TZFArchiveReader&) = delete;

  // A processing run begins: no file written yet; items are read through a
  // read-ahead view only when the run reads (nothing writes the archive).
  void BeginRun(bool reading);
  // The run ends, however it ends: the files written are flushed (a failure
  // there cannot be reported any more), the destination folder and the
  // read-ahead view are let go.
  void EndRun();
  // One flush of the destination's file system for the files the run wrote
  // (true when it wrote none); false with errno set when it fails.
  bool FlushExtracted();
  // The stream items are read from: the archive stream, seen through a
  // read-ahead view while a reading run reads a single-file archive (a
  // spanned archive changes its stream from volume to volume: no view).
  TStream& ItemInput();
  // The archive stream stands at the item's local header. Reads, decrypts,
  // inflates and verifies; true when the data was read and passed the check.
  bool DecompressItem(TStream& dest, TDirItem& item, int32_t count, int64_t start,
                      bool& local_extra_shorter, bool use_central_extra_length);
  // The read and output buffers, each of at least chunk bytes (kept from
  // item to item).
  void ReserveBuffers(size_t chunk);
  // The inflater ready for a new item's data (made once, reset for each
  // item); nullptr when zlib cannot set one up.
  TZFInflater* ResetInflater();

  std::unique_ptr<TConfinedFolder> FExtractFolder;
  std::unique_ptr<TFolderCursor> FExtractCursor;
  std::vector<uint8_t> FReadBuffer;
  std::vector<uint8_t> FOutputBuffer;
  std::unique_ptr<TZFInflater> FInflater;
  bool FExtractWritten = false;  // a file was written in the running extraction
  std::unique_ptr<TZFReadAhead> FReadAhead;
  bool FReadAheadAllowed = false;  // a processing run reads (nothing writes the archive)

 private:
  struct TItemRead;

  TZFBaseArchiver& FArchiver;
};

}  // namespace vantorell
