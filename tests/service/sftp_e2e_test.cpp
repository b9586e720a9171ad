// The SFTP server end to end: the real program with SFTP users in its
// settings, and OpenSSH's sftp client (batch mode, the password given by
// sshpass) as the peer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "service/shared_parameters.h"
#include "settings/stored_passwords.h"
#include "support/console_text.h"
#include "support/http_client.h"
#include "support/program_process.h"
#include "support/settings_file.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace vantorell {
namespace {

using test::FileExists;
using test::ModeOf;
using test::NowMs;
using test::NumberSetting;
using test::Occurrences;
using test::ReadFile;
using test::TempDir;
using test::TextSetting;
using test::WaitUntil;
namespace fs = std::filesystem;

constexpr const char* kSshpass = "/usr/bin/sshpass";
constexpr int kClientDeadlineMs = 20000;

// A TCP port on the loopback address, kept from everybody else for the
// life of the object: the socket is bound (port 0, the port read back) but
// never listens, and allows a second bind, so that the service (which binds
// with SO_REUSEADDR) can listen on it while no other socket gets it.
class ReservedPort {
 public:
  ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~ReservedPort() { ::close(fd_); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// How the settings file stores a user name list or a password: the
// built-in key, which the program under test has as well.
std::string Stored(const std::string& plain) {
  std::string out;
  EncryptPassword(out, plain, kPasswordModeBuiltIn, true);
  return out;
}

struct User {
  std::string name, password, folder;
};

// How the settings file gives the SFTP user names and passwords: stored
// (encrypted, as the program writes them) or typed in plain by hand.
enum class Typed { kStored, kPlain };

// Settings with the SFTP server on Port for Users (poll interval 1 s).
// Typed-in lists are one name or folder a line, without a line end after
// the last, as a person types them.
std::string SftpSettings(int port, const std::vector<User>& users, bool active = true,
                         const std::string& extra = "", Typed typed = Typed::kStored) {
  const bool plain = typed == Typed::kPlain;
  std::string names, folders, passwords;
  for (size_t i = 0; i < users.size(); ++i) {
    const std::string end = plain && i + 1 == users.size() ? "" : "\n";
    names += users[i].name + end;
    folders += users[i].folder + end;
    passwords += TextSetting("SFTPPassword" + std::to_string(i),
                             plain ? users[i].password : Stored(users[i].password));
  }
  return test::SettingsFileText(TextSetting("RemoteServiceFlag", "65536") +
                                NumberSetting("ActivateSFTPServer", active ? 1 : 0) +
                                NumberSetting("SFTPPort", port) +
                                TextSetting("SFTPIPAddresses", "127.0.0.1") +
                                TextSetting("SFTPUserNames", plain ? names : Stored(names)) +
                                passwords + TextSetting("SFTPBaseFolders", folders) + extra);
}

// The service program with a home of its own below Dir.
class Service {
 public:
  // Settings: the text of the settings file; empty keeps the one there.
  Service(const TempDir& dir, const std::string& settings)
      : settings_path_(dir / "home/.Vantorell/VantorellRemoteService.xml"),
        temp_(dir / "temp"),
        process_(Prepared(dir, settings), {}, dir / "home", dir / "temp") {}
  ~Service() { Stop(); }

  bool WaitForOutput(const std::string& text, int timeout_ms = 60000) {
    return process_.WaitForOutput(text, timeout_ms);
  }
  std::string Output() { return process_.Output(); }
  // The output once the host key fingerprints, written after the listening
  // line, have come whole.
  std::string OutputWithFingerprints() {
    for (int i = 0; i < 3000; ++i) {
      const std::string out = Output();
      const size_t at = out.find("Fingerprints:\n");
      if (at != std::string::npos && out.find("\n\n\n", at) != std::string::npos) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Output();
  }
  bool Running() { return process_.WaitUntilRunning(60000) > 0; }
  const std::string& SettingsPath() const { return settings_path_; }
  std::string KeyFolder() const {
    return fs::path(settings_path_).parent_path() / "sftp-host-keys";
  }
  int Stop() { return process_.Quit(); }
  // Sends a command on the service's pipe.
  void Pipe(const std::string& command) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = temp_ + "/VantorellRemoteServiceCommPipe";
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    int fd = -1;
    ASSERT_TRUE(WaitUntil([&] {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
      ::close(fd);
      return false;
    }));
    const uint32_t n = static_cast<uint32_t>(command.size());
    std::string frame = "***RKMSG";
    frame.append(reinterpret_cast<const char*>(&n), 4);
    frame += command + "**MSGEND";
    EXPECT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
    // The service reads the stream in order: once it has closed its end
    // after our end of input, it has taken the frame.
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(WaitUntil([&] {
      char chunk[4096];
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) return false;
      return ::recv(fd, chunk, sizeof chunk, 0) <= 0;
    })) << "the service did not take the command";
    ::close(fd);
  }
  // Connects to the pipe and returns the text of the first status record
  // with Code and a text that begins with Prefix ("" when none comes in
  // time).
  std::string PipeStatus(int32_t code, const std::string& prefix = "") {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = temp_ + "/VantorellRemoteServiceCommPipe";
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    // The pipe may appear a moment after the service says it runs.
    int fd = -1;
    if (!WaitUntil([&] {
          fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
          ::close(fd);
          return false;
        })) {
      return "";
    }
    // Frames: "***RKMSG", length (4 bytes), a 796-byte status record,
    // "**MSGEND"; the record holds the code at 24 and a short string at 540.
    constexpr size_t kFrame = 816;
    std::string buffer;
    const int64_t deadline = NowMs() + 30000;
    std::string text;
    while (NowMs() < deadline) {
      while (buffer.size() >= kFrame) {
        int32_t got = 0;
        std::memcpy(&got, buffer.data() + 12 + 24, 4);
        const unsigned char length = static_cast<unsigned char>(buffer[12 + 540]);
        text = buffer.substr(12 + 541, length);
        if (got == code && text.rfind(prefix, 0) == 0) {
          ::close(fd);
          return text;
        }
        buffer.erase(0, kFrame);
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return "";
  }

 private:
  static std::string Prepared(const TempDir& dir, const std::string& settings) {
    if (!settings.empty()) dir.Write("home/.Vantorell/VantorellRemoteService.xml", settings);
    fs::create_directories(dir / "temp");
    return VANTORELL_SERVICE_PROGRAM;
  }

  std::string settings_path_;
  std::string temp_;
  test::ProgramProcess process_;
};

// One run of OpenSSH's sftp client in batch mode.
struct SftpRun {
  int exit_code = -1;
  std::string output;
};

class SftpClient {
 public:
  SftpClient(const TempDir& dir, int port) : dir_(dir), port_(port) {
    fs::create_directories(dir / "client/.ssh");
  }
  // Options for every run; the host key is taken without asking unless
  // known_hosts says otherwise.
  std::vector<std::string> Options(const std::string& method) const {
    return {"-oBatchMode=no",
            "-oPubkeyAuthentication=no",
            "-oPreferredAuthentications=" + method,
            "-oNumberOfPasswordPrompts=1",
            "-oStrictHostKeyChecking=" + strict_,
            "-oUserKnownHostsFile=" + known_hosts_,
            "-oConnectTimeout=5",
            "-oServerAliveInterval=2",
            "-oServerAliveCountMax=3",
            "-P",
            std::to_string(port_)};
  }
  void UseKnownHosts(const std::string& file) {
    known_hosts_ = file;
    strict_ = "yes";
  }
  SftpRun Run(const User& user, const std::string& batch, const std::string& method = "password",
              const std::string& password_override = "") {
    const std::string batch_file = dir_.Write("client/batch", batch);
    test::ProgramProcess client(kSshpass, Arguments(user, method, password_override, batch_file),
                                dir_ / "client", dir_ / "client");
    SftpRun run;
    // A session here takes a second or two: a server that hangs fails the
    // test quickly instead of holding it.
    run.exit_code = client.Wait(kClientDeadlineMs);
    run.output = client.Output();
    return run;
  }
  // A client that reads its commands from its standard input as they come.
  std::unique_ptr<test::ProgramProcess> Start(const User& user) {
    return std::make_unique<test::ProgramProcess>(kSshpass, Arguments(user, "password", "", "-"),
                                                  dir_ / "client", dir_ / "client");
  }

 private:
  std::vector<std::string> Arguments(const User& user, const std::string& method,
                                     const std::string& password_override,
                                     const std::string& batch) const {
    const std::string pass_file = dir_.Write(
        "client/pass-" + user.name, password_override.empty() ? user.password : password_override);
    std::vector<std::string> args = {"-f", pass_file, "-P", "assword:", "sftp"};
    for (const std::string& o : Options(method)) args.push_back(o);
    args.push_back("-b");
    args.push_back(batch);
    args.push_back(user.name + "@127.0.0.1");
    return args;
  }

  const TempDir& dir_;
  int port_;
  std::string known_hosts_ = "/dev/null";
  std::string strict_ = "no";
};

class SftpE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    if (::access(kSshpass, X_OK) != 0 || ::access("/usr/bin/sftp", X_OK) != 0) {
      GTEST_SKIP() << "sshpass or the OpenSSH sftp client is missing";
    }
    port_ = reserved_.Port();
    ASSERT_NE(port_, 0);
    // The program's own key text (earlier tests may have set another).
    SetBuiltInPasswordKeyText(BuildBuiltInKeyText());
    fs::create_directories(dir_ / "alice");
    fs::create_directories(dir_ / "bob");
    fs::create_directories(dir_ / "outside");
  }
  std::vector<User> Users() const {
    return {{"alice", "alice-pw", dir_ / "alice"}, {"bob", "b0b pw", dir_ / "bob"}};
  }

  TempDir dir_;
  ReservedPort reserved_;
  int port_ = 0;
};

TEST_F(SftpE2ETest, UsersWorkInTheirBaseFolders) {
  dir_.Write("alice/hello.txt", "hello from alice's folder\n");
  dir_.Write("alice/sub/inner.txt", "inner\n");
  dir_.Write("bob/bob.txt", "bob's\n");
  dir_.Write("outside/secret.txt", "must not leave the machine\n");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "alice/out");
  fs::create_symlink("../outside/secret.txt", dir_ / "alice/relative_out");
  fs::create_symlink("sub/inner.txt", dir_ / "alice/inside_link");
  const std::string upload = dir_.Write("client/upload.bin", std::string(300000, 'u') + "end");

