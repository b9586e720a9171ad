#pragma once
// Telling an unreadable file from a damaged archive: when a Vx stream gets
// no data from its underlying stream, DiagnoseStreamReadFailure reads a
// block of that underlying stream itself; when even that read comes short
// it raises ERkAccessDenied naming the stream class and the system's error
// text, so that the failure is reported as a file access problem. Any thread
// may call it on a stream it is allowed to use.
#include <atomic>

#include "foundation/stream.h"
#include "foundation/types.h"

namespace vantorell {

// Reads up to the last 100,000 bytes of the stream at hand (the Vx stream's
// underlying stream, a reader's source) and puts the position back. Raises
// ERkAccessDenied "<class> read failed: read <n> of <N> Bytes (<context>).
// <error text>" when the read comes short. Window and shared-stream
// wrappers, streams that cannot seek and streams that avoid rewinding are
// never read.
void DiagnoseStreamReadFailure(TStream* stream, const RawByteString& context);

}  // namespace vantorell
