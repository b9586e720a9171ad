// The XML settings file, as an administrator may edit it by hand: loaded
// from the input's bytes, every setting read through the settings API, the
// whole key tree walked through the registry API, then the settings written
// back and read again: the same values.
//
// Input: the settings file's bytes.
#include <cstdio>
#include <memory>
#include <vector>

#include "foundation/password_string.h"
#include "foundation/types.h"
#include "service/service_settings.h"
#include "settings/registry.h"
#include "support/fuzz_support.h"
#include "system/registry_keys.h"

using namespace vantorell;

namespace {

TRemoteServiceOptions g_initial;

bool SamePasswords(const std::vector<TPasswordString>& a, const std::vector<TPasswordString>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (TPasswordString::Differs(a[i], b[i])) return false;
  }
  return true;
}

void CheckSame(const TRemoteServiceOptions& a, const TRemoteServiceOptions& b) {
#define SAME(field) fuzz::Check(a.field == b.field, "setting " #field " changed on the way")
  SAME(WatchFoldersForZIPPackages);
  SAME(ServiceFlagBit0);
  SAME(VerboseUnzipLog);
  SAME(PollSeconds);
  SAME(WatchFoldersForChecksumming);
  SAME(WaitForPendingRequests);
  SAME(DeleteListingFilesOlderThanMinutes);
  SAME(RemoteServiceCPUUsage);
  SAME(MaxParallelListings);
  SAME(MaxParallelMD5s);
  SAME(RemSrvScanningThreads);
  SAME(ThreadPriority);
  SAME(RemServLogLevel);
  SAME(RemServLogfile);
  SAME(ActivateSFTPServer);
  SAME(SFTPIPAddresses);
  SAME(SFTPPort);
  // A list never read is no list; after a save it reads as an empty one.
  const std::vector<RawByteString> none;
  fuzz::Check(a.SFTPUserNames.value_or(none) == b.SFTPUserNames.value_or(none),
              "setting SFTPUserNames changed on the way");
  fuzz::Check(a.SFTPBaseFolders.value_or(none) == b.SFTPBaseFolders.value_or(none),
              "setting SFTPBaseFolders changed on the way");
  SAME(BuiltInPasswordKey);
  SAME(FallbackMachineID);
  SAME(BuiltInKeyGUID);
#undef SAME
  fuzz::Check(SamePasswords(a.SFTPPasswords, b.SFTPPasswords), "setting SFTPPasswords changed");
  fuzz::Check(!TPasswordString::Differs(a.WebAdminPassword, b.WebAdminPassword),
              "setting WebAdminPassword changed");
  fuzz::Check(!TPasswordString::Differs(a.SFTPHostKeyPassphrase, b.SFTPHostKeyPassphrase),
              "setting SFTPHostKeyPassphrase changed");
}

// Reads every value below Path of the open root, as each type is read.
void WalkKey(TRegistry& reg, const RawByteString& path, int depth, int& budget) {
  if (depth > 32 || --budget < 0) return;
  reg.CloseKey();
  if (!reg.OpenKeyReadOnly(path)) return;
  TRegKeyInfo info;
  reg.GetKeyInfo(info);
  reg.HasSubKeys();
  for (const RawByteString& name : reg.GetValueNames()) {
    TRegDataInfo data;
    if (!reg.GetDataInfo(name, data)) continue;
    try {
      switch (data.RegData) {
        case rdString:
        case rdExpandString:
          reg.ReadString(name);
          break;
        case rdInteger:
          reg.ReadInteger(name);
          reg.ReadBool(name);
          break;
        case rdBinary: {
          std::vector<uint8_t> buffer(64);
          reg.ReadBinaryData(name, buffer.data(), static_cast<int32_t>(buffer.size()));
          if (data.DataSize == 8) {
            reg.ReadFloat(name);
            reg.ReadDateTime(name);
          }
          break;
        }
        default:
          break;
      }
    } catch (const ERegistryException&) {
      // A value of another type or size than asked: the reader's clear error.
    }
  }
  const std::vector<RawByteString> keys = reg.GetKeyNames();
  for (const RawByteString& key : keys) {
    if (key.empty() || key.find_first_of("/\\") != RawByteString::npos) continue;
    WalkKey(reg, path + "\\" + key, depth + 1, budget);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartModules();
  g_initial = *ServiceOptions();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const RawByteString path = GetXmlRegistryFileName();
  std::remove(path.c_str());
  std::remove((path + ".bak").c_str());
  fuzz::WriteWholeFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
  SetServiceOptions(g_initial);

  bool read_whole = true;
  try {
    ReadSettings();
  } catch (const ERegistryException&) {
    // A value the reader does not guard, of the wrong type: a clear error,
    // with the values read before it kept (and those after it not read).
    read_whole = false;
  }
  const std::shared_ptr<const TRemoteServiceOptions> first = ServiceOptions();

  {
    TRegistry reg;
    int budget = 2000;
    for (uint32_t root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      reg.SetRootKey(root);
      WalkKey(reg, "", 0, budget);
    }
    reg.CloseKey();
  }

  // What the settings hold is saved and read back unchanged.
  if (!read_whole) return 0;
  fuzz::Check(WriteSettings(*first), "the settings cannot be saved");
  SetServiceOptions(g_initial);
  ReadSettings();
  CheckSame(*first, *ServiceOptions());
  return 0;
}
