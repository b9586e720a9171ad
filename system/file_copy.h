#pragma once
// Reading a file's extended attributes for the attribute list of the file
// layer. Any thread may call these.
#include <memory>
#include <vector>

#include "foundation/stream.h"
#include "foundation/types.h"

namespace vantorell {

// The attribute names of Path, not following a symbolic link, without the
// "system." ones; their number (0 when nothing could be read).
int32_t ListXAttrNames(const RawByteString& path, std::vector<RawByteString>& names);
// The value of one attribute, not following a symbolic link, as a memory
// stream positioned at 0 (empty for an empty value); null when it cannot be
// read.
std::unique_ptr<TMemoryStream> ReadXAttrValue(const RawByteString& path, const RawByteString& name);

}  // namespace vantorell
