/*
 * Turns message envelopes and their payloads into JSON text and back. Writing goes through one
 * json::Writer: encodeMessage writes the envelope and lets writePayload add whichever payload type
 * the variant holds. Reading takes two stages: decodeMessage keeps the payload as an untyped JSON
 * value, and readRequestPayload or readConfigUpdatePayload later writes that value out again and
 * decodes the text into a record. Failures come back as errors in the result, except in the
 * describe functions, which fold them into the text they return.
 */
#include "agent/websocket/messages.h"

#include <type_traits>

#include "platform/json/record.h"

namespace tolvane {

namespace {

void writeHeaders(json::Writer& w, const std::map<std::string, std::string>& headers) {
  w.beginObject();
  for (const auto& [name, value] : headers) {
    w.key(name);
    w.string(value);
  }
  w.endObject();
}

// Picks the branch at compile time from the type the variant holds. A json::Value goes out as it
// is, so a decoded message can be encoded again without knowing its record type.
void writePayload(json::Writer& w, const MessagePayload& payload) {
  std::visit(
      [&w](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, json::Value>) {
          w.value(p);
        } else if constexpr (std::is_same_v<T, ConnectPayload>) {
          w.beginObject();
          w.key("version");
          w.string(p.Version);
          w.key("fingerprint");
          w.string(p.Fingerprint);
          w.key("hostname");
          w.string(p.Hostname);
          w.key("os");
          w.string(p.OS);
          w.key("arch");
          w.string(p.Arch);
          w.key("posBaseUrl");
          w.string(p.PosBaseURL);
          w.endObject();
        } else if constexpr (std::is_same_v<T, HealthPayload>) {
          w.beginObject();
          w.key("version");
          w.string(p.Version);
          w.key("hostname");
          w.string(p.Hostname);
          w.key("os");
          w.string(p.OS);
          w.key("arch");
          w.string(p.Arch);
          w.key("posReachable");
          w.boolean(p.PosReachable);
          w.key("uptimeSeconds");
          w.number(p.UptimeSeconds);
          w.key("errorCount");
          w.integer(p.ErrorCount);
          w.key("connectedSince");
          w.string(p.ConnectedSince);
          w.endObject();
        } else {
          // The last branch takes what the others left. A new payload type without a branch of its
          // own stops the build here instead of being written as a response.
          static_assert(std::is_same_v<T, RequestResponsePayload>);
          w.beginObject();
          w.key("status");
          w.integer(p.Status);
          if (!p.Headers.empty()) {
            w.key("headers");
            writeHeaders(w, p.Headers);
          }
          w.key("body");
          w.value(p.Body);
          w.endObject();
        }
      },
      payload);
}

// Reading a payload as a record: write it back, then decode the text.
template <class T>
PayloadResult<T> readPayloadAs(const WSMessage& msg, Result<T> (*decode)(std::string_view)) {
  // A message without a payload reads as a default record, not as an error, so callers must check
  // the fields they require themselves.
  if (!msg.Payload) return T{};
  auto text = encodePayload(*msg.Payload);
  // The fault tells a payload that could not be written back from one whose text does not fit the
  // record; callers can word their answers by it.
  if (!text) return std::unexpected(PayloadError{PayloadFault::Write, text.error()});
  auto record = decode(*text);
  if (!record) return std::unexpected(PayloadError{PayloadFault::Decode, record.error()});
  return std::move(*record);
}

}  // namespace

Result<std::string> encodePayload(const MessagePayload& payload) {
  json::Writer w;
  writePayload(w, payload);
  return w.take();
}

Result<std::string> encodeMessage(const WSMessage& msg) {
  json::Writer w;
  w.beginObject();
  w.key("type");
  w.string(msg.Type);
  if (!msg.RequestID.empty()) {
    w.key("requestId");
    w.string(msg.RequestID);
  }
  // Tests that a value is present, not what it is: Success set to false still writes
  // "success":false, and only an unset one leaves the key out. Error works the same way, so an
  // empty error text is still written.
  if (msg.Success) {
    w.key("success");
    w.boolean(*msg.Success);
  }
  if (msg.Payload) {
    w.key("payload");
    writePayload(w, *msg.Payload);
  }
  if (msg.Error) {
    w.key("error");
    w.string(*msg.Error);
  }
  w.endObject();
  return w.take();
}

Result<WSMessage> decodeMessage(std::string_view text) {
  WSMessage msg;
  std::optional<json::Value> payload;
  json::RecordReader r("WSMessage");
  r.string("type", msg.Type)
      .string("requestId", msg.RequestID)
      .optBool("success", msg.Success)
      .any("payload", payload)
      .optString("error", msg.Error);
  if (auto st = json::decodeRecord(text, r); !st) return std::unexpected(st.error());
  // A decoded payload is thus held as a json::Value, whatever the message type. Without a
  // "payload" field msg.Payload stays unset.
  if (payload) msg.Payload = std::move(*payload);
  return msg;
}

Result<RequestPayload> decodeRequestPayload(std::string_view text) {
  RequestPayload p;
  json::RecordReader r("RequestPayload");
  r.string("method", p.Method)
      .string("url", p.URL)
      .stringMap("headers", p.Headers)
      .any("body", p.Body)
      .string("contentType", p.ContentType);
  if (auto st = json::decodeRecord(text, r); !st) return std::unexpected(st.error());
  return p;
}

Result<ConfigUpdatePayload> decodeConfigUpdatePayload(std::string_view text) {
  ConfigUpdatePayload p;
  json::RecordReader r("ConfigUpdatePayload");
  r.string("posBaseUrl", p.POSBaseURL)
      .string("posBearerToken", p.POSBearerToken)
      .string("posPinCode", p.POSPinCode);
  if (auto st = json::decodeRecord(text, r); !st) return std::unexpected(st.error());
  return p;
}

PayloadResult<RequestPayload> readRequestPayload(const WSMessage& msg) {
  return readPayloadAs<RequestPayload>(msg, decodeRequestPayload);
}

PayloadResult<ConfigUpdatePayload> readConfigUpdatePayload(const WSMessage& msg) {
  return readPayloadAs<ConfigUpdatePayload>(msg, decodeConfigUpdatePayload);
}

// Cannot fail, so it can be used directly in a log line: a value that cannot be written yields its
// error message in angle brackets.
std::string describeValue(const std::optional<json::Value>& v) {
  if (!v) return "<nil>";
  auto text = json::write(*v);
  return text ? *text : "<" + text.error().message + ">";
}

std::string describePayload(const std::optional<MessagePayload>& p) {
  if (!p) return "<nil>";
  auto text = encodePayload(*p);
  return text ? *text : "<" + text.error().message + ">";
}

}  // namespace tolvane
