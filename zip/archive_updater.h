#pragma once
// TZFArchiveUpdater: the side of an archiver that changes the archive. It
// keeps the update transaction (its depth, whether a commit has been made
// since the archive was opened: a spanned archive takes only one, the data
// deflated ahead that the next item written may take as its stored bytes),
// makes a new archive, turns files found on disk into directory entries,
// marks entries for deletion or for an update from disk, and commits: every
// entry from the first changed one on is written again (new data through
// deflate and encryption, unchanged entries moved from the old tail), then
// the directory.
//
// The archiver owns one and reaches it for these operations; the updater
// works on the archiver's settings, archive stream, directory and events
// through its back reference, and is used by the archiver's thread only.
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/stream.h"
#include "foundation/types.h"
#include "foundation/utf8_strings.h"
#include "system/file_api.h"
#include "zip/archive_options.h"
#include "zip/dir_array.h"
#include "zip/zip_records.h"

namespace vantorell {

class TZFBaseArchiver;
class TZFDeflateAhead;

class TZFArchiveUpdater {
 public:
  explicit TZFArchiveUpdater(TZFBaseArchiver& archiver);
  ~TZFArchiveUpdater();
  TZFArchiveUpdater(const TZFArchiveUpdater&) = delete;
  TZFArchiveUpdater& operator=(const TZFArchiveUpdater&) = delete;

  // ---- The transaction ----
  bool InUpdate() const { return FUpdateCount > 0; }
  // Leaves one level of the transaction; true when that was the outermost
  // one, which is then to be committed (and counts as the commit made).
  bool LeaveLevel() {
    if (FUpdateCount <= 0) return false;
    if (FUpdateCount > 1) {
      --FUpdateCount;
      return false;
    }
    FCommitted = true;
    return true;
  }
  // Ends the transaction whatever its depth; false when none was running.
  bool EndTransaction() {
    if (FUpdateCount <= 0) return false;
    FUpdateCount = 0;
    return true;
  }
  // The outermost level opens the archive when it is closed, refuses an
  // archive that cannot be written back and keeps the directory as it is.
  void BeginUpdate();
  void EndUpdate();
  void CancelUpdate();
  // Writes the pending changes (nothing when no transaction runs); a
  // failure or a cancel puts the archive back byte for byte.
  void CommitUpdate();
  // The new archive's stream (in memory, or the first volume) and an empty
  // directory on it.
  void CreateArchive();
  // "vantorellzip<n>.tmp" in the temporary folder, created exclusively (mode
  // 0600, no link followed); the stream is returned open for writing.
  UnicodeString GetTempArchiveName(std::unique_ptr<TStream>* created = nullptr);

  // ---- Adding files from disk ----
  void AddFiles(const UnicodeString& file_mask, bool direct_entry, int32_t direct_attr,
                int64_t direct_value, int32_t search_attr, const UnicodeString& exclusion_mask);
  void InternalAddFiles(TUtf8Strings& masks, int32_t search_attr, TUtf8Strings& exclusion_masks,
                        bool recurse, bool direct_entry = false, int32_t direct_attr = 0,
                        int64_t direct_value = 0);

  // ---- Writing item data ----
  // Writes one item's data from the source (Size < 0: to its end) and fills
  // the item's CRC-32, sizes and method; false only when cancelled.
  bool CompressItem(TStream& source, TStream& dest, int64_t start, int64_t size, TDirItem& item);

  // ---- Writing to the volumes of a spanned or split archive ----
  // Writes the buffer onto the volumes, beginning the next volume when this
  // one is full; with reserve >= 0 the buffer and the reserve bytes that
  // follow it go whole onto one volume (-1: the buffer may be split). Extra,
  // when given, gathers the bytes and is put onto the volume before the
  // next one begins. An archive that is not spanned gets a plain write.
  int64_t WriteToStream(const void* buffer, int64_t count, TZFVolumeNumberInfo& volume,
                        int64_t reserve, TStream* extra);
  // The same, error 46 when not all of it was written.
  void WriteBufferToVolumes(const void* buffer, int64_t count, TZFVolumeNumberInfo& volume,
                            int64_t reserve, TStream* extra);
  // Count bytes (-1: the rest) of the source onto the volumes, with the
  // copy's progress events when asked.
  void CopyStreamToVolumes(TStream& source, TZFVolumeNumberInfo& volume, bool& cancel,
                           int64_t count, int64_t reserve, TStream* extra, bool progress);

