#pragma once
// An application object for tests of the main loop's work: it is the
// process's Application while the scope lives, and counts its passes.
#include <atomic>

#include "foundation/application.h"

namespace vantorell::test {

class CountingApplication : public TRkCustomApplication {
 public:
  CountingApplication();
  ~CountingApplication() override;
  void ProcessMessages() override;
  int Passes() const { return passes_.load(); }
  // Called after each pass (in the main thread); empty: nothing.
  void (*AfterPass)() = nullptr;

 protected:
  // Never reads the test runner's standard input.
  bool ReadConsoleKey(char&) override { return false; }

 private:
  std::atomic<int> passes_{0};
  TRkCustomApplication* previous_;
};

}  // namespace vantorell::test
