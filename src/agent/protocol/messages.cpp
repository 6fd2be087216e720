#include "agent/protocol/messages.h"

#include <cctype>
#include <type_traits>
#include <utility>

#include "platform/core/ascii.h"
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

// A body the transcoder declined: the rare JSON text whose reading needs the
// tree goes through it, and anything that is not one JSON text goes as a
// string.
void appendDeclinedBody(std::string& out, std::string_view body, bool needsTree) {
  if (needsTree) {
    if (auto value = json::parse(body)) {
      json::Writer w;
      w.value(*value);
      out += w.take().value_or("null");
      return;
    }
  }
  json::writeString(out, body);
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
  bool needsTree = false;
  if (!json::transcode(out, body, &needsTree)) appendDeclinedBody(out, body, needsTree);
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
  if (payload) msg.Payload = std::move(*payload);
  return msg;
}

namespace {

// Just enough JSON to find where a member's value lies: strings and nesting
// are followed, nothing is validated (the readers do that). Every function
// gives the position after what it skipped, or npos.
constexpr size_t npos = std::string_view::npos;

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

size_t skipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return npos;
}

size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return npos;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' &&
           t[i] != '\t' && t[i] != '\n' && t[i] != '\r')
      ++i;
    return i;
  }
  size_t open = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') {
      i = skipString(t, i);
      if (i == npos) return npos;
      continue;
    }
    if (c == '{' || c == '[') ++open;
    else if ((c == '}' || c == ']') && --open == 0) return i + 1;
    ++i;
  }
  return npos;
}

struct Span {
  size_t begin = npos;
  size_t end = npos;
};

struct Member {
  Span value;
  size_t objectEnd = npos;  // just past the closing brace of its object
};

// The value of the one member of the object at `at` whose key matches;
// nothing when there is none, several, a key with an escape sequence (its
// spelling could not be compared), or the text does not look like an object.
// The value of a matching member ends where skipMatched(its begin) says
// (npos: give up), so that a caller that reads it anyway reads it once.
template <class Matches, class SkipMatched>
std::optional<Member> onlyMember(std::string_view t, size_t at, Matches matches,
                                 SkipMatched skipMatched) {
  size_t i = skipSpace(t, at);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = skipSpace(t, i + 1);
  std::optional<Member> found;
  int count = 0;
  if (i < t.size() && t[i] == '}') return std::nullopt;
  for (;;) {
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    size_t keyEnd = skipString(t, i);
    if (keyEnd == npos) return std::nullopt;
    std::string_view key = t.substr(i + 1, keyEnd - i - 2);
    if (key.find('\\') != std::string_view::npos) return std::nullopt;
    i = skipSpace(t, keyEnd);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    size_t begin = skipSpace(t, i + 1);
    const bool match = matches(key);
    size_t end = match ? skipMatched(begin) : skipValue(t, begin);
    if (end == npos || end == begin) return std::nullopt;
    if (match) {
      ++count;
      found = Member{Span{begin, end}, npos};
    }
    i = skipSpace(t, end);
    if (i < t.size() && t[i] == ',') {
      i = skipSpace(t, i + 1);
      continue;
    }
    if (i < t.size() && t[i] == '}') break;
    return std::nullopt;
  }
  if (count != 1) return std::nullopt;
  found->objectEnd = i + 1;
  return found;
}

// The quick route for the usual request: an envelope of "type" (which is
// "request"), "requestId" and "payload", a payload of "method", "url",
// "headers" (names to strings), "contentType" and "body", spelled so, each
// at most once, with strings for strings. It is read in one pass with no
// tree. Anything else (another member, another spelling, a null, anything
// the reader treats apart) is left to the tree route: nothing.
class QuickRequest {
 public:
  explicit QuickRequest(std::string_view text) : t(text) {}

  std::optional<WSMessage> read() {
    WSMessage msg;
    RequestPayload request;
    bool type = false, id = false, payload = false;
    bool whole = members([&](std::string_view key) {
      // Any other type is left to the tree route at once.
      if (key == "type") return once(type) && string(msg.Type) && msg.Type == "request";
      if (key == "requestId") return once(id) && string(msg.RequestID);
      if (key == "payload") return once(payload) && readPayload(request);
      return false;
    });
    if (!whole || skipSpace(t, i) != t.size() || !payload || msg.Type != "request")
      return std::nullopt;
    msg.Request = std::move(request);
    return msg;
  }

 private:
  static bool once(bool& seen) { return !std::exchange(seen, true); }

  // The object at i, member by member: member(key) reads the value.
  template <class ReadMember>
  bool members(ReadMember member) {
    i = skipSpace(t, i);
    if (i >= t.size() || t[i] != '{') return false;
    i = skipSpace(t, i + 1);
    if (i < t.size() && t[i] == '}') {
      ++i;
      return true;
    }
    for (;;) {
      if (i >= t.size() || t[i] != '"' || !json::readStringLiteral(t, i, keyText)) return false;
      i = skipSpace(t, i);
      if (i >= t.size() || t[i] != ':') return false;
      i = skipSpace(t, i + 1);
      if (!member(std::string_view(keyText))) return false;
      i = skipSpace(t, i);
      if (i >= t.size()) return false;
      if (t[i] == ',') {
        i = skipSpace(t, i + 1);
        continue;
      }
      if (t[i] != '}') return false;
      ++i;
      return true;
    }
  }

