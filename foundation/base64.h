#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks), as the
// settings file and the stored-password texts use it. Pure; any thread.
#include "foundation/exceptions.h"
#include "foundation/types.h"

namespace vantorell {

VANTORELL_EXCEPTION(EBase64Error, EConvertError);

RawByteString Base64Encode(const RawByteString& data);
// Raises EBase64Error for a text whose length is not a multiple of 4, a
// character outside the alphabet, or misplaced padding. "" decodes to "".
RawByteString Base64Decode(const RawByteString& text);

}  // namespace vantorell
