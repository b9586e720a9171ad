// Writes the settings file of an SFTP benchmark run (sftp.sh): the SFTP
// server on, listening on the loopback address, with one user whose name
// and password are stored as the program stores them.
//
//   bench_sftp settings <file> <port> <user> <password> <base folder>
#include <cstdio>
#include <fstream>
#include <string>

#include "foundation/foundation.h"
#include "service/program_hooks.h"
#include "service/service_module.h"
#include "settings/stored_passwords.h"

int main(int argc, char** argv) {
  using namespace vantorell;
  if (argc != 7 || std::string(argv[1]) != "settings") {
    std::fprintf(stderr, "usage: %s settings <file> <port> <user> <password> <base folder>\n",
                 argv[0]);
    return 2;
  }
  InitializeFoundation(argc, argv);
  InitializeModulesAboveFoundation();
  FillProgramHooks();
  auto stored = [](const std::string& plain) {
    std::string out;
    // The built-in key: the service reads it on any machine.
    EncryptPassword(out, plain, kPasswordModeBuiltIn, true);
    return out;
  };
  auto value = [](const std::string& name, const std::string& type, const std::string& text) {
    return "<Value Name=\"" + name + "\" Type=\"" + type + "\">" + text + "</Value>";
  };
  std::ofstream file(argv[2]);
  file << "<?xml version=\"1.0\" encoding=\"ISO8859-1\"?>\n<XMLReg><Key "
          "Name=\"HKEY_LOCAL_MACHINE\"><Key Name=\"Software\"><Key Name=\"Vantorell\">"
       << value("ActivateSFTPServer", "1", "1") << value("SFTPPort", "1", argv[3])
       << value("SFTPIPAddresses", "2", "127.0.0.1")
       << value("SFTPUserNames", "2", stored(std::string(argv[4]) + "\n"))
       << value("SFTPPassword0", "2", stored(argv[5]))
       << value("SFTPBaseFolders", "2", std::string(argv[6]) + "\n")
       << "</Key></Key></Key></XMLReg>\n";
  file.close();
  ClearProgramHooks();
  FinalizeModulesAboveFoundation();
  FinalizeFoundation();
  return file ? 0 : 1;
}
