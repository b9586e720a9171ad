/*
 * Copies a file or stream, compares two files block by block, or only reads a source for its
 * digests, and also applies stored metadata records and reads extended attributes. FileCopy builds
 * one TFileCopyRun per call, whose Body opens the source, then the destination, then an unpacking
 * view where just one side of a comparison is packed, and after that moves blocks and completes.
 * Expected failures leave the run as a TStop carrying the result code, and Run frees everything
 * before it returns or rethrows. A new copy goes through a TFinalFile that gets its name at the
 * end, while appending writes straight into the destination. The metadata and attribute functions
 * keep no state between calls.
 */
#include "system/file_copy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/application.h"
#include "foundation/checkpoints.h"
#include "foundation/descriptor_io.h"
#include "foundation/digest_hooks.h"
#include "foundation/error_text.h"
#include "foundation/final_file.h"
#include "foundation/last_error.h"
#include "foundation/path_utils.h"
#include "foundation/process.h"
#include "foundation/record_streams.h"
#include "foundation/user_messages.h"
#include "system/path_cleanup.h"
#include "system/responsive_wait.h"
#include "system/system_hooks.h"

namespace vantorell {
namespace {

// Upper bound of one read when no digest decides the block size: with full reads, 3,000,000 bytes
// arrive as 1048576, 1048576 and 902848.
constexpr int64_t kPlainBlock = 1048576;
constexpr int64_t kDigestBlock = 102400;
constexpr int kEmptyReadLimit = 10;

void Trace(const RawByteString& line) {
  if (GetThreadTrace()) WriteThreadTrace(line);
}

void ProcessMessagesInMainThread() {
  // Off the main thread this does nothing, so the copy code can call it from whatever thread it
  // runs on.
  if (!IsMainThread()) return;
  if (TRkCustomApplication* app = Application.load()) app->ProcessMessages();
}

bool HasVxExtension(const UnicodeString& path) {
  const size_t slash = path.rfind(u'/');
  const size_t dot = path.rfind(u'.');
  // A dot before the last slash belongs to a folder name: "/a.vx/data" is not a match, while
  // "/a/B.VX" is, because the extension is lowered first (A to Z only).
  if (dot == UnicodeString::npos || (slash != UnicodeString::npos && dot < slash)) return false;
  UnicodeString ext = path.substr(dot);
  for (auto& c : ext) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  return ext == u".vx";
}

bool IsVxStreamObject(TStream* stream) {
  const char* name = stream->ClassName();
  // The class name must match exactly, so a derived class that reports another name is not
  // recognised. A caller's stream of one of these classes turns unpacking off in OpenSource.
  for (const char* vx : {"TVxStream", "TVxWriteStream", "TDeVxStream", "TDeVxReadStream"}) {
    if (std::strcmp(name, vx) == 0) return true;
  }
  return false;
}

// The file's last error, else the thread's, else fallback.
int32_t ErrorOf(tRkFile* file, int32_t fallback) {
  // The file may be null, as it is for a stream source or a copy through final_; then the thread's
  // last error decides.
  if (file && file->LastError != 0) return static_cast<int32_t>(file->LastError);
  if (const uint32_t code = GetLastError(); code != 0) return static_cast<int32_t>(code);
  return fallback;
}

RawByteString LowerHex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  RawByteString hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High half first: byte 0x3F gives "3f", so a 32-byte digest becomes 64 characters.
    hex += kDigits[data[i] >> 4];
    hex += kDigits[data[i] & 15];
  }
  return hex;
}

// Raised inside a run to leave it with a result (not an error of the run).
struct TStop {
  int32_t result;
};

// One object serves one Run. Between the steps the members tell which way data flows: a set
// source_stream_ or dest_stream_ takes precedence over src_ or dst_, and a set final_ over dst_
// for writing.
class TFileCopyRun {
 public:
  TFileCopyRun(const UnicodeString& source, const UnicodeString& destination,
               const TFileCopyOptions& options)
      : source_(source), destination_(destination), o_(options) {}

