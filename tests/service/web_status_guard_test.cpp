// The pages that change the service against guessing and against methods
// their own form or link does not use.
#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/base64.h"
#include "service/service_settings.h"
#include "service/web_status.h"
#include "settings/registry.h"
#include "support/temp_dir.h"
#include "support/test_application.h"

namespace vantorell {
namespace {

constexpr int64_t kMinute = 60 * 1000;

TWebRequest Remote(const RawByteString& address, const RawByteString& user,
                   const RawByteString& password) {
  TWebRequest r;
  r.Method = "GET";
  r.PeerAddress = address;
  r.Headers = {{"Host", "192.0.2.1:8949"},
               {"Authorization", "Basic " + Base64Encode(user + ":" + password)}};
  return r;
}

TEST(WebPasswordGuardTest, WrongPasswordsSlowDownThenRefuseTheAddress) {
  const TPasswordString secret = TPasswordString::FromString("s3cret");
  TSFTPLoginGuard guard{TSFTPLoginRules()};
  const struct {
    int64_t at;
    const char* address;
    const char* user;
    const char* password;
    int status;
    int64_t retry_after;
  } steps[] = {
      {0, "192.0.2.7", "admin", "guess1", 401, 0},
      // Within the delay even the right password is not looked at.
      {100, "192.0.2.7", "admin", "s3cret", 429, 1},
      {100, "192.0.2.7", "other", "guess2", 429, 1},
      // Another address guessing the same name waits too; a fresh one not.
      {100, "192.0.2.8", "admin", "guess3", 429, 1},
      {100, "192.0.2.9", "root", "guess4", 401, 0},
      // The delay over, the right password works; the next wrong one
      // doubles the delay.
      {300, "192.0.2.7", "admin", "s3cret", 0, 0},
      {400, "192.0.2.7", "admin", "guess5", 401, 0},
      {899, "192.0.2.7", "admin", "s3cret", 429, 1},
      {900, "192.0.2.7", "admin", "s3cret", 0, 0},
  };
  for (const auto& s : steps) {
    const TWebAccessDecision d = DecideWebAccess(
        "terminate.php", Remote(s.address, s.user, s.password), secret, &guard, s.at);
    EXPECT_EQ(d.Status, s.status) << s.at << " " << s.address << " " << s.password;
    EXPECT_EQ(d.RetryAfterSeconds, s.retry_after) << s.at;
    EXPECT_FALSE(d.NowRefused);
  }

  // Past its budget of wrong passwords within a minute, the address is
  // refused (said once), the right password included; others are not. The
  // delays are capped at a second here, so that eleven fit in a minute.
  TSFTPLoginRules quick;
  quick.MaxDelayMs = 1000;
  TSFTPLoginGuard fast(quick);
  int64_t at = 0;
  int refusals = 0;
  for (int i = 0; i < 11; ++i) {
    at += fast.WaitLeft("192.0.2.7", "", at);
    const TWebAccessDecision d = DecideWebAccess(
        "submit.php", Remote("192.0.2.7", "u" + std::to_string(i), "wrong"), secret, &fast, at);
    ASSERT_EQ(d.Status, 401) << i;
    refusals += d.NowRefused ? 1 : 0;
  }
  EXPECT_EQ(refusals, 1);
  at += 20000;
  EXPECT_EQ(
      DecideWebAccess("terminate.php", Remote("192.0.2.7", "admin", "s3cret"), secret, &fast, at)
          .Status,
      403);
  EXPECT_EQ(
      DecideWebAccess("terminate.php", Remote("192.0.2.70", "admin", "s3cret"), secret, &fast, at)
          .Status,
      0);
  EXPECT_EQ(DecideWebAccess("terminate.php", Remote("192.0.2.7", "admin", "s3cret"), secret, &fast,
                            at + 15 * kMinute)
                .Status,
            0);
}

// The pages, built for requests made in the test (no network), on a clock of
// the test's own.
class WebMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetXmlRegistryFileName(dir_ / "settings.xml");
    InitializeServiceSettings();
    TRemoteServiceOptions o = *ServiceOptions();
    o.WebAdminPassword = TPasswordString::FromString("pw");
    SetServiceOptions(o);
  }
  void TearDown() override { SetXmlRegistryFileName(""); }
  TWebResponse Send(const RawByteString& method, const RawByteString& document,
                    bool loopback = true, const RawByteString& password = "") {
    TWebRequest request;
    request.Method = method;
    request.Document = document;
    request.PeerAddress = loopback ? "127.0.0.1" : "192.0.2.9";
    request.PeerIsLoopback = loopback;
    if (loopback) request.PeerUid = static_cast<uint32_t>(geteuid());
    if (!loopback) request.Headers = {{"Host", "192.0.2.1:8949"}};
    if (!password.empty()) {
      request.Headers.emplace_back("Authorization", "Basic " + Base64Encode("admin:" + password));
    }
    TWebResponse response;
    server_.CommandGet(request, response);
    return response;
  }
  static RawByteString HeaderOf(const TWebResponse& r, const RawByteString& name) {
    for (const auto& h : r.Headers) {
      if (h.first == name) return h.second;
    }
    return RawByteString();
  }

