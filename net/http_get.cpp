// HTTP client: URLs, redirects and the one-call GET helpers.
#include "net/http_get.h"

#include <cctype>
#include <memory>

#include "foundation/ansi_strings.h"
#include "foundation/basic_stream.h"
#include "foundation/checkpoints.h"
#include "foundation/password_string.h"
#include "net/http_client.h"
#include "net/net_test_seam.h"

namespace vantorell {
namespace {

// Splits URLs into parts, resolves redirect targets, follows redirects and wraps a whole GET in
// one call. A GET helper makes a client, gives it a memory stream for the body and calls
// HTTPMethodWithRedirects, which runs HTTPMethod for each hop and turns the Location line of a
// redirect into the next URL through GetLocation and ResolveRedirectUrl. The client's Headers are
// shared between the hops: they carry the caller's request lines before an exchange and the reply
// head after it, so they are saved first and put back before a further hop.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" counts as an escape only when two hexadecimal digits follow; otherwise it is copied as it
// stands, so "100%" and "%zz" come out unchanged. The text is decoded once: "%41b" gives "Ab", and
// "%2541" gives "%41".
RawByteString PercentDecode(const RawByteString& s) {
  RawByteString out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Scheme, authority, path and query of a URL reference (RFC 3986).
struct TUriRef {
  bool HasScheme = false;
  RawByteString Scheme;
  bool HasAuthority = false;
  RawByteString Authority;
  RawByteString Path;
  bool HasQuery = false;
  RawByteString Query;
};

// Accepts text of any form and never fails. The Has flags tell an absent part from an empty one:
// "a?" has a query that is empty, "a" has none. "//h/p?x=1" gives authority "h", path "/p" and
// query "x=1".
TUriRef SplitReference(const RawByteString& text) {
  TUriRef ref;
  RawByteString s = text.substr(0, text.find('#'));
  size_t i = 0;
  if (!s.empty() && std::isalpha(static_cast<unsigned char>(s[0]))) {
    size_t j = 1;
    // The scan stops at the first character a scheme cannot hold, so the colon in "a/b:c" belongs
    // to the path and the reference stays relative.
    while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '+' ||
                            s[j] == '-' || s[j] == '.')) {
      ++j;
    }
    if (j < s.size() && s[j] == ':') {
      ref.HasScheme = true;
      ref.Scheme = LowerCaseA(s.substr(0, j));
      i = j + 1;
    }
  }
  if (s.compare(i, 2, "//") == 0) {
    ref.HasAuthority = true;
    const size_t end = s.find_first_of("/?", i + 2);
    ref.Authority = s.substr(i + 2, end == RawByteString::npos ? RawByteString::npos : end - i - 2);
    i = end == RawByteString::npos ? s.size() : end;
  }
  const size_t q = s.find('?', i);
  ref.Path = s.substr(i, q == RawByteString::npos ? RawByteString::npos : q - i);
  if (q != RawByteString::npos) {
    ref.HasQuery = true;
    ref.Query = s.substr(q + 1);
  }
  return ref;
}

// Moves the path segment by segment from input to output, so that ".." can take back the segment
// moved last. For "/a/b/../c" the output reaches "/a/b", the rest "/../c" becomes "/c", the output
// is cut to "/a", and the result is "/a/c".
RawByteString RemoveDotSegments(RawByteString input) {
  RawByteString output;
  while (!input.empty()) {
    if (input.compare(0, 3, "../") == 0) {
      input.erase(0, 3);
    } else if (input.compare(0, 2, "./") == 0) {
      input.erase(0, 2);
    } else if (input.compare(0, 3, "/./") == 0) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.compare(0, 4, "/../") == 0 || input == "/..") {
      // The slash after the dots is kept as the start of the next segment. Above the root there is
      // nothing left to cut, so "/../x" gives "/x".
      input = input.size() == 3 ? RawByteString("/") : input.substr(3);
      const size_t last = output.rfind('/');
      output.erase(last == RawByteString::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      // The search starts behind a leading slash, so a segment moves together with the slash
      // before it; without a further slash the whole rest moves and the loop ends.
      const size_t next = input.find('/', input[0] == '/' ? 1 : 0);
      output += input.substr(0, next);
      input.erase(0, next);
    }
  }
  return output;
}

// Cuts at the last "@", so user information that itself holds one is removed whole: "u:p@q@host"
// gives "host".
RawByteString WithoutUserInfo(const RawByteString& authority) {
  const size_t at = authority.rfind('@');
  return at == RawByteString::npos ? authority : authority.substr(at + 1);
}

bool IsSuccess(int32_t code) { return code >= 200 && code <= 207; }

}  // namespace