  int32_t Run() {
    int32_t result;
    try {
      result = Body();
    } catch (const TStop& stop) {
      // The handler for TStop has to come before the general one, which would otherwise rethrow an
      // ordinary result code to the caller.
      result = stop.result;
      CleanUp(true);
      return Finish(result);
    } catch (...) {
      CP("RKFCEXC");
      // While a packed side is being unpacked, an exception means that the comparison could not be
      // confirmed, so the caller gets a mismatch as the result. In other runs the exception goes
      // on to the caller after the clean-up.
      const bool unpacking = unpacking_;
      CleanUp(true);
      if (unpacking) return Finish(kFileCopyVerifyMismatch);
      throw;
    }
    CleanUp(false);
    return Finish(result);
  }

 private:
  int32_t Finish(int32_t result) {
    CP("RKFC120");
    Trace(RawByteString(o_.Compare ? "Compared " : "Copied ") + A(source_) + " -> " +
          A(destination_) + ": " + std::to_string(result));
    CP("RKFCX");
    return result;
  }

  // With neither Compare nor a destination the run just reads, which serves callers that want
  // digests or progress; CopyBlocks then counts each block as written.
  bool Copying() const { return !o_.Compare && !destination_.empty(); }

  int64_t ReadSource(uint8_t* buffer, int64_t count) {
    if (source_stream_) return source_stream_->Read(buffer, count);
    // Cleared before the read so that ErrorOf cannot report an error left by an earlier call. The
    // narrowing of count is covered by the INT32_MAX check in PrepareBlocks.
    src_->LastError = 0;
    return src_->Read(buffer, static_cast<int32_t>(count));
  }

  int64_t ReadDestination(uint8_t* buffer, int64_t count) {
    if (dest_stream_) return dest_stream_->Read(buffer, count);
    dst_->LastError = 0;
    return dst_->Read(buffer, static_cast<int32_t>(count));
  }

  // Opens with retries from the shared budget; false when it is used up.
  bool OpenWithRetries(const std::function<bool()>& open) {
    // The first try is free and each further one costs an attempt. Source and destination draw on
    // the same count: with Attempts 3 and two retries for the source, one retry is left for the
    // destination.
    while (!open()) {
      if (attempts_ <= 0) return false;
      ProcessMessagesInMainThread();
      // A stopping service does not wait out the retries.
      if (WaitForStopEvent(250)) {
        attempts_ = 0;
        return false;
      }
      ProcessMessagesInMainThread();
      --attempts_;
    }
    return true;
  }

  int32_t Body() {
    CP("RKFC00");
    attempts_ = o_.Attempts;
    const bool source_packed = OpenSource();
    OpenDestination();
    CP("RKFC30");
    if (unpacking_) OpenUnpacking(source_packed);
    // Must come after OpenUnpacking: for a packed source this is the size of the unpacked stream,
    // and the block loop and the percentages count in unpacked bytes.
    const int64_t total = source_stream_ ? source_stream_->GetSize() : src_->GetSize();
    if (o_.SourceSize) *o_.SourceSize = total;
    const int64_t block = PrepareBlocks(total);
    CopyBlocks(total, block);
    CP("RKFC100");
    Complete();
    CP("RKFC104");
    return kFileCopyOk;
  }

