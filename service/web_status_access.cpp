// The access rule of the pages that change the service, and the guard of
// the web administration password.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cctype>

#include "foundation/base64.h"
#include "foundation/environment.h"
#include "foundation/exceptions.h"
#include "service/web_status.h"
#include "system/host_utils.h"
#include "system/socket_owner.h"

namespace vantorell {

namespace {

RawByteString ToLower(RawByteString s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

RawByteString Trim(const RawByteString& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// "host:port" in lower case with the port made explicit; "" when Authority
// is empty. Default port: 80 for http, 443 for https.
RawByteString NormalAuthority(RawByteString authority, const RawByteString& scheme) {
  authority = ToLower(Trim(authority));
  if (authority.empty()) return authority;
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  const bool has_port =
      colon != RawByteString::npos && (bracket == RawByteString::npos || colon > bracket);
  if (!has_port) authority += scheme == "https" ? ":443" : ":80";
  return authority;
}

// The normalised authority of an Origin or Referer URL; "" when it names
// none ("null", a relative or malformed text).
RawByteString UrlAuthority(const RawByteString& url) {
  const RawByteString text = Trim(url);
  const size_t sep = text.find("://");
  if (sep == RawByteString::npos || sep == 0) return RawByteString();
  const RawByteString scheme = ToLower(text.substr(0, sep));
  RawByteString rest = text.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  if (end != RawByteString::npos) rest.resize(end);
  const size_t at = rest.rfind('@');
  if (at != RawByteString::npos) rest = rest.substr(at + 1);
  return NormalAuthority(rest, scheme);
}

// Compares the SHA-256 of both texts in constant time.
bool SameSecret(const RawByteString& a, const RawByteString& b) {
  unsigned char da[EVP_MAX_MD_SIZE];
  unsigned char db[EVP_MAX_MD_SIZE];
  unsigned int la = 0;
  unsigned int lb = 0;
  if (EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) != 1 || la != lb) {
    return false;
  }
  return CRYPTO_memcmp(da, db, la) == 0;
}

// The user name and password of "Authorization: Basic ..." (the name is not
// checked: it only counts for the guard); false when the header holds no
// Basic credentials.
bool BasicCredentials(const RawByteString& header, RawByteString& user, RawByteString& password) {
  const RawByteString text = Trim(header);
  if (text.size() < 6 || ToLower(text.substr(0, 6)) != "basic ") return false;
  RawByteString decoded;
  try {
    decoded = Base64Decode(Trim(text.substr(6)));
  } catch (const std::exception&) {
    return false;
  }
  const size_t colon = decoded.find(':');
  if (colon == RawByteString::npos) {
    WipeString(decoded);
    return false;
  }
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  WipeString(decoded);
  return true;
}

// The key of the page tokens: random, made once per process.
const std::array<unsigned char, 32>& TokenKey() {
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
      // Without the system's random source the service cannot tell its own
      // page from another site's: nothing will carry this key's tokens.
      throw EOSError("No random bytes for the web page's token");
    }
    return k;
  }();
  return key;
}

// The host part of a Host header ("[::1]:8949" → "::1", "Box.:80" →
// "box"), lower case.
RawByteString HostName(const RawByteString& host_header) {
  RawByteString host = ToLower(Trim(host_header));
  if (!host.empty() && host[0] == '[') {
    const size_t end = host.find(']');
    return end == RawByteString::npos ? RawByteString() : host.substr(1, end - 1);
  }
  const size_t colon = host.find(':');
  if (colon != RawByteString::npos) host.resize(colon);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// The names this machine answers to: its host name (whole and its first
// label) and the computer name the service found.
bool IsThisMachinesName(const RawByteString& name) {
  char own[256] = {};
  if (gethostname(own, sizeof(own) - 1) == 0) {
    const RawByteString full = ToLower(own);
    if (name == full || name == full.substr(0, full.find('.'))) return true;
  }
  const RawByteString computer = ToLower(Utf8Encode(GetComputerName()));
  return !computer.empty() && name == computer;
}

// Whether the client's socket of a loopback request belongs to root or to the
// service's own user; a client whose owner cannot be found is not trusted.
bool IsTrustedLocalClient(const TWebRequest& request) {
  uint32_t uid = 0;
  if (request.PeerUid) {
    uid = *request.PeerUid;
  } else if (!FindLoopbackClientUid(request.PeerAddress, request.PeerPort, request.LocalAddress,
                                    request.LocalPort, uid)) {
    return false;
  }
  return uid == 0 || uid == static_cast<uint32_t>(geteuid());
}

// A browser sends these with every request; other clients (curl, the
// program's own "stop", scripts) send none of them. The victim's browser
// decides them, not the page that attacks through it.
bool IsBrowserRequest(const TWebRequest& request) {
  for (const char* name :
       {"Sec-Fetch-Site", "Sec-Fetch-Mode", "Sec-Fetch-Dest", "Origin", "Referer"}) {
    if (request.HasHeader(name)) return true;
  }
  return request.Header("User-Agent").rfind("Mozilla/5.0", 0) == 0;
}

}  // namespace

// ---- Access rule ----

RawByteString WebPageToken(const RawByteString& host_header) {
  const RawByteString host = ToLower(Trim(host_header));
  // Each server thread keeps the token of the last Host it saw: a client
  // loads the page under one name again and again, and the keyed digest
  // costs more than the rest of a small page.
  thread_local RawByteString cached_host;
  thread_local RawByteString cached_token;
  if (!cached_token.empty() && cached_host == host) return cached_token;
  const auto& key = TokenKey();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(host.data()), host.size(), mac,
           &length) == nullptr) {
    throw EOSError("Cannot compute the web page's token");
  }
  static const char kHex[] = "0123456789abcdef";
  RawByteString token;
  for (unsigned int i = 0; i < 16 && i < length; ++i) {
    token += kHex[mac[i] >> 4];
    token += kHex[mac[i] & 15];
  }
  cached_host = host;
  cached_token = token;
  return token;
}

