#include "platform/proxyurl/proxy_url.h"

#include <algorithm>
#include <cctype>

#include "platform/core/format.h"
#include "platform/url/url.h"

namespace tolvane {
namespace {

constexpr std::string_view kShape = "http://[user:password@]host:port";

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Names, IPv4 and IPv6 addresses: no escapes, no sub-delimiters.
bool isHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' ||
         c == ':';
}

// A password often holds what a URL cannot ('/', '#', '@', ...): what stands
// between "://" and the last '@' is taken as user information, escaped.
struct Escaped {
  std::string text;
  std::string_view user;  // as written, for Redacted()
};

Escaped escapeUserinfo(std::string_view text) {
  const size_t sep = text.find("://");
  const size_t at = text.rfind('@');
  if (sep == std::string_view::npos || at == std::string_view::npos || at < sep + 3)
    return {std::string(text), {}};
  std::string_view userinfo = text.substr(sep + 3, at - sep - 3);
  std::string out(text.substr(0, sep + 3));
  out += url::EscapeUserinfo(userinfo);
  out += text.substr(at);
  return {std::move(out), userinfo.substr(0, userinfo.find(':'))};
}

// The reason a text that is no URL at all is refused: the first part of
// "http://user:password@host:port" that is at fault.
std::string whyUnreadable(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return "no scheme";
  std::string_view scheme = text.substr(0, sep);
  std::string_view rest = text.substr(sep + 3);
  if (auto probe = url::Read(Sprintf("%s://", scheme));
      !probe || probe->lowerScheme() != "http")
    return Sprintf("the scheme must be http, not \"%s\"", scheme);
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    if (!url::Decode(rest.substr(0, at))) return "bad percent-encoding in the user name or password";
    rest.remove_prefix(at + 1);
  }
  const size_t tail = rest.find_first_of("/?#");
  if (tail != std::string_view::npos && rest.substr(tail) != "/")
    return "a proxy URL has no path, query or fragment";
  rest = rest.substr(0, tail);
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return "unclosed [ in the host";
    if (close + 1 < rest.size() && rest[close + 1] != ':') return "unexpected text after the host";
    if (!url::Read(Sprintf("//%s", rest.substr(0, close + 1))))
      return "the host in brackets is not an IPv6 address";
    rest.remove_prefix(close + 1);
  } else {
    const size_t colon = rest.rfind(':');
    auto host = url::Read(Sprintf("//%s", rest.substr(0, colon)));
    if (!host || host->hostKind != url::HostKind::Name ||
        !std::all_of(host->host.begin(), host->host.end(), isHostChar))
      return "the host holds a character a host name cannot hold";
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon);
  }
  return rest.size() <= 1 ? "no port" : "the port must be a number from 1 to 65535";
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
  const Escaped escaped = escapeUserinfo(text);
  auto u = url::Read(escaped.text);
  if (!u) return bad(whyUnreadable(escaped.text));
  if (u->scheme.empty() || !u->hasAuthority) return bad("no scheme");
  if (u->lowerScheme() != "http")
    return bad(Sprintf("the scheme must be http, not \"%s\"", u->scheme));
  if ((!u->path.empty() && u->path != "/") || u->hasQuery || u->hasFragment)
    return bad("a proxy URL has no path, query or fragment");

  ProxyURL p;
  if (u->hasUserinfo) {
    if (u->user.empty()) return bad("the user name is empty");
    auto user = url::Decode(u->user);
    auto password = url::Decode(u->password);
    if (!user || !password) return bad("bad percent-encoding in the user name or password");
    p.hasUser_ = true;
    p.hasPassword_ = u->hasPassword;
    p.rawUser_ = std::string(escaped.user);
    p.user_ = std::move(*user);
    p.password_ = std::move(*password);
  }
  if (u->hostKind == url::HostKind::Other)
    return bad("the host in brackets is not an IPv6 address");
  if (u->host.empty()) return bad("no host");
  if (!std::all_of(u->host.begin(), u->host.end(), isHostChar))
    return bad("the host holds a character a host name cannot hold");
  if (u->port.empty()) return bad("no port");
  auto port = u->portNumber();
  if (!port) return bad("the port must be a number from 1 to 65535");
  p.host_ = u->host;
  for (char& c : p.host_) c = lower(c);
  p.port_ = *port;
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