  // Sets up and opens the source; whether it is the packed side.
  bool OpenSource() {
    if (o_.SourceStream) {
      // The caller's stream is read from its start wherever it stood. It is borrowed: CleanUp does
      // not free it.
      o_.SourceStream->SetPosition(0);
      source_stream_ = o_.SourceStream;
    } else {
      src_ = std::make_unique<tMacintoshFile>();
      src_->SetName(RemoveDoubleSeparators(
          o_.Folder ? JoinWithSeparator(o_.Folder->Path(), source_, "/") : source_));
    }
    // Unpacking: exactly one side packed.
    bool source_packed = false;
    if (o_.Compare) {
      source_packed = HasVxExtension(source_);
      // Flag bit 1 declares the destination packed whatever its name, and bit 2 turns unpacking
      // off. "a.txt" against "a.txt.vx" unpacks the destination, while two ".vx" files are
      // compared as raw bytes.
      const bool dest_packed = (o_.Flags & 1) != 0 || HasVxExtension(destination_);
      unpacking_ = source_packed != dest_packed && (o_.Flags & 2) == 0 &&
                   (!o_.SourceStream || !IsVxStreamObject(o_.SourceStream));
    }
    CP("RKFC20");
    if (src_ && !OpenWithRetries([&] {
          if (o_.Folder) return src_->OpenReadBeneath(*o_.Folder, source_);
          return src_->OpenRead(o_.DenyWrite);
        })) {
      const int32_t code = ErrorOf(src_.get(), ERROR_ACCESS_DENIED);
      Trace("Error " + std::to_string(code) + " opening " + A(source_));
      throw TStop{code};
    }
    // The status of the file that is read (its times go to the copy).
    if (src_ && !o_.Compare) src_stat_ = src_->GetStat(false, false, false);
    // Retries that succeeded in the end may have left an error behind, which ErrorOf would
    // otherwise report for the destination.
    SetLastError(0);
    return source_packed;
  }

  // Opens the file compared with, appended to or written (none without a
  // destination).
  void OpenDestination() {
    if (destination_.empty()) return;
    const bool opened = OpenWithRetries([&] {
      // The lambda runs once per try, so a fresh file object replaces the one whose opening
      // failed.
      if (o_.Compare) {
        dst_ = std::make_unique<tMacintoshFile>();
        dst_->SetName(RemoveDoubleSeparators(destination_));
        return dst_->OpenRead(o_.DenyWrite);
      }
      if (o_.Append) {
        dst_ = std::make_unique<tMacintoshFile>();
        dst_->SetName(RemoveDoubleSeparators(destination_));
        if (dst_->OpenWrite() && dst_->Seek(dst_->GetSize())) return true;
        if (dst_->Rewrite()) return true;
        dest_error_ = static_cast<int32_t>(dst_->LastError);
        return false;
      }
      return CreateFinalDestination();
    });
    if (!opened) {
      // The code kept in dest_error_ goes first, because a failed CreateFinalDestination leaves
      // neither final_ nor dst_ to ask.
      const int32_t code =
          dest_error_ != 0 ? dest_error_ : ErrorOf(dst_.get(), ERROR_ACCESS_DENIED);
      Trace("Error " + std::to_string(code) + " opening " + A(destination_));
      throw TStop{code};
    }
  }

  // The digests asked for started and the buffers made; the block size.
  int64_t PrepareBlocks(int64_t total) {
    slices_ = !o_.SingleDigest && o_.SliceDigests;
    single_ = o_.SingleDigest && o_.Digest;
    sha_ = o_.SHA256Text || o_.UseSHA256;
    int64_t block = std::min(kPlainBlock, total);
    int32_t digest_size = 0;
    if (slices_) {
      // Here a block is one slice and is not cut to the source size, so the buffer has the full
      // slice size even for a small file.
      block = o_.SliceSize;
      digest_size = 16;
      const int64_t count = digests::CalcETagSliceCount(total, o_.SliceSize);
      o_.SliceDigests->SetTotal(16 * count);
    } else if (single_) {
      block = std::min(kDigestBlock, total);
      digest_size = o_.UseSHA256 ? 32 : 16;
      // The caller's digest gets its full length now and its value in Complete. For MD5 it holds
      // the preset value until then, which is also what a stopped run leaves.
      o_.Digest->assign(digest_size, 0);
      if (!o_.UseSHA256) {
        TETagDigest preset;
        digests::PresetDigest(preset);
        std::copy(preset.begin(), preset.end(), o_.Digest->begin());
        digests::MD5Init(md5_);
      }
    }
    if (o_.DigestSize) *o_.DigestSize = digest_size;
    if (sha_) digests::SHA256Init(sha256_);
    // A negative size, a zero slice size for a source with data, or a block that does not fit the
    // 32-bit read counts ends the run here. An empty source passes with block 0.
    if (block < 0 || (block == 0 && total > 0) || block > INT32_MAX) {
      throw SoftException("RkFileCopy: BufSize<=0, Src=" + A(source_) +
                          ", Dest=" + A(destination_));
    }
    // At least one byte, so that an empty source still has a valid buffer. The contents start
    // uninitialised; just the bytes that a read delivered may be used.
    buffer_ = std::make_unique_for_overwrite<uint8_t[]>(std::max<int64_t>(block, 1));
    if (o_.Compare)
      compare_ = std::make_unique_for_overwrite<uint8_t[]>(std::max<int64_t>(block, 1));
    return block;
  }