bool HostNamesThisMachine(const RawByteString& host_header) {
  const RawByteString name = HostName(host_header);
  if (name.empty()) return false;
  if (name == "localhost" || name == "::1" || IsLoopbackAddress(name)) return true;
  return IsThisMachinesName(name);
}

const char* ActingMethod(const RawByteString& page) {
  if (page == "submit.php") return "POST";
  if (page == "terminate.php") return "GET";
  return nullptr;
}

TWebAccessDecision DecideWebAccess(const RawByteString& page, const TWebRequest& request,
                                   const TPasswordString& admin_password, TSFTPLoginGuard* guard,
                                   int64_t now) {
  TWebAccessDecision decision;
  if (page != "submit.php" && page != "terminate.php") return decision;
  const auto refuse = [&](int status, const char* text) {
    decision.Status = status;
    decision.Text = text;
    return decision;
  };

  // A browser says which site made the request; only this page itself, or
  // the user at the address bar, may change the service.
  if (request.HasHeader("Sec-Fetch-Site")) {
    const RawByteString site = ToLower(Trim(request.Header("Sec-Fetch-Site")));
    if (site != "same-origin" && site != "none") {
      return refuse(403, "Forbidden: request made by a page of another site.");
    }
  }
  // Browsers without those headers still name the page in Origin or Referer.
  const RawByteString host = NormalAuthority(request.Header("Host"), "http");
  for (const char* name : {"Origin", "Referer"}) {
    if (!request.HasHeader(name)) continue;
    const RawByteString from = UrlAuthority(request.Header(name));
    if (host.empty() || from != host) {
      return refuse(403, "Forbidden: request made by a page of another site.");
    }
  }
  // And a browser's request must carry the token of the page that this
  // server gave out for the same Host: a page of another site cannot read
  // it, and a page that reaches this server under another name (DNS
  // rebinding) reads a token that is not valid here.
  if (IsBrowserRequest(request)) {
    const RawByteString expected = WebPageToken(request.Header("Host"));
    const RawByteString given = request.Param("token");
    if (given.size() != expected.size() ||
        CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
      return refuse(403,
                    "Forbidden: the request does not come from this service's own page (load "
                    "the page again and use its form or link).");
    }
  }
  // The machine itself is trusted when the client means this machine (a
  // page that reaches the loopback address under another name is not), and
  // only for root and the service's own user, as on the command pipe: any
  // other local user is a stranger like a remote client.
  bool other_local_user = false;
  if (request.PeerIsLoopback &&
      (!request.HasHeader("Host") || HostNamesThisMachine(request.Header("Host")))) {
    if (IsTrustedLocalClient(request)) return decision;
    other_local_user = true;
  }

  RawByteString expected = admin_password.Decode();
  if (expected.empty()) {
    return refuse(
        403, other_local_user
                 ? "Forbidden: changes from local users other than the service's own are off (no "
                   "WebAdminPassword in the settings file)."
             : request.PeerIsLoopback
                 ? "Forbidden: the request names another host than this machine."
                 : "Forbidden: changes from other machines are off (no WebAdminPassword in "
                   "the settings file).");
  }
  RawByteString user;
  RawByteString given;
  const bool has_credentials = BasicCredentials(request.Header("Authorization"), user, given);
  // Guessing gets slow and then stops, as for the SFTP log-ins: an address
  // past its budget is refused; after a wrong password, the address and the
  // user name wait out their delay, and a password given before is not
  // even looked at (the reply comes at once, no thread waits).
  if (guard != nullptr && guard->Refused(request.PeerAddress, now)) {
    WipeString(given);
    WipeString(expected);
    return refuse(403,
                  "Forbidden: too many wrong administration passwords from this address; try "
                  "again later.");
  }
  if (guard != nullptr && has_credentials) {
    const int64_t wait = guard->WaitLeft(request.PeerAddress, user, now);
    if (wait > 0) {
      WipeString(given);
      WipeString(expected);
      decision.RetryAfterSeconds = (wait + 999) / 1000;
      return refuse(429,
                    "Too Many Requests: wait before trying the administration password again.");
    }
  }
  const bool match = has_credentials && SameSecret(given, expected);
  WipeString(given);
  WipeString(expected);
  if (!match) {
    decision.Status = 401;
    decision.Challenge = true;
    decision.Text = "Unauthorized: the web administration password is needed.";
    if (guard != nullptr && has_credentials) {
      const TSFTPLoginGuard::TVerdict verdict = guard->Failed(request.PeerAddress, user, now);
      decision.NowRefused = verdict.NowRefused;
    }
  }
  return decision;
}

}  // namespace vantorell
