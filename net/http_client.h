#pragma once
// THttpClient: the HTTP/1.1 client object. It owns its current socket
// (FSock) and a pool of up to three further connected sockets, each kept
// with the host and port it is connected to, so that a client that goes back
// and forth between a few servers (the hops of a redirect) keeps their
// connections alive. HTTPMethod performs one exchange (request head, status
// line, reply head, body); HTTPMethodWithRedirects follows redirects.
//
// Replies are outside input and bounded: a line of at most 8 KiB, a head of
// at most 100 lines and 64 KiB, a few stray lines before the status line, a
// body of at most MaxBodySize bytes (a larger Content-Length is refused up
// front), and one deadline (Timeout) for the whole reply. Cookies are kept
// per host and port and sent only there. Credentials from a URL go only over
// https. Error texts and checkpoints never carry credentials, cookies or a
// whole error body.
//
// Threads: a client object is used by one thread at a time (a second thread
// is refused by ExclusiveUse, a nested call by MethodEntryCount). Different
// client objects share nothing but the socket layer.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "foundation/ansi_strings.h"
#include "foundation/exceptions.h"
#include "foundation/exclusive_use.h"
#include "foundation/password_string.h"
#include "foundation/stream.h"
#include "foundation/threadsafe_string_lists.h"
#include "foundation/types.h"
#include "net/tcp_socket.h"

namespace vantorell {

VANTORELL_EXCEPTION(EHttpClientException, RkException);

// The parts of a URL as the client reads it: absolute ("http://host:port/
// path?query"), or host, optional ":" and port, then the path (http).
struct THttpUrl {
  RawByteString Protocol;  // as written; "http" when none
  RawByteString User;      // %XX-decoded
  RawByteString Password;  // %XX-decoded
  RawByteString Host;      // without the brackets of an IPv6 literal
  RawByteString Port;      // as written, else the protocol's
  RawByteString Path;      // "/..." (at least "/")
  RawByteString Params;    // after "?", without it
  RawByteString Uri() const { return Params.empty() ? Path : Path + "?" + Params; }
};
// Raises EHttpClientException for a URL holding control characters or
// blanks (they would end up in the request head).
THttpUrl ParseHttpUrl(const RawByteString& url);
// The URL without user information (for texts people see).
RawByteString UrlForDisplay(const RawByteString& url);
// Resolves a redirect target against the URL of the request that got it
// (RFC 3986, section 5); the result carries no user information.
RawByteString ResolveRedirectUrl(const RawByteString& base, const RawByteString& reference);

class TNetClient : public TObject {
 public:
  TNetClient() = default;
  ~TNetClient() override = default;
  virtual void SetTimeout(int32_t value) { Timeout = value; }
  int32_t GetTimeout() const { return Timeout; }

  RawByteString TargetHost = "127.0.0.1";
  RawByteString ConnectHost;
  RawByteString TargetPort = "0";
  RawByteString IPInterface = "0.0.0.0";
  RawByteString UserName;
  TPasswordString Password;

 protected:
  int32_t Timeout = 5000;
};

// Limits of a reply.
inline constexpr int32_t kHttpMaxLineLength = 8192;
inline constexpr int32_t kHttpMaxHeadLines = 100;
inline constexpr int32_t kHttpMaxHeadBytes = 65536;
inline constexpr int32_t kHttpMaxSkippedLines = 16;
// Error bodies kept beyond this are refused.
inline constexpr int64_t kHttpMaxErrorBody = 65536;

class THttpClient : public TNetClient {
 public:
  explicit THttpClient(bool can_switch_ssl_version);
  ~THttpClient() override;

  // Timeout, the socket's send time-out and its connection time-out.
  void SetTimeout(int32_t value) override;

  // One exchange: true when it ended without a socket error (whatever the
  // status, which ResultCode holds).
  bool HTTPMethod(const RawByteString& method, const RawByteString& url);
  // Follows redirects (301, 302, 303, 307, 308) up to MaxRedirects + 1 hops.
  bool HTTPMethodWithRedirects(const RawByteString& method, const RawByteString& url,
                               int32_t max_redirects);
  // The value of the first "Location: " line of Lines, cut before "#".
  static RawByteString GetLocation(TAnsiStringList& lines);

