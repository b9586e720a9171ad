#include "service/web_status.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>

#include "foundation/application.h"
#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "foundation/environment.h"
#include "foundation/exceptions.h"
#include "foundation/main_thread_queue.h"
#include "foundation/process.h"
#include "foundation/thread_report.h"
#include "service/remote_service.h"
#include "service/service_settings.h"
#include "settings/registry.h"
#include "system/host_utils.h"
#include "system/pipe_server.h"
#include "system/size_texts.h"

namespace vantorell {

namespace {

std::unique_ptr<TWebStatusServ> g_server;

// A line for the console and the activity log (the console alone without
// the service object).
void LogLine(const RawByteString& text) {
  if (TVantorell_RemoteService* service = ServiceInstance.load(std::memory_order_acquire)) {
    service->SetStatus(1, text, true, true);
  } else {
    WriteConsoleLine(text);
  }
}

constexpr const char* kStyleBlock =
    "</title><meta charset=\"UTF-8\"><style>* { font-family: Arial, Helvetica, sans-serif; }"
    "table, th, td { border: 1px solid lightgray; border-collapse: collapse; }"
    "th { background-color: #e0e9f5; color: black; }"
    "tr:nth-child(even){background-color: #f2f2f2}</style></head><body>"
    "<table style=\"width:1000px\"><tr><th style=\"width:1000px;text-align:left\">";

// Appends Text to Out with & < > " ' as character references and, with
// LineBreaks, every CR LF, LF and CR as "<br>" (escaping makes no line
// breaks, so one pass gives what escaping and then replacing them gives).
// Runs of plain characters are copied whole: the main page is mostly such
// runs, and it is built for every request.
void AppendHtml(RawByteString& out, std::string_view text, bool line_breaks) {
  static const std::array<uint8_t, 256> kSpecial = [] {
    std::array<uint8_t, 256> t{};
    for (const unsigned char c : {'&', '<', '>', '"', '\''}) t[c] = 1;
    t['\r'] = t['\n'] = 2;
    return t;
  }();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    while (run < n && (kSpecial[static_cast<unsigned char>(text[run])] == 0 ||
                       (!line_breaks && kSpecial[static_cast<unsigned char>(text[run])] == 2))) {
      ++run;
    }
    out.append(text.data() + i, run - i);
    if (run == n) break;
    switch (text[run]) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\r':
        out += "<br>";
        if (run + 1 < n && text[run + 1] == '\n') ++run;
        break;
      default:  // '\n'
        out += "<br>";
    }
    i = run + 1;
  }
}

void AppendSectionHeading(RawByteString& out, const char* title) {
  out += "<table style=\"width:1000px\"><tr><th style=\"width:1000px;text-align:left\">";
  out += title;
  out += "</th></tr></table><br>";
}

// The escaped text with its line breaks as "<br>".
RawByteString HtmlLines(std::string_view text) {
  RawByteString out;
  out.reserve(text.size() + text.size() / 8);
  AppendHtml(out, text, true);
  return out;
}

// The memory figures, measured at most once a second: measuring walks every
// heap arena under its lock, so one request measures while the others show
// the figures measured before. Each thread keeps a copy of the text with
// its stamp, which changes only when a measurement gives another text; so
// a request reads no shared text and takes no lock while the figures stand.
struct TMemoryFigures {
  RawByteString Text;
  uint64_t Stamp = 0;
};

const TMemoryFigures& MemoryFigures() {
  static std::mutex lock;  // guards text
  static std::mutex measuring;
  static std::atomic<int64_t> measured_at{-1};
  static std::atomic<uint64_t> stamp{0};
  static RawByteString text;
  thread_local TMemoryFigures seen;

  const auto measure = [&](int64_t now) {
    const RawByteString fresh =
        "Allocated Memory: " + SizeToText(GetAllocatedMemory(), true, kSizeAuto) +
        ", Used Memory: " + SizeToText(GetUsedMemory(), true, kSizeAuto);
    TRkLockGuard guard(lock);
    if (fresh != text || stamp.load(std::memory_order_relaxed) == 0) {
      text = fresh;
      stamp.fetch_add(1, std::memory_order_acq_rel);
    }
    measured_at.store(now, std::memory_order_release);
  };
  const int64_t now = static_cast<int64_t>(RkTickCount());
  const int64_t at = measured_at.load(std::memory_order_acquire);
  if (at < 0 || now - at >= 1000) {
    if (measuring.try_lock()) {
      TRkLockGuard guard(measuring, std::adopt_lock);
      const int64_t again = measured_at.load(std::memory_order_acquire);
      if (again < 0 || now - again >= 1000) measure(now);
    } else if (at < 0) {
      // The very first figures: wait for them.
      TRkLockGuard guard(measuring);
      if (measured_at.load(std::memory_order_acquire) < 0) measure(now);
    }
  }
  if (stamp.load(std::memory_order_acquire) != seen.Stamp) {
    TRkLockGuard guard(lock);
    seen.Text = text;
    seen.Stamp = stamp.load(std::memory_order_acquire);
  }
  return seen;
}