  // Reads the source block by block into the digests and the copy or the
  // comparison.
  void CopyBlocks(int64_t total, int64_t block) {
    int64_t done = 0, last_read = 0, last_written = 0, slot = 0;
    int empty_reads = 0;
    while (done < total && last_read == last_written) {
      CP("RKFC50");
      // Reset for each read, because ErrorOf and SourceDeliversNothing take the thread's last
      // error as the reason for what this read returned.
      SetLastError(0);
      const int64_t n = ReadSource(buffer_.get(), std::min(block, total - done));
      if (n == 0) {
        if (++empty_reads >= kEmptyReadLimit) {
          SourceDeliversNothing(block);
          break;
        }
        SleepResponsive(100);
      } else if (n < 0) {
        const int32_t code = ErrorOf(src_.get(), kFileCopyReadFault);
        Trace("Error " + std::to_string(code) + " reading " + A(source_));
        if (!o_.NoQuestions) {
          ShowUserMessage("Error " + std::to_string(code) + " reading " + A(source_) + ": " +
                          FormatErrorCodeText(code));
        }
        throw TStop{code};
      }
      last_read = n;
      if (n > 0) {
        if (slices_) {
          // Each read with data fills the next 16-byte slot, so the third digest lands at offset
          // 32.
          digests::CalcETag(buffer_.get(), static_cast<int32_t>(n),
                            o_.SliceDigests->AccessData(16 * slot++, 16));
        } else if (single_ && !o_.UseSHA256) {
          digests::MD5UpdateBuffer(md5_, buffer_.get(), static_cast<int32_t>(n));
        }
        if (sha_) digests::SHA256Update(sha256_, buffer_.get(), static_cast<int32_t>(n));
      }
      // Called after empty reads too, so the user can cancel while the source is silent. The count
      // passed is what was finished before this block.
      if (o_.Progress && !o_.Progress(source_, done, total, o_.ProgressData)) {
        Trace("Canceled copying " + A(source_));
        throw TStop{kFileCopyCanceled};
      }
      if (o_.ProcessMessages) ProcessMessagesInMainThread();
      if (n == 0) continue;
      if (total > 0) {
        // The percentage is taken at the middle of the block: two blocks of 1048576 bytes in a
        // 2097152-byte file show 25% and then 75%.
        CP((o_.Compare ? "Verifying " : "Copying ") + std::to_string((done + n / 2) * 100 / total) +
           "%");
      }
      if (Copying()) {
        last_written = WriteBlock(n, done);
      } else if (o_.Compare) {
        last_written = CompareBlock(n, done);
      } else {
        last_written = n;
      }
      done += n;
      CP("RKFC99");
    }
  }

  // The copy put in place with the source's status, the digests ended, an
  // unpacked comparison's digest checked.
  void Complete() {
    if (Copying() && final_) {
      CommitFinalDestination();
    } else if (Copying() && src_stat_) {
      dst_->SetAttr(src_stat_.get(), 97, true);
    }
    CP("RKFC101");
    // The SHA-256 state is ended once and serves both outputs, the hex text and, when chosen for
    // the single digest, the raw 32 bytes.
    if (sha_) {
      TSHA256Digest digest;
      digests::SHA256Final(sha256_, digest);
      if (o_.SHA256Text) *o_.SHA256Text = LowerHex(digest.data(), digest.size());
      if (single_ && o_.UseSHA256) o_.Digest->assign(digest.begin(), digest.end());
    }
    if (single_ && !o_.UseSHA256) {
      TETagDigest digest;
      digests::MD5Final(digest, md5_);
      o_.Digest->assign(digest.begin(), digest.end());
    }
    CP("RKFC102");
    // Comes after the last block, when the whole content has been read. If it raises, unpacking_
    // is still set and Run turns the exception into kFileCopyVerifyMismatch.
    if (view_) view_->EnsureVerified();
  }

