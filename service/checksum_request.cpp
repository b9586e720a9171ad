#include "service/checksum_request.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/digests.h"
#include "archive/md5.h"
#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/combiners.h"
#include "foundation/critical_section.h"
#include "foundation/descriptor_io.h"
#include "foundation/error_text.h"
#include "foundation/final_file.h"
#include "foundation/last_error.h"
#include "foundation/path_utils.h"
#include "foundation/threads.h"
#include "service/request_support.h"
#include "service/service_settings.h"
#include "system/confined_folder.h"
#include "system/file_api.h"
#include "system/file_object.h"
#include "system/host_utils.h"

namespace vantorell {

namespace {

constexpr int64_t kUnmarkedChunk = 200000;
constexpr int64_t kWholeFilePiece = 102400;
constexpr int64_t kMaxDigestBytes = 134217728;
// Data is read in blocks of whole chunks of about this size; the digests do
// not depend on how the file is read, and few large reads are much faster
// than one read per 2,048-byte chunk.
constexpr int64_t kReadBlock = 4 * 1048576;
constexpr int32_t kMaxWritePiece = 1048576;

struct TMethod {
  const char16_t* line;
  bool whole_file;
  bool sha256;
  bool absolute;
};

constexpr TMethod kMethods[] = {
    {u"\\\\\\ CHECKSUMREQ V5", false, false, false},
    {u"\\\\\\ CHECKSUMREQ V5 WHOLE FILE", true, false, false},
    {u"\\\\\\ CHECKSUMREQ V5 ABSOLUTE", false, false, true},
    {u"\\\\\\ CHECKSUMREQ V5 WHOLE FILE ABSOLUTE", true, false, true},
    {u"\\\\\\ CHECKSUMREQ SHA256", false, true, false},
    {u"\\\\\\ CHECKSUMREQ SHA256 WHOLE FILE", true, true, false},
    {u"\\\\\\ CHECKSUMREQ SHA256 ABSOLUTE", false, true, true},
    {u"\\\\\\ CHECKSUMREQ SHA256 WHOLE FILE ABSOLUTE", true, true, true},
};

// The absolute form: the client appends 33 characters to the data file's
// path, which the result's name keeps.
constexpr size_t kAbsoluteTail = 33;

const char* ResultSuffix(bool whole_file, bool sha256) {
  if (sha256) return whole_file ? kSHAWholeSuffix : kSHAChunkSuffix;
  return whole_file ? kMD5WholeSuffix : kMD5ChunkSuffix;
}

RawByteString Num(int64_t value) { return std::to_string(value); }

void ReplaceBackslashes(UnicodeString& text) {
  std::replace(text.begin(), text.end(), u'\\', u'/');
}

// Results are readable as a plain create makes files.
mode_t ResultMode() { return 0666 & ~ProcessUmask(); }

// Where a line's result goes: the folder that holds it, beneath the request
// folder, and its name there.
struct TResultPlace {
  TFileDescriptor folder;
  RawByteString name;
  bool refused = false;  // the way to it leads out of the request folder

