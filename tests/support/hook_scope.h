#pragma once
// Replaces a hook (an atomic or plain function pointer) for one test and puts
// the start-up's value back afterwards, so that later tests in the same
// program still find the hooks the modules installed.
#include <atomic>

namespace vantorell::test {

template <typename Fn>
class HookScope {
 public:
  HookScope(std::atomic<Fn>& hook, Fn value) : atomic_(&hook), saved_(hook.load()) {
    hook.store(value);
  }
  HookScope(Fn& hook, Fn value) : plain_(&hook), saved_(hook) { hook = value; }
  ~HookScope() {
    if (atomic_) atomic_->store(saved_);
    if (plain_) *plain_ = saved_;
  }
  HookScope(const HookScope&) = delete;
  HookScope& operator=(const HookScope&) = delete;

 private:
  std::atomic<Fn>* atomic_ = nullptr;
  Fn* plain_ = nullptr;
  Fn saved_;
};

}  // namespace vantorell::test
