/*
 * Checks the web pages at three levels: text helpers and access decisions called directly, pages
 * made by handing a request object to CommandGet, and servers listening on real loopback sockets.
 * The page tests share a fixture that points the settings at a temporary file before initializing
 * them; the main page has its form just when a service object exists, which a test makes with
 * MakeService. Settings, command line, temporary folder and stop flag belong to the whole process,
 * so a test that changes them must leave them fit for the next one.
 */
#include "service/web_status.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "foundation/base64.h"
#include "foundation/environment.h"
#include "foundation/error_text.h"
#include "foundation/process.h"
#include "seams/process_seams.h"
#include "service/remote_service.h"
#include "service/service_settings.h"
#include "settings/registry.h"
#include "system/host_utils.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_application.h"

namespace vantorell {
namespace {

using test::ReadFile;
using test::TempDir;

// Fixed examples come first, then random texts compared with slow but obvious versions of the same
// conversions, then number parsing and the page head.
TEST(WebPageTextTest, EscapingLineBreaksAndNumbers) {
  EXPECT_EQ(HtmlEscape("<a href=\"x\">Tom & 'Jerry'</a>"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  EXPECT_EQ(HtmlEscape("plain /volume1/share"), "plain /volume1/share");
  // CR LF, a lone LF and a lone CR count as one break each, so the five line ends here give five
  // break tags, the last two with nothing between them.
  EXPECT_EQ(LineBreaksToBr("a\r\nb\nc\rd\r\n\r\n"), "a<br>b<br>c<br>d<br><br>");
  // Against plain one-character-at-a-time forms, on texts made of the
  // characters that matter and others.
  auto escape_one_by_one = [](const RawByteString& t) {
    RawByteString out;
    for (const char c : t) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
      }
    }
    return out;
  };
  auto breaks_one_by_one = [](const RawByteString& t) {
    RawByteString out;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\r') {
        out += "<br>";
        // Takes the LF of a CR LF pair together with its CR, so that the pair gives one break. The
        // length is tested first because a CR may be the last character.
        if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
      } else if (t[i] == '\n') {
        out += "<br>";
      } else {
        out += t[i];
      }
    }
    return out;
  };
  // A plain array and no string literal, so sizeof gives exactly the 12 characters listed. The
  // zero byte shows that the conversions go by the length of the text, and the last byte is the
  // start of a UTF-8 sequence without its continuation, which has to pass through unchanged.
  const char alphabet[] = {'a', 'Z', '&', '<', '>', '"', '\'', '\r', '\n', ' ', '\0', '\xC3'};
  // A fixed seed makes the same texts in each run, so the round number printed by a failure is
  // enough to find the text again.
  uint32_t seed = 12345;
  for (int round = 0; round < 2000; ++round) {
    RawByteString text;
    // Lengths run from 0 to 39 and repeat, which gives 50 different texts of each length in 2000
    // rounds. Round 0 tests the empty text.
    const size_t length = round % 40;
    for (size_t i = 0; i < length; ++i) {
      seed = seed * 1103515245u + 12345u;
      // Takes the upper half of the generator's state: with a modulus that is a power of two the
      // low bits repeat after very few steps, and the texts would follow a short pattern.
      text += alphabet[(seed >> 16) % sizeof alphabet];
    }
    ASSERT_EQ(HtmlEscape(text), escape_one_by_one(text)) << round;
    ASSERT_EQ(LineBreaksToBr(text), breaks_one_by_one(text)) << round;
  }

  // Blanks around the number and a leading sign are accepted; an empty text, trailing letters or
  // an exponent give the default, here 99. So does a number beyond 32 bits: 2147483647 is taken as
  // it is, one more gives 99 and does not wrap to a negative value.
  const std::pair<const char*, int32_t> numbers[] = {{"5", 5},
                                                     {" 7 ", 7},
                                                     {"+4", 4},
                                                     {"-3", -3},
                                                     {"abc", 99},
                                                     {"", 99},
                                                     {"1e3", 99},
                                                     {"12x", 99},
                                                     {"2147483647", 2147483647},
                                                     {"2147483648", 99},
                                                     {"-2147483648", INT32_MIN}};
  for (const auto& n : numbers) EXPECT_EQ(WebStrToIntDef(n.first, 99), n.second) << n.first;

  const RawByteString head = WrapStatusPage("T<1>");
  // The 45 characters are 34 of opening tags, 10 of the escaped title and the bracket after it.
  // Together with the check of the last 32 characters this shows that the title is escaped in both
  // places where the head uses it.
  EXPECT_EQ(head.substr(0, 45), "<!DOCTYPE html><html><head><title>T&lt;1&gt;<");
  EXPECT_NE(head.find("<meta charset=\"UTF-8\">"), RawByteString::npos);
  EXPECT_EQ(head.substr(head.size() - 32), "T&lt;1&gt;</th></tr></table><br>");
  // The full text is pinned, so a new version or build number has to be entered here as well.
  EXPECT_EQ(WebPageTitle(), "Vantorell Remote Service 11.14.0, Build 10");
}

// Builds a request with just the headers given. No Host is added, since some cases depend on its
// absence, and the user id is set for remote peers too, where it must not earn them any trust.
TWebRequest Request(bool loopback, std::vector<std::pair<RawByteString, RawByteString>> headers) {
  TWebRequest r;
  r.Method = "POST";
  r.PeerIsLoopback = loopback;
  r.PeerAddress = loopback ? "127.0.0.1" : "192.0.2.7";
  // The client runs as the service's own user.
  r.PeerUid = static_cast<uint32_t>(geteuid());
  r.Headers = std::move(headers);
  return r;
}

// Makes the value of an Authorization header. The cases use different user names with the right
// password and pass alike: the name does not count in the decision.
RawByteString Basic(const RawByteString& user_and_password) {
  return "Basic " + Base64Encode(user_and_password);
}

