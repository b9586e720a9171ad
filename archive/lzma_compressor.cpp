/*
 * Encodes input as a raw LZMA1 stream behind a 5-byte properties header, using liblzma. A stream
 * that arrives as one first-and-last piece is encoded in the caller's thread; otherwise a worker
 * thread runs the encoder and takes the pieces one at a time. Both sides meet in TLZMAShared:
 * DoCompress posts a piece, OnRead copies it out, OnWrite gathers output into large blocks for the
 * write method, and DoFinish ends the input, waits for the worker and writes the rest. The object
 * registry, started by InitializeCompressors, tells the worker whether its owner still exists.
 */
#include "archive/lzma_compressor.h"

#include <lzma.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/critical_section.h"
#include "foundation/exception_report.h"
#include "foundation/process.h"
#include "foundation/text_utils.h"
#include "foundation/threads.h"

namespace vantorell {

namespace {

constexpr int64_t kOutputBufferSize = 4194304;
constexpr int64_t kTimeoutMs = 614400;
constexpr int64_t kDebugTimeoutMs = 30720;

// The compressor's own limit, else the default of the mode.
int64_t WatchdogLimit(int64_t chosen) {
  // Zero or less selects the default: 614400 ms, a little over 10 minutes, or 30720 ms, about half
  // a minute, in debug mode.
  if (chosen > 0) return chosen;
  return DebugMode.load() ? kDebugTimeoutMs : kTimeoutMs;
}

// Result codes of the glue (the encoder's error numbers).
enum : int32_t {
  kSzOk = 0,
  kSzErrorData = 1,
  kSzErrorMem = 2,
  kSzErrorParam = 5,
  kSzErrorRead = 8,
  kSzErrorWrite = 9,
  kSzErrorProgress = 10,
  kSzErrorFail = 11,
};

// ------------------------------------------------------------------ events

// An automatically resetting event: a successful wait consumes the signal.
class TAutoEvent {
 public:
  void Signal() {
    {
      // Signals do not add up: two of them before one wait wake it once. Waiters therefore look at
      // the flags of TLZMAShared after waking and do not take the signal itself as news of what
      // happened.
      TRkLockGuard lock(mutex_);
      set_ = true;
    }
    cond_.notify_all();
  }
  // True when the event was signalled within timeout_ms.
  bool WaitFor(int64_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return set_; })) {
      return false;
    }
    set_ = false;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool set_ = false;
};

// ------------------------------------------------------------------- glue

constexpr uint32_t kGlueMagic = 0x3e1a981f;

// Destroying the struct does not free what liblzma allocates behind Stream; that takes lzma_end,
// which LZMA_End calls. Magic marks a handle that has not been ended yet.
struct TLZMAGlueHandle {
  uint32_t Magic = kGlueMagic;
  uint32_t Reserved = 0;
  lzma_stream Stream = LZMA_STREAM_INIT;
  TLZMAEncoderProps Props;
  bool HasProps = false;
};

bool ValidHandle(const TLZMAGlueHandle* h) { return h != nullptr && h->Magic == kGlueMagic; }

// Read (buffer, in/out size) → 0 or 8; write (buffer, size) → bytes taken;
// progress (in, out) → 0 or 10.
struct TLZMACallbacks {
  // A Read that succeeds with size 0 means the end of the input. A Write that takes fewer bytes
  // than offered makes LZMA_Encode stop with kSzErrorWrite.
  std::function<int32_t(uint8_t* buffer, size_t& size)> Read;
  std::function<size_t(const uint8_t* buffer, size_t size)> Write;
  std::function<int32_t(uint64_t in, uint64_t out)> Progress;
};

int32_t LZMA_Init(bool /*lzma2*/, std::unique_ptr<TLZMAGlueHandle>& handle) {
  handle.reset(new (std::nothrow) TLZMAGlueHandle());
  return handle ? kSzOk : kSzErrorMem;
}

int32_t LZMA_SetProps(TLZMAGlueHandle* handle, const void* props, int32_t size) {
  if (!ValidHandle(handle)) return kSzErrorParam;
  // A wrong record size comes back inside the code: a size of 8 gives 8028. SetProps treats
  // whatever is not 0 as failure.
  if (size != static_cast<int32_t>(sizeof(TLZMAEncoderProps))) return size * 1000 + 28;
  std::memcpy(&handle->Props, props, sizeof(TLZMAEncoderProps));
  handle->HasProps = true;
  return kSzOk;
}

