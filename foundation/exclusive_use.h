#pragma once
// A guard embedded in an object that must never be used by two threads at
// once (the HTTP client holds one). Enter and Leave bracket every use; the
// owning thread may nest its uses. A second thread's Enter while the owner is
// inside raises RkException "Exclusive Use Violation: <name>". Every failed
// Enter leaves the guard as it found it.
#include <atomic>
#include <cstdint>

#include "foundation/types.h"

namespace vantorell {

class TRkExclusiveUse {
 public:
  void Enter(const RawByteString& name);
  void Leave();

  int32_t Count() const noexcept { return count_.load(); }
  uint64_t Owner() const noexcept { return owner_.load(); }

 private:
  std::atomic<int32_t> count_{0};
  std::atomic<uint64_t> owner_{0};
};

}  // namespace vantorell
