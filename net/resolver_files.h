#pragma once
// The four files of the system's own resolver ("hosts", "resolv.conf",
// "protocols", "services") and the line rules they share. Pure functions over
// texts; any thread. The resolver (net/dns_resolver.h) reads the files and
// keeps what these functions make of them.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/types.h"

namespace vantorell {

// One host: Addr is the IPv4 address as a number whose most significant byte
// is the first octet; Aliases are separated by ",".
struct THostEntry {
  RawByteString Name;
  uint32_t Addr = 0;
  RawByteString Aliases;
};

struct TProtocolEntry {
  RawByteString Name;
  int32_t Number = 0;
  RawByteString Aliases;
};

struct TServiceEntry {
  RawByteString Name;
  RawByteString Protocol;
  uint16_t Port = 0;
  RawByteString Aliases;
};

// The line without its comment: cut before the first "#", or, only when the
// line holds none, before the first ";".
RawByteString StripComment(std::string_view line);
// Takes the next word (skipping blanks and tabs in front) and removes it and
// the one separator behind it from Line. Empty when the line is used up.
RawByteString NextWord(RawByteString& line);
// Name equals the entry's name or one of its comma-separated aliases, ASCII
// letters compared without case.
bool MatchesNameOrAlias(std::string_view name, std::string_view entry_name,
                        std::string_view aliases);
// A dotted IPv4 address whose first octet is not 0, as a number (first octet
// most significant).
std::optional<uint32_t> ParseHostsAddress(std::string_view text);

// The hosts table: one entry per accepted line, in the file's order.
std::vector<THostEntry> ParseHostsText(std::string_view text);
// The first entry, from the END of the table (the last line of the file
// wins), whose name or alias matches; nullptr for none or an empty name.
const THostEntry* FindHost(const std::vector<THostEntry>& hosts, std::string_view name);

struct TResolvConf {
  // The name servers' IPv4 addresses in the order of the file.
  std::vector<uint32_t> Servers;
  // The value of the last "domain" or "search" line (kept, used by nothing).
  RawByteString Domain;
};
// Reads resolv.conf: "nameserver" (an IPv4 address, or a name of the hosts
// table), "domain" and "search"; everything else is ignored.
TResolvConf ParseResolvConfText(std::string_view text, const std::vector<THostEntry>& hosts);

// The first entry of a protocols text with that number.
std::optional<TProtocolEntry> FindProtocolByNumber(std::string_view text, int32_t number);
// The first entry of a services text that matches the name (or, for the port
// form, the port) and, when Protocol is not empty, has exactly that protocol.
std::optional<TServiceEntry> FindServiceByName(std::string_view text, std::string_view name,
                                               std::string_view protocol);
std::optional<TServiceEntry> FindServiceByPort(std::string_view text, uint16_t port,
                                               std::string_view protocol);

}  // namespace vantorell
