#include "foundation/last_error.h"

namespace vantorell {

namespace {
thread_local uint32_t last_error = 0;
}

uint32_t GetLastError() noexcept { return last_error; }
void SetLastError(uint32_t code) noexcept { last_error = code; }

}  // namespace vantorell