int32_t LzmaResult(lzma_ret ret) {
  switch (ret) {
    case LZMA_OK:
    case LZMA_STREAM_END:
      return kSzOk;
    case LZMA_MEM_ERROR:
      return kSzErrorMem;
    case LZMA_OPTIONS_ERROR:
    case LZMA_PROG_ERROR:
      return kSzErrorParam;
    case LZMA_DATA_ERROR:
      return kSzErrorData;
    // Results without a case of their own, such as LZMA_BUF_ERROR, end up here.
    default:
      return kSzErrorFail;
  }
}

// Encodes one whole stream, pulling the input through the read callback.
int32_t LZMA_Encode(TLZMAGlueHandle* handle, const TLZMACallbacks& cb) {
  if (!ValidHandle(handle) || !handle->HasProps) return kSzErrorParam;
  const TLZMAEncoderProps& p = handle->Props;
  lzma_options_lzma opt;
  // The preset gives the options their starting values and must come before the assignments below,
  // which replace some of them. It returns true on failure.
  if (lzma_lzma_preset(&opt, p.Algorithm == 0 ? 1 : 6)) return kSzErrorParam;
  // Sizes below liblzma's minimum of 4096 bytes are raised to it; a negative value would otherwise
  // turn into a huge unsigned one.
  opt.dict_size = static_cast<uint32_t>(std::max<int32_t>(p.DictionarySize, LZMA_DICT_SIZE_MIN));
  opt.lc = 3;
  opt.lp = 0;
  opt.pb = 2;
  opt.mode = p.Algorithm == 0 ? LZMA_MODE_FAST : LZMA_MODE_NORMAL;
  opt.nice_len = static_cast<uint32_t>(std::clamp<int32_t>(p.FastBytes, 5, 273));
  opt.mf = p.MatchFinder == 0 ? LZMA_MF_HC4 : LZMA_MF_BT4;
  opt.depth = 0;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream& strm = handle->Stream;
  const lzma_ret init = lzma_raw_encoder(&strm, filters);
  if (init != LZMA_OK) return LzmaResult(init);

  // The properties header: lc + lp * 9 + pb * 45, then the dictionary size.
  uint8_t header[5];
  // With lc 3, lp 0 and pb 2 the first byte is 3 + 0 + 90 = 93. The dictionary size follows, low
  // byte first: 32768 becomes 00 80 00 00 in hexadecimal. The header carries no uncompressed
  // length.
  header[0] = static_cast<uint8_t>(opt.lc + opt.lp * 9 + opt.pb * 45);
  for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<uint8_t>(opt.dict_size >> (8 * i));
  if (cb.Write(header, 5) != 5) return kSzErrorWrite;

  constexpr size_t kInSize = 262144, kOutSize = 262144;
  std::vector<uint8_t> in(kInSize), out(kOutSize);
  bool eof = false;
  strm.next_in = nullptr;
  strm.avail_in = 0;
  for (;;) {
    // Input is read again only when the encoder has used up the last block, since next_in points
    // into the very buffer that Read overwrites.
    if (strm.avail_in == 0 && !eof) {
      size_t size = kInSize;
      if (cb.Read(in.data(), size) != 0) return kSzErrorRead;
      if (size == 0) {
        eof = true;
      } else {
        strm.next_in = in.data();
        strm.avail_in = size;
      }
    }
    strm.next_out = out.data();
    strm.avail_out = kOutSize;
    // Once the input has ended, LZMA_FINISH has to be passed on each further call until
    // LZMA_STREAM_END; the encoder may need several output buffers to empty itself.
    const lzma_ret ret = lzma_code(&strm, eof ? LZMA_FINISH : LZMA_RUN);
    const size_t produced = kOutSize - strm.avail_out;
    // Output is passed on before ret is examined, because the call that returns LZMA_STREAM_END
    // can also deliver the last bytes.
    if (produced > 0 && cb.Write(out.data(), produced) != produced) return kSzErrorWrite;
    if (ret == LZMA_STREAM_END) return kSzOk;
    if (ret != LZMA_OK) return LzmaResult(ret);
    if (cb.Progress(strm.total_in, strm.total_out) != 0) return kSzErrorProgress;
  }
}

