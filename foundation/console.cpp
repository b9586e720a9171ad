#include "foundation/console.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "foundation/clocks.h"
#include "foundation/critical_section.h"
#include "foundation/foundation_hooks.h"
#include "foundation/process.h"
#include "foundation/threadsafe_string_lists.h"

namespace vantorell {

namespace {

constexpr uint64_t kRepeatIntervalMs = 3600000;

// The console queue "TSOutBuf" (its lock is "TtsStrLst:TSOutBuf").
std::atomic<TThreadsafeStringList*> console_queue{nullptr};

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

RawByteString BoundLogLine(std::string_view text) {
  if (text.size() <= kMaxLogLineBytes) return RawByteString(text);
  static constexpr std::string_view kEllipsis = "...";
  size_t keep = kMaxLogLineBytes - kEllipsis.size();
  // Never inside a character: continuation bytes are 10xxxxxx.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  RawByteString line(text.substr(0, keep));
  line += kEllipsis;
  return line;
}

void CopyConsoleText(const RawByteString& text) {
  // A copy that writes console lines itself (a checkpoint echoed to the
  // console) does not come back here.
  thread_local bool copying = false;
  const ConsoleCopyFunc copy = FoundationHooks.ConsoleCopy.load(std::memory_order_acquire);
  if (copy == nullptr || copying || text.empty()) return;
  copying = true;
  try {
    copy(text);
  } catch (...) {
    // The copy never fails the console line.
  }
  copying = false;
}

void WriteConsoleLine(const RawByteString& whole_text, bool no_time) {
  if (ConsoleMuted.load(std::memory_order_relaxed) || tls_console_gone) return;
  try {
    RawByteString cut;
    if (whole_text.size() > kMaxLogLineBytes) cut = BoundLogLine(whole_text);
    const RawByteString& text = cut.empty() ? whole_text : cut;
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
      CopyConsoleText(line);
      if (!WriteStdout(line)) ConsoleMuted = true;
      return;
    }
    TThreadsafeStringList* q = console_queue.load(std::memory_order_acquire);
    if (q == nullptr) return;
    q->Add(line);
  } catch (...) {
    // A console line never fails its caller.
  }
}

void CreateConsoleQueue() {
  if (console_queue.load() != nullptr) return;
  auto q = std::make_unique<TThreadsafeStringList>("TSOutBuf");
  TThreadsafeStringList* expected = nullptr;
  if (console_queue.compare_exchange_strong(expected, q.get())) q.release();
}

void FreeConsoleQueue() {
  TThreadsafeStringList* q = console_queue.load();
  if (q == nullptr) return;
  std::unique_ptr<TThreadsafeStringList> owned(q);
  // Taken out of the shared variable under its lock, so that a thread that
  // still finds it has finished its append.
  TRkLockGuard guard(*q);
  console_queue.store(nullptr);
}

bool ConsoleQueueExists() { return console_queue.load(std::memory_order_acquire) != nullptr; }

int ConsoleQueueCount() {
  TThreadsafeStringList* q = console_queue.load(std::memory_order_acquire);
  return q == nullptr ? 0 : q->GetCount();
}

void FlushConsoleQueue() {
  TThreadsafeStringList* q = console_queue.load(std::memory_order_acquire);
  if (q == nullptr) return;
  RawByteString text;
  // The lines one by one for the copy: a line's own line breaks are its
  // text, not the start of another line.
  std::vector<RawByteString> lines;
  const bool copy = FoundationHooks.ConsoleCopy.load(std::memory_order_acquire) != nullptr;
  {
    TRkLockGuard guard(*q);
    // Every line followed by a line break; the queue is emptied also while
    // muted, so queued lines are then discarded.
    if (q->GetCount() > 0 && !ConsoleMuted) {
      text = q->GetTextStr();
      if (copy) {
        lines.reserve(static_cast<size_t>(q->GetCount()));
        for (int32_t i = 0; i < q->GetCount(); ++i) lines.push_back(q->Get(i) + "\n");
      }
    }
    q->Clear();
  }
  for (const RawByteString& line : lines) CopyConsoleText(line);
  if (!text.empty() && !WriteStdout(text)) ConsoleMuted = true;
}

void ClearConsoleLastLine() {
  if (tls_console_gone) return;
  tls_last_line.text.clear();
  tls_last_line.tick = 0;
  tls_last_line.set = false;
}

}  // namespace vantorell
