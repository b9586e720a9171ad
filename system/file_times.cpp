/*
 * Turns file times from one form into another with plain arithmetic, sets a file's times by path
 * and reads the target of a symbolic link. FILETIME ticks are the common form: Unix seconds,
 * date-time doubles and DOS values are reached from them by shifting the epoch and scaling. The
 * local variants add LocalOffsetFromUTC, a fraction of a day, at the moment of the call. The DOS
 * path runs from ticks to local seconds, then through CivilFromDays to a packed calendar date.
 */
#include "system/file_times.h"

#include <unistd.h>

#include <cmath>
#include <memory>
#include <vector>

#include "foundation/clocks.h"
#include "foundation/path_utils.h"
#include "system/file_object.h"
#include "system/path_cleanup.h"

namespace vantorell {

namespace {

// Division in C++ cuts towards zero, so the quotient is lowered by one when a remainder is left
// and the signs differ: -1 / 86400 gives -1, not 0. With a positive divisor the remainder the
// callers compute is therefore never negative.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01, so that a leap day falls at the end of a counted year; an era is 400
  // years, 146097 days. For z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, which ends as
  // 1970-01-01.
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February of the next civil
  // year.
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

int64_t UnixTimeToFileTime(int64_t seconds, int64_t nanoseconds) noexcept {
  int64_t ft = seconds * kFileTimeTicksPerSecond + kFileTimeUnixEpoch;
  if (seconds >= 0 && nanoseconds >= 0 && nanoseconds <= 999999999) ft += nanoseconds / 100;
  return ft;
}

int64_t FileTimeToUnixSeconds(int64_t file_time) noexcept {
  // One tick before 1970 gives 0 here, while the flooring in FileTimeToLocalDosDateTime gives -1.
  return (file_time - kFileTimeUnixEpoch) / kFileTimeTicksPerSecond;
}

TDateTime FileTimeToDateTime(int64_t file_time) noexcept {
  // Whole days and the rest apart, so that whole days stay exact.
  const int64_t days = FloorDiv(file_time, kFileTimeTicksPerDay);
  const int64_t rest = file_time - days * kFileTimeTicksPerDay;
  // The Unix epoch is 134774 whole days after 1601, and 134774 - 109205 gives 25569, which is
  // kDateTime1970.
  return (static_cast<double>(days) + kDateTime1601) +
         static_cast<double>(rest) / static_cast<double>(kFileTimeTicksPerDay);
}

bool DateTimeToFileTime(TDateTime date_time, int64_t& file_time) noexcept {
  const double days = date_time - kDateTime1601;
  // NaN fails the first test; the second keeps the product inside int64.
  if (!(days >= 0.0) || days >= 9.2e18 / static_cast<double>(kFileTimeTicksPerDay)) return false;
  const double whole = std::floor(days);
  // Whole days are multiplied as integers; only the fraction is rounded, and one that rounds up to
  // a full day carries into the next.
  file_time = static_cast<int64_t>(whole) * kFileTimeTicksPerDay +
              std::llround((days - whole) * static_cast<double>(kFileTimeTicksPerDay));
  return true;
}

TDateTime FileTimeToLocalDateTime(int64_t file_time) noexcept {
  return FileTimeToDateTime(file_time) + LocalOffsetFromUTC();
}

int32_t UnixSecondsToDosDateTime(int64_t local_seconds) noexcept {
  const int64_t days = FloorDiv(local_seconds, 86400);
  const int64_t secs = local_seconds - days * 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  if (y < 1980) return static_cast<int32_t>((1u << 21) | (1u << 16));
  if (y > 2107) return static_cast<int32_t>(0xFF9FBF7Du);  // 2107-12-31 23:59:58
  const auto date = static_cast<uint32_t>(((y - 1980) << 9) | (m << 5) | d);
  // Two-second steps drop an odd second: 12:30:45 packs as 12, 30 and 22, read back as 12:30:44.
  const auto time =
      static_cast<uint32_t>(((secs / 3600) << 11) | (((secs / 60) % 60) << 5) | ((secs % 60) / 2));
  return static_cast<int32_t>((date << 16) | time);
}

int32_t FileTimeToLocalDosDateTime(int64_t file_time) noexcept {
  const int64_t utc = FloorDiv(file_time - kFileTimeUnixEpoch, kFileTimeTicksPerSecond);
  // Rounded, because a fraction of a day such as 1/24 is inexact as a double and cutting it could
  // lose a second.
  const auto offset = static_cast<int64_t>(std::llround(LocalOffsetFromUTC() * 86400.0));
  return UnixSecondsToDosDateTime(utc + offset);
}

bool SetFileTimes(const UnicodeString& path, int64_t modify_time, int64_t change_time,
                  int64_t access_time, bool dont_follow_links) {
  std::unique_ptr<tRkFile> file = CreatePlatformFile();
  file->SetName(path);
  file->DontFollowLinks = dont_follow_links;
  tMacFileStat stat;
  stat.ChangeTime = change_time;
  stat.AccessTime = access_time;
  stat.ModifyTime = modify_time;
  const bool ok = file->SetTimes(&stat);
  file->Close();
  return ok;
}

UnicodeString ReadSymbolicLink(const UnicodeString& link_path, bool make_absolute) {
  if (IsURL(link_path)) return UnicodeString();
  const RawByteString path = FileNameEncode(link_path);
  // Grow the buffer until the whole target fits: a cut target would name
  // another file.
  std::vector<char> buf(1025);
  ssize_t n = 0;
  for (;;) {
    n = readlink(path.c_str(), buf.data(), buf.size());
    if (n <= 0) return UnicodeString();
    // readlink cuts a long target without an error, so only a result shorter than the buffer
    // proves that it is whole. The size grows from 1025 by fours to 1049600, the last try.
    if (static_cast<size_t>(n) < buf.size()) break;
    if (buf.size() >= (1u << 20)) return UnicodeString();
    buf.resize(buf.size() * 4);
  }
  UnicodeString target = FileNameDecode(std::string_view(buf.data(), static_cast<size_t>(n)));
  if (make_absolute && !target.empty() && target[0] != u'/') {
    target = CollapseDotSegments(JoinWithSeparator(ExtractFilePathEx(link_path), target, u"/"));
  }
  return target;
}

}  // namespace vantorell
