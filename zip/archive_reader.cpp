#include "zip/archive_reader.h"

#include "system/confined_folder.h"
#include "zip/archiver.h"
#include "zip/read_ahead.h"
#include "zip/zlib_glue.h"

namespace vantorell {

TZFArchiveReader::TZFArchiveReader(TZFBaseArchiver& archiver) : FArchiver(archiver) {}
TZFArchiveReader::~TZFArchiveReader() = default;

void TZFArchiveReader::BeginRun(bool reading) {
  FExtractWritten = false;
  FReadAhead.reset();
  FReadAheadAllowed = reading;
}

void TZFArchiveReader::EndRun() {
  // Files of a run that an exception ended are flushed all the same.
  if (FExtractWritten && FExtractFolder) FExtractFolder->Flush();
  FExtractWritten = false;
  FExtractCursor.reset();
  FExtractFolder.reset();
  FReadAheadAllowed = false;
  FReadAhead.reset();
}

bool TZFArchiveReader::FlushExtracted() {
  if (!FExtractWritten || !FExtractFolder) return true;
  FExtractWritten = false;
  return FExtractFolder->Flush();
}

TStream& TZFArchiveReader::ItemInput() {
  TStream* archive = FArchiver.FCompressedStream;
  if (FArchiver.FSpanningMode != smNone || archive == nullptr || !FReadAheadAllowed) {
    return *archive;
  }
  if (!FReadAhead || FReadAhead->Source() != archive) {
    FReadAhead = std::make_unique<TZFReadAhead>(*archive);
  }
  return *FReadAhead;
}

void TZFArchiveReader::ReserveBuffers(size_t chunk) {
  if (FReadBuffer.size() < chunk) FReadBuffer.resize(chunk);
  if (FOutputBuffer.size() < chunk) FOutputBuffer.resize(chunk);
}

TZFInflater* TZFArchiveReader::ResetInflater() {
  try {
    if (!FInflater) FInflater = std::make_unique<TZFInflater>();
    FInflater->Reset();
  } catch (const EZlibError&) {
    FInflater.reset();
    return nullptr;
  }
  return FInflater.get();
}

}  // namespace vantorell
