#pragma once
// The web status and configuration pages of the service:
//   "/"                 task summary, configuration form, activity log, facts
//   "submit.php"        the form's target: changes and saves the settings
//   "threadreport.php"  the thread report
//   "terminate.php"     stops the service
//   "status.php"        one line that the "status" command reads
// Any other page name gets the page head alone.
//
// "submit.php" and "terminate.php" change the service, so they are served
// only to a peer on the loopback network whose request names this machine
// as its Host (a loopback address, "localhost" or the machine's own name)
// and whose socket belongs to root or the service's own user (other local
// users are strangers, as on the command pipe), or to a peer whose request
// carries HTTP Basic credentials with the web
// administration password of the settings (none by default: other machines
// then get 403). A request that a browser made for a page of another site
// is refused in any case: its fetch metadata (Sec-Fetch-Site other than
// "same-origin" or "none"), its Origin or Referer naming another host, or,
// from any browser, a missing or wrong page token. The token comes with the
// main page's form and terminate link; it is made per process and per Host
// name, so a page that reaches the server under another name (DNS
// rebinding) holds no valid one. Clients that are no browser (curl, the
// program's own "stop") need no token. Every text that comes from outside
// or from the settings is HTML-escaped before line breaks become "<br>".
//
// One server object per process (WebStatusServer), started by the service
// start and stopped before the service object goes away, at the latest at
// module shut-down. Start and Stop: main thread; the pages are built on the
// server's threads, several at once.
#include <functional>
#include <memory>

#include "foundation/password_string.h"
#include "foundation/types.h"
#include "service/http_server.h"
#include "service/sftp_login_guard.h"

namespace vantorell {

inline constexpr int kWebStatusFirstPort = 8949;
inline constexpr int kWebStatusLowestPort = 8000;

class TWebStatusServ {
 public:
  // Clock: milliseconds for the password's guard (empty: the tick count).
  explicit TWebStatusServ(std::function<int64_t()> clock = {});
  ~TWebStatusServ();
  TWebStatusServ(const TWebStatusServ&) = delete;
  TWebStatusServ& operator=(const TWebStatusServ&) = delete;

  // Listens on the first free port from First down to Lowest (a port in use
  // moves one lower; any other error, or no free port, leaves the server
  // inactive with a "Cannot Start: " line). With LoopbackOnly it listens on
  // 127.0.0.1 alone (tests).
  void Start(int first_port = kWebStatusFirstPort, int lowest_port = kWebStatusLowestPort,
             bool loopback_only = false);
  void Stop();
  bool Active() const { return server_ && server_->Active(); }
  int Port() const { return port_; }

  // Answers one request.
  void CommandGet(const TWebRequest& request, TWebResponse& response);

 private:
  std::unique_ptr<TRkHttpServer> server_;
  int port_ = 0;
  std::function<int64_t()> clock_;
  // The web administration password's failures, by the SFTP log-ins' rules.
  TSFTPLoginGuard guard_{TSFTPLoginRules()};
};

// The process-wide server: created and started by the first call; a second
// call does nothing.
void StartWebStatusServer();
// Stops and frees it, when there is one.
void StopWebStatusServer();
TWebStatusServ* WebStatusServer();
// Module shut-down.
void FinalizeWebStatus();

// ---- Page pieces ----

// "Vantorell Remote Service 11.14.0, Build 10"
RawByteString WebPageTitle();
// The page head with Title (escaped).
RawByteString WrapStatusPage(const RawByteString& title);
// & < > " ' as character references.
RawByteString HtmlEscape(std::string_view text);
// Every CR LF, then every LF, then every CR becomes "<br>".
RawByteString LineBreaksToBr(std::string_view text);
// A whole decimal number in the signed 32-bit range (blanks around it
// allowed), else Default.
int32_t WebStrToIntDef(const RawByteString& text, int32_t default_value);

// ---- Access rule of the pages that change the service ----

struct TWebAccessDecision {
  // 0: served; else the reply status (401 or 403) with a one-line Text.
  int Status = 0;
  RawByteString Text;
  // Ask for Basic credentials (401).
  bool Challenge = false;
  // 429: the seconds until the password may be tried again.
  int64_t RetryAfterSeconds = 0;
  // This wrong password used up the address's budget: it is refused now.
  bool NowRefused = false;
};

// The page token for requests that name Host_header as their Host (32 hex
// digits).
RawByteString WebPageToken(const RawByteString& host_header);
// Whether a Host header names this machine (a loopback address,
// "localhost", the machine's own name), whatever the port.
bool HostNamesThisMachine(const RawByteString& host_header);

// Whether Page may be served for Request; AdminPassword empty: no peer off
// the loopback network may change anything. With a Guard, the password's
// failures count there at Now (milliseconds of the guard's clock): a client
// that must still wait gets 429, an address past its budget 403.
TWebAccessDecision DecideWebAccess(const RawByteString& page, const TWebRequest& request,
                                   const TPasswordString& admin_password,
                                   TSFTPLoginGuard* guard = nullptr, int64_t now = 0);

// The method with which a page that changes the service acts: the one its
// own form or link uses ("POST" for "submit.php", "GET" for
// "terminate.php"); null for the other pages. HEAD on "terminate.php" is
// answered like GET without acting; any other method gets 405.
const char* ActingMethod(const RawByteString& page);

}  // namespace vantorell