// Each row is one request to DecideWebAccess, called without a login guard, so wrong passwords in
// one row cannot delay the next.
TEST(WebAccessTest, ChangingPagesNeedLoopbackOrThePassword) {
  const TPasswordString none;
  const TPasswordString secret = TPasswordString::FromString("s3cret");
  using H = std::vector<std::pair<RawByteString, RawByteString>>;
  struct Case {
    const char* what;
    RawByteString page;
    bool loopback;
    H headers;
    bool token;  // the page's token for the request's Host
    bool with_password;
    // 0 means that the request may go on and is no HTTP status. 403 is a refusal that no password
    // was asked for, 401 one that asks for it.
    int status;
  };
  const H host = {{"Host", "192.0.2.1:8949"}};
  // The buffer is zeroed and one byte is held back from the call, because gethostname need not end
  // a name that it had to cut short.
  char own_name[256] = {};
  ASSERT_EQ(gethostname(own_name, sizeof(own_name) - 1), 0);
  const RawByteString own = own_name;
  // For a machine name without a dot, find returns npos and substr then gives the whole name, so
  // the label and the name are the same.
  const RawByteString own_label = own.substr(0, own.find('.'));
  const RawByteString browser = "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0";
  // Two questions are mixed in these rows: who is asking, and whether a browser was led here by
  // another site. A loopback request from curl needs no token, while one with the browser's agent
  // text is refused without it and passes with it. The program's own stop request passes without a
  // token although its agent text also begins with Mozilla. A token does not outweigh a foreign
  // origin, referrer or Host, and neither does the right password outweigh a foreign origin.
  const Case cases[] = {
      {"read-only page, remote", "", false, host, false, false, 0},
      {"status, remote", "status.php", false, host, false, false, 0},
      {"thread report, remote", "threadreport.php", false, host, false, false, 0},
      {"submit, loopback, no Host", "submit.php", true, {}, false, false, 0},
      {"terminate, curl",
       "terminate.php",
       true,
       {{"Host", "localhost:8949"}, {"User-Agent", "curl/7.88.1"}},
       false,
       false,
       0},
      {"terminate, the program's own stop",
       "terminate.php",
       true,
       {{"Host", "localhost:8949"}, {"User-Agent", "Mozilla/4.0 (compatible; Vantorell)"}},
       false,
       false,
       0},
      {"loopback address as Host",
       "submit.php",
       true,
       {{"Host", "127.0.0.1:8949"}},
       false,
       false,
       0},
      {"IPv6 loopback as Host", "submit.php", true, {{"Host", "[::1]:8949"}}, false, false, 0},
      {"same-origin form",
       "submit.php",
       true,
       {{"Host", "127.0.0.1:8949"},
        {"Origin", "http://127.0.0.1:8949"},
        {"Sec-Fetch-Site", "same-origin"},
        {"User-Agent", browser}},
       true,
       false,
       0},
      {"same-origin link",
       "terminate.php",
       true,
       {{"Host", "localhost:8949"}, {"Referer", "http://LOCALHOST:8949/"}},
       true,
       false,
       0},
      {"default port",
       "submit.php",
       true,
       {{"Host", "localhost"}, {"Origin", "http://localhost:80"}},
       true,
       false,
       0},
      {"address bar with the token",
       "terminate.php",
       true,
       {{"Host", "localhost:8949"}, {"Sec-Fetch-Site", "none"}, {"User-Agent", browser}},
       true,
       false,
       0},
      // Another site's page in a browser on this machine.
      {"cross-site image, no referrer",
       "submit.php",
       true,
       {{"Host", "127.0.0.1:8949"}, {"Sec-Fetch-Site", "cross-site"}, {"User-Agent", browser}},
       false,
       false,
       403},
      {"cross-site, even with a token",
       "terminate.php",
       true,
       {{"Host", "127.0.0.1:8949"}, {"Sec-Fetch-Site", "cross-site"}},
       true,
       false,
       403},
      {"same-site page on another port",
       "submit.php",
       true,
       {{"Host", "localhost:8949"}, {"Sec-Fetch-Site", "same-site"}},
       true,
       false,
       403},
      {"browser without fetch metadata or referrer",
       "terminate.php",
       true,
       {{"Host", "127.0.0.1:8949"}, {"User-Agent", browser}},
       false,
       false,
       403},
      {"foreign origin",
       "submit.php",
       true,
       {{"Host", "127.0.0.1:8949"}, {"Origin", "http://evil.example"}},
       true,
       false,
       403},
      {"foreign referer",
       "terminate.php",
       true,
       {{"Host", "127.0.0.1:8949"}, {"Referer", "http://evil.example/x.html"}},
       true,
       false,
       403},
      {"other port",
       "submit.php",
       true,
       {{"Host", "127.0.0.1:8949"}, {"Origin", "http://127.0.0.1:8080"}},
       true,
       false,
       403},
      {"opaque origin",
       "submit.php",
       true,
       {{"Host", "127.0.0.1:8949"}, {"Origin", "null"}},
       true,
       false,
       403},
      {"origin without host",
       "submit.php",
       true,
       {{"Origin", "http://127.0.0.1:8949"}},
       true,
       false,
       403},
      // A page of another site that reaches the loopback address under its
      // own name (DNS rebinding): its origin matches, the Host is foreign.
      {"rebinding with the origin matching",
       "submit.php",
       true,
       {{"Host", "evil.example:8949"}, {"Origin", "http://evil.example:8949"}},
       true,
       false,
       403},
      {"foreign Host from curl",
       "terminate.php",
       true,
       {{"Host", "evil.example:8949"}},
       false,
       false,
       403},
      {"own name as Host", "terminate.php", true, {{"Host", own + ":8949"}}, false, false, 0},
      // A rebinding page under a name beneath this machine's name, or under
      // its first label in another domain, gets no trust from that name.
      {"own name with a foreign domain after it",
       "terminate.php",
       true,
       {{"Host", own + ".evil.example:8949"}},
       false,
       false,
       403},
      {"own name with a foreign domain, the page's token",
       "submit.php",
       true,
       {{"Host", own + ".evil.example:8949"},
        {"Origin", "http://" + own + ".evil.example:8949"},
        {"Sec-Fetch-Site", "same-origin"},
        {"User-Agent", browser}},
       true,
       false,
       403},
      {"own first label in another domain",
       "submit.php",
       true,
       {{"Host", own_label + ".other.example"}},
       false,
       false,
       403},
      {"remote, no password set", "submit.php", false, host, false, false, 403},
      {"remote, no password set, credentials",
       "terminate.php",
       false,
       {{"Host", "192.0.2.1:8949"}, {"Authorization", Basic("admin:s3cret")}},
       false,
       false,
       403},
      {"remote, no credentials", "submit.php", false, host, false, true, 401},
      {"remote, wrong password",
       "submit.php",
       false,
       {{"Host", "192.0.2.1:8949"}, {"Authorization", Basic("admin:guess")}},
       false,
       true,
       401},
      {"remote, malformed credentials",
       "submit.php",
       false,
       {{"Host", "192.0.2.1:8949"}, {"Authorization", "Basic !!!"}},
       false,
       true,
       401},
      {"remote, right password",
       "submit.php",
       false,
       {{"Host", "192.0.2.1:8949"}, {"Authorization", Basic("anyone:s3cret")}},
       false,
       true,
       0},
      {"remote, right password, lower-case scheme",
       "terminate.php",
       false,
       {{"Host", "192.0.2.1:8949"}, {"authorization", "basic " + Base64Encode("x:s3cret")}},
       false,
       true,
       0},
      {"remote browser, right password, the page's token",
       "submit.php",
       false,
       {{"Host", "192.0.2.1:8949"},
        {"Authorization", Basic("admin:s3cret")},
        {"User-Agent", browser}},
       true,
       true,
       0},
      {"remote browser, right password, no token",
       "terminate.php",
       false,
       {{"Host", "192.0.2.1:8949"},
        {"Authorization", Basic("admin:s3cret")},
        {"User-Agent", browser}},
       false,
       true,
       403},
      {"remote, right password, foreign origin",
       "submit.php",
       false,
       {{"Host", "192.0.2.1:8949"},
        {"Authorization", Basic("admin:s3cret")},
        {"Origin", "http://evil.example"}},
       true,
       true,
       403},
  };
  for (const Case& c : cases) {
    TWebRequest request = Request(c.loopback, c.headers);
    // The token is made for the very Host the request names, so a row that carries one and is
    // still refused fails for another reason, such as its origin or the Host itself.
    if (c.token) request.Params.emplace("token", WebPageToken(request.Header("Host")));
    // The empty password stands for a service on which none is set; remote changes are then
    // refused with 403, whatever credentials they bring.
    const TWebAccessDecision d = DecideWebAccess(c.page, request, c.with_password ? secret : none);
    EXPECT_EQ(d.Status, c.status) << c.what;
    // The challenge belongs to 401 and to no other result: asking for a password would be
    // pointless where none could help.
    EXPECT_EQ(d.Challenge, c.status == 401) << c.what;
    if (c.status != 0) {
      // A refusal has to be a single line of text; for requests that pass, the text is not looked
      // at.
      EXPECT_EQ(d.Text.find('\n'), RawByteString::npos) << c.what;
    }
  }
}