int32_t LZMA_End(std::unique_ptr<TLZMAGlueHandle>& handle) {
  if (!ValidHandle(handle.get())) return kSzErrorParam;
  handle->Magic = 0;
  lzma_end(&handle->Stream);
  handle.reset();
  return kSzOk;
}

// --------------------------------------------------------- object registry

std::unique_ptr<TRkCriticalSection> vo_crit;

// Addresses of the live compressors, guarded by vo_crit and not owned. They are compared and never
// followed, so a lookup for a freed object reads none of its memory. An address taken over by a
// new compressor counts as live again.
std::vector<const void*>* vo_list = nullptr;
std::atomic<int64_t> vo_failed{0};

}  // namespace

void RegisterCompressorObject(const void* object) {
  if (!vo_crit) return;
  TRkLockGuard guard(*vo_crit);
  vo_list->push_back(object);
}

void UnregisterCompressorObject(const void* object) {
  if (!vo_crit) return;
  TRkLockGuard guard(*vo_crit);
  auto it = std::find(vo_list->begin(), vo_list->end(), object);
  if (it == vo_list->end()) {
    if (DebugMode.load()) {
      // Raised and caught on the spot: the caller does not see it, and an unknown object is
      // ignored with or without debug mode.
      try {
        throw EBaseException("Removing invalid object");
      } catch (const EBaseException&) {
      }
    }
    return;
  }
  vo_list->erase(it);
}

bool IsLiveCompressorObject(const void* object) {
  if (object == nullptr) return false;
  // Without the registry (a program that did not start the unit) every
  // object counts as live: the owners stop their threads before freeing.
  if (!vo_crit) return true;
  TRkLockGuard guard(*vo_crit);
  const bool found = std::find(vo_list->begin(), vo_list->end(), object) != vo_list->end();
  if (!found) ++vo_failed;
  return found;
}

int64_t InvalidObjectLookups() { return vo_failed.load(); }

void InitializeCompressors() {
  if (vo_crit) return;
  // The list has to exist before vo_crit is set, because the registry functions take a non-null
  // vo_crit as the sign that vo_list can be used.
  vo_list = new std::vector<const void*>();
  vo_crit = std::make_unique<TRkCriticalSection>("VOCrit");
}

void FinalizeCompressors() {
  ThreadSafeFreeCS(vo_crit);
  delete vo_list;
  vo_list = nullptr;
}

// ------------------------------------------------------------ shared state

// The control record, the data record, the output buffer and the encoder of
// one compressor; the caller's thread and the worker meet here.
struct TLZMAShared {
  // Control record.
  TAutoEvent Wake, Done;
  // The flags say what happened; the events only cut a wait short, Wake for the worker and Done
  // for the caller. A flag is therefore stored before its event is signalled: the other way round
  // the waiter could wake, find nothing and sleep on until its time-out.
  std::atomic<bool> Terminate{false}, EncodeRequest{false}, InputReady{false}, Threaded{false},
      NeedsInput{false}, ProgressAvailable{false}, Finished{false}, ThreadEnded{false};
  std::mutex TextMutex;
  RawByteString ErrorText;
  // Sum of the 200 ms waits in OnRead that ran out without a signal.
  std::atomic<int64_t> WaitedMs{0};

  RawByteString GetErrorText() {
    TRkLockGuard lock(TextMutex);
    return ErrorText;
  }

  // Data record (the piece and its bookkeeping under DataMutex).
  std::mutex DataMutex;
  bool EndOfInput = false;
  bool LastPiece = false;
  // Points into the caller's buffer and is not a copy; null once the piece is consumed or given
  // up.
  const uint8_t* Piece = nullptr;
  int64_t PieceSize = 0;
  std::atomic<int64_t> Consumed{0};
  std::atomic<int64_t> ProcessedKiB{0};
  // -1 until an encode of the current stream has returned, then its result code.
  std::atomic<int32_t> ResultCode{-1};

  // Output collected into 4 MiB pieces (worker thread while threaded).
  std::unique_ptr<uint8_t[]> Output{new uint8_t[kOutputBufferSize]};
  int64_t OutputFill = 0;
  // Points at the owner's WriteMethod member, so a method set later through SetWriteMethod is the
  // one that gets called.
  TCompressorWriteMethod* Write = nullptr;

