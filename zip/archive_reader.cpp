#include "zip/archive_reader.h"

#include "system/confined_folder.h"
#include "zip/read_ahead.h"
#include "zip/zlib_glue.h"

namespace vantorell {

TZFArchiveReader::TZFArchiveReader() = default;
TZFArchiveReader::~TZFArchiveReader() = default;

}  // namespace vantorell