  void Clear(bool clear_send, bool clear_receive);
  bool HeaderExists(const RawByteString& prefix);
  RawByteString PrepareHeaders();
  void DecodeStatus(const RawByteString& line);
  void StartReplyTimer();
  void ChkRplyTimeout();

  // The client's connection to TargetHost:TargetPort (TLS exactly when
  // need_ssl); false after eight failed TLS attempts.
  bool InternalConnect(bool need_ssl);
  bool InternalDoConnect(bool need_ssl);

  // Body readers: true when the body was read without a socket error.
  virtual bool ReadUnknown(TStream& stream);
  bool ReadIdentity(TStream& stream, int64_t size);
  bool ReadChunked(TStream& stream);
  void ParseCookies();

  // The head lines without Authorization, Proxy-Authorization, Cookie and
  // Set-Cookie lines, each followed by LF.
  RawByteString HeadersForDisplay();
  // The cookies kept for Host:Port ("name=value" items).
  TThreadsafeAnsiStringList& CookiesFor(const RawByteString& host, const RawByteString& port);
  // The cookies of the current target.
  TThreadsafeAnsiStringList& Cookies() { return CookiesFor(TargetHost, TargetPort); }

  TTCPBlockSocket* Sock() const { return FSock.get(); }
  TThreadsafeAnsiStringList& GetHeaders() { return *Headers; }
  const RawByteString& GetErrorResponseBody() const { return ErrorResponseBody; }
  int32_t GetResultCode() const { return ResultCode; }
  const RawByteString& GetResultString() const { return ResultString; }
  int32_t MethodEntries() const { return MethodEntryCount.load(); }
  // Slot 0 to 2: the pooled socket (null: empty) and its host and port.
  TTCPBlockSocket* PooledSocket(int slot) const { return PooledSockets[slot].get(); }
  const RawByteString& PooledHost(int slot) const { return PooledHosts[slot]; }
  const RawByteString& AliveHost() const { return FAliveHost; }

  TStream* SendDocument = nullptr;
  TStream* RcvDocument = nullptr;
  RawByteString MimeType = "text/html";
  RawByteString Protocol = "1.1";
  bool KeepAlive = true;
  int32_t KeepAliveTimeout = 300;
  bool Status100 = false;
  RawByteString ProxyHost;
  RawByteString ProxyPort = "8080";
  RawByteString ProxyUser;
  TPasswordString ProxyPass;
  RawByteString UserAgent;
  int64_t DownloadSize = 0;
  int64_t UploadSize = 0;
  int64_t RangeStart = 0;
  int64_t RangeEnd = 0;
  bool AddPortNumberToHost = true;
  int64_t ReplyDeadline = 0;
  // 0 = length unknown, 1 = Content-Length given, 2 = chunked.
  uint8_t BodyKind = 0;
  bool TunnelThroughProxy = false;
  // Most bytes of a reply body (2xx); larger bodies fail the exchange.
  int64_t MaxBodySize = INT64_MAX;

 protected:
  // Gives a socket the client's settings: every socket the client makes,
  // also after a TLS retry or when a pooled socket takes over.
  void ConfigureNewSocket(TTCPBlockSocket& socket);
  void SaveSocketSettings();
  void RestoreSocketSettings();
  void ApplyTunnelSettings();
  // The receive wait left before the reply deadline (at least 1 ms).
  int32_t ReplyWait();
  // Reads the body into Stream; Limit: most bytes allowed.
  bool ReadBody(TStream& stream, int64_t size, int64_t limit);
  // The socket error text of a failed exchange.
  RawByteString SocketErrorText(const RawByteString& method, const RawByteString& url);