  void OpenUnpacking(bool source_packed) {
    TStream* packed;
    if (source_packed && o_.SourceStream) {
      packed = o_.SourceStream;
    } else {
      // The stream works on the file object of the packed side without owning it, so src_ and dst_
      // must stay alive until the stream is gone.
      packed_file_stream_ =
          std::make_unique<TRkFileStream>(source_packed ? src_.get() : dst_.get());
      packed = packed_file_stream_.get();
    }
    const TFileCopyVxOpenFunc open = SystemHooks.FileCopyVxOpen.load();
    Promise(open);
    int32_t result = 0;
    view_ = open(*packed, o_.Password, o_.PasswordCallback, result);
    // No view with a result other than 0 means that unpacking failed; no view with result 0 means
    // that the data is not packed.
    if (!view_) {
      if (result != 0) {
        Trace("Cannot unpack " + A(source_packed ? source_ : destination_));
        throw TStop{kFileCopyVxUnpackFailed};
      }
      unpacking_ = false;  // no Vx data: compared as it is, from its start
      packed->SetPosition(0);
      return;
    }
    // From here on ReadSource or ReadDestination takes unpacked bytes from the view, and the block
    // loop need not know which side was packed.
    if (source_packed) {
      source_stream_ = &view_->Stream();
    } else {
      dest_stream_ = &view_->Stream();
    }
  }

  // Writes one block at Done: through the final file's temporary file, or
  // into the destination opened for appending.
  int64_t WriteOnce(int64_t n, int64_t done) {
    SetLastError(0);
    if (!final_) {
      dst_->LastError = 0;
      return dst_->Write(buffer_.get(), static_cast<int32_t>(n));
    }
    int64_t written = 0;
    // pwrite may take part of the data: if 600 of 1000 bytes went out, the next call sends the
    // other 400 to done + 600. A count below n tells WriteBlock that it failed.
    while (written < n) {
      const ssize_t w = RetryOnInterrupt([&] {
        return ::pwrite(final_->Handle(), buffer_.get() + written, static_cast<size_t>(n - written),
                        done + written);
      });
      if (w <= 0) {
        // Nothing written, or past the file size limit: the disk is full
        // as far as this copy goes.
        dest_error_ = w == 0 || errno == EFBIG
                          ? static_cast<int32_t>(ERROR_DISK_FULL)
                          : static_cast<int32_t>(ErrnoToWinError(errno, kFileCopyWriteFault));
        break;
      }
      written += w;
    }
    return written;
  }

  int64_t WriteBlock(int64_t n, int64_t done) {
    int64_t w = WriteOnce(n, done);
    if (w < n && !o_.NoQuestions) {
      while (w < n && GetDecision(u"Writing failed. Try again?", u"Please confirm", false, false)) {
        if (final_) {
          // The whole block is written again at the same offset, so a part that got through before
          // is overwritten with the same bytes.
          w = WriteOnce(n, done);
          continue;
        }
        dst_->Close();
        w = -1;
        if (dst_->OpenWrite() && dst_->Seek(done))
          w = dst_->Write(buffer_.get(), static_cast<int32_t>(n));
      }
    }
    if (w < n) {
      CP("RKFC97");
      // The code is fetched before the destination is closed and deleted, as those calls may
      // replace the file's last error.
      const int32_t code = final_ ? (dest_error_ != 0 ? dest_error_ : kFileCopyWriteFault)
                                  : ErrorOf(dst_.get(), kFileCopyWriteFault);
      Trace("Error " + std::to_string(code) + " writing " + A(destination_) +
            ", deleting the destination");
      if (final_) {
        final_->Discard();
      } else {
        dst_->Close();
        dst_->Delete();
      }
      throw TStop{code};
    }
    return w;
  }

