/*
 * Lets one thread sleep until a file arrives in a watched folder, a time limit passes or a stop is
 * requested. Watch builds an inotify instance and maps each watch descriptor to its name filter;
 * Wait polls that instance together with the stop eventfd and leaves the reading and filtering to
 * TakeEvents. When TakeEvents sees a folder vanish or move it sets incomplete_, which makes the
 * next Watch rebuild the watches even for an unchanged list.
 */
#include "system/folder_arrivals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/descriptor_io.h"

namespace vantorell {

namespace {

constexpr uint32_t kArrivalEvents = IN_MOVED_TO | IN_CLOSE_WRITE;
// The folder itself went away or elsewhere: its watch is made anew.
constexpr uint32_t kWatchEvents =
    kArrivalEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// A steady clock, so that setting the system time neither stretches nor cuts a wait.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TFolderArrivals::TFolderArrivals() { stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

TFolderArrivals::~TFolderArrivals() {
  Close();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void TFolderArrivals::Close() noexcept {
  // Closing the instance drops its watches in the kernel, so the descriptors in the map mean
  // nothing afterwards and are cleared with it.
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  inotify_fd_ = -1;
  by_descriptor_.clear();
}

void TFolderArrivals::Watch(const std::vector<TFolder>& folders) {
  if (folders == folders_ && !incomplete_) return;
  Close();
  folders_ = folders;
  incomplete_ = false;
  if (folders_.empty()) return;
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) return;  // no early wake: the poll alone
  for (const TFolder& folder : folders_) {
    const int wd = ::inotify_add_watch(inotify_fd_, folder.path.c_str(), kWatchEvents);
    if (wd < 0) {
      // The other folders are still watched; the flag only defeats the early return of the next
      // Watch.
      incomplete_ = true;
      continue;
    }
    // The same folder named twice shares one watch: every filter of it
    // would count, so none filters.
    const auto [it, added] = by_descriptor_.emplace(wd, folder.filter);
    if (!added && it->second != folder.filter) it->second = nullptr;
  }
}

bool TFolderArrivals::Wait(int64_t timeout_ms) {
  // The deadline is fixed once, so events that do not count cannot prolong the wait.
  const int64_t deadline = timeout_ms < 0 ? -1 : NowMs() + timeout_ms;
  for (;;) {
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    int64_t wait = -1;
    if (deadline >= 0) {
      wait = deadline - NowMs();
      if (wait < 0) wait = 0;
    }
    // The cap of one day keeps the value within int; a longer wait just goes round the loop again.
    // Without a limit, -1 passes through min unchanged and poll blocks.
    const int n = ::poll(fds, inotify_fd_ >= 0 ? 2 : 1,
                         static_cast<int>(std::min<int64_t>(wait, 24 * 3600 * 1000)));
    if (n < 0 && errno != EINTR) return false;
    // The eventfd is never read, so it stays readable and ends later waits too. It is tested
    // before arrivals, so a stop wins over them.
    if (n > 0 && (fds[0].revents & POLLIN) != 0) return false;  // stopped
    if (n > 0 && (fds[1].revents & POLLIN) != 0 && TakeEvents()) return true;
    if (deadline >= 0 && NowMs() >= deadline) return false;
  }
}

bool TFolderArrivals::TakeEvents() {
  alignas(inotify_event) char buffer[16384];
  bool counts = false;
  for (;;) {
    // The descriptor is non-blocking: once the queue is empty, read fails and the loop ends.
    const ssize_t n = RetryOnInterrupt([&] { return ::read(inotify_fd_, buffer, sizeof buffer); });
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Records vary in length with the name, so the offset moves on before any continue below.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        counts = true;  // events were lost: one of them may have counted
        continue;
      }
      if ((event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        incomplete_ = true;
        // IN_IGNORED means the kernel has dropped the watch. After a move alone the watch lives on
        // and its entry stays until Watch runs again.
        if ((event->mask & IN_IGNORED) != 0) by_descriptor_.erase(event->wd);
        continue;
      }
      if ((event->mask & kArrivalEvents) == 0 || (event->mask & IN_ISDIR) != 0) continue;
      const auto it = by_descriptor_.find(event->wd);
      if (it == by_descriptor_.end()) continue;
      // len includes the zero bytes that pad the name, so the true length is measured.
      const std::string_view name(event->name,
                                  event->len > 0 ? strnlen(event->name, event->len) : 0);
      if (it->second == nullptr || it->second(name)) counts = true;
    }
  }
  return counts;
}

void TFolderArrivals::Stop() noexcept {
  if (stop_fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
}

}  // namespace vantorell