  // The worker.
  std::unique_ptr<TLZMAGlueHandle> Handle;
  // Set by the worker when encoding raises and by AbandonWorker; the worker's loop ends on it.
  std::atomic<bool> Failed{false};
  std::atomic<bool> ReadLock{false}, WriteLock{false}, ProgressLock{false};
  // Held by the worker while it calls into the owner's write method; once
  // CallbacksCut is set under it, the worker never calls the owner again.
  std::mutex CallbackMutex;
  bool CallbacksCut = false;
  uint64_t LastProgressTick = 0;
  const void* Owner = nullptr;

  int32_t Encode();
  int32_t OnRead(uint8_t* buffer, size_t& size);
  size_t OnWrite(const uint8_t* buffer, size_t size);
  int32_t OnProgress(uint64_t in);
};

namespace {

// Takes an atomic flag as a re-entry lock for one callback.
class TFlagLock {
 public:
  TFlagLock(std::atomic<bool>& flag, const char* debug_text) : flag_(flag) {
    // The exchange returns the old value: false means the flag was free and is now ours. A nested
    // taker gets held_ false and must not clear the flag, which still belongs to the outer holder.
    held_ = !flag_.exchange(true);
    if (!held_ && DebugMode.load()) throw EBaseException(debug_text);
  }
  ~TFlagLock() {
    if (held_) flag_.store(false);
  }
  bool Held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_;
};

}  // namespace

int32_t TLZMAShared::OnRead(uint8_t* buffer, size_t& size) {
  TFlagLock lock(ReadLock, "LZMA ReadLock Error");
  if (!lock.Held()) return kSzErrorRead;
  const size_t wanted = size;
  size_t got = 0;
  // Stays here until there are bytes or the input has ended. Returning size 0 earlier would make
  // LZMA_Encode close the stream while more pieces may still come.
  while (got == 0) {
    {
      TRkLockGuard data(DataMutex);
      if (Piece != nullptr) {
        // A piece goes out in portions of at most the wanted size: 1 MiB at 262144 bytes a read
        // takes four reads, and the fourth clears Piece, which releases the caller waiting in
        // DoCompress.
        const int64_t left = PieceSize - Consumed.load();
        const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(wanted)));
        if (n > 0) std::memcpy(buffer, Piece + Consumed.load(), n);
        got = n;
        Consumed += static_cast<int64_t>(n);
        if (Consumed.load() >= PieceSize) {
          EndOfInput = LastPiece;
          Piece = nullptr;
        }
        if (got > 0) break;
        continue;
      }
      // Tested after the piece, so that a piece still waiting is read before the end is reported.
      if (EndOfInput) break;
    }
    if (!Threaded.load()) break;  // direct mode: the one piece is all
    // Ask the caller for the next piece and wait for it.
    NeedsInput.store(true);
    Done.Signal();
    for (;;) {
      // Looked at again after each wait, so a worker short of input leaves within about 200 ms of
      // being abandoned or terminated; the encode then ends with kSzErrorRead.
      if (Failed.load() || Terminate.load()) {
        size = 0;
        return kSzErrorRead;
      }
      if (InputReady.exchange(false)) break;
      if (!Wake.WaitFor(200)) WaitedMs += 200;
    }
  }
  size = got;
  return kSzOk;
}

size_t TLZMAShared::OnWrite(const uint8_t* buffer, size_t size) {
  TFlagLock lock(WriteLock, "LZMA WriteLock Error");
  if (!lock.Held()) return 0;
  size_t done = 0;
  while (done < size) {
    // Output may straddle two blocks: with OutputFill at 4194300, a chunk of 262144 bytes first
    // adds 4, the full block is handed out, and the other 262140 start the next block.
    const size_t n =
        std::min<size_t>(size - done, static_cast<size_t>(kOutputBufferSize - OutputFill));
    std::memcpy(Output.get() + OutputFill, buffer + done, n);
    OutputFill += static_cast<int64_t>(n);
    done += n;
    if (OutputFill == kOutputBufferSize) {
      // The lock covers both the check and the call, which lets AbandonWorker wait for a running
      // write and rule out a later one. Returning 0 ends the encode with kSzErrorWrite.
      TRkLockGuard callback(CallbackMutex);
      if (CallbacksCut || !IsLiveCompressorObject(Owner) || Write == nullptr || !*Write) return 0;
      (*Write)(Output.get(), OutputFill);
      OutputFill = 0;
    }
  }
  return size;
}

