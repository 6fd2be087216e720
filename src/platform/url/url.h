#pragma once
// Every URL the agent reads is read here, by Boost.URL, as RFC 3986 has it:
// one idea, for the whole agent, of where a host ends and a path begins.
//
// The parts come out as written: percent-escapes kept, case kept. Callers
// decide what their URL may hold and word their own errors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::url {

enum class HostKind {
  None,   // no authority
  Name,   // a registered name, maybe empty
  IPv4,
  IPv6,
  Other,  // an IPvFuture literal, "[v1.x]"
};

struct Url {
  std::string scheme;  // empty for a relative reference
  bool hasAuthority = false;
  bool hasUserinfo = false;
  bool hasPassword = false;
  std::string user;
  std::string password;
  HostKind hostKind = HostKind::None;
  std::string host;         // an IP literal without its brackets
  bool hasPort = false;     // a ':' after the host, digits or none
  std::string port;         // the digits, maybe none
  std::string hostAndPort;  // brackets and ':' kept, as a Host header names it
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;

  // The scheme in lower case ("HTTP" names http).
  std::string lowerScheme() const;
  // The path, "/" when empty, and "?query": what an HTTP request line names.
  std::string target() const;
  // The port from 1 to 65535; nothing when absent, empty or out of range.
  std::optional<std::uint16_t> portNumber() const;
};

// An absolute URL ("wss://h/ws") or a relative reference ("/api?x"); nothing
// for a text that is neither.
std::optional<Url> Read(std::string_view text);

// The same for a text that may hold bytes no URL can (a blank, '<', a '%'
// that starts no escape): they are read as if escaped, and every part still
// comes out as written. "/api/<x> y?k" has the path "/api/<x> y".
std::optional<Url> ReadLoose(std::string_view text);

// The user information of a URL with every byte it cannot hold escaped,
// '%' and its escapes left as they are: "p@ss/w#rd" -> "p%40ss%2Fw%23rd".
std::string EscapeUserinfo(std::string_view text);

// Percent-escapes decoded; nothing when a '%' is not followed by two hex
// digits.
std::optional<std::string> Decode(std::string_view escaped);

}  // namespace tolvane::url
