/*
 * Answers what an arbitrary stream can do, and copies data between two streams piece by piece. The
 * seek and read tests look at the exact class name first, then ask a TRkBasicStream itself, and
 * take any other stream as able. RkCopyStream does not consult these tests, so its caller must
 * pass a readable source and a writable destination.
 */
#include "foundation/basic_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "foundation/checkpoints.h"
#include "foundation/error_text.h"
#include "foundation/exceptions.h"

namespace vantorell {
namespace {

bool NameIsOneOf(TStream* stream, std::initializer_list<const char*> names) {
  const char* name = stream->ClassName();
  for (const char* n : names) {
    if (std::strcmp(name, n) == 0) return true;
  }
  return false;
}

// A null flag means the copy cannot be cancelled. The flag is only read, so resetting it is up to
// its owner.
void TestCancel(const int32_t* cancel_flag) {
  if (cancel_flag && *cancel_flag != 0) throw SoftException(OperationCanceledText());
}

}  // namespace

bool IsOwnStream(TStream* stream) { return dynamic_cast<TRkBasicStream*>(stream) != nullptr; }

bool CanSeekStream(TStream* stream) {
  if (!stream) return true;
  // The names are checked before the cast, so a listed class gets false whatever its own CanSeek
  // would say.
  if (NameIsOneOf(stream, {"TVxStream", "TVxWriteStream", "TDeVxStream", "TVerifyStream",
                           "TDeVxReadStream", "TElProxyStream", "TBufferedWriteOnlyStream"})) {
    return false;
  }
  auto* own = dynamic_cast<TRkBasicStream*>(stream);
  return own ? own->CanSeek() : true;
}

bool CanReadStream(TStream* stream) {
  if (!stream) return true;
  // Shorter than the list for seeking: TVxStream, TVerifyStream and TDeVxReadStream are not
  // refused here.
  if (NameIsOneOf(stream, {"TVxWriteStream", "TDeVxStream", "TElProxyStream",
                           "TBufferedWriteOnlyStream"})) {
    return false;
  }
  auto* own = dynamic_cast<TRkBasicStream*>(stream);
  return own ? own->CanRead() : true;
}

bool StreamAvoidsRewind(TStream* stream) {
  auto* own = dynamic_cast<TRkBasicStream*>(stream);
  return own ? own->AvoidRewind() : false;
}

bool StreamSizeIsKnown(TStream* stream) {
  auto* own = dynamic_cast<TRkBasicStream*>(stream);
  return own ? own->SizeIsKnown() : true;
}

int64_t GetStreamSizeForProgress(TStream* stream) {
  if (!stream) throw SoftException("GetStreamSizeForProgress: str nil");
  auto* own = dynamic_cast<TRkBasicStream*>(stream);
  return own ? own->GetSizeForProgress() : stream->GetSize();
}

int64_t RkCopyStream(TStream* source, TStream* dest, int64_t count, const int32_t* cancel_flag,
                     TRkCopyProgress progress, void* data, bool use_source_size) {
  constexpr int64_t kMaxPiece = 1048576;
  CP("CpyStr");
  int64_t result = 0;
  if (count <= 0) return 0;
  int64_t piece = std::min(count, kMaxPiece);
  int64_t source_size = -1;
  if (use_source_size) {
    source_size = source->GetSize();
    // The lower bound of 1 keeps the buffer from being empty when the source has size 0; count is
    // then 0 too, and the first read asks for nothing.
    piece = std::max<int64_t>(std::min(piece, source_size), 1);
    count = std::min(count, source_size);
  }
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(piece));
  do {
    CP("CpyStrRp");
    const int64_t n = source->Read(buffer.get(), std::min(piece, count - result));
    if (n < 1) break;
    CP("CpyStrRp10");
    // A cancel seen here drops the piece just read: the source has moved on but the destination
    // has not.
    TestCancel(cancel_flag);
    const int64_t w = dest->Write(buffer.get(), n);
    if (w < n) throw SoftException("RkCopyStream: write error - " + LastErrorText(false));
    TestCancel(cancel_flag);
    result += w;
    CP("CpyStrRp20");
    if (progress) progress(data, result, source_size > 0 ? source_size : count);
    CP("CpyStrRp30");
  } while (result < count);
  CP("CpyStrRp40");
  CP("CpyStrRpX");
  return result;
}

}  // namespace vantorell
