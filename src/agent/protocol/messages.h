#pragma once
// The envelope of every message on the portal connection and of every line
// of the queue file, its payload records, and how they are written and read.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace tolvane {

// Sent once on every new connection.
struct ConnectPayload {
  std::string Version;
  std::string Fingerprint;
  std::string Hostname;
  std::string OS;
  std::string Arch;
  std::string PosBaseURL;
};

// Sent every health period while connected.
struct HealthPayload {
  std::string Version;
  std::string Hostname;
  std::string OS;
  std::string Arch;
  bool PosReachable = false;
  double UptimeSeconds = 0;
  std::int64_t ErrorCount = 0;
  std::string ConnectedSince;
};

// The POS terminal's answer, inside a successful "request_response".
struct RequestResponsePayload {
  std::int64_t Status = 0;
  std::map<std::string, std::string> Headers;  // left out of the JSON when empty
  json::Value Body;                            // always written, null included
};

// Read from the payload of a "request".
struct RequestPayload {
  std::string Method;
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::optional<json::Value> Body;  // absent when missing or null
  std::string ContentType;
  // Body written by the writing rules, when present.
  std::optional<std::string> BodyText;
};

// Read from the payload of a "config_update".
struct ConfigUpdatePayload {
  std::string POSBaseURL;
  std::string POSBearerToken;
  std::string POSPinCode;
};

// A payload as held in an envelope: a generic value (what incoming messages
// and queue lines carry, and the dictionary of a "config_update_response"),
// or one of the records the agent builds.
using MessagePayload = std::variant<json::Value, ConnectPayload, HealthPayload, RequestResponsePayload>;

struct WSMessage {
  std::string Type;
  std::string RequestID;
  std::optional<bool> Success;
  std::optional<MessagePayload> Payload;
  std::optional<std::string> Error;
};

// Writes the envelope compactly: "type", "requestId" (left out when empty),
// "success", "payload", "error" (each left out when absent). Fails only when
// a generic payload holds a number JSON cannot carry (NaN, infinities).
Result<std::string> encodeMessage(const WSMessage& msg);

// The text of a successful "request_response" with the terminal's answer:
// the same bytes as encodeMessage of that envelope with a
// RequestResponsePayload whose Body is the body's JSON value when the body is
// one JSON text, else the body as a string. Written in one pass over the
// body, without building its value, wherever the body allows.
std::string encodeAnswer(std::string_view requestID, std::int64_t status,
                         const std::map<std::string, std::string>& headers, std::string_view body);
// The same, appended to out (a buffer kept for reuse).
void appendAnswer(std::string& out, std::string_view requestID, std::int64_t status,
                  const std::map<std::string, std::string>& headers, std::string_view body);
// The same with the headers in a list sorted by name, each name once: what
// the map above holds, without a node for each header.
using SortedHeaders = std::span<const std::pair<std::string, std::string>>;
void appendAnswer(std::string& out, std::string_view requestID, std::int64_t status,
                  SortedHeaders headers, std::string_view body);

// An envelope written by encodeAnswer, read back with its payload as the
// RequestResponsePayload it was written from, so that writing it again gives
// the same bytes. Other envelopes come back as decodeMessage gives them.
Result<WSMessage> decodeAnswer(std::string_view text);

// Writes one payload alone, as it appears inside an envelope.
Result<std::string> encodePayload(const MessagePayload& payload);

// Reads one envelope (what the portal sends, and a line of the queue file)
// in one pass over its text. The payload comes back as a generic value.
// Fails for text that is not one JSON value, a top-level value other than an
// object or null, or a member of the wrong type (a number for "requestId",
// say).
Result<WSMessage> decodeMessage(std::string_view text);

// Reading an envelope's payload as a record: the payload is written back to
// JSON text, and that text is decoded into the record. Callers answer the
// two failures differently, so the error says which step failed.
enum class PayloadFault {
  Write,   // the payload could not be written back to JSON
  Decode,  // the text did not decode as the record
};

struct PayloadError {
  PayloadFault fault;
  Error error;
};

template <class T>
using PayloadResult = std::expected<T, PayloadError>;

// An absent or null payload gives a record with every field empty. The body,
// when present and not null, comes as its value and its written text.
PayloadResult<RequestPayload> readRequestPayload(const WSMessage& msg);
// The same, with the body's value moved out of msg rather than copied.
PayloadResult<RequestPayload> takeRequestPayload(WSMessage& msg);
PayloadResult<ConfigUpdatePayload> readConfigUpdatePayload(const WSMessage& msg);

// Decoding the records from JSON text, by the reading rules.
Result<RequestPayload> decodeRequestPayload(std::string_view text);
Result<ConfigUpdatePayload> decodeConfigUpdatePayload(std::string_view text);

// A payload's text form for log lines: its JSON text, or "<nil>" when absent.
std::string describeValue(const std::optional<json::Value>& v);
std::string describePayload(const std::optional<MessagePayload>& p);

}  // namespace tolvane
