/*
 * Pulls compressed bytes through the read method into a buffer and decodes them into the caller's
 * memory with liblzma. The base class owns the input buffer and the refill loop; the derived class
 * supplies the header parsing and a single decoding step. The first call after construction or
 * Reset parses a header, which builds a fresh decoder state, and later calls continue from that
 * state and from the unread input. Decoding steps report result codes, which the loop turns into
 * exceptions.
 */
#include "archive/lzma_decompressor.h"

#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/archive_test_seam.h"
#include "foundation/checkpoints.h"
#include "foundation/console.h"
#include "foundation/exception_report.h"

namespace vantorell {

namespace {

constexpr int64_t kInputSize = 65536;
constexpr uint32_t kMaxDictionary = 1073741824;

uint32_t MaxAllocation() {
  if (ArchiveSeam != nullptr) {
    if (const TArchiveSeam* seam = ArchiveSeam()) {
      // A limit of 0 means no override, so the dictionary limit applies.
      if (const uint32_t limit = seam->LZMAMaxAllocation.load()) return limit;
    }
  }
  return kMaxDictionary;
}

// The decoder's memory: nothing for 0 bytes or more than the dictionary
// limit allows.
void* DecoderAlloc(void*, size_t nmemb, size_t size) {
  // Without this test the product could wrap to a small number and a huge request would pass the
  // limit below.
  if (size != 0 && nmemb > SIZE_MAX / size) return nullptr;
  const size_t n = nmemb * size;
  // The extra 65,536 bytes leave room for what the decoder adds to a dictionary of exactly the
  // largest size: by default up to 1,073,807,360 bytes pass.
  if (n == 0 || n > static_cast<size_t>(MaxAllocation()) + 65536) return nullptr;
  return std::malloc(n);
}
void DecoderFree(void*, void* p) { std::free(p); }
const lzma_allocator kAllocator = {DecoderAlloc, DecoderFree, nullptr};

// Every decoder error goes to the thread's trace before it is raised.
template <typename E>
[[noreturn]] void Fail(E e) {
  if (GetThreadTrace()) WriteThreadTrace(e.Message());
  // E is the concrete exception class, so the copy thrown here keeps its type for the catch
  // clauses.
  throw e;
}

// The number tells the place: 1 a header cut short, 2 properties or decoder set-up refused, 3
// corrupt coded data.
[[noreturn]] void StreamingError(int32_t n) {
  Fail(ECompressDataError("lzmadecomp: Unrevoverable data or streaming error (" +
                          std::to_string(n) + ")"));
}

}  // namespace

// LZMA_STREAM_INIT makes lzma_end valid even when the decoder set-up failed. Ended stays set until
// a new header replaces the state.
struct TLZMADecoderState {
  lzma_stream Stream = LZMA_STREAM_INIT;
  bool Ended = false;
  ~TLZMADecoderState() { lzma_end(&Stream); }
};

TLZMACustomDecompressor::TLZMACustomDecompressor(TDecompressorReadMethod read)
    : TCustomDecompressor(std::move(read)), input_(new uint8_t[kInputSize]) {}

TLZMACustomDecompressor::~TLZMACustomDecompressor() = default;

// Returns the bytes made, fewer than count when the stream ended or the input ran out: asked for
// 100 bytes of a stream that restores 60, it returns 60.
int64_t TLZMACustomDecompressor::DecompressInto(void* buffer, int64_t count, bool final) {
  if (!FHeaderProcessed) {
    input_position_ = 0;
    input_available_ = 0;
    ProcessHeader();
    // Set only after success, so a header that raised is read anew by the next call.
    FHeaderProcessed = true;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t total = 0;
  while (count > 0) {
    if (input_available_ == 0) {
      input_position_ = 0;
      input_available_ = std::max<int64_t>(0, ReadMethod(input_.get(), kInputSize));
    }
    // With final set the decoder still runs without input, to hand out bytes it can already
    // produce.
    if (input_available_ == 0 && !final) break;
    int64_t made = count;
    int64_t used = input_available_;
    const int32_t result = DecodeToBuffer(out, made, input_.get() + input_position_, used);
    if (result == 0) {
      count -= made;
      out += made;
      total += made;
      input_available_ -= used;
      input_position_ += used;
      // No progress on either side would otherwise repeat forever.
      if (used == 0 && made == 0) break;
    } else if (result == 1) {
      StreamingError(3);
    } else if (result == 2) {
      throw std::bad_alloc();
    } else {
      Fail(ECompressInternalError("lzmadecomp: DecodeToBuf failed (" + std::to_string(result) +
                                  ")"));
    }
  }
  return total;
}

TLZMA1Decompressor::TLZMA1Decompressor(TDecompressorReadMethod read)
    : TLZMACustomDecompressor(std::move(read)) {}

TLZMA1Decompressor::~TLZMA1Decompressor() { FreeDecoderState(); }

void TLZMA1Decompressor::FreeDecoderState() { state_.reset(); }

void TLZMA1Decompressor::ProcessHeader() {
  uint8_t props[5];
  int64_t got = 0;
  while (got < 5) {
    // Asks for just the missing header bytes, since anything read beyond them would never reach
    // input_.
    const int64_t n = ReadMethod(props + got, 5 - got);
    if (n <= 0) break;
    got += n;
  }
  if (got < 5) StreamingError(1);
  uint32_t dict = 0;
  // Low byte first: 00 00 10 00 gives 1,048,576.
  for (int i = 0; i < 4; ++i) dict |= static_cast<uint32_t>(props[1 + i]) << (8 * i);
  if (dict > kMaxDictionary) {
    Fail(ECompressDataError("lzmadecomp: Header error, please check your encryption password"));
  }
  // Frees the old dictionary before the new one is allocated, so the two never exist together.
  FreeDecoderState();
  lzma_filter filter{LZMA_FILTER_LZMA1, nullptr};
  if (lzma_properties_decode(&filter, &kAllocator, props, 5) != LZMA_OK) StreamingError(2);
  auto* opt = static_cast<lzma_options_lzma*>(filter.options);
  // A valid stream never refers further back than what it restored.
  if (output_limit_ >= 0 && static_cast<uint64_t>(output_limit_) < opt->dict_size) {
    // The cast cannot truncate, as the limit is below a 32-bit size here. A limit of 100 becomes
    // liblzma's minimum of 4,096.
    opt->dict_size = std::max<uint32_t>(LZMA_DICT_SIZE_MIN, static_cast<uint32_t>(output_limit_));
  }
  state_ = std::make_unique<TLZMADecoderState>();
  // Must precede the set-up call, which allocates through it; lzma_end later frees through the
  // same allocator.
  state_->Stream.allocator = &kAllocator;
  lzma_filter filters[2] = {filter, {LZMA_VLI_UNKNOWN, nullptr}};
  const lzma_ret ret = lzma_raw_decoder(&state_->Stream, filters);
  // The decoder no longer needs the options once set up; freeing them before the checks covers the
  // failure paths too.
  kAllocator.free(nullptr, filter.options);
  if (ret == LZMA_MEM_ERROR) {
    state_.reset();
    throw std::bad_alloc();
  }
  if (ret != LZMA_OK) {
    state_.reset();
    StreamingError(2);
  }
}

int32_t TLZMA1Decompressor::DecodeToBuffer(uint8_t* out, int64_t& out_count, const uint8_t* in,
                                           int64_t& in_count) {
  try {
    if (!state_ || state_->Ended) {
      out_count = 0;
      in_count = 0;
      return 0;
    }
    lzma_stream& s = state_->Stream;
    s.next_in = in;
    s.avail_in = static_cast<size_t>(in_count);
    s.next_out = out;
    s.avail_out = static_cast<size_t>(out_count);
    const lzma_ret ret = lzma_code(&s, LZMA_RUN);
    // What is left over is subtracted: 65,536 bytes in with 536 remaining gives 65,000 used.
    in_count -= static_cast<int64_t>(s.avail_in);
    out_count -= static_cast<int64_t>(s.avail_out);
    switch (ret) {
      case LZMA_OK:
      case LZMA_BUF_ERROR:  // no progress possible with this input
        return 0;
      case LZMA_STREAM_END:
        state_->Ended = true;
        return 0;
      case LZMA_DATA_ERROR:
      case LZMA_FORMAT_ERROR:
      case LZMA_OPTIONS_ERROR:
        return 1;
      case LZMA_MEM_ERROR:
      case LZMA_MEMLIMIT_ERROR:
        return 2;
      default:
        // The offset keeps other liblzma codes clear of 0 to 2: LZMA_PROG_ERROR (11) becomes 111.
        return static_cast<int32_t>(ret) + 100;
    }
  } catch (const std::exception& e) {
    WriteConsoleLine("Exception " + ExceptionMessage(e));
    if (GetThreadTrace()) WriteThreadTrace("Exception " + ExceptionMessage(e));
    WriteExceptionReport(e, "LZMA1Decompressor");
    return -1;
  }
}

}  // namespace vantorell
