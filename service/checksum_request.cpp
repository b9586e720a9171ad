#include "service/checksum_request.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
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
#include "foundation/exceptions.h"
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
// The Windows code of a read that reached the end of the file.
constexpr int64_t kErrorHandleEof = 38;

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

// Requests of up to this many lines flush each result and then each folder
// that received one; larger ones flush the file systems of their results.
// Flushing a file system writes whatever other programs left unwritten on
// it too: worth it for many results, not for a few.
constexpr size_t kFlushEachResultUpTo = 16;

// What the lines of one request share, across its threads: the mode of its
// results (readable as a plain create makes files; the umask is read once,
// not per result) and the one flush that makes every result of the request
// durable before its request file goes. Results are renamed into place
// unflushed (or, with FlushEachResult, with only their data flushed): a
// reader (and a kill) sees the old file or the whole new one, and the disk
// holds them all once Flush returned true.
class TChecksumBatch {
 public:
  TChecksumBatch() : umask_(ProcessUmask()), mode_(0666 & ~umask_) {}
  TChecksumBatch(const TChecksumBatch&) = delete;
  TChecksumBatch& operator=(const TChecksumBatch&) = delete;

  mode_t ResultMode() const noexcept { return mode_; }
  mode_t Umask() const noexcept { return umask_; }
  // Results are written as unnamed files until a file system turns out to
  // have none.
  bool Unnamed() const noexcept { return unnamed_.load(std::memory_order_relaxed); }
  void NoUnnamedFiles() noexcept { unnamed_.store(false, std::memory_order_relaxed); }
  // Set before the first result: each result's data is flushed as it is
  // written (WriteResultFile), and Flush flushes each folder once instead
  // of the file systems.
  void FlushEachResult(bool each) noexcept { each_ = each; }
  bool FlushesEachResult() const noexcept { return each_; }

  // A result was renamed into place in Folder: its folder (or file system)
  // is flushed at the end.
  void Written(int folder) {
    struct stat st {};
    if (fstat(folder, &st) != 0) {
      TRkLockGuard guard(lock_);
      sync_all_ = true;
      return;
    }
    const ino_t ino = each_ ? st.st_ino : 0;
    TRkLockGuard guard(lock_);
    if (last_dev_known_ && last_dev_ == st.st_dev && last_ino_ == ino) return;
    last_dev_ = st.st_dev;
    last_ino_ = ino;
    last_dev_known_ = true;
    for (const TFileSystem& fs : file_systems_) {
      if (fs.dev == st.st_dev && fs.ino == ino) return;
    }
    // A descriptor that syncfs takes (not an O_PATH one), of the folder
    // itself, never reopened by name.
    TFileDescriptor fd = TConfinedFolder::OpenEntry(folder, ".", O_RDONLY | O_DIRECTORY);
    if (!fd) {
      sync_all_ = true;
      return;
    }
    file_systems_.push_back({st.st_dev, ino, std::move(fd)});
  }

  // Flushes the file system of every result written since the last flush.
  // False (errno set) when the disk reported a failure.
  bool Flush() {
    TRkLockGuard guard(lock_);
    bool ok = true;
    int error = 0;
    for (const TFileSystem& fs : file_systems_) {
      // Some file systems cannot flush a folder (EINVAL) and need not.
      const bool flushed = each_ ? ::fsync(fs.fd.Get()) == 0 || errno == EINVAL || errno == EROFS
                                 : ::syncfs(fs.fd.Get()) == 0;
      if (!flushed && ok) {
        ok = false;
        error = errno;
      }
    }
    // A folder that could not be opened for the flush: everything.
    if (sync_all_) ::sync();
    file_systems_.clear();
    last_dev_known_ = sync_all_ = false;
    TChecksumCounts::ResultsFlushed();
    errno = error;
    return ok;
  }

 private:
  // A file system (a folder of it, with FlushEachResult).
  struct TFileSystem {
    dev_t dev;
    ino_t ino;  // 0 for a whole file system
    TFileDescriptor fd;
  };
  const mode_t umask_;
  const mode_t mode_;
  std::atomic<bool> unnamed_{true};
  std::mutex lock_;
  std::vector<TFileSystem> file_systems_;
  dev_t last_dev_ = 0;
  ino_t last_ino_ = 0;
  bool last_dev_known_ = false;
  bool each_ = false;
  bool sync_all_ = false;
};

// Writes Total bytes from Bytes(offset, length) as the result Name in
// Folder, put into place whole; its flush is left to Batch (told about the
// folder unless Known: a writer of many results in one folder tells it
// once). Throws as TFinalFile does; Error gets the Windows code of a
// failure.
template <typename Bytes>
void WriteResultFile(int folder, const RawByteString& name, int64_t total, Bytes&& bytes,
                     TChecksumBatch& batch, int64_t& error, bool known = false) {
  std::unique_ptr<TFinalFile> out;
  int flush_error = 0;
  try {
    // Without a name until it is whole, where the file system allows, and
    // made with its mode; the folder is the caller's, open meanwhile.
    TFinalFile::TOptions options;
    options.FlushOnCommit = false;
    options.BorrowFolder = true;
    options.Unnamed = batch.Unnamed();
    options.Umask = static_cast<int>(batch.Umask());
    out = std::make_unique<TFinalFile>(folder, name, batch.ResultMode(), options);
    if (!out->Unnamed()) batch.NoUnnamedFiles();
    for (int64_t written = 0; written < total;) {
      const int64_t piece = std::min<int64_t>(total - written, kMaxWritePiece);
      out->Write(bytes(written, piece), static_cast<size_t>(piece));
      written += piece;
    }
    if (batch.FlushesEachResult() && ::fsync(out->Handle()) != 0) {
      flush_error = errno;
      throw EWriteError("Cannot flush \"" + name + "\". " + std::strerror(flush_error));
    }
    out->Commit();
  } catch (const std::exception&) {
    error = ErrnoToWinError(flush_error ? flush_error
                            : out       ? out->LastError()
                                        : errno,
                            ERROR_WRITE_FAULT);
    throw;
  }
  if (!known) batch.Written(folder);
}

