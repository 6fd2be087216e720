#pragma once
// An outbound HTTP proxy given as "http://[user:password@]host:port".
//
// The proxy is reached over plain HTTP and every connection through it is a
// CONNECT tunnel, so TLS to the far end runs end to end. User and password
// go out as "Proxy-Authorization: Basic". The password never leaves this
// record in readable form except through basicAuthorization() and
// password(): Redacted() and every parse error show it as "***".

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace tolvane {

class ProxyURL {
 public:
  // Accepts exactly "http://" (scheme in any case), optional user
  // information (user, or user:password, percent-encoded as in a URL), a
  // host name, IPv4 address or bracketed IPv6 address, ":" and a port of 1
  // to 65535, and at most a trailing "/". Anything else is an error whose
  // text names the problem and shows the value redacted.
  static Result<ProxyURL> Parse(std::string_view text);

  // Host as written (IPv6 without brackets), lower case.
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  // "host:port", IPv6 in brackets: for logs, the status page and CONNECT.
  std::string hostPort() const;
  bool hasCredentials() const { return hasUser_; }
  // Decoded.
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // "http://user:***@host:port", "http://user@host:port" or
  // "http://host:port".
  std::string Redacted() const;
  // The Proxy-Authorization value, "Basic " and base64 of user:password;
  // empty without credentials.
  std::string basicAuthorization() const;

  friend bool operator==(const ProxyURL&, const ProxyURL&) = default;

 private:
  std::string host_;
  std::uint16_t port_ = 0;
  bool hasUser_ = false;
  bool hasPassword_ = false;
  std::string user_;
  std::string rawUser_;  // as written, for Redacted()
  std::string password_;
};

// Failure texts that name the proxy (redacted) and what went wrong:
//   "proxy http://u:***@h:3128 unreachable: <cause>"
//   "proxy http://u:***@h:3128 refused CONNECT to portal:443: HTTP 407 Proxy
//    Authentication Required"
std::string ProxyUnreachable(const ProxyURL& proxy, std::string_view cause);
std::string ProxyRefused(const ProxyURL& proxy, std::string_view target, int status);
// The reason phrase of a status a proxy answers CONNECT with; empty for one
// it has none for.
std::string_view ProxyStatusText(int status);

// A proxy text with its password hidden, for error messages about values
// that may not even parse: the part between the first ':' after the scheme
// and the last '@' before the host becomes "***".
std::string RedactProxyText(std::string_view text);

// RFC 4648 base64 with padding.
std::string Base64(std::string_view bytes);

}  // namespace tolvane
