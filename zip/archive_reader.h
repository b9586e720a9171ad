#pragma once
// TZFArchiveReader: the read side of an archiver: opening an existing
// archive and loading its directory, and the reading of items back: one
// item's data through decryption, inflating and the check of its
// CRC-32 or authentication code (DecompressItem), and extraction and test
// of items. It keeps the state of a processing run that reads (the
// destination folder of the running extraction and the folder below it
// opened last, the buffers and inflate state kept from item to item, the
// read-ahead view of a single-file archive) and reaches the archive
// stream, the directory, the settings and the events through the archiver
// it belongs to. The archiver owns one and lets it go before the archive
// stream the read-ahead view looks at.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/types.h"

namespace vantorell {

class TStream;
class TZFBaseArchiver;
class TConfinedFolder;
class TFolderCursor;
class TExtractionWriter;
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

  // ---- Opening ----
  // Opens the existing archive FileName names (a self-extracting archive,
  // the last part of a split set) and loads its directory.
  void OpenExisting();
  // Loads the directory whose end record was looked for: error 48 for an
  // archive without one unless repairs are wanted; extra blocks are kept
  // unless the directory is only read.
  void LoadDirectory();

  // ---- A processing run ----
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

  // ---- Reading items back ----
  // Extracts every item into BaseDir (the archiver's ExtractFiles).
  void ExtractFiles();
  // Extracts the item under the destination folder through the extraction
  // writer: a file without a name (or under a fresh temporary one beside
  // the target) that takes the target's name once its data read back whole,
  // never more than the item declares, within what the destination's free
  // space allows the run.
  void ExtractItemToFile(int32_t index, const UnicodeString& name, const UnicodeString& dest_dir);
  // Reads the item's data into the stream: all of it (count 0, start 0), or
  // count bytes from output byte start on. Error 8 when the data does not
  // read back as stored (unless cancelled, skipped or ExtractCorruptedFiles).
  void ExtractItem(int32_t index, TStream& dest, int32_t count, int64_t start);
  // Reads the item into a stream that keeps nothing; folders are skipped.
  void TestItem(int32_t index);
  // The archive stream stands at the item's local header. Reads, decrypts,
  // inflates and verifies; true when the data was read and passed the check.
  bool DecompressItem(TStream& dest, TDirItem& item, int32_t count, int64_t start,
                      bool& local_extra_shorter, bool use_central_extra_length);
  // The stream items are read from: the archive stream, seen through a
  // read-ahead view while a reading run reads a single-file archive (a
  // spanned archive changes its stream from volume to volume: no view).
  TStream& ItemInput();

 private:
  struct TItemRead;

  // The steps of opening.
  // Finds the end record of the last volume (the repair setting off for
  // the search), over again while a split set gives none.
  void OpenArchiveFile(const RawByteString& reason);
  // As OpenArchiveFile; without an end record, the last part of a split
  // self-extracting archive is looked for.
  void OpenSFXArchive();
  // Split or not, from the end record's disk number and the parts found.
  void DetectSpanningMode();

  // Refuses (error 70) an extraction of the marked items whose declared
  // sizes do not fit the destination's free space less a margin.
  void CheckExtractSpace();
  // The steps of ExtractItemToFile.
  // Opens (and makes, when asked) the destination folder unless it is open.
  void OpenExtractFolder(const UnicodeString& dest_dir, const UnicodeString& dest,
                         const UnicodeString& target);
  // What is in the way of the target may be replaced (false: the item is
  // skipped); a prompt may choose another target inside the folder.
  bool MayWriteTarget(const UnicodeString& file_name, const UnicodeString& dest, uint16_t dos_date,
                      uint16_t dos_time, UnicodeString& target, std::vector<RawByteString>& parts,
                      int& parent, RawByteString& leaf);
  // The item's data through the run's extraction writer to Relative below
  // the destination folder (Target as messages show it), its times and mode
  // set.
  void WriteExtractedFile(int32_t index, const UnicodeString& relative, const UnicodeString& target,
                          const RawByteString& comment, uint16_t dos_date, uint16_t dos_time,
                          uint32_t attr);

  // The read and output buffers, each of at least chunk bytes (kept from
  // item to item).
  void ReserveBuffers(size_t chunk);
  // The inflater ready for a new item's data (made once, reset for each
  // item); nullptr when zlib cannot set one up.
  TZFInflater* ResetInflater();

  TZFBaseArchiver& FArchiver;
  std::unique_ptr<TConfinedFolder> FExtractFolder;
  std::unique_ptr<TFolderCursor> FExtractCursor;
  // Writes every file of the running extraction into the destination folder.
  std::unique_ptr<TExtractionWriter> FWriter;
  std::vector<uint8_t> FReadBuffer;
  std::vector<uint8_t> FOutputBuffer;
  std::unique_ptr<TZFInflater> FInflater;
  bool FExtractWritten = false;  // a file was written in the running extraction
  std::unique_ptr<TZFReadAhead> FReadAhead;
  bool FReadAheadAllowed = false;  // a processing run reads (nothing writes the archive)
};

}  // namespace vantorell
