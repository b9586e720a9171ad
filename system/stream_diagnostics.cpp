/*
 * Tests whether the stream beneath a failing reader can still deliver a block of data, and throws
 * if it cannot. The optional hooks in SystemHooks lead from the given stream to the one that is
 * read.
 */
#include "system/stream_diagnostics.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "foundation/basic_stream.h"
#include "foundation/error_text.h"
#include "foundation/exceptions.h"
#include "system/system_hooks.h"

namespace vantorell {

void DiagnoseStreamReadFailure(TStream* stream, const RawByteString& context) {
  if (!stream) return;
  const char* name = stream->ClassName();
  if (std::strcmp(name, "TSubStream") == 0 || std::strcmp(name, "TThreadsafeStream") == 0) {
    return;
  }
  if (auto underlying = SystemHooks.VxUnderlyingStream.load()) {
    if (TStream* inner = underlying(stream)) stream = inner;
  }
  if (auto source = SystemHooks.VxReaderSource.load()) {
    if (TStream* inner = source(stream)) stream = inner;
  }
  if (!CanSeekStream(stream) || StreamAvoidsRewind(stream)) return;
  const int64_t pos = stream->GetPosition();
  const int64_t size = stream->GetSize();
  const int64_t n = std::min<int64_t>(100000, size);
  if (n <= 0) return;
  // The read starts at the current position if enough bytes follow. With size 250000 and position
  // 200000 only 50000 are left, so it starts at 150000.
  if (size - pos < n) stream->SetPosition(size - n);
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(n));
  const int64_t got = stream->Read(buffer.get(), n);
  if (got != n) {
    // Fetched before the message is built, as later calls could change the system's last error.
    const RawByteString error = LastErrorText();
    throw ERkAccessDenied(RawByteString(stream->ClassName()) + " read failed: read " +
                          std::to_string(got) + " of " + std::to_string(n) + " Bytes (" + context +
                          "). " + error);
  }
  // Reached only after a full read; when the exception is thrown, the position is not restored.
  stream->SetPosition(pos);
}

}  // namespace vantorell
