// HTTPS against a local TLS server with a test CA made here: the bundle
// beside the program, the server name in the hello, the certificate's chain
// and name checked, and the library loaded at run time. Also the plug-in
// without TLS and the versioned library loader.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include "foundation/path_utils.h"
#include "foundation/stream.h"
#include "http_peers.h"
#include "loopback_peers.h"
#include "net/http_client.h"
#include "net/http_get.h"
#include "net/library_loader.h"
#include "net/openssl_binding.h"
#include "net/openssl_plugin.h"
#include "seams/net_seams.h"
#include "support/temp_dir.h"
#include "seams/unverified_tls.h"

namespace vantorell {
namespace {

using test::SleepRecorder;
using test::TestCertificates;
using test::TlsHttpServer;

std::string Beside() { return Utf8Encode(ExeFolder()) + "/cacert.pem"; }

class TlsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Each test process makes a CA of its own, and the bundle beside the program is one file:
    // test processes running at the same time take turns with it.
    bundle_lock_ = open((Beside() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(bundle_lock_, 0);
    ASSERT_EQ(flock(bundle_lock_, LOCK_EX), 0);
    dir_ = new test::TempDir();
    certs_ = new TestCertificates(dir_->path());
    // The bundle where the client looks first: beside the program.
    std::ifstream in(certs_->Path("ca.pem"), std::ios::binary);
    std::ofstream out(Beside(), std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
  static void TearDownTestSuite() {
    unlink(Beside().c_str());
    delete certs_;
    delete dir_;
    close(bundle_lock_);
  }
  static std::string Cert(const std::string& name) { return certs_->Path(name + ".pem"); }
  static std::string Key(const std::string& name) { return certs_->Path(name + ".key"); }
  static std::string Folder() { return dir_->path(); }

  static test::TempDir* dir_;
  static TestCertificates* certs_;
  static int bundle_lock_;
};
int TlsTest::bundle_lock_ = -1;
test::TempDir* TlsTest::dir_ = nullptr;
TestCertificates* TlsTest::certs_ = nullptr;

TEST_F(TlsTest, HttpsGetVerifiesTheServerAndSendsItsName) {
  ASSERT_EQ(Utf8Encode(GetCACertFile()), Beside());
  TlsHttpServer server(Cert("localhost"), Key("localhost"), Folder());
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(HttpGetAsString("https://localhost:" + port + "/hello", true, 10000),
            "hello over tls\n");
  EXPECT_TRUE(server.WaitForLog("SNI localhost\n"));
  EXPECT_TRUE(server.WaitForLog("REQ GET /hello HTTP/1.1 | Host: localhost:" + port));
  // An address is checked against the certificate's addresses and is never
  // sent as a server name.
  EXPECT_EQ(HttpGetAsString("https://127.0.0.1:" + port + "/ip", true, 10000), "hello over tls\n");
  EXPECT_TRUE(server.WaitForLog("SNI None\n"));
  // Credentials in the URL go over https, decoded.
  EXPECT_EQ(HttpGetAsString("https://us:p%40ss@localhost:" + port + "/auth", true, 10000),
            "hello over tls\n");
  EXPECT_TRUE(server.WaitForLog("Authorization: Basic dXM6cEBzcw=="));
  // An https reply never sends the client on to plain http.
  try {
    HttpGetAsString("https://localhost:" + port + "/to-http", true, 10000);
    FAIL() << "no exception";
  } catch (const EHttpClientException& e) {
    EXPECT_NE(std::string(e.what()).find("Redirect from https to http refused"), std::string::npos)
        << e.what();
  }
}

TEST_F(TlsTest, WrongNameOrUnknownCAFailsAfterEveryAttempt) {
  for (const char* name : {"other.example", "stranger"}) {
    SCOPED_TRACE(name);
    TlsHttpServer server(Cert(name), Key(name), Folder());
    SleepRecorder sleeps;
    const std::string url = "https://user:secret@localhost:" + std::to_string(server.port()) + "/";
    try {
      HttpGetAsString(url, true, 10000);
      FAIL() << "no exception";
    } catch (const EHttpClientException& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("SOCKET ERROR 0 (GET https://localhost:", 0), 0u) << message;
      EXPECT_EQ(message.find("secret"), std::string::npos) << message;
      EXPECT_EQ(message.find("Authorization"), std::string::npos) << message;
    }
    EXPECT_EQ(sleeps.Sleeps(),
              std::vector<uint32_t>({250, 500, 750, 1000, 1250, 1500, 1750, 2000}));
    EXPECT_TRUE(server.WaitForLog("FAIL"));
    EXPECT_EQ(server.Log().find("REQ"), std::string::npos) << server.Log();
  }
}

TEST_F(TlsTest, MissingBundleRaisesAtOnce) {
  TlsHttpServer server(Cert("localhost"), Key("localhost"), Folder());
  THttpClient client(false);
  TMemoryStream document;
  client.RcvDocument = &document;
  client.Sock()->SSL()->CertCAFile = Folder() + "/missing.pem";
  try {
    client.HTTPMethod("GET", "https://localhost:" + std::to_string(server.port()) + "/");
    FAIL() << "no exception";
  } catch (const ENetSocketError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Error loading " + Folder() + "/missing.pem: ", 0), 0u)
        << e.what();
  }
}

// Whether the plug-in verifies its peer (the setting; the virtual
// GetVerifyCert of a non-const plug-in is the outcome of the last check).
bool Verifies(const TCustomSSL& ssl) { return ssl.GetVerifyCert(); }

TEST_F(TlsTest, OnlyTheTestProgramsPermissionSwitchesVerificationOff) {
  TTCPBlockSocket socket;
  ASSERT_EQ(socket.SSL()->LibName(), "openssl_tls");
  test::AllowUnverifiedTLSForTesting(true);
  socket.SSL()->SetVerifyCert(false);
  const bool switched_off = !Verifies(*socket.SSL());
  test::AllowUnverifiedTLSForTesting(false);
  EXPECT_TRUE(switched_off);
  socket.SSL()->SetVerifyCert(true);
  EXPECT_TRUE(Verifies(*socket.SSL()));
  socket.SSL()->SetVerifyCert(false);
  EXPECT_TRUE(Verifies(*socket.SSL()));
}

TEST_F(TlsTest, VerificationStaysOnOutsideTests) {
  TTCPBlockSocket socket;
  ASSERT_EQ(socket.SSL()->LibName(), "openssl_tls");
  socket.SSL()->SetVerifyCert(false);
  EXPECT_TRUE(Verifies(*socket.SSL()));
  // A verify handler can refuse what the library accepted, never the
  // reverse.
  socket.SSL()->OnVerifyCallback = [](TObject*, int32_t, void*, const RawByteString&, int32_t,
                                      int32_t) { return 1; };
  EXPECT_EQ(socket.SSL()->DoVerifyCallback(0, nullptr, 20, 0), 0);
  socket.SSL()->OnVerifyCallback = [](TObject*, int32_t, void*, const RawByteString&, int32_t,
                                      int32_t) { return 0; };
  EXPECT_EQ(socket.SSL()->DoVerifyCallback(1, nullptr, 0, 0), 0);
}

TEST(TlsPluginTest, OpenSSLLoadsAtTheFirstSocket) {
  ResetOpenSSLForTesting();
  SSLImplementation.store(&kSSLNoneClass);
  OpenSSLLoadFailed.store(false);
  EXPECT_FALSE(IsSSLloaded());
  TTCPBlockSocket socket;
  EXPECT_TRUE(IsSSLloaded());
  EXPECT_EQ(SSLImplementation.load(), &kSSLOpenSSLClass);
  EXPECT_NE(SSLLoadedLibraries().find("libssl.so"), std::string::npos);
  EXPECT_GE(OpenSSLVersionNumber(), 0x10101000UL);
  EXPECT_EQ(socket.SSL()->LibVersion().rfind("OpenSSL ", 0), 0u);
}

TEST(TlsPluginTest, WithoutOpenSSLEveryHandshakeFails) {
  static const TSSLLibPair kNone[] = {{"libssl-missing.so.9", "libcrypto-missing.so.9"},
                                      {nullptr, nullptr}};
  ResetOpenSSLForTesting();
  SetSSLLibPairsForTesting(kNone);
  SSLImplementation.store(&kSSLNoneClass);
  OpenSSLLoadFailed.store(false);
  {
    TTCPBlockSocket socket;
    EXPECT_EQ(socket.SSL()->LibName(), "ssl_none");
    EXPECT_EQ(socket.SSL()->LibVersion(), "Without SSL support");
    EXPECT_NE(TLSStatusNotes().find("SBBFallback;"), std::string::npos);
    EXPECT_EQ(SslGetVerifyResult(nullptr), 50);
    EXPECT_EQ(SslConnect(nullptr), -1);
    EXPECT_EQ(socket.SSL()->GetVerifyCert(), 1);
    EXPECT_EQ(socket.SSL()->GetPeerSerialNo(), -1);
    test::ScriptedServer peer([](int) {});
    socket.Connect("127.0.0.1", peer.port_text());
    try {
      socket.SSLDoConnect(nullptr);
      FAIL() << "no exception";
    } catch (const ENetSocketError& e) {
      EXPECT_EQ(e.ErrorCode, -2);
      EXPECT_STREQ(e.what(), "TCP/IP Socket error -2: SSL/TLS support is not compiled!");
    }
  }
  SetSSLLibPairsForTesting(nullptr);
  ResetOpenSSLForTesting();
  SSLImplementation.store(&kSSLNoneClass);
  OpenSSLLoadFailed.store(false);
}

TEST(LibraryLoaderTest, TriesVersionsInOrderAndLogsEachAttempt) {
  LibLoadLog().clear();
  void* handle = LoadLibraryWithVersions("libz", {".1", "", ".3", ".2"});
  ASSERT_NE(handle, nullptr);
  const std::string log = LibLoadLog();
  EXPECT_EQ(log.rfind("Loading libz.so.1 Result: ", 0), 0u) << log;
  EXPECT_EQ(log.size(), std::string("Loading libz.so.1 Result: ").size() + 8 + 1) << log;
  EXPECT_EQ(log.find_first_not_of("0123456789ABCDEF", 26), log.size() - 1) << log;
  dlclose(handle);

  // Failed candidates are logged with errno; a cryptography library's link
  // to a series 3 file is passed over without loading.
  test::TempDir links;
  ASSERT_EQ(symlink("libfake.so.3.0", (links.path() + "/libsslfake.so.7").c_str()), 0);
  const std::string folder = links.path() + "/";
  SetLibraryLinkFolderForTesting(folder.c_str());
  LibLoadLog().clear();
  EXPECT_EQ(LoadLibraryWithVersions("libsslfake", {".7", ".8"}), nullptr);
  SetLibraryLinkFolderForTesting(nullptr);
  EXPECT_EQ(LibLoadLog(),
            "Skipping Library version libsslfake.so.7 --> libfake.so.3.0\n"
            "Loading libsslfake.so.8 Result: 00000000, errno=" +
                LibLoadLog().substr(LibLoadLog().rfind('=') + 1));
}

}  // namespace
}  // namespace vantorell
