// The archiver's construction, properties, guards and the disk-full-aware
// buffer writer.
#include "zip/archiver.h"

#include <cmath>

#include "foundation/checkpoints.h"
#include "foundation/exception_report.h"
#include "foundation/utf8_file_stream.h"
#include "system/confined_folder.h"
#include "system/host_utils.h"
#include "zip/archive_reader.h"
#include "zip/archive_updater.h"

namespace vantorell {

// Keeps an archiver's settings in step with the archive it has open. Level, mode and method change
// together, the spanning mode is refused while the archive is open, and a switch to or from memory
// closes and reopens it. The guards throw numbered errors and read the transaction depth in
// FUpdater to tell whether a change is allowed. One recursive mutex, created on first use, serves
// the whole process, so a thread may lock it again but must unlock it as often.
std::recursive_mutex& ArchiverLock() {
  static std::recursive_mutex lock;
  return lock;
}

TZFBaseArchiver::TZFBaseArchiver(TZFComponent* owner)
    : TZFComponent(owner),
      FReader(std::make_unique<TZFArchiveReader>(*this)),
      FUpdater(std::make_unique<TZFArchiveUpdater>(*this)) {
  // During base construction the virtual SelectCompressionMethod resolves to the version here,
  // even for a TZipArchiver, so the method is 0xFFFF until that class's constructor selects again.
  SetCompressionLevel(clFastest);
  TempDir = GetTempPath();
}

TZFBaseArchiver::~TZFBaseArchiver() {
  try {
    // Runs in the body because FReader and FUpdater are destroyed only after it.
    CloseArchive();
  } catch (const std::exception&) {
    // A destructor cannot report; the archive was closed as far as it could be.
  }
}

int32_t TZFBaseArchiver::UpdateCount() const { return FUpdater->FUpdateCount; }

void TZFBaseArchiver::SetDeflatedAhead(const TZFDeflateAhead* data) {
  FUpdater->FDeflatedAhead = data;
}

void TZFBaseArchiver::SetPassword(const TPasswordString& value) { FPassword = value; }

void TZFBaseArchiver::SelectCompressionMethod() { FCompressionMethod = 0xFFFF; }

void TZFBaseArchiver::SetCompressionLevel(TZFCompressionLevel level) {
  FCompressionLevel = level;
  FCompressionMode = ModeForLevel(level);
  SelectCompressionMethod();
}

void TZFBaseArchiver::SetCompressionMode(uint8_t mode) {
  // Checked before anything is assigned, so a rejected mode such as 10 leaves the old settings
  // intact.
  if (mode > 9) throw EZFException(5, 0, this);
  FCompressionMode = mode;
  FCompressionLevel = LevelForMode(mode);
  SelectCompressionMethod();
}

void TZFBaseArchiver::SetActive(bool value) {
  if (value == FActive) return;
  if (value) {
    OpenArchive();
  } else {
    CloseArchive();
  }
}

void TZFBaseArchiver::SetInMemory(bool value) {
  if (value == FInMemory) return;
  if (FActive && FInMemory) {
    if (ZipExtractFileName(FileName).empty()) throw EZFException(29, 0, this);
    {
      // The inner block ends the file stream's life before the archive is reopened from that same
      // file.
      TUtf8FileStream file(FileName, fmCreate);
      FCompressedStream->SetPosition(0);
      file.CopyFrom(*FCompressedStream, FCompressedStream->GetSize());
    }
    CloseArchive();
    // Must precede OpenArchive, so that the reopening already sees the new setting.
    FInMemory = false;
    OpenArchive();
  } else if (FActive) {
    CloseArchive();
    FInMemory = true;
    OpenArchive();
  }
  FInMemory = value;
}

void TZFBaseArchiver::SetSpanningMode(TZFSpanningMode mode) {
  if (mode == FSpanningMode) return;
  if (FActive) throw EZFException("Cannot set spanning mode on open archive");
  FSpanningMode = mode;
}

UnicodeString TZFBaseArchiver::GetCurrentVersion() const { return u"6.50 "; }

RawByteString TZFBaseArchiver::GetComment() const {
  return FActive && FDirManager ? FDirManager->ArchiveComment : RawByteString();
}

void TZFBaseArchiver::SetComment(const RawByteString& comment) {
  CheckActive();
  CheckSpannedModification();
  FDirManager->ArchiveComment = comment;
  // Inside an update the comment only waits in the directory manager; outside one, an unspanned
  // archive has its directory saved at once.
  if (FUpdater->FUpdateCount == 0 && FSpanningMode == smNone) FDirManager->SaveDir(false);
}

bool TZFBaseArchiver::IsEncrypted() {
  if (FActive && FDirManager && FDirManager->Items.Count() > 0) {
    // Only the first entry is asked, so a mixed archive is judged by it; with no entries or a
    // closed archive, the password decides.
    return FDirManager->Items.Items(0).IsEncrypted();
  }
  return !FPassword.IsEmpty();
}

bool TZFBaseArchiver::Exists() const { return ZipFileExists(FileName); }

int64_t TZFBaseArchiver::GetSize() {
  CheckActive();
  return FCompressedStream->GetSize();
}

int32_t TZFBaseArchiver::GetFileCount() {
  CheckActive();
  int32_t folders = 0;
  const TZFDirArray& items = FDirManager->Items;
  for (int32_t i = 0; i < items.Count(); ++i) {
    if (items.Items(i).IsFolder()) ++folders;
  }
  return items.Count() - folders;
}

void TZFBaseArchiver::CheckActive() const {
  if (!FActive) throw EZFException(13, 0, this);
}

void TZFBaseArchiver::CheckNotInUpdate() const {
  if (FUpdater->FUpdateCount > 0) throw EZFException(26, 0, this);
}

void TZFBaseArchiver::CheckSpannedModification() const {
  // An open update, an empty directory or smNone each lets the change through.
  if (FUpdater->FUpdateCount == 0 && FDirManager && FDirManager->Items.Count() > 0 &&
      FSpanningMode != smNone) {
    throw EZFException(52, 0, this);
  }
}

void TZFBaseArchiver::LockArchiver() { ArchiverLock().lock(); }
void TZFBaseArchiver::UnlockArchiver() { ArchiverLock().unlock(); }

bool TZFBaseArchiver::WriteBufferToStream(TStream& stream, const void* buffer, int64_t count) {
  try {
    for (;;) {
      const int64_t written = stream.Write(buffer, count);
      if (written == count) return true;
      bool cancel = false;
      try {
        DoOnDiskFull(0, FileName, cancel);
      } catch (const std::exception&) {
        // A throwing handler counts as a cancel, which includes the default's error 66 when no
        // handler is set.
        cancel = true;
      }
      if (cancel) {
        FCancel = true;
        return false;
      }
      // Back to where the write started, for the whole buffer again.
      if (written > 0) stream.Seek(-written, TSeekOrigin::soCurrent);
    }
  } catch (const std::exception& e) {
    if (GetThreadTrace()) {
      WriteThreadTrace("Error writing to stream: " + ExceptionMessage(e));
      WriteExceptionReport(e, "Writing to stream");
    }
    // A stream exception also gives false, but FCancel is not set here, which tells it from a
    // cancel.
    return false;
  }
}

TZipArchiver::TZipArchiver(TZFComponent* owner) : TZFBaseArchiver(owner) {
  FStandardSignatures = true;
  Zip64Mode = zmDisabled;
  SelectCompressionMethod();
}

void TZipArchiver::SetPassword(const TPasswordString& value) { FPassword = value; }

// ZIP method 8 is deflate and 0 is stored, so mode 0 means no compression.
void TZipArchiver::SelectCompressionMethod() { FCompressionMethod = FCompressionMode > 0 ? 8 : 0; }

}  // namespace vantorell
