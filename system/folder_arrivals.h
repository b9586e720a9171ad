#pragma once
// Arrivals in watched folders: a file renamed into a folder, or written and
// closed in it, wakes a waiting thread at once (inotify), so that work
// dropped into a folder is taken up when it arrives rather than at the next
// poll. A file only created (still being written) wakes nobody: it is taken
// when it is whole. Each folder has a filter on the names that count, so
// that the waiting thread's own output in the folder does not wake it.
//
// Without inotify (or with a folder that cannot be watched) nothing wakes
// early and the waiter's timeout is the poll it always had. One thread
// (the waiter) calls Watch and Wait; Stop may be called from any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantorell {

class TFolderArrivals {
 public:
  // Which names count in a folder.
  using TNameFilter = bool (*)(std::string_view name);
  struct TFolder {
    std::string path;              // UTF-8
    TNameFilter filter = nullptr;  // null: every name
    bool operator==(const TFolder& other) const {
      return path == other.path && filter == other.filter;
    }
  };

  TFolderArrivals();
  ~TFolderArrivals();
  TFolderArrivals(const TFolderArrivals&) = delete;
  TFolderArrivals& operator=(const TFolderArrivals&) = delete;

  // Watches exactly Folders from now on. Nothing is done when they are the
  // folders already watched and every one of them is; otherwise the watches
  // are made anew (a folder missing now is tried again at the next call, and
  // so is one that was removed or moved since).
  void Watch(const std::vector<TFolder>& folders);
  // The folders watched now.
  size_t Watched() const noexcept { return by_descriptor_.size(); }

  // Waits up to Timeout_ms for an arrival that counts (negative: no limit).
  // True when one came (every event waiting is taken); false on the timeout
  // and once Stop was called.
  bool Wait(int64_t timeout_ms);
  // Ends every Wait, now and later.
  void Stop() noexcept;

 private:
  void Close() noexcept;
  // Takes the waiting events; true when one counts.
  bool TakeEvents();

  int inotify_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd, readable once Stop was called
  std::vector<TFolder> folders_;
  std::unordered_map<int, TNameFilter> by_descriptor_;
  bool incomplete_ = true;  // some folder is not watched
};

}  // namespace vantorell