  // The empty answer of a line without digests. True when the line counts
  // as done: the empty file was made, or the line cannot be served at all
  // (its result would lie outside).
  bool WriteEmpty() const {
    if (refused) return true;
    if (!folder) return false;
    try {
      TFinalFile file(folder.Get(), name, ResultMode());
      file.Commit();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
};

// Reads exactly Count bytes unless the file ends or fails first.
int64_t ReadFully(tRkFile& file, uint8_t* buffer, int64_t count) {
  int64_t done = 0;
  while (done < count) {
    const int32_t n = file.Read(buffer + done, static_cast<int32_t>(count - done));
    if (n <= 0) break;
    done += n;
  }
  return done;
}

// The chunk size of a file under the request's method.
int64_t ChunkFor(int64_t size, bool marker, bool whole_file);

// Digests of Data (Size bytes) in the request's form: one per chunk, or one
// for the whole (a whole-file digest is the same however it is split).
std::vector<uint8_t> DigestsOfData(const uint8_t* data, int64_t size, int64_t chunk,
                                   bool whole_file, bool sha256) {
  const int64_t digest_size = sha256 ? 32 : 16;
  if (whole_file) {
    std::vector<uint8_t> out(static_cast<size_t>(digest_size));
    if (sha256) {
      TSHA256 sha{};
      SHA256Init(sha);
      for (int64_t offset = 0; offset < size; offset += chunk) {
        SHA256Update(sha, data + offset, static_cast<int32_t>(std::min(chunk, size - offset)));
      }
      TSHA256Digest digest;
      SHA256Final(sha, digest);
      std::copy(digest.begin(), digest.end(), out.begin());
    } else {
      TETagContext md5{};
      MD5Init(md5);
      for (int64_t offset = 0; offset < size; offset += chunk) {
        MD5UpdateBuffer(md5, data + offset, static_cast<int32_t>(std::min(chunk, size - offset)));
      }
      TETagDigest digest;
      MD5Final(digest, md5);
      std::copy(digest.begin(), digest.end(), out.begin());
    }
    return out;
  }
  const int64_t count = digests::CalcETagSliceCount(size, chunk);
  std::vector<uint8_t> out(static_cast<size_t>(count * digest_size));
  for (int64_t i = 0; i < count; ++i) {
    const int64_t offset = i * chunk;
    const int32_t n = static_cast<int32_t>(std::min(chunk, size - offset));
    if (sha256) {
      TSHA256Digest digest;
      SHA256OfBuffer(digest, data + offset, n);
      std::copy(digest.begin(), digest.end(), out.begin() + i * 32);
    } else {
      CalcETag(data + offset, n, out.data() + i * 16);
    }
  }
  return out;
}

// The digests of one line computed ahead of its turn.
struct TLineDigests {
  UnicodeString data_file;  // the file they were read from
  int64_t size = 0;
  std::vector<uint8_t> digests;
};

std::atomic<int64_t> lines_read_ahead{0};

// Files up to this size are read ahead whole, in memory.
constexpr int64_t kReadAheadMaxFile = 4 * 1048576;
// Lines read ahead of the one being answered, at most.
constexpr size_t kReadAheadWindow = 256;

// The digests of a small regular file, read whole; false (and the line is
// answered the ordinary way, with its retries and reports) for anything
// else: a missing or unreadable file, a large one, one that is not a
// regular file, one that changed size while it was read.
bool DigestSmallFile(const TConfinedFolder& folder, const TChecksumLine& line, bool absolute,
                     bool marker, bool whole_file, bool sha256, TLineDigests& out) {
  // Non-blocking only so that a named pipe is not waited on.
  int fd;
  if (absolute) {
    fd = ::open(FileNameEncode(line.DataFile).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } else {
    fd = line.DataInside ? folder.Open(line.DataRelative, O_RDONLY | O_NONBLOCK).Release() : -1;
  }
  if (fd < 0) return false;
  // A file that a writer holds is left to the ordinary way, which waits.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return false;
  }
  struct stat st {};
  bool ok = IsRegularDataFile(fd) && ::fstat(fd, &st) == 0 && st.st_size <= kReadAheadMaxFile;
  // One buffer per reading thread, kept for its next files.
  thread_local std::vector<uint8_t> data;
  if (ok) {
    if (data.size() < static_cast<size_t>(st.st_size) + 1) data.resize(st.st_size + 1);
    size_t done = 0;
    for (;;) {
      const size_t want = static_cast<size_t>(st.st_size) + 1 - done;
      const ssize_t n = RetryOnInterrupt([&] { return ::read(fd, data.data() + done, want); });
      if (n < 0) ok = false;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
      if (static_cast<size_t>(n) == want) break;
    }
    ok = ok && done == static_cast<size_t>(st.st_size);
  }
  ::close(fd);
  if (!ok) return false;
  out.size = st.st_size;
  out.digests = DigestsOfData(data.data(), out.size, ChunkFor(out.size, marker, whole_file),
                              whole_file, sha256);
  return true;
}

}  // namespace

TChecksumLine ResolveChecksumLine(const UnicodeString& line, const UnicodeString& request_folder,
                                  const TConfinedFolder& folder, bool absolute) {
  TChecksumLine r;
  UnicodeString name_part;
  bool exists;
  if (absolute) {
    r.DataFile = line.size() > kAbsoluteTail ? line.substr(0, line.size() - kAbsoluteTail) : line;
    const size_t slash = line.find_last_of(u'/');
    name_part = slash == UnicodeString::npos ? line : line.substr(slash + 1);
    exists = FileExistsW(r.DataFile);
  } else {
    name_part = line;
    UnicodeString relative;
    exists = RelativeInsideFolder(line, relative) && folder.Open(relative, O_PATH).Valid();
  }
  if (!exists) {
    if (absolute) ReplaceBackslashes(r.DataFile);
    ReplaceBackslashes(name_part);
  }
  // A relative line is read and answered inside the request folder, an
  // absolute one is read where it names; its result always goes into the
  // request folder.
  r.ResultInside = RelativeInsideFolder(name_part, r.ResultRelative);
  r.ResultShown =
      JoinWithSeparator(request_folder, r.ResultInside ? r.ResultRelative : name_part, "/");
  if (!absolute) {
    r.DataRelative = r.ResultRelative;
    r.DataInside = r.ResultInside;
    r.DataFile = r.ResultShown;
  }
  return r;
}

namespace {

// Computes the digests of a request's lines ahead of their turn, in a few
// threads, while the request thread answers the lines in order. The request
// thread still writes every result file itself, one line after the other;
// a line that could not be read ahead is answered the ordinary way.
class TDigestReadAhead {
 public:
  TDigestReadAhead(const TRequestLines& lines, const UnicodeString& request_folder,
                   const TConfinedFolder& folder, bool absolute, bool marker, bool whole_file,
                   bool sha256, int threads)
      : lines_(lines),
        request_folder_(request_folder),
        folder_(folder),
        slots_(kReadAheadWindow + 1),
        absolute_(absolute),
        marker_(marker),
        whole_file_(whole_file),
        sha256_(sha256) {
    for (int i = 0; i < threads; ++i) workers_.push_back(CreateRkThread<TWorker>(this));
  }
  ~TDigestReadAhead() {
    {
      TRkLockGuard guard(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    workers_.clear();  // each waits for its thread
  }
  TDigestReadAhead(const TDigestReadAhead&) = delete;
  TDigestReadAhead& operator=(const TDigestReadAhead&) = delete;

  // The digests of line J (lines are taken in order, each once), or null
  // when it was not read ahead.
  const TLineDigests* Take(size_t j) {
    std::unique_lock<std::mutex> guard(lock_);
    TSlot& slot = slots_[j % slots_.size()];
    // The workers take every line in order, so line J's turn comes.
    changed_.wait(guard, [&] { return slot.line == j && slot.state != kWorking; });
    taken_ = j + 1;
    changed_.notify_all();
    return slot.state == kDone ? &slot.result : nullptr;
  }
  // Frees what line J's result held.
  void Release(size_t j) {
    TRkLockGuard guard(lock_);
    slots_[j % slots_.size()].result = TLineDigests();
  }

 private:
  // One reading thread ("ChecksumReadAhead" in the thread report).
  class TWorker final : public TRkThread {
   public:
    explicit TWorker(TDigestReadAhead* owner)
        : TRkThread(false, "ChecksumReadAhead"), owner_(owner) {}
    ~TWorker() override { TerminateAndWait(); }

   protected:
    void Execute() override {
      ActivateThreadCheckpoints();
      SetCheckpointThreadName(Name());
      owner_->Work();
    }

   private:
    TDigestReadAhead* const owner_;
  };

  enum TState { kWorking, kDone, kFailed };
  // One slot for each line of the window (and the one being answered):
  // memory stays the same however many lines a request has.
  struct TSlot {
    size_t line = SIZE_MAX;  // the line it holds
    TState state = kWorking;
    TLineDigests result;
  };

  void Work() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      changed_.wait(guard, [&] {
        return stop_ || next_ >= lines_.size() || next_ < taken_ + kReadAheadWindow;
      });
      if (stop_ || next_ >= lines_.size()) return;
      const size_t j = next_++;
      TSlot& slot = slots_[j % slots_.size()];
      slot.line = j;
      slot.state = kWorking;
      slot.result = TLineDigests();
      guard.unlock();
      TLineDigests result;
      bool ok = false;
      if (!RequestsStopping()) {
        try {
          // Only what the line itself would read, beneath the folder.
          const TChecksumLine line =
              ResolveChecksumLine(lines_[j], request_folder_, folder_, absolute_);
          ok = DigestSmallFile(folder_, line, absolute_, marker_, whole_file_, sha256_, result);
          result.data_file = line.DataFile;
        } catch (...) {
          ok = false;
        }
      }
      guard.lock();
      slot.state = ok ? kDone : kFailed;
      if (ok) slot.result = std::move(result);
      changed_.notify_all();
    }
  }

