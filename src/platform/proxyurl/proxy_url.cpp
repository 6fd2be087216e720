#include "platform/proxyurl/proxy_url.h"

#include <cctype>
#include <charconv>
#include <optional>

#include "platform/core/format.h"

namespace tolvane {
namespace {

constexpr std::string_view kShape = "http://[user:password@]host:port";

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool isHostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

bool isIPv6Char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
}

}  // namespace

std::string RedactProxyText(std::string_view text) {
  std::string out(text);
  size_t start = out.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t at = out.rfind('@');
  if (at == std::string::npos || at < start) return out;
  size_t colon = out.find(':', start);
  if (colon == std::string::npos || colon > at) return out;
  out.replace(colon + 1, at - colon - 1, "***");
  return out;
}

std::string ProxyUnreachable(const ProxyURL& proxy, std::string_view cause) {
  return Sprintf("proxy %s unreachable: %s", proxy.Redacted(), cause);
}

std::string ProxyRefused(const ProxyURL& proxy, std::string_view target, int status) {
  std::string text = Sprintf("proxy %s refused CONNECT to %s: HTTP %d", proxy.Redacted(), target, status);
  if (auto phrase = ProxyStatusText(status); !phrase.empty()) text += Sprintf(" %s", phrase);
  return text;
}

std::string_view ProxyStatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    auto n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16 |
             static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
             static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 2]));
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  const size_t left = bytes.size() - i;
  if (left > 0) {
    unsigned n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2) n |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += left == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<ProxyURL> ProxyURL::Parse(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail(Sprintf("invalid proxy URL \"%s\": %s (write it as %s)", RedactProxyText(text), why,
                        kShape));
  };
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  std::string scheme(text.substr(0, sep));
  for (char& c : scheme) c = lower(c);
  if (scheme != "http")
    return bad(Sprintf("the scheme must be http, not \"%s\"", std::string(text.substr(0, sep))));

  std::string_view rest = text.substr(sep + 3);
  // The password may hold '/', '?' or '#' unencoded: the authority ends at
  // the first of them after the last '@'.
  const size_t lastAt = rest.rfind('@');
  const size_t tail =
      rest.find_first_of("/?#", lastAt == std::string_view::npos ? 0 : lastAt + 1);
  std::string_view authority = rest.substr(0, tail);
  if (tail != std::string_view::npos && rest.substr(tail) != "/")
    return bad("a proxy URL has no path, query or fragment");

  ProxyURL p;
  std::string_view hostPort = authority;
  if (lastAt != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, lastAt);
    hostPort = authority.substr(lastAt + 1);
    const size_t colon = userinfo.find(':');
    std::string_view rawUser = userinfo.substr(0, colon);
    if (rawUser.empty()) return bad("the user name is empty");
    auto user = percentDecode(rawUser);
    std::optional<std::string> password = std::string();
    if (colon != std::string_view::npos) password = percentDecode(userinfo.substr(colon + 1));
    if (!user || !password) return bad("bad percent-encoding in the user name or password");
    p.hasUser_ = true;
    p.hasPassword_ = colon != std::string_view::npos;
    p.rawUser_ = std::string(rawUser);
    p.user_ = std::move(*user);
    p.password_ = std::move(*password);
  }

  std::string_view host;
  std::string_view port;
  if (hostPort.starts_with('[')) {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return bad("unclosed [ in the host");
    host = hostPort.substr(1, close - 1);
    std::string_view after = hostPort.substr(close + 1);
    if (after.empty()) return bad("no port");
    if (after[0] != ':') return bad("unexpected text after the host");
    port = after.substr(1);
    if (host.empty() || host.find(':') == std::string_view::npos)
      return bad("the host in brackets is not an IPv6 address");
    for (char c : host)
      if (!isIPv6Char(c)) return bad("the host in brackets is not an IPv6 address");
  } else {
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) return bad(hostPort.empty() ? "no host" : "no port");
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
    if (host.empty()) return bad("no host");
    for (char c : host)
      if (!isHostNameChar(c)) return bad("the host holds a character a host name cannot hold");
  }
  if (port.empty()) return bad("no port");
  unsigned number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || end != port.data() + port.size() || port.front() == '+' ||
      number == 0 || number > 65535)
    return bad("the port must be a number from 1 to 65535");
  p.host_ = std::string(host);
  for (char& c : p.host_) c = lower(c);
  p.port_ = static_cast<std::uint16_t>(number);
  return p;
}

std::string ProxyURL::hostPort() const {
  std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return h + ":" + std::to_string(port_);
}

std::string ProxyURL::Redacted() const {
  std::string out = "http://";
  if (hasUser_) out += rawUser_ + (hasPassword_ ? ":***@" : "@");
  return out + hostPort();
}

std::string ProxyURL::basicAuthorization() const {
  if (!hasUser_) return {};
  return "Basic " + Base64(user_ + ":" + password_);
}

}  // namespace tolvane
