#include "platform/url/url.h"

#include <boost/url/decode_view.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/gen_delim_chars.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>

#include <cctype>
#include <charconv>
#include <vector>

namespace tolvane::url {
namespace {


HostKind kindOf(boost::urls::host_type t) {
  switch (t) {
    case boost::urls::host_type::name: return HostKind::Name;
    case boost::urls::host_type::ipv4: return HostKind::IPv4;
    case boost::urls::host_type::ipv6: return HostKind::IPv6;
    case boost::urls::host_type::ipvfuture: return HostKind::Other;
    case boost::urls::host_type::none: break;
  }
  return HostKind::None;
}

}  // namespace

std::string Url::lowerScheme() const {
  std::string s = scheme;
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Url::target() const {
  std::string t = path.empty() ? std::string("/") : path;
  if (hasQuery) t += "?" + query;
  return t;
}

std::optional<std::uint16_t> Url::portNumber() const {
  unsigned n = 0;
  const char* end = port.data() + port.size();
  auto [p, ec] = std::from_chars(port.data(), end, n);
  if (port.empty() || ec != std::errc() || p != end || n == 0 || n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

namespace {

// Reads buffer; every part is copied from original, where origin maps a
// position in buffer to its own (no map: the two are one text).
std::optional<Url> readParts(std::string_view buffer, std::string_view original,
                             const std::vector<size_t>* origin) {
  auto parsed =
      boost::urls::parse_uri_reference(boost::core::string_view(buffer.data(), buffer.size()));
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  // After an authority a path begins with '/'. Boost.URL 1.81 reads
  // "http://h:x" as host "h", an empty port and the path "x"; later releases
  // refuse it, and so does the agent, on every release.
  if (u.has_authority() && !u.encoded_path().empty() && u.encoded_path().front() != '/')
    return std::nullopt;
  auto text = [&](boost::core::string_view part) {
    if (part.empty()) return std::string();
    auto begin = static_cast<size_t>(part.data() - buffer.data());
    auto end = begin + part.size();
    if (origin != nullptr) {
      begin = (*origin)[begin];
      end = (*origin)[end];
    }
    return std::string(original.substr(begin, end - begin));
  };

  Url out;
  out.scheme = text(u.scheme());
  out.hasAuthority = u.has_authority();
  out.hasUserinfo = u.has_userinfo();
  out.hasPassword = u.has_password();
  out.user = text(u.encoded_user());
  out.password = text(u.encoded_password());
  out.hostKind = out.hasAuthority ? kindOf(u.host_type()) : HostKind::None;
  out.host = text(u.encoded_host_address());
  out.hasPort = u.has_port();
  out.port = text(u.port());
  out.hostAndPort = text(u.encoded_host_and_port());
  out.path = text(u.encoded_path());
  out.hasQuery = u.has_query();
  out.query = text(u.encoded_query());
  out.hasFragment = u.has_fragment();
  out.fragment = text(u.encoded_fragment());
  return out;
}

// Every byte of text outside kept escaped, '[' and ']' but from literalBegin
// to literalEnd. A '%' stays when it starts an escape, or always with
// everyPercent. origin, when given, receives for each
// position of the result and its end the position in text it comes from.
// (Boost.URL's encode escapes every '%' and refuses a set that holds it.)
template <class CharSet>
std::string escapeOutside(std::string_view text, const CharSet& kept, bool everyPercent,
                          std::vector<size_t>* origin,
                          size_t literalBegin = std::string_view::npos,
                          size_t literalEnd = std::string_view::npos) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  out.reserve(text.size());
  if (origin != nullptr) origin->reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool percent =
        c == '%' && (everyPercent || (i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])));
    const bool bracket = c == '[' || c == ']';
    const bool keep = bracket ? i >= literalBegin && i <= literalEnd
                              : c != '%' && kept(static_cast<unsigned char>(c));
    if (percent || keep) {
      out += c;
      if (origin != nullptr) origin->push_back(i);
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
    if (origin != nullptr) origin->insert(origin->end(), 3, i);
  }
  if (origin != nullptr) origin->push_back(text.size());
  return out;
}

}  // namespace

std::optional<Url> Read(std::string_view text) { return readParts(text, text, nullptr); }

std::optional<Url> ReadLoose(std::string_view text) {
  if (auto u = Read(text)) return u;
  static constexpr auto kAnyPart = boost::urls::unreserved_chars + boost::urls::gen_delim_chars +
                                   boost::urls::sub_delim_chars;
  // '[' and ']' stand as they are only around an IP literal, right after
  // "//" or the user information's '@'; anywhere else they are escaped.
  size_t literal = text.find('[');
  while (literal != std::string_view::npos &&
         !(literal > 0 && text[literal - 1] == '@') &&
         !(literal > 1 && text.substr(literal - 2, 2) == "//"))
    literal = text.find('[', literal + 1);
  const size_t literalEnd =
      literal == std::string_view::npos ? literal : text.find(']', literal);
  std::vector<size_t> origin;
  const std::string escaped = escapeOutside(text, kAnyPart, false, &origin, literal, literalEnd);
  return readParts(escaped, text, &origin);
}

std::string EscapeUserinfo(std::string_view text) {
  static constexpr auto kUserinfo =
      boost::urls::unreserved_chars + boost::urls::sub_delim_chars + boost::urls::grammar::lut_chars(':');
  return escapeOutside(text, kUserinfo, true, nullptr);
}

std::optional<std::string> Decode(std::string_view escaped) {
  auto checked =
      boost::urls::make_pct_string_view(boost::core::string_view(escaped.data(), escaped.size()));
  if (!checked) return std::nullopt;
  std::string out;
  out.reserve(checked->decoded_size());
  for (char c : **checked) out += c;
  return out;
}

}  // namespace tolvane::url
