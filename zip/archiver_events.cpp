// The archiver's event dispatchers: each calls its handler when one is set
// and otherwise applies the event's default.
#include "zip/archiver.h"

namespace vantorell {

// Without a handler, cancel keeps the value the caller passed in, so the caller has to initialise
// it. DoOnFileProgress follows the same rule.
void TZFBaseArchiver::DoOnOverallProgress(double progress, TZFProcessOperation operation,
                                          TZFProgressPhase phase, bool& cancel) {
  if (OnOverallProgress) OnOverallProgress(this, progress, operation, phase, cancel);
}

void TZFBaseArchiver::DoOnFileProgress(const UnicodeString& file_name, double progress,
                                       TZFProcessOperation operation, TZFProgressPhase phase,
                                       bool& cancel) {
  if (OnFileProgress) OnFileProgress(this, file_name, progress, operation, phase, cancel);
}

void TZFBaseArchiver::DoOnCopyTempFileProgress(double progress, TZFProgressPhase phase,
                                               bool& cancel) {
  // Unlike the two progress dispatchers above, this one clears cancel first, so a value left from
  // an earlier call cannot be taken for a request to stop.
  cancel = false;
  if (OnCopyTempFileProgress) OnCopyTempFileProgress(this, progress, phase, cancel);
}

void TZFBaseArchiver::DoOnConfirmOverwrite(const UnicodeString& source_file_name,
                                           UnicodeString& dest_file_name, bool& confirm) {
  if (OnConfirmOverwrite) OnConfirmOverwrite(this, source_file_name, dest_file_name, confirm);
}

void TZFBaseArchiver::DoOnConfirmProcessFile(const UnicodeString& file_name,
                                             TZFProcessOperation operation, bool& confirm) {
  // Set before the call, so the answer is yes both without a handler and with one that leaves
  // confirm alone.
  confirm = true;
  if (OnConfirmProcessFile) OnConfirmProcessFile(this, file_name, operation, confirm);
}

void TZFBaseArchiver::DoOnPassword(const UnicodeString& file_name, TPasswordString& new_password,
                                   bool& skip_file) {
  // No default password exists, so a missing handler raises error 67. new_password and skip_file
  // reach the handler as the caller set them.
  if (!OnPassword) throw EZFException(67);
  OnPassword(this, file_name, new_password, skip_file);
}

void TZFBaseArchiver::DoOnProcessFileFailure(const UnicodeString& file_name,
                                             TZFProcessOperation operation, int32_t native_error,
                                             int32_t error_code, const UnicodeString& error_message,
                                             TZFAction& action) {
  // The handler starts from fxaIgnore too, so a failure is ignored unless it picks another action.
  action = fxaIgnore;
  if (OnProcessFileFailure) {
    OnProcessFileFailure(this, file_name, operation, native_error, error_code, error_message,
                         action);
  }
}

void TZFBaseArchiver::DoOnRequestBlankVolume(int32_t volume_number, UnicodeString& volume_file_name,
                                             bool& cancel, bool uncompressing,
                                             const RawByteString& reason) {
  // Volume numbers count from 0 here and from 1 in the handler: for a split set without advanced
  // naming, number 2 proposes a name ending in .Z03 and is reported as 3. A negative number
  // borrows the name of volume 0 and, when it is -1, is reported as 0.
  volume_file_name = GetVolumeFileName(FileName, volume_number < 0 ? 0 : volume_number, false);
  cancel = false;
  if (OnRequestBlankVolume) {
    OnRequestBlankVolume(this, volume_number + 1, volume_file_name, cancel, uncompressing, reason);
  }
}

void TZFBaseArchiver::DoOnRequestFirstVolume(UnicodeString& volume_file_name, bool& cancel) {
  // The check argument is true only without a handler: the default then may settle for an existing
  // file under the alternative name.
  volume_file_name = GetVolumeFileName(FileName, 0, !OnRequestFirstVolume);
  cancel = false;
  if (OnRequestFirstVolume) {
    OnRequestFirstVolume(this, volume_file_name, cancel);
  } else {
    // With nobody to ask, a missing volume counts as cancelled, except while creating, when the
    // file need not exist yet.
    cancel = !ZipFileExists(volume_file_name) && FFileMode != kZFOpenCreate;
  }
}

void TZFBaseArchiver::DoOnRequestLastVolume(UnicodeString& volume_file_name, bool& cancel) {
  // The number -1 stands for the last volume, whose position in the set need not be known.
  volume_file_name = GetVolumeFileName(FileName, -1, true);
  cancel = false;
  if (OnRequestLastVolume) {
    OnRequestLastVolume(this, volume_file_name, cancel);
  } else {
    cancel = !ZipFileExists(volume_file_name) && FFileMode != kZFOpenCreate;
  }
}

void TZFBaseArchiver::DoOnRequestMiddleVolume(int32_t volume_number,
                                              UnicodeString& volume_file_name, bool& cancel) {
  volume_file_name = GetVolumeFileName(FileName, volume_number, !OnRequestMiddleVolume);
  cancel = false;
  if (OnRequestMiddleVolume) {
    // The handler gets the one-based number, while the proposed name was built from the zero-based
    // one.
    OnRequestMiddleVolume(this, volume_number + 1, volume_file_name, cancel);
  } else {
    cancel = !ZipFileExists(volume_file_name) && FFileMode != kZFOpenCreate;
  }
}

void TZFBaseArchiver::DoOnDiskFull(int32_t volume_number, const UnicodeString& volume_file_name,
                                   bool& cancel) {
  cancel = false;
  // SwitchToVolume asks again after a return without cancel, so a missing handler has to raise;
  // otherwise nothing would end that loop.
  if (!OnDiskFull) throw EZFException(66);
  OnDiskFull(this, volume_number + 1, volume_file_name, cancel);
}

void TZFBaseArchiver::DoOnStoreFile(UnicodeString& file_name, uint32_t& file_attr,
                                    RawByteString& comment,
                                    const UnicodeString& original_file_name) {
  if (OnStoreFile) OnStoreFile(this, file_name, file_attr, comment, original_file_name);
}

bool TZFBaseArchiver::DoOnExtractFile(UnicodeString& file_name, uint32_t& file_attr,
                                      const RawByteString& comment) {
  // Without a handler the answer is true; otherwise the handler's result is passed on unchanged.
  if (!OnExtractFile) return true;
  return OnExtractFile(this, file_name, file_attr, comment);
}

void TZFBaseArchiver::DoOnFileExtracted(const UnicodeString& file_name,
                                        const RawByteString& comment) {
  if (OnFileExtracted) OnFileExtracted(this, file_name, comment);
}

// Both opening paths call this last, after FActive is set, so the handler sees an archive that is
// already open.
void TZFBaseArchiver::DoAfterOpen() {
  if (AfterOpen) AfterOpen(this);
}

}  // namespace vantorell