// Appends the main page's body to Body. Summary: the task summary that the
// page shows; Temp_path: the temporary folder (UTF-8); Memory: the memory
// figures.
void AppendMainPage(RawByteString& body, TVantorell_RemoteService* service,
                    const RawByteString& token, const RawByteString& summary,
                    const RawByteString& temp_path, const RawByteString& memory) {
  if (service != nullptr) {
    const auto options = ServiceOptions();
    const RawByteString log = service->ActivityLog().GetTextStr();
    // The fixed text of the page is about 2.5 KiB: one allocation.
    body.reserve(body.size() + 3072 + log.size() + log.size() / 8);
    AppendHtml(body, summary, false);
    body += "<br><br>Config File: ";
    AppendHtml(body, GetXmlRegistryFileName(), false);
    body += "<br><br>";
    AppendSectionHeading(body, "Configuration");
    body += "<form action=\"/submit.php\" method=\"post\">";
    // The page's own requests carry its token; another site's page cannot
    // read it.
    body += "<input type=\"hidden\" name=\"token\" value=\"";
    body += token;
    body += "\">";
    body += "Folders to watch for listing, checksum, or copying and general requests:<br>";
    body += "<i>(for example: /volume1/yoursharename)</i><br>";
    body += "<textarea name=\"watchchecksumfolders\" rows=\"6\" cols=\"130\">";
    AppendHtml(body, service->WatchChecksumFolders().GetTextStr(), false);
    body += "</textarea><br><br>";
    body += "Folders to watch for incoming Zip or Vx Packages to unpack:<br>";
    body += "<textarea name=\"watchfolders\" rows=\"6\" cols=\"130\">";
    AppendHtml(body, service->WatchFolders().GetTextStr(), false);
    body += "</textarea><br><br>";
    body +=
        "Maximum threads per listing: <input type=\"text\" name=\"maxlistingthreads\" "
        "size=\"3\" value=\"";
    body += std::to_string(options->RemSrvScanningThreads);
    body += "\"><br><br>";
    body +=
        "Maximum threads for checksumming: <input type=\"text\" "
        "name=\"maxchecksummingthreads\" size=\"3\" value=\"";
    body += std::to_string(options->MaxParallelMD5s);
    body += "\"><br><br>";
    body +=
        "Delete left-over listing files older than: <input type=\"text\" "
        "name=\"DeleteListingFilesOlderThanMinutes\" size=\"3\" value=\"";
    body += std::to_string(options->DeleteListingFilesOlderThanMinutes);
    body += "\"> minutes<br><br>";
    body += "<input type=\"submit\" value=\"Save Changes\">";
    body += "</form>";
    body += "<br><br>";
    AppendSectionHeading(body, "Activity Log");
    AppendHtml(body, log, true);
    body += "<br><br>";
  } else {
    body.reserve(body.size() + 1024);
  }
  AppendSectionHeading(body, "Additional Information");
  body += "Temp Path: ";
  AppendHtml(body, temp_path, false);
  body += "<br>Command Line: ";
  AppendHtml(body, CommandLineText(), false);
  body += "<br><br>";
  AppendHtml(body, memory, false);
  body += "<br><br><br>";
  body += "<a HREF=\"threadreport.php\">Click here to see the ";
  body += kProductTitle;
  body += " thread report</a>.<br><br><br>";
  body += "<a HREF=\"terminate.php?token=";
  body += token;
  body += "\">Click here to terminate the Remote Service process</a>.<br><br>";
}

// What the main page is made from, as far as it can change while the
// process runs: the stamps of the lists and texts, which change whenever
// what they stand for does, and the Host header. Two requests whose inputs
// are equal get the same bytes. The temporary folder is the configured
// one (without one, it comes from the environment, which the process does
// not change).
struct TMainPageInputs {
  TVantorell_RemoteService* Service = nullptr;
  uint64_t RequestFolders = 0;
  uint64_t PackageFolders = 0;
  uint64_t ActivityLog = 0;
  uint64_t Options = 0;
  uint64_t RegistryFileName = 0;
  uint64_t Summary = 0;
  uint64_t Memory = 0;
  uint64_t TempFolder = 0;
  uint64_t CommandLine = 0;