  const TRequestLines& lines_;
  const UnicodeString request_folder_;
  const TConfinedFolder& folder_;
  std::vector<TSlot> slots_;
  const bool absolute_, marker_, whole_file_, sha256_;
  std::mutex lock_;
  std::condition_variable changed_;
  size_t next_ = 0;   // the next line a worker takes
  size_t taken_ = 0;  // lines the request thread has taken
  bool stop_ = false;
  std::vector<std::unique_ptr<TWorker>> workers_;
};

int64_t ChunkFor(int64_t size, bool marker, bool whole_file) {
  return !marker ? kUnmarkedChunk : whole_file ? kWholeFilePiece : ChecksumChunkSize(size);
}

}  // namespace

int64_t ChecksumLinesReadAhead() { return lines_read_ahead.load(std::memory_order_relaxed); }

int64_t ChecksumChunkSize(int64_t file_size) {
  int64_t chunk = 2048;
  while (digests::CalcETagSliceCount(file_size, chunk) * 16 > kMaxDigestBytes) chunk *= 2;
  return chunk;
}

namespace {

// The status line of a line's sizes.
void SizesStatus(const RawByteString& text, int64_t total, int64_t chunk, int64_t count,
                 int64_t size) {
  RequestStatus(4,
                "Creating checksums for " + text + ", HashSize=" + Num(total) + ", Chunk Size=" +
                    Num(chunk) + ", Chunk Count=" + Num(count) + ", File Size=" + Num(size),
                true, true);
}

// Reads the data file and computes its digests into Hashes (Total bytes).
// Nothing when they are ready; otherwise the result of the attempt.
std::optional<bool> ReadFileDigests(const TConfinedFolder& folder, const TChecksumLine& line,
                                    bool absolute, const TResultPlace& place,
                                    const RawByteString& text, bool last_attempt, bool marker,
                                    bool whole_file, bool sha256, TDBByteArray& hashes,
                                    int64_t& total) {
  SetCurrentRequestStep("1");
  auto file = std::make_unique<tMacintoshFile>();
  auto write_empty_result = [&]() {
    file->Close();
    return place.WriteEmpty();
  };
  file->SetName(line.DataFile);
  // With a shared lock: a writer's lock holds the line back (retried).
  bool outside = !absolute && !line.DataInside;
  const bool opened =
      !outside && (absolute ? file->OpenRead(false)
                            : file->OpenReadBeneath(folder, line.DataRelative, &outside));
  if (!opened) {
    const RawByteString message =
        outside
            ? text + ": error opening: " + RefusedPathText(line.DataFile)
            : text +
                  ": error opening: " + FormatErrorCodeText(file->LastError ? file->LastError : 2);
    SetRequestLastResult(message);
    RequestStatus(4, message, true, true);
    return last_attempt ? write_empty_result() : false;
  }
  // Only data that its size describes is read: a named pipe or a device
  // (never waited on) and the kernel's own files are answered like a file
  // that cannot be opened.
  if (!IsRegularDataFile(file->Handle())) {
    const RawByteString message = text + ": error opening: not a regular file";
    SetRequestLastResult(message);
    RequestStatus(4, message, true, true);
    return last_attempt ? write_empty_result() : false;
  }

  SetCurrentRequestStep("2");
  const int64_t size = std::max<int64_t>(file->GetSize(), 0);
  const int64_t chunk = ChunkFor(size, marker, whole_file);
  const int64_t count = digests::CalcETagSliceCount(size, chunk);
  const int64_t digest_size = sha256 ? 32 : 16;
  total = whole_file ? digest_size : count * digest_size;
  TETagContext md5{};
  TSHA256 sha{};
  if (whole_file) {
    if (sha256) {
      SHA256Init(sha);
    } else {
      MD5Init(md5);
    }
  }
  SizesStatus(text, total, chunk, count, size);

  SetCurrentRequestStep("3");
  // Up to 128 MiB of MD5 or 256 MiB of SHA-256 digests: held in a window,
  // the rest in a temporary file.
  hashes.SetTotal(total);
  const int64_t block = std::max(chunk, kReadBlock / chunk * chunk);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(block, std::max<int64_t>(size, 1))));
  uint64_t last_console = RkTickCount();
  uint64_t last_log = last_console;
  int64_t i = 0;
  int64_t done = 0;
  while (i < count) {
    SetCurrentRequestStep("4");
    // A large file takes long: a stop ends the attempt, with no result.
    if (RequestsStopping()) {
      file->Close();
      SetRequestLastResult("Service stopped while reading " + Utf8Encode(line.DataFile));
      return false;
    }
    const uint64_t now = RkTickCount();
    if (now - last_console > 5000) {
      const bool to_log = now - last_log > 30000;
      RequestStatus(4,
                    Num((i + 1) * 100 / count) + "% creating checksums for " + text + ", slice " +
                        Num(i + 1) + " of " + Num(count),
                    true, to_log);
      last_console = now;
      if (to_log) last_log = now;
    }
    // One block of whole chunks (the last one holds the rest of the file).
    const int64_t want = std::min<int64_t>(static_cast<int64_t>(buffer.size()), size - done);
    const int64_t got = ReadFully(*file, buffer.data(), want);
    if (got < want) {
      const int64_t error = file->LastError ? file->LastError : 38;  // reached the end
      file->Close();
      SetRequestLastResult("Error " + FormatErrorCodeText(error) + ": " +
                           Utf8Encode(line.DataFile));
      return last_attempt ? write_empty_result() : false;
    }
    SetCurrentRequestStep("5");
    for (int64_t offset = 0; offset < got; offset += chunk) {
      const int64_t n = std::min(chunk, got - offset);
      const uint8_t* data = buffer.data() + offset;
      if (whole_file) {
        if (sha256) {
          SHA256Update(sha, data, static_cast<int32_t>(n));
        } else {
          MD5UpdateBuffer(md5, data, static_cast<int32_t>(n));
        }
      } else if (sha256) {
        TSHA256Digest digest;
        SHA256OfBuffer(digest, data, static_cast<int32_t>(n));
        std::copy(digest.begin(), digest.end(), hashes.AccessData(i * 32, 32));
      } else {
        CalcETag(data, static_cast<int32_t>(n), hashes.AccessData(i * 16, 16));
      }
      ++i;
    }
    done += got;
  }

