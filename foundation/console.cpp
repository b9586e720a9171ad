#include "foundation/console.h"

#include <cstdio>
#include <vector>

#include "foundation/clocks.h"
#include "foundation/critical_section.h"
#include "foundation/process.h"

namespace vantorell {

namespace {

constexpr uint64_t kRepeatIntervalMs = 3600000;

// The console queue. Until the thread-safe string lists exist it is a plain
// vector under its own named lock; callers see only the functions of
// console.h.
struct ConsoleQueue {
  TRkCriticalSection cs{"TtsStrLst:TSOutBuf"};
  std::vector<RawByteString> lines;
};

std::atomic<ConsoleQueue*> console_queue{nullptr};

struct LastLine {
  RawByteString text;
  uint64_t tick = 0;
  bool set = false;
  ~LastLine();
};

// Set when the thread's console state is destroyed at thread exit: lines
// written by later clean-up code of that thread are dropped.
thread_local bool tls_console_gone = false;
thread_local LastLine tls_last_line;

LastLine::~LastLine() { tls_console_gone = true; }

// Writes the bytes to standard output and flushes; false on an I/O error.
bool WriteStdout(const RawByteString& bytes) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
    std::clearerr(stdout);
    return false;
  }
  if (std::fflush(stdout) != 0) {
    std::clearerr(stdout);
    return false;
  }
  return true;
}

}  // namespace

void WriteConsoleLine(const RawByteString& text, bool no_time) {
  if (ConsoleMuted.load(std::memory_order_relaxed) || tls_console_gone) return;
  try {
    const uint64_t now = RkTickCount();
    LastLine& last = tls_last_line;
    if (last.set && last.text == text && now - last.tick < kRepeatIntervalMs) return;
    last.text = text;
    last.tick = now;
    last.set = true;

    // An empty text is an empty line, also with the time prefix asked for.
    RawByteString line = no_time || text.empty() ? text : TimeText() + " " + text;
    if (IsMainThread()) {
      line += '\n';
      if (!WriteStdout(line)) ConsoleMuted = true;
      return;
    }
    ConsoleQueue* q = console_queue.load(std::memory_order_acquire);
    if (q == nullptr) return;
    q->cs.Acquire();
    q->lines.push_back(std::move(line));
    q->cs.Release();
  } catch (...) {
    // A console line never fails its caller.
  }
}

void CreateConsoleQueue() {
  if (console_queue.load() != nullptr) return;
  auto* q = new ConsoleQueue;
  ConsoleQueue* expected = nullptr;
  if (!console_queue.compare_exchange_strong(expected, q)) delete q;
}

void FreeConsoleQueue() {
  ConsoleQueue* q = console_queue.load();
  if (q == nullptr) return;
  // Taken out of the shared variable under its lock, so that a thread that
  // still finds it has finished its append.
  q->cs.Acquire();
  console_queue.store(nullptr);
  q->cs.Release();
  delete q;
}

bool ConsoleQueueExists() { return console_queue.load(std::memory_order_acquire) != nullptr; }

int ConsoleQueueCount() {
  ConsoleQueue* q = console_queue.load(std::memory_order_acquire);
  if (q == nullptr) return 0;
  q->cs.Acquire();
  const int n = static_cast<int>(q->lines.size());
  q->cs.Release();
  return n;
}

void FlushConsoleQueue() {
  ConsoleQueue* q = console_queue.load(std::memory_order_acquire);
  if (q == nullptr) return;
  RawByteString text;
  q->cs.Acquire();
  if (!q->lines.empty() && !ConsoleMuted) {
    for (const RawByteString& l : q->lines) {
      text += l;
      text += '\n';
    }
  }
  q->lines.clear();
  q->cs.Release();
  if (!text.empty() && !WriteStdout(text)) ConsoleMuted = true;
}

void ClearConsoleLastLine() {
  if (tls_console_gone) return;
  tls_last_line.text.clear();
  tls_last_line.tick = 0;
  tls_last_line.set = false;
}

}  // namespace vantorell
