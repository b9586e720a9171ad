#pragma once
// The thread report: a plain-text snapshot of where every checkpointing
// thread stands (its id, name, current checkpoint, the lock it waits for and
// who owns that lock, the seconds it expects to wait and, with checkpoint
// history on, its last 1,000 checkpoints with times and the time between
// them); and activity reports, thread reports saved to a file of their own.
//
// Any thread may ask for a report. While one is being built, a second
// request gets "Thread Report Busy" instead of waiting. The report reads the
// other threads' records under ThreadCPList's lock and marks itself in
// ReportingThreadID meanwhile, so that the locks wait until it is done.
//
// The hooks below are filled once at start-up by the modules that provide
// them (the system layer, the settings, the network client) and are empty
// until then: an empty hook leaves its line or check out.
#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/types.h"

namespace vantorell {

// The report title, printed first (this system leaves it empty).
RawByteString ReportTitle();
void SetReportTitle(const RawByteString& title);

// Calls the after-report hook when one is installed; its errors are caught.
void CallAfterReportHook() noexcept;

// ---- Reports ----

// The report text (lines separated by LF). WithHeader adds the title,
// executable, size and processor lines; ThreadIDs limits the thread blocks
// to those threads (empty: all).
RawByteString ThreadReport(bool with_header = true, const std::vector<uint64_t>& thread_ids = {});

// Writes a full report into a new file in Folder ("" : the folder
// remembered from the last call) named after the program, its process id,
// Tag and the time; false when nothing was written (a report is already
// being saved or built, the volume has MinFreeMB MiB or less free, or the
// file could not be created).
bool SaveThreadReport(const RawByteString& folder, const RawByteString& tag, int64_t min_free_mb);
// SaveThreadReport for a lock that waits too long; false (nothing written)
// outside InitializeThreadReport .. FinalizeThreadReport, where locks report
// hangs by checkpoint only.
bool SaveHangThreadReport(const RawByteString& folder, const RawByteString& tag,
                          int64_t min_free_mb);

// The processor text of the reports: "ARM 64-bit CL" on 64-bit ARM, the same
// form with the processor this program was built for elsewhere.
RawByteString GetCPUText();

// The executable's size for the "Size: " lines, or -1 without the hook.
int64_t ExecutableFileSize();

// Fills the lock module's hang-report hook.
void InitializeThreadReport();
void FinalizeThreadReport();

}  // namespace vantorell
