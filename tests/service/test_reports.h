#pragma once
// A stand-in for the request handling's reports: each report goes to the
// function set for it (none: nothing is recorded; stopping: never). The
// functions may be changed while no request runs; the threads of a request
// only read them. Put in place with Install (on the test's thread) or a
// TRequestReportsScope of the test's own (on a thread the test starts).
#include <atomic>
#include <cstdint>
#include <optional>

#include "foundation/types.h"
#include "service/request_support.h"

namespace vantorell::test {

using ReportStatusFunc = void (*)(int32_t code, const RawByteString& text, bool to_console,
                                  bool to_log);
using ReportTextFunc = void (*)(const RawByteString& text);
using ReportStoppingFunc = bool (*)();

class TTestReports final : public TRequestReports {
 public:
  TTestReports() = default;
  TTestReports(ReportStatusFunc status, ReportTextFunc activity,
               ReportStoppingFunc stopping = nullptr)
      : status(status), activity(activity), stopping(stopping) {}

  void Status(int32_t code, const RawByteString& text, bool to_console, bool to_log) override {
    if (const ReportStatusFunc f = status.load()) f(code, text, to_console, to_log);
  }
  void Activity(const RawByteString& text) override {
    if (const ReportTextFunc f = activity.load()) f(text);
  }
  bool Stopping() override {
    const ReportStoppingFunc f = stopping.load();
    return f != nullptr && f();
  }

  // Puts these reports in place on the calling thread until Uninstall or
  // the stand-in's end.
  void Install() { scope_.emplace(this); }
  void Uninstall() { scope_.reset(); }

  std::atomic<ReportStatusFunc> status{nullptr};
  std::atomic<ReportTextFunc> activity{nullptr};
  std::atomic<ReportStoppingFunc> stopping{nullptr};

 private:
  std::optional<TRequestReportsScope> scope_;
};

}  // namespace vantorell::test