  bool operator==(const TMainPageInputs&) const = default;
};

// The main page of one request. Each server thread keeps the page it built
// last with its inputs and builds it again only when an input has changed:
// the stamps are read before the content they stand for, so a change that
// comes while the page is built shows in the next request's stamps.
std::shared_ptr<const RawByteString> MainPage(const RawByteString& head,
                                              TVantorell_RemoteService* service,
                                              const RawByteString& host_header) {
  thread_local TMainPageInputs kept_inputs;
  // The Host header as it came (the page's token is made from it).
  thread_local RawByteString kept_host;
  thread_local std::shared_ptr<const RawByteString> kept_page;

  TMainPageInputs inputs;
  inputs.Service = service;
  const RawByteString* summary = nullptr;
  if (service != nullptr) {
    inputs.RequestFolders = service->WatchChecksumFolders().ChangeStamp();
    inputs.PackageFolders = service->WatchFolders().ChangeStamp();
    inputs.ActivityLog = service->ActivityLog().ChangeStamp();
    inputs.Options = ServiceOptionsStamp();
    inputs.RegistryFileName = XmlRegistryFileNameStamp();
    // Asked for whatever is kept: it counts the running tasks, and goes to
    // the pipe clients when it changed.
    summary = &service->PageTaskSummary(&inputs.Summary);
  }
  const TMemoryFigures& memory = MemoryFigures();
  inputs.Memory = memory.Stamp;
  inputs.TempFolder = ConfiguredTempFolderStamp();
  inputs.CommandLine = CommandLineStamp();
  if (kept_page && inputs == kept_inputs && host_header == kept_host) return kept_page;

  CP("WebStatCG");
  auto page = std::make_shared<RawByteString>(head);
  try {
    AppendMainPage(*page, service, WebPageToken(host_header),
                   summary != nullptr ? *summary : RawByteString(), Utf8Encode(GetTempPath()),
                   memory.Text);
  } catch (const std::exception& e) {
    // The page as far as it got, and why it ends there; not kept.
    *page += "EXCPTION: " + HtmlEscape(ExceptionMessage(e));
    CP("WebStatCGX");
    return page;
  }
  kept_page = std::move(page);
  kept_inputs = inputs;
  kept_host = host_header;
  CP("WebStatCGX");
  return kept_page;
}

// The "status.php" line for Port, kept per thread like the main page.
// Pipe_problem: why the command pipe is missing ("" when it is not).
std::shared_ptr<const RawByteString> StatusLine(int port, const RawByteString& pipe_problem) {
  thread_local int kept_port = -1;
  thread_local uint64_t kept_stamp = 0;
  thread_local RawByteString kept_problem;
  thread_local std::shared_ptr<const RawByteString> kept_line;
  const uint64_t stamp = XmlRegistryFileNameStamp();
  if (kept_line && kept_port == port && kept_stamp == stamp && kept_problem == pipe_problem) {
    return kept_line;
  }
  RawByteString line = "Remote Service running and accessible via port " + std::to_string(port) +
                       ". " + "Using configuration file " + HtmlEscape(GetXmlRegistryFileName()) +
                       ".";
  if (!pipe_problem.empty()) line += " " + HtmlEscape(pipe_problem) + ".";
  kept_line = std::make_shared<const RawByteString>(std::move(line));
  kept_port = port;
  kept_stamp = stamp;
  kept_problem = pipe_problem;
  return kept_line;
}

