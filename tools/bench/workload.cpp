#include "workload.h"

#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace bench {

namespace {

// Everything an agent has to get right when it turns bytes into a JSON value
// and back: escaped quotes and backslashes, control characters, <, > and &
// (which the agent writes as \u escapes), \u escapes in the input, raw
// multi-byte UTF-8, fractions, negative numbers, literals, and keys that are
// not in ascending order (the agent sorts them).
constexpr std::string_view kJsonHead =
    R"({"z":1,"note":"a\"b\\c\t\n<d>&\u00e9€","amt":-4.5,"tags":[0.25,true,null],"items":[)";
constexpr std::string_view kJsonTail1 = R"(],"pad":")";
constexpr std::string_view kJsonTail2 = R"("})";

std::string jsonItem(std::size_t i) {
  char buf[256];
  int n = std::snprintf(buf, sizeof buf,
                        R"({"sku":"SKU-%06zu","name":"Caf\u00e9 \"Cr\u00e8me\" n\u00ba%zu <12oz> & co",)"
                        R"("qty":%zu,"price":%zu.75,"void":false,"mods":["oat","€0.50",null,"\u0001"]})",
                        i, i, i % 7 + 1, i % 40);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string textLine(std::size_t i) {
  char buf[160];
  int n = std::snprintf(buf, sizeof buf,
                        "Line %06zu\tCaf\xc3\xa9 \"Cr\xc3\xa8me\" <12oz> & co \\ %zu.75 \xe2\x82\xac\x01\r\n",
                        i, i % 40);
  return std::string(buf, static_cast<std::size_t>(n));
}

Resource jsonResource(std::string path, std::size_t size) {
  Resource r{std::move(path), "application/json", makeJsonBody(size), {}};
  boost::system::error_code ec;
  r.expected = boost::json::parse(r.bytes, ec);
  if (ec) {
    std::fprintf(stderr, "bench: internal error: generated JSON body does not parse: %s\n",
                 ec.message().c_str());
    std::abort();
  }
  return r;
}

Resource textResource(std::string path, std::size_t size) {
  Resource r{std::move(path), "text/plain; charset=utf-8", makeTextBody(size), {}};
  r.expected = boost::json::string(r.bytes);
  return r;
}

}  // namespace

std::string makeJsonBody(std::size_t size) {
  std::string out(kJsonHead);
  const std::size_t tail = kJsonTail1.size() + kJsonTail2.size();
  for (std::size_t i = 1;; ++i) {
    std::string item = jsonItem(i);
    std::size_t extra = item.size() + (i > 1 ? 1 : 0);
    if (out.size() + extra + tail > size) break;
    if (i > 1) out += ',';
    out += item;
  }
  if (out.size() + tail > size) {
    std::fprintf(stderr, "bench: internal error: JSON body of %zu bytes is too small\n", size);
    std::abort();
  }
  out += kJsonTail1;
  out.append(size - out.size() - kJsonTail2.size(), 'x');
  out += kJsonTail2;
  return out;
}

std::string makeTextBody(std::size_t size) {
  // A JSON value followed by more text is not one JSON text: the agent must
  // answer with the whole body as a string, not with the object.
  std::string out = "{\"receipt\":1}\n";
  for (std::size_t i = 1;; ++i) {
    std::string line = textLine(i);
    if (out.size() + line.size() > size) break;
    out += line;
  }
  out.resize(std::max(out.size(), size), '.');
  out.resize(size);
  return out;
}

Resources::Resources()
    : json128(jsonResource("/json/128", 128)),
      json64k(jsonResource("/json/65536", 64 * 1024)),
      text64k(textResource("/text/65536", 64 * 1024)),
      json1m(jsonResource("/json/1048576", 1024 * 1024)),
      echo64k(jsonResource("/echo", 64 * 1024)) {}

const Resource* Resources::find(std::string_view path) const {
  for (const Resource* r : {&json128, &json64k, &text64k, &json1m}) {
    if (r->path == path) return r;
  }
  return nullptr;
}

void LoadResult::fail(std::string what) {
  ++failureCount;
  if (failures.size() < 5) failures.push_back(std::move(what));
}

double percentileMs(std::vector<std::int64_t>& ns, double p) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * double(ns.size())));
  rank = std::clamp<std::size_t>(rank, 1, ns.size());
  return double(ns[rank - 1]) / 1e6;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[(values.size() - 1) / 2];
}

}  // namespace bench
