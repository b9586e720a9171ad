// The run-time file that "stop" and "status" read from the temporary
// folder: the whole input is the file's text.
//
// Besides "no crash, no hang", a text that parses gives a port and a process
// id in range, and the text the service writes for those fields parses back
// to the same fields.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/application_run_file.h"

using namespace vantorell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TServiceRunFile found;
  if (!ParseServiceRunFile(text, found)) return 0;
  if (found.Port < 1 || found.Port > 65535 || found.Pid < 1) std::abort();
  if (found.SettingsFile.find('\n') != std::string::npos) std::abort();
  const std::string again = "port=" + std::to_string(found.Port) +
                            "\npid=" + std::to_string(found.Pid) +
                            "\nsettings=" + found.SettingsFile + "\n";
  TServiceRunFile back;
  if (!ParseServiceRunFile(again, back) || back.Port != found.Port || back.Pid != found.Pid ||
      back.SettingsFile != found.SettingsFile) {
    std::abort();
  }
  return 0;
}
