/*
 * Opens an archive by looking for the end record on its last volume, decides from that record
 * whether the archive is split, and then loads the directory. The search creates the directory
 * manager that LoadDirectory works on, so it has to come first. For item reading, BeginRun decides
 * whether ItemInput may hand out a read-ahead view, and EndRun drops that view with the writer and
 * folder. The buffers and the inflater stay for later runs.
 */
#include "zip/archive_reader.h"

#include "system/confined_folder.h"
#include "system/package_extraction.h"
#include "zip/archiver.h"
#include "zip/engine_helpers.h"
#include "zip/read_ahead.h"
#include "zip/zlib_glue.h"

namespace vantorell {

TZFArchiveReader::TZFArchiveReader(TZFBaseArchiver& archiver) : FArchiver(archiver) {}
TZFArchiveReader::~TZFArchiveReader() = default;

void TZFArchiveReader::OpenExisting() {
  TZFBaseArchiver& a = FArchiver;
  a.FSpanningMode = smNone;
  a.FVolumeInfo.InitVolume();
  if (a.IsSFXFileName(a.FileName)) {
    OpenSFXArchive();
  } else {
    OpenArchiveFile("OpenArchive");
  }
  LoadDirectory();
}

void TZFArchiveReader::LoadDirectory() {
  TZFBaseArchiver& a = FArchiver;
  // An archive without its end record is repaired only when repairs are
  // wanted (a caller that takes archives as they arrive wants none).
  if (!a.FDirManager->EndRecordFound && !a.FRepairOnLoad) throw EZFException(48, 0, &a);
  a.FDirManager->AllowRebuild = a.FRepairOnLoad;
  a.FDirManager->KeepExtraFields = !a.FReadOnlyDirectory;
  a.FDirManager->LoadDir();
}

void TZFArchiveReader::OpenArchiveFile(const RawByteString& reason) {
  TZFBaseArchiver& a = FArchiver;
  const bool repair = a.FRepairOnLoad;
  a.FRepairOnLoad = false;
  try {
    do {
      // The old manager was built on the stream of the volume opened before, so it goes before
      // SwitchToVolume changes volumes.
      a.FDirManager.reset();
      a.FVolumeInfo.SetLast(true);
      a.SwitchToVolume(a.FVolumeInfo, true, reason);
      a.FDirManager = std::make_unique<TZFDirManager>(a.FCompressedStream, false, &a);
      a.FDirManager->HasEndRecord();
      DetectSpanningMode();
    } while (!a.FDirManager->EndRecordFound && a.FSpanningMode != smNone);
  } catch (...) {
    // LoadDirectory reads this setting to choose between repair and error 48, so it is restored on
    // the failing path too.
    a.FRepairOnLoad = repair;
    throw;
  }
  a.FRepairOnLoad = repair;
}

void TZFArchiveReader::OpenSFXArchive() {
  TZFBaseArchiver& a = FArchiver;
  OpenArchiveFile("OpenSFXArchive");
  if (a.FDirManager->EndRecordFound) return;
  if (a.FSpanningMode == smSplitting) {
    const UnicodeString last = a.GetVolumeFileName(a.FileName, -1, false);
    if (ZipFileExists(last)) {
      a.FVolumeInfo.InitVolume();
      a.OpenVolumeFile(last);
    }
  }
  a.FSpanningMode = smNone;
  OpenArchiveFile("OpenArchive3");
}

void TZFArchiveReader::DetectSpanningMode() {
  TZFBaseArchiver& a = FArchiver;
  if (!a.FDirManager->EndRecordFound || a.FDirManager->EndRecord.diskNumber == 0) {
    a.FSpanningMode = smNone;
    return;
  }
  const int32_t disk = a.FDirManager->EndRecord.diskNumber;
  a.FSpanningMode = smSplitting;
  a.FVolumeInfo.LastNumber = disk;
  // The part before the last one proves the naming scheme: with disk number 4, part 3 is looked
  // for, first under the current scheme and then under the other. If neither name exists, the
  // second flip restores the caller's scheme, and a name containing .exe is taken as a single
  // file.
  if (ZipFileExists(a.GetVolumeFileName(a.FileName, disk - 1, true))) return;
  a.SpanningOptions.AdvancedNaming = !a.SpanningOptions.AdvancedNaming;
  if (ZipFileExists(a.GetVolumeFileName(a.FileName, disk - 1, true))) return;
  a.SpanningOptions.AdvancedNaming = !a.SpanningOptions.AdvancedNaming;
  a.FSpanningMode =
      ZipLowerCase(a.FileName).find(u".exe") != UnicodeString::npos ? smNone : smSplitting;
}

void TZFArchiveReader::BeginRun(bool reading) {
  FExtractWritten = false;
  FReadAhead.reset();
  FReadAheadAllowed = reading;
}

void TZFArchiveReader::EndRun() {
  // Files of a run that an exception ended are flushed all the same.
  if (FExtractWritten && FWriter) FWriter->Flush();
  FExtractWritten = false;
  FWriter.reset();
  FExtractCursor.reset();
  FExtractFolder.reset();
  FReadAheadAllowed = false;
  FReadAhead.reset();
}

bool TZFArchiveReader::FlushExtracted() {
  if (!FExtractWritten || !FWriter) return true;
  // Cleared before the flush, so that EndRun does not flush a second time, even when this flush
  // fails.
  FExtractWritten = false;
  return FWriter->Flush();
}

TStream& TZFArchiveReader::ItemInput() {
  TStream* archive = FArchiver.FCompressedStream;
  if (FArchiver.FSpanningMode != smNone || archive == nullptr || !FReadAheadAllowed) {
    return *archive;
  }
  // The view is kept from item to item and made again only when the archive stream is a different
  // object.
  if (!FReadAhead || FReadAhead->Source() != archive) {
    FReadAhead = std::make_unique<TZFReadAhead>(*archive);
  }
  return *FReadAhead;
}

void TZFArchiveReader::ReserveBuffers(size_t chunk) {
  // Buffers only grow, and growing may move them, so pointers into them must be taken after this
  // call.
  if (FReadBuffer.size() < chunk) FReadBuffer.resize(chunk);
  if (FOutputBuffer.size() < chunk) FOutputBuffer.resize(chunk);
}

TZFInflater* TZFArchiveReader::ResetInflater() {
  try {
    if (!FInflater) FInflater = std::make_unique<TZFInflater>();
    FInflater->Reset();
  } catch (const EZlibError&) {
    // An inflater whose setup or reset failed is dropped, so the next item starts with a new one.
    FInflater.reset();
    return nullptr;
  }
  return FInflater.get();
}

}  // namespace vantorell
