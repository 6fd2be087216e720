// URLs: a text read as a URL is its parts put back together, byte for byte;
// the loose reader agrees with the strict one on every text the strict one
// reads; a proxy URL that parses reads back from its redacted form.

#include <string>

#include "fuzz_support.h"
#include "platform/proxyurl/proxy_url.h"
#include "platform/url/url.h"

using namespace tolvane;

namespace {

std::string joined(const url::Url& u) {
  std::string s;
  if (!u.scheme.empty()) s += u.scheme + ":";
  if (u.hasAuthority) {
    s += "//";
    if (u.hasUserinfo) s += u.user + (u.hasPassword ? ":" + u.password : "") + "@";
    s += u.hostAndPort;
  }
  s += u.path;
  if (u.hasQuery) s += "?" + u.query;
  if (u.hasFragment) s += "#" + u.fragment;
  return s;
}

bool same(const url::Url& a, const url::Url& b) { return joined(a) == joined(b) && a.host == b.host; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto strict = url::Read(text);
  const auto loose = url::ReadLoose(text);
  if (strict) {
    FUZZ_CHECK(joined(*strict) == text);
    FUZZ_CHECK(loose && same(*strict, *loose));
    FUZZ_CHECK(!strict->hasAuthority || strict->path.empty() || strict->path.front() == '/');
    FUZZ_CHECK(url::Read(joined(*strict)).has_value());
  }
  if (loose) FUZZ_CHECK(joined(*loose) == text);

  if (auto proxy = ProxyURL::Parse(text)) {
    auto again = ProxyURL::Parse(proxy->Redacted());
    FUZZ_CHECK(again && again->host() == proxy->host() && again->port() == proxy->port() &&
               again->hasCredentials() == proxy->hasCredentials());
  }
  return 0;
}