int32_t TLZMAShared::OnProgress(uint64_t in) {
  const uint64_t now = RkTickCount();
  // Reports less than 100 ms after the last one are dropped. Nothing is lost by that, as in is a
  // running total and the next report includes it.
  if (now - LastProgressTick < 100) return kSzOk;
  LastProgressTick = now;
  TFlagLock lock(ProgressLock, "LZMA ProgressLock Error");
  if (!lock.Held()) return kSzErrorProgress;
  ProcessedKiB.store(static_cast<int64_t>(in / 1024));
  ProgressAvailable.store(true);
  if (Threaded.load()) Done.Signal();
  return kSzOk;
}

int32_t TLZMAShared::Encode() {
  TLZMACallbacks cb;
  cb.Read = [this](uint8_t* b, size_t& s) { return OnRead(b, s); };
  cb.Write = [this](const uint8_t* b, size_t s) { return OnWrite(b, s); };
  cb.Progress = [this](uint64_t in, uint64_t) { return OnProgress(in); };
  return LZMA_Encode(Handle.get(), cb);
}

class TLZMARTLThread : public TRkThread {
 public:
  explicit TLZMARTLThread(std::shared_ptr<TLZMAShared> shared)
      : TRkThread(false, "LZMARTLThread"), shared_(std::move(shared)) {}
  // The wait belongs in this destructor and not in the base's: here the TerminatedSet override and
  // shared_ still exist while the thread winds up.
  ~TLZMARTLThread() override { TerminateAndWait(); }

 protected:
  void TerminatedSet() override {
    // Stored before the wake-up, so that a worker waiting in Execute or in OnRead finds it on
    // waking.
    shared_->Terminate.store(true);
    shared_->Wake.Signal();
  }
  void Execute() override;

 private:
  std::shared_ptr<TLZMAShared> shared_;
};

void TLZMARTLThread::Execute() {
  SetCurrentThreadObject(this);
  TLZMAShared& s = *shared_;
  // The worker loop: one encode per request, until the compressor goes.
  while (IsLiveCompressorObject(s.Owner) && !s.Failed.load()) {
    if (s.Terminate.load() || IsTerminated()) break;
    // The result of the wait does not matter: EncodeRequest decides, and a wake-up without a
    // request just goes round again.
    s.Wake.WaitFor(1000);
    if (s.Terminate.load() || IsTerminated()) break;
    if (!s.EncodeRequest.exchange(false)) continue;
    CP("LZMAW1");
    try {
      const int32_t code = s.Encode();
      // An abandoned encode leaves ResultCode alone; its caller has already been given
      // ELZMATimeout.
      if (!s.Failed.load()) s.ResultCode.store(code);
    } catch (const std::exception& e) {
      // Never escapes here: reported, kept as text and raised again in the
      // caller's thread.
      s.Failed.store(true);
      WriteExceptionReport(e, "LZMAWorker");
      {
        TRkLockGuard lock(s.TextMutex);
        s.ErrorText = RawByteString(ExceptionClassName(e)) + ": " + ExceptionMessage(e);
      }
      // The text must be in place before Finished is set, because WaitForWorker reads it as soon
      // as it sees Finished.
      s.Finished.store(true);
      s.Done.Signal();
      break;
    }
    CP("LZMAW2");
    s.Finished.store(true);
    s.Done.Signal();
  }
  // ThreadEnded without Finished is how WaitForWorker recognises a worker that left before
  // completing its request.
  s.ThreadEnded.store(true);
  s.Done.Signal();
  SetCurrentThreadObject(nullptr);
}

// -------------------------------------------------------------- level table

bool LZMALevelProps(int32_t level, TLZMAEncoderProps& props) {
  struct Row {
    int32_t algorithm, match_finder, dictionary, fast_bytes;
  };
  static constexpr Row kTable[5] = {{0, 0, 32768, 32},
                                    {1, 1, 2097152, 32},
                                    {1, 1, 8388608, 64},
                                    {1, 1, 33554432, 64},
                                    {1, 1, 67108864, 64}};
  if (level < 1 || level > 5) return false;
  // Level 3, for example, takes the third row: a dictionary of 8388608 bytes (8 MiB) and 64 fast
  // bytes. A level outside 1 to 5 has already returned with props untouched.
  const Row& r = kTable[level - 1];
  props = TLZMAEncoderProps();
  props.Algorithm = r.algorithm;
  props.MatchFinder = r.match_finder;
  props.DictionarySize = r.dictionary;
  props.FastBytes = r.fast_bytes;
  props.BlockSize = 0;
  props.BlockThreads = -1;
  props.Threads = -1;
  return true;
}

