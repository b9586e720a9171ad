// Opening and closing archives, and the volumes of spanned and split
// archives.
#include <algorithm>
#include <cstdio>

#include "foundation/checkpoints.h"
#include "foundation/utf8_file_stream.h"
#include "zip/archive_reader.h"
#include "zip/archive_updater.h"
#include "zip/archiver.h"
#include "zip/wide_sys_utils.h"

namespace vantorell {

// Chooses the mode by trying: an existing file that opens for writing gives read-write, one that
// does not gives read-only, and a missing file or an in-memory archive gives create.
void TZFBaseArchiver::OpenArchive() {
  FUpdater->FCommitted = false;
  if (!FInMemory && ZipExtractFileName(FileName).empty()) throw EZFException(9, 0, this);
  uint16_t mode = kZFOpenCreate;
  if (!FInMemory && ZipFileExists(FileName)) {
    try {
      // The trial stream is destroyed at the end of this block, so its share lock is gone before
      // the file is opened again for real.
      TUtf8FileStream trial(FileName, fmOpenReadWrite | fmShareDenyWrite);
      mode = kZFOpenReadWrite;
    } catch (const std::exception&) {
      mode = kZFOpenReadOnly;
    }
  }
  OpenArchiveWithMode(mode);
}

void TZFBaseArchiver::OpenArchiveWithMode(uint16_t mode) {
  FUpdater->FCommitted = false;
  if (!FInMemory && ZipExtractFileName(FileName).empty()) throw EZFException(10, 0, this);
  // In spanning mode a missing FileName is no proof of a missing archive, because advanced naming
  // stores the volumes under numbered names.
  if (mode == kZFOpenCreate || ZipFileExists(FileName) || FSpanningMode == smSpanning) {
    if (mode != kZFOpenCreate && FInMemory) throw EZFException(28, {FileName}, 0, this);
    // Closing comes before the fields below change: it commits the previous archive and uses
    // FExternalStream to decide how its stream is released.
    CloseArchive();
    FExternalStream = false;
    FFileMode = mode;
    InternalOpenArchive();
    return;
  }
  throw EZFException(12, {FileName}, 0, this);
}

// The stream stays the caller's: only a plain pointer is kept and FOwnedStream remains empty, so
// the stream must outlive the open archive.
void TZFBaseArchiver::OpenArchiveOnStream(TStream& stream, bool create) {
  CloseArchive();
  FUpdater->FCommitted = false;
  FExternalStream = true;
  FCompressedStream = &stream;
  FFileMode = create ? kZFOpenCreate : kZFOpenReadWrite;
  FSpanningMode = smNone;
  FVolumeInfo.InitVolume();
  try {
    FDirManager = std::make_unique<TZFDirManager>(&stream, create, this);
    if (!create) {
      FDirManager->HasEndRecord();
      FReader->LoadDirectory();
    }
  } catch (...) {
    // Detaches the caller's stream again, so that a failed open leaves the object closed, with
    // FActive still false.
    FDirManager.reset();
    FCompressedStream = nullptr;
    throw;
  }
  FActive = true;
  DoAfterOpen();
}

// Deletes a stream the archiver owns and merely forgets one that came from outside.
void TZFBaseArchiver::FreeArchiveStream() {
  if (!FExternalStream && FOwnedStream) {
    CP("ZFCSfr");
    FOwnedStream.reset();
    CP("ZFCSfrOK");
  }
  FOwnedStream.reset();
  FCompressedStream = nullptr;
}

void TZFBaseArchiver::CloseArchive() {
  // Nothing was opened, so there is nothing to commit; only remains of an earlier attempt are
  // dropped.
  if (!FActive) {
    FreeArchiveStream();
    FDirManager.reset();
    return;
  }
  // An error while committing is held back until the cleanup below is done, so the caller receives
  // it with the archive already closed.
  std::exception_ptr failure;
  try {
    FUpdater->CommitUpdate();
    // A stream exactly DataShift bytes long has nothing after its leading part, for instance 0
    // bytes with a shift of 0. The directory is saved here so that such an archive gets one as
    // well.
    if (FDirManager && FCompressedStream &&
        FCompressedStream->GetSize() == FDirManager->DataShift) {
      FDirManager->SaveDir(true, FCompressedStream);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  FActive = false;
  FUpdater->FUpdateCount = 0;
  FreeArchiveStream();
  FDirManager.reset();
  FVolumeFileName.clear();
  if (failure) std::rethrow_exception(failure);
}

void TZFBaseArchiver::InternalOpenArchive() {
  // The list of volumes read belongs to one opening, so it starts empty each time.
  FReadVolumeNames.clear();
  try {
    if (FFileMode == kZFOpenCreate || FInMemory) {
      FUpdater->CreateArchive();
    } else {
      FReader->OpenExisting();
    }
  } catch (...) {
    FDirManager.reset();
    FreeArchiveStream();
    FVolumeFileName.clear();
    throw;
  }
  FActive = true;
  DoAfterOpen();
}

// The extension need only contain ".exe" in either case, so "A.EXE" matches, and so does "a.exe1".
bool TZFBaseArchiver::IsSFXFileName(const UnicodeString& name) const {
  return ZipLowerCase(ZipExtractFileExt(name)).find(u".exe") != UnicodeString::npos;
}

// volume_number counts from 0, and -1 means the last volume of a split set. With check set, an
// existing file under the alternative name may replace a missing preferred one. Without spanning
// or splitting the name comes back unchanged.
UnicodeString TZFBaseArchiver::GetVolumeFileName(const UnicodeString& name, int32_t volume_number,
                                                 bool check) {
  const UnicodeString folder = ZipExtractFilePath(name);
  const UnicodeString file = ZipExtractFileName(name);
  UnicodeString ext = ZipExtractFileExt(file);
  const UnicodeString base = file.substr(0, file.size() - ext.size());
  const bool sfx = (FDirManager && FDirManager->DataShift > 0) || !SFXStub.empty() ||
                   ZipLowerCase(ext).find(u".exe") != UnicodeString::npos;
  auto numbered = [&](int32_t n, const char* format) {
    char buf[16];
    std::snprintf(buf, sizeof buf, format, static_cast<unsigned>(n));
    return Utf8Decode(buf);
  };
  if (FSpanningMode == smSpanning) {
    if (sfx) ext = u".exe";
    const UnicodeString advanced = folder + base + u"_" + numbered(volume_number + 1, "%03u") + ext;
    const UnicodeString plain = name;
    const UnicodeString chosen = SpanningOptions.AdvancedNaming ? advanced : plain;
    const UnicodeString other = SpanningOptions.AdvancedNaming ? plain : advanced;
    // The other naming style wins only if its file exists and the chosen one does not; when both
    // are missing, the configured style is returned.
    if (check && !ZipFileExists(chosen) && ZipFileExists(other)) return other;
    return chosen;
  }
  if (FSpanningMode == smSplitting) {
    // In a self-extracting split set the first part takes .exe and the last takes .ZIP, which
    // keeps the two apart. Without advanced naming, a.exe gives a.exe for 0, a.Z02 for 1 and a.ZIP
    // for -1.
    if (volume_number == 0 && sfx) return folder + base + u".exe";
    if (volume_number == -1) return sfx ? folder + base + u".ZIP" : name;
    if (SpanningOptions.AdvancedNaming) {
      return folder + base + u"_" + numbered(volume_number + 1, "%03u") + ext;
    }
    const UnicodeString upper = folder + base + u".Z" + numbered(volume_number + 1, "%02u");
    // Sets made on case-sensitive systems by other tools name their parts
    // in lower case.
    const UnicodeString lower = folder + base + u".z" + numbered(volume_number + 1, "%02u");
    if ((check || FFileMode != kZFOpenCreate) && !ZipFileExists(upper) && ZipFileExists(lower)) {
      return lower;
    }
    return upper;
  }
  return name;
}

void TZFBaseArchiver::OpenVolumeFile(const UnicodeString& name) {
  // The current volume is closed before the next one opens, so the same file can be reopened under
  // another mode.
  FOwnedStream.reset();
  FCompressedStream = nullptr;
  const uint16_t mode = FFileMode == kZFOpenCreate ? static_cast<uint16_t>(fmCreate) : FFileMode;
  // The handler supplies streams for read-only archives alone, and an empty result raises error 12
  // instead of falling back to the file system.
  if (OnOpenVolume && FFileMode == kZFOpenReadOnly) {
    FOwnedStream = OnOpenVolume(this, name);
    if (!FOwnedStream) throw EZFException(12, {name}, 0, this);
  } else try {
    FOwnedStream = std::make_unique<TUtf8FileStream>(name, mode);
  } catch (const std::exception&) {
    // The open may have failed because the folder is missing, so it is created and the open tried
    // once more; a second failure goes to the caller.
    const UnicodeString folder = ZipExtractFilePath(name);
    if (folder.empty() || !ZipForceDirectories(folder)) throw;
    FOwnedStream = std::make_unique<TUtf8FileStream>(name, mode);
  }
  FCompressedStream = FOwnedStream.get();
  FVolumeFileName = name;
  // Records the parts opened besides FileName, without duplicates, when the set is not being
  // created.
  if (FSpanningMode != smNone && FFileMode != kZFOpenCreate && name != FileName &&
      std::find(FReadVolumeNames.begin(), FReadVolumeNames.end(), name) == FReadVolumeNames.end()) {
    FReadVolumeNames.push_back(name);
  }
}

void TZFBaseArchiver::SwitchToVolume(TZFVolumeNumberInfo& volume, bool uncompressing,
                                     const RawByteString& reason) {
  // A negative LastNumber means not known, and must not overwrite a number already learnt.
  if (volume.LastNumber >= 0) FVolumeInfo.LastNumber = volume.LastNumber;
  if (FSpanningMode == smNone || FExternalStream) {
    if (FCompressedStream == nullptr) OpenVolumeFile(FileName);
    FVolumeInfo.Number = volume.Number;
    FVolumeInfo.Kind = volume.Kind;
    return;
  }
  if (FFileMode == kZFOpenCreate && !uncompressing) {
    // The finished volume is closed before the request, so its file is no longer held open while
    // the handler runs.
    FOwnedStream.reset();
    FCompressedStream = nullptr;
    for (;;) {
      UnicodeString name;
      bool cancel = false;
      DoOnRequestBlankVolume(volume.Number, name, cancel, uncompressing, reason);
      if (cancel) throw EZFException(45, 0, this);
      // Read again on each round, since a handler may have changed SpanningOptions. A limit below
      // 1 takes no part in the free-space test.
      const int64_t limit = GetVolumeSize(SpanningOptions, volume);
      if (kAssumedFreeSpace <= 65536 ||
          (FSpanningMode == smSpanning && limit >= 1 && kAssumedFreeSpace < limit)) {
        DoOnDiskFull(volume.Number, name, cancel);
        if (cancel) throw EZFException(45, 0, this);
        continue;
      }
      if (name.empty()) throw EZFException(45, 0, this);
      OpenVolumeFile(name);
      break;
    }
    FVolumeInfo.Number = volume.Number;
    FVolumeInfo.Kind = volume.Kind;
    return;
  }
  // The wanted volume is already open, so its stream is kept along with its position.
  if (FCompressedStream != nullptr && TZFVolumeNumberInfo::SameVolume(FVolumeInfo, volume)) {
    return;
  }
  UnicodeString name;
  bool cancel = false;
  // The last volume is tested first, so one that counts as both first and last is requested as the
  // last.
  if (volume.IsLast()) {
    DoOnRequestLastVolume(name, cancel);
  } else if (volume.IsFirst()) {
    DoOnRequestFirstVolume(name, cancel);
  } else {
    DoOnRequestMiddleVolume(volume.Number, name, cancel);
  }
  // Nobody inserts a disk here: an answer without a part (empty, or naming
  // no file) counts as a cancelled request rather than asking for ever.
  if (cancel || name.empty() || (!ZipFileExists(name) && FFileMode != kZFOpenCreate)) {
    throw EZFException(45, 0, this);
  }
  OpenVolumeFile(name);
  FVolumeInfo.Number = volume.Number;
  FVolumeInfo.Kind = volume.Kind;
}

void TZFBaseArchiver::HostRequestVolume(TZFVolumeNumberInfo& volume, const RawByteString& tag) {
  // Passing true for uncompressing sends the request down the reading path even while an archive
  // is being created.
  SwitchToVolume(volume, true, tag);
}

void TZFBaseArchiver::HostWriteToVolumes(const void* buffer, int64_t count, int64_t keep_together) {
  FUpdater->WriteBufferToVolumes(buffer, count, FVolumeInfo, keep_together, nullptr);
}

void TZFBaseArchiver::HostFinishSpannedSave() {
  if (FVolumeFileName == FileName) return;
  const UnicodeString last = GetVolumeFileName(FileName, -1, false);
  // The volume has to be closed before it can be renamed everywhere, and an older file under the
  // final name is removed first so that it does not block the rename.
  FOwnedStream.reset();
  FCompressedStream = nullptr;
  ZipDeleteFile(last);
  if (!ZipRenameFile(FVolumeFileName, last)) throw EZFException(19, {last}, 0, this);
  const uint16_t mode = FFileMode;
  // In create mode OpenVolumeFile would use fmCreate and empty the volume just renamed, so a
  // read-write mode stands in for this one call.
  FFileMode = fmOpenReadWrite | fmShareDenyNone;
  OpenVolumeFile(last);
  FFileMode = mode;
}

}  // namespace vantorell
