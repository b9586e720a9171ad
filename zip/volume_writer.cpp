// Writing a spanned or split archive's bytes onto its volumes: a new volume
// is asked for when the current one is full, and a piece that must stay
// together is not split over two volumes.
#include <algorithm>
#include <vector>

#include "foundation/checkpoints.h"
#include "zip/archive_updater.h"
#include "zip/archiver.h"

namespace vantorell {

// Fills the current volume, moves to the next and repeats until count bytes are placed, else
// throws. For an unspanned archive volume, reserve and extra are ignored, and a short write is
// returned to the caller.
int64_t TZFArchiveUpdater::WriteToStream(const void* buffer, int64_t count,
                                         TZFVolumeNumberInfo& volume, int64_t reserve,
                                         TStream* extra) {
  if (FArchiver.FSpanningMode == smNone) {
    CP("ZFBwr");
    const int64_t n = FArchiver.FCompressedStream->Write(buffer, count);
    CP("ZFBwrOK");
    return n;
  }
  const auto* p = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const int64_t extra_size = extra != nullptr ? extra->GetSize() : 0;
    int64_t room = kAssumedFreeSpace - extra_size;
    const int64_t limit = GetVolumeSize(FArchiver.SpanningOptions, volume);
    if (limit >= 0) {
      // Bytes waiting in extra count as already on this volume: with a limit of 1000, 700 in the
      // stream and 100 in extra, 200 remain.
      room = std::min(room, limit - FArchiver.FCompressedStream->GetSize() - extra_size);
    }
    if (room < 0) break;
    const int64_t rest = count - done;
    // With room 200, a reserve of -1 lets a piece of 500 be split, 200 here and 300 later. With
    // reserve 50, a piece of 180 needs 230, so it moves whole to the next volume.
    if (reserve == -1 || room >= rest + std::max<int64_t>(reserve, 0)) {
      const int64_t n = std::min(room, rest);
      TStream& target = extra != nullptr ? *extra : *FArchiver.FCompressedStream;
      if (n > 0 && target.Write(p + done, n) != n) {
        throw EZFException("Stream write error in ZipArchiver");
      }
      done += n;
      if (done == count) break;
    }
    // Must come before the switch, so that the bytes land on the volume whose room they used. The
    // loop ends before this step once all is written, so extra may still hold bytes on return,
    // which the caller has to store.
    if (extra != nullptr && extra->GetSize() > 0) {
      extra->SetPosition(0);
      FArchiver.FCompressedStream->CopyFrom(*extra, extra->GetSize());
      extra->SetSize(0);
      extra->SetPosition(0);
    }
    volume.SetNumber(volume.Number + 1);
    FArchiver.SwitchToVolume(volume, false, "WriteToStream");
  }
  if (done != count) throw EZFException("Stream write error in ZipArchiver");
  return done;
}

void TZFArchiveUpdater::WriteBufferToVolumes(const void* buffer, int64_t count,
                                             TZFVolumeNumberInfo& volume, int64_t reserve,
                                             TStream* extra) {
  if (WriteToStream(buffer, count, volume, reserve, extra) != count) {
    throw EZFException(46, 0, &FArchiver);
  }
}

// A negative count copies from the source's current position to its end. The reserve applies to
// each block of up to 1000000 bytes, not to the whole stream. Cancelling takes effect between
// blocks and leaves those already written in place.
void TZFArchiveUpdater::CopyStreamToVolumes(TStream& source, TZFVolumeNumberInfo& volume,
                                            bool& cancel, int64_t count, int64_t reserve,
                                            TStream* extra, bool progress) {
  const int64_t total = count < 0 ? source.GetSize() - source.GetPosition() : count;
  std::vector<uint8_t> buffer(1000000);
  if (progress) FArchiver.DoOnCopyTempFileProgress(0.0, ppStart, cancel);
  int64_t done = 0;
  while (!cancel && done < total) {
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(buffer.size()), total - done);
    source.ReadBuffer(buffer.data(), n);
    WriteBufferToVolumes(buffer.data(), n, volume, reserve, extra);
    done += n;
    if (progress) {
      FArchiver.DoOnCopyTempFileProgress(static_cast<double>(done) / total * 100, ppProcess,
                                         cancel);
    }
  }
  if (progress && !cancel) FArchiver.DoOnCopyTempFileProgress(100.0, ppEnd, cancel);
}

}  // namespace vantorell
