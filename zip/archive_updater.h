#pragma once
// TZFArchiveUpdater: the state an archiver keeps for changing the archive:
// the depth of the running update transaction, whether a commit has been
// made since the archive was opened (a spanned archive takes only one), and
// the data deflated ahead that the next item written may take as its
// stored bytes. The archiver owns one.
#include <cstdint>

namespace vantorell {

class TZFDeflateAhead;

class TZFArchiveUpdater {
 public:
  TZFArchiveUpdater() = default;
  TZFArchiveUpdater(const TZFArchiveUpdater&) = delete;
  TZFArchiveUpdater& operator=(const TZFArchiveUpdater&) = delete;

  bool InUpdate() const { return FUpdateCount > 0; }
  // Leaves one level of the transaction; true when that was the outermost
  // one, which is then to be committed (and counts as the commit made).
  bool LeaveLevel() {
    if (FUpdateCount <= 0) return false;
    if (FUpdateCount > 1) {
      --FUpdateCount;
      return false;
    }
    FCommitted = true;
    return true;
  }
  // Ends the transaction whatever its depth; false when none was running.
  bool EndTransaction() {
    if (FUpdateCount <= 0) return false;
    FUpdateCount = 0;
    return true;
  }

  int32_t FUpdateCount = 0;
  bool FCommitted = false;
  const TZFDeflateAhead* FDeflatedAhead = nullptr;
};

}  // namespace vantorell