  // ---- Marked items (the archiver's processing run) ----
  void DeleteItemEntry(int32_t index);
  // Takes the item's file from disk when the overwrite mode lets it.
  void ProcessUpdateItem(int32_t index, const UnicodeString& name, const UnicodeString& dest_dir);

  int32_t FUpdateCount = 0;
  bool FCommitted = false;
  const TZFDeflateAhead* FDeflatedAhead = nullptr;

 private:
  struct TAddState;
  // One item's data through deflate and encryption into the archive
  // (CompressItem).
  class TItemCompression;
  // The data an item is written from: its own stream, or its file opened
  // here.
  struct TZFItemSource {
    std::unique_ptr<TStream> Opened;
    TStream* Stream = nullptr;
    int64_t Start = 0;
    int64_t PreviousPosition = 0;
  };

  // ---- The commit ----
  // The directory as it was when the transaction began, the archive cut
  // back to start_offset and the kept tail (or, without one, the
  // directory) written after it.
  void UndoCommit(TStream* backup, const UnicodeString& backup_name, int64_t start_offset);

  // ---- Adding ----
  void AddFilesFromFolder(TAddState& state, const UnicodeString& base, const UnicodeString& start,
                          const UnicodeString& mask, bool recurse, const UnicodeString& current);
  bool AddFoundFile(TAddState& state, const TSearchRecW& rec, const UnicodeString& folder,
                    const UnicodeString& start, const UnicodeString& current);
  void AddOneFile(TAddState& state, const UnicodeString& path, const UnicodeString& start,
                  const TSearchRecW& rec);
  bool IsFileMatchingMask(const UnicodeString& path, const UnicodeString& mask, bool is_folder);
  void ResolveFileMask(const UnicodeString& mask, const UnicodeString& base,
                       UnicodeString& resolved, bool& relative);
  UnicodeString StoredNameOf(const UnicodeString& file_name, const UnicodeString& start,
                             bool from_disk) const;
  int32_t AddItemEntry(const UnicodeString& file_name, const UnicodeString& start_folder,
                       bool from_disk, uint32_t attributes, TDateTime time);
  void FillItemEntry(int32_t index, const UnicodeString& file_name, bool from_disk,
                     uint32_t attributes, TDateTime time);
  void UpdateItemEntry(int32_t index, const UnicodeString& disk_file_name);

  // ---- Writing items ----
  bool WriteItem(int32_t index, TZFAction& action);
  // The central record's offset of the local header (in the Zip64 block
  // when it needs one or Zip64 is always used).
  void SetLocalHeaderOffset(TDirItem& item, int64_t at);
  // Opens the item's source; its data size when the item says it (else -1).
  int64_t OpenItemSource(TDirItem& item, TZFItemSource& source);
  // Puts the item's own stream back where it was (frees it when the item
  // owns it) and closes a file opened for it.
  void CloseItemSource(TDirItem& item, TZFItemSource& source);
  // The local header of a new entry; the central record takes the same
  // sizes, version and method.
  TZFZipFileHeader NewLocalHeader(TDirItem& item, int64_t size, bool aes, size_t name_length);
  // The local header's extra blocks (room for the Zip64 sizes first).
  std::vector<uint8_t> NewLocalExtra(TDirItem& item, bool zip64_sizes, bool aes);
  // The entry's data after its header, then the header again with the
  // sizes and CRC-32; false when cancelled.
  bool WriteItemData(TDirItem& item, TZFItemSource& source, int64_t size, TStream& out,
                     TZFZipFileHeader& header, int64_t header_at, size_t name_length,
                     bool zip64_sizes);
  // A spanned entry, written to its temporary file, onto the volumes; false
  // when cancelled.
  bool CopyItemToVolumes(TDirItem& item, TStream& temp, int64_t header_len);
  // An unchanged (or renamed) entry moved from where it lay before the
  // commit to the archive's write position.
  void CopyItem(int32_t index, TStream* backup, int64_t backup_start);

  TZFBaseArchiver& FArchiver;
};

}  // namespace vantorell
