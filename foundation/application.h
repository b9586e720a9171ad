#pragma once
// The least application object that the foundation needs: the main loop
// (RunMessageLoop) and one pass of it (ProcessMessages), the terminate flag,
// the process exit code and the console form of a message box. The
// service's application object derives from it.
//
// There is one application object at a time, reachable through Application
// (set by the main program after creating it, cleared before freeing it).
// ProcessMessages acts only in the main thread; Terminate may be called from
// any thread and from a signal handler.
#include <atomic>
#include <cstdint>
#include <functional>

#include "foundation/types.h"

namespace vantorell {

class TRkCustomApplication {
 public:
  TRkCustomApplication() = default;
  virtual ~TRkCustomApplication() = default;
  TRkCustomApplication(const TRkCustomApplication&) = delete;
  TRkCustomApplication& operator=(const TRkCustomApplication&) = delete;

  // One pass of the main loop, in the main thread (returns at once in any
  // other): applies a pending termination signal, runs the calls queued for
  // the main thread, writes out the
  // console queue, delivers messages and reads a waiting console key ("q" or
  // "Q" terminates).
  virtual void ProcessMessages();
  // The main loop, in the main thread: writes "To stop, enter q + Enter.",
  // then until terminated waits up to 500 ms for calls queued for the main
  // thread, runs the idle handler when none came, and makes one pass
  // (ProcessMessages).
  void RunMessageLoop();
  // Calls OnIdle when one is set.
  void DoIdle();
  // Writes Text as a console line; Caption and Flags are not used. Returns 0.
  virtual int MessageBox(const RawByteString& text, const RawByteString& caption, uint32_t flags);
  // Marks the application as terminated; only sets the flag.
  void Terminate() noexcept { terminated_.store(true, std::memory_order_relaxed); }
  // The same, also setting the exit code.
  void Terminate(int exit_code) noexcept {
    SetExitCode(exit_code);
    Terminate();
  }
  bool Terminated() const noexcept { return terminated_.load(std::memory_order_relaxed); }
  // The code the process ends with (0 at start).
  int ExitCode() const noexcept { return exit_code_.load(std::memory_order_relaxed); }
  void SetExitCode(int code) noexcept { exit_code_.store(code, std::memory_order_relaxed); }
  // The program's full path.
  RawByteString GetAppName() const;

  // Run by DoIdle in the main thread; empty: nothing.
  std::function<void()> OnIdle;

 protected:
  // Reads one waiting key from the console without blocking; false when none
  // is waiting. Standard input that has ended is not read again.
  virtual bool ReadConsoleKey(char& key);

 private:
  std::atomic<bool> terminated_{false};
  std::atomic<int> exit_code_{0};
};

// The one application object, or nullptr.
inline std::atomic<TRkCustomApplication*> Application{nullptr};

}  // namespace vantorell
