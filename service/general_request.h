#pragma once
// General requests: a request file ("Vantorell.generalrequest...") carries
// file commands that run on the server's disk, one a line, in order: "DELM:"
// (sets the delimiter; only "/" keeps backslashes in paths), "FROM:" (the
// source of the next rename or copy), "DELE:" (delete a file), "RENM:"
// (rename the source), "COPY:" (copy the source). Each command is tried up to
// 10 times, 2 seconds apart; other lines do nothing.
//
// Every path is relative to the request folder and stays inside it: a path
// that leads out, by ".." or through a symbolic link, is refused (the command
// fails at once). A copy is written under a temporary name and renamed over
// the target only when complete, so a failed copy never costs the old file.
//
// Called by the task thread of one request; requests run in their own
// threads.
#include "foundation/types.h"

namespace vantorell {

// The name a copy is written under before it takes the target's name.
inline constexpr const char16_t* kCopyTempSuffix = u".$syncremsrv";

// One attempt of one command (the paths already joined to Folder and
// checked to lie below it): true when it succeeded. Commands other than
// "DELE:", "RENM:" and "COPY:" succeed at once. A path that leads out of
// Folder on disk fails the command and sets Refused.
bool ExecuteGeneralCommand(const UnicodeString& command, const UnicodeString& path,
                           const UnicodeString& source, const UnicodeString& folder, bool& refused);

// Processes one general request: true when no command failed all its
// attempts (or was refused) and no exception occurred. Never raises.
bool ProcessGeneralRequest(const UnicodeString& request_path, const UnicodeString& request_folder);

}  // namespace vantorell
