/*
 * Turns the texts of the four resolver files into entries and searches them, keeping nothing
 * between calls. Each reader passes a callback to ForEachLine, which hands it one line at a time,
 * already cut at the comment, and stops as soon as the callback answers false. The hosts,
 * protocols and services callbacks eat their line from the front with NextWord, so the order of
 * those calls is the order of the columns. A hosts text has to be parsed before resolv.conf, whose
 * name servers may be given as host names.
 */
#include "net/resolver_files.h"

#include <arpa/inet.h>

#include <functional>

namespace vantorell {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Calls Line for every line of Text that holds something after its comment.
void ForEachLine(std::string_view text, const std::function<bool(RawByteString&)>& line_fn) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    // NextWord splits at blanks and tabs only, so a carriage return left here would become part of
    // the last word.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // For a last line without a newline this lands one past the end, which ends the loop.
    start = end + 1;
    RawByteString line = StripComment(raw);
    if (line.empty()) continue;
    if (!line_fn(line)) return;
  }
}

// Decimal digits only, within Max.
std::optional<int64_t> ParseDecimal(std::string_view text, int64_t max) {
  // Ten digits reach at most 9999999999, so the int64_t sum cannot overflow before it is compared
  // with max. Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// Uses up the rest of the line: " www www-http" becomes "www,www-http", the form
// MatchesNameOrAlias splits again.
RawByteString AliasesOf(RawByteString& line) {
  RawByteString aliases;
  for (RawByteString word = NextWord(line); !word.empty(); word = NextWord(line)) {
    if (!aliases.empty()) aliases.push_back(',');
    aliases += word;
  }
  return aliases;
}

std::optional<TServiceEntry> ReadServiceLine(RawByteString& line) {
  TServiceEntry entry;
  entry.Name = NextWord(line);
  const RawByteString port_protocol = NextWord(line);
  const size_t slash = port_protocol.find('/');
  if (entry.Name.empty() || slash == RawByteString::npos) return std::nullopt;
  const auto port = ParseDecimal(std::string_view(port_protocol).substr(0, slash), 65535);
  if (!port || *port == 0) return std::nullopt;
  entry.Port = static_cast<uint16_t>(*port);
  entry.Protocol = port_protocol.substr(slash + 1);
  entry.Aliases = AliasesOf(line);
  return entry;
}

std::optional<TServiceEntry> FindService(std::string_view text, std::string_view protocol,
                                         const std::function<bool(const TServiceEntry&)>& matches) {
  std::optional<TServiceEntry> found;
  ForEachLine(text, [&](RawByteString& line) {
    auto entry = ReadServiceLine(line);
    // A line without a protocol is read but never counts.
    if (!entry || entry->Protocol.empty()) return true;
    if (!matches(*entry)) return true;
    // The protocol is compared exactly, unlike names: "TCP" does not find "tcp".
    if (!protocol.empty() && entry->Protocol != protocol) return true;
    found = std::move(entry);
    return false;
  });
  return found;
}

}  // namespace

RawByteString StripComment(std::string_view line) {
  size_t cut = line.find('#');
  if (cut == std::string_view::npos) cut = line.find(';');
  // With neither mark, cut is npos and the whole line is kept. In "a;b#c" the "#" decides, so
  // "a;b" remains.
  return RawByteString(line.substr(0, cut));
}

RawByteString NextWord(RawByteString& line) {
  size_t start = 0;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  size_t end = start;
  while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
  RawByteString word = line.substr(start, end - start);
  // One separator goes with the word; further ones stay in front and are skipped by the next call.
  line.erase(0, end < line.size() ? end + 1 : end);
  return word;
}

bool MatchesNameOrAlias(std::string_view name, std::string_view entry_name,
                        std::string_view aliases) {
  if (SameText(name, entry_name)) return true;
  size_t start = 0;
  while (start <= aliases.size() && !aliases.empty()) {
    size_t comma = aliases.find(',', start);
    if (comma == std::string_view::npos) comma = aliases.size();
    if (SameText(name, aliases.substr(start, comma - start))) return true;
    // After the last alias start is one past the size and the loop ends: for "www,web" it goes 0,
    // 4, 8 against a size of 7.
    start = comma + 1;
  }
  return false;
}