  // The copy's temporary file beside the destination (beneath the folder
  // when one is given). False, with dest_error_ set, when it cannot be made.
  bool CreateFinalDestination() {
    // Readable as the source is, less what the umask takes away, as a
    // plain copy gives; never more open than the source.
    mode_t mode = 0666;
    if (src_stat_) {
      const auto* stat = dynamic_cast<const tMacFileStat*>(src_stat_.get());
      if (stat && stat->ModeValid) mode = stat->StatBuf.st_mode & 0777;
    }
    // A source with mode 0664 under umask 022 gives 0644; without a source status 0666 becomes
    // 0644.
    mode &= ~ProcessUmask();
    try {
      if (o_.Folder) {
        final_ = o_.Folder->CreateFinalFile(destination_, mode);
      } else {
        final_ = std::make_unique<TFinalFile>(FileNameEncode(RemoveDoubleSeparators(destination_)),
                                              mode);
      }
    } catch (const EFCreateError&) {
      // A way that leads out of the folder is refused as access is.
      dest_error_ = static_cast<int32_t>(
          ErrnoToWinError(IsOutsideError(errno) ? EACCES : errno, ERROR_ACCESS_DENIED));
      return false;
    }
    // A destination that a writer holds (an exclusive lock) is not
    // replaced under it: the copy waits for it like for a held source.
    if (final_->FinalNameHeld()) {
      // Drops this try's temporary file; the next try from OpenWithRetries makes a new one.
      // ERROR_BUSY reaches the caller if the retries run out.
      final_.reset();
      dest_error_ = static_cast<int32_t>(ERROR_BUSY);
      return false;
    }
    return true;
  }

  // Gives the complete copy the source's times (as exact as the source has
  // them) and its final name.
  void CommitFinalDestination() {
    // Done after the last block, since a later write would move the modification time again. The
    // result of futimens is not checked: a copy whose times cannot be set still counts as
    // complete.
    if (const auto* stat = dynamic_cast<const tMacFileStat*>(src_stat_.get())) {
      const struct timespec times[2] = {stat->StatBuf.st_atim, stat->StatBuf.st_mtim};
      futimens(final_->Handle(), times);
    }
    try {
      final_->Commit();
    } catch (const EWriteError&) {
      const int32_t code =
          static_cast<int32_t>(ErrnoToWinError(final_->LastError(), kFileCopyWriteFault));
      Trace("Error " + std::to_string(code) + " completing " + A(destination_));
      throw TStop{code};
    }
  }

  int64_t CompareBlock(int64_t n, int64_t done) {
    const int64_t m = ReadDestination(compare_.get(), n);
    // The destination must deliver exactly n bytes; a short read, its end or an error stops the
    // run. For an unpacked side that counts as a mismatch, for plain files as a read error.
    if (m != n) {
      Trace("Compare: " + A(destination_) + " delivered " + std::to_string(m) + " of " +
            std::to_string(n) + " bytes at " + std::to_string(done));
      throw TStop{unpacking_ ? kFileCopyVerifyMismatch : ErrorOf(dst_.get(), kFileCopyReadFault)};
    }
    if (std::memcmp(buffer_.get(), compare_.get(), static_cast<size_t>(n)) != 0) {
      // The search needs no bound, because memcmp has just found a difference within the first n
      // bytes.
      int64_t at = 0;
      while (buffer_[at] == compare_[at]) ++at;
      Trace("Compare: " + A(source_) + " and " + A(destination_) + " differ at " +
            std::to_string(done + at));
      throw TStop{kFileCopyVerifyMismatch};
    }
    return m;
  }

  // The source gave nothing ten times in a row.
  void SourceDeliversNothing(int64_t block) {
    const int32_t code = static_cast<int32_t>(GetLastError());
    if (!o_.Compare) {
      // Nothing of a source that still claims data is no copy.
      Trace("No data from " + A(source_));
      throw TStop{code != 0 ? code : kFileCopyReadFault};
    }
    // In a comparison the destination is asked as well: if it also gives nothing, the run goes on
    // to Complete, and data or an error from it stops the run.
    if (ReadDestination(compare_.get(), block) != 0) {
      throw TStop{unpacking_ ? kFileCopyVerifyMismatch : ErrorOf(dst_.get(), kFileCopyReadFault)};
    }
  }

