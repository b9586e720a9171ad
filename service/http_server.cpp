// The request's text: targets, query and form values, headers, addresses.
#include "service/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "service/http_server_internal.h"

namespace vantorell {

namespace {

// Turns the raw text of a request into a path and named values, and answers lookups on them.
// ParseWebTarget cuts off the query and passes it to ParseWebForm, which adds to the map it is
// given without clearing it. Both split on the raw separators first and decode the pieces
// afterwards, so an escaped separator stays data.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" decoded (a "%" without two hex digits stays as it is); with
// PlusIsBlank "+" becomes " ".
RawByteString Decode(std::string_view text, bool plus_is_blank) {
  RawByteString out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // With the loop's own step this passes both digits, so decoded bytes are not decoded
        // again: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out += plus_is_blank && c == '+' ? ' ' : c;
  }
  return out;
}

}  // namespace

void ParseWebForm(std::string_view form, std::multimap<RawByteString, RawByteString>& params) {
  size_t at = 0;
  // "<=" is safe: the last piece sets At to size + 1, and an empty form yields one empty pair,
  // which is skipped.
  while (at <= form.size()) {
    size_t end = form.find('&', at);
    if (end == std::string_view::npos) end = form.size();
    const std::string_view pair = form.substr(at, end - at);
    if (!pair.empty()) {
      // Only the first "=" splits: "a=1=2" gives "a" the value "1=2".
      const size_t eq = pair.find('=');
      const RawByteString name = Decode(pair.substr(0, eq), true);
      const RawByteString value =
          eq == std::string_view::npos ? RawByteString() : Decode(pair.substr(eq + 1), true);
      // "=x" is dropped, while "x" alone is kept with an empty value.
      if (!name.empty()) params.emplace(name, value);
    }
    at = end + 1;
  }
}

void ParseWebTarget(std::string_view target, RawByteString& document,
                    std::multimap<RawByteString, RawByteString>& params) {
  // The fragment goes first, so a "?" behind "#" starts no query.
  const size_t fragment = target.find('#');
  if (fragment != std::string_view::npos) target = target.substr(0, fragment);
  const size_t query = target.find('?');
  document = Decode(target.substr(0, query), false);
  if (query != std::string_view::npos) ParseWebForm(target.substr(query + 1), params);
}

RawByteString TWebRequest::Param(const RawByteString& name) const {
  const auto it = Params.find(name);
  return it == Params.end() ? RawByteString() : it->second;
}

// Tells an empty value from a missing name, which Param answers alike.
bool TWebRequest::HasParam(const RawByteString& name) const { return Params.count(name) > 0; }

RawByteString TWebRequest::Header(const RawByteString& name) const {
  for (const auto& h : Headers) {
    if (SameNameNoCase(h.first, name)) return h.second;
  }
  return RawByteString();
}

bool TWebRequest::HasHeader(const RawByteString& name) const {
  for (const auto& h : Headers) {
    if (SameNameNoCase(h.first, name)) return true;
  }
  return false;
}

bool IsLoopbackAddress(const RawByteString& ipv4_text) {
  in_addr address{};
  if (inet_pton(AF_INET, ipv4_text.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace vantorell
