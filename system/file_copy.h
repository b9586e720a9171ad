#pragma once
// The system's one general file copy (FileCopy: copy one file to another,
// or compare two, block by block, with open retries, digests of the source
// and progress), the restore of a file's security string and extended
// attributes from a metadata record stream, and the reading of a file's
// extended attributes for the attribute list of the file layer.
//
// Everything runs in the calling thread; any thread may call. In the main
// thread FileCopy keeps the application's pending work flowing while it
// waits between open attempts (and between blocks when asked).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/combiners.h"
#include "foundation/password_string.h"
#include "foundation/stream.h"
#include "foundation/types.h"
#include "system/file_object.h"
#include "system/system_hooks.h"

namespace vantorell {

// FileCopy's own result codes beside the Windows error codes of an open or
// a transfer that failed.
enum : int32_t {
  kFileCopyOk = 0,
  kFileCopyVxUnpackFailed = 1,
  kFileCopyWriteFault = 29,
  kFileCopyReadFault = 30,
  kFileCopyCanceled = 32766,
  kFileCopyVerifyMismatch = 32767,
};

// The restored bytes of a Vx-packed side, made by the Vx module.
class TVxUnpackView {
 public:
  virtual ~TVxUnpackView() = default;
  // Freeing the view checks nothing more (the copy has its own verdict).
  virtual TStream& Stream() = 0;
  // Reads the rest of the packed data and checks its stored digest; raises
  // on a mismatch.
  virtual void EnsureVerified() = 0;
};

// Called for every block with the bytes done before it and the total;
// false cancels the copy.
using TFileCopyProgress = bool (*)(const UnicodeString& source, int64_t done, int64_t total,
                                   void* data);

struct TFileCopyOptions {
  // Open the existing destination for writing and go on at its end (create
  // it when it cannot be opened so).
  bool Append = false;
  // Never ask the user and never show a message.
  bool NoQuestions = false;
  // In the main thread, let the application do its pending work after
  // every block.
  bool ProcessMessages = false;
  // Share mode of the opens for reading.
  bool DenyWrite = false;
  // Password of a Vx-packed side.
  TPasswordString Password;
  // Compare source and destination instead of copying.
  bool Compare = false;
  // Slice digests: one 16-byte MD5 per SliceSize bytes (at least 512) into
  // SliceDigests, emptied when the copy stops early.
  int64_t SliceSize = 0;
  TDBByteArray* SliceDigests = nullptr;
  // With SingleDigest, one digest of the whole source into Digest instead
  // (MD5, or SHA-256 with UseSHA256), its size into DigestSize.
  bool SingleDigest = false;
  std::vector<uint8_t>* Digest = nullptr;
  bool UseSHA256 = false;
  int32_t* DigestSize = nullptr;
  // Receives the SHA-256 of the whole source as 64 lower-case hex digits.
  RawByteString* SHA256Text = nullptr;
  // Receives the number of bytes to be read.
  int64_t* SourceSize = nullptr;
  TFileCopyProgress Progress = nullptr;
  void* ProgressData = nullptr;
  // Retries of the opening, 250 ms apart, shared by source and destination.
  int32_t Attempts = 0;
  // Read this stream (from position 0) instead of the source file.
  TStream* SourceStream = nullptr;
  // Bit 0: the destination is Vx-packed whatever its name; bit 1: never
  // unpack on the fly.
  uint32_t Flags = 0;
  TVxPasswordCallback PasswordCallback;
  // Source and destination are paths beneath this folder, resolved through
  // it (see TConfinedFolder); a way that leads out fails as access denied.
  const TConfinedFolder* Folder = nullptr;
};

// Copies (or compares) Source to Destination; an empty destination only
// reads the source (for its digests). 0 on success; else the Windows code
// of a failed open or transfer, 29 write fault, 30 read fault, 32,766
// cancelled, 32,767 verify mismatch (also for any failure while unpacking),
// 1 a Vx-packed side that cannot be unpacked. The source is opened with a
// shared lock, so a writer's exclusive lock holds the copy back (retried
// Attempts times). A copy is a final file (TFinalFile): it takes the
// destination's name only when complete, with the source's modification
// and access times and the source's permission bits less the umask; a copy
// that fails or is cancelled leaves the old destination (or none) as it
// was. Only Append writes the destination in place. SoftException "FileCopy: Source=Dest=<source>"
// when both name the same file; other exceptions pass on unless unpacking was in use.
int32_t FileCopy(const UnicodeString& source, const UnicodeString& destination,
                 const TFileCopyOptions& options = TFileCopyOptions());

// Applies what a metadata record stream carries for one file: the security
// string ("L", with restore_security) and the extended attributes ("N" name,
// "A" value, with restore_xattrs; the file's other attributes, except
// "system." ones and "ug.archive_bit", are removed once the stream held
// any). Digest records ("5") are verified. With a status record nothing is
// applied: the status receives the parsed security and the attributes.
// apply_mode amUntrusted is for metadata from outside (uploaded packages):
// links are never followed, set-user-id and set-group-id bits are dropped,
// "security." and "trusted." attributes are left alone. With a descriptor
// (fd >= 0, the caller's, left open) the open file is changed instead of
// the file Path names (Path then only names it in messages). A stream that
// cannot be read raises SoftException "Error <reason> applying MetaStream
// for <path>".
void RestoreFileMetadataFromStream(TStream* stream, const UnicodeString& path, bool restore_xattrs,
                                   bool restore_security, tMacFileStat* status = nullptr,
                                   uint32_t apply_mode = amDefault, int fd = -1);

// The attribute names of Path, not following a symbolic link, without the
// "system." ones; their number (0 when nothing could be read).
int32_t ListXAttrNames(const RawByteString& path, std::vector<RawByteString>& names);
// The value of one attribute, not following a symbolic link, as a memory
// stream positioned at 0 (empty for an empty value); null when it cannot be
// read.
std::unique_ptr<TMemoryStream> ReadXAttrValue(const RawByteString& path, const RawByteString& name);

}  // namespace vantorell
