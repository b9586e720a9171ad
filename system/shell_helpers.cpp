/*
 * Runs shell command lines, captures what they print through a file, and turns the shell's
 * variable listing into a cached text. A capture opens the file, gives its descriptor to the
 * runner, closes it, reads the file back by name and then deletes it. GetShellEnvironment feeds
 * such a capture of "set" to ParseShellSetOutput and keeps the result in a cache that threads
 * share. A per-thread flag sends nested RunShellCommand calls down a separate path.
 */
#include "system/shell_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "foundation/checkpoints.h"
#include "foundation/critical_section.h"
#include "foundation/exceptions.h"
#include "foundation/string_list.h"
#include "foundation/threadsafe_string.h"
#include "system/file_api.h"
#include "system/signals.h"
#include "system/temp_names.h"

namespace vantorell {

namespace {

thread_local bool t_inside_run_shell_command = false;

std::mutex g_environment_lock;  // held while the cache is filled

// Made at first use and kept for the whole run (threads may still read it
// while the program ends).
TThreadSafeAnsiString& EnvironmentCache() {
  static TThreadSafeAnsiString* cache = new TThreadSafeAnsiString();
  return *cache;
}

RawByteString Quoted(const UnicodeString& file) { return "\"" + Utf8Encode(file) + "\""; }

// Opens the file that receives a command's output. A name of our own is
// created exclusively (a new name when it is taken); the caller's name is
// created or emptied. Never through a symbolic link.
int OpenOutputFile(UnicodeString& name, bool own_name) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (own_name) name = MakeTempFileName(false, u".txt", UnicodeString());
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (own_name ? O_EXCL : O_TRUNC);
    const int fd = open(FileNameEncode(name).c_str(), flags, 0600);
    // Only a name clash with our own name is worth another try; a caller's name gets one attempt,
    // and other errors go back as -1 with errno set.
    if (fd >= 0 || !own_name || errno != EEXIST) return fd;
  }
  return -1;
}

RawByteString ReadOutput(const UnicodeString& name) {
  TAnsiStringList lines;
  try {
    lines.LoadFromFile(FileNameEncode(name));
  } catch (const std::exception&) {
    return RawByteString();
  }
  RawByteString text;
  for (int32_t i = 0; i < lines.GetCount(); ++i) {
    if (i > 0) text += '\n';
    text += lines.Get(i);
  }
  return text;
}

}  // namespace

bool RunShellCommand(const RawByteString& command, bool wait, int32_t timeout_sec) {
  if (t_inside_run_shell_command) {
    const int32_t status = SpawnShellAndWait(command);
    // Exit code 127 is the shell's answer for a command it cannot find, so exit code 1 or death by
    // a signal still counts as run.
    return status != -1 && !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
  }
  // The destructor clears the flag on exceptions too; otherwise this thread would stay on the
  // nested path for good.
  struct Inside {
    Inside() { t_inside_run_shell_command = true; }
    ~Inside() { t_inside_run_shell_command = false; }
  } inside;
  // The leading "#" carries the no-wait request, since no other argument does.
  return RkExecuteAndWait(Utf8Decode(wait ? command : "#" + command), timeout_sec);
}

RawByteString GetShellCommandOutput(const RawByteString& command, int32_t timeout_sec,
                                    bool raise_on_error, const UnicodeString& output_file,
                                    const TWaitingCallbackFunc& callback) {
  CP("ShellCmd1:" + command);
  UnicodeString name = output_file;
  const int fd = OpenOutputFile(name, output_file.empty());
  CP("Exec: " + command + " >" + Quoted(name));
  bool ok = false;
  if (fd >= 0) {
    try {
      ok = RkExecuteAndWait(Utf8Decode(command), timeout_sec, callback, fd);
    } catch (...) {
      close(fd);
      DeleteFileW(name);
      throw;
    }
    close(fd);
  }
  if (!ok) {
    // Copied before the checkpoint calls, which may change errno.
    const int saved = errno;
    CP("ExecFail: " + command + " >" + Quoted(name));
    CP("errno: " + std::to_string(saved));
  }
  const RawByteString output = fd >= 0 ? ReadOutput(name) : RawByteString();
  if (fd >= 0) DeleteFileW(name);
  if (!ok && raise_on_error) {
    throw EBaseException(Utf8Encode(RkExecLastMessage()) + "\nError executing " + command + " >" +
                         Quoted(name) + ": " +
                         (fd >= 0 ? output : RawByteString("cannot create the output file")));
  }
  return output;
}

RawByteString ParseShellSetOutput(const RawByteString& text) {
  RawByteString result;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // NAME= (a line without "=" is passed over)
    const size_t eq = text.find('=', i);
    const size_t eol = text.find('\n', i);
    // With "foo\nA=1", eq is 5 and eol is 3, so parsing resumes at 4, the start of "A=1".
    if (eq == RawByteString::npos || (eol != RawByteString::npos && eol < eq)) {
      if (eol == RawByteString::npos) break;
      i = eol + 1;
      continue;
    }
    const RawByteString name = text.substr(i, eq - i);
    i = eq + 1;
    RawByteString value;
    // Only a line break outside quotes ends the value, and adjacent pieces join: 'it'\''s' adds
    // it, then the escaped quote, then s, giving it's.
    while (i < n && text[i] != '\n') {
      const char c = text[i];
      if (c == '\'') {
        const size_t close = text.find('\'', i + 1);
        // An unclosed quote takes the rest of the text; i then becomes n + 1, which ends both
        // outer loops.
        const size_t end = close == RawByteString::npos ? n : close;
        value += text.substr(i + 1, end - i - 1);
        i = end + 1;
      } else if (c == '$' && i + 1 < n && text[i + 1] == '\'') {
        // $'...' with backslash escapes
        i += 2;
        while (i < n && text[i] != '\'') {
          if (text[i] == '\\' && i + 1 < n) {
            const char e = text[++i];
            value += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
          } else {
            value += text[i];
          }
          ++i;
        }
        ++i;
      } else if (c == '"') {
        ++i;
        while (i < n && text[i] != '"') {
          // Inside double quotes a backslash goes away only before these characters: "a\$b\c"
          // gives a$b\c.
          if (text[i] == '\\' && i + 1 < n &&
              RawByteString("\"\\$`\n").find(text[i + 1]) != RawByteString::npos)
            ++i;
          value += text[i++];
        }
        ++i;
      } else if (c == '\\' && i + 1 < n) {
        value += text[i + 1];
        i += 2;
      } else {
        value += c;
        ++i;
      }
    }
    ++i;
    // CR marks the start of each variable in the result, so a value must not contain one.
    for (char& c : value)
      if (c == '\r' || c == '\n') c = ' ';
    result += "\r" + name + "=" + value;
  }
  return result;
}

RawByteString GetShellEnvironment() {
  CP("GetShV");
  RawByteString env = EnvironmentCache().GetValue();
  if (env.empty()) {
    TRkLockGuard filling(g_environment_lock);
    // Another thread may have filled the cache while this one waited for the lock; without this
    // second look the shell would run again.
    env = EnvironmentCache().GetValue();
    if (env.empty()) {
      CP("GetShV1");
      env = ParseShellSetOutput(GetShellCommandOutput("set", 5, false));
      EnvironmentCache().SetValue(env);
    }
  }
  CP("GetShVX");
  return env;
}

// An empty cache counts as unfilled, so the next GetShellEnvironment call runs the shell again.
void ClearShellEnvironment() { EnvironmentCache().SetValue(RawByteString()); }

}  // namespace vantorell