// Coming from the loopback address is not enough to change the service. The client's user id must
// be 0 or that of the service; anyone else is treated like a remote client: 403 with no password
// set, 401 with one set but not given, and through with the right one. Reading pages stay open to
// them.
TEST(WebAccessTest, OtherLocalUsersAreStrangers) {
  const TPasswordString none;
  const TPasswordString secret = TPasswordString::FromString("s3cret");
  const RawByteString password = Basic("admin:s3cret");
  const uint32_t own = static_cast<uint32_t>(geteuid());
  struct Case {
    const char* what;
    RawByteString page;
    std::optional<uint32_t> uid;  // empty: looked up (and not found)
    bool with_password;
    bool credentials;
    int status;
  };
  // The id 65534 has to be somebody other than the user running the tests: under that id the rows
  // for the service's user and for another user would contradict each other.
  const Case cases[] = {
      {"root", "terminate.php", 0u, false, false, 0},
      {"the service's user", "submit.php", own, false, false, 0},
      {"another user", "terminate.php", 65534u, false, false, 403},
      {"another user, submit", "submit.php", 65534u, false, false, 403},
      {"another user, password set, none given", "submit.php", 65534u, true, false, 401},
      {"another user, the password", "terminate.php", 65534u, true, true, 0},
      {"another user reads the pages", "", 65534u, false, false, 0},
      {"another user reads the status", "status.php", 65534u, false, false, 0},
      {"owner not found", "terminate.php", std::nullopt, false, false, 403},
      {"owner not found, the password", "submit.php", std::nullopt, true, true, 0},
  };
  for (const Case& c : cases) {
    // A loopback Host and an agent that is no browser satisfy the other checks, so the outcome of
    // each row depends on the user id and the password alone.
    TWebRequest request = Request(true, {{"Host", "127.0.0.1:8949"}, {"User-Agent", "curl/8"}});
    request.PeerUid = c.uid;
    // A port where no client is: the look-up finds nobody.
    request.PeerPort = 1;
    request.LocalAddress = "127.0.0.1";
    request.LocalPort = 1;
    if (c.credentials) request.Headers.emplace_back("Authorization", password);
    const TWebAccessDecision d = DecideWebAccess(c.page, request, c.with_password ? secret : none);
    EXPECT_EQ(d.Status, c.status) << c.what;
  }
}

TEST(WebAccessTest, TokensAndTheNamesOfThisMachine) {
  // One token per Host name, the same for the whole process, hard to guess.
  const RawByteString token = WebPageToken("127.0.0.1:8949");
  // Pins the length of the token, which the forms and links of the pages carry along.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(WebPageToken("127.0.0.1:8949"), token);
  // Blanks around the Host are dropped before the token is made. The port, in contrast, is part of
  // it: the same address with another port gets a different token.
  EXPECT_EQ(WebPageToken(" 127.0.0.1:8949 "), token);
  EXPECT_NE(WebPageToken("localhost:8949"), token);
  EXPECT_NE(WebPageToken("127.0.0.1:8948"), token);
  char own[256] = {};
  ASSERT_EQ(gethostname(own, sizeof(own) - 1), 0);
  const std::string first_label = std::string(own).substr(0, std::string(own).find('.'));
  // Case and port do not matter, and addresses elsewhere in the loopback block count as well, but
  // a name has to match in full: one that merely begins with localhost or with this machine's name
  // does not. The empty name is not this machine's either, although the access test above lets a
  // loopback request without a Host through, so a missing Host is a case of its own there.
  const std::pair<RawByteString, bool> hosts[] = {
      {"localhost", true},
      {"LocalHost:8949", true},
      {"127.0.0.1:8949", true},
      {"127.1.2.3", true},
      {"[::1]:8949", true},
      {own, true},
      {std::string(own) + ":80", true},
      {"evil.example:8949", false},
      {"localhost.evil.example", false},
      // A name under this machine's name, or its first label in another
      // domain, is somebody else's (a rebinding page can pick either).
      {std::string(own) + ".evil.example", false},
      {std::string(own) + ".evil.example:8949", false},
      {first_label + ".other.example", false},
      {first_label + ".other.example:8949", false},
      {"192.0.2.1:8949", false},
      {"", false},
  };
  for (const auto& h : hosts) EXPECT_EQ(HostNamesThisMachine(h.first), h.second) << h.first;
}