bool LZMALevelFromName(const RawByteString& name, int32_t& level) {
  static const char* const kNames[5] = {"fast", "normal", "max", "ultra", "ultra64"};
  RawByteString lower = name;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The level is the index plus one: "Ultra" matches index 3 and gives 4. An unknown name leaves
  // level unchanged.
  for (int32_t i = 0; i < 5; ++i) {
    if (lower == kNames[i]) {
      level = i + 1;
      return true;
    }
  }
  return false;
}

// -------------------------------------------------------------- compressor

TLZMACompressor::TLZMACompressor(TCompressorWriteMethod write, TCompressorProgressMethod progress,
                                 int32_t level, const TLZMACompressorProps* props,
                                 int64_t watchdog_ms)
    : TCustomCompressor(std::move(write), std::move(progress)),
      shared_(std::make_shared<TLZMAShared>()),
      watchdog_ms_(watchdog_ms) {
  shared_->Write = &WriteMethod;
  shared_->Owner = this;
  // Must come before SetProps, which creates the worker: the worker's loop ends when the registry
  // is running and does not know its owner.
  RegisterCompressorObject(this);
  try {
    SetProps(level, props, false);
  } catch (...) {
    // The destructor does not run for an object whose constructor raises, so the entry has to be
    // removed here.
    UnregisterCompressorObject(this);
    throw;
  }
}

TLZMACompressor::~TLZMACompressor() {
  // The order below matters: the worker uses the encoder handle and looks up its owner until its
  // loop ends, so the registration and the handle go after it.
  shared_->Terminate.store(true);
  shared_->Wake.Signal();
  thread_.reset();  // terminates the worker and waits for its end
  UnregisterCompressorObject(this);
  if (shared_->Handle) LZMA_End(shared_->Handle);
}

void TLZMACompressor::SetProps(int32_t level, const TLZMACompressorProps* props, bool force_init) {
  TLZMAEncoderProps p;
  if (!LZMALevelProps(level, p)) {
    throw ECompressInternalError("lzma: TLZMACompressor.Create got invalid CompressionLevel " +
                                 std::to_string(level));
  }
  // "Not given" is -1 for Algorithm and MatchFinder, where 0 is a real choice, and 0 for the
  // others; BlockSize is taken as it is. At level 2 a DictionarySize of 0 therefore keeps 2097152.
  if (props != nullptr) {
    if (props->Algorithm != -1) p.Algorithm = props->Algorithm;
    if (props->MatchFinder != -1) p.MatchFinder = props->MatchFinder;
    p.BlockSize = props->BlockSize;
    if (props->DictionarySize != 0) p.DictionarySize = props->DictionarySize;
    if (props->BlockThreads != 0) p.BlockThreads = props->BlockThreads;
    if (props->FastBytes != 0) p.FastBytes = props->FastBytes;
    if (props->Threads != 0) p.Threads = props->Threads;
  }
  level_ = level;
  const bool init = force_init || !shared_->Handle;
  if (init) {
    const int32_t code = LZMA_Init(false, shared_->Handle);
    if (code == kSzErrorMem) throw std::bad_alloc();
    if (code != 0)
      throw ECompressInternalError("lzma: LZMA_Init failed with code " + std::to_string(code));
  }
  if (LZMA_SetProps(shared_->Handle.get(), &p, sizeof p) != 0) {
    throw ECompressInternalError("lzma: LZMA_SetProps failed");
  }
  // One worker serves the compressor for its whole life; a change of level keeps it.
  if (!thread_) thread_ = CreateRkThread<TLZMARTLThread>(shared_);
}

void TLZMACompressor::SetLevel(int32_t level) {
  // Without a properties object the new level's table row applies in full, so single settings
  // given to the constructor do not carry over.
  if (level != level_) SetProps(level, nullptr, false);
}

bool TLZMACompressor::Unusable() const { return unusable_ || shared_->Failed.load(); }

void TLZMACompressor::ResetForReuse() {
  if (Unusable()) throw ECompressInternalError("lzma: LZMA had exception, cannot reuse.");
  // An open stream is completed first, and its tail still goes to the present write method; a new
  // target must be set after this call, not before.
  if (started_) {
    finishing_for_reuse_ = true;
    try {
      Finish();
    } catch (...) {
      finishing_for_reuse_ = false;
      throw;
    }
    finishing_for_reuse_ = false;
  }
}

