// The TLS server side: a socket that accepts a connection and runs the
// server hand-shake through OpenSSL, with the certificate it makes for
// itself or the one it is given, against independent clients (the openssl
// tool's s_client and Python's ssl module). The certificate it makes is
// read back with the openssl tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/checkpoints.h"
#include "http_peers.h"
#include "net/openssl_binding.h"
#include "net/openssl_plugin.h"
#include "net/tcp_socket.h"
#include "seams/net_seams.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vantorell {
namespace {

// A program started with its standard input from a file and its output
// (both streams) into another; Finish waits for it.
class Tool {
 public:
  Tool(const test::TempDir& dir, const std::vector<std::string>& argv,
       const std::string& input = std::string())
      : out_(dir / ("tool-" + std::to_string(++count_) + ".out")) {
    const std::string in = dir.Write("tool-" + std::to_string(count_) + ".in", input);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Tool() {
    if (pid_ > 0) test::WaitChild(pid_, 1);
  }
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  // The exit code; Output holds what the program wrote.
  int Finish() {
    const int code = pid_ > 0 ? test::WaitChild(pid_, 30000) : -1;
    pid_ = -1;
    output = test::ReadFile(out_);
    return code;
  }
  std::string output;

 private:
  static inline int count_ = 0;
  std::string out_;
  pid_t pid_ = -1;
};

std::string Python() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}
std::string ClientScript() { return std::string(VANTORELL_NET_TEST_DIR) + "/tls_client.py"; }

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A notBefore= or notAfter= line of "openssl x509 -dates" as a time.
time_t DateOf(const std::string& text, const std::string& key) {
  const size_t at = text.find(key + "=");
  if (at == std::string::npos) return 0;
  std::tm tm{};
  if (strptime(text.c_str() + at + key.size() + 1, "%b %d %H:%M:%S %Y GMT", &tm) == nullptr) {
    return 0;
  }
  return timegm(&tm);
}

// The server listens on a loopback address of its own: its clients come
// from 127.0.0.1, so the address a client reached and the client's own
// address differ.
const std::string kServerAddress = "127.0.0.2";

class TlsServerTest : public testing::Test {
 protected:
  void SetUp() override {
    listener_.Bind(kServerAddress, "0");
    listener_.Listen();
    port_ = std::to_string(listener_.GetLocalSinPort());
  }

  // Accepts one connection on Server and runs the TLS hand-shake; when it
  // completes, reads the client's line into *Line, answers "pong" and
  // closes the connection.
  bool Serve(TTCPBlockSocket& server, std::string* line) {
    if (!listener_.CanRead(20000)) {
      ADD_FAILURE() << "no client came";
      return false;
    }
    const int fd = listener_.Accept();
    // The hand-shake is one blocking call: a client that stalls must not
    // stall the test.
    const timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    server.SetSocket(fd);
    // The clients show no certificate of their own: the server needs no
    // bundle to check them against.
    server.SSL()->CertCAFile.clear();
    const bool accepted = server.SSL()->Accept();
    if (accepted) {
      *line = server.RecvTerminated(20000, "\n");
      server.SendString("pong\r\n");
    }
    server.CloseSocket(false);
    return accepted;
  }

