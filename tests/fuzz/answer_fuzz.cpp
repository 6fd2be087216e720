// The terminal's answer on its way to the portal, with any bytes as the body.
//
// The one-pass transcoder gives exactly what reading and writing give (parse,
// then write), and refuses exactly what the reader refuses. The whole answer
// envelope equals the one built from records (a body nested deeper than the
// envelope leaves room for going as a string), and reads back
// into an envelope that writes the same bytes again when its strings are
// valid UTF-8 (see json_fuzz.cpp for the others).

#include <algorithm>
#include <map>
#include <string>

#include "agent/protocol/messages.h"
#include "fuzz_support.h"
#include "platform/json/json.h"
#include "platform/json/transcode.h"
#include "utf8_check.h"

using namespace tolvane;

namespace {

// How many arrays and objects nest in v.
int depthOf(const json::Value& v) {
  int inner = 0;
  if (v.isArray()) {
    for (const auto& item : v.asArray()) inner = std::max(inner, depthOf(item));
    return inner + 1;
  }
  if (v.isObject()) {
    for (const auto& [key, item] : v.asObject()) inner = std::max(inner, depthOf(item));
    return inner + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  auto value = json::parse(body);
  std::optional<std::string> viaTree;
  if (value) {
    auto written = json::write(*value);
    FUZZ_CHECK(written.has_value());
    viaTree = std::move(*written);
  }

  static const std::string kPrefix = "prefix:";
  std::string out = kPrefix;
  const bool done = json::transcode(out, body);
  if (done) {
    FUZZ_CHECK(viaTree.has_value());
    FUZZ_CHECK(out.size() == kPrefix.size() + viaTree->size());
    FUZZ_CHECK(out.compare(kPrefix.size(), std::string::npos, *viaTree) == 0);
  } else {
    FUZZ_CHECK(out == kPrefix);
    FUZZ_CHECK(!viaTree.has_value());
  }

  const std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
  RequestResponsePayload p;
  p.Status = 200;
  p.Headers = headers;
  // The envelope and the payload enclose the body.
  const bool asValue = value && depthOf(*value) + 2 <= json::kMaxDepth;
  p.Body = asValue ? *value : json::Value(std::string(body));
  const WSMessage reference{"request_response", "r-1", true, MessagePayload(p), std::nullopt};
  auto expected = encodeMessage(reference);
  FUZZ_CHECK(expected.has_value());
  const std::string text = encodeAnswer("r-1", 200, headers, body);
  FUZZ_CHECK(text == *expected);

  auto back = decodeAnswer(text);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->Payload.has_value());
  FUZZ_CHECK(std::holds_alternative<RequestResponsePayload>(*back->Payload));
  auto again = encodeMessage(*back);
  FUZZ_CHECK(again.has_value());
  if (asValue ? fuzz::allValidUtf8(*value) : fuzz::validUtf8(body)) FUZZ_CHECK(*again == text);
  return 0;
}