void TLZMACompressor::Start(bool threaded) {
  // Later pieces of an open stream return here, so the mode chosen for the first one holds until
  // DoFinish clears started_.
  if (started_) return;
  TLZMAShared& s = *shared_;
  {
    TRkLockGuard data(s.DataMutex);
    s.OutputFill = 0;
    s.EndOfInput = false;
    s.LastPiece = false;
    s.ProcessedKiB.store(0);
    s.ResultCode.store(-1);
  }
  worker_done_ = false;
  last_reported_kib_ = 0;
  started_ = true;
  s.Finished.store(false);
  s.NeedsInput.store(false);
  s.InputReady.store(false);
  s.Threaded.store(threaded);
  if (threaded) {
    // The request goes out last. A worker let loose earlier could set Finished or NeedsInput and
    // have them wiped by the resets above.
    s.EncodeRequest.store(true);
    s.Wake.Signal();
  }
}

void TLZMACompressor::AbandonWorker() {
  TLZMAShared& s = *shared_;
  // Never cleared again: the worker may still be inside the encoder, so neither the handle nor the
  // shared state can serve another stream.
  unusable_ = true;
  // The caller's buffer is given back: the worker copies from the piece only
  // under the data lock, so once it is cleared here the worker reads no
  // more of it.
  {
    TRkLockGuard data(s.DataMutex);
    s.Piece = nullptr;
    s.PieceSize = 0;
    s.EndOfInput = true;
  }
  // No further call into the owner, whose streams may be gone once the
  // exception has left; a write in progress is waited for.
  {
    TRkLockGuard callback(s.CallbackMutex);
    s.CallbacksCut = true;
  }
  s.Failed.store(true);
  s.Terminate.store(true);
  s.Wake.Signal();
}

void TLZMACompressor::AnswerNeedsInput() {
  TLZMAShared& s = *shared_;
  // The exchange answers one request once. A worker that wakes and finds neither a piece nor the
  // end of the input simply asks again.
  if (s.NeedsInput.exchange(false)) {
    s.InputReady.store(true);
    s.Wake.Signal();
  }
}

bool TLZMACompressor::WaitForWorker() {
  TLZMAShared& s = *shared_;
  // Finished is handled first, so an error kept by the worker is raised here, in the caller's
  // thread, and not mistaken for a lost worker.
  if (s.Finished.load()) {
    worker_done_ = true;
    const RawByteString text = s.GetErrorText();
    if (!text.empty()) throw EBaseException("TLZMACompressor Exception " + text);
    return true;
  }
  // Sleeps only when nothing is pending; a request or a progress report sends the caller straight
  // back to its loop. The 200 ms bound also lets that loop test its time limit.
  if (!s.NeedsInput.load() && !s.ProgressAvailable.load() && !s.ThreadEnded.load()) {
    s.Done.WaitFor(200);
    if (s.Finished.load()) return WaitForWorker();
  }
  if (s.ThreadEnded.load() && !s.Finished.load()) {
    unusable_ = true;
    throw ECompressInternalError("lzma: Worker thread terminated unexpectedly");
  }
  return false;
}

void TLZMACompressor::ReportProgress() {
  TLZMAShared& s = *shared_;
  if (!s.ProgressAvailable.exchange(false)) return;
  const int64_t kib = s.ProcessedKiB.load();
  // The method gets the difference in whole KiB: totals of 1500000 and then 3000000 bytes are 1464
  // and 2929 KiB, so the second report is 1465 * 1024 = 1500160 bytes.
  if (ProgressMethod) ProgressMethod((kib - last_reported_kib_) * 1024);
  last_reported_kib_ = kib;
}

void TLZMACompressor::CheckResult(int32_t code, const char* what) {
  if (code == kSzErrorMem) throw std::bad_alloc();
  if (code != 0) {
    throw ECompressInternalError(RawByteString("lzma: ") + what +
                                 ": LZMA_Encode failed with code " + std::to_string(code));
  }
}

