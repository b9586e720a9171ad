#pragma once
// Becoming a daemon, user and group look-ups by name and id, and the owner
// change that the file layer applies.
//
// BecomeDaemon runs in the main thread at start-up, before any other thread
// exists; the look-ups and ChownLogged may be called from any thread.
#include <sys/types.h>

#include <cstdint>

#include "foundation/types.h"

namespace vantorell {

// Detaches the process from its terminal and session: fork (the parent ends
// with exit code 0), setsid, a second fork, file-mode creation mask 022,
// working folder "/", SIGHUP ignored, every inherited descriptor closed and
// /dev/null as standard input, output and error (in debug mode the three
// stay open and the daemon log "/var/log/vantorelldaemon.log" is written).
// Never raises: when a step fails it says so on standard output and returns
// false in whatever process is left running.
//
// With StartWaitMs above 0 the process that called it does not end at once:
// it waits (at most StartWaitMs) for the detached service's word through a
// pipe (ReportDaemonStart), prints it on its standard output and ends with
// the exit code of that word: kStartRunning only once the service runs.
// Without a word (the service ended before it could say, or said nothing in
// time) it prints why and ends with kStartFailed.
bool BecomeDaemon(int32_t start_wait_ms = 0);

// The word of a detached service to the command that started it, and the
// exit code that command ends with.
enum TDaemonStart : int {
  kStartRunning = 0,
  kStartFailed = 1,
  kStartAlreadyRunning = 2,
};
// In the detached service: sends the word and the text that goes with it
// (its lines printed as they are; a CR counts as a blank), and closes the
// channel; only the first call of the run sends
// anything. Nothing happens when no command waits (BecomeDaemon without a
// wait, or the service runs in the foreground).
void ReportDaemonStart(TDaemonStart word, const RawByteString& text);
// True while a started command waits for the word.
bool DaemonStartPending();
// The waiting side, on the read end Fd: the word, with its text in Text;
// kStartFailed (and the reason in Text) when the other side closed without a
// word or TimeoutMs passed first.
TDaemonStart AwaitDaemonStart(int fd, int32_t timeout_ms, RawByteString& text);

// The user name of a numeric user id, or "UID:" and the number when no user
// has it.
RawByteString UserNameFromUID(int64_t uid);
// The numeric id of a user or group name, -1 when the name is unknown.
int64_t UIDFromUserName(const RawByteString& name);
int64_t GIDFromGroupName(const RawByteString& name);
// The group name of a numeric group id, or "GID:" and the number.
RawByteString GroupNameFromGID(int64_t gid);
// Changes owner and group of Path, following symbolic links; an id of -1
// leaves that id as it is. The system call's result (0, or -1 with errno).
int ChownLogged(const RawByteString& path, int64_t uid, int64_t gid);

}  // namespace vantorell
