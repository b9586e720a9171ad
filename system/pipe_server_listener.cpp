// TPipeListenThread: the pipe server's listener (system/pipe_server.h).
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "foundation/last_error.h"
#include "foundation/path_utils.h"
#include "foundation/text_utils.h"
#include "system/host_utils.h"
#include "system/pipe_server.h"
#include "system/pipe_server_parts.h"

namespace vantorell {

using pipe_parts::CloseAcceptedSocket;
using pipe_parts::Num;
using pipe_parts::TRunningPipeThread;

namespace {

constexpr int kListenBacklog = 1024;
constexpr int kAcceptBackOffMs = 100;
// A sleep of 200 ms follows each failed delete, so 101 tries can hold CloseListenSocket for about
// 20 seconds (101 x 0.2 s = 20.2 s).
constexpr int kSocketFileDeleteTries = 101;

}  // namespace

// Throws when the eventfd cannot be made. Registration as a valid object comes last, so a
// constructor that throws leaves no entry behind; the destructor would not run to remove it.
TPipeListenThread::TPipeListenThread(TPipeServer* server, const UnicodeString& pipe_name)
    : TPipeThread("PipeListenThread for " + Utf8Encode(pipe_name), server), pipe_name_(pipe_name) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw EOSError("Cannot create the wake-up event of " + Name());
  RegisterValidObject(this, Name());
}

// The thread must have ended before anything is closed: AcceptLoop polls both descriptors, and a
// number closed under it could be reused for another file.
TPipeListenThread::~TPipeListenThread() {
  TerminateAndWait();
  CloseListenSocket();
  if (wake_fd_ >= 0) close(wake_fd_);
  UnregisterValidObject(this);
}

void TPipeListenThread::RequestShutdown() {
  shutdown_requested_.store(true, std::memory_order_release);
  Terminate();
}

// Makes the eventfd readable, which ends a poll that waits without a time limit. AcceptLoop never
// reads the counter back, so later waits on it return at once too.
void TPipeListenThread::TerminatedSet() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof(one));
}

void TPipeListenThread::Execute() {
  ActivateThreadCheckpoints();
  SetCheckpointThreadName(Name());
  TRunningPipeThread running;
  try {
    // A false result and an exception both lead on to CloseListenSocket below, so CreatePipeSocket
    // can leave early without releasing what it has already taken.
    if (CreatePipeSocket()) AcceptLoop();
  } catch (const std::exception& e) {
    PipeLog(Name() + ": " + ExceptionMessage(e));
  }
  CloseListenSocket();
}

// Takes the lock file first, then makes the socket, clears the path, binds, sets the mode and
// listens. The lock has to come first because later steps delete or move what lies at the path,
// which could otherwise be the live socket of another running instance.
bool TPipeListenThread::CreatePipeSocket() {
  UnicodeString folder = GetLockFileFolder();
  if (folder.empty()) {
    folder = GetTempPath();
    if (folder.empty()) folder = u"/tmp";
    SetLockFileFolder(folder);
  }
  full_pipe_name_ = JoinWithSeparator(folder, pipe_name_, u"/");
  const RawByteString path = Utf8Encode(full_pipe_name_);
  SetLastError(0);
  mutex_ = CreateMutex(nullptr, true, full_pipe_name_ + u".mutex");
  if (!mutex_) {
    CP("PipeListen:NoMutex");
    const uint32_t error = GetLastError();
    ReportProblem(
        error == 183 ? "another process holds its lock file " + path + ".mutex"
                     : "its lock file " + path + ".mutex cannot be made (error " + Num(error) + ")",
        static_cast<int>(error));
    return false;
  }
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) {
    ReportProblem(RawByteString("no socket: ") + std::strerror(errno), errno);
    return false;
  }
  ChangeOpenPipeSockets(1);
  TrackSocket(listen_fd_);
  sockaddr_un addr{};
  // The path must leave room for a terminating zero: with Linux's 108-byte sun_path the longest
  // one that passes has 107 bytes. Execute catches the exception and logs it.
  if (path.size() + 1 > sizeof(addr.sun_path)) {
    throw EBaseException("Length(FullPipeName)+1>sizeof(FSockAddr.sun_path)");
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // We hold the ".mutex" lock: a file at the path is a left-over of ours,
  // or was put there by another user (who then gets one log line).
  if (!RemoveUntrustedEntry(path, S_IFSOCK)) unlink(path.c_str());
  // Whatever is still there and is no socket (a folder, of whichever user,
  // in whichever folder) holds the name that is ours while we hold the
  // lock: it is moved aside, kept with what it holds.
  struct stat in_the_way {};
  // lstat looks at the entry itself, so a symbolic link counts as a non-socket here, wherever it
  // points.
  if (lstat(path.c_str(), &in_the_way) == 0 && !S_ISSOCK(in_the_way.st_mode)) {
    RawByteString aside;
    if (!MoveAsideEntry(path, aside)) {
      // Copied at once, because building the message may change errno.
      const int error = errno;
      ReportProblem("cannot move " + path + " (of user " + Num(in_the_way.st_uid) +
                        ") aside: " + std::strerror(error),
                    error);
      return false;
    }
    WriteConsoleLine("Moved " + path + " (of user " + Num(in_the_way.st_uid) + ") aside to " +
                     aside + ": the command pipe's socket goes under that name");
  }
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    const int error = errno;
    ReportProblem("cannot listen at " + path + ": " + std::strerror(error), error);
    return false;
  }
  // Every local user may connect (the x bits mean nothing on a socket).
  // Never through a link put in its place.
  if (fchmodat(AT_FDCWD, path.c_str(), 0666, AT_SYMLINK_NOFOLLOW) != 0 &&
      (errno == ENOTSUP || errno == EOPNOTSUPP)) {
    // Reached when the no-follow flag is not supported. Plain chmod follows links, so lstat must
    // first show a socket.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) chmod(path.c_str(), 0666);
  }
  if (listen(listen_fd_, kListenBacklog) != 0) {
    const int error = errno;
    ReportProblem("cannot listen at " + path + ": " + std::strerror(error), error);
    return false;
  }
  listening_.store(true, std::memory_order_release);
  return true;
}

