// The terminal's answer on its way to the portal, with any bytes as the body.
//
// The one-pass transcoder gives exactly what the tree gives (parse, then
// write), refuses exactly what the reader refuses, and declines only where
// the reader's own rules need the tree, which takes bytes that are not UTF-8.
// The whole answer envelope equals the one built from records, and reads back
// into an envelope that writes the same bytes again when its strings are
// valid UTF-8 (see json_fuzz.cpp for the others).

#include <map>
#include <string>

#include "agent/protocol/messages.h"
#include "fuzz_support.h"
#include "platform/json/json.h"
#include "platform/json/transcode.h"
#include "utf8_check.h"

using namespace tolvane;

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
  bool needsTree = false;
  const bool done = json::transcode(out, body, &needsTree);
  if (done) {
    FUZZ_CHECK(!needsTree);
    FUZZ_CHECK(viaTree.has_value());
    FUZZ_CHECK(out.size() == kPrefix.size() + viaTree->size());
    FUZZ_CHECK(out.compare(kPrefix.size(), std::string::npos, *viaTree) == 0);
  } else {
    FUZZ_CHECK(out == kPrefix);
    // Declining for the tree is only for text the reader accepts and whose
    // bytes are not all UTF-8.
    FUZZ_CHECK(needsTree == viaTree.has_value());
    if (needsTree) FUZZ_CHECK(!fuzz::validUtf8(body));
  }

  const std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
  RequestResponsePayload p;
  p.Status = 200;
  p.Headers = headers;
  p.Body = value ? *value : json::Value(std::string(body));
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
  if (value ? fuzz::allValidUtf8(*value) : fuzz::validUtf8(body)) FUZZ_CHECK(*again == text);
  return 0;
}
