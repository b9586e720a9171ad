#pragma once
// General requests: a request file ("Vantorell.generalrequest...") carries
// file commands that run on the server's disk, one a line, in order: "DELM:"
// (sets the delimiter; only "/" keeps backslashes in paths), "FROM:" (the
// source of the next rename or copy), "DELE:" (delete a file), "RENM:"
// (rename the source), "COPY:" (copy the source). Each command is tried up to
// 10 times, 2 seconds apart; other lines do nothing.
//
// Every path is relative to the request folder and stays inside it: the
// folder is held open and every path resolved beneath it when it is used
// (see TConfinedFolder), so a path that leads out, by ".." or through a
// symbolic link, is refused however the names change meanwhile. A refused
// command fails like one whose file is missing: its attempts, then the
// request's failure. A copy is written as a final file (FileCopy): it
// replaces the target only when complete, so a failed copy never costs the
// old file.
//
// Called by the task thread of one request; requests run in their own
// threads.
#include "foundation/types.h"

namespace vantorell {

class TConfinedFolder;

// A path of a command: relative to the request folder (empty: the folder
// itself), or refused because a ".." leads above it.
struct TGeneralPath {
  UnicodeString relative;
  bool inside = true;
};

// One attempt of one command: true when it succeeded. Commands other than
// "DELE:", "RENM:" and "COPY:" succeed at once; a rename or copy without a
// source (Source null) fails. Refused is set when the attempt failed
// because a path leads out of the folder.
bool ExecuteGeneralCommand(const UnicodeString& command, const TGeneralPath& path,
                           const TGeneralPath* source, const TConfinedFolder& folder,
                           bool& refused);

// Processes one general request: true when no command failed all its
// attempts (or was refused) and no exception occurred. Never raises.
bool ProcessGeneralRequest(const UnicodeString& request_path, const UnicodeString& request_folder);

}  // namespace vantorell
