#pragma once
// TZFBaseArchiver and TZipArchiver: one ZIP archive (a file or an in-memory
// archive), its settings, the state of the running operation, its events
// with their default actions, and the operations on it: open, close, update
// transactions (commit, cancel), adding files from disk, the writer of item
// data, the item search, and the reading of items back: decompression with
// its verification, and extraction to files below a destination folder.
// Changing the archive (the transaction and its commit, adding files,
// writing and moving entries) is the work of the TZFArchiveUpdater it owns
// (zip/archive_updater.h); the entry points here hand over to it.
// Opening an existing archive with the loading of its directory, and the
// reading of items back (decompression, extraction, test) are likewise the
// work of the TZFArchiveReader it owns (zip/archive_reader.h).
//
// An archiver object is used by one thread at a time and takes no lock of its
// own; ArchiverLock serialises the gathering of files to add and the
// processing of selected items across the whole process. The archiver owns
// its options, mask lists, directory manager and (unless the caller gave it)
// the archive stream.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/password_string.h"
#include "foundation/stream.h"
#include "foundation/utf8_strings.h"
#include "system/file_api.h"
#include "system/package_extraction.h"
#include "zip/archive_options.h"
#include "zip/dir_manager.h"
#include "zip/pkware_crypt.h"
#include "zip/zip_errors.h"
#include "zip/zip_records.h"

namespace vantorell {

class TZFBaseArchiver;
class TZFArchiveReader;
class TZFArchiveUpdater;
class TZFDeflateAhead;

// The engine's process-wide processing lock.
std::recursive_mutex& ArchiverLock();

// Open modes of the archive file.
enum : uint16_t {
  kZFOpenReadWrite = 0x22,  // read and write, others denied writing
  kZFOpenReadOnly = 0x40,   // read only, nothing denied
  kZFOpenCreate = 0xFF00,
};

// The search state of an item search (FindFirst fills it, FindNext moves
// its index on).
struct TInternalSearchRec {
  int32_t Index = 0;
  UnicodeString FileMask;
  bool HasWildcards = false;
  int32_t SearchAttr = 0;
  UnicodeString ExclusionMask;
  bool UseMaskLists = false;  // FileMasks and ExclusionMasks instead of the two masks
};

// One item found by the item search; the caller owns it.
struct TZFArchiveItem {
  UnicodeString FileName;    // the file-name part of the stored name
  UnicodeString StoredPath;  // its folder part, with the trailing "/"
  int64_t CompressedSize = 0;
  int64_t UncompressedSize = 0;
  double CompressionRate = 0;  // (1 - compressed / uncompressed) x 100, never below 0
  bool Encrypted = false;
  uint16_t LastModFileDate = 0;
  uint16_t LastModFileTime = 0;
  uint32_t CRC = 0;
  uint32_t ExternalFileAttributes = 0;
  RawByteString Comment;
  TInternalSearchRec Handle;
};

// The events; Sender comes first, "var" parameters are references.
using TZFFileProgressEvent =
    std::function<void(TZFBaseArchiver* sender, const UnicodeString& file_name, double progress,
                       TZFProcessOperation operation, TZFProgressPhase phase, bool& cancel)>;
using TZFProgressEvent =
    std::function<void(TZFBaseArchiver* sender, double progress, TZFProcessOperation operation,
                       TZFProgressPhase phase, bool& cancel)>;
using TZFCopyTempFileProgressEvent = std::function<void(TZFBaseArchiver* sender, double progress,
                                                        TZFProgressPhase phase, bool& cancel)>;
using TZFConfirmOverwriteEvent =
    std::function<void(TZFBaseArchiver* sender, const UnicodeString& source_file_name,
                       UnicodeString& dest_file_name, bool& confirm)>;
using TZFConfirmProcessFileEvent =
    std::function<void(TZFBaseArchiver* sender, const UnicodeString& file_name,
                       TZFProcessOperation operation, bool& confirm)>;
using TZFNotifyEvent = std::function<void(TZFBaseArchiver* sender)>;
// Opens a volume of an archive that is read (not created): the stream of
// the file the name gives, or an exception when it cannot be opened.
using TZFOpenVolumeEvent = std::function<std::unique_ptr<TStream>(TZFBaseArchiver* sender,
                                                                  const UnicodeString& file_name)>;
using TZFOnPasswordEvent =
    std::function<void(TZFBaseArchiver* sender, const UnicodeString& file_name,
                       TPasswordString& new_password, bool& skip_file)>;
using TZFProcessFileFailureEvent =
    std::function<void(TZFBaseArchiver* sender, const UnicodeString& file_name,
                       TZFProcessOperation operation, int32_t native_error, int32_t error_code,
                       const UnicodeString& error_message, TZFAction& action)>;
using TZFOnRequestBlankVolumeEvent = std::function<void(
    TZFBaseArchiver* sender, int32_t volume_number, UnicodeString& volume_file_name, bool& cancel,
    bool uncompressing, const RawByteString& reason)>;
using TZFOnRequestVolumeEvent =
    std::function<void(TZFBaseArchiver* sender, UnicodeString& volume_file_name, bool& cancel)>;
using TZFOnRequestMiddleVolumeEvent = std::function<void(
    TZFBaseArchiver* sender, int32_t volume_number, UnicodeString& volume_file_name, bool& cancel)>;
using TZFOnDiskFullEvent = std::function<void(TZFBaseArchiver* sender, int32_t volume_number,
                                              const UnicodeString& volume_file_name, bool& cancel)>;
using TZFOnStoreFileEvent =
    std::function<void(TZFBaseArchiver* sender, UnicodeString& file_name, uint32_t& file_attr,
                       RawByteString& comment, const UnicodeString& original_file_name)>;
using TZFOnExtractFileEvent =
    std::function<bool(TZFBaseArchiver* sender, UnicodeString& file_name, uint32_t& file_attr,
                       const RawByteString& comment)>;
using TZFOnFileExtractedEvent = std::function<void(
    TZFBaseArchiver* sender, const UnicodeString& file_name, const RawByteString& comment)>;

class TZFBaseArchiver : public TZFComponent, public TZFArchiveHost {
 public:
  explicit TZFBaseArchiver(TZFComponent* owner = nullptr);
  ~TZFBaseArchiver() override;
  TZFBaseArchiver(const TZFBaseArchiver&) = delete;
  TZFBaseArchiver& operator=(const TZFBaseArchiver&) = delete;