void TLZMACompressor::DoCompress(const void* buffer, int64_t count, bool first, bool last) {
  TLZMAShared& s = *shared_;
  {
    const RawByteString text = s.GetErrorText();
    if (!text.empty()) {
      throw EBaseException("Cannot reuse TLZMACompressor after previous Exception " + text);
    }
  }
  if (unusable_) throw ECompressInternalError("lzma: LZMA had exception, cannot reuse.");
  {
    TRkLockGuard data(s.DataMutex);
    s.Piece = static_cast<const uint8_t*>(buffer);
    s.PieceSize = count;
    s.Consumed.store(0);
    s.LastPiece = last;
    if (count <= 0) {
      // Nothing to hand over; a last empty piece still ends the input.
      s.Piece = nullptr;
      if (last) s.EndOfInput = true;
    }
  }
  if (first && last && !started_) {
    // The whole stream in one go, in this thread.
    Start(false);
    CP("LZMAD1");
    int32_t code;
    try {
      code = s.Encode();
    } catch (...) {
      unusable_ = true;
      throw;
    }
    s.ResultCode.store(code);
    s.Finished.store(true);
    worker_done_ = true;
  } else {
    Start(true);
    const int64_t limit = WatchdogLimit(watchdog_ms_);
    uint64_t watch_start = RkTickCount();
    int64_t seen = s.Consumed.load();
    for (;;) {
      {
        TRkLockGuard data(s.DataMutex);
        // The buffer is the caller's, so the threaded path may not return normally while the
        // worker could still read from it.
        if (s.Piece == nullptr) break;  // consumed
      }
      if (worker_done_) break;
      const int64_t now_consumed = s.Consumed.load();
      // Any input taken restarts the clock: the limit is for a standstill, not for the whole
      // piece, so a large piece may take longer as long as it moves.
      if (now_consumed != seen) {
        seen = now_consumed;
        watch_start = RkTickCount();
      }
      if (static_cast<int64_t>(RkTickCount() - watch_start) > limit) {
        AbandonWorker();
        throw ELZMATimeout("Timeout in LZMA Compression");
      }
      AnswerNeedsInput();
      WaitForWorker();
      ReportProgress();
    }
  }
  if (worker_done_) {
    const int32_t code = s.ResultCode.load();
    if (code == kSzErrorMem) throw std::bad_alloc();
    const RawByteString text = s.GetErrorText();
    if (!text.empty()) throw EBaseException("TLZMACompressor Exception " + text);
    CheckResult(code, "Compress");
    TRkLockGuard data(s.DataMutex);
    // The encode ended without an error code but left part of this piece unread, as happens when a
    // piece is pushed after the one that ended the stream.
    if (s.Piece != nullptr && s.Consumed.load() < s.PieceSize) {
      s.Piece = nullptr;
      throw EBaseException("LZMA Compression Incomplete");
    }
  }
  ReportProgress();
  TRkLockGuard data(s.DataMutex);
  s.Piece = nullptr;
}

void TLZMACompressor::DoFinish() {
  TLZMAShared& s = *shared_;
  if (!started_) throw EBaseException("Nothing to finish");
  {
    TRkLockGuard data(s.DataMutex);
    s.EndOfInput = true;
  }
  if (s.Threaded.load()) {
    // This clock is not restarted by progress, unlike the one in DoCompress: the limit covers the
    // whole wait for the worker.
    const uint64_t begin = RkTickCount();
    const int64_t limit = WatchdogLimit(watchdog_ms_);
    while (!worker_done_) {
      AnswerNeedsInput();
      ReportProgress();
      if (WaitForWorker()) break;
      if (static_cast<int64_t>(RkTickCount() - begin) > limit) {
        AbandonWorker();
        throw ELZMATimeout("Timeout in LZMA Compression (DoFinish)");
      }
    }
  }
  ReportProgress();
  // OnWrite hands out full blocks only, so the tail is left for this thread. OutputFill needs no
  // lock here, as the encode has ended by now.
  if (s.OutputFill > 0) {
    const int64_t fill = s.OutputFill;
    // Cleared before the call, so that a write method that raises is not handed the same bytes by
    // a second Finish.
    s.OutputFill = 0;
    if (WriteMethod) WriteMethod(s.Output.get(), fill);
  }
  const int32_t code = s.ResultCode.load();
  // Only success closes the stream and lets the next Compress start a new one; after an error code
  // started_ stays set.
  if (code == 0) {
    started_ = false;
    return;
  }
  if (code == kSzErrorMem) throw std::bad_alloc();
  throw ECompressInternalError("lzma: Finish: LZMA_Encode failed with code " +
                               std::to_string(code));
}

}  // namespace vantorell
