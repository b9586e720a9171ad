#pragma once
// TRkBasicStream, the base of the system's own stream classes, with the
// ability queries that code receiving an arbitrary stream asks (is the size
// final, may it be repositioned or read, should it not be rewound, would a
// seek disturb it, which size to show for progress); the free ability tests
// that answer those questions for any stream, own or foreign; and
// RkCopyStream, the piecewise copy between two streams.
//
// The ability tests and RkCopyStream keep no state: any thread may call them
// on streams it is allowed to use.
#include <cstdint>

#include "foundation/stream.h"

namespace vantorell {

class TRkBasicStream : public TStream {
 public:
  // The size query returns the final size of the data.
  virtual bool SizeIsKnown() { return true; }
  virtual bool CanSeek() { return true; }
  virtual bool CanRead() { return true; }
  // Reading the data again from the start is expensive or impossible.
  virtual bool AvoidRewind() { return false; }
  // Repositioning would disturb what the stream computes or buffers.
  virtual bool DisturbedBySeek() { return false; }
  // The total to show in a progress display.
  virtual int64_t GetSizeForProgress() { return GetSize(); }

  const char* ClassName() const override { return "TRkBasicStream"; }
};

// True for an instance of TRkBasicStream or of a descendant.
bool IsOwnStream(TStream* stream);

// The ability tests. A null stream counts as one that can do everything. A
// few classes of other modules (the Vx streams, the stream verifier, the SSH
// proxy stream, the write-only stream) are known by their exact class name;
// a class derived from one of them is asked through its own ability query.
bool CanSeekStream(TStream* stream);
bool CanReadStream(TStream* stream);
// False for foreign streams (and null).
bool StreamAvoidsRewind(TStream* stream);
// True for foreign streams (and null).
bool StreamSizeIsKnown(TStream* stream);
// Own streams answer GetSizeForProgress, others their size. A null stream
// raises SoftException "GetStreamSizeForProgress: str nil".
int64_t GetStreamSizeForProgress(TStream* stream);

// Called as Progress(Data, BytesCopiedSoFar, Total).
using TRkCopyProgress = void (*)(void* data, int64_t done, int64_t total);

// Copies up to Count bytes from the current position of Source to the
// current position of Dest in pieces of at most 1 MiB; returns the number of
// bytes written. A source that ends early is no error (the result is then
// smaller). With UseSourceSize the count and the piece are limited by the
// source's whole size. A set cancel flag raises SoftException with the
// "Operation Canceled" text; a short write raises SoftException
// "RkCopyStream: write error - " + the text of the thread's last error.
int64_t RkCopyStream(TStream* source, TStream* dest, int64_t count,
                     const int32_t* cancel_flag = nullptr, TRkCopyProgress progress = nullptr,
                     void* data = nullptr, bool use_source_size = false);

}  // namespace vantorell