RawByteString SubmitPage(const TWebRequest& request, TVantorell_RemoteService* service) {
  TRemoteServiceOptions options = *ServiceOptions();
  const RawByteString packages = request.Param("watchfolders");
  const RawByteString requests = request.Param("watchchecksumfolders");
  RawByteString package_list = packages;
  RawByteString request_list = requests;
  if (service != nullptr) {
    service->WatchFolders().SetTextStr(packages);
    service->WatchChecksumFolders().SetTextStr(requests);
    package_list = service->WatchFolders().GetTextStr();
    request_list = service->WatchChecksumFolders().GetTextStr();
  }
  options.WatchFoldersForZIPPackages = Utf8Decode(package_list);
  options.WatchFoldersForChecksumming = Utf8Decode(request_list);
  options.RemSrvScanningThreads = WebStrToIntDef(request.Param("maxlistingthreads"), 5);
  options.MaxParallelMD5s = WebStrToIntDef(request.Param("maxchecksummingthreads"), 5);
  options.DeleteListingFilesOlderThanMinutes =
      WebStrToIntDef(request.Param("DeleteListingFilesOlderThanMinutes"), 2880);
  // The form's numbers take effect at once: out-of-range ones would stop the
  // work they limit until the next restart.
  ClampServiceOptions(options);
  SetServiceOptions(options);

  RawByteString failure;
  try {
    if (!WriteSettings(options)) failure = "the settings key could not be opened or created";
  } catch (const std::exception& e) {
    failure = ExceptionMessage(e);
  }
  RawByteString body;
  if (failure.empty()) {
    body = "<b>Configuration Saved.</b><br><br>";
  } else {
    body = "<b>Configuration Not Saved: " + HtmlEscape(failure) +
           "</b><br>The changes are in effect until the service restarts.<br><br>";
  }
  body += "Folders to watch for incoming Zip or Vx Packages to unpack:<br>" +
          HtmlEscape(package_list) + "<br><br>" +
          "Folders to watch for listing or checksum requests:<br>" + HtmlEscape(request_list) +
          "<br><br>" +
          "<a HREF=\"/\">Click here to go back to the main configuration page</a>.<br><br>";
  return LineBreaksToBr(body);
}

}  // namespace

// ---- Page pieces ----

RawByteString WebPageTitle() {
  return RawByteString(kProductTitle) + " " + kProductVersion + ", Build " + kProductBuild;
}

RawByteString WrapStatusPage(const RawByteString& title) {
  const RawByteString t = HtmlEscape(title);
  return "<!DOCTYPE html><html><head><title>" + t + kStyleBlock + t + "</th></tr></table><br>";
}

RawByteString HtmlEscape(std::string_view text) {
  RawByteString out;
  out.reserve(text.size() + text.size() / 8);
  AppendHtml(out, text, false);
  return out;
}

RawByteString LineBreaksToBr(std::string_view text) {
  RawByteString out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t brk = text.find_first_of("\r\n", i);
    const size_t run_end = brk == std::string_view::npos ? text.size() : brk;
    out.append(text.data() + i, run_end - i);
    if (brk == std::string_view::npos) break;
    out += "<br>";
    i = brk + (text[brk] == '\r' && brk + 1 < text.size() && text[brk + 1] == '\n' ? 2 : 1);
  }
  return out;
}

int32_t WebStrToIntDef(const RawByteString& text, int32_t default_value) {
  // Blanks and tabs around the number are allowed.
  const size_t first = text.find_first_not_of(" \t");
  const RawByteString t = first == RawByteString::npos
                              ? RawByteString()
                              : text.substr(first, text.find_last_not_of(" \t") + 1 - first);
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
  if (i == t.size()) return default_value;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return default_value;
    v = v * 10 + (t[i] - '0');
    if (v > int64_t{INT32_MAX} + 1) return default_value;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return default_value;
  return static_cast<int32_t>(v);
}

// ---- Server ----

TWebStatusServ::TWebStatusServ(std::function<int64_t()> clock) : clock_(std::move(clock)) {}

TWebStatusServ::~TWebStatusServ() { Stop(); }

void TWebStatusServ::Start(int first_port, int lowest_port, bool loopback_only) {
  if (server_ && server_->Active()) return;
  server_ =
      std::make_unique<TRkHttpServer>([this](const TWebRequest& request, TWebResponse& response) {
        CommandGet(request, response);
      });
  int port = first_port;
  for (;;) {
    RawByteString error;
    if (server_->Bind(port, error, loopback_only)) {
      port_ = server_->Port();
      if (!server_->Start(&error)) {
        WriteConsoleLine("Vantorell Remote Service Web Status Server Cannot Start: " + error, true);
        return;
      }
      WriteConsoleLine(
          "Vantorell Remote Service Web Status Server Active on Port " + std::to_string(port_),
          true);
      return;
    }
    if (error.find("in use") != RawByteString::npos && port > lowest_port) {
      --port;
      continue;
    }
    WriteConsoleLine("Vantorell Remote Service Web Status Server Cannot Start: " + error, true);
    return;
  }
}

void TWebStatusServ::Stop() {
  if (!server_) return;
  try {
    server_->Stop();
  } catch (const std::exception& e) {
    WriteConsoleLine(
        "Vantorell Remote Service Web Status Server Stop Exception: " + ExceptionMessage(e), true);
  }
}