  // ---- Virtual operations, in slot order ----
  virtual void SetPassword(const TPasswordString& value);
  // Sets the compression method of new items for the current settings.
  virtual void SelectCompressionMethod();
  // The event dispatchers: the handler when one is set, else the default.
  virtual void DoOnOverallProgress(double progress, TZFProcessOperation operation,
                                   TZFProgressPhase phase, bool& cancel);
  virtual void DoOnFileProgress(const UnicodeString& file_name, double progress,
                                TZFProcessOperation operation, TZFProgressPhase phase,
                                bool& cancel);
  virtual void DoOnCopyTempFileProgress(double progress, TZFProgressPhase phase, bool& cancel);
  virtual void DoOnConfirmOverwrite(const UnicodeString& source_file_name,
                                    UnicodeString& dest_file_name, bool& confirm);
  virtual void DoOnConfirmProcessFile(const UnicodeString& file_name, TZFProcessOperation operation,
                                      bool& confirm);
  // Without a handler: error 67.
  virtual void DoOnPassword(const UnicodeString& file_name, TPasswordString& new_password,
                            bool& skip_file);
  virtual void DoOnProcessFileFailure(const UnicodeString& file_name, TZFProcessOperation operation,
                                      int32_t native_error, int32_t error_code,
                                      const UnicodeString& error_message, TZFAction& action);
  virtual void DoOnRequestBlankVolume(int32_t volume_number, UnicodeString& volume_file_name,
                                      bool& cancel, bool uncompressing,
                                      const RawByteString& reason);
  virtual void DoOnRequestFirstVolume(UnicodeString& volume_file_name, bool& cancel);
  virtual void DoOnRequestLastVolume(UnicodeString& volume_file_name, bool& cancel);
  virtual void DoOnRequestMiddleVolume(int32_t volume_number, UnicodeString& volume_file_name,
                                       bool& cancel);
  // Without a handler: error 66.
  virtual void DoOnDiskFull(int32_t volume_number, const UnicodeString& volume_file_name,
                            bool& cancel);
  virtual void DoOnStoreFile(UnicodeString& file_name, uint32_t& file_attr, RawByteString& comment,
                             const UnicodeString& original_file_name);
  virtual bool DoOnExtractFile(UnicodeString& file_name, uint32_t& file_attr,
                               const RawByteString& comment);
  virtual void DoOnFileExtracted(const UnicodeString& file_name, const RawByteString& comment);
  void DoAfterOpen();

