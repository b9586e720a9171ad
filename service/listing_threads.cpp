// The extra scanning threads of the indexed format, the pool that hands them
// folders, and the index file.
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "foundation/checkpoints.h"
#include "foundation/critical_section.h"
#include "foundation/error_text.h"
#include "foundation/record_streams.h"
#include "service/listing_files.h"
#include "service/listing_request.h"
#include "service/listing_walk.h"
#include "service/remote_service.h"
#include "service/request_support.h"

namespace vantorell {

namespace {

// Gives 250 to 499 ms: a remainder of 0 gives 250 and 249 gives 499. Each thread has its own
// generator, so threads held by the same pause need no lock for it and tend to wake at different
// times.
int32_t RandomPauseMs() {
  thread_local std::minstd_rand random(
      static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return 250 + static_cast<int32_t>(random() % 250);
}

}  // namespace

// ---- TExtraThread ----

TExtraThread::TExtraThread(TMainListingClass& owner, int32_t number)
    : TRkThread(false, "TExtraThread"),
      ExtraThreadOwner(owner),
      ThreadNumber(number),
      reports_(CurrentRequestReports()) {
  // The part file is opened in the constructor, so a failure surfaces in the walking thread inside
  // GetIdleExtraThread, which then does without the new thread. The 'B' record must come before
  // any job's records.
  PartStream = std::make_unique<TListingRecordFile>(PartFileName(), owner.StreamBufferSize);
  PartStream->WriteString('B', U(kIndexedVersionText));
}

TExtraThread::~TExtraThread() {
  ThreadState = 1;
  if (!Finished()) TerminateAndWait();
}

RawByteString TExtraThread::PartFileName() const {
  return ExtraThreadOwner.BaseName + "-thread!" + std::to_string(ThreadNumber) + ".bin";
}

// JobPending is set after the job fields, since Execute reads them once it sees the flag. Clearing
// Reserved last leaves no moment with both flags clear. The ancestors come by value because the
// caller goes on pushing and popping its own path.
void TExtraThread::AssignJob(const RawByteString& path, bool outside_folder_masks, int32_t depth,
                             TFolderPath ancestors) {
  JobPath = path;
  JobOutsideFolderMasks = outside_folder_masks;
  JobDepth = depth;
  JobAncestors = std::move(ancestors);
  JobPending = true;
  Reserved = false;
  WakeEvent.SetEvent();
}

void TExtraThread::RunExtraThreadJob() {
  TraverseFolder(ExtraThreadOwner, JobPath, JobOutsideFolderMasks, JobDepth, ThreadNumber,
                 PartStream.get(), JobAncestors);
}

// ThreadState runs through 0 (idle, may be claimed), 1 (claimed or awake), 2 (job done, not yet
// idle) and 4 (ended). Only the change from 0 to 1 in GetIdleExtraThread claims a thread.
void TExtraThread::Execute() {
  CP("ET.Exec");
  ActivateThreadCheckpoints();
  const TRequestReportsScope reports(reports_);
  SetCurrentThreadObject(this);
  Started = true;
  TMainListingClass& owner = ExtraThreadOwner;
  try {
    ThreadState = 0;
    ReadyEvent.SetEvent();
    owner.SignalThreadChange();
    int idle_rounds = 0;
    while (!IsTerminated()) {
      // A finished job makes the thread idle at once. After waits without a job the state stays 1
      // until the third, about 6 seconds with 2-second timeouts. Reserved holds it back because a
      // claimed thread has a job on the way.
      if (ThreadState == 2 || (idle_rounds > 2 && !JobPending && !Reserved)) {
        ThreadState = 0;
        owner.SignalThreadChange();
      }
      WakeEvent.WaitFor(2000);
      ThreadState = 1;
      WakeEvent.ResetEvent();
      if (!JobPending || IsTerminated()) {
        ++idle_rounds;
        continue;
      }
      idle_rounds = 0;
      // Counted before the pause below, so a thread held up by too many open files still counts as
      // busy and the listing is not taken for finished.
      owner.BusyThreads.fetch_add(1);
      ListingWalksRunning.fetch_add(1);
      while (owner.OpenFilesPause.load() > 0) {
        CP("ET.SUSPEND");
        std::this_thread::sleep_for(std::chrono::milliseconds(RandomPauseMs()));
      }
      try {
        RunExtraThreadJob();
      } catch (const std::exception& e) {
        // The job's subtree is incomplete, and so is the listing.
        owner.NoteWalkFailure(ExceptionMessage(e));
      } catch (...) {
        owner.NoteWalkFailure("Unknown exception in an extra walking thread");
      }
      JobAncestors.clear();
      owner.BusyThreads.fetch_sub(1);
      ListingWalksRunning.fetch_sub(1);
      ClearIOResult();
      // This thread has already left the count, so the limit is compared with the others. If
      // OpenFolder cut 5 busy threads to 5 * 3 / 4 = 3, the first to finish sees 3 < 4 and ends;
      // the next sees 3 < 3 and stays.
      if (owner.AllowedBusyThreads.load() < owner.BusyThreads.load()) {
        JobPending = false;
        CP("ET.TERM");
        Terminate();
      } else {
        JobPending = false;
        ThreadState = 2;
        CP("ET.JobDone");
        owner.SignalThreadChange();
      }
    }
    PartStream->WriteString('E', UnicodeString());
    // Taken after the 'E' record, so the size covers it, and before the stream goes away.
    // FreeExtraThreads adds it to ExtraPartBytes.
    FinalPartSize = PartStream->GetSize();
    PartStream->Finish();
    PartStream.reset();
  } catch (const std::exception& e) {
    owner.NoteWalkFailure(ExceptionMessage(e));
  }
  SetCurrentThreadObject(nullptr);
  ThreadState = 4;
  ended_ = true;
  owner.SignalThreadChange();
}

// ---- The pool ----

TExtraThread* GetIdleExtraThread(TMainListingClass& listing) {
  // Null tells the caller to walk the folder itself. These tests need no lock; ThreadsClosing is
  // tested again under it, as FreeExtraThreads may set it in between.
  if (listing.MaxExtraThreads.load() <= 0 || listing.ThreadsClosing.load()) return nullptr;
  if (listing.BusyThreads.load() >= listing.AllowedBusyThreads.load()) return nullptr;
  // The first five threads are made on demand. After that ThreadRequests must be a multiple of
  // CreationDivisor, which grows by one per five threads: with 5 made it is 2, with 10 it is 3.
  // Taking an idle thread does not count as a request.
  const bool may_create = (listing.ExtraThreadsCreated.load() < 5 ||
                           listing.ThreadRequests.load() % listing.CreationDivisor.load() == 0) &&
                          !listing.TooManyOpenFiles.load();
  TRkLockGuard guard(*listing.ThreadTableLock);
  if (listing.ThreadsClosing.load()) return nullptr;
  std::vector<std::unique_ptr<TExtraThread>>& table = listing.ExtraThreads;
  if (table.empty()) table.resize(static_cast<size_t>(listing.MaxExtraThreads.load()) + 1);
  // Slots fill from the front and are emptied only by FreeExtraThreads, so a new thread is made
  // only after every existing one was passed over. Slot 0 becomes thread 2, because number 1
  // belongs to the main part.
  for (size_t slot = 0; slot < table.size(); ++slot) {
    if (!table[slot]) {
      if (!may_create) continue;
      std::unique_ptr<TExtraThread> thread;
      try {
        thread = std::make_unique<TExtraThread>(listing, static_cast<int32_t>(slot) + 2);
        thread->AfterConstruction();
      } catch (const std::exception&) {
        // No file or no thread: the walking thread takes the folder itself.
        if (thread) {
          const RawByteString part = thread->PartFileName();
          thread.reset();
          DeleteListingFile(part);
        }
        listing.TooManyOpenFiles = true;
        return nullptr;
      }
      listing.TheFiles->Add(thread->PartFileName());
      TExtraThread* created = thread.get();
      table[slot] = std::move(thread);
      WaitForExtraThreadReady(*created);
      // The new thread has just reported idle; it is claimed here while the table lock still keeps
      // other walks and AllExtraThreadsIdle from seeing it so.
      created->ThreadState = 1;
      created->Reserved = true;
      const int32_t made = listing.ExtraThreadsCreated.fetch_add(1) + 1;
      listing.ThreadRequests.fetch_add(1);
      if (made % 5 == 0) listing.CreationDivisor.fetch_add(1);
      return created;
    }
    uint8_t idle = 0;
    TExtraThread* thread = table[slot].get();
    if (!thread->Ended() && !thread->Reserved.load() &&
        thread->ThreadState.compare_exchange_strong(idle, 1)) {
      thread->Reserved = true;
      return thread;
    }
  }
  listing.ThreadRequests.fetch_add(1);
  return nullptr;
}

void WaitForExtraThreadReady(TExtraThread& thread) {
  CP("ET.WaitRdy");
  while (thread.ThreadState.load() != 0) {
    if (thread.Ended()) throw SoftException("Thread failed");
    thread.ReadyEvent.WaitFor(25);
  }
  CP("ET.WaitRdyX");
}

// A claimed thread is not yet in BusyThreads, so the count alone is not enough: its state of 1 or
// its JobPending shows that work is coming. Ended threads are passed over, as they take no more
// jobs.
bool AllExtraThreadsIdle(TMainListingClass& listing) {
  if (listing.BusyThreads.load() != 0) return false;
  TRkLockGuard guard(*listing.ThreadTableLock);
  for (const auto& thread : listing.ExtraThreads) {
    if (!thread || thread->Ended()) continue;
    if (!thread->Started.load() || thread->ThreadState.load() != 0 || thread->JobPending.load()) {
      return false;
    }
  }
  return true;
}

void WaitForExtraThreads(TMainListingClass& listing) {
  CP("WaitExThr");
  while (!AllExtraThreadsIdle(listing)) listing.WaitForThreadChange(100);
  CP("WaitExThrX");
}

void FreeExtraThreads(TMainListingClass& listing) {
  CP("FreeExThr");
  listing.ExtraPartBytes = 0;
  // From here on walks take their folders themselves, so no thread is added
  // while the others end.
  listing.ThreadsClosing = true;
  // The plain pointers stay valid without the lock, because the table's objects are freed only in
  // the last loop, after each thread has ended.
  std::vector<TExtraThread*> threads;
  {
    TRkLockGuard guard(*listing.ThreadTableLock);
    for (const auto& thread : listing.ExtraThreads) {
      if (!thread) continue;
      threads.push_back(thread.get());
      if (!thread->Ended()) thread->Terminate();
    }
  }
  // A thread ends once its job (if any) is done; not under the table lock,
  // which a job may need for a thread of its own.
  for (TExtraThread* thread : threads) {
    while (!thread->Ended()) listing.WaitForThreadChange(100);
    thread->WaitFor();
  }
  TRkLockGuard guard(*listing.ThreadTableLock);
  for (auto& thread : listing.ExtraThreads) {
    if (!thread) continue;
    listing.ExtraPartBytes += thread->FinalPartSize;
    thread.reset();
    listing.ExtraThreadsCreated.fetch_sub(1);
  }
  CP("FreeExThrX");
}

void SaveListingIndex(TMainListingClass& listing) {
  CP("SaveIdx");
  TListingRecordFile index(listing.IndexFileName, 1048576);
  TThreadsafeStringList& list = *listing.TheIndex;
  // Sorting moves each slot number along with its path, so IndexSlots keeps its order: a path with
  // object 7 still finds IndexSlots[7].
  list.SetSorted(true);
  const int32_t count = list.GetCount();
  for (int32_t i = 0; i < count; ++i) {
    const auto slot = static_cast<size_t>(reinterpret_cast<uintptr_t>(list.GetObject(i)));
    const TIndexSlot entry =
        slot < listing.IndexSlots.size() ? listing.IndexSlots[slot] : TIndexSlot{};
    // Zero marks a slot that was never filled or a number beyond the table. Thread numbers start
    // at 1, and in an extra part the 'B' record takes position 0, so a folder's record there lies
    // further on.
    if (entry.Position == 0 || entry.ThreadNumber == 0) throw SoftException("Invalid index");
    index.WriteShortRecord(list.Get(i), entry.Position, static_cast<uint8_t>(entry.ThreadNumber));
  }
  index.Finish();
  CP("SaveIdxX");
}

}  // namespace vantorell