// The pages, built for requests made in the test (no network).
class WebPagesTest : public ::testing::Test {
 protected:
  // The file name has to be set before the settings are initialized, so that the test works on its
  // own file and not on the settings of the machine it runs on.
  void SetUp() override {
    settings_file_ = dir_ / "settings.xml";
    SetXmlRegistryFileName(settings_file_);
    InitializeServiceSettings();
  }
  // Destroys the service while its settings file is still the one in force, and changes the name
  // afterwards.
  void TearDown() override {
    service_.reset();
    SetXmlRegistryFileName("");
  }
  // Sends a request as the service's own user would from this machine. It has no Host and no
  // browser's agent text, so the pages that change something accept it without a token or a
  // password.
  TWebResponse Get(const RawByteString& document,
                   std::multimap<RawByteString, RawByteString> params = {}) {
    TWebRequest request;
    // As the page's own form and links send them.
    request.Method = document == "/submit.php" ? "POST" : "GET";
    request.Document = document;
    request.Params = std::move(params);
    request.PeerAddress = "127.0.0.1";
    request.PeerIsLoopback = true;
    request.PeerUid = static_cast<uint32_t>(geteuid());
    TWebResponse response;
    server_.CommandGet(request, response);
    // The pages kept for many requests come as a shared body.
    response.Body = response.BodyText();
    // The text has just been copied to Body. Dropping the shared one leaves the tests a single
    // place to look at and releases the kept page.
    response.SharedBody.reset();
    return response;
  }
  // Calls ServiceCreate by hand after the constructor. A test can thus also ask for pages before a
  // service exists, as PagesByName does.
  void MakeService() {
    service_ = std::make_unique<TVantorell_RemoteService>(&app_);
    service_->ServiceCreate();
  }

  TempDir dir_;
  RawByteString settings_file_;
  test::CountingApplication app_;
  TWebStatusServ server_;
  // Declared last and so destroyed first: it was given the address of app_, which must still be
  // there. The server is not told about the service; its pages find the object by themselves once
  // it has been made.
  std::unique_ptr<TVantorell_RemoteService> service_;
};

TEST_F(WebPagesTest, PagesByName) {
  // The head alone is also the whole reply for a page name that is not known, so it serves both
  // comparisons below.
  const RawByteString head = WrapStatusPage(WebPageTitle());
  // Without the service object the main page has only its last part.
  TWebResponse main = Get("/");
  EXPECT_EQ(main.Status, 200);
  EXPECT_EQ(main.ContentType, "text/html");
  EXPECT_EQ(main.ContentDisposition, "inline");
  EXPECT_EQ(main.Body.substr(0, head.size()), head);
  EXPECT_EQ(main.Body.find("<form"), RawByteString::npos);
  EXPECT_NE(main.Body.find("Additional Information"), RawByteString::npos);
  // The link carries the page's token (the request named no Host).
  EXPECT_NE(main.Body.find("<a HREF=\"terminate.php?token=" + WebPageToken("") + "\">"),
            RawByteString::npos);

  // Page names are matched in full and with their case: a known name in a subfolder or with a
  // capital letter counts as unknown.
  EXPECT_EQ(Get("/nothing.php").Body, head);
  EXPECT_EQ(Get("/sub/status.php").Body, head);
  EXPECT_EQ(Get("/Status.php").Body, head);
  // A lone backslash is taken for the main page. The comparison stops before the temporary path,
  // because the memory figures further down may differ between two requests.
  const RawByteString backslash = Get("\\").Body;
  EXPECT_EQ(backslash.substr(0, main.Body.find("Temp Path")),
            main.Body.substr(0, main.Body.find("Temp Path")));

  // The port is 0 because this server was never started; the reply is made without any socket.
  EXPECT_EQ(Get("/status.php").Body,
            "Remote Service running and accessible via port 0. Using configuration file " +
                settings_file_ + ".");

  const TWebResponse report = Get("/threadreport.php");
  // The report is plain text turned into one line with break tags and, unlike the main page, it
  // comes without the page head: the 15 characters compared are the length of the doctype.
  EXPECT_EQ(report.Body.find('\n'), RawByteString::npos);
  EXPECT_NE(report.Body.find("<br>"), RawByteString::npos);
  EXPECT_NE(report.Body.substr(0, 15), "<!DOCTYPE html>");

  // Comes last, since it marks the application as terminated for the rest of the test.
  const TWebResponse stop = Get("/terminate.php");
  EXPECT_EQ(stop.Body, "Remote Service stopped.");
  EXPECT_TRUE(app_.Terminated());
}

