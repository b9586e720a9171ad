#pragma once
// Replaces a hook (an atomic function pointer) for one test and puts
// the start-up's value back afterwards, so that later tests in the same
// program still find the hooks the modules installed.
#include <atomic>

namespace vantorell::test {

template <typename Fn>
class HookScope {
 public:
  HookScope(std::atomic<Fn>& hook, Fn value) : hook_(hook), saved_(hook.exchange(value)) {}
  ~HookScope() { hook_.store(saved_); }
  HookScope(const HookScope&) = delete;
  HookScope& operator=(const HookScope&) = delete;

 private:
  std::atomic<Fn>& hook_;
  Fn saved_;
};

}  // namespace vantorell::test
