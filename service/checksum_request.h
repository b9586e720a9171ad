#pragma once
// Checksum requests: a request file ("Vantorell.checksumrequest...") names
// data files, one a line; for each the service writes a result file of raw
// digests: MD5 (16 bytes) or SHA-256 (32 bytes), one per chunk in file order
// or one for the whole file, no header. The last line may be a method line
// ("\\\ CHECKSUMREQ V5", "\\\ CHECKSUMREQ SHA256", optionally followed by
// " WHOLE FILE" and " ABSOLUTE"); without one, MD5 in 200,000-byte chunks.
//
// Relative lines name files below the request folder and never lead out of
// it: the folder is held open and every relative line and every result is
// resolved beneath it (see TConfinedFolder). Absolute lines name any file,
// and their results go into the request folder. A line that leads out is
// served like a missing file: its attempts, then an empty result where one
// can be made inside, and the request goes on as if it had been answered.
// A result is a final file (TFinalFile): written under a fresh temporary
// name beside it, never through a link, and renamed into place complete.
// The results of a request reach the disk in one flush of their file
// systems before the request returns (and its request file may go).
//
// Called by the task thread of one request; any number of requests may run
// at once in their own threads.
#include <atomic>
#include <cstdint>

#include "foundation/types.h"

namespace vantorell {

// The result file suffixes.
inline constexpr const char* kMD5ChunkSuffix = ".VantorellMD5";
inline constexpr const char* kMD5WholeSuffix = ".VantorellMD5w";
inline constexpr const char* kSHAChunkSuffix = ".VantorellSHA";
inline constexpr const char* kSHAWholeSuffix = ".VantorellSHAw";

// The chunk size under a method line: 2,048 bytes, doubled while the chunks
// times 16 exceed 134,217,728 (at most 8,388,608 chunks).
int64_t ChecksumChunkSize(int64_t file_size);

// What the checksum requests of this process did, counted: the lines
// answered ahead of their turn (a request of more than two lines reads
// small files and writes their results in other threads) and the flushes
// of results (one per request, however many results it wrote). The program
// only counts; the counts are read through the friend TChecksumProbe of the
// tests.
class TChecksumCounts {
 public:
  static void LineReadAhead() noexcept {
    lines_read_ahead_.fetch_add(1, std::memory_order_relaxed);
  }
  static void ResultsFlushed() noexcept { result_flushes_.fetch_add(1, std::memory_order_relaxed); }

 private:
  friend class TChecksumProbe;
  static inline std::atomic<int64_t> lines_read_ahead_{0};
  static inline std::atomic<int64_t> result_flushes_{0};
};

class TConfinedFolder;

// Where one line's data is read and its result written.
struct TChecksumLine {
  // The data file: as a path for texts (and, for an absolute line, the
  // file itself); for a relative line, its path below the request folder
  // (DataInside false: a ".." leads above it).
  UnicodeString DataFile;
  UnicodeString DataRelative;
  bool DataInside = true;
  // The result base (the result file's name without its suffix), below the
  // request folder; and as the status shows it.
  UnicodeString ResultRelative;
  bool ResultInside = true;
  UnicodeString ResultShown;
};

// Resolves a line of a request in Request_folder (held open as Folder).
TChecksumLine ResolveChecksumLine(const UnicodeString& line, const UnicodeString& request_folder,
                                  const TConfinedFolder& folder, bool absolute);

// Makes the result file of one data file. True when it was written; on the
// last attempt a failure still gives true when an empty result file could be
// made in its place, or when the line leads out of the folder. Text labels
// the line in status texts. Raises on unexpected errors.
bool CreateChecksums(const TConfinedFolder& folder, const TChecksumLine& line, bool absolute,
                     const RawByteString& text, bool last_attempt, bool marker, bool whole_file,
                     bool sha256);

// Processes one checksum request: true when every line ended with a result
// file. Never raises.
bool ProcessChecksumRequest(const UnicodeString& request_path, const UnicodeString& request_folder);

}  // namespace vantorell