void TWebStatusServ::CommandGet(const TWebRequest& request, TWebResponse& response) {
  const RawByteString& doc = request.Document;
  const RawByteString page =
      doc.empty() || doc == "/" || doc == "\\" ? RawByteString() : doc.substr(1);
  response.Status = 200;
  response.ContentType = "text/html";
  response.ContentDisposition = "inline";

  const char* acting_method = ActingMethod(page);
  const bool changes_service = acting_method != nullptr;
  // Only the method of the page's own form or link acts; HEAD asks what GET
  // would answer and changes nothing.
  const bool head_only =
      changes_service && request.Method == "HEAD" && std::string_view(acting_method) == "GET";
  if (changes_service && request.Method != acting_method && !head_only) {
    response.Status = 405;
    response.Body = "Method Not Allowed.";
    response.Headers.emplace_back(
        "Allow", std::string_view(acting_method) == "GET" ? "GET, HEAD" : acting_method);
    return;
  }
  const int64_t now = clock_ ? clock_() : static_cast<int64_t>(GetTickCount64());
  const TWebAccessDecision access =
      changes_service
          ? DecideWebAccess(page, request, ServiceOptions()->WebAdminPassword, &guard_, now)
          : TWebAccessDecision();
  if (access.NowRefused) {
    LogLine("Web Status Server refuses the administration password from " +
            TSFTPLoginGuard::AddressKey(request.PeerAddress) + " for " +
            std::to_string(TSFTPLoginRules().RefuseMs / 1000) + " seconds: more than " +
            std::to_string(TSFTPLoginRules().BudgetPerMinute) + " wrong passwords within a minute");
  }
  if (access.Status != 0) {
    response.Status = access.Status;
    response.Body = HtmlEscape(access.Text);
    if (access.Challenge) {
      response.Headers.emplace_back("WWW-Authenticate",
                                    "Basic realm=\"Vantorell Remote Service\", charset=\"UTF-8\"");
    }
    if (access.RetryAfterSeconds > 0) {
      response.Headers.emplace_back("Retry-After", std::to_string(access.RetryAfterSeconds));
    }
    return;
  }

  // The same head for every page: made once.
  static const auto head = std::make_shared<const RawByteString>(WrapStatusPage(WebPageTitle()));
  // The kept pages are served many times a second and set no checkpoints
  // unless they are built again.
  const bool kept_page = page.empty() || page == "status.php";
  if (!kept_page) CP("WebStatCG");
  RawByteString body;
  try {
    TVantorell_RemoteService* service = ServiceInstance.load(std::memory_order_acquire);
    if (page.empty()) {
      response.SharedBody = MainPage(*head, service, request.Header("Host"));
    } else if (page == "submit.php") {
      body = SubmitPage(request, service);
    } else if (page == "threadreport.php") {
      body = HtmlLines(ThreadReport(true));
    } else if (page == "terminate.php") {
      TRkCustomApplication* app = Application.load(std::memory_order_acquire);
      if (app != nullptr && !head_only) {
        app->Terminate();
        WakeMainThread();
      }
      body = "Remote Service stopped.";
    } else if (page == "status.php") {
      TPipeServer* pipe = service != nullptr ? service->PipeServer() : nullptr;
      response.SharedBody = StatusLine(port_, pipe != nullptr ? pipe->ListenProblem() : "");
    } else {
      response.SharedBody = head;
    }
  } catch (const std::exception& e) {
    // Every page begins with the head until its own text replaces it.
    response.SharedBody.reset();
    body = *head + "EXCPTION: " + HtmlEscape(ExceptionMessage(e));
  }
  response.Body = std::move(body);
  if (!kept_page) CP("WebStatCGX");
}

void StartWebStatusServer() {
  if (g_server) return;
  g_server = std::make_unique<TWebStatusServ>();
  g_server->Start();
}

void StopWebStatusServer() {
  if (!g_server) return;
  g_server->Stop();
  try {
    g_server.reset();
  } catch (const std::exception& e) {
    WriteConsoleLine(
        "Vantorell Remote Service Web Status Server Freeing Exception: " + ExceptionMessage(e),
        true);
  }
}

TWebStatusServ* WebStatusServer() { return g_server.get(); }

void FinalizeWebStatus() {
  CP("WebStatSrv.fini");
  StopWebStatusServer();
  CP("WebStatSrv.finidone");
}

}  // namespace vantorell