// The text is stored under the lock before the message is posted, since the message itself carries
// only the error number. When the server is no longer valid, only the console line is written.
void TPipeListenThread::ReportProblem(const RawByteString& reason, int error) {
  const RawByteString text =
      "The command pipe " + Utf8Encode(pipe_name_) + " is not available: " + reason;
  WriteConsoleLine(text);
  if (!IsValidObject(server_, "PipeListen")) return;
  {
    TRkLockGuard<std::mutex> guard(server_->problem_lock_);
    server_->listen_problem_ = text;
  }
  PostRkMessage(server_, kPipeListenerErrorMsg, 0, error);
}

// Each round waits for a connection or the wake-up, accepts one socket, checks its user and hands
// it to the main thread. Leaving the loop ends the listener, as Execute then closes the socket.
void TPipeListenThread::AcceptLoop() {
  const RawByteString name = Utf8Encode(pipe_name_);
  while (IsValidObject(this, "PipeListen") && IsValidObject(server_, "PipeListen") &&
         !IsTerminated()) {
    CP("PipeListen:fpaccept[" + name + "]");
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = poll(fds, 2, -1);
    if (IsTerminated() || shutdown_requested_.load(std::memory_order_acquire)) break;
    if (ready < 0) {
      // Waiting on the wake-up descriptor alone keeps a failing poll from spinning, yet a
      // termination still ends the pause.
      if (errno != EINTR) poll(&fds[1], 1, kAcceptBackOffMs);
      continue;
    }
    if ((fds[0].revents & POLLIN) == 0) {
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
      continue;
    }
    sockaddr_un addr{};
    socklen_t addr_len = sizeof(addr);
    const int handle =
        accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &addr_len, SOCK_CLOEXEC);
    if (handle < 0) {
      const int error = errno;
      // These concern one connection or an interrupted call, not the listener. EAGAIN can follow a
      // successful poll when the client has gone meanwhile; the non-blocking socket returns it
      // instead of hanging.
      if (error == EINTR || error == ECONNABORTED || error == EAGAIN || error == EWOULDBLOCK ||
          error == EPROTO) {
        continue;
      }
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // Out of descriptors or memory: the connection waits in the backlog
        // until some are free again.
        CP("PipeListen:backoff#" + Num(error));
        poll(&fds[1], 1, kAcceptBackOffMs);
        continue;
      }
      PipeLog(Name() + ": accept failed, err=" + Num(error));
      break;
    }
    const bool server_valid = IsValidObject(server_, "PipeListen");
    CP("PipeListen:fpaccept[" + (server_valid ? name : RawByteString("???")) + "]-got#" +
       Num(handle));
    // From here a socket that AddClient does not get must be closed and the count taken back.
    // Before TrackSocket that is done by hand, afterwards through CloseAcceptedSocket, which also
    // untracks it.
    ChangeOpenPipeSockets(1);
    if (!server_valid || !IsValidObject(this, "PipeListen") || IsTerminated()) {
      close(handle);
      ChangeOpenPipeSockets(-1);
      break;
    }
    ucred cred{};
    socklen_t cred_len = sizeof(cred);
    // If this fails, cred can still hold its zeros, and uid 0 means root, so have_credentials has
    // to travel with the ids.
    const bool have_credentials =
        getsockopt(handle, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0;
    if (!server_->MayAccept(cred.uid, have_credentials)) {
      close(handle);
      ChangeOpenPipeSockets(-1);
      continue;
    }
    TrackSocket(handle);
    last_accept_tick_ = RkTickCount();
    bool taken = false;
    TPipeServer* server = server_;
    // The lambda writes to a local by reference, so this relies on Synchronize returning only when
    // the call has run or will not run any more.
    Synchronize(this, [&] {
      taken = true;
      server->AddClient(handle, cred.uid, cred.pid, have_credentials);
    });
    // No main thread to take it on (the process is ending).
    if (!taken) CloseAcceptedSocket(handle);
  }
}

// The file is deleted before the lock is released; in the other order a new instance could bind at
// the path and lose its socket file to this unlink.
void TPipeListenThread::CloseListenSocket() {
  if (listen_fd_ >= 0) {
    UntrackSocket(listen_fd_);
    close(listen_fd_);
    ChangeOpenPipeSockets(-1);
    listen_fd_ = -1;
    listening_.store(false, std::memory_order_release);
    // The socket file is ours only while we hold the ".mutex" lock.
    if (mutex_) {
      const RawByteString path = Utf8Encode(full_pipe_name_);
      for (int attempt = 0; attempt < kSocketFileDeleteTries; ++attempt) {
        if (unlink(path.c_str()) == 0 || errno == ENOENT) break;
        usleep(200 * 1000);
      }
    }
  }
  if (mutex_) CloseHandle(mutex_);
}

}  // namespace vantorell