  void CleanUp(bool stopped) {
    // The order follows who reads from whom: the view uses the packed stream, which uses src_ or
    // dst_. Freeing a file first would leave the stream above it with a dangling pointer.
    view_.reset();  // checks nothing more when freed
    packed_file_stream_.reset();
    if (src_) src_->Close();
    if (dst_) dst_->Close();
    src_.reset();
    dst_.reset();
    final_.reset();  // a copy that was not completed leaves no file
    src_stat_.reset();
    buffer_.reset();
    compare_.reset();
    // A stopped run empties the slice list, so the caller cannot take the digests of a part for
    // those of the whole file.
    if (stopped && o_.SliceDigests) o_.SliceDigests->SetTotal(0);
  }

  // References to the caller's arguments, which is enough because FileCopy creates the run and
  // finishes it within one call.
  const UnicodeString& source_;
  const UnicodeString& destination_;
  const TFileCopyOptions& o_;
  int32_t attempts_ = 0;
  bool unpacking_ = false;
  std::unique_ptr<tMacintoshFile> src_, dst_;
  std::unique_ptr<TFinalFile> final_;
  // Last failure to open or write the destination as a Windows code; it outlives the file objects
  // that a failed try throws away.
  int32_t dest_error_ = 0;
  std::unique_ptr<tRkFileStat> src_stat_;
  // Neither stream is owned here: they point to the caller's stream or into view_, and are null
  // while the plain file is read.
  TStream* source_stream_ = nullptr;
  TStream* dest_stream_ = nullptr;
  std::unique_ptr<TRkFileStream> packed_file_stream_;
  std::unique_ptr<TVxUnpackView> view_;
  std::unique_ptr<uint8_t[]> buffer_, compare_;
  // The digests asked for: one per slice, one for the whole file, SHA-256.
  bool slices_ = false;
  bool single_ = false;
  bool sha_ = false;
  TETagContext md5_{};
  TSHA256 sha256_{};
};

}  // namespace

int32_t FileCopy(const UnicodeString& source, const UnicodeString& destination,
                 const TFileCopyOptions& options) {
  // The names must differ even when the data comes from SourceStream. A run without a destination
  // therefore needs a source name that is not empty.
  if (source == destination) throw SoftException("FileCopy: Source=Dest=" + A(source));
  TFileCopyRun run(source, destination, options);
  return run.Run();
}

// ------------------------------------------------------------ metadata restore