  Service service(dir_, SftpSettings(port_, Users()));
  ASSERT_TRUE(service.Running()) << service.Output();
  ASSERT_TRUE(service.WaitForOutput("SFTP Server Listening On Port " + std::to_string(port_)))
      << service.Output();
  SftpClient client(dir_, port_);

  // Listing, upload, download, rename, folders, modes and delete.
  const std::string down = dir_ / "client/down.txt";
  const std::string through_link = dir_ / "client/through_link.txt";
  SftpRun run = client.Run(Users()[0], "pwd\nls -1\nput " + upload + " /up.bin\nget hello.txt " +
                                           down + "\nget inside_link " + through_link +
                                           "\nrename up.bin renamed.bin\nmkdir new\n"
                                           "chmod 4750 renamed.bin\nrmdir new\nmkdir keep\n"
                                           "rm sub/inner.txt\nls -l\n");
  EXPECT_EQ(run.exit_code, 0) << run.output << service.Output();
  EXPECT_NE(run.output.find("Remote working directory: /\n"), std::string::npos) << run.output;
  for (const char* name : {"hello.txt", "sub"}) {
    EXPECT_NE(run.output.find(std::string("\n") + name + "\n"), std::string::npos) << name;
  }
  // Links are not listed, though one that stays inside is followed.
  for (const char* name : {"out", "relative_out", "inside_link"}) {
    EXPECT_EQ(run.output.find(std::string("\n") + name + "\n"), std::string::npos) << name;
  }
  EXPECT_EQ(ReadFile(dir_ / "alice/renamed.bin"), ReadFile(upload));
  EXPECT_FALSE(FileExists(dir_ / "alice/up.bin"));
  EXPECT_EQ(ReadFile(down), "hello from alice's folder\n");
  EXPECT_EQ(ReadFile(through_link), "inner\n") << "a link that stays inside works";
  EXPECT_FALSE(FileExists(dir_ / "alice/sub/inner.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "alice/new"));
  EXPECT_TRUE(fs::is_directory(dir_ / "alice/keep"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "alice/renamed.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "no set-id bit on a client's word";
  EXPECT_NE(service.Output().find("SFTP Server Accepted Connection From 127.0.0.1 And User alice, "
                                  "Active Connections: 1"),
            std::string::npos)
      << service.Output();
  EXPECT_TRUE(service.WaitForOutput(
      "SFTP Server Closed Connection From 127.0.0.1 And User alice, Active Connections: 0"));
  // What the server offers, once, in one line.
  EXPECT_TRUE(service.WaitForOutput("We support these Algorithms: KEX: curve25519-sha256,"));
  EXPECT_EQ(Occurrences(service.Output(), "We support these"), 1u) << service.Output();
  EXPECT_EQ(service.Output().find("\ncurve25519-sha256\n"), std::string::npos);

  // A rename never replaces what the new name holds, whether the client
  // asks the plain way ("-l") or through the extension OpenSSH's uses.
  dir_.Write("alice/keep.txt", "KEEP\n");
  for (const char* how : {"rename", "rename -l"}) {
    dir_.Write("alice/new.txt", "new\n");
    run = client.Run(Users()[0], std::string("-") + how + " new.txt keep.txt\n");
    EXPECT_EQ(ReadFile(dir_ / "alice/keep.txt"), "KEEP\n") << how << "\n" << run.output;
    EXPECT_EQ(ReadFile(dir_ / "alice/new.txt"), "new\n") << how;
  }

  // Nothing outside the base folder: "..", absolute paths and links that
  // lead out. Each command runs alone ("-" goes on after a failure).
  const std::string stolen = dir_ / "client/stolen.txt";
  for (const std::string& command : std::vector<std::string>{
           "get ../outside/secret.txt " + stolen, "get /../outside/secret.txt " + stolen,
           "get out/secret.txt " + stolen, "get relative_out " + stolen,
           "get " + (dir_ / "outside/secret.txt") + " " + stolen, "put " + upload + " out/planted",
           "rm out/secret.txt", "rename out/secret.txt taken.txt", "ls out",
           "symlink /etc/passwd pw", "ln -s /etc/passwd pw", "chmod 777 out/secret.txt"}) {
    run = client.Run(Users()[0], "-" + command + "\n");
    EXPECT_FALSE(FileExists(stolen)) << command << "\n" << run.output;
    if (command == "ls out") {
      // The link's target is not listed: the folder outside stays unseen.
      EXPECT_EQ(run.output.find("secret.txt"), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("sftp> -ls out\n"), std::string::npos) << run.output;
    }
  }
  run = client.Run(Users()[0], "-cd ..\npwd\n");
  EXPECT_NE(run.output.find("Remote working directory: /\n"), std::string::npos) << run.output;
  EXPECT_EQ(ReadFile(dir_ / "outside/secret.txt"), "must not leave the machine\n");
  EXPECT_FALSE(FileExists(dir_ / "outside/planted"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "alice/pw"));
  ASSERT_EQ(::stat((dir_ / "outside/secret.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0777, 0777u);

  // The second user, logging in by keyboard-interactive, sees only his.
  const std::string bobs = dir_ / "client/bobs.txt";
  run = client.Run(Users()[1], "ls -1\nget bob.txt " + bobs + "\n-get hello.txt " + stolen + "\n",
                   "keyboard-interactive");
  EXPECT_EQ(run.exit_code, 0) << run.output << service.Output();
  EXPECT_EQ(ReadFile(bobs), "bob's\n");
  EXPECT_EQ(run.output.find("hello.txt\n"), std::string::npos) << run.output;
  EXPECT_FALSE(FileExists(stolen));
  EXPECT_EQ(service.Stop(), 0) << service.Output();
}

TEST_F(SftpE2ETest, SessionsActAsTheOwnerOfTheirBaseFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string home = dir_ / "nobody_home";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const std::string secret = dir_.Write("nobody_home/root_only.txt", "root's\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string upload = dir_.Write("client/upload.bin", "uploaded\n");
  const User user{"nob", "nob-pw", home};
  Service service(dir_, SftpSettings(port_, {Users()[0], user}));
  ASSERT_TRUE(service.WaitForOutput("SFTP Server Listening On Port")) << service.Output();
  SftpClient client(dir_, port_);

  const std::string stolen = dir_ / "client/stolen.txt";
  const SftpRun run = client.Run(
      user, "put " + upload + " up.bin\nmkdir made\n-get root_only.txt " + stolen + "\n");
  EXPECT_EQ(run.exit_code, 0) << run.output << service.Output();
  struct stat st {};
  ASSERT_EQ(::stat((home + "/up.bin").c_str(), &st), 0) << run.output;
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_gid, nobody->pw_gid);
  ASSERT_EQ(::stat((home + "/made").c_str(), &st), 0) << run.output;
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_FALSE(FileExists(stolen)) << run.output;
  EXPECT_EQ(ReadFile(secret), "root's\n");

  // A base folder of root's keeps the service's rights.
  const SftpRun alice = client.Run(Users()[0], "put " + upload + " up.bin\n");
  EXPECT_EQ(alice.exit_code, 0) << alice.output;
  ASSERT_EQ(::stat((dir_ / "alice/up.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(service.Stop(), 0) << service.Output();
}

TEST_F(SftpE2ETest, NamesAndPasswordsTypedIntoTheSettingsFileWork) {
  // As the README shows: three values for one user, typed in plain.
  const std::string settings = SftpSettings(port_, {Users()[0]}, true, "", Typed::kPlain);
  Service service(dir_, settings);
  ASSERT_TRUE(service.WaitForOutput("SFTP Server Listening On Port")) << service.Output();
  const SftpRun run = SftpClient(dir_, port_).Run(Users()[0], "pwd\n");
  EXPECT_EQ(run.exit_code, 0) << run.output << service.Output();
  const std::string stored = ReadFile(service.SettingsPath());
  EXPECT_EQ(stored.find("alice-pw"), std::string::npos) << stored;
  EXPECT_NE(stored.find("<Value Name=\"SFTPUserNames\" Type=\"2\">XAMG"), std::string::npos)
      << stored;
  EXPECT_NE(stored.find("<Value Name=\"SFTPPassword0\" Type=\"2\">XAMG"), std::string::npos)
      << stored;
  EXPECT_EQ(service.Stop(), 0) << service.Output();
}

TEST_F(SftpE2ETest, WrongPasswordsAndEmptyPasswordsAreRefused) {
  std::vector<User> users = Users();
  users.push_back({"carol", "", dir_ / "alice"});
  Service service(dir_, SftpSettings(port_, users));
  ASSERT_TRUE(service.Running()) << service.Output();
  ASSERT_TRUE(service.WaitForOutput("SFTP Server Listening On Port")) << service.Output();
  EXPECT_NE(service.Output().find("SFTP user carol has no password and cannot log in"),
            std::string::npos);
  SftpClient client(dir_, port_);

  SftpRun run = client.Run(users[0], "ls\n", "password", "not-the-password");
  EXPECT_NE(run.exit_code, 0) << run.output;
  EXPECT_TRUE(service.WaitForOutput("Authentication Failed, type: 4, User alice, From 127.0.0.1"))
      << service.Output();
  run = client.Run(users[1], "ls\n", "keyboard-interactive", "alice-pw");
  EXPECT_NE(run.exit_code, 0) << run.output;
  EXPECT_TRUE(service.WaitForOutput("Authentication Failed, type: 16, User bob, From 127.0.0.1"))
      << service.Output();
  // Carol's empty password is no password: not even an empty answer lets
  // her in (sshpass sends an empty line).
  run = client.Run(users[2], "ls\n", "password", "\n");
  EXPECT_NE(run.exit_code, 0) << run.output;
  run = client.Run({"nobody", "x", ""}, "ls\n");
  EXPECT_NE(run.exit_code, 0) << run.output;
  EXPECT_EQ(service.Output().find("Accepted Connection"), std::string::npos) << service.Output();
}

// The MD5 fingerprint that ssh-keygen gives for a public key file.
std::string KeygenFingerprint(const TempDir& dir, const std::string& file) {
  test::ProgramProcess keygen("/usr/bin/ssh-keygen", {"-l", "-E", "md5", "-f", file},
                              dir / "client", dir / "client");
  keygen.Wait(60000);
  std::smatch m;
  const std::string out = keygen.Output();
  return std::regex_search(out, m, std::regex("MD5:([0-9a-f:]+)")) ? m[1].str() : "";
}

// The fingerprints block of a start's output.
std::string FingerprintsOf(const std::string& output) {
  const size_t at = output.find("Fingerprints:\n");
  return at == std::string::npos ? "" : output.substr(at, output.find("\n\n\n", at) + 1 - at);
}

// The public key OpenSSH reads from a private key file with Passphrase ("" when
// it cannot).
std::string KeygenPublicKey(const TempDir& dir, const std::string& file,
                            const std::string& passphrase) {
  test::ProgramProcess keygen("/usr/bin/ssh-keygen", {"-y", "-P", passphrase, "-f", file},
                              dir / "client", dir / "client");
  return keygen.Wait(60000) == 0 ? keygen.Output() : "";
}

TEST_F(SftpE2ETest, HostKeysAreMadeOnceAndKeptAcrossStarts) {
  const std::string passphrase = DefaultHostKeyPassphrase().Decode();
  SftpClient client(dir_, port_);
  const std::string known_hosts = dir_ / "client/known_hosts";
  std::string fingerprints;
  std::vector<std::string> key_files;
  {
    Service service(dir_, SftpSettings(port_, Users()));
    ASSERT_TRUE(service.WaitForOutput("SFTP Server Listening On Port")) << service.Output();
    const std::string out = service.OutputWithFingerprints();
    fingerprints = FingerprintsOf(out);
    EXPECT_EQ(ModeOf(service.KeyFolder()), 0700u);
    for (int i = 0; i < 3; ++i) {
      const std::string key = service.KeyFolder() + "/key" + std::to_string(i);
      EXPECT_NE(out.find("SFTP host key made: " + key + "a"), std::string::npos) << out;
      EXPECT_EQ(ModeOf(key + "a"), 0600u);
      // The fingerprint shown is the one OpenSSH computes from the key.
      const std::string md5 = KeygenFingerprint(dir_, key + "b");
      ASSERT_FALSE(md5.empty());
      EXPECT_NE(fingerprints.find("MD5:  " + md5 + "\n"), std::string::npos) << md5 << "\n"
                                                                             << fingerprints;
      // OpenSSH opens the private key with the passphrase, and only so.
      EXPECT_EQ(KeygenPublicKey(dir_, key + "a", ""), "") << key;
      EXPECT_EQ(KeygenPublicKey(dir_, key + "a", passphrase), ReadFile(key + "b")) << key;
      key_files.push_back(ReadFile(key + "a"));
    }
    EXPECT_NE(fingerprints.find("Key #1 (ssh-ed25519)\nMD5:  "), std::string::npos);
    test::ProgramProcess scan("/usr/bin/ssh-keyscan", {"-p", std::to_string(port_), "127.0.0.1"},
                              dir_ / "client", dir_ / "client");
    ASSERT_EQ(scan.Wait(60000), 0);
    dir_.Write("client/known_hosts", scan.Output());
  }
  {
    // The next start loads the same keys: a client that knows them logs in.
    Service service(dir_, "");
    ASSERT_TRUE(service.WaitForOutput("SFTP Server Listening On Port")) << service.Output();
    EXPECT_EQ(service.Output().find("SFTP host key made"), std::string::npos) << service.Output();
    EXPECT_EQ(FingerprintsOf(service.OutputWithFingerprints()), fingerprints);
    client.UseKnownHosts(known_hosts);
    const SftpRun run = client.Run(Users()[0], "ls\n");
    EXPECT_EQ(run.exit_code, 0) << run.output;
  }
  {
    // Another passphrase: the old keys no longer open and stay as they are;
    // new ones go under the next indices. The passphrase typed into the
    // file is stored encrypted.
    Service service(dir_,
                    SftpSettings(port_, Users(), true,
                                 TextSetting("SFTPHostKeyPassphrase", "a passphrase of our own")));
    ASSERT_TRUE(service.WaitForOutput("SFTP Server Listening On Port")) << service.Output();
    const std::string out = service.OutputWithFingerprints();
    EXPECT_NE(out.find("SFTP host key 0 skipped: key0a does not open with the host key passphrase"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("SFTP host key made: " + service.KeyFolder() + "/key3a"), std::string::npos);
    EXPECT_NE(FingerprintsOf(out), "");
    EXPECT_NE(FingerprintsOf(out), fingerprints);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(ReadFile(service.KeyFolder() + "/key" + std::to_string(i) + "a"), key_files[i]);
    }
    const std::string settings = ReadFile(service.SettingsPath());
    EXPECT_EQ(settings.find("a passphrase of our own"), std::string::npos);
    EXPECT_NE(settings.find("<Value Name=\"SFTPHostKeyPassphrase\" Type=\"2\">XAMG"),
              std::string::npos)
        << settings;
  }
}

TEST_F(SftpE2ETest, ApplyingTheSettingsReplacesTheUsersAndTurnsTheServerOff) {
  Service service(dir_, SftpSettings(port_, Users()));
  ASSERT_TRUE(service.WaitForOutput("SFTP Server Listening On Port")) << service.Output();
  SftpClient client(dir_, port_);
  // Bob keeps a session open.
  const auto bob = client.Start(Users()[1]);
  ASSERT_TRUE(bob->Type("pwd\n"));
  ASSERT_TRUE(bob->WaitForOutput("Remote working directory: /", 60000)) << bob->Output();
  // Pipe clients get the host key fingerprints (status 10) and the state
  // in the running line at every poll.
  const std::string shown = FingerprintsOf(service.Output());
  ASSERT_FALSE(shown.empty()) << service.Output();
  const std::string status10 = service.PipeStatus(10);
  ASSERT_FALSE(status10.empty());
  EXPECT_EQ("Fingerprints:\n" + status10.substr(0, status10.size() - 1), shown);
  EXPECT_EQ(status10.rfind("Key #1 (ssh-ed25519)\nMD5:  ", 0), 0u) << status10;
  EXPECT_NE(service.PipeStatus(1, "Remote Service v")
                .find("SFTP Server Listening On Port " + std::to_string(port_) +
                      ". Active Connections: 1."),
            std::string::npos);

  // Bob is removed: his session ends at once, and he cannot log in again.
  dir_.Write("home/.Vantorell/VantorellRemoteService.xml", SftpSettings(port_, {Users()[0]}));
  service.Pipe("APPL");
  ASSERT_TRUE(WaitUntil([&] { return Occurrences(service.Output(), "Starting SFTP Server") == 2; }))
      << service.Output();
  ASSERT_TRUE(bob->Type("ls\n"));
  EXPECT_NE(bob->Wait(60000), -1) << "the removed user's session goes on";
  SftpRun run = client.Run(Users()[1], "ls\n");
  EXPECT_NE(run.exit_code, 0) << run.output;
  run = client.Run(Users()[0], "ls\n");
  EXPECT_EQ(run.exit_code, 0) << run.output << service.Output();

  // Turned off: the next poll stops the server.
  dir_.Write("home/.Vantorell/VantorellRemoteService.xml",
             SftpSettings(port_, {Users()[0]}, false));
  service.Pipe("APPL");
  EXPECT_TRUE(service.WaitForOutput("SFTP Server Stopped")) << service.Output();
  EXPECT_TRUE(WaitUntil([&] {
    const int fd = test::ConnectTcp("127.0.0.1", port_);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }));
  EXPECT_EQ(service.Stop(), 0) << service.Output();
}

// A listening socket on the loopback address and Port (-1 when taken).
int HoldPort(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Beside the test's own reservation of the port.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(SftpE2ETest, ABusyPortOrNoUserMeansNoServer) {
  int holder = HoldPort(port_);
  ASSERT_GE(holder, 0);
  const std::string busy = "SFTP Server cannot listen on 127.0.0.1:" + std::to_string(port_);
  {
    // At the start, a port that cannot be had ends the run.
    Service service(dir_, SftpSettings(port_, Users()));
    ASSERT_TRUE(service.WaitForOutput("ended after an error (exit code 1).")) << service.Output();
    EXPECT_EQ(service.Stop(), 1);
    EXPECT_NE(service.Output().find(busy), std::string::npos) << service.Output();
  }
  // No user that may log in: no server, whatever ActivateSFTPServer says.
  Service service(dir_, SftpSettings(port_, {{"carol", "", dir_ / "alice"}}));
  ASSERT_TRUE(service.Running()) << service.Output();
  EXPECT_NE(service.PipeStatus(1, "Remote Service v").find(" running.  SFTP Server Inactive."),
            std::string::npos);
  // The administrator is told why.
  EXPECT_TRUE(
      service.WaitForOutput("SFTP Server not listening: no user in SFTPUserNames has both "
                            "a password and a base folder"))
      << service.Output();
  // A reload that cannot have the port is an exception line; the service
  // goes on, and the next reload starts the server once the port is free.
  dir_.Write("home/.Vantorell/VantorellRemoteService.xml", SftpSettings(port_, Users()));
  service.Pipe("APPL");
  EXPECT_TRUE(service.WaitForOutput("Exception: " + busy)) << service.Output();
  ::close(holder);
  service.Pipe("APPL");
  EXPECT_TRUE(service.WaitForOutput("SFTP Server Listening On Port " + std::to_string(port_)))
      << service.Output();
  const SftpRun run = SftpClient(dir_, port_).Run(Users()[0], "ls\n");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(service.Stop(), 0) << service.Output();
}

}  // namespace
}  // namespace vantorell