  bool string(std::string& out) {
    return i < t.size() && t[i] == '"' && json::readStringLiteral(t, i, out);
  }

  bool readPayload(RequestPayload& p) {
    bool method = false, url = false, headers = false, contentType = false, body = false;
    return members([&](std::string_view key) {
      if (key == "method") return once(method) && string(p.Method);
      if (key == "url") return once(url) && string(p.URL);
      if (key == "contentType") return once(contentType) && string(p.ContentType);
      if (key == "headers") return once(headers) && readHeaders(p.Headers);
      if (key == "body") return once(body) && readBody(p);
      return false;
    });
  }

  bool readHeaders(std::map<std::string, std::string>& headers) {
    return members([&](std::string_view name) {
      std::string value;
      if (!string(value)) return false;
      return headers.emplace(name, std::move(value)).second;
    });
  }

  bool readBody(RequestPayload& p) {
    std::string written;
    size_t used = 0;
    // Inside the envelope and the payload: two levels of nesting already.
    if (!json::transcodeValue(written, t.substr(i), &used, 2)) return false;
    i += used;
    if (written != "null") p.BodyText = std::move(written);
    return true;
  }

  std::string_view t;
  size_t i = 0;
  std::string keyText;  // the member name last read
};

}  // namespace

Result<WSMessage> decodeIncoming(std::string_view text) {
  if (auto quick = QuickRequest(text).read()) return std::move(*quick);
  // The body of a request is most of its bytes: found in the text, written
  // in the same pass that finds where it ends, and left out of the tree the
  // rest is read into.
  std::string written;
  auto writeBody = [&](size_t begin) {
    written.clear();
    size_t used = 0;
    // Inside the envelope and the payload: two levels of nesting already.
    if (!json::transcodeValue(written, text.substr(begin), &used, 2)) return npos;
    return begin + used;
  };
  std::optional<Span> bodySpan;
  auto skipPayload = [&](size_t begin) {
    auto body = onlyMember(
        text, begin, [](std::string_view k) { return equalsIgnoringCase(k, "body"); }, writeBody);
    if (!body) return npos;
    bodySpan = body->value;
    return body->objectEnd;
  };
  auto payload = onlyMember(
      text, 0, [](std::string_view k) { return equalsIgnoringCase(k, "payload"); }, skipPayload);
  if (!payload) return decodeMessage(text);
  std::string rest;
  rest.reserve(text.size() - (bodySpan->end - bodySpan->begin) + 4);
  rest.append(text.substr(0, bodySpan->begin));
  rest += "null";
  rest.append(text.substr(bodySpan->end));
  auto msg = decodeMessage(rest);
  // Anything unusual goes the whole way, so that errors read exactly as they
  // always have (a position in the text, say).
  if (!msg || msg->Type != "request") return decodeMessage(text);
  if (written != "null") msg->RequestBodyText = std::move(written);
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

namespace {

// "body" matched as the record reader matches it: exactly, or without
// regard to ASCII case (the key holds no letter with another folding).
bool isBodyKey(std::string_view key) { return equalsIgnoringCase(key, "body"); }

}  // namespace

PayloadResult<RequestPayload> readRequestPayload(const WSMessage& msg) {
  const json::Value* generic =
      msg.Payload ? std::get_if<json::Value>(&*msg.Payload) : nullptr;
  if (generic == nullptr || !generic->isObject())
    return readPayloadAs<RequestPayload>(msg, decodeRequestPayload);
  // The body can be large and takes any value, so it never fails: it is
  // taken from the value as it is, and only the small rest makes the round
  // trip through JSON text. Members come in key order, as they would in
  // the text, so of several spellings of "body" the last one counts.
  json::Value::Object rest;
  const json::Value* body = nullptr;
  for (const auto& [key, member] : generic->asObject()) {
    if (isBodyKey(key))
      body = &member;
    else
      rest.emplace(key, member);
  }
  std::optional<std::string> bodyText;
  if (body != nullptr && !body->isNull()) {
    auto text = json::write(*body);
    if (!text) return std::unexpected(PayloadError{PayloadFault::Write, text.error()});
    bodyText = std::move(*text);
  }
  WSMessage small;
  small.Payload = MessagePayload(json::Value(std::move(rest)));
  auto record = readPayloadAs<RequestPayload>(small, decodeRequestPayload);
  if (!record) return record;
  if (bodyText) {
    record->Body = *body;
    record->BodyText = std::move(bodyText);
  }
  return record;
}

PayloadResult<RequestPayload> takeRequestPayload(WSMessage& msg) {
  if (msg.Request) return std::move(*msg.Request);
  auto payload = readRequestPayload(msg);
  if (payload && msg.RequestBodyText) payload->BodyText = std::move(msg.RequestBodyText);
  return payload;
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