std::optional<uint32_t> ParseHostsAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  const RawByteString copy(text);
  in_addr addr{};
  if (inet_pton(AF_INET, copy.c_str(), &addr) != 1) return std::nullopt;
  const uint32_t value = ntohl(addr.s_addr);
  if ((value >> 24) == 0) return std::nullopt;
  return value;
}

std::vector<THostEntry> ParseHostsText(std::string_view text) {
  std::vector<THostEntry> hosts;
  ForEachLine(text, [&](RawByteString& line) {
    // IPv6 lines fail here too, since only IPv4 text is parsed, and are passed over.
    const auto addr = ParseHostsAddress(NextWord(line));
    if (!addr) return true;
    THostEntry entry;
    entry.Addr = *addr;
    entry.Name = NextWord(line);
    if (entry.Name.empty()) return true;
    entry.Aliases = AliasesOf(line);
    hosts.push_back(std::move(entry));
    return true;
  });
  return hosts;
}

// The pointer refers into hosts, so it holds only while that vector is neither changed nor
// destroyed.
const THostEntry* FindHost(const std::vector<THostEntry>& hosts, std::string_view name) {
  if (name.empty()) return nullptr;
  for (auto it = hosts.rbegin(); it != hosts.rend(); ++it) {
    if (MatchesNameOrAlias(name, it->Name, it->Aliases)) return &*it;
  }
  return nullptr;
}

TResolvConf ParseResolvConfText(std::string_view text, const std::vector<THostEntry>& hosts) {
  static constexpr std::string_view kKeywords[] = {"nameserver", "domain", "search"};
  TResolvConf conf;
  ForEachLine(text, [&](RawByteString& line) {
    for (std::string_view keyword : kKeywords) {
      const size_t at = line.find(keyword);
      if (at == RawByteString::npos) continue;
      // The value is what follows the keyword and one separator, trimmed.
      size_t start = at + keyword.size() + 1;
      size_t end = line.size();
      // A keyword at the very end of the line puts start past it: "domain" gives 7 against 6.
      // Without this clamp substr would throw.
      if (start > end) start = end;
      while (start < end && static_cast<unsigned char>(line[start]) <= ' ') ++start;
      while (end > start && static_cast<unsigned char>(line[end - 1]) <= ' ') --end;
      const std::string_view value = std::string_view(line).substr(start, end - start);
      if (keyword == "nameserver") {
        // An address is tried before the hosts table; a value that is neither adds no server.
        if (const auto addr = ParseHostsAddress(value)) {
          conf.Servers.push_back(*addr);
        } else if (const THostEntry* host = FindHost(hosts, value)) {
          conf.Servers.push_back(host->Addr);
        }
      } else {
        conf.Domain = RawByteString(value);
      }
      break;
    }
    return true;
  });
  return conf;
}

std::optional<TProtocolEntry> FindProtocolByNumber(std::string_view text, int32_t number) {
  std::optional<TProtocolEntry> found;
  ForEachLine(text, [&](RawByteString& line) {
    TProtocolEntry entry;
    entry.Name = NextWord(line);
    const auto value = ParseDecimal(NextWord(line), INT32_MAX);
    if (entry.Name.empty() || !value || *value != number) return true;
    entry.Number = static_cast<int32_t>(*value);
    entry.Aliases = AliasesOf(line);
    found = std::move(entry);
    return false;
  });
  return found;
}

std::optional<TServiceEntry> FindServiceByName(std::string_view text, std::string_view name,
                                               std::string_view protocol) {
  return FindService(text, protocol, [&](const TServiceEntry& entry) {
    return MatchesNameOrAlias(name, entry.Name, entry.Aliases);
  });
}

std::optional<TServiceEntry> FindServiceByPort(std::string_view text, uint16_t port,
                                               std::string_view protocol) {
  return FindService(text, protocol,
                     [&](const TServiceEntry& entry) { return entry.Port == port; });
}

}  // namespace vantorell