// Puts markup into both folder lists and the log, then checks twice: the raw tags must be absent
// and the escaped texts must be in their places. The first check alone would also pass if the
// texts were left out.
TEST_F(WebPagesTest, MainPageEscapesEveryText) {
  MakeService();
  service_->WatchChecksumFolders().SetTextStr("/data/<b>one</b>\n/data/two&three\n");
  // Tries to end the text area early, which would turn the rest of the folder name into live
  // markup.
  service_->WatchFolders().SetTextStr("/in/</textarea><script>x()</script>\n");
  service_->AddToActivityLog("Processing request: /data/<img src=x onerror=alert(1)>");
  const RawByteString page = Get("/").Body;
  EXPECT_EQ(page.find("<b>one"), RawByteString::npos);
  EXPECT_EQ(page.find("<script>"), RawByteString::npos);
  EXPECT_EQ(page.find("<img"), RawByteString::npos);
  EXPECT_NE(page.find("<textarea name=\"watchchecksumfolders\" rows=\"6\" cols=\"130\">"
                      "/data/&lt;b&gt;one&lt;/b&gt;\n/data/two&amp;three\n</textarea>"),
            RawByteString::npos);
  EXPECT_NE(page.find("/in/&lt;/textarea&gt;&lt;script&gt;"), RawByteString::npos);
  EXPECT_NE(page.find("Processing request: /data/&lt;img src=x onerror=alert(1)&gt;<br>"),
            RawByteString::npos);
  // The summary names the first request folder.
  EXPECT_NE(page.find("Lister/Checksummer Tasks Running: 0. Watching /data/&lt;b&gt;one&lt;/b&gt;/"
                      "Vantorell.*request*$$* etc.<br><br>Config File: " +
                      settings_file_),
            RawByteString::npos);
  // Nothing has been changed in the settings, so these are the starting values: 5 listing threads,
  // 3 checksum threads and 28800 minutes, which is 20 days.
  EXPECT_NE(page.find("name=\"maxlistingthreads\" size=\"3\" value=\"5\">"), RawByteString::npos);
  EXPECT_NE(page.find("name=\"maxchecksummingthreads\" size=\"3\" value=\"3\">"),
            RawByteString::npos);
  EXPECT_NE(page.find("name=\"DeleteListingFilesOlderThanMinutes\" size=\"3\" value=\"28800\">"),
            RawByteString::npos);
}

// The main page byte for byte, composed here from the texts it shows: the
// page is built in one buffer with bulk copies, and must not change a byte.
TEST_F(WebPagesTest, MainPageIsExactlyItsPiecesInOrder) {
  MakeService();
  service_->WatchChecksumFolders().SetTextStr("/data/<b>one</b>\n/data/two&three\n");
  service_->WatchFolders().SetTextStr("/in/'q'\r\n/in/\"x\"\n");
  // The log text has all three kinds of line end and characters to escape between them.
  service_->AddToActivityLog("first <line>\r\nsecond & third\rfourth\n");
  // A long run with nothing to escape, followed by one quote at its very end: a bulk copy that
  // lost its tail or its last replacement would show here.
  service_->AddToActivityLog(RawByteString(3000, 'x') + "'");
  const RawByteString page = Get("/").Body;

  // Escaping has to come first. The other way round, the brackets of the break tags would be
  // escaped too and show up as text.
  auto lines = [](const RawByteString& t) { return LineBreaksToBr(HtmlEscape(t)); };
  auto heading = [](const char* title) {
    return RawByteString(
               "<table style=\"width:1000px\"><tr><th style=\"width:1000px;text-align:left\">") +
           title + "</th></tr></table><br>";
  };
  const auto options = ServiceOptions();
  // Get names no Host, so the page carries the token made for the empty name.
  const RawByteString token = WebPageToken("");
  RawByteString want = WrapStatusPage(WebPageTitle());
  want += HtmlEscape(service_->LastTaskSummary()) + "<br><br>";
  want += "Config File: " + HtmlEscape(GetXmlRegistryFileName()) + "<br><br>";
  want += heading("Configuration");
  want += "<form action=\"/submit.php\" method=\"post\">";
  want += "<input type=\"hidden\" name=\"token\" value=\"" + token + "\">";
  want += "Folders to watch for listing, checksum, or copying and general requests:<br>";
  want += "<i>(for example: /volume1/yoursharename)</i><br>";
  want += "<textarea name=\"watchchecksumfolders\" rows=\"6\" cols=\"130\">";
  // Text areas keep their line ends as they are and are just escaped, since the browser shows them
  // as lines. The log further down is ordinary page text and gets break tags.
  want += HtmlEscape(service_->WatchChecksumFolders().GetTextStr());
  want += "</textarea><br><br>";
  want += "Folders to watch for incoming Zip or Vx Packages to unpack:<br>";
  want += "<textarea name=\"watchfolders\" rows=\"6\" cols=\"130\">";
  want += HtmlEscape(service_->WatchFolders().GetTextStr());
  want += "</textarea><br><br>";
  want += "Maximum threads per listing: <input type=\"text\" name=\"maxlistingthreads\" "
          "size=\"3\" value=\"" + std::to_string(options->RemSrvScanningThreads) + "\"><br><br>";
  want += "Maximum threads for checksumming: <input type=\"text\" "
          "name=\"maxchecksummingthreads\" size=\"3\" value=\"" +
          std::to_string(options->MaxParallelMD5s) + "\"><br><br>";
  want += "Delete left-over listing files older than: <input type=\"text\" "
          "name=\"DeleteListingFilesOlderThanMinutes\" size=\"3\" value=\"" +
          std::to_string(options->DeleteListingFilesOlderThanMinutes) + "\"> minutes<br><br>";
  want += "<input type=\"submit\" value=\"Save Changes\"></form><br><br>";
  want += heading("Activity Log");
  want += lines(service_->ActivityLog().GetTextStr()) + "<br><br>";
  want += heading("Additional Information");
  want += "Temp Path: " + HtmlEscape(Utf8Encode(GetTempPath())) + "<br>";
  want += "Command Line: " + HtmlEscape(CommandLineText()) + "<br><br>";
  // The memory figures are measured at run time: taken from the page.
  const size_t memory = page.find("Allocated Memory: ");
  // Without this stop, a page that lacks the figures would make substr throw for a start position
  // beyond the end.
  ASSERT_NE(memory, RawByteString::npos);
  // Copies from the label up to the next break tag. The figures themselves are therefore not
  // tested, but their place and what follows them are.
  want += page.substr(memory, page.find("<br>", memory) - memory) + "<br><br><br>";
  want += "<a HREF=\"threadreport.php\">Click here to see the Vantorell Remote Service thread "
          "report</a>.<br><br><br>";
  want += "<a HREF=\"terminate.php?token=" + token +
          "\">Click here to terminate the Remote Service process</a>.<br><br>";
  EXPECT_EQ(page, want);
}