THttpUrl ParseHttpUrl(const RawByteString& url) {
  for (char c : url) {
    // Compared as an unsigned byte, since a character from 0x80 up could otherwise count as
    // negative and be refused as a control character.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) throw EHttpClientException("Invalid URL: " + BodyExcerpt(url));
  }
  THttpUrl parts;
  // The fragment is cut before anything else, so it reaches neither the host and port nor the
  // request line.
  RawByteString s = url.substr(0, url.find('#'));
  const size_t scheme_end = s.find("://");
  if (scheme_end != RawByteString::npos) {
    parts.Protocol = s.substr(0, scheme_end);
    s.erase(0, scheme_end + 3);
  } else {
    parts.Protocol = "http";
  }
  const size_t end = s.find_first_of("/?");
  RawByteString authority = s.substr(0, end);
  const RawByteString rest = end == RawByteString::npos ? RawByteString() : s.substr(end);
  // The last "@" ends the user information. UrlForDisplay and WithoutUserInfo cut at the same
  // place; if one of them differed, the host shown would not be the host connected to.
  const size_t at = authority.rfind('@');
  if (at != RawByteString::npos) {
    RawByteString user_info = authority.substr(0, at);
    authority.erase(0, at + 1);
    // Split at the first colon, before decoding: "u:a:b" is user "u" with password "a:b", and a
    // "%3A" in the user name stays part of the name.
    const size_t colon = user_info.find(':');
    parts.User = PercentDecode(user_info.substr(0, colon));
    if (colon != RawByteString::npos) parts.Password = PercentDecode(user_info.substr(colon + 1));
    WipeString(user_info);
  }
  // "[::1]:8080" gives host "::1" and port "8080". Without the brackets, the colons of the address
  // could not be told from the one before the port. BuildRequestHead puts the brackets back for
  // the Host line.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == RawByteString::npos)
      throw EHttpClientException("Invalid URL: " + UrlForDisplay(url));
    parts.Host = authority.substr(1, close - 1);
    const RawByteString after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') throw EHttpClientException("Invalid URL: " + UrlForDisplay(url));
      parts.Port = after.substr(1);
    }
  } else {
    const size_t colon = authority.find(':');
    parts.Host = authority.substr(0, colon);
    if (colon != RawByteString::npos) parts.Port = authority.substr(colon + 1);
  }
  if (parts.Host.empty()) parts.Host = "localhost";
  // Also reached for "host:" with nothing after the colon. The FTP default only completes the
  // parts; HTTPMethod refuses that protocol later.
  if (parts.Port.empty()) {
    const RawByteString protocol = UpperCaseA(parts.Protocol);
    parts.Port = protocol == "HTTPS" ? "443" : protocol == "FTP" ? "21" : "80";
  }
  int64_t port = 0;
  for (char c : parts.Port) {
    // The value stops growing once it has six digits, so a long run of digits ends as -1 instead
    // of overflowing. "0" and "70000" fail the range check below, while "00080" passes as 80 and
    // Port keeps the text as written.
    port = (c >= '0' && c <= '9' && port < 100000) ? port * 10 + (c - '0') : -1;
    if (port < 0) break;
  }
  if (port < 1 || port > 65535)
    throw EHttpClientException("Invalid port in URL: " + UrlForDisplay(url));
  if (!rest.empty() && rest[0] == '?') {
    parts.Path = "/";
    parts.Params = rest.substr(1);
  } else {
    const size_t q = rest.find('?');
    parts.Path = rest.substr(0, q);
    if (q != RawByteString::npos) parts.Params = rest.substr(q + 1);
    if (parts.Path.empty()) parts.Path = "/";
  }
  return parts;
}

