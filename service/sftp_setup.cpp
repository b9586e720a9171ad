#include "service/sftp_setup.h"

#include <memory>
#include <mutex>

#include "foundation/checkpoints.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "service/remote_service.h"
#include "service/service_settings.h"
#include "service/sftp_host_keys.h"
#include "service/sftp_server.h"
#include "service/shared_parameters.h"
#include "settings/registry.h"

namespace vantorell {

namespace {

std::mutex g_setup;  // one start or stop at a time
std::mutex g_state;  // g_server and g_fingerprints
std::shared_ptr<TSFTPServer> g_server;
RawByteString g_fingerprints;

// Event texts go where the service's other reports go: the status, the
// console and the activity log.
void Log(const RawByteString& text) {
  if (TVantorell_RemoteService* service = ServiceInstance.load(std::memory_order_acquire)) {
    service->SetStatus(1, text, true, true);
  } else {
    WriteConsoleLine(text);
  }
}

// The first connection of the process lists what the server offers, in
// one line.
void ShowAlgorithms() {
  TVantorell_RemoteService* service = ServiceInstance.load(std::memory_order_acquire);
  if (service == nullptr || service->AlgorithmsShown.exchange(true)) return;
  RawByteString line = "We support these Algorithms:";
  const char* separator = " ";
  for (const TSFTPAlgorithms& kind : SFTPAlgorithmLists()) {
    line += RawByteString(separator) + kind.Title + ": " + kind.List;
    separator = "; ";
  }
  Log(line);
}

std::shared_ptr<TSFTPServer> Current() {
  TRkLockGuard guard(g_state);
  return g_server;
}

RawByteString Trimmed(const RawByteString& text) {
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == RawByteString::npos) return RawByteString();
  return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

TSFTPUserList UsersFromSettings(const TRemoteServiceOptions& o) {
  TSFTPUserList users;
  if (!o.SFTPUserNames) return users;
  const std::vector<RawByteString>& names = *o.SFTPUserNames;
  for (size_t i = 0; i < names.size(); ++i) {
    const RawByteString& name = names[i];
    if (name.empty()) continue;
    // A user without a password would let anybody in under that name.
    if (i >= o.SFTPPasswords.size() || o.SFTPPasswords[i].IsEmpty()) {
      Log("SFTP user " + name + " has no password and cannot log in");
      continue;
    }
    const RawByteString folder =
        o.SFTPBaseFolders && i < o.SFTPBaseFolders->size() ? (*o.SFTPBaseFolders)[i] : "";
    if (folder.empty()) {
      Log("SFTP user " + name + " has no base folder and cannot log in");
      continue;
    }
    users.push_back(TSFTPUser{name, o.SFTPPasswords[i], folder});
  }
  return users;
}

// Why no user may log in, as one line.
RawByteString NoUserText(const TRemoteServiceOptions& o) {
  const bool no_names =
      !o.SFTPUserNames || o.SFTPUserNames->empty() || Trimmed(ListText(*o.SFTPUserNames)).empty();
  return no_names ? RawByteString("SFTP Server not listening: SFTPUserNames holds no user name")
                  : RawByteString(
                        "SFTP Server not listening: no user in SFTPUserNames has both a password "
                        "and a base folder");
}

// A new server with the host keys from the key folder; new keys are made
// and saved when none loads.
std::shared_ptr<TSFTPServer> CreateServer(const TRemoteServiceOptions& o,
                                          RawByteString& fingerprints) {
  CP("SFTP.Keys");
  THostKeyStore store(HostKeyFolder(GetXmlRegistryFileName()));
  RawByteString error;
  if (!store.Prepare(error)) throw ESFTPServerError(error);
  const TPasswordString passphrase =
      o.SFTPHostKeyPassphrase.IsEmpty() ? DefaultHostKeyPassphrase() : o.SFTPHostKeyPassphrase;
  std::vector<RawByteString> problems;
  std::vector<TSSHKey> keys = store.Load(passphrase, problems);
  for (const RawByteString& problem : problems) Log(problem);
  if (keys.empty()) {
    keys = GenerateHostKeys();
    if (keys.empty()) throw ESFTPServerError("SFTP host keys cannot be made");
    for (const TSSHKey& key : keys) {
      const int32_t index = store.Save(key.get(), passphrase, error);
      if (index < 0) throw ESFTPServerError(error);
      Log("SFTP host key made: " + store.Folder() + "/key" + std::to_string(index) + "a");
    }
  }
  TSFTPServer::TEvents events;
  events.Log = &Log;
  events.NewConnection = &ShowAlgorithms;
  auto server = std::make_shared<TSFTPServer>(std::move(events));
  std::vector<ssh_key> raw;
  for (const TSSHKey& key : keys) raw.push_back(key.get());
  server->SetHostKeys(raw);
  fingerprints = HostKeyFingerprintsText(server->HostKeys());
  return server;
}

void Publish(std::shared_ptr<TSFTPServer> server, const RawByteString* fingerprints) {
  TRkLockGuard guard(g_state);
  g_server = std::move(server);
  if (fingerprints != nullptr) g_fingerprints = *fingerprints;
}

}  // namespace

void StartSFTPServer(TVantorell_RemoteService& service) {
  TRkLockGuard guard(g_setup);
  // A reload that ends while the service stops starts nothing.
  if (ServiceStopping.load(std::memory_order_acquire)) return;
  CP("SFTP.Start");
  const auto options = ServiceOptions();
  TSFTPUserList users = UsersFromSettings(*options);
  if (users.empty()) {
    // Nobody could log in: no server, and the administrator learns why.
    if (std::shared_ptr<TSFTPServer> running = Current()) {
      Publish(nullptr, nullptr);
      running->Stop();
      Log("SFTP Server Stopped: no user may log in");
    } else {
      Log(NoUserText(*options));
    }
    return;
  }
  Log("Starting SFTP Server");
  std::shared_ptr<TSFTPServer> server = Current();
  RawByteString fingerprints;
  const bool created = !server;
  if (created) server = CreateServer(*options, fingerprints);
  server->SetUsers(std::move(users));
  try {
    server->Listen(Trimmed(options->SFTPIPAddresses), options->SFTPPort);
  } catch (...) {
    // A server that never listened is dropped; a running one that could not
    // move to the new port keeps its sessions, without a listener.
    if (created) server->Stop();
    throw;
  }
  if (created) Publish(server, &fingerprints);
  Log(service.SFTPStateText());
  Log("Fingerprints:\n" + SFTPFingerprintsText());
  CP("SFTP.StartX");
}

void StopSFTPServer(TVantorell_RemoteService&) {
  TRkLockGuard guard(g_setup);
  std::shared_ptr<TSFTPServer> server = Current();
  if (!server) return;
  CP("SFTP.Stop");
  Publish(nullptr, nullptr);
  server->Stop();
  Log("SFTP Server Stopped");
  CP("SFTP.StopX");
}

bool IsSFTPServerActive() {
  const std::shared_ptr<TSFTPServer> server = Current();
  return server && server->Active();
}

int32_t SFTPServerPort() {
  const std::shared_ptr<TSFTPServer> server = Current();
  return server ? server->Port() : 0;
}

int32_t SFTPConnectionCount() {
  const std::shared_ptr<TSFTPServer> server = Current();
  return server ? server->ConnectionCount() : 0;
}

RawByteString SFTPFingerprintsText() {
  TRkLockGuard guard(g_state);
  return g_fingerprints;
}

void FinalizeSFTPServer() {
  TRkLockGuard guard(g_setup);
  std::shared_ptr<TSFTPServer> server;
  {
    TRkLockGuard state(g_state);
    server.swap(g_server);
  }
  if (server) server->Stop();
}

}  // namespace vantorell