  // The steps of one exchange (HTTPMethod), in their order.
  // Counts the reply head's lines and bytes against their limits.
  struct THeadCount {
    int32_t Lines = 0;
    int64_t Bytes = 0;
  };
  // The request line and the head lines the exchange adds to Headers.
  void BuildRequestHead(const RawByteString& method, const THttpUrl& parts,
                        const RawByteString& upper_protocol, RawByteString& auth_plain,
                        RawByteString& auth_line);
  // False when the socket failed to send the head.
  bool SendRequestHead();
  RawByteString RecvHeadLine(THeadCount& count);
  // The status line, skipping interim "100" replies and stray lines.
  void ReadStatusLine(THeadCount& count);
  // The reply head's lines; Size: the Content-Length (-1: none usable);
  // ToClose: the server closes the connection.
  void ReadReplyHead(THeadCount& count, int64_t& size, bool& to_close);
  // A 2xx body into RcvDocument, any other into ErrorResponseBody (kept in
  // ErrorBody while it is read, so that an exception keeps what arrived).
  bool ReadReplyBody(int64_t size, std::unique_ptr<TAnsiStringStream>& error_body,
                     bool& body_in_document);
  // Rewinds the document, keeps or closes the connection, takes the cookies.
  void FinishExchange(bool body_in_document, bool to_close);

  TRkExclusiveUse ExclusiveUse;
  std::atomic<int32_t> MethodEntryCount{0};
  std::unique_ptr<TTCPBlockSocket> FSock;
  std::array<std::unique_ptr<TTCPBlockSocket>, 3> PooledSockets;
  std::array<RawByteString, 3> PooledHosts;
  std::array<RawByteString, 3> PooledPorts;
  // A pooled socket taken into use stays recorded in its slot while it is
  // FSock; the slot then does not own it (FSock does).
  std::array<bool, 3> PooledIsCurrent{};
  RawByteString FAliveHost;
  RawByteString FAlivePort;
  std::unique_ptr<TThreadsafeAnsiStringList> Headers;
  std::map<RawByteString, std::unique_ptr<TThreadsafeAnsiStringList>> CookieJar;
  int32_t ResultCode = 0;
  RawByteString ResultString;
  RawByteString ErrorResponseBody;
  bool CanSwitchSSLVersion = false;
  // Body bytes read so far in this exchange and their limit.
  int64_t BodyRead = 0;
  int64_t BodyLimit = INT64_MAX;
  // The last receive wait was shortened to the reply deadline: its time-out
  // is the reply's.
  bool WaitCutByDeadline = false;

 private:
  // Settings carried from an old socket to its successor.
  struct TSavedSettings {
    THookSocketStatus OnStatus;
    int32_t SendMaxChunk = kDefaultSendMaxChunk;
    bool VerifyCert = true;
    RawByteString CertCAFile;
    TVerifyCallback OnVerifyCallback;
  } Saved;
  int SlotOf(const TTCPBlockSocket* socket) const;
  // Frees the socket of a slot unless it is FSock.
  void EmptySlot(int slot);
  void ReplaceCurrentSocket();
  // Connects anew, up to 8 attempts with growing waits, a fresh socket for
  // each (a TLS layer that is not ready: the other implementation tried).
  bool ConnectWithRetries(bool need_ssl);
  // Frees the first pooled connection last used before AgeLimit (ticks).
  void EmptyOneOldSlot(uint64_t age_limit);
  bool ReadUnknownInto(TStream& stream);
  bool ReadSized(TStream& stream, int64_t size);
  // A receive time-out at the reply deadline leaves as the reply time-out.
  void CheckDeadlineTimeout(const ENetSocketError& e);
  int32_t RecvSome(void* buffer, int32_t len);
  RawByteString RecvLine();
};

// Whatever the client's default for an unset reply wait (Timeout 0 or less).
inline constexpr int32_t kDefaultReplyTimeout = 60000;

// The user agent every client sends.
inline constexpr const char* DefaultUserAgent = "Mozilla/4.0 (compatible; Vantorell)";

}  // namespace vantorell