  std::vector<std::string> PythonClient(const std::string& mode, const std::string& name,
                                        const std::string& ca_file = std::string()) {
    std::vector<std::string> argv = {Python(), ClientScript(), kServerAddress, port_, mode, name};
    if (!ca_file.empty()) argv.push_back(ca_file);
    return argv;
  }
  std::vector<std::string> SClient(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                     kServerAddress + ":" + port_, "-ign_eof"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  // The certificate's text and PEM form, from its DER bytes.
  std::string CertText(const std::string& der, const std::string& name) {
    std::ofstream(dir_ / (name + ".der"), std::ios::binary) << der;
    Tool pem(dir_, {"openssl", "x509", "-inform", "DER", "-in", dir_ / (name + ".der"), "-out",
                    dir_ / (name + ".pem")});
    EXPECT_EQ(pem.Finish(), 0) << pem.output;
    Tool text(dir_, {"openssl", "x509", "-in", dir_ / (name + ".pem"), "-noout", "-text", "-dates",
                     "-serial"});
    EXPECT_EQ(text.Finish(), 0) << text.output;
    return text.output;
  }

  test::TempDir dir_;
  TTCPBlockSocket listener_{&kSSLNoneClass};
  std::string port_;
};

TEST_F(TlsServerTest, MakesItsOwnCertificateAndServesIndependentClients) {
  TTCPBlockSocket server(&kSSLOpenSSLClass);
  ASSERT_TRUE(server.SSL()->Certificate.empty());
  std::string line;
  {
    Tool client(dir_, SClient({"-servername", "localhost"}), "hello from s_client\n");
    ASSERT_TRUE(Serve(server, &line)) << server.SSL()->GetLastErrorDesc();
    EXPECT_EQ(client.Finish(), 0) << client.output;
    EXPECT_EQ(line, "hello from s_client");
    EXPECT_TRUE(Has(client.output, "pong")) << client.output;
  }
  // The certificate names the address the client reached, by its name, not
  // the client's address.
  const std::string name = listener_.ResolveIPToName(kServerAddress);
  const std::string made = server.SSL()->Certificate;
  ASSERT_FALSE(made.empty());
  EXPECT_FALSE(server.SSL()->PrivateKey.empty());
  const std::string text = CertText(made, "made");
  const std::string san = (name == kServerAddress ? "IP Address:" : "DNS:") + name;
  for (const std::string& part :
       {std::string("Version: 3 (0x2)"), std::string("Signature Algorithm: ecdsa-with-SHA256"),
        std::string("Public Key Algorithm: id-ecPublicKey"), std::string("NIST CURVE: P-256"),
        "Subject: C = CZ, CN = " + name, "Issuer: C = CZ, CN = " + name,
        std::string("X509v3 Subject Alternative Name: \n                ") + san,
        std::string("CA:FALSE"), std::string("TLS Web Server Authentication")}) {
    EXPECT_TRUE(Has(text, part)) << part << "\n" << text;
  }
  const time_t now = time(nullptr);
  EXPECT_NEAR(static_cast<double>(DateOf(text, "notBefore")), now - 86400.0, 120) << text;
  EXPECT_NEAR(static_cast<double>(DateOf(text, "notAfter")), now + 60 * 86400.0, 120) << text;
  Tool verify(dir_, {"openssl", "verify", "-partial_chain", "-CAfile", dir_ / "made.pem",
                     dir_ / "made.pem"});
  EXPECT_EQ(verify.Finish(), 0) << verify.output;
  EXPECT_TRUE(Has(verify.output, "made.pem: OK")) << verify.output;

  // Later connections show the same certificate: Python's client without
  // checks, then with it pinned and the name checked, then pinned under a
  // name it does not carry.
  struct Case {
    std::string mode, name;
    bool ok;
  };
  for (const Case& c : {Case{"insecure", "localhost", true}, Case{"pinned", name, true},
                        Case{"pinned", "other.example", false}}) {
    SCOPED_TRACE(c.mode + " " + c.name);
    Tool client(dir_, PythonClient(c.mode, c.name, dir_ / "made.pem"));
    line.clear();
    EXPECT_EQ(Serve(server, &line), c.ok) << server.SSL()->GetLastErrorDesc();
    EXPECT_EQ(client.Finish(), c.ok ? 0 : 3) << client.output;
    if (c.ok) {
      EXPECT_EQ(line, "hello from python");
      EXPECT_TRUE(Has(client.output, "version=TLSv1.")) << client.output;
      EXPECT_TRUE(Has(client.output, "pong")) << client.output;
    } else {
      EXPECT_TRUE(Has(client.output, "ERROR")) << client.output;
    }
    EXPECT_EQ(server.SSL()->Certificate, made);
  }
  // s_client trusting that certificate alone agrees.
  Tool pinned(dir_,
              SClient({"-servername", name, "-CAfile", dir_ / "made.pem", "-verify_return_error",
                       "-verify_hostname", name}),
              "hello again\n");
  EXPECT_TRUE(Serve(server, &line)) << server.SSL()->GetLastErrorDesc();
  EXPECT_EQ(pinned.Finish(), 0) << pinned.output;
  EXPECT_TRUE(Has(pinned.output, "Verify return code: 0 (ok)")) << pinned.output;
}

TEST_F(TlsServerTest, UsesTheConfiguredCertificateAndKey) {
  const test::TestCertificates certs(dir_.path());
  TTCPBlockSocket server(&kSSLOpenSSLClass);
  server.SSL()->CertificateFile = certs.Path("localhost.pem");
  server.SSL()->PrivateKeyFile = certs.Path("localhost.key");
  // Only the configured certificate chains to the test CA.
  Tool client(dir_, PythonClient("pinned", "localhost", certs.Path("ca.pem")));
  std::string line;
  EXPECT_TRUE(Serve(server, &line)) << server.SSL()->GetLastErrorDesc();
  EXPECT_EQ(client.Finish(), 0) << client.output;
  EXPECT_TRUE(Has(client.output, "pong")) << client.output;
  EXPECT_TRUE(server.SSL()->Certificate.empty());
}

TEST_F(TlsServerTest, ATlsOneClientIsRefusedWithTheLibrarysReason) {
  const std::string trace = dir_.Write("trace.log", "");
  SetThreadTraceText(trace);
  SetThreadTrace(true);
  const std::vector<std::vector<std::string>> clients = {
      SClient({"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}), PythonClient("tls1", "localhost")};
  for (const auto& argv : clients) {
    SCOPED_TRACE(argv[1]);
    TTCPBlockSocket server(&kSSLOpenSSLClass);
    Tool client(dir_, argv, "never sent\n");
    std::string line;
    EXPECT_FALSE(Serve(server, &line));
    EXPECT_NE(client.Finish(), 0) << client.output;
    EXPECT_NE(server.SSL()->GetLastError(), 0);
    EXPECT_TRUE(Has(server.SSL()->GetLastErrorDesc(), "unsupported protocol"))
        << server.SSL()->GetLastErrorDesc();
    EXPECT_FALSE(server.SSL()->GetSSLEnabled());
    EXPECT_TRUE(line.empty());
  }
  SetThreadTrace(false);
  SetThreadTraceText("");
  const std::string log = test::ReadFile(trace);
  EXPECT_TRUE(Has(log, "sslAccept SSL Error: 1")) << log;
  EXPECT_TRUE(Has(log, "sslAccept Error Message: ")) << log;
  EXPECT_TRUE(Has(log, "unsupported protocol")) << log;
}

TEST_F(TlsServerTest, AClientThatSaysNothingIsGivenUpAfterTheConnectionTimeout) {
  TTCPBlockSocket client(&kSSLNoneClass);
  client.Connect(kServerAddress, port_);
  TTCPBlockSocket server(&kSSLOpenSSLClass);
  server.SetConnectionTimeout(1000);
  const auto start = std::chrono::steady_clock::now();
  std::string line;
  EXPECT_FALSE(Serve(server, &line));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(server.SSL()->GetLastError(), ETIMEDOUT);
  EXPECT_FALSE(server.SSL()->GetSSLEnabled());
}

TEST_F(TlsServerTest, CertificatesForNamesAndAddresses) {
  TTCPBlockSocket socket(&kSSLOpenSSLClass);
  TCustomSSL& ssl = *socket.SSL();
  const std::string long_name = std::string(40, 'a') + "." + std::string(40, 'b') + ".example";
  struct Case {
    std::string host, subject, san;
  };
  std::vector<std::string> serials;
  for (const Case& c : {Case{"host.example.", "C = CZ, CN = host.example", "DNS:host.example"},
                        Case{"127.0.0.1", "C = CZ, CN = 127.0.0.1", "IP Address:127.0.0.1"},
                        Case{"[::1]", "C = CZ, CN = ::1", "IP Address:0:0:0:0:0:0:0:1"},
                        // A common name holds 64 bytes at most; the alternative name has it all.
                        Case{long_name, "Subject: C = CZ\n", "DNS:" + long_name}}) {
    SCOPED_TRACE(c.host);
    ASSERT_TRUE(ssl.CreateSelfSignedCert(c.host)) << ssl.GetLastErrorDesc();
    const std::string text = CertText(ssl.Certificate, "cert");
    EXPECT_TRUE(Has(text, c.subject)) << text;
    EXPECT_TRUE(Has(text, "X509v3 Subject Alternative Name: \n                " + c.san + "\n"))
        << text;
    const size_t serial = text.find("serial=");
    ASSERT_NE(serial, std::string::npos);
    serials.push_back(text.substr(serial + 7, text.find('\n', serial) - serial - 7));
    // Positive and of full length: 16 bytes, the first from 0x40 to 0x7F.
    EXPECT_EQ(serials.back().size(), 32u) << serials.back();
    EXPECT_TRUE(serials.back()[0] >= '4' && serials.back()[0] <= '7') << serials.back();
  }
  EXPECT_NE(serials[0], serials[1]);
  // Names that a certificate cannot carry, or that would add entries of
  // their own to the alternative names, make none.
  for (const std::string& host :
       {std::string(), std::string("bad name"), std::string("a,IP:10.0.0.1"),
        std::string("x..example"), std::string("\xc3\xa9.example"), std::string(254, 'a')}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(ssl.CreateSelfSignedCert(host));
    EXPECT_TRUE(ssl.Certificate.empty());
    EXPECT_TRUE(ssl.PrivateKey.empty());
    EXPECT_TRUE(Has(ssl.GetLastErrorDesc(), "No certificate can be made for the host name"));
  }
}

TEST(TlsServerWithoutOpenSSLTest, NoCertificateIsMadeAndNothingCrashes) {
  static const TSSLLibPair kNone[] = {{"libssl-missing.so.9", "libcrypto-missing.so.9"},
                                      {nullptr, nullptr}};
  ResetOpenSSLForTesting();
  SetSSLLibPairsForTesting(kNone);
  {
    TTCPBlockSocket socket(&kSSLOpenSSLClass);
    EXPECT_FALSE(socket.SSL()->CreateSelfSignedCert("localhost"));
    EXPECT_TRUE(socket.SSL()->Certificate.empty());
  }
  SetSSLLibPairsForTesting(nullptr);
  ResetOpenSSLForTesting();
}

}  // namespace
}  // namespace vantorell