  // ---- Properties with side effects ----
  TZFCompressionLevel GetCompressionLevel() const { return FCompressionLevel; }
  void SetCompressionLevel(TZFCompressionLevel level);
  uint8_t GetCompressionMode() const { return FCompressionMode; }
  // Error 5 above 9.
  void SetCompressionMode(uint8_t mode);
  uint16_t CompressionMethod() const { return FCompressionMethod; }
  bool GetActive() const { return FActive; }
  void SetActive(bool value);
  bool GetInMemory() const { return FInMemory; }
  void SetInMemory(bool value);
  TZFSpanningMode GetSpanningMode() const { return FSpanningMode; }
  void SetSpanningMode(TZFSpanningMode mode);
  const TPasswordString& Password() const { return FPassword; }
  const TPasswordString& DefaultPassword() const { return FDefaultPassword; }
  void SetDefaultPassword(const TPasswordString& value) { FDefaultPassword = value; }
  void SetFileMasks(TUtf8Strings& masks) { FileMasks.Assign(masks); }
  void SetExclusionMasks(TUtf8Strings& masks) { ExclusionMasks.Assign(masks); }
  void SetNoCompressionMasks(TUtf8Strings& masks) { NoCompressionMasks.Assign(masks); }
  // "6.50 " whatever the locale; setting it changes nothing.
  UnicodeString GetCurrentVersion() const;
  void SetCurrentVersion(const UnicodeString&) {}
  RawByteString GetComment() const;
  void SetComment(const RawByteString& comment);
  bool IsEncrypted();
  bool Exists() const;
  int64_t GetSize();
  int32_t GetFileCount();
  void SetUseCurrentTime(bool value) { FUseCurrentTime = value; }
  int32_t UpdateCount() const;
  uint16_t FileMode() const { return FFileMode; }
  TZFDirManager* DirManager() const { return FDirManager.get(); }
  TStream* ArchiveStream() const { return FCompressedStream; }
  const UnicodeString& VolumeFileName() const { return FVolumeFileName; }
  TZFVolumeNumberInfo& VolumeInfo() { return FVolumeInfo; }

  // ---- Guards ----
  void CheckActive() const;
  void CheckNotInUpdate() const;
  void CheckSpannedModification() const;
  void CheckModifySpanning() const { CheckSpannedModification(); }
  void LockArchiver();
  void UnlockArchiver();

  // ---- Open, close, update ----
  void OpenArchive();
  void OpenArchiveWithMode(uint16_t mode);
  // Opens the archive on a caller's stream (the archiver never frees it).
  void OpenArchiveOnStream(TStream& stream, bool create);
  void CloseArchive();
  void BeginUpdate();
  void EndUpdate();
  // Drops the pending changes: the directory returns to what it was when the
  // transaction began, so that closing writes nothing of them.
  void CancelUpdate();

  // ---- Adding ----
  // Adds what the mask names (one mask a line): DirectEntry with a mask
  // without wildcards stores that file with DirectAttr and DirectValue as its
  // attributes and size, without a search.
  void AddFiles(const UnicodeString& file_mask, bool direct_entry = false, int32_t direct_attr = 0,
                int64_t direct_value = 0, int32_t search_attr = kDefaultSearchAttr,
                const UnicodeString& exclusion_mask = UnicodeString());
  // Writes the buffer whole, asking OnDiskFull after a short write; false
  // (and the cancel flag set) when the write ends as cancelled.
  bool WriteBufferToStream(TStream& stream, const void* buffer, int64_t count);
  // Writes one item's data from the source (Size < 0: to its end) and fills
  // the item's CRC-32, sizes and method; false only when cancelled.
  bool CompressItem(TStream& source, TStream& dest, int64_t start, int64_t size, TDirItem& item);
  // Data deflated already while it was made (a finished TZFDeflateAhead, or
  // none): an item of the same size, deflated at the same level and without
  // a password, gets that deflate stream (and CRC-32) as its stored bytes
  // instead of its source deflated. The caller sets it only for an item
  // whose source it knows to hold exactly that data (the source is not read
  // again); any other item is deflated as usual. The object must outlive
  // the items written while it is set.
  void SetDeflatedAhead(const TZFDeflateAhead* data);