// The main page is kept between requests and built again when what it
// shows has changed: each change below must reach the next page, whatever
// was kept before it (a kept page that misses one shows old facts).
TEST_F(WebPagesTest, EveryChangeReachesTheKeptMainPage) {
  // Asks the server directly and not through Get, because Get copies the text and gives up the
  // shared body, whose identity matters here. The check inside is an EXPECT, as gtest's ASSERT
  // cannot be used in a function that returns a value.
  const auto page_for = [&](const RawByteString& host = RawByteString()) {
    TWebRequest request;
    request.Method = "GET";
    request.Document = "/";
    request.PeerAddress = "127.0.0.1";
    request.PeerIsLoopback = true;
    if (!host.empty()) request.Headers = {{"Host", host}};
    TWebResponse response;
    server_.CommandGet(request, response);
    EXPECT_TRUE(response.SharedBody);
    return response.SharedBody;
  };
  // No service object: the last part only; then one is made.
  EXPECT_EQ(page_for()->find("<form"), RawByteString::npos);
  // The page without a form has just been kept, so making the service is itself a change that must
  // replace it.
  MakeService();
  ASSERT_NE(page_for()->find("<form"), RawByteString::npos);

  // Nothing changed: the same bytes, not built again.
  const auto kept = page_for();
  // Compares the shared pointers and not the texts: a page built again with equal content would
  // fail. Holding the first one in a variable keeps its memory in use, so a new page cannot turn
  // up at the same address.
  EXPECT_EQ(page_for(), kept);

  const UnicodeString temp_before = GetConfiguredTempFolder();
  std::vector<RawByteString> argv_before;
  // Runs up to and including the count, because index 0 is the program itself and is not counted.
  for (int i = 0; i <= RtlParamCount(); ++i) argv_before.push_back(ParamStr(i));
  // Input names the row in a failure, Change alters one thing that the page shows, and Shows is
  // the text that the next page must contain.
  struct TCase {
    const char* Input;
    std::function<void()> Change;
    RawByteString Shows;
  };
  // A variable of its own because the row for the settings file uses it twice, in the change and
  // in the expected text, and the change refers to it when it runs later.
  const RawByteString other_settings = dir_ / "other.xml";
  // The rows run in order and build on each other. The folder inserted in the second row is the
  // one that the summary names when the listing figures go back to zero, and the stop flag stays
  // set for the rows after it. Moving a row can therefore change what others have to expect.
  const std::vector<TCase> cases = {
      {"request folders", [&] { service_->WatchChecksumFolders().SetTextStr("/req/changed\n"); },
       "cols=\"130\">/req/changed\n</textarea>"},
      {"first request folder in the summary",
       [&] { service_->WatchChecksumFolders().Insert(0, "/req/first"); },
       "Running: 0. Watching /req/first/Vantorell.*request*$$* etc.<br>"},
      {"package folders", [&] { service_->WatchFolders().SetTextStr("/pkg/changed\n"); },
       "cols=\"130\">/pkg/changed\n</textarea>"},
      {"activity log", [&] { service_->AddToActivityLog("a line of its own"); },
       ": a line of its own<br>"},
      {"listing threads",
       [&] {
         // Copies the options in force, changes one field and puts the copy in place, so the
         // changes of earlier rows stay.
         TRemoteServiceOptions o = *ServiceOptions();
         o.RemSrvScanningThreads = 7;
         SetServiceOptions(o);
       },
       "name=\"maxlistingthreads\" size=\"3\" value=\"7\">"},
      {"checksum threads",
       [&] {
         TRemoteServiceOptions o = *ServiceOptions();
         o.MaxParallelMD5s = 6;
         SetServiceOptions(o);
       },
       "name=\"maxchecksummingthreads\" size=\"3\" value=\"6\">"},
      {"listing age",
       [&] {
         TRemoteServiceOptions o = *ServiceOptions();
         o.DeleteListingFilesOlderThanMinutes = 99;
         SetServiceOptions(o);
       },
       "name=\"DeleteListingFilesOlderThanMinutes\" size=\"3\" value=\"99\">"},
      {"settings file", [&] { SetXmlRegistryFileName(other_settings); },
       "Config File: " + other_settings + "<br>"},
      {"listing figures", [&] { ListingWalksRunning.store(1); },
       "Listing threads: 1, zipping: 0, folders found: 0, files: 0<br>"},
      {"listing figures back", [&] { ListingWalksRunning.store(0); },
       "Running: 0. Watching /req/first/"},
      {"error of the request scan", [&] { service_->LastFindResult.store(5); },
       "etc. " + HtmlEscape(FormatErrorCodeText(5)) + "<br>"},
      {"service stopping", [&] { ServiceStopping.store(true); }, "STOPPING | Tasks Running: 0."},
      {"temporary folder", [&] { SetConfiguredTempFolder(u"/tmp/changed-temp"); },
       "Temp Path: /tmp/changed-temp<br>"},
      {"command line", [&] { SetCommandLineForTesting({"/usr/bin/prog", "with blank", "<x>"}); },
       "Command Line: /usr/bin/prog &quot;with blank&quot; &lt;x&gt;<br>"},
  };
  for (const TCase& c : cases) {
    // Without this request there might be no kept page from just before the change, and a change
    // that the server fails to notice could pass unseen.
    page_for();  // kept as it was before the change
    c.Change();
    const auto page = page_for();
    // Searches for the new text alone; on failure the whole page is printed, because the cause may
    // be anywhere in it.
    EXPECT_NE(page->find(c.Shows), RawByteString::npos) << c.Input << ":\n" << *page;
  }
  // Puts back what later tests in this process would otherwise inherit. The settings file name is
  // still the other one and is used again further down.
  ServiceStopping.store(false);
  service_->LastFindResult.store(0);
  SetConfiguredTempFolder(temp_before);
  SetCommandLineForTesting(argv_before);

  // The page of another Host carries that Host's token.
  const auto elsewhere = page_for("box.example:8949");
  EXPECT_NE(elsewhere->find("value=\"" + WebPageToken("box.example:8949") + "\""),
            RawByteString::npos);
  // Asking without a Host again after the other one shows that a kept page is not handed out with
  // the token of another Host.
  EXPECT_NE(page_for()->find("value=\"" + WebPageToken("") + "\""), RawByteString::npos);

  // A new service object has lists of its own, even at the same address.
  service_.reset();
  // Removing the service is noticed as well: the form goes away instead of being served from the
  // kept page.
  EXPECT_EQ(page_for()->find("<form"), RawByteString::npos);
  MakeService();
  const auto fresh = page_for();
  // The folders and the log line were set in the old object and must be gone. Telling services
  // apart by their address would not do, as the new one may be placed where the old one was.
  EXPECT_EQ(fresh->find("/req/changed"), RawByteString::npos);
  EXPECT_EQ(fresh->find("a line of its own"), RawByteString::npos);

  // The status line follows the settings file too.
  TWebResponse status = Get("/status.php");
  SetXmlRegistryFileName(settings_file_);
  EXPECT_EQ(Get("/status.php").Body,
            "Remote Service running and accessible via port 0. Using configuration file " +
                settings_file_ + ".");
  // The first reply was made while the other file was in force. The difference proves that the
  // line follows the name and is not a fixed text.
  EXPECT_NE(status.Body, Get("/status.php").Body);
}

