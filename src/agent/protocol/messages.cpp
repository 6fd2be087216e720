#include "agent/protocol/messages.h"

#include <type_traits>
#include <utility>

#include "platform/core/ascii.h"
#include "platform/core/format.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/transcode.h"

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
  if (!msg.Payload) return T{};
  auto text = encodePayload(*msg.Payload);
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

std::string encodeAnswer(std::string_view requestID, std::int64_t status,
                         const std::map<std::string, std::string>& headers, std::string_view body) {
  std::string out;
  appendAnswer(out, requestID, status, headers, body);
  return out;
}

namespace {

// The envelope and its payload: the body of an answer lies inside both.
constexpr int kAnswerBodyDepth = 2;

template <class SortedPairs>
void appendAnswerWith(std::string& out, std::string_view requestID, std::int64_t status,
                      const SortedPairs& headers, std::string_view body) {
  size_t headerBytes = 0;
  for (const auto& [name, value] : headers) headerBytes += name.size() + value.size() + 8;
  // Room for the body and a little escaping, so large answers grow once.
  out.reserve(out.size() + 96 + requestID.size() + headerBytes + body.size() + body.size() / 16);
  out += R"({"type":"request_response",)";
  if (!requestID.empty()) {
    out += R"("requestId":)";
    json::writeString(out, requestID);
    out += ',';
  }
  out += R"("success":true,"payload":{"status":)";
  out += std::to_string(status);
  if (!headers.empty()) {
    out += R"(,"headers":{)";
    bool first = true;
    for (const auto& [name, value] : headers) {
      if (!first) out += ',';
      first = false;
      json::writeString(out, name);
      out += ':';
      json::writeString(out, value);
    }
    out += '}';
  }
  out += R"(,"body":)";
  // A body that is one JSON text goes as its value, anything else as a
  // string. The nesting limit counts the envelope and the payload around
  // the body, so that the answer reads back from the queue as it was sent.
  if (!json::transcode(out, body, kAnswerBodyDepth)) json::writeString(out, body);
  out += "}}";
}

}  // namespace

void appendAnswer(std::string& out, std::string_view requestID, std::int64_t status,
                  const std::map<std::string, std::string>& headers, std::string_view body) {
  appendAnswerWith(out, requestID, status, headers, body);
}

void appendAnswer(std::string& out, std::string_view requestID, std::int64_t status,
                  SortedHeaders headers, std::string_view body) {
  appendAnswerWith(out, requestID, status, headers, body);
}