void RestoreFileMetadataFromStream(TStream* stream, const UnicodeString& path, bool restore_xattrs,
                                   bool restore_security, tMacFileStat* status, uint32_t apply_mode,
                                   int fd) {
  // The stream is a sequence of records read in order: 'N' sets the attribute name for the 'A'
  // values after it, and 'L' carries the security text. With a status given the values are
  // gathered there and the file is not changed; without one they are applied to the file.
  CP("RstMeta");
  try {
    TFormattedInputStream in(stream);
    TReadBufferState state;
    ClearReadBufferState(state);
    // The buffer follows the stream size within 1 and 1048576 bytes: a 300-byte stream gets 300
    // and an empty one gets 1.
    InitReadBufferState(state, std::min<int64_t>(1048576, std::max<int64_t>(in.GetSize(), 1)));
    in.SetCalcHash(true);
    std::unique_ptr<tRkFile> file;
    // An open descriptor takes precedence and the path then serves as its name. With neither
    // descriptor nor path there is no file, and attribute values are skipped.
    if (fd >= 0) {
      // A duplicate, which the file object closes; the caller's stays open.
      const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (own < 0) throw EInOutError(std::strerror(errno));
      auto open_file = std::make_unique<tMacintoshFile>();
      open_file->SetName(path);
      open_file->AdoptHandle(own);
      file = std::move(open_file);
    } else if (!path.empty()) {
      file = CreatePlatformFile();
      file->SetName(path);
    }
    std::unique_ptr<tMacFileStat> own;
    auto target = [&]() -> tMacFileStat* {
      if (status) return status;
      // Created on first use, so a stream without usable records allocates no status.
      if (!own) own = std::make_unique<tMacFileStat>();
      return own.get();
    };
    bool own_xattrs = false;
    RawByteString name;
    TRecordHeader header;
    while (in.ReadHeader(header, state, true)) {
      switch (header.RecType) {
        case 'N':
          in.ReadRawPayload(name, header, state);
          break;
        case 'A':
          // A value before the first name has nothing to belong to and is skipped. Skipping still
          // consumes the payload, so that the next ReadHeader starts at a header.
          if (restore_xattrs && file && !name.empty()) {
            RawByteString value;
            in.ReadRawPayload(value, header, state);
            AddXAttr(target()->XAttrs, name, value);
            own_xattrs = own_xattrs || !status;
          } else {
            in.SkipPayload(header, state);
          }
          break;
        case 'L':
          if (restore_security) {
            RawByteString text;
            in.ReadRawPayload(text, header, state);
            tMacFileStat* stat = target();
            ParseSecurityString(*stat, text);
            // Security is applied as soon as its record is read, whereas attributes are collected
            // and set together after the loop.
            if (!status && file) file->SetAttr(stat, 30, false, apply_mode);
          } else {
            in.SkipPayload(header, state);
          }
          break;
        default:
          in.SkipPayload(header, state);
          break;
      }
    }
    if (own_xattrs && file) file->SetAttr(own.get(), saXAttrs, false, apply_mode);
  } catch (const std::exception& e) {
    // What was applied before the failure stays applied; the caller gets one exception type that
    // names the path.
    throw SoftException("Error " + ExceptionMessage(e) + " applying MetaStream for " + A(path));
  }
  CP("RstMetaX");
}

// ------------------------------------------------------- extended attributes

int32_t ListXAttrNames(const RawByteString& path, std::vector<RawByteString>& names) {
  names.clear();
  std::vector<char> buf(1000);
  ssize_t n;
  for (;;) {
    // The l variant lists the attributes of a link itself, not those of its target.
    n = llistxattr(path.c_str(), buf.data(), buf.size());
    if (n >= 0) break;
    // Failures other than a small buffer give 0 and an empty list, the same answer as for a file
    // without attributes.
    if (errno != ERANGE) return 0;
    const ssize_t need = llistxattr(path.c_str(), nullptr, 0);
    if (need < 0) return 0;
    // The extra 1000 bytes leave room for names added between the two calls: a need of 1500 gives
    // a buffer of 2500. If that is still too small, the loop asks again.
    buf.resize(static_cast<size_t>(need) + 1000);
  }
  for (ssize_t i = 0; i < n;) {
    // The names lie one after another, each ended by a zero byte: "user.a" and "user.bc" fill 15
    // bytes, and i goes from 0 to 7 to 15.
    const size_t len = strnlen(buf.data() + i, static_cast<size_t>(n - i));
    RawByteString name(buf.data() + i, len);
    // rfind with position 0 tests just the beginning, so names in the "system." namespace, such as
    // the POSIX ACLs, are left out.
    if (name.rfind("system.", 0) != 0) names.push_back(std::move(name));
    i += static_cast<ssize_t>(len) + 1;
  }
  return static_cast<int32_t>(names.size());
}

std::unique_ptr<TMemoryStream> ReadXAttrValue(const RawByteString& path,
                                              const RawByteString& name) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    // The size is asked first and the value read after it, so the value may change in between. One
    // that grew is tried again, four rounds at most, and then the result is null.
    const ssize_t size = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return nullptr;
    auto stream = std::make_unique<TMemoryStream>();
    // An attribute that exists without a value gives an empty stream, which callers can tell from
    // the null of a failed query.
    if (size == 0) return stream;
    std::vector<char> value(static_cast<size_t>(size));
    const ssize_t got = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (got < 1) return nullptr;
    // Writes the count actually read, which is lower than the first size if the value shrank
    // meanwhile; the stream is then rewound for the caller.
    stream->WriteBuffer(value.data(), got);
    stream->SetPosition(0);
    return stream;
  }
  return nullptr;
}

}  // namespace vantorell
