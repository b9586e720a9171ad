#pragma once
// TZFDirManager turns an archive stream into the in-memory directory of items
// (LoadDir: end-record search, Zip64 records, every central entry with name,
// extra fields and comment, repair of prepended data and rebuild from the
// local headers when the central directory is missing or unreadable) and
// back (SaveDir: central directory, Zip64 records when needed, end record).
//
// The manager reads every size and offset against the stream before it uses
// it and never allocates more than the archive could hold. It belongs to one
// archiver (its host, which may be absent for a plain stream) and is used by
// one thread at a time. It does not own the stream.
#include <cstdint>
#include <memory>

#include "foundation/stream.h"
#include "zip/archive_options.h"
#include "zip/dir_array.h"
#include "zip/zip_records.h"

namespace vantorell {

// What the manager needs of the archiver that owns it: the archive stream,
// the volume settings and the volume switch of a spanned archive, the stub
// of a new archive, and the volume-aware write of directory pieces.
class TZFArchiveHost {
 public:
  virtual ~TZFArchiveHost() = default;
  virtual TStream* HostArchiveStream() = 0;
  virtual TZFSpanningMode HostSpanningMode() const = 0;
  virtual TZFVolumeNumberInfo& HostVolumeInfo() = 0;
  // Makes the described volume current (the archive stream may change).
  virtual void HostRequestVolume(TZFVolumeNumberInfo& volume, const RawByteString& tag) = 0;
  virtual const UnicodeString& HostSFXStub() const = 0;
  virtual const TZFSpanningOptions& HostSpanningOptions() const = 0;
  // Spanned archives: writes a directory piece to the volumes, moving to a
  // new volume rather than splitting the piece from the keep_together bytes
  // that follow it.
  virtual void HostWriteToVolumes(const void* buffer, int64_t count, int64_t keep_together) = 0;
  // Spanned archives: gives the last volume the archive's own name.
  virtual void HostFinishSpannedSave() = 0;
};

// The most entries an archive may have. An archive that declares more, or
// whose rebuild finds more, is refused with error 68, so that the directory
// of any archive stays within a fixed amount of memory.
constexpr int32_t kMaxArchiveEntries = 1000000;

class TZFDirManager {
 public:
  // host may be null: a plain stream that never spans volumes.
  TZFDirManager(TStream* stream, bool create_new, TZFArchiveHost* host);
  TZFDirManager(const TZFDirManager&) = delete;
  TZFDirManager& operator=(const TZFDirManager&) = delete;

  void ClearDir();
  // The backward search of the last 65,600 bytes for a valid end record;
  // loads the archive comment.
  bool FindEndRecord(TZFZipCentralDirEnd& record, int64_t& position, uint32_t signature);
  // Reads the whole directory, rebuilding it from the local headers when it
  // cannot be read.
  void LoadDir();
  // Looks for the end record (into the manager's own); answers true, since a
  // missing one is repaired by LoadDir. EndRecordFound tells what was found.
  bool HasEndRecord();
  // Writes the central directory and end records at the stream's end
  // (append) or over the old directory.
  void SaveDir(bool append, TStream* stream = nullptr);

  // Bytes of the Zip64 extra block the item needs (0 when none).
  static int32_t Zip64ExtraSize(const TDirItem& item);
  static int32_t ExtraFieldsLength(const TDirItem& item);

  TStream* Stream() const { return stream_; }
  void SetStream(TStream* stream) { stream_ = stream; }
  bool CreatedNew() const { return create_new_; }

  TZFDirArray Items;
  TZFDirArray SavedItems;
  RawByteString ArchiveComment;
  TZFZip64CentralDirEndLocator Zip64Locator{};
  TZFZip64CentralDirEnd Zip64EndRecord{};
  TZFZipCentralDirEnd EndRecord{};
  int64_t DataShift = 0;
  bool Zip64Present = false;
  int64_t CentralDirStart = 0;
  bool EndRecordFound = false;
  // The stream is not the host's archive stream: volume requests are ignored.
  bool ExternalStream = false;
  // Off: a directory that cannot be read whole is not rebuilt from the
  // local headers; LoadDir raises error 48 instead.
  bool AllowRebuild = true;
  // Off: of the extra blocks only those needed to read the items back are
  // kept (the Zip64, Unicode name and AES blocks are taken into the items'
  // fields in any case, and the AES block is kept); for a directory that is
  // never written back.
  bool KeepExtraFields = true;

 private:
  bool Spanned() const;
  void RequestVolume(TZFVolumeNumberInfo& volume, const RawByteString& tag);
  bool IsValidEndRecord(const uint8_t* window, int64_t window_start, int64_t candidate,
                        int64_t stream_size) const;
  void ParseExtraFields(int32_t index, int32_t length, int64_t limit);
  void RebuildDir();
  void ScanLocalHeaders();
  // First position at or after start (and before limit, -1: the stream's
  // end) where signature occurs with at least min_behind bytes from it to
  // the end; -1 when none.
  int64_t FindSignature(int64_t start, int64_t limit, uint32_t signature, int64_t min_behind);
  // Refuses (error 69) a directory in which two items' data overlap.
  void CheckOverlaps();
  void LocateFirstLocalHeader(int64_t working_position);
  bool MatchesFirstLocalHeader(int64_t position, int64_t stream_size);
  void ShiftOffsetsWhenNeeded();
  void WriteSFXStub();
  void WriteExtraFields(const TDirItem& item, TStream& out) const;

  TStream* stream_;
  bool create_new_;
  TZFArchiveHost* host_;
};

}  // namespace vantorell