// Where a line's result goes: the folder that holds it, beneath the request
// folder, and its name there.
struct TResultPlace {
  TFileDescriptor folder;
  RawByteString name;
  bool refused = false;  // the way to it leads out of the request folder

  // The empty answer of a line without digests. True when the line counts
  // as done: the empty file was made, or the line cannot be served at all
  // (its result would lie outside).
  bool WriteEmpty(TChecksumBatch& batch) const {
    if (refused) return true;
    if (!folder) return false;
    try {
      int64_t error = 0;
      WriteResultFile(
          folder.Get(), name, 0, [](int64_t, int64_t) -> const uint8_t* { return nullptr; }, batch,
          error);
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
  if (!sha256) {
    CalcETags(data, size, chunk, out.data());
    return out;
  }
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
  int64_t size = 0;
  std::vector<uint8_t> digests;
};

// One line answered ahead of its turn: its result file is in place.
struct TLineAnswered {
  TChecksumLine line;  // as it was resolved when it was answered
  int64_t size = 0;    // of the data file
  int64_t total = 0;   // bytes of digests written
};

// Files up to this size are read ahead whole, in memory.
constexpr int64_t kReadAheadMaxFile = 4 * 1048576;
// Lines read ahead of the one being answered, at most.
constexpr size_t kReadAheadWindow = 256;

// A folder that results of lines answered ahead go into, with whether the
// batch has been told about it (once is enough).
struct TPlaceFolder {
  TFileDescriptor fd;
  bool told = false;
};

// What one reading thread keeps across the lines it answers ahead: the
// folder of its last line (most requests list folder by folder), held for
// the rest of the request as the request folder is (and by each line of
// the thread's group that goes there); and the last device found to hold
// ordinary data.
struct TReadAheadState {
  UnicodeString folder_key;  // the folder's path below the request folder
  std::shared_ptr<TPlaceFolder> folder;
  dev_t data_device = 0;
  bool data_device_known = false;
};

// Files up to this size are read into buffers of their own, so that a group
// of them is digested at once in the processor's vector lanes; larger ones
// share one buffer and are digested as soon as they are read.
constexpr int64_t kLaneMaxFile = 256 * 1024;

// The small regular file open as Fd, read whole into Lane (a file of at
// most kLaneMaxFile bytes) or Large; Data and Size tell where and how much.
// False (and the line is answered the ordinary way, with its retries and
// reports) for anything else: a large file, one that is not a regular file,
// one held by a writer, one that changed size while it was read.
bool ReadSmallFile(int fd, TReadAheadState& state, std::vector<uint8_t>& lane,
                   std::vector<uint8_t>& large, const uint8_t*& data, int64_t& size) {
  // A file that a writer holds is left to the ordinary way, which waits.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kReadAheadMaxFile) {
    return false;
  }
  // The kernel's own files pass for regular ones: their file systems are
  // told apart once for each device a thread meets.
  if (!state.data_device_known || state.data_device != st.st_dev) {
    if (!IsRegularDataFile(fd)) return false;
    state.data_device = st.st_dev;
    state.data_device_known = true;
  }
  std::vector<uint8_t>& buffer = st.st_size <= kLaneMaxFile ? lane : large;
  if (buffer.size() < static_cast<size_t>(st.st_size) + 1) buffer.resize(st.st_size + 1);
  // One byte more than the size is asked for, so that a file that grew is
  // seen; a short read that ends at the size is the end of a regular file.
  const size_t want_size = static_cast<size_t>(st.st_size);
  size_t done = 0;
  for (;;) {
    const size_t want = want_size + 1 - done;
    const ssize_t n = RetryOnInterrupt([&] { return ::read(fd, buffer.data() + done, want); });
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
    if (static_cast<size_t>(n) == want || done == want_size) break;
  }
  if (done != want_size) return false;
  data = buffer.data();
  size = st.st_size;
  return true;
}

// The data file an absolute line names.
UnicodeString AbsoluteDataFile(const UnicodeString& line) {
  return line.size() > kAbsoluteTail ? line.substr(0, line.size() - kAbsoluteTail) : line;
}

// A line resolved (see ResolveChecksumLine); Folder null: its data file is
// known to exist.
TChecksumLine ResolveLine(const UnicodeString& line, const UnicodeString& request_folder,
                          const TConfinedFolder* folder, bool absolute) {
  TChecksumLine r;
  UnicodeString name_part;
  bool exists = true;
  if (absolute) {
    r.DataFile = AbsoluteDataFile(line);
    const size_t slash = line.find_last_of(u'/');
    name_part = slash == UnicodeString::npos ? line : line.substr(slash + 1);
    if (folder != nullptr) exists = FileExistsW(r.DataFile);
  } else {
    name_part = line;
    UnicodeString relative;
    if (folder != nullptr) {
      exists = RelativeInsideFolder(line, relative) && folder->Open(relative, O_PATH).Valid();
    }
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

}  // namespace

TChecksumLine ResolveChecksumLine(const UnicodeString& line, const UnicodeString& request_folder,
                                  const TConfinedFolder& folder, bool absolute) {
  return ResolveLine(line, request_folder, &folder, absolute);
}

namespace {

// Answers a request's lines ahead of their turn, in a few threads: each
// reads a small file whole, digests it and writes its result file, while
// the request thread reports the lines in order. A line that could not be
// answered ahead (a missing, large or special file, a result that cannot be
// written) is answered the ordinary way by the request thread, with its
// retries and reports.
class TDigestReadAhead {
 public:
  TDigestReadAhead(const TRequestLines& lines, const UnicodeString& request_folder,
                   const TConfinedFolder& folder, TChecksumBatch& batch, bool absolute, bool marker,
                   bool whole_file, bool sha256, int threads)
      : lines_(lines),
        request_folder_(request_folder),
        folder_(folder),
        batch_(batch),
        slots_(kReadAheadWindow + 1),
        absolute_(absolute),
        marker_(marker),
        whole_file_(whole_file),
        sha256_(sha256),
        group_(sha256 ? 1 : ETagLanes()),
        threads_(static_cast<size_t>(std::max(threads, 1))) {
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

  // Line J as it was answered (lines are taken in order, each once), or
  // null when it was not.
  const TLineAnswered* Take(size_t j) {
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
    slots_[j % slots_.size()].result = TLineAnswered();
  }

 private:
  // One reading thread ("ChecksumReadAhead" in the thread report).
  class TWorker final : public TRkThread {
   public:
    // Made on the request's thread: its reports are the worker's.
    explicit TWorker(TDigestReadAhead* owner)
        : TRkThread(false, "ChecksumReadAhead"), owner_(owner), reports_(CurrentRequestReports()) {}
    ~TWorker() override { TerminateAndWait(); }

   protected:
    void Execute() override {
      ActivateThreadCheckpoints();
      SetCheckpointThreadName(Name());
      const TRequestReportsScope reports(reports_);
      owner_->Work();
    }

   private:
    TDigestReadAhead* const owner_;
    TRequestReports* const reports_;
  };

  enum TState { kWorking, kDone, kFailed };
  // One slot for each line of the window (and the one being answered):
  // memory stays the same however many lines a request has.
  struct TSlot {
    size_t line = SIZE_MAX;  // the line it holds
    TState state = kWorking;
    TLineAnswered result;
  };

  // One line of a worker's group, from its reading to its result.
  struct TAheadLine {
    bool ok = false;
    TLineAnswered result;
    std::shared_ptr<TPlaceFolder> folder;  // where its result goes
    RawByteString name;                    // of its data file there
    TLineDigests digests;
    const uint8_t* lane_data = nullptr;  // set while its digest is left to the lanes
  };

  void Work() {
    TReadAheadState state;
    // The buffers of a group's small files, and the one of larger files.
    std::vector<std::vector<uint8_t>> lane_buffers(static_cast<size_t>(group_));
    std::vector<uint8_t> large;
    std::vector<TAheadLine> group(static_cast<size_t>(group_));
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      changed_.wait(guard, [&] {
        return stop_ || next_ >= lines_.size() || next_ < taken_ + kReadAheadWindow;
      });
      if (stop_ || next_ >= lines_.size()) return;
      // A group of lines, fewer when few are left, so that every thread
      // gets some.
      const size_t left = lines_.size() - next_;
      const size_t n = std::clamp<size_t>(std::min({left / threads_, static_cast<size_t>(group_),
                                                    taken_ + kReadAheadWindow - next_}),
                                          1, left);
      const size_t first = next_;
      next_ += n;
      for (size_t i = 0; i < n; ++i) {
        TSlot& slot = slots_[(first + i) % slots_.size()];
        slot.line = first + i;
        slot.state = kWorking;
        slot.result = TLineAnswered();
      }
      guard.unlock();
      AnswerGroup(first, n, state, lane_buffers, large, group);
      guard.lock();
      for (size_t i = 0; i < n; ++i) {
        TSlot& slot = slots_[(first + i) % slots_.size()];
        slot.state = group[i].ok ? kDone : kFailed;
        if (group[i].ok) slot.result = std::move(group[i].result);
        group[i] = TAheadLine();
      }
      changed_.notify_all();
    }
  }

  // Answers lines First to First + N - 1 ahead: each file read, the small
  // ones' single digests computed together in the vector lanes, then each
  // result written.
  void AnswerGroup(size_t first, size_t n, TReadAheadState& state,
                   std::vector<std::vector<uint8_t>>& lane_buffers, std::vector<uint8_t>& large,
                   std::vector<TAheadLine>& group) {
    std::vector<const uint8_t*> lane_data;
    std::vector<int64_t> lane_sizes;
    for (size_t i = 0; i < n; ++i) {
      const size_t j = first + i;
      if (RequestsStopping() || lines_.Raw(j).size() > kMaxRequestLineBytes) continue;
      try {
        group[i].ok = ReadAhead(lines_[j], state, lane_buffers[i], large, group[i]);
      } catch (...) {
        group[i].ok = false;
      }
      if (group[i].ok && group[i].lane_data != nullptr) {
        lane_data.push_back(group[i].lane_data);
        lane_sizes.push_back(group[i].digests.size);
      }
    }
    if (!lane_data.empty()) {
      std::vector<uint8_t> digests(lane_data.size() * 16);
      CalcETagsOfMessages(lane_data.data(), lane_sizes.data(), static_cast<int>(lane_data.size()),
                          digests.data());
      size_t k = 0;
      for (size_t i = 0; i < n; ++i) {
        if (!group[i].ok || group[i].lane_data == nullptr) continue;
        group[i].digests.digests.assign(digests.begin() + 16 * k, digests.begin() + 16 * (k + 1));
        ++k;
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (!group[i].ok) continue;
      try {
        group[i].ok = WriteAhead(group[i]);
      } catch (...) {
        group[i].ok = false;
      }
    }
  }

  // The folder of Relative (a path below the request folder) as State
  // holds it, and the name of its last component; null when it cannot be
  // reached beneath the request folder.
  std::shared_ptr<TPlaceFolder> PlaceFolder(TReadAheadState& state, const UnicodeString& relative,
                                            RawByteString& name) {
    if (relative.empty()) return nullptr;
    const size_t slash = relative.rfind(u'/');
    const UnicodeString key =
        slash == UnicodeString::npos ? UnicodeString() : relative.substr(0, slash);
    if (state.folder && state.folder_key == key) {
      name = FileNameEncode(slash == UnicodeString::npos ? relative : relative.substr(slash + 1));
      return state.folder;
    }
    state.folder = std::make_shared<TPlaceFolder>();
    state.folder->fd = folder_.OpenParent(relative, name);
    state.folder_key = key;
    if (!state.folder->fd) state.folder.reset();
    return state.folder;
  }

  // Reads line Text's data file ahead into Line: whole, with its digests
  // (or, for a small file with one MD5 digest, Line.lane_data set for the
  // lanes). False (the line is answered the ordinary way) for anything
  // else.
  bool ReadAhead(const UnicodeString& text, TReadAheadState& state, std::vector<uint8_t>& lane,
                 std::vector<uint8_t>& large, TAheadLine& line) {
    // Opened first: a line whose file is there is resolved without another
    // look (only what the line itself would read, beneath the folder).
    TFileDescriptor data;
    if (absolute_) {
      // Non-blocking only so that a named pipe is not waited on.
      data.Reset(
          OpenPath(FileNameEncode(AbsoluteDataFile(text)), O_RDONLY | O_NONBLOCK | O_NOCTTY));
      if (!data) return false;
      line.result.line = ResolveLine(text, request_folder_, nullptr, true);
      if (!line.result.line.ResultInside) return false;
      line.folder = PlaceFolder(state, line.result.line.ResultRelative, line.name);
    } else {
      UnicodeString relative;
      if (!RelativeInsideFolder(text, relative)) return false;
      line.folder = PlaceFolder(state, relative, line.name);
      if (!line.folder) return false;
      data = TConfinedFolder::OpenEntry(line.folder->fd.Get(), line.name,
                                        O_RDONLY | O_NONBLOCK | O_NOCTTY);
      // A link as the last component is followed while it stays beneath.
      if (!data && errno == ELOOP) data = folder_.Open(relative, O_RDONLY | O_NONBLOCK);
      if (!data) return false;
      line.result.line = ResolveLine(text, request_folder_, nullptr, false);
    }
    if (!line.folder) return false;
    const uint8_t* bytes = nullptr;
    int64_t size = 0;
    if (!ReadSmallFile(data.Get(), state, lane, large, bytes, size)) return false;
    data.Reset();
    line.digests.size = size;
    const int64_t chunk = ChunkFor(size, marker_, whole_file_);
    // One MD5 of the whole file: left to the lanes, with the others of the
    // group.
    if (!sha256_ && size <= kLaneMaxFile &&
        (whole_file_ || digests::CalcETagSliceCount(size, chunk) == 1)) {
      line.lane_data = bytes;
      return true;
    }
    line.digests.digests = DigestsOfData(bytes, size, chunk, whole_file_, sha256_);
    return true;
  }

  // Writes the result of a line read ahead into its place beneath the
  // request folder; false (the line is answered the ordinary way) when it
  // cannot.
  bool WriteAhead(TAheadLine& line) {
    try {
      int64_t error = 0;
      WriteResultFile(
          line.folder->fd.Get(), line.name + ResultSuffix(whole_file_, sha256_),
          static_cast<int64_t>(line.digests.digests.size()),
          [&](int64_t offset, int64_t) { return line.digests.digests.data() + offset; }, batch_,
          error, true);
    } catch (const std::exception&) {
      return false;
    }
    if (!line.folder->told) {
      batch_.Written(line.folder->fd.Get());
      line.folder->told = true;
    }
    line.result.size = line.digests.size;
    line.result.total = static_cast<int64_t>(line.digests.digests.size());
    return true;
  }

  const TRequestLines& lines_;
  const UnicodeString request_folder_;
  const TConfinedFolder& folder_;
  TChecksumBatch& batch_;
  std::vector<TSlot> slots_;
  const bool absolute_, marker_, whole_file_, sha256_;
  // Lines a worker takes at once: as many as the vector lanes digest
  // together, when the request's digests are MD5s.
  const int group_;
  const size_t threads_;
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

// The threads that digest for one request: as many as checksum tasks may
// run, and no more than the machine has processors.
int DigestThreads() { return std::clamp(ServiceOptions()->MaxParallelMD5s, 1, UsableProcessors()); }

}  // namespace

int64_t ChecksumChunkSize(int64_t file_size) {
  int64_t chunk = 2048;
  while (digests::CalcETagSliceCount(file_size, chunk) * 16 > kMaxDigestBytes) chunk *= 2;
  return chunk;
}

namespace {

// Files from this size on have their chunks digested on several threads.
constexpr int64_t kParallelMinFile = 2 * kReadBlock;
// The block of whole chunks one of those threads reads and digests at once:
// small enough to stay in the processor's nearest caches between the copy
// out of the page cache and the digesting, and to cost each thread few
// fresh pages.
constexpr int64_t kParallelBlock = 256 * 1024;

// The chunk digests of one large file on several threads: each thread takes
// the next block of whole chunks, reads it with pread at its own offset and
// digests its chunks. The digests go into the array in chunk order (a block
// done early waits in memory for those before it, and no thread runs more
// than a few blocks ahead), so the array is the same as one thread reading
// the file from start to end makes.
class TChunkDigester {
 public:
  TChunkDigester(int fd, int64_t size, int64_t chunk, bool sha256, TDBByteArray& hashes)
      : fd_(fd),
        size_(size),
        chunk_(chunk),
        digest_size_(sha256 ? 32 : 16),
        sha256_(sha256),
        block_(std::max(chunk, kParallelBlock / chunk * chunk)),
        blocks_((size + block_ - 1) / block_),
        hashes_(hashes) {}
  TChunkDigester(const TChunkDigester&) = delete;
  TChunkDigester& operator=(const TChunkDigester&) = delete;

  // Digests every chunk with Threads threads in all, the calling thread one
  // of them. Between runs on the calling thread between its blocks, with
  // the chunks stored so far; false ends the run. 0 when every digest is
  // stored, else the Windows code of the failed read (kErrorHandleEof: the
  // file ended early), or -1 when Between ended it. Raises what storing a
  // digest raised.
  int64_t Run(int threads, const std::function<bool(int64_t chunks_stored)>& between) {
    threads = static_cast<int>(std::clamp<int64_t>(threads, 1, blocks_));
    ahead_ = 2 * threads;
    std::vector<std::unique_ptr<TWorker>> workers;
    try {
      for (int t = 1; t < threads; ++t) workers.push_back(CreateRkThread<TWorker>(this));
    } catch (...) {
      // Fewer threads still give the same digests.
    }
    Work(&between);
    workers.clear();  // each waits for its thread
    if (failure_) std::rethrow_exception(failure_);
    return error_;
  }

 private:
  // One digesting thread ("ChecksumChunks" in the thread report).
  class TWorker final : public TRkThread {
   public:
    // Made on the request's thread: its reports are the worker's.
    explicit TWorker(TChunkDigester* owner)
        : TRkThread(false, "ChecksumChunks"), owner_(owner), reports_(CurrentRequestReports()) {}
    ~TWorker() override { TerminateAndWait(); }

   protected:
    void Execute() override {
      ActivateThreadCheckpoints();
      SetCheckpointThreadName(Name());
      const TRequestReportsScope reports(reports_);
      owner_->Work(nullptr);
    }

   private:
    TChunkDigester* const owner_;
    TRequestReports* const reports_;
  };

  // Ends the run for every thread: the first error counts.
  void Stop(int64_t error, std::exception_ptr failure) {
    TRkLockGuard guard(lock_);
    if (error_ == 0 && !failure_) {
      error_ = error;
      failure_ = failure;
    }
    stop_ = true;
    changed_.notify_all();
  }

  void Work(const std::function<bool(int64_t)>* between) {
    std::vector<uint8_t> buffer;
    try {
      for (;;) {
        int64_t b;
        int64_t stored;
        {
          std::unique_lock<std::mutex> guard(lock_);
          changed_.wait(guard,
                        [&] { return stop_ || next_ >= blocks_ || next_ < stored_ + ahead_; });
          if (stop_ || next_ >= blocks_) return;
          b = next_++;
          stored = stored_;
        }
        if (between != nullptr &&
            !(*between)(std::min(stored * (block_ / chunk_), (size_ + chunk_ - 1) / chunk_))) {
          Stop(-1, nullptr);
          return;
        }
        const int64_t offset = b * block_;
        const int64_t length = std::min(block_, size_ - offset);
        if (buffer.empty()) buffer.resize(static_cast<size_t>(std::min(block_, size_)));
        const int64_t error = ReadAt(buffer.data(), length, offset);
        if (error != 0) {
          Stop(error, nullptr);
          return;
        }
        const int64_t chunks = (length + chunk_ - 1) / chunk_;
        std::vector<uint8_t> digests(static_cast<size_t>(chunks * digest_size_));
        if (sha256_) {
          for (int64_t i = 0; i < chunks; ++i) {
            TSHA256Digest digest;
            SHA256OfBuffer(digest, buffer.data() + i * chunk_,
                           static_cast<int32_t>(std::min(chunk_, length - i * chunk_)));
            std::copy(digest.begin(), digest.end(), digests.begin() + i * 32);
          }
        } else {
          CalcETags(buffer.data(), length, chunk_, digests.data());
        }
        Store(b, std::move(digests));
      }
    } catch (...) {
      Stop(0, std::current_exception());
    }
  }

  // Reads Length bytes at Offset: 0, or the Windows code of the failure.
  int64_t ReadAt(uint8_t* data, int64_t length, int64_t offset) const {
    int64_t done = 0;
    while (done < length) {
      const ssize_t n = RetryOnInterrupt([&] {
        return ::pread(fd_, data + done, static_cast<size_t>(length - done), offset + done);
      });
      if (n < 0) return ErrnoToWinError(errno, ERROR_READ_FAULT);
      if (n == 0) return kErrorHandleEof;
      done += n;
    }
    return 0;
  }

  // Block B's digests: stored now when every block before it is, else
  // kept until they are.
  void Store(int64_t b, std::vector<uint8_t> digests) {
    TRkLockGuard guard(lock_);
    if (stop_) return;
    done_.emplace_back(b, std::move(digests));
    for (bool found = true; found;) {
      found = false;
      for (auto it = done_.begin(); it != done_.end(); ++it) {
        if (it->first != stored_) continue;
        const int64_t at = stored_ * (block_ / chunk_) * digest_size_;
        const int64_t length = static_cast<int64_t>(it->second.size());
        std::memcpy(hashes_.AccessData(at, length), it->second.data(), it->second.size());
        done_.erase(it);
        ++stored_;
        found = true;
        break;
      }
    }
    changed_.notify_all();
  }

  const int fd_;
  const int64_t size_, chunk_, digest_size_;
  const bool sha256_;
  const int64_t block_;   // bytes of whole chunks a thread reads at once
  const int64_t blocks_;  // in the file
  TDBByteArray& hashes_;  // written under lock_ only
  std::mutex lock_;
  std::condition_variable changed_;
  int64_t ahead_ = 1;   // blocks a thread may take beyond the stored ones
  int64_t next_ = 0;    // the next block a thread takes
  int64_t stored_ = 0;  // blocks whose digests are in the array
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> done_;  // waiting to be stored
  bool stop_ = false;
  int64_t error_ = 0;
  std::exception_ptr failure_;
};

// The status line of a line's sizes.
void SizesStatus(const RawByteString& text, int64_t total, int64_t chunk, int64_t count,
                 int64_t size) {
  RequestStatus(4,
                "Creating checksums for " + text + ", HashSize=" + Num(total) + ", Chunk Size=" +
                    Num(chunk) + ", Chunk Count=" + Num(count) + ", File Size=" + Num(size),
                true, true);
}

// One attempt at reading a line's data file into its digests, in steps.
class TFileDigestRead {
 public:
  TFileDigestRead(const TChecksumLine& line, const TResultPlace& place, TChecksumBatch& batch,
                  const RawByteString& text, bool last_attempt, bool whole_file, bool sha256,
                  TDBByteArray& hashes)
      : line_(line),
        place_(place),
        batch_(batch),
        text_(text),
        last_attempt_(last_attempt),
        whole_file_(whole_file),
        sha256_(sha256),
        hashes_(hashes) {}

  // Opens the data file; nothing when it is open, else the attempt's result.
  std::optional<bool> Open(const TConfinedFolder& folder, bool absolute) {
    file_->SetName(line_.DataFile);
    // With a shared lock: a writer's lock holds the line back (retried).
    bool outside = !absolute && !line_.DataInside;
    const bool opened =
        !outside && (absolute ? file_->OpenRead(false)
                              : file_->OpenReadBeneath(folder, line_.DataRelative, &outside));
    if (!opened) {
      const RawByteString message =
          outside ? text_ + ": error opening: " + RefusedPathText(line_.DataFile)
                  : text_ + ": error opening: " +
                        FormatErrorCodeText(file_->LastError ? file_->LastError : 2);
      return OpenFailed(message);
    }
    // Only data that its size describes is read: a named pipe or a device
    // (never waited on) and the kernel's own files are answered like a file
    // that cannot be opened.
    if (!IsRegularDataFile(file_->Handle())) {
      return OpenFailed(text_ + ": error opening: not a regular file");
    }
    return std::nullopt;
  }

  // The sizes of the digests reported and their array made; Total: their
  // bytes.
  void Size(bool marker, int64_t& total) {
    size_ = std::max<int64_t>(file_->GetSize(), 0);
    chunk_ = ChunkFor(size_, marker, whole_file_);
    count_ = digests::CalcETagSliceCount(size_, chunk_);
    const int64_t digest_size = sha256_ ? 32 : 16;
    total = whole_file_ ? digest_size : count_ * digest_size;
    if (whole_file_) {
      if (sha256_) {
        SHA256Init(sha_);
      } else {
        MD5Init(md5_);
      }
    }
    SizesStatus(text_, total, chunk_, count_, size_);
    SetCurrentRequestStep("3");
    // Up to 128 MiB of MD5 or 256 MiB of SHA-256 digests: held in a window,
    // the rest in a temporary file.
    hashes_.SetTotal(total);
    last_console_ = RkTickCount();
    last_log_ = last_console_;
  }

  // A large file in chunks, on several threads, each reading its own range.
  bool Parallel() const { return !whole_file_ && size_ >= kParallelMinFile && DigestThreads() > 1; }

  std::optional<bool> ReadParallel() {
    SetCurrentRequestStep("4");
    TChunkDigester digester(file_->Handle(), size_, chunk_, sha256_, hashes_);
    const int64_t error = digester.Run(DigestThreads(), [&](int64_t stored) {
      // A large file takes long: a stop ends the attempt, with no result.
      if (RequestsStopping()) return false;
      Progress(stored);
      return true;
    });
    if (error == -1) return Stopped();
    if (error != 0) return ReadFailed(error);
    SetCurrentRequestStep("6");
    file_->Close();
    return std::nullopt;
  }

  std::optional<bool> ReadInOrder() {
    const int64_t block = std::max(chunk_, kReadBlock / chunk_ * chunk_);
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(block, std::max<int64_t>(size_, 1))));
    int64_t i = 0;
    int64_t done = 0;
    while (i < count_) {
      SetCurrentRequestStep("4");
      // A large file takes long: a stop ends the attempt, with no result.
      if (RequestsStopping()) return Stopped();
      Progress(i);
      // One block of whole chunks (the last one holds the rest of the file).
      const int64_t want = std::min<int64_t>(static_cast<int64_t>(buffer.size()), size_ - done);
      const int64_t got = ReadFully(*file_, buffer.data(), want);
      if (got < want) {
        return ReadFailed(file_->LastError ? file_->LastError : kErrorHandleEof);
      }
      SetCurrentRequestStep("5");
      if (!whole_file_ && !sha256_) {
        const int64_t chunks = (got + chunk_ - 1) / chunk_;
        CalcETags(buffer.data(), got, chunk_, hashes_.AccessData(i * 16, chunks * 16));
        i += chunks;
        done += got;
        continue;
      }
      for (int64_t offset = 0; offset < got; offset += chunk_) {
        DigestChunk(i, buffer.data() + offset, std::min(chunk_, got - offset));
        ++i;
      }
      done += got;
    }
    SetCurrentRequestStep("6");
    file_->Close();
    buffer.clear();
    buffer.shrink_to_fit();
    FinishWholeFile();
    return std::nullopt;
  }

 private:
  std::optional<bool> OpenFailed(const RawByteString& message) {
    SetRequestLastResult(message);
    RequestStatus(4, message, true, true);
    return last_attempt_ ? WriteEmptyResult() : false;
  }

  bool WriteEmptyResult() {
    file_->Close();
    return place_.WriteEmpty(batch_);
  }

  // Progress at most every 5 s to the console and every 30 s to the log.
  void Progress(int64_t i) {
    const uint64_t now = RkTickCount();
    if (now - last_console_ > 5000) {
      const bool to_log = now - last_log_ > 30000;
      RequestStatus(4,
                    Num((i + 1) * 100 / count_) + "% creating checksums for " + text_ + ", slice " +
                        Num(i + 1) + " of " + Num(count_),
                    true, to_log);
      last_console_ = now;
      if (to_log) last_log_ = now;
    }
  }

  bool Stopped() {
    file_->Close();
    SetRequestLastResult("Service stopped while reading " + Utf8Encode(line_.DataFile));
    return false;
  }

  bool ReadFailed(int64_t error) {
    file_->Close();
    SetRequestLastResult("Error " + FormatErrorCodeText(error) + ": " + Utf8Encode(line_.DataFile));
    return last_attempt_ ? WriteEmptyResult() : false;
  }

  // Chunk I of N bytes into the whole file's digest or its own.
  void DigestChunk(int64_t i, const uint8_t* data, int64_t n) {
    if (whole_file_) {
      if (sha256_) {
        SHA256Update(sha_, data, static_cast<int32_t>(n));
      } else {
        MD5UpdateBuffer(md5_, data, static_cast<int32_t>(n));
      }
    } else if (sha256_) {
      TSHA256Digest digest;
      SHA256OfBuffer(digest, data, static_cast<int32_t>(n));
      std::copy(digest.begin(), digest.end(), hashes_.AccessData(i * 32, 32));
    } else {
      CalcETag(data, static_cast<int32_t>(n), hashes_.AccessData(i * 16, 16));
    }
  }

  void FinishWholeFile() {
    if (!whole_file_) return;
    if (sha256_) {
      TSHA256Digest digest;
      SHA256Final(sha_, digest);
      std::copy(digest.begin(), digest.end(), hashes_.AccessData(0, 32));
    } else {
      TETagDigest digest;
      MD5Final(digest, md5_);
      std::copy(digest.begin(), digest.end(), hashes_.AccessData(0, 16));
    }
  }

  const TChecksumLine& line_;
  const TResultPlace& place_;
  TChecksumBatch& batch_;
  const RawByteString& text_;
  const bool last_attempt_, whole_file_, sha256_;
  TDBByteArray& hashes_;
  std::unique_ptr<tMacintoshFile> file_ = std::make_unique<tMacintoshFile>();
  int64_t size_ = 0, chunk_ = 1, count_ = 0;
  TETagContext md5_{};
  TSHA256 sha_{};
  uint64_t last_console_ = 0, last_log_ = 0;
};

// Reads the data file and computes its digests into Hashes (Total bytes).
// Nothing when they are ready; otherwise the result of the attempt.
std::optional<bool> ReadFileDigests(const TConfinedFolder& folder, const TChecksumLine& line,
                                    bool absolute, const TResultPlace& place, TChecksumBatch& batch,
                                    const RawByteString& text, bool last_attempt, bool marker,
                                    bool whole_file, bool sha256, TDBByteArray& hashes,
                                    int64_t& total) {
  SetCurrentRequestStep("1");
  TFileDigestRead read(line, place, batch, text, last_attempt, whole_file, sha256, hashes);
  if (std::optional<bool> result = read.Open(folder, absolute)) return result;
  SetCurrentRequestStep("2");
  read.Size(marker, total);
  return read.Parallel() ? read.ReadParallel() : read.ReadInOrder();
}

// The reports of a line answered ahead of its turn, as CreateChecksums
// makes them.
bool ReportAnswered(const TLineAnswered& answered, const RawByteString& text, bool marker,
                    bool whole_file) {
  SetCurrentRequestStep("0");
  RequestStatus(4, "Creating checksums for " + text, true, true);
  const int64_t chunk = ChunkFor(answered.size, marker, whole_file);
  SizesStatus(text, answered.total, chunk, digests::CalcETagSliceCount(answered.size, chunk),
              answered.size);
  SetCurrentRequestStep("9");
  SetRequestLastResult("Made checksum for " + text);
  RequestStatus(4, "Finished with " + text, false, true);
  SetCurrentRequestStep("9x");
  return true;
}

// CreateChecksums within a request (Batch: its result mode and flush).
bool CreateChecksumsIn(TChecksumBatch& batch, const TConfinedFolder& folder,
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
  // Only one result per data file and method: the old one goes first (a
  // folder of that name stays).
  if (place.folder) TConfinedFolder::DeleteEntry(place.folder.Get(), place.name);

  // Up to 128 MiB of MD5 or 256 MiB of SHA-256 digests: held in a window,
  // the rest in a temporary file.
  TDBByteArray hashes(u"HashArray");
  int64_t total = 0;
  if (const std::optional<bool> failed =
          ReadFileDigests(folder, line, absolute, place, batch, text, last_attempt, marker,
                          whole_file, sha256, hashes, total)) {
    return *failed;
  }

  // The result is a final file: written under a fresh temporary name beside
  // it (never through a link) and renamed into place complete; the request
  // flushes all its results at once. A result that cannot take its name is
  // no result.
  SetCurrentRequestStep("7");
  bool result = false;
  int64_t error = 0;
  if (place.folder) {
    try {
      WriteResultFile(
          place.folder.Get(), place.name, total,
          [&](int64_t offset, int64_t length) { return hashes.AccessData(offset, length); }, batch,
          error);
      result = true;
    } catch (const std::exception&) {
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
    if (last_attempt) result = place.WriteEmpty(batch);
  }
  RequestStatus(4, "Finished with " + text, false, true);
  SetCurrentRequestStep("9x");
  return result;
}

}  // namespace

bool CreateChecksums(const TConfinedFolder& folder, const TChecksumLine& line, bool absolute,
                     const RawByteString& text, bool last_attempt, bool marker, bool whole_file,
                     bool sha256) {
  TChecksumBatch batch;
  batch.FlushEachResult(true);
  const bool made = CreateChecksumsIn(batch, folder, line, absolute, text, last_attempt, marker,
                                      whole_file, sha256);
  return batch.Flush() && made;
}

bool ProcessChecksumRequest(const UnicodeString& request_path,
                            const UnicodeString& request_folder) {
  bool allok = true;
  const RawByteString path_text = Utf8Encode(request_path);
  // Every result of the request reaches the disk in one flush, before the
  // request file may go; a request whose results were not flushed is not
  // done.
  TChecksumBatch batch;
  auto flush_results = [&] {
    if (batch.Flush()) return true;
    const int error = errno;
    RequestStatus(
        4, "Unable to flush the checksum results of " + path_text + ": " + std::strerror(error),
        true, true);
    return false;
  };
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
    batch.FlushEachResult(lines.size() <= kFlushEachResultUpTo);
    const RawByteString line_count = Num(static_cast<int64_t>(lines.size()));
    // The folder is held for the whole request: relative lines and every
    // result resolve beneath it.
    const TConfinedFolder folder(request_folder);
    if (!folder.IsOpen()) {
      throw EFOpenError("Unable to open request folder \"" + Utf8Encode(request_folder) +
                        "\": " + std::strerror(folder.OpenError()));
    }
    // Many small files: they are answered ahead in as many threads as
    // checksum tasks may run (and the machine has processors), while this
    // thread reports the lines in order.
    std::unique_ptr<TDigestReadAhead> read_ahead;
    const int threads = DigestThreads();
    if (lines.size() > 2 && threads > 1) {
      read_ahead = std::make_unique<TDigestReadAhead>(
          lines, request_folder, folder, batch, absolute, marker, whole_file, sha256, threads);
    }
    for (size_t j = 0; j < lines.size(); ++j) {
      SetCurrentRequestStep("C");
      if (RequestsStopping()) {
        // Lines left unanswered: the request is not done, and stays.
        allok = false;
        break;
      }
      if (!RequestLineFits(lines, j, path_text)) {
        // Names no file: refused unread, a failed line.
        if (read_ahead) read_ahead->Take(j);
        allok = false;
        continue;
      }
      const UnicodeString line = lines[j];
      const RawByteString label =
          Num(static_cast<int64_t>(j + 1)) + "/" + line_count + " " + Utf8Encode(line);
      // A stop leaves the line unanswered: the request stays for the next
      // start.
      const TLineOutcome outcome =
          RetryRequestLine("checksumrequest " + path_text, [&](int attempt) {
            // A line answered ahead is reported as it was resolved then.
            const TLineAnswered* answered =
                attempt == 1 && read_ahead ? read_ahead->Take(j) : nullptr;
            // A line that leads out of the folder is served like a missing
            // file: its attempts (a name swapped back meanwhile is served),
            // then an empty result where one can be made inside.
            const TChecksumLine resolved =
                answered != nullptr ? answered->line
                                    : ResolveChecksumLine(line, request_folder, folder, absolute);
            RequestStatus(4,
                          "File Path: " + Utf8Encode(resolved.DataFile) +
                              ", Result Path: " + Utf8Encode(resolved.ResultShown) +
                              ", isAbsolutePath: " + (absolute ? "1" : "0"),
                          true, true);
            bool made;
            if (answered != nullptr) {
              TChecksumCounts::LineReadAhead();
              made = ReportAnswered(*answered, label, marker, whole_file);
              read_ahead->Release(j);
            } else {
              made = CreateChecksumsIn(batch, folder, resolved, absolute, label, attempt == 10,
                                       marker, whole_file, sha256);
            }
            return made ? TLineAttempt::kDone : TLineAttempt::kFailed;
          });
      if (outcome != TLineOutcome::kDone) allok = false;
      if (outcome == TLineOutcome::kStopped) break;
    }
    // The threads answering ahead are done before the flush.
    read_ahead.reset();
    if (!flush_results()) allok = false;
    SetCurrentRequestStep("E");
    RequestStatus(4, RawByteString("Done with checksums, allok=") + (allok ? "1" : "0"), true,
                  true);
  } catch (const std::exception& e) {
    ReportRequestException(e.what());
    flush_results();
    allok = false;
  } catch (...) {
    ReportRequestException("unknown exception");
    flush_results();
    allok = false;
  }
  SetCurrentRequestStep("");
  return allok;
}

}  // namespace vantorell