  // ---- Extracting ----
  // Extracts every item into BaseDir (error 13 when closed, 26 inside an
  // update). A failing item goes to OnProcessFileFailure and is counted in
  // FailedFileCount; the other items are still extracted.
  void ExtractFiles();
  // The item search: the first item from the start (FindNext: after the
  // last one found) whose name matches the mask, whose attributes fit and
  // that does not match the exclusion mask; false when none is left.
  bool FindFirst(const UnicodeString& file_mask, TZFArchiveItem& item,
                 int32_t search_attr = kDefaultSearchAttr,
                 const UnicodeString& exclusion_mask = UnicodeString());
  bool FindNext(TZFArchiveItem& item);
  // The part files of a split or spanned archive that were opened for
  // reading since it was opened (in the order first opened), so that a
  // caller can remove a set under the names it really has.
  const std::vector<UnicodeString>& ReadVolumeFileNames() const { return FReadVolumeNames; }

  // ---- Published settings and figures ----
  UnicodeString CurrentDir;
  UnicodeString FileName;
  UnicodeString TempDir;
  UnicodeString BaseDir;
  UnicodeString SFXStub;
  TZFOptions Options;
  TUtf8Strings FileMasks;
  TUtf8Strings ExclusionMasks;
  TUtf8Strings NoCompressionMasks;
  int32_t ProcessedFileNo = 0;
  int32_t ProcessedFileCount = 0;
  int64_t ProcessedFilesTotalSize = 0;
  int64_t ProcessedFilesSize = 0;
  int32_t TimeSkippedCount = 0;
  // Items of the last processing run (extraction) whose operation failed.
  int32_t FailedFileCount = 0;
  TZFSpanningOptions SpanningOptions;
  bool ExtractCorruptedFiles = false;
  bool UnicodeFilenames = true;
  TZFCryptoAlgorithm EncryptionMethod = caPkzipClassic;
  TZip64Mode Zip64Mode = zmAuto;

  TZFFileProgressEvent OnFileProgress;
  TZFProgressEvent OnOverallProgress;
  TZFCopyTempFileProgressEvent OnCopyTempFileProgress;
  TZFConfirmOverwriteEvent OnConfirmOverwrite;
  TZFConfirmProcessFileEvent OnConfirmProcessFile;
  TZFNotifyEvent AfterOpen;
  TZFOnPasswordEvent OnPassword;
  TZFProcessFileFailureEvent OnProcessFileFailure;
  TZFOnRequestVolumeEvent OnRequestFirstVolume;
  TZFOnRequestVolumeEvent OnRequestLastVolume;
  TZFOnRequestMiddleVolumeEvent OnRequestMiddleVolume;
  TZFOnRequestBlankVolumeEvent OnRequestBlankVolume;
  TZFOnDiskFullEvent OnDiskFull;
  TZFOnStoreFileEvent OnStoreFile;
  TZFOnExtractFileEvent OnExtractFile;
  TZFOnFileExtractedEvent OnFileExtracted;
  // When set, every volume of an archive that is read is opened through it
  // (a caller that reaches its files beneath a folder of its own).
  TZFOpenVolumeEvent OnOpenVolume;

  // ---- State of the running operation ----
  bool FCancel = false;
  bool FProgressEnabled = false;
  bool FSkipFile = false;
  bool FRepairOnLoad = true;
  // On: the archive is only read; its directory keeps of each entry's extra
  // blocks only those that reading needs, so that a large archive takes
  // less memory, and the archive cannot be updated (error 32).
  bool FReadOnlyDirectory = false;
  bool FUseCurrentTime = false;
  int64_t FItemBytesDone = 0;
  int64_t FItemSize = 0;
  int32_t FSelectedCount = 0;

  // ---- The directory manager's host ----
  TStream* HostArchiveStream() override { return FCompressedStream; }
  TZFSpanningMode HostSpanningMode() const override { return FSpanningMode; }
  TZFVolumeNumberInfo& HostVolumeInfo() override { return FVolumeInfo; }
  void HostRequestVolume(TZFVolumeNumberInfo& volume, const RawByteString& tag) override;
  const UnicodeString& HostSFXStub() const override { return SFXStub; }
  const TZFSpanningOptions& HostSpanningOptions() const override { return SpanningOptions; }
  void HostWriteToVolumes(const void* buffer, int64_t count, int64_t keep_together) override;
  void HostFinishSpannedSave() override;

  // ---- Core: open, volumes ----
  void InternalOpenArchive();
  void SwitchToVolume(TZFVolumeNumberInfo& volume, bool uncompressing, const RawByteString& reason);
  void OpenVolumeFile(const UnicodeString& name);
  UnicodeString GetVolumeFileName(const UnicodeString& name, int32_t volume_number, bool check);
  bool IsSFXFileName(const UnicodeString& name) const;

