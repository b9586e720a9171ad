#pragma once
// TLZMACompressor: one raw LZMA stream (the 5-byte properties header, the
// range-coded data, the end marker) from data pushed piece by piece with
// Compress and closed with Finish; the output goes to the write method in
// pieces of at most 4,194,304 bytes. A stream pushed as one piece with first
// and last set is encoded in the caller's thread; otherwise a worker thread
// ("LZMARTLThread", one per compressor, living until the compressor is
// freed) runs the encoder and pulls each pushed piece from the caller, who
// waits for it in 200 ms slices under a watchdog (614,400 ms without
// progress; 30,720 ms in debug mode). In threaded mode the write method is
// called on the worker thread while the caller waits in Compress or Finish.
//
// The encoder is liblzma's raw LZMA1 encoder (lc 3, lp 0, pb 2, end marker
// on): algorithm 0 is its fast mode with the HC4 match finder, 1 its normal
// mode with BT4; fast bytes are its nice length.
//
// A compressor whose worker failed, or that timed out, is unusable: reuse
// raises, and callers that borrow compressors take another one.
//
// A registry records the live compressors; a worker thread asks it before
// calling back into a compressor, whose owner may be gone.
// InitializeCompressors/FinalizeCompressors (main thread, start-up and
// shut-down) create and free its lock "VOCrit".
#include <atomic>
#include <cstdint>
#include <memory>

#include "archive/compressor.h"
#include "foundation/exceptions.h"

namespace vantorell {

// The worker made no progress in time.
VANTORELL_EXCEPTION(ELZMATimeout, SoftException);

// The encoder's properties record (28 bytes, handed to the glue).
struct TLZMAEncoderProps {
  int32_t Algorithm = 0;
  int32_t BlockSize = 0;
  int32_t MatchFinder = 0;  // 0 hash chain, 1 binary tree
  int32_t DictionarySize = 0;
  int32_t BlockThreads = -1;
  int32_t FastBytes = 0;
  int32_t Threads = -1;
};
static_assert(sizeof(TLZMAEncoderProps) == 28);

// Overrides of the level table: Algorithm and MatchFinder when not -1,
// BlockSize always, the other four when not 0.
class TLZMACompressorProps : public TCompressorProps {
 public:
  int32_t Algorithm = -1;
  int32_t BlockSize = 0;
  int32_t MatchFinder = -1;
  int32_t DictionarySize = 0;
  int32_t BlockThreads = 0;
  int32_t FastBytes = 0;
  int32_t Threads = 0;
};

// The encoder properties of a level (1 "fast" … 5 "ultra64"); false for a
// level outside 1 to 5.
bool LZMALevelProps(int32_t level, TLZMAEncoderProps& props);
// "fast" 1, "normal" 2, "max" 3, "ultra" 4, "ultra64" 5 (any case); false
// for any other name.
bool LZMALevelFromName(const RawByteString& name, int32_t& level);

struct TLZMAShared;
class TLZMARTLThread;

class TLZMACompressor : public TCustomCompressor {
 public:
  // Level 1 to 5, else ECompressInternalError "lzma: TLZMACompressor.Create
  // got invalid CompressionLevel <level>". Starts the worker thread.
  // Watchdog_ms: how long Compress and Finish wait for a worker that makes
  // no progress before they raise ELZMATimeout (0 or less: 614,400 ms,
  // 30,720 ms in debug mode).
  TLZMACompressor(TCompressorWriteMethod write, TCompressorProgressMethod progress, int32_t level,
                  const TLZMACompressorProps* props = nullptr, int64_t watchdog_ms = 0);
  ~TLZMACompressor() override;

  // Applies a new level when it differs from the current one.
  void SetLevel(int32_t level);
  int32_t Level() const { return level_; }
  // Makes a borrowed compressor ready for the next stream: an unusable one
  // raises ECompressInternalError "lzma: LZMA had exception, cannot reuse.";
  // a started one is finished first.
  void ResetForReuse();
  // After a time-out or a worker failure.
  bool Unusable() const;

 protected:
  void DoCompress(const void* buffer, int64_t count, bool first, bool last) override;
  void DoFinish() override;

 private:
  void SetProps(int32_t level, const TLZMACompressorProps* props, bool force_init);
  void Start(bool threaded);
  // After the watchdog fired: detaches the caller's piece, cuts the worker's
  // calls into the owner and tells it to end; the compressor is unusable.
  void AbandonWorker();
  void AnswerNeedsInput();
  // Returns true when the worker is done.
  bool WaitForWorker();
  void ReportProgress();
  void CheckResult(int32_t code, const char* what);

  std::shared_ptr<TLZMAShared> shared_;
  std::unique_ptr<TLZMARTLThread> thread_;
  int32_t level_ = 0;
  int64_t watchdog_ms_ = 0;
  bool unusable_ = false;
  bool started_ = false;
  bool worker_done_ = false;
  bool finishing_for_reuse_ = false;
  int64_t last_reported_kib_ = 0;
};

// The registry of live compressors (their worker threads check it before
// calling back into an owner that may be gone).
void RegisterCompressorObject(const void* object);
void UnregisterCompressorObject(const void* object);
bool IsLiveCompressorObject(const void* object);
// Failed look-ups so far.
int64_t InvalidObjectLookups();

void InitializeCompressors();
void FinalizeCompressors();

}  // namespace vantorell
