#pragma once
// Checksum requests: a request file ("Vantorell.checksumrequest...") names
// data files, one a line; for each the service writes a result file of raw
// digests: MD5 (16 bytes) or SHA-256 (32 bytes), one per chunk in file order
// or one for the whole file, no header. The last line may be a method line
// ("\\\ CHECKSUMREQ V5", "\\\ CHECKSUMREQ SHA256", optionally followed by
// " WHOLE FILE" and " ABSOLUTE"); without one, MD5 in 200,000-byte chunks.
//
// Relative lines name files below the request folder and never lead out of
// it; absolute lines name any file, and their results go into the request
// folder. A result is written under its name + "$", created afresh (never
// through a link), and renamed into place when complete.
//
// Called by the task thread of one request; any number of requests may run
// at once in their own threads.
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

// The lines of this process answered from digests read ahead (a request of
// more than two lines reads small files ahead in other threads).
int64_t ChecksumLinesReadAhead();

// Makes the result file of one data file. True when it was written; on the
// last attempt a failure still gives true when an empty result file could be
// made in its place. Text labels the line in status texts. Raises on
// unexpected errors.
bool CreateChecksums(const UnicodeString& data_file, const UnicodeString& result_base,
                     const RawByteString& text, bool last_attempt, bool marker, bool whole_file,
                     bool sha256);

// Processes one checksum request: true when every line ended with a result
// file. Never raises.
bool ProcessChecksumRequest(const UnicodeString& request_path, const UnicodeString& request_folder);

}  // namespace vantorell
