#pragma once
// What the Vx module offers the lower layers through their hooks (filled by
// the program's start-up): the file copy's unpacking of a Vx-packed side and
// the stream diagnostics' view into the Vx streams. Any thread may call them
// on streams it is allowed to use.
#include <cstdint>
#include <memory>

#include "foundation/password_string.h"
#include "foundation/stream.h"
#include "system/file_copy.h"

namespace vantorell {

// The restored bytes of a packed stream for the file copy: a single Vx
// stream through a TDeVxReadStream; a multi-file archive of at most two
// files through the reader of its first file. Null with result 0 when the
// stream holds no Vx data; null with result 1 when it cannot be unpacked.
std::unique_ptr<TVxUnpackView> FileCopyVxOpen(TStream& packed, const TPasswordString& password,
                                              const TVxPasswordCallback& callback, int32_t& result);

// The underlying stream of a TVxStream; the source of a TDeVxReadStream;
// null for any other stream.
TStream* VxUnderlyingStream(TStream* stream);
TStream* VxReaderSource(TStream* stream);

}  // namespace vantorell