Result<WSMessage> decodeAnswer(std::string_view text) {
  auto msg = decodeMessage(text);
  if (!msg) return msg;
  if (msg->Type != "request_response" || !msg->Payload) return msg;
  const auto* generic = std::get_if<json::Value>(&*msg->Payload);
  if (generic == nullptr || !generic->isObject()) return msg;
  const json::Value* status = generic->find("status");
  if (status == nullptr || !status->isNumber()) return msg;
  for (const auto& [key, member] : generic->asObject())
    if (key != "status" && key != "headers" && key != "body") return msg;
  RequestResponsePayload p;
  p.Status = static_cast<std::int64_t>(status->asNumber());
  if (const json::Value* headers = generic->find("headers")) {
    if (!headers->isObject()) return msg;
    for (const auto& [name, value] : headers->asObject()) {
      if (!value.isString()) return msg;
      p.Headers.emplace(name, value.asString());
    }
  }
  if (const json::Value* body = generic->find("body")) p.Body = *body;
  msg->Payload = MessagePayload(std::move(p));
  return msg;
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

namespace {

// "body" matched as the record reader matches it: exactly, or without
// regard to ASCII case (the key holds no letter with another folding).
bool isBodyKey(std::string_view key) { return equalsIgnoringCase(key, "body"); }

// Reads an envelope in one pass over its text: the members of the top-level
// object are matched to the envelope's fields as the record reader matches
// them (exactly, or failing that without regard to case; the later of two
// wins; unknown members skipped), and the payload is built as a generic
// value on the way. A member of the payload object spelt "body" in any case
// is held as the text the writer gives for it (a written value): a request's
// body is passed on as text, so it is written once here and never built. A
// syntax error anywhere outweighs a member of the wrong type; of those, the
// first in the text is told.
class EnvelopeReader final : public json::Handler {
 public:
  void objectBegin() override { begin(json::Value::Kind::Object); }
  void arrayBegin() override { begin(json::Value::Kind::Array); }
  void objectEnd() override { end(json::Value::Kind::Object); }
  void arrayEnd() override { end(json::Value::Kind::Array); }

  void key(std::string_view k) override {
    if (body) return body->key(k);
    if (inPayload) {
      bodyNext = depth == 2 && payloadIsObject && isBodyKey(k);
      return payload.key(k);
    }
    if (depth == 1 && envelope) field = match(k);
  }

  void string(std::string_view s) override {
    if (json::Handler* h = bodyValue()) {
      h->string(s);
      return bodyEnded();
    }
    if (inPayload) return payload.string(s);
    if (!atMember()) return topLevel(json::Value::Kind::String);
    switch (field) {
      case Field::Type: msg.Type.assign(s); break;
      case Field::RequestID: msg.RequestID.assign(s); break;
      case Field::Error: msg.Error.emplace(s); break;
      case Field::Success: wrongType("string", "bool"); break;
      case Field::Payload: setPayload(json::Value(s)); break;
      case Field::None: break;
    }
  }

  void number(double d, std::optional<std::int64_t> exact, std::string_view literal) override {
    if (json::Handler* h = bodyValue()) {
      h->number(d, exact, literal);
      return bodyEnded();
    }
    if (inPayload) return payload.number(d, std::nullopt, literal);
    if (!atMember()) return topLevel(json::Value::Kind::Number);
    if (field == Field::Payload) return setPayload(json::Value(d));
    if (field != Field::None)
      wrongType("number " + json::formatNumber(d).value_or("?"), wantedType());
  }

  void boolean(bool b) override {
    if (json::Handler* h = bodyValue()) {
      h->boolean(b);
      return bodyEnded();
    }
    if (inPayload) return payload.boolean(b);
    if (!atMember()) return topLevel(json::Value::Kind::Bool);
    if (field == Field::Success) msg.Success = b;
    else if (field == Field::Payload) setPayload(json::Value(b));
    else if (field != Field::None) wrongType("bool", wantedType());
  }

  // A null leaves a plain field as it was and an optional one absent; a
  // null body is a null in the payload, as any other member's.
  void null() override {
    if (body) return body->null();
    bodyNext = false;
    if (inPayload) return payload.null();
    if (!atMember()) return;  // a top-level null: an empty envelope
    if (field == Field::Success) msg.Success.reset();
    else if (field == Field::Error) msg.Error.reset();
    else if (field == Field::Payload) msg.Payload.reset();
  }

  void restart() override {
    msg = WSMessage{};
    typeError.reset();
    payload.restart();
    body.reset();
    bodyNext = false;
    inPayload = false;
    payloadIsObject = false;
    envelope = false;
    depth = 0;
    field = Field::None;
  }

  Result<WSMessage> result(Status parsed) {
    if (!parsed) return std::unexpected(parsed.error());
    if (typeError) return std::unexpected(std::move(*typeError));
    return std::move(msg);
  }

 private:
  enum class Field { None, Type, RequestID, Success, Payload, Error };

  struct Known {
    std::string_view key;
    Field field;
  };
  static constexpr Known kFields[] = {{"type", Field::Type},
                                      {"requestId", Field::RequestID},
                                      {"success", Field::Success},
                                      {"payload", Field::Payload},
                                      {"error", Field::Error}};

  static Field match(std::string_view k) {
    for (const Known& f : kFields)
      if (f.key == k) return f.field;
    for (const Known& f : kFields)
      if (json::equalFold(k, f.key)) return f.field;
    return Field::None;
  }

  static std::string_view keyOf(Field field) {
    for (const Known& f : kFields)
      if (f.field == field) return f.key;
    return {};
  }

  std::string_view wantedType() const { return field == Field::Success ? "bool" : "string"; }

  // A member's value, not inside another value.
  bool atMember() const { return depth == 1 && envelope; }

  // Where the events of the body being read go: its text's builder, begun
  // at the body's first event. Null when no body is being read.
  json::Handler* bodyValue() {
    if (bodyNext) {
      bodyNext = false;
      body.emplace();
    }
    return body ? &*body : nullptr;
  }

  // After an event of the body: once its value is whole, it goes into the
  // payload as its text.
  void bodyEnded() {
    if (!body || !body->done()) return;
    // The reader hands in no number that cannot be written.
    auto text = body->take();
    body.reset();
    payload.put(json::Value(json::Value::Written{text ? std::move(*text) : std::string("null")}));
  }

  void begin(json::Value::Kind kind) {
    const bool object = kind == json::Value::Kind::Object;
    if (json::Handler* h = bodyValue()) {
      ++depth;
      return object ? h->objectBegin() : h->arrayBegin();
    }
    if (inPayload) {
      ++depth;
      return object ? payload.objectBegin() : payload.arrayBegin();
    }
    if (depth == 0) {
      if (object) envelope = true;
      else topLevel(kind);
    } else if (atMember() && field == Field::Payload) {
      inPayload = true;
      payloadIsObject = object;
      ++depth;
      return object ? payload.objectBegin() : payload.arrayBegin();
    } else if (atMember() && field != Field::None) {
      wrongType(std::string(json::kindName(kind)), wantedType());
    }
    ++depth;  // anything else inside is skipped
  }

  void end(json::Value::Kind kind) {
    --depth;
    if (body) {
      if (kind == json::Value::Kind::Object) body->objectEnd();
      else body->arrayEnd();
      return bodyEnded();
    }
    if (!inPayload) return;
    if (kind == json::Value::Kind::Object) payload.objectEnd();
    else payload.arrayEnd();
    if (payload.done()) {
      inPayload = false;
      setPayload(payload.take());
    }
  }

  void setPayload(json::Value v) {
    if (v.isNull()) msg.Payload.reset();
    else msg.Payload = MessagePayload(std::move(v));
  }

  void topLevel(json::Value::Kind kind) {
    if (depth != 0 || typeError) return;
    typeError = Error{Sprintf("json: cannot unmarshal %s into value of type WSMessage",
                              json::kindName(kind))};
  }

  void wrongType(const std::string& what, std::string_view wanted) {
    if (typeError) return;
    typeError = Error{Sprintf("json: cannot unmarshal %s into field WSMessage.%s of type %s",
                              what, keyOf(field), wanted)};
  }

  WSMessage msg;
  std::optional<Error> typeError;
  json::ValueBuilder payload;
  std::optional<json::TextBuilder> body;
  bool bodyNext = false;  // the next value is the payload's body
  bool inPayload = false;
  bool payloadIsObject = false;
  bool envelope = false;  // the top-level value is an object
  int depth = 0;          // open arrays and objects
  Field field = Field::None;
};

}  // namespace

Result<WSMessage> decodeMessage(std::string_view text) {
  EnvelopeReader reader;
  Status parsed = json::read(text, reader);
  return reader.result(std::move(parsed));
}

namespace {

json::RecordReader requestReader(RequestPayload& p) {
  json::RecordReader r("RequestPayload");
  r.string("method", p.Method)
      .string("url", p.URL)
      .stringMap("headers", p.Headers)
      .any("body", p.Body)
      .string("contentType", p.ContentType);
  return r;
}

}  // namespace

Result<RequestPayload> decodeRequestPayload(std::string_view text) {
  RequestPayload p;
  if (auto st = json::decodeRecord(text, requestReader(p)); !st) return std::unexpected(st.error());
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

namespace {

// The request's payload as a record. The body can be large and takes any
// value, so it never fails: it is passed on as its text (written as it was
// read, or written from its value), and the small rest is read as its text
// would be read, from its node. Members come in key order, as they would
// in the text, so of several spellings of "body" the last one counts. From
// a message that is not const, the body's value is moved out of the
// payload rather than copied.
template <class Message>
PayloadResult<RequestPayload> requestPayload(Message& msg) {
  auto* generic = msg.Payload ? std::get_if<json::Value>(&*msg.Payload) : nullptr;
  if (generic == nullptr || !generic->isObject())
    return readPayloadAs<RequestPayload>(msg, decodeRequestPayload);
  json::Node rest;
  rest.kind = json::Value::Kind::Object;
  decltype(generic) body = nullptr;
  for (auto& [key, member] : generic->asObject()) {
    if (isBodyKey(key)) {
      body = &member;
      continue;
    }
    auto node = json::toNode(member);
    if (!node) return std::unexpected(PayloadError{PayloadFault::Write, node.error()});
    rest.members.push_back(json::Member{key, std::move(*node)});
  }
  std::optional<std::string> bodyText;
  if (body != nullptr && body->isWritten()) {
    bodyText = body->writtenText();
  } else if (body != nullptr && !body->isNull()) {
    auto text = json::write(*body);
    if (!text) return std::unexpected(PayloadError{PayloadFault::Write, text.error()});
    bodyText = std::move(*text);
  }
  RequestPayload record;
  if (auto st = requestReader(record).read(rest); !st)
    return std::unexpected(PayloadError{PayloadFault::Decode, st.error()});
  if (bodyText) {
    if constexpr (std::is_const_v<Message>)
      record.Body = *body;
    else
      record.Body = std::move(*body);
    record.BodyText = std::move(bodyText);
  }
  return record;
}

}  // namespace

PayloadResult<RequestPayload> readRequestPayload(const WSMessage& msg) {
  return requestPayload(msg);
}

PayloadResult<RequestPayload> takeRequestPayload(WSMessage& msg) {
  return requestPayload(msg);
}

PayloadResult<ConfigUpdatePayload> readConfigUpdatePayload(const WSMessage& msg) {
  return readPayloadAs<ConfigUpdatePayload>(msg, decodeConfigUpdatePayload);
}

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