RawByteString UrlForDisplay(const RawByteString& url) {
  const size_t scheme_end = url.find("://");
  const size_t start = scheme_end == RawByteString::npos ? 0 : scheme_end + 3;
  const size_t end = url.find_first_of("/?#", start);
  const size_t at = url.rfind('@', end == RawByteString::npos ? RawByteString::npos : end);
  if (at == RawByteString::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

RawByteString ResolveRedirectUrl(const RawByteString& base_url, const RawByteString& reference) {
  const RawByteString absolute_base =
      base_url.find("://") == RawByteString::npos ? "http://" + base_url : base_url;
  const TUriRef base = SplitReference(absolute_base);
  TUriRef ref = SplitReference(reference);
  // "http:g" against an http base is the relative "g", as browsers read it
  // (the lenient reading RFC 3986 allows); taken strictly it would name no
  // host at all.
  if (ref.HasScheme && !ref.HasAuthority && ref.Scheme == base.Scheme) ref.HasScheme = false;
  TUriRef target;
  if (ref.HasScheme) {
    target = ref;
    target.Path = RemoveDotSegments(ref.Path);
  } else {
    target.Scheme = base.Scheme;
    if (ref.HasAuthority) {
      target.Authority = ref.Authority;
      target.Path = RemoveDotSegments(ref.Path);
      target.HasQuery = ref.HasQuery;
      target.Query = ref.Query;
    } else {
      target.Authority = base.Authority;
      // An empty path means the base document itself: its path stays, and its query too unless the
      // reference brings its own.
      if (ref.Path.empty()) {
        target.Path = base.Path;
        target.HasQuery = ref.HasQuery || base.HasQuery;
        target.Query = ref.HasQuery ? ref.Query : base.Query;
      } else {
        if (ref.Path[0] == '/') {
          target.Path = RemoveDotSegments(ref.Path);
        } else {
          // What follows the last slash of the base path is replaced. An empty base path must
          // count as "/" here, or the reference would be glued to the host name.
          const RawByteString base_path = base.Path.empty() ? RawByteString("/") : base.Path;
          target.Path = RemoveDotSegments(base_path.substr(0, base_path.rfind('/') + 1) + ref.Path);
        }
        target.HasQuery = ref.HasQuery;
        target.Query = ref.Query;
      }
    }
  }
  RawByteString result;
  if (ref.HasScheme && !ref.HasAuthority) {
    // A target without a host ("mailto:x@y"): its path must not turn into
    // one, so it keeps its form and is refused as no http or https URL.
    result = target.Scheme + ":" + target.Path;
  } else {
    // Credentials never travel with a redirect.
    result = target.Scheme + "://" + WithoutUserInfo(target.Authority);
    result += target.Path.empty() ? RawByteString("/") : target.Path;
  }
  if (target.HasQuery) result += "?" + target.Query;
  return result;
}

// Dropped characters do not count towards the 512 bytes, and lines run together without a
// separator. Bytes from 0x80 up pass, so the cut can fall inside a multi-byte character.
RawByteString BodyExcerpt(const RawByteString& body) {
  RawByteString out;
  for (char c : body) {
    if (out.size() >= 512) break;
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) continue;
    out += c;
  }
  return out;
}

// The ten characters compared include the blank after the colon. An empty result means no target,
// also for a value that is only a fragment such as "#top"; the redirect loop then stops.
RawByteString THttpClient::GetLocation(TAnsiStringList& lines) {
  const int32_t count = lines.GetCount();
  for (int32_t i = 0; i < count; ++i) {
    const RawByteString line = lines.Get(i);
    if (UpperCaseA(line.substr(0, 10)) == "LOCATION: ") {
      RawByteString value = line.substr(10);
      value = value.substr(0, value.find('#'));
      return TrimA(value);
    }
  }
  return RawByteString();
}

bool THttpClient::HTTPMethodWithRedirects(const RawByteString& method, const RawByteString& url,
                                          int32_t max_redirects) {
  // The destructor runs on a return and on an exception alike, so the caller finds a seekable
  // document at its start either way.
  struct TRewind {
    THttpClient& client;
    ~TRewind() {
      if (client.RcvDocument != nullptr && CanSeekStream(client.RcvDocument)) {
        client.RcvDocument->SetPosition(0);
      }
    }
  } rewind{*this};
  CP("HMWR");
  CP(UrlForDisplay(url));
  // Taken before the first exchange, because HTTPMethod inserts its own lines into Headers and
  // later replaces them with the reply head; MimeType is overwritten by the reply as well.
  const RawByteString saved_headers = Headers->GetTextStr();
  const RawByteString saved_mime = MimeType;
  ResultCode = 0;
  bool result = HTTPMethod(method, url);
  CP("HMWR:" + std::to_string(ResultCode));
  RawByteString current = url;
  int32_t hops = 0;
  // The bound is tested after a hop. With max_redirects 1, the first redirect leaves hops at 1 and
  // the second at 2, which ends the loop: two redirects, three exchanges.
  do {
    CP("HMWR100");
    if (ResultCode != 301 && ResultCode != 302 && ResultCode != 303 && ResultCode != 307 &&
        ResultCode != 308) {
      break;
    }
    const RawByteString location = GetLocation(*Headers);
    if (location.empty()) break;
    // Resolved against the URL of the latest hop, not the first one, since a relative Location
    // refers to the request it answers.
    const RawByteString target = ResolveRedirectUrl(current, location);
    const RawByteString scheme = LowerCaseA(target.substr(0, target.find("://")));
    if (scheme != "http" && scheme != "https") {
      throw EHttpClientException("Redirect to an unsupported location refused (" +
                                 BodyExcerpt(UrlForDisplay(target)) + ")");
    }
    // Only the caller's first URL can lack a scheme, because ResolveRedirectUrl always writes one.
    const RawByteString current_scheme = current.find("://") == RawByteString::npos
                                             ? RawByteString("http")
                                             : LowerCaseA(current.substr(0, current.find("://")));
    if (current_scheme == "https" && scheme == "http") {
      throw EHttpClientException("Redirect from https to http refused (" +
                                 BodyExcerpt(UrlForDisplay(target)) + ")");
    }
    CP("HMWR200");
    // Headers still hold the reply head here. Left in place, those lines would go out with the
    // next request, so the target must have been read before this.
    Headers->Clear(true);
    if (!saved_headers.empty()) Headers->SetTextStr(saved_headers);
    MimeType = saved_mime;
    // The first redirect is followed at once, the second after one second, the third after two.
    if (hops > 0) NetSleep(static_cast<uint32_t>(hops) * 1000);
    ++hops;
    CP("HMWR300");
    result = HTTPMethod(method, target);
    CP("HMWR400");
    current = target;
  } while (hops <= max_redirects);
  CP("HMWR500");
  if (ResultCode == 302 || ResultCode == 307) {
    throw EHttpClientException("Too many redirects (" + std::to_string(ResultCode) + ")");
  }
  CP("HTX");
  return result;
}

// Socket failures and unwanted statuses both become exceptions inside the try block, so the one
// handler decides between raising and returning false. An exchange that ended with a socket error
// has result code 0 and leaves through the status check.
bool HttpGetIntoList(const RawByteString& url, TAnsiStringList* list, bool reraise,
                     int32_t timeout_ms, int64_t max_body) {
  bool result = false;
  try {
    auto client = std::make_unique<THttpClient>(false);
    TMemoryStream document;
    client->RcvDocument = &document;
    client->MaxBodySize = max_body;
    client->SetTimeout(timeout_ms);
    client->Sock()->SetConnectionTimeout(timeout_ms);
    result = client->HTTPMethodWithRedirects("GET", url, 1);
    // Cleared only after the exchange returned: an exception from it leaves the list's old lines,
    // whereas an unwanted status leaves the list empty.
    if (list != nullptr) list->Clear();
    const int32_t code = client->GetResultCode();
    if (!IsSuccess(code)) {
      // The result string is the server's reason text or, after a socket failure, the socket error
      // text. A status line without a reason leaves it empty, and then the bare code is reported.
      if (!client->GetResultString().empty()) {
        throw EHttpClientException(client->GetResultString() + ", " + client->HeadersForDisplay() +
                                   " " + BodyExcerpt(client->GetErrorResponseBody()));
      }
      throw EHttpClientException("HTTP ERROR " + std::to_string(code));
    }
    if (result && list != nullptr) list->LoadFromStream(document);
    client->RcvDocument = nullptr;
  } catch (...) {
    result = false;
    if (reraise) throw;
  }
  return result;
}

// The result of the call can be ignored: after a swallowed failure the fresh list is still empty
// and so is the text. The last line gets its LF even when the body had none.
RawByteString HttpGetAsString(const RawByteString& url, bool reraise, int32_t timeout_ms,
                              int64_t max_body) {
  TAnsiStringList list;
  list.SetWipe(true);
  HttpGetIntoList(url, &list, reraise, timeout_ms, max_body);
  RawByteString text;
  const int32_t count = list.GetCount();
  for (int32_t i = 0; i < count; ++i) {
    text += list.Get(i);
    text += '\n';
  }
  return text;
}

bool CommandHttpGet(const RawByteString& url, uint32_t timeout_ms) {
  // Without the clamp a value above INT32_MAX could turn negative; 3,000,000,000 becomes
  // 2,147,483,647.
  const int32_t timeout =
      timeout_ms > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(timeout_ms);
  int64_t max_body = kCommandHttpGetMaxBody;
  if (NetSeam != nullptr) {
    if (const TNetSeam* seam = NetSeam()) {
      if (const int64_t chosen = seam->CommandHttpGetMaxBody.load(); chosen > 0) max_body = chosen;
    }
  }
  // Without a list the body is still read into the client's document and held to max_body, then
  // dropped with it.
  return HttpGetIntoList(url, nullptr, false, timeout, max_body);
}

}  // namespace vantorell
