#pragma once
// File times: FILETIMEs (signed 64-bit counts of 100-ns ticks since
// 1601-01-01 00:00 UTC, as find and status records carry them), their exact
// conversions to Unix times, date-time values and packed DOS date-times;
// setting a file's times by path and reading a symbolic link's target.
// Everything here works on its arguments only and may run in any thread.
#include <cstdint>

#include "foundation/types.h"

namespace vantorell {

inline constexpr int64_t kFileTimeUnixEpoch = 116444736000000000;  // 1970-01-01 as FILETIME
inline constexpr int64_t kFileTimeTicksPerSecond = 10000000;
inline constexpr int64_t kFileTimeTicksPerDay = 864000000000;
inline constexpr TDateTime kDateTime1601 = -109205.0;  // 1601-01-01 as TDateTime
inline constexpr TDateTime kDateTime1970 = 25569.0;

// A Unix time (seconds and nanoseconds) as FILETIME; the nanoseconds are
// dropped when the seconds are negative or the nanoseconds are out of range.
int64_t UnixTimeToFileTime(int64_t seconds, int64_t nanoseconds) noexcept;
// Whole Unix seconds of a FILETIME, the remainder dropped (towards zero).
int64_t FileTimeToUnixSeconds(int64_t file_time) noexcept;
// The UTC date-time value of a FILETIME.
TDateTime FileTimeToDateTime(int64_t file_time) noexcept;
// The FILETIME of a UTC date-time value, to the nearest tick; false (and
// file_time untouched) for a value before 1601, past the FILETIME range or
// not a number.
bool DateTimeToFileTime(TDateTime date_time, int64_t& file_time) noexcept;
// The local date-time value of a FILETIME (UTC plus the local offset).
TDateTime FileTimeToLocalDateTime(int64_t file_time) noexcept;
// Packed DOS date-time (date in the high 16 bits, time in the low 16, seconds
// in 2-second steps) of a count of seconds since 1970-01-01 on a local clock.
// Years before 1980 give 1980-01-01 00:00:00, years after 2107 the last
// representable moment.
int32_t UnixSecondsToDosDateTime(int64_t local_seconds) noexcept;
// Packed DOS date-time of a FILETIME, in local time.
int32_t FileTimeToLocalDosDateTime(int64_t file_time) noexcept;

// Sets the access and modification times of Path (whole seconds; the change
// time cannot be set). With dont_follow_links a symbolic link's own times are
// set, never its target's. True when the times were set.
bool SetFileTimes(const UnicodeString& path, int64_t modify_time, int64_t change_time,
                  int64_t access_time, bool dont_follow_links);

// The target of a symbolic link, or the empty text for a URL, a path that is
// not a readable link, or a target that cannot be read whole. With
// make_absolute a relative target is resolved against the link's folder.
UnicodeString ReadSymbolicLink(const UnicodeString& link_path, bool make_absolute);

}  // namespace vantorell
