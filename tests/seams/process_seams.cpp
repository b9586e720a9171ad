#include "seams/process_seams.h"

#include "foundation/process.h"

namespace vantorell {

namespace {
TProcessSeam seam;
}  // namespace

// The definition that the program's weak reference finds once a test calls
// one of the setters below (the linker takes this file in only then).
const TProcessSeam* ProcessSeam() { return &seam; }

void SetCommandLineForTesting(const std::vector<RawByteString>& argv) {
  const RawByteString program = ProgramPath();
  std::vector<const char*> args;
  for (const RawByteString& arg : argv) args.push_back(arg.c_str());
  // No arguments at all would make the start read the test program's own.
  if (args.empty()) args.push_back("");
  RecordProcessStart(static_cast<int>(args.size()), args.data());
  SetProgramPath(program);
  // The debug switch was evaluated with the count made before it was set.
  seam.param_count_resets.fetch_add(1);
}

void ResetConsoleInputForTesting() noexcept { seam.console_input_resets.fetch_add(1); }

void ResetDetailedReportTimeForTesting() { seam.report_time_resets.fetch_add(1); }

}  // namespace vantorell
