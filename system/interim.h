#pragma once
// Stand-ins for foundation routines that have not landed yet. Each is
// replaced by the real one as it lands; this header then goes away.
#include <sys/time.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/types.h"

namespace vantorell::interim {

inline void SleepResponsive(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace vantorell::interim