  test::TempDir dir_;
  test::CountingApplication app_;
  int64_t now_ = 0;
  TWebStatusServ server_{[this] { return now_; }};
};

TEST_F(WebMethodsTest, OnlyThePagesOwnMethodActs) {
  const struct {
    const char* method;
    const char* page;
    int status;
    const char* allow;
  } cases[] = {
      {"HEAD", "/terminate.php", 200, ""},
      {"OPTIONS", "/terminate.php", 405, "GET, HEAD"},
      {"POST", "/terminate.php", 405, "GET, HEAD"},
      {"PUT", "/terminate.php", 405, "GET, HEAD"},
      {"DELETE", "/terminate.php", 405, "GET, HEAD"},
      {"get", "/terminate.php", 405, "GET, HEAD"},
      {"GET", "/submit.php", 405, "POST"},
      {"HEAD", "/submit.php", 405, "POST"},
      {"OPTIONS", "/submit.php", 405, "POST"},
      {"PUT", "/submit.php", 405, "POST"},
  };
  for (const auto& c : cases) {
    const TWebResponse r = Send(c.method, c.page);
    EXPECT_EQ(r.Status, c.status) << c.method << " " << c.page;
    EXPECT_EQ(HeaderOf(r, "Allow"), c.allow) << c.method << " " << c.page;
    EXPECT_FALSE(app_.Terminated()) << c.method << " " << c.page;
  }
  // HEAD from a stranger is answered as GET would be: the same refusal.
  EXPECT_EQ(Send("HEAD", "/terminate.php", false).Status, 401);
  // Reading pages answer any method, as before.
  EXPECT_EQ(Send("OPTIONS", "/status.php").Status, 200);
  EXPECT_FALSE(app_.Terminated());
  EXPECT_EQ(Send("GET", "/terminate.php").Status, 200);
  EXPECT_TRUE(app_.Terminated());
}

TEST_F(WebMethodsTest, GuessingThePasswordIsSlowedAndSaid) {
  EXPECT_EQ(Send("GET", "/terminate.php", false, "guess").Status, 401);
  now_ += 10;
  const TWebResponse wait = Send("GET", "/terminate.php", false, "pw");
  EXPECT_EQ(wait.Status, 429);
  EXPECT_EQ(HeaderOf(wait, "Retry-After"), "1");
  EXPECT_FALSE(app_.Terminated());
  now_ += 250;
  EXPECT_EQ(Send("GET", "/terminate.php", false, "pw").Status, 200);
  EXPECT_TRUE(app_.Terminated());
}

}  // namespace
}  // namespace vantorell