// Follows one submitted form to each place that it has to reach: the reply, the options in force,
// the lists of the running service and the file on disk.
TEST_F(WebPagesTest, SubmitAppliesClampsAndSavesTheFile) {
  MakeService();
  // The folders are separated by CR LF, as browsers send the lines of a text area. The three
  // numbers are too large, too small and no number at all.
  const TWebResponse reply = Get("/submit.php", {{"watchfolders", "/in/a\r\n/in/<b>"},
                                                 {"watchchecksumfolders", "/req/x"},
                                                 {"maxlistingthreads", "50"},
                                                 {"maxchecksummingthreads", "0"},
                                                 {"DeleteListingFilesOlderThanMinutes", "abc"}});
  // The folder names are shown escaped. Each list ends with a line end of its own, which gives one
  // break tag before the two that close the section.
  EXPECT_EQ(reply.Body,
            "<b>Configuration Saved.</b><br><br>Folders to watch for incoming Zip or Vx Packages "
            "to unpack:<br>/in/a<br>/in/&lt;b&gt;<br><br><br>Folders to watch for listing or "
            "checksum requests:<br>/req/x<br><br><br><a HREF=\"/\">Click here to go back to the "
            "main configuration page</a>.<br><br>");
  // In effect at once, clamped as a read of the file would clamp them.
  const auto o = ServiceOptions();
  // 50 is brought down to the upper limit of 10, and 0 in the next line is raised to the lower
  // limit of 1.
  EXPECT_EQ(o->RemSrvScanningThreads, 10);
  EXPECT_EQ(o->MaxParallelMD5s, 1);
  // A text that is no number gives 2880 minutes, two days. This is not the 28800 that the main
  // page shows for untouched settings, so the two must not be taken for one constant.
  EXPECT_EQ(o->DeleteListingFilesOlderThanMinutes, 2880);
  // The CR LF between the folders has become a plain LF, and the last folder has a line end as
  // well.
  EXPECT_EQ(A(o->WatchFoldersForZIPPackages), "/in/a\n/in/<b>\n");
  EXPECT_EQ(service_->WatchChecksumFolders().GetTextStr(), "/req/x\n");
  // Reads the file itself and not the options, to show that the clamped numbers were saved and not
  // the ones typed in.
  const std::string file = ReadFile(settings_file_);
  EXPECT_NE(file.find("<Value Name=\"RemSrvScanningThreads\" Type=\"1\">10</Value>"),
            std::string::npos);
  EXPECT_NE(file.find("<Value Name=\"MaxParallelMD5s\" Type=\"1\">1</Value>"), std::string::npos);
  EXPECT_NE(file.find("<Value Name=\"WatchFoldersForChecksumming\" Type=\"2\">/req/x"),
            std::string::npos);

  // A value that is no number gives the default.
  Get("/submit.php", {{"maxlistingthreads", "abc"}, {"maxchecksummingthreads", "-2"}});
  // The text without a number gives the default of 5. The -2 beside it is a valid number and is
  // therefore clamped to 1 instead of being replaced by the default.
  EXPECT_EQ(ServiceOptions()->RemSrvScanningThreads, 5);
  EXPECT_EQ(ServiceOptions()->MaxParallelMD5s, 1);
}

TEST_F(WebPagesTest, SubmitSaysWhenTheFileWasNotSaved) {
  MakeService();
  // A settings path below a plain file cannot be written, not even by root.
  dir_.Write("plain", "x");
  // Changed after the service was made, so that just the saving meets the unusable path.
  SetXmlRegistryFileName(dir_ / "plain/settings.xml");
  const TWebResponse reply = Get("/submit.php", {{"watchfolders", "/in"}});
  EXPECT_EQ(reply.Body.find("Configuration Saved."), RawByteString::npos);
  // The 28 characters are the opening tag and the words up to the blank after the colon; the
  // reason follows them.
  EXPECT_EQ(reply.Body.substr(0, 28), "<b>Configuration Not Saved: ");
  // The reason: the new file could not be made beside the old one.
  EXPECT_NE(reply.Body.find("Cannot create file"), RawByteString::npos) << reply.Body;
  // The new folders are in effect although the file was not written: a failed save is reported but
  // does not undo the change in the running service.
  EXPECT_EQ(service_->WatchFolders().GetTextStr(), "/in\n");
}

// Sends one and the same remote request three times while the circumstances change: no password
// set gives 403, a password set gives 401, and the right credentials give 200. The application
// must still be running after the first two.
TEST_F(WebPagesTest, RefusedRequestsGetAShortReply) {
  TWebRequest request;
  request.Method = "GET";
  request.Document = "/terminate.php";
  request.PeerAddress = "192.0.2.9";
  request.Headers = {{"Host", "192.0.2.1:8949"}};
  TWebResponse response;
  server_.CommandGet(request, response);
  EXPECT_EQ(response.Status, 403);
  EXPECT_EQ(response.Body.find("<!DOCTYPE"), RawByteString::npos);
  EXPECT_FALSE(app_.Terminated());

  TRemoteServiceOptions o = *ServiceOptions();
  o.WebAdminPassword = TPasswordString::FromString("pw");
  SetServiceOptions(o);
  // Starts with an empty reply, since status and headers of the previous one could otherwise be
  // mistaken for those of this request.
  response = TWebResponse();
  server_.CommandGet(request, response);
  EXPECT_EQ(response.Status, 401);
  // Exactly one header: a request without credentials is asked for them and is not told to wait.
  ASSERT_EQ(response.Headers.size(), 1u);
  EXPECT_EQ(response.Headers[0].first, "WWW-Authenticate");
  EXPECT_FALSE(app_.Terminated());

  // Accepted right after the 401, because a request that brought no password is not counted as a
  // wrong guess. The request has no browser's agent text and so needs no token.
  request.Headers.emplace_back("Authorization", "Basic " + Base64Encode("admin:pw"));
  response = TWebResponse();
  server_.CommandGet(request, response);
  EXPECT_EQ(response.Status, 200);
  EXPECT_TRUE(app_.Terminated());
}