  // ---- Core: adding files from disk ----
  void InternalAddFiles(TUtf8Strings& masks, int32_t search_attr, TUtf8Strings& exclusion_masks,
                        bool recurse, bool direct_entry = false, int32_t direct_attr = 0,
                        int64_t direct_value = 0);

  // ---- Core: item search and processing ----
  bool InternalFind(TZFArchiveItem& item);
  // Marks the items the search finds for "*" (every attribute of 10431).
  void SelectAllItems();
  void SelectItems(const UnicodeString& file_mask, int32_t search_attr,
                   const UnicodeString& exclusion_mask);
  // Runs the operation over the marked items (item_no -1) or one item,
  // under the engine's processing lock.
  void ProcessSelectedItems(TZFProcessOperation operation, int32_t item_no);
  // Extracts the item under the destination folder (by the reader).
  void ExtractItemToFile(int32_t index, const UnicodeString& name, const UnicodeString& dest_dir);
  // Reads the item's data into the stream: all of it (count 0, start 0), or
  // count bytes from output byte start on. Error 8 when the data does not
  // read back as stored (unless cancelled, skipped or ExtractCorruptedFiles).
  void ExtractItem(int32_t index, TStream& dest, int32_t count, int64_t start);
  bool IsItemNameMatchingMask(const UnicodeString& name, const UnicodeString& mask) const;
  static bool AttributesMatch(uint32_t attributes, int32_t search_attr);

 protected:
  bool FActive = false;
  bool FStandardSignatures = false;
  bool FInMemory = false;
  bool FExternalStream = false;
  uint16_t FFileMode = 0;
  uint16_t FCompressionMethod = 0xFFFF;
  uint8_t FCompressionMode = 1;
  TZFCompressionLevel FCompressionLevel = clFastest;
  TZFSpanningMode FSpanningMode = smNone;
  TZFVolumeNumberInfo FVolumeInfo;
  TPasswordString FPassword;
  TPasswordString FDefaultPassword;
  std::unique_ptr<TZFDirManager> FDirManager;
  TStream* FCompressedStream = nullptr;
  std::unique_ptr<TStream> FOwnedStream;  // FCompressedStream unless external
  UnicodeString FVolumeFileName;          // the volume file that is open
  std::vector<UnicodeString> FReadVolumeNames;

 private:
  // The read side (opening, loading the directory, reading items back)
  // works on the archive stream, the directory and the settings and
  // running state kept here.
  friend class TZFArchiveReader;
  // The update side works on the archive, its directory and the settings.
  friend class TZFArchiveUpdater;
  // The read side, with the state of a processing run that reads
  // (destination folder, buffers, inflate state, read-ahead view).
  std::unique_ptr<TZFArchiveReader> FReader;
  // The state of changing the archive (transaction depth, commit made,
  // data deflated ahead).
  std::unique_ptr<TZFArchiveUpdater> FUpdater;
  void FreeArchiveStream();
};

// Reads the 12-byte traditional encryption header at the stream's position,
// sets up the keys from the password, decrypts the header and compares its
// check byte: the high byte of the time with a data descriptor (flag bit
// 3), else of the CRC-32. The keys are then ready for the item's data.
bool IsPkzipHeaderValid(TZFBaseArchiver& archiver, TStream& stream, const TPasswordString& password,
                        uint16_t flags, uint16_t time, uint32_t crc, TZipKeys& keys);

// An item comment "Modified: YYYY-MM-DD HH:MM:SS UTC" (exactly 33 bytes) as
// a FILETIME; false for any other comment or a date that does not exist.
bool ParseModifiedComment(const RawByteString& comment, int64_t& file_time);
// The times and mode of the file extracted from an item, into Entry: the
// times of its "Modified:" comment, else of its DOS date and time (taken as
// UTC; none when they are no date); with SetAttributes the permission bits
// of an item made on a Unix system (never set-id or sticky bits), else 0444
// for a read-only item, else 0644.
void ZipItemTimesAndMode(const RawByteString& comment, uint16_t dos_date, uint16_t dos_time,
                         uint32_t attributes, bool set_attributes, TPackageEntry& entry);

class TZipArchiver : public TZFBaseArchiver {
 public:
  explicit TZipArchiver(TZFComponent* owner = nullptr);
  void SetPassword(const TPasswordString& value) override;
  void SelectCompressionMethod() override;
};

}  // namespace vantorell
