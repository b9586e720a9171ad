#include "foundation/console.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace vantorell {

void WriteConsoleLine(const RawByteString& text, bool no_time) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  if (!no_time) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::printf("%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace vantorell