// Uses real connections, made by a program running as another user, so that the server has to find
// out the owner of the client itself instead of reading a PeerUid set by the test.
TEST_F(WebPagesTest, AnotherLocalUserCanReadButNotChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\"";
  // Copied at once, because getpwnam returns a pointer to storage that a later look-up may
  // overwrite.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  MakeService();
  // Serves two checks: the other user can see this folder on the main page, and it is still there
  // after the attempts to replace it.
  service_->WatchFolders().SetTextStr("/kept\n");
  TWebStatusServ server;
  // Port 0 lets the system pick a free one, so the real number has to be asked for after the
  // start.
  server.Start(0, 0, true);
  ASSERT_TRUE(server.Active());
  const int port = server.Port();
  // Each request as nobody, by curl: its reply body and then its status.
  const auto as_nobody = [&](const std::string& path, const std::string& form = "") {
    // The -q has to be the first option, or curl would read the user's configuration file. The
    // last option adds a line with the status after the body, and the time limit keeps a server
    // that does not answer from holding up the test.
    std::vector<std::string> argv = {"curl", "-q", "-s", "--max-time", "20", "-w", "\n%{http_code}"};
    // Data makes curl send a POST; without it the request is a GET.
    if (!form.empty()) argv.insert(argv.end(), {"--data", form});
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    std::string said;
    const int code = test::RunProgramAs(uid, gid, argv, &said);
    EXPECT_EQ(code, 0) << "curl " << path;
    return said;
  };
  // The body may have line ends of its own, so the status is what follows the last one.
  const auto status_of = [](const std::string& said) { return said.substr(said.rfind('\n') + 1); };
  EXPECT_EQ(status_of(as_nobody("/status.php")), "200");
  const std::string main = as_nobody("/");
  EXPECT_EQ(status_of(main), "200");
  EXPECT_NE(main.find("/kept"), std::string::npos);
  EXPECT_EQ(status_of(as_nobody("/terminate.php")), "403");
  EXPECT_EQ(status_of(as_nobody("/submit.php", "watchfolders=%2Fevil")), "403");
  // The same change put into the address is a GET, which the submit page refuses for its method;
  // as a POST in the line before, it was refused for its sender.
  EXPECT_EQ(status_of(as_nobody("/submit.php?watchfolders=%2Fevil")), "405");
  EXPECT_FALSE(app_.Terminated());
  EXPECT_EQ(service_->WatchFolders().GetTextStr(), "/kept\n");
  // The service's own user may change it.
  EXPECT_EQ(test::HttpPostForm(port, "/submit.php", "watchfolders=%2Fnew").status, 200);
  // The accepted change shows that the refusals above were due to the user and not to a server
  // that takes no changes at all.
  EXPECT_EQ(service_->WatchFolders().GetTextStr(), "/new\n");
  EXPECT_EQ(test::HttpGet(port, "/terminate.php").status, 200);
  EXPECT_TRUE(app_.Terminated());
  server.Stop();
}

TEST_F(WebPagesTest, PortWalkSkipsPortsInUse) {
  // Two ports taken by other programs: the server takes the next lower one.
  int fds[2];
  // 0 stands for no pair found yet and also ends the search once it is replaced.
  int base = 0;
  for (int attempt = 0; attempt < 20 && base == 0; ++attempt) {
    // Gives ports from 42000 to 49999. With process id 1000 the first try is 49000 and the next
    // 49013; a step of 13 keeps the pairs apart, and the process id lets test runs side by side
    // start at different ports.
    const int candidate = 42000 + (getpid() * 7 + attempt * 13) % 8000;
    int taken = 0;
    for (int i = 0; i < 2; ++i) {
      fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      // The pair is the candidate and the port just below it, since the server searches downwards.
      a.sin_port = htons(static_cast<uint16_t>(candidate - i));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
          ::listen(fds[i], 1) == 0) {
        ++taken;
      }
    }
    // Both sockets stay open when the pair was taken, because they must hold the ports while the
    // server starts. A half-taken pair is closed before the next try.
    if (taken == 2) {
      base = candidate;
    } else {
      ::close(fds[0]);
      ::close(fds[1]);
    }
  }
  ASSERT_NE(base, 0);
  TWebStatusServ server;
  // Searches from base down to base - 10. With base 49000, ports 49000 and 48999 are in use, so
  // the result has to lie between 48998 and 48990; it need not be the highest of these, as other
  // programs may hold some.
  server.Start(base, base - 10, true);
  EXPECT_TRUE(server.Active());
  EXPECT_LE(server.Port(), base - 2);
  EXPECT_GE(server.Port(), base - 10);
  const test::HttpReply status = test::HttpGet(server.Port(), "/status.php");
  // The 54 characters are 47 of text, five digits of the port, and the full stop and blank after
  // it. The sum holds because each port in the range used here has five digits.
  EXPECT_EQ(status.body.substr(0, 54), "Remote Service running and accessible via port " +
                                           std::to_string(server.Port()) + ". ");
  server.Stop();
  ::close(fds[0]);
  ::close(fds[1]);

  // No free port at all: the server stays inactive.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is left at zero, so bind takes any free one and getsockname has to tell which it was.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // Goes in as the size of the buffer and comes back as the size of the address written to it.
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  TWebStatusServ none;
  // First and last port are the same, so the search has a single port to try, and that one is in
  // use. Start returns normally, and a caller learns of the failure from Active.
  none.Start(ntohs(a.sin_port), ntohs(a.sin_port), true);
  EXPECT_FALSE(none.Active());
  ::close(fd);
}

}  // namespace
}  // namespace vantorell
