// The envelope decoder and the payload readers on any text. A decoded
// envelope can be encoded and its encoding decodes again; fields that were
// valid UTF-8 survive unchanged, and the encoding settles after one round
// (bytes that are not UTF-8 become U+FFFD once, see json_fuzz.cpp).

#include <string>

#include "agent/protocol/messages.h"
#include "fuzz_support.h"
#include "utf8_check.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)decodeRequestPayload(text);
  (void)decodeConfigUpdatePayload(text);

  auto msg = decodeMessage(text);
  if (msg) {
    // Taking the request's payload apart gives what reading a copy gives.
    WSMessage taken = *msg;
    auto want = readRequestPayload(*msg);
    auto got = takeRequestPayload(taken);
    FUZZ_CHECK(want.has_value() == got.has_value());
    if (!want) {
      FUZZ_CHECK(got.error().error.message == want.error().error.message);
    } else {
      FUZZ_CHECK(got->BodyText == want->BodyText && got->Body == want->Body);
      FUZZ_CHECK(got->Method == want->Method && got->URL == want->URL);
      FUZZ_CHECK(got->Headers == want->Headers && got->ContentType == want->ContentType);
    }
  }
  if (!msg) return 0;
  (void)readRequestPayload(*msg);
  (void)readConfigUpdatePayload(*msg);
  (void)describePayload(msg->Payload);

  auto encoded = encodeMessage(*msg);
  FUZZ_CHECK(encoded.has_value());
  FUZZ_CHECK(fuzz::validUtf8(*encoded));
  auto back = decodeMessage(*encoded);
  FUZZ_CHECK(back.has_value());
  if (fuzz::validUtf8(msg->Type)) FUZZ_CHECK(back->Type == msg->Type);
  if (fuzz::validUtf8(msg->RequestID)) FUZZ_CHECK(back->RequestID == msg->RequestID);
  FUZZ_CHECK(back->Success == msg->Success);
  FUZZ_CHECK(back->Error.has_value() == msg->Error.has_value());
  if (msg->Error && fuzz::validUtf8(*msg->Error)) FUZZ_CHECK(*back->Error == *msg->Error);
  FUZZ_CHECK(back->Payload.has_value() == msg->Payload.has_value());
  if (msg->Payload) {
    const auto& before = std::get<json::Value>(*msg->Payload);
    const auto& after = std::get<json::Value>(*back->Payload);
    if (fuzz::allValidUtf8(before)) FUZZ_CHECK(after == before);
  }
  auto reencoded = encodeMessage(*back);
  FUZZ_CHECK(reencoded.has_value());
  auto settled = decodeMessage(*reencoded);
  FUZZ_CHECK(settled.has_value());
  FUZZ_CHECK(encodeMessage(*settled) == reencoded);
  return 0;
}