  SetCurrentRequestStep("6");
  file->Close();
  buffer.clear();
  buffer.shrink_to_fit();
  if (whole_file) {
    if (sha256) {
      TSHA256Digest digest;
      SHA256Final(sha, digest);
      std::copy(digest.begin(), digest.end(), hashes.AccessData(0, 32));
    } else {
      TETagDigest digest;
      MD5Final(digest, md5);
      std::copy(digest.begin(), digest.end(), hashes.AccessData(0, 16));
    }
  }

  return std::nullopt;
}

// CreateChecksums, with the digests of a line read ahead (or null).
bool CreateChecksumsWith(const TLineDigests* ready, const TConfinedFolder& folder,
                         const TChecksumLine& line, bool absolute, const RawByteString& text,
                         bool last_attempt, bool marker, bool whole_file, bool sha256) {
  SetCurrentRequestStep("0");
  RequestStatus(4, "Creating checksums for " + text, true, true);
  const char* suffix = ResultSuffix(whole_file, sha256);
  TResultPlace place;
  if (!line.ResultInside) {
    place.refused = true;
  } else {
    place.folder = folder.OpenParent(line.ResultRelative + U(suffix), place.name);
    place.refused = !place.folder && IsOutsideError(errno);
  }
  const RawByteString result_text = Utf8Encode(line.ResultShown) + suffix;
  if (place.refused) {
    RequestStatus(4, text + ": " + RefusedPathText(line.ResultShown + U(suffix)), true, true);
  }
  // Only one result per data file and method: the old one goes first.
  if (place.folder) {
    struct stat st {};
    if (fstatat(place.folder.Get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode)) {
      unlinkat(place.folder.Get(), place.name.c_str(), 0);
    }
  }

  // Up to 128 MiB of MD5 or 256 MiB of SHA-256 digests: held in a window,
  // the rest in a temporary file.
  TDBByteArray hashes(u"HashArray");
  int64_t total = 0;
  if (ready != nullptr) {
    const int64_t chunk = ChunkFor(ready->size, marker, whole_file);
    total = static_cast<int64_t>(ready->digests.size());
    SizesStatus(text, total, chunk, digests::CalcETagSliceCount(ready->size, chunk), ready->size);
    hashes.SetTotal(total);
    if (total > 0)
      std::memcpy(hashes.AccessData(0, total), ready->digests.data(), ready->digests.size());
  } else if (const std::optional<bool> failed =
                 ReadFileDigests(folder, line, absolute, place, text, last_attempt, marker,
                                 whole_file, sha256, hashes, total)) {
    return *failed;
  }

  // The result is a final file: written under a fresh temporary name beside
  // it (never through a link), flushed, and renamed into place complete.
  SetCurrentRequestStep("7");
  bool result = false;
  int64_t error = 0;
  if (place.folder) {
    std::unique_ptr<TFinalFile> out;
    try {
      out = std::make_unique<TFinalFile>(place.folder.Get(), place.name, ResultMode());
      for (int64_t written = 0; written < total;) {
        const int64_t piece = std::min<int64_t>(total - written, kMaxWritePiece);
        out->Write(hashes.AccessData(written, piece), static_cast<size_t>(piece));
        written += piece;
      }
      // A result that cannot take its name is no result.
      SetCurrentRequestStep("8");
      out->Commit();
      result = true;
    } catch (const std::exception&) {
      error = ErrnoToWinError(out ? out->LastError() : errno, ERROR_WRITE_FAULT);
    }
  } else {
    error =
        place.refused ? int64_t{ERROR_ACCESS_DENIED} : ErrnoToWinError(errno, ERROR_PATH_NOT_FOUND);
  }

  SetCurrentRequestStep("9");
  if (result) {
    SetRequestLastResult("Made checksum for " + text);
  } else {
    SetRequestLastResult("Error " +
                         FormatErrorCodeText(error ? error : int64_t{ERROR_WRITE_FAULT}) + ": " +
                         result_text);
    if (last_attempt) result = place.WriteEmpty();
  }
  RequestStatus(4, "Finished with " + text, false, true);
  SetCurrentRequestStep("9x");
  return result;
}

}  // namespace

bool CreateChecksums(const TConfinedFolder& folder, const TChecksumLine& line, bool absolute,
                     const RawByteString& text, bool last_attempt, bool marker, bool whole_file,
                     bool sha256) {
  return CreateChecksumsWith(nullptr, folder, line, absolute, text, last_attempt, marker,
                             whole_file, sha256);
}

bool ProcessChecksumRequest(const UnicodeString& request_path,
                            const UnicodeString& request_folder) {
  bool allok = true;
  const RawByteString path_text = Utf8Encode(request_path);
  try {
    SetCurrentRequestStep("A");
    CP("ChkReqA");
    RequestStatus(4, "Processing checksumrequest " + path_text, true, true);
    TRequestLines lines = LoadRequestLines(request_path);
    RequestStatus(4, "Loaded chkreq " + path_text, false, true);

    bool marker = false, whole_file = false, sha256 = false, absolute = false;
    if (lines.size() > 1) {
      lines.DropLeadingMark();
      for (const TMethod& method : kMethods) {
        if (lines.back() == method.line) {
          marker = true;
          whole_file = method.whole_file;
          sha256 = method.sha256;
          absolute = method.absolute;
          lines.pop_back();
          break;
        }
      }
    }

    SetCurrentRequestStep("B");
    const RawByteString line_count = Num(static_cast<int64_t>(lines.size()));
    // The folder is held for the whole request: relative lines and every
    // result resolve beneath it.
    const TConfinedFolder folder(request_folder);
    if (!folder.IsOpen()) {
      throw EFOpenError("Unable to open request folder \"" + Utf8Encode(request_folder) +
                        "\": " + std::strerror(folder.OpenError()));
    }
    // Many small files: their digests are computed ahead in as many threads
    // as checksum tasks may run, while this thread answers the lines in order.
    std::unique_ptr<TDigestReadAhead> read_ahead;
    const int threads = std::clamp(ServiceOptions()->MaxParallelMD5s, 1, 8);
    if (lines.size() > 2 && threads > 1) {
      read_ahead = std::make_unique<TDigestReadAhead>(lines, request_folder, folder, absolute,
                                                      marker, whole_file, sha256, threads);
    }
    for (size_t j = 0; j < lines.size(); ++j) {
      SetCurrentRequestStep("C");
      if (RequestsStopping()) {
        // Lines left unanswered: the request is not done, and stays.
        allok = false;
        break;
      }
      const UnicodeString line = lines[j];
      const RawByteString label =
          Num(static_cast<int64_t>(j + 1)) + "/" + line_count + " " + Utf8Encode(line);
      // A stop leaves the line unanswered: the request stays for the next
      // start.
      const TLineOutcome outcome =
          RetryRequestLine("checksumrequest " + path_text, [&](int attempt) {
            // A line that leads out of the folder is served like a missing
            // file: its attempts (a name swapped back meanwhile is served),
            // then an empty result where one can be made inside.
            const TChecksumLine resolved =
                ResolveChecksumLine(line, request_folder, folder, absolute);
            RequestStatus(4,
                          "File Path: " + Utf8Encode(resolved.DataFile) +
                              ", Result Path: " + Utf8Encode(resolved.ResultShown) +
                              ", isAbsolutePath: " + (absolute ? "1" : "0"),
                          true, true);
            const TLineDigests* ready = attempt == 1 && read_ahead ? read_ahead->Take(j) : nullptr;
            if (ready != nullptr && ready->data_file != resolved.DataFile) {
              read_ahead->Release(j);
              ready = nullptr;
            }
            if (ready != nullptr) lines_read_ahead.fetch_add(1, std::memory_order_relaxed);
            const bool made = CreateChecksumsWith(ready, folder, resolved, absolute, label,
                                                  attempt == 10, marker, whole_file, sha256);
            if (ready != nullptr) read_ahead->Release(j);
            return made ? TLineAttempt::kDone : TLineAttempt::kFailed;
          });
      if (outcome != TLineOutcome::kDone) allok = false;
      if (outcome == TLineOutcome::kStopped) break;
    }
    SetCurrentRequestStep("E");
    RequestStatus(4, RawByteString("Done with checksums, allok=") + (allok ? "1" : "0"), true,
                  true);
  } catch (const std::exception& e) {
    ReportRequestException(e.what());
    allok = false;
  } catch (...) {
    ReportRequestException("unknown exception");
    allok = false;
  }
  SetCurrentRequestStep("");
  return allok;
}

}  // namespace vantorell
