// HTTP client: one request and reply exchange, the reply bodies and the
// cookies.
#include <algorithm>
#include <cerrno>
#include <vector>

#include "foundation/ansi_strings.h"
#include "foundation/base64.h"
#include "foundation/basic_stream.h"
#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "net/http_client.h"
#include "net/net_test_seam.h"

namespace vantorell {
namespace {

// The reply wait of a client that has none: the system's, or what a test
// program chose.
int32_t DefaultReplyTimeout() {
  // Both the function and the object it returns may be absent, and a value of 0 or less leaves the
  // default in force.
  if (NetSeam != nullptr) {
    if (const TNetSeam* seam = NetSeam()) {
      if (const int32_t ms = seam->DefaultReplyTimeoutMs.load(); ms > 0) return ms;
    }
  }
  return kDefaultReplyTimeout;
}

// Size of the pieces a body is read in: small enough that the kernel's copy
// stays in the processor's cache (a 256 KiB piece made reading a fast local
// download about twice as costly in system time).
constexpr int32_t kBodyPiece = 65536;

// A text without a blank comes back whole, so callers must be ready for the field name or protocol
// still being in front.
RawByteString TextAfterFirstBlank(const RawByteString& s) {
  const size_t blank = s.find(' ');
  return blank == RawByteString::npos ? s : s.substr(blank + 1);
}

// A decimal number of at most 18 digits and nothing else; -1 otherwise.
int64_t StrictDecimal(const RawByteString& s) {
  // Eighteen digits always fit into 64 bits, so the loop below needs no overflow check. Signs and
  // blanks inside the number are refused as well.
  if (s.empty() || s.size() > 18) return -1;
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Head lines joined where a line continues the one before it.
std::vector<RawByteString> JoinFoldedLines(TAnsiStringList& lines) {
  std::vector<RawByteString> result;
  const int32_t count = lines.GetCount();
  for (int32_t i = 0; i < count; ++i) {
    RawByteString line = lines.Get(i);
    // Tabs become blanks first, so that a line folded with a tab is recognised below just like one
    // folded with a blank.
    for (char& c : line) {
      if (c == '\t') c = ' ';
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // The last line is never joined, since it is normally the empty line that ends the head. "X-A:
    // one" followed by a line with a blank and "two" becomes "X-A: one two". Trailing blanks are
    // already gone, so a line of blanks only is empty and joins nothing.
    const bool continuation =
        i > 0 && i < count - 1 && !line.empty() && !result.empty() &&
        std::string_view(" \":=").find(line.front()) != std::string_view::npos;
    if (continuation) {
      result.back() += " " + TrimA(line);
    } else {
      result.push_back(std::move(line));
    }
  }
  return result;
}

bool StartsWithNoCase(const RawByteString& line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(line[i])) !=
        std::toupper(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Wipes a text and its copy in the list when the exchange ends.
struct TWipeOnExit {
  // Holds pointers only, so the object must be declared after the strings it wipes; it is then
  // destroyed before them.
  std::vector<RawByteString*> texts;
  ~TWipeOnExit() {
    for (RawByteString* t : texts) WipeString(*t);
  }
};

}  // namespace

// Also called by HTTPMethod between sending and receiving, while that method already holds
// ExclusiveUse, so the same thread must be able to enter it twice. The guard leaves it again when
// the missing document raises.
void THttpClient::Clear(bool /*clear_send*/, bool clear_receive) {
  ExclusiveUse.Enter("THttpClient.Clear");
  struct TLeave {
    TRkExclusiveUse& use;
    ~TLeave() { use.Leave(); }
  } leave{ExclusiveUse};
  CP("HT.Clear");
  RangeStart = 0;
  RangeEnd = 0;
  if (clear_receive) {
    if (RcvDocument == nullptr) throw EHttpClientException("HTTP: No Receive Document Specified.");
    RcvDocument->SetSize(0);
  }
  Headers->Clear(true);
  MimeType = "text/html";
  CP("HT.ClearX");
}

// Compares the start of each line without regard to case. The caller decides how exact the match
// is: "Host:" with the colon matches that field alone, "Range" without it also matches longer
// names that begin so.
bool THttpClient::HeaderExists(const RawByteString& prefix) {
  const RawByteString upper = UpperCaseA(prefix);
  const int32_t count = Headers->GetCount();
  for (int32_t i = 0; i < count; ++i) {
    if (UpperCaseA(Headers->Get(i)).compare(0, upper.size(), upper) == 0) return true;
  }
  return false;
}

// The empty last line that BuildRequestHead makes sure of turns into the second CRLF here, which
// ends the head.
RawByteString THttpClient::PrepareHeaders() {
  RawByteString text;
  const int32_t count = Headers->GetCount();
  for (int32_t i = 0; i < count; ++i) {
    text += Headers->Get(i);
    text += "\r\n";
  }
  return text;
}

// "HTTP/1.1 404 Not Found" gives code 404 and text "Not Found"; "HTTP/1.1 200" gives 200 and an
// empty text.
void THttpClient::DecodeStatus(const RawByteString& line) {
  const RawByteString s = TrimA(TextAfterFirstBlank(line));
  const size_t blank = s.find(' ');
  const RawByteString code = TrimA(blank == RawByteString::npos ? s : s.substr(0, blank));
  // Nine digits at most, so that the value fits into 32 bits. A code that is no number becomes 0,
  // which matches no status the callers look for.
  const int64_t value = code.size() <= 9 ? StrictDecimal(code) : -1;
  ResultCode = value < 0 ? 0 : static_cast<int32_t>(value);
  ResultString = blank == RawByteString::npos ? RawByteString() : TrimA(s.substr(blank + 1));
}

void THttpClient::StartReplyTimer() {
  // The default is stored in Timeout itself, so it stays in force for later exchanges and in the
  // error text.
  if (Timeout <= 0) Timeout = DefaultReplyTimeout();
  ReplyDeadline = static_cast<int64_t>(RkTickCount()) + Timeout;
  // Every receive of the reply ends by then, also one that keeps getting a
  // byte at a time.
  if (FSock) FSock->RecvDeadline = static_cast<uint64_t>(ReplyDeadline);
}

// Meaningful only after StartReplyTimer has set the deadline. The receive loops call it between
// reads, because a server that keeps sending small pieces would never run into a single receive
// time-out.
void THttpClient::ChkRplyTimeout() {
  CP("THttpClient.ChkRplyTimeout");
  if (static_cast<int64_t>(RkTickCount()) >= ReplyDeadline) {
    CP("THttpClient.RplyTimeout!");
    throw EHttpClientException("HTTP Reply Timeout Error (" + std::to_string(Timeout / 1000) +
                               " seconds)");
  }
}

int32_t THttpClient::ReplyWait() {
  const int64_t left = ReplyDeadline - static_cast<int64_t>(RkTickCount());
  const int64_t timeout = Timeout > 0 ? Timeout : kDefaultReplyTimeout;
  // Remembers which bound won. With a Timeout of 5000 and 1200 ms left, the wait is 1200 and a
  // time-out then is the reply's. Once the deadline has passed the wait is still 1 ms, never zero
  // or negative.
  WaitCutByDeadline = left < timeout;
  return static_cast<int32_t>(std::max<int64_t>(std::min(timeout, left), 1));
}

// Returns without effect when the time-out was not the deadline's or the deadline is not quite
// reached; the callers then rethrow the socket error. It must therefore be called from their
// handlers, before the rethrow.
void THttpClient::CheckDeadlineTimeout(const ENetSocketError& e) {
  if (e.ErrorCode == ETIMEDOUT && (WaitCutByDeadline || (FSock && FSock->RecvDeadlinePassed))) {
    ChkRplyTimeout();
  }
}

int32_t THttpClient::RecvSome(void* buffer, int32_t len) {
  try {
    return FSock->RecvSome(buffer, len, ReplyWait());
  } catch (const ENetSocketError& e) {
    CheckDeadlineTimeout(e);
    throw;
  }
}

RawByteString THttpClient::RecvLine() {
  try {
    return FSock->RecvString(ReplyWait());
  } catch (const ENetSocketError& e) {
    // The socket reports a line that outgrew its buffer limit with ENOBUFS; it leaves as a
    // protocol error because the rest of the line is still unread.
    if (e.ErrorCode == ENOBUFS) {
      throw EHttpClientException("HTTP reply line longer than " +
                                 std::to_string(kHttpMaxLineLength) + " bytes");
    }
    CheckDeadlineTimeout(e);
    throw;
  }
}

RawByteString THttpClient::HeadersForDisplay() {
  RawByteString text;
  const int32_t count = Headers->GetCount();
  for (int32_t i = 0; i < count; ++i) {
    const RawByteString line = Headers->Get(i);
    if (StartsWithNoCase(line, "Authorization:") ||
        StartsWithNoCase(line, "Proxy-Authorization:") || StartsWithNoCase(line, "Cookie:") ||
        StartsWithNoCase(line, "Set-Cookie:")) {
      continue;
    }
    text += line;
    text += '\n';
  }
  return text;
}

// The host is compared without regard to case: "Example.com" and "80" give the key
// "example.com:80". An unknown key gets an empty list. The map owns the lists through pointers, so
// a returned reference outlives later insertions.
TThreadsafeAnsiStringList& THttpClient::CookiesFor(const RawByteString& host,
                                                   const RawByteString& port) {
  const RawByteString key = LowerCaseA(host) + ":" + port;
  auto& list = CookieJar[key];
  if (!list) list = std::make_unique<TThreadsafeAnsiStringList>();
  return *list;
}

// Reads the socket's error at the moment of the call, so the callers build the text before they
// close the socket.
RawByteString THttpClient::SocketErrorText(const RawByteString& method, const RawByteString& url) {
  return "SOCKET ERROR " + std::to_string(FSock->GetLastError()) + " (" + method + " " +
         UrlForDisplay(url) + ")";
}

// Every line is inserted at the top, so the order of the steps is the reverse of the order sent:
// request line, Host, Authorization, Keep-Alive, Connection, Cookie, User-Agent, then the caller's
// lines. The request line must stay the last insertion.
void THttpClient::BuildRequestHead(const RawByteString& method, const THttpUrl& parts,
                                   const RawByteString& upper_protocol, RawByteString& auth_plain,
                                   RawByteString& auth_line) {
  if (!HeaderExists("User-Agent")) Headers->Insert(0, "User-Agent: " + UserAgent);
  {
    // Looked up by the new URL's host and port, because TargetHost and TargetPort still name the
    // previous target at this point.
    TThreadsafeAnsiStringList& cookies = CookiesFor(parts.Host, parts.Port);
    RawByteString cookie_text;
    const int32_t count = cookies.GetCount();
    for (int32_t i = 0; i < count; ++i) {
      if (i > 0) cookie_text += "; ";
      cookie_text += cookies.Get(i);
    }
    if (!cookie_text.empty()) Headers->Insert(0, "Cookie: " + cookie_text);
  }
  if (KeepAlive) {
    Headers->Insert(0, "Connection: Keep-Alive");
    Headers->Insert(0, "Keep-Alive: " + std::to_string(KeepAliveTimeout));
  } else {
    Headers->Insert(0, "Connection: close");
  }
  // An Authorization line set by the caller wins over the URL's user. The plain and encoded texts
  // go into the caller's strings, which HTTPMethod wipes when it ends.
  if (!parts.User.empty() && !HeaderExists("Authorization:")) {
    auth_plain = parts.User + ":" + parts.Password;
    auth_line = "Authorization: Basic " + Base64Encode(auth_plain);
    Headers->Insert(0, auth_line);
  }
  if (!HeaderExists("Host:")) {
    // Only an IPv6 literal holds a colon here, as the port has been split off; it needs its
    // brackets again, or its last group would read as a port.
    const RawByteString host_text =
        parts.Host.find(':') != RawByteString::npos ? "[" + parts.Host + "]" : parts.Host;
    // The port is left out only where it is the protocol's own: http on 8080 sends "Host: h:8080",
    // and https on 80 keeps ":80".
    const bool default_port = (upper_protocol == "HTTP" && parts.Port == "80") ||
                              (upper_protocol == "HTTPS" && parts.Port == "443");
    Headers->Insert(
        0, "Host: " + host_text + (AddPortNumberToHost && !default_port ? ":" + parts.Port : ""));
  }
  const RawByteString uri = parts.Uri() == "/*" ? RawByteString("*") : parts.Uri();
  Headers->Insert(0, UpperCaseA(method) + " " + uri + " HTTP/" + Protocol);
  // InternalConnect connects to these, and ParseCookies files the reply's cookies under them, so
  // they must be set before either runs.
  TargetHost = parts.Host;
  TargetPort = parts.Port;
  ConnectHost.clear();
  if (Headers->GetCount() == 0 || !Headers->Get(Headers->GetCount() - 1).empty()) Headers->Add("");
}

bool THttpClient::SendRequestHead() {
  if (!HeaderExists("Range")) RcvDocument->SetPosition(0);
  {
    // The joined text can carry the Authorization and Cookie lines, so it is wiped on every way
    // out, also when sending raises.
    RawByteString head = PrepareHeaders();
    struct TWipe {
      RawByteString& s;
      ~TWipe() { WipeString(s); }
    } wipe_head{head};
    if (Timeout > 0) FSock->NonblockSendTimeout = Timeout;
    FSock->SendString(head);
  }
  return FSock->GetLastError() == 0;
}

RawByteString THttpClient::RecvHeadLine(THeadCount& count) {
  RawByteString line = RecvLine();
  // The two bytes stand for the line end that RecvLine removed, so empty lines count too. One
  // counter serves the status line, skipped lines, interim replies and the head: the 100th line
  // passes, the 101st fails.
  count.Bytes += static_cast<int64_t>(line.size()) + 2;
  if (++count.Lines > kHttpMaxHeadLines || count.Bytes > kHttpMaxHeadBytes) {
    throw EHttpClientException("HTTP reply head too large");
  }
  return line;
}

// Leaves with the socket's last error set when the connection failed, which the caller has to
// check. After an interim "100" reply the loop starts over, and the rest of that reply is passed
// over as stray lines.
void THttpClient::ReadStatusLine(THeadCount& count) {
  do {
    CP("HM100");
    int32_t skipped = 0;
    RawByteString line;
    while (true) {
      CP("HM110");
      line = RecvHeadLine(count);
      if (UpperCaseA(line).compare(0, 5, "HTTP/") == 0) break;
      ChkRplyTimeout();
      if (FSock->GetLastError() != 0) break;
      // Sixteen stray lines pass and the seventeenth fails. The count starts anew after each
      // interim reply, while the head limits run on.
      if (++skipped > kHttpMaxSkippedLines) {
        throw EHttpClientException("HTTP reply without a status line");
      }
    }
    if (FSock->GetLastError() != 0) break;
    Headers->Add(line);
    DecodeStatus(line);
    ChkRplyTimeout();
  } while (ResultCode == 100);
}

// All lines are collected before any is interpreted, because a field may continue on the next
// line. The joined lines, the empty last one included, end up in Headers behind the status line,
// where GetLocation and ParseCookies find them.
void THttpClient::ReadReplyHead(THeadCount& count, int64_t& size, bool& to_close) {
  TAnsiStringList lines;
  lines.SetWipe(true);
  while (true) {
    CP("HM130");
    const RawByteString line = RecvHeadLine(count);
    lines.Add(line);
    if (line.empty() || FSock->GetLastError() != 0) break;
    ChkRplyTimeout();
  }
  for (RawByteString& line : JoinFoldedLines(lines)) {
    const RawByteString upper = UpperCaseA(line);
    if (upper.compare(0, 15, "CONTENT-LENGTH:") == 0) {
      size = StrictDecimal(TrimA(TextAfterFirstBlank(line)));
      // Chunked coding wins over a length in either order: the length sets the kind only while it
      // is unknown, and the chunked branch overwrites it.
      if (size != -1 && BodyKind == 0) BodyKind = 1;
    } else if (upper.compare(0, 13, "CONTENT-TYPE:") == 0) {
      MimeType = TrimA(TextAfterFirstBlank(line));
    } else if (upper.compare(0, 18, "TRANSFER-ENCODING:") == 0) {
      if (TrimA(TextAfterFirstBlank(upper)).find("CHUNKED") != RawByteString::npos) BodyKind = 2;
    } else if (upper.compare(0, 11, "CONNECTION:") == 0 &&
               upper.find("CLOSE") != RawByteString::npos) {
      // Only ever raised here, never lowered, so a client without KeepAlive closes the connection
      // whatever the server says.
      to_close = true;
    }
    Headers->Add(line);
    WipeString(line);
  }
}

// Error bodies get their own buffer, so the caller's document holds only the body of a 2xx reply.
// The buffer belongs to HTTPMethod: if reading raises, its exit step still saves what arrived.
bool THttpClient::ReadReplyBody(int64_t size, std::unique_ptr<TAnsiStringStream>& error_body,
                                bool& body_in_document) {
  CP("HM200");
  TStream* body = nullptr;
  int64_t limit = MaxBodySize;
  if (ResultCode / 100 == 2) {
    body = RcvDocument;
    body_in_document = true;
  } else {
    error_body = std::make_unique<TAnsiStringStream>();
    body = error_body.get();
    limit = kHttpMaxErrorBody;
  }
  const bool result = ReadBody(*body, size, limit);
  CP("HM600");
  if (error_body) {
    CP("HM610");
    ErrorResponseBody = error_body->DataString();
    // Freed at once, so that the exit step of HTTPMethod does not store the same body a second
    // time.
    error_body.reset();
  }
  return result;
}

void THttpClient::FinishExchange(bool body_in_document, bool to_close) {
  CP("HM700");
  // Some streams can seek but ask not to be rewound; they keep their position behind the body.
  if (body_in_document && CanSeekStream(RcvDocument) && !StreamAvoidsRewind(RcvDocument)) {
    RcvDocument->SetPosition(0);
  }
  if (to_close) {
    CP("HM800");
    FSock->CloseSocket(false);
    // The alive host and port must go together with the socket, or a later exchange could take the
    // closed connection for a usable one.
    FAliveHost.clear();
    FAlivePort.clear();
  } else {
    FSock->LastUsed = static_cast<int64_t>(RkTickCount());
  }
  CP("HM900");
  ParseCookies();
  CP("HM1000");
}

bool THttpClient::HTTPMethod(const RawByteString& method, const RawByteString& url) {
  ExclusiveUse.Enter("THttpClient.Clear");
  CP("HttpMeth");
  std::unique_ptr<TAnsiStringStream> error_body;
  THttpUrl parts;
  RawByteString auth_plain;
  RawByteString auth_line;
  struct TExit {
    THttpClient& client;
    std::unique_ptr<TAnsiStringStream>& error_body;
    // Set only once the entry has been counted and accepted. A refused nested call takes its count
    // back itself, and a second decrement here would let the counter fall below the true number.
    bool counted = false;
    ~TExit() {
      if (counted) client.MethodEntryCount.fetch_sub(1);
      if (error_body) {
        // An exception during the read: what arrived is the error body.
        RawByteString body = error_body->DataString();
        if (static_cast<int64_t>(body.size()) > kHttpMaxErrorBody) body.resize(kHttpMaxErrorBody);
        client.ErrorResponseBody = std::move(body);
        error_body.reset();
      }
      // Left last, after the error body is stored, so no other thread can enter while this
      // exchange still writes to the client.
      client.ExclusiveUse.Leave();
    }
  } exit_steps{*this, error_body};
  TWipeOnExit wipe{{&parts.Password, &auth_plain, &auth_line}};

  // ExclusiveUse lets the same thread in again, as Clear needs, so this counter is what stops a
  // nested exchange, for instance one started from a stream's write method.
  if (MethodEntryCount.fetch_add(1) + 1 > 1) {
    MethodEntryCount.fetch_sub(1);
    throw EHttpClientException("Threading problem, already in HTTPMethod");
  }
  exit_steps.counted = true;
  CP("HttpMeth1");
  if (RcvDocument == nullptr) throw EHttpClientException("Must have Recv doc");
  // Stands until a status line is decoded, so an exception before that leaves 500 and not the code
  // of the exchange before.
  ResultCode = 500;
  ResultString.clear();

  // ---- The request head ----
  parts = ParseHttpUrl(url);
  const RawByteString upper_protocol = UpperCaseA(parts.Protocol);
  const bool need_tls = upper_protocol == "HTTPS";
  if (upper_protocol != "HTTP" && !need_tls) {
    throw EHttpClientException("Unsupported protocol in URL (" + UrlForDisplay(url) + ")");
  }
  // Checked before the head is built, so for such a URL no Authorization line is made and no
  // connection opened.
  if (!parts.User.empty() && !need_tls) {
    throw EHttpClientException("Credentials in a URL are sent only over https (" +
                               UrlForDisplay(url) + ")");
  }
  FSock->HTTPTunnelIP.clear();
  FSock->HTTPTunnelPort.clear();
  FSock->HTTPTunnelUser.clear();
  FSock->HTTPTunnelPass.Clear();
  TunnelThroughProxy = false;
  BuildRequestHead(method, parts, upper_protocol, auth_plain, auth_line);

  // ---- Connecting ----
  CP("HttpMeth2");
  if (!InternalConnect(need_tls)) {
    // The error text has to be taken before the socket is closed below. Code 0 marks a failure
    // without any HTTP status.
    ResultString = SocketErrorText(method, url);
    CP("HttpMethSOCKKERR " + std::to_string(FSock->GetLastError()) + " (" + method + " " +
       UrlForDisplay(url) + ")");
    FSock->CloseSocket(false);
    ResultCode = 0;
    FAliveHost.clear();
    FAlivePort.clear();
    return false;
  }

  // ---- Sending ----
  CP("HttpMeth3");
  if (!SendRequestHead()) {
    ResultString = SocketErrorText(method, url);
    ResultCode = 0;
    CP("HttpMeth25:" + ResultString);
    return false;
  }

  // ---- Status line and reply head ----
  Clear(false, true);
  // The value -1 means no usable length; together with body kind 0 the body then runs until the
  // peer closes.
  int64_t size = -1;
  BodyKind = 0;
  // Started after the head is sent, so time spent connecting and sending does not shorten the wait
  // for the reply.
  StartReplyTimer();
  THeadCount head_count;
  ReadStatusLine(head_count);
  CP("HM120");
  bool to_close = !KeepAlive;
  if (FSock->GetLastError() == 0 && Headers->GetCount() > 0) {
    ReadReplyHead(head_count, size, to_close);
    CP("HM150");
  }

  // ---- Body ----
  if (FSock->GetLastError() != 0) {
    ResultString = SocketErrorText(method, url);
    ResultCode = 0;
    FSock->CloseSocket(true);
    CP("HMSOCKERRX");
    return false;
  }
  bool result = true;
  bool body_in_document = false;
  // These two statuses come without a body. Reading one would wait for the peer to close or for
  // the deadline.
  if (ResultCode != 204 && ResultCode != 304) {
    result = ReadReplyBody(size, error_body, body_in_document);
  }
  CP("HM620");
  if (!result) {
    ResultString = SocketErrorText(method, url);
    ResultCode = 0;
    CP("HMSOCKERR2X");
  } else {
    FinishExchange(body_in_document, to_close);
  }
  CP("HMX");
  return result;
}

// BodyRead starts at zero for each body and runs across all its chunks, so the limit holds for the
// whole body and not for one piece.
bool THttpClient::ReadBody(TStream& stream, int64_t size, int64_t limit) {
  BodyRead = 0;
  BodyLimit = limit;
  switch (BodyKind) {
    case 1:
      CP("HM400");
      if (size > limit) {
        // Refused before a byte of it is read; the connection cannot be
        // reused.
        FSock->CloseSocket(false);
        FAliveHost.clear();
        FAlivePort.clear();
        throw EHttpClientException("HTTP reply body too large (" + std::to_string(size) +
                                   " bytes, at most " + std::to_string(limit) + ")");
      }
      return ReadIdentity(stream, size);
    case 2:
      CP("HM500");
      return ReadChunked(stream);
    default:
      CP("HM300");
      return ReadUnknown(stream);
  }
}

// Does not test the limit itself; ReadBody and ReadChunked compare the size with it first. A size
// of 150,000 is read as at most 65,536, 65,536 and 18,928 bytes, and shorter receives only add
// rounds.
bool THttpClient::ReadSized(TStream& stream, int64_t size) {
  std::vector<char> piece(static_cast<size_t>(std::min<int64_t>(size, kBodyPiece)));
  int64_t left = size;
  while (left > 0) {
    const int32_t want = static_cast<int32_t>(std::min<int64_t>(left, kBodyPiece));
    const int32_t got = RecvSome(piece.data(), want);
    if (FSock->GetLastError() != 0) return false;
    // A receive may yield nothing without an error. The loop then tries again, and the deadline
    // check below is what ends it.
    if (got > 0) {
      stream.WriteBuffer(piece.data(), got);
      left -= got;
      BodyRead += got;
    }
    ChkRplyTimeout();
  }
  return true;
}

bool THttpClient::ReadUnknownInto(TStream& stream) {
  std::vector<char> piece(kBodyPiece);
  while (true) {
    const int32_t got = RecvSome(piece.data(), kBodyPiece);
    if (FSock->GetLastError() != 0) break;
    if (got > 0) {
      // Tested before writing, so the stream never receives more than the limit. With no announced
      // length, this is the only place where the excess can be noticed.
      if (BodyRead + got > BodyLimit) {
        FSock->CloseSocket(false);
        FAliveHost.clear();
        FAlivePort.clear();
        throw EHttpClientException("HTTP reply body too large (more than " +
                                   std::to_string(BodyLimit) + " bytes)");
      }
      stream.WriteBuffer(piece.data(), got);
      BodyRead += got;
    }
    ChkRplyTimeout();
  }
  if (FSock->GetLastError() == ECONNRESET) {
    // The peer's close is the normal end of such a body.
    FSock->ClearLastError();
    return true;
  }
  return false;
}

bool THttpClient::ReadUnknown(TStream& stream) { return ReadUnknownInto(stream); }

// Serves a body of known length and each single chunk. An empty body counts as complete without
// touching the socket.
bool THttpClient::ReadIdentity(TStream& stream, int64_t size) {
  if (size < 1) return true;
  const bool ok = ReadSized(stream, size);
  // The next chunk of a chunked body has to be appended behind this one.
  if (CanSeekStream(&stream)) stream.Seek(0, TSeekOrigin::soEnd);
  return ok && FSock->GetLastError() == 0;
}

bool THttpClient::ReadChunked(TStream& stream) {
  CP("RCh");
  while (true) {
    RawByteString line;
    // Every chunk's data is followed by a line end, which arrives here as an empty line before the
    // next size line. The deadline check bounds a run of empty lines.
    do {
      CP("RCh100");
      line = RecvLine();
      ChkRplyTimeout();
    } while (line.empty() && FSock->GetLastError() == 0);
    if (FSock->GetLastError() != 0) break;
    // Blanks and chunk extensions after the size are dropped: "1A;x=1" becomes "1A", which is 26
    // bytes.
    RawByteString s = TrimA(line.substr(0, line.find(' ')));
    s = TrimA(s.substr(0, s.find(';')));
    // Hexadecimal digits only; a size line that is not one fails the read
    // (its body would otherwise count as complete).
    int64_t chunk = 0;
    // Fifteen hexadecimal digits are 60 bits, so the sum below cannot overflow a signed 64-bit
    // value.
    bool valid = !s.empty() && s.size() <= 15;
    for (char c : valid ? s : RawByteString()) {
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        valid = false;
        break;
      }
      chunk = chunk * 16 + digit;
    }
    if (!valid) {
      FSock->CloseSocket(false);
      FAliveHost.clear();
      FAlivePort.clear();
      throw EHttpClientException("HTTP reply with a malformed chunk size line");
    }
    if (chunk == 0) break;
    // Written as a subtraction because BodyRead plus a huge chunk size could overflow. ReadSized
    // has already added the earlier chunks to BodyRead.
    if (chunk > BodyLimit - BodyRead) {
      FSock->CloseSocket(false);
      FAliveHost.clear();
      FAlivePort.clear();
      throw EHttpClientException("HTTP reply body too large (more than " +
                                 std::to_string(BodyLimit) + " bytes)");
    }
    if (!ReadIdentity(stream, chunk)) break;
  }
  CP("RChX");
  // The last chunk and a failed read leave the loop the same way; only the socket's error tells
  // them apart.
  return FSock->GetLastError() == 0;
}

// Needs Headers to hold the reply head and the target to be the one just asked, so it runs at the
// end of the exchange. "Set-Cookie: sid=abc; Path=/" stores "sid" with "abc"; the attributes after
// the first semicolon are not kept.
void THttpClient::ParseCookies() {
  TThreadsafeAnsiStringList& cookies = Cookies();
  const int32_t count = Headers->GetCount();
  for (int32_t i = 0; i < count; ++i) {
    const RawByteString line = Headers->Get(i);
    if (LowerCaseA(line.substr(0, 11)) != "set-cookie:") continue;
    RawByteString s = line.substr(line.find(':') + 1);
    s = TrimA(s.substr(0, s.find(';')));
    // The first "=" divides, so "a=b=c" is name "a" with value "b=c". Without any "=" the whole
    // text serves as both name and value, and an empty name is passed over.
    const size_t eq = s.find('=');
    const RawByteString name = TrimA(eq == RawByteString::npos ? s : s.substr(0, eq));
    const RawByteString value = TrimA(eq == RawByteString::npos ? s : s.substr(eq + 1));
    if (name.empty()) continue;
    cookies.SetValue(name, value);
  }
}

}  // namespace vantorell
