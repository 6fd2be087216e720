#include "agent/protocol/messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>

namespace tolvane {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On bad text the
// failure is recorded and a null value returned, so the caller goes on without touching an empty
// result.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(json::Value());
}

struct EncodeCase {
  const char* name;
  WSMessage msg;
  std::string text;
};

class EncodeMessage : public ::testing::TestWithParam<EncodeCase> {};

// Compares the whole text, so key order, number form and escapes count as part of the protocol
// here, not just the JSON value.
TEST_P(EncodeMessage, WritesExactText) {
  auto text = encodeMessage(GetParam().msg);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, GetParam().text);
}

// The initialisers stand for type, request id, success, payload and error, in that order. An empty
// id and the members set to nullopt are left out of the text.
WSMessage connectMessage() {
  return WSMessage{"connect", "", std::nullopt,
                   ConnectPayload{"1.0.0", "ab12", "shop-1", "linux", "amd64", "http://10.0.0.5:3566"},
                   std::nullopt};
}

// The uptime has nine decimals to show that the number is written in full: 125.000431872 must come
// out unrounded.
WSMessage healthMessage() {
  return WSMessage{"health", "", std::nullopt,
                   HealthPayload{"1.0.0", "shop-1", "linux", "amd64", true, 125.000431872, 3,
                                 "2025-03-01T09:15:00+01:00"},
                   std::nullopt};
}

WSMessage successResponse() {
  RequestResponsePayload p;
  p.Status = 200;
  p.Headers = {{"X-Trace", "t<1>"}, {"Content-Type", "application/json"}};
  p.Body = parsed(R"({"total":12.50,"items":[1,null,"a&b"]})");
  return WSMessage{"request_response", "r-7", true, p, std::nullopt};
}

// Sets nothing but the status, to show how the two unset members differ: empty headers disappear
// from the text, while a missing body is written as null.
WSMessage bareResponse() {
  RequestResponsePayload p;
  p.Status = 204;
  return WSMessage{"request_response", "r-8", true, p, std::nullopt};
}

// Record payloads keep the order of their fields, for example status, headers, body. Absence and
// emptiness are distinct for optional members: an error set to an empty text is written as "", and
// a payload holding a null value as null, whereas nullopt drops the member. The request id has no
// such distinction, since empty means left out, and the type is written even when empty.
INSTANTIATE_TEST_SUITE_P(
    Protocol, EncodeMessage,
    ::testing::Values(
        EncodeCase{"Connect", connectMessage(),
                   R"({"type":"connect","payload":{"version":"1.0.0","fingerprint":"ab12","hostname":"shop-1","os":"linux","arch":"amd64","posBaseUrl":"http://10.0.0.5:3566"}})"},
        EncodeCase{"PongWithId", WSMessage{"pong", "p-1", std::nullopt, std::nullopt, std::nullopt},
                   R"({"type":"pong","requestId":"p-1"})"},
        EncodeCase{"PongWithoutId", WSMessage{"pong", "", std::nullopt, std::nullopt, std::nullopt},
                   R"({"type":"pong"})"},
        EncodeCase{"Health", healthMessage(),
                   R"({"type":"health","payload":{"version":"1.0.0","hostname":"shop-1","os":"linux","arch":"amd64","posReachable":true,"uptimeSeconds":125.000431872,"errorCount":3,"connectedSince":"2025-03-01T09:15:00+01:00"}})"},
        EncodeCase{"ResponseSuccess", successResponse(),
                   R"({"type":"request_response","requestId":"r-7","success":true,"payload":{"status":200,"headers":{"Content-Type":"application/json","X-Trace":"t\u003c1\u003e"},"body":{"items":[1,null,"a\u0026b"],"total":12.5}}})"},
        EncodeCase{"ResponseNoHeadersNullBody", bareResponse(),
                   R"({"type":"request_response","requestId":"r-8","success":true,"payload":{"status":204,"body":null}})"},
        EncodeCase{"ResponseFailure",
                   WSMessage{"request_response", "r-9", false, std::nullopt,
                             std::string("request failed: dial tcp: refused")},
                   R"({"type":"request_response","requestId":"r-9","success":false,"error":"request failed: dial tcp: refused"})"},
        EncodeCase{"ConfigUpdateResponse",
                   WSMessage{"config_update_response", "c-1", true,
                             json::Value(json::Value::Object{{"posBaseUrl", "http://pos:3566"}}),
                             std::nullopt},
                   R"({"type":"config_update_response","requestId":"c-1","success":true,"payload":{"posBaseUrl":"http://pos:3566"}})"},
        EncodeCase{"EmptyTypeStillWritten", WSMessage{}, R"({"type":""})"},
        EncodeCase{"EmptyErrorTextIsWrittenWhenSet",
                   WSMessage{"x", "", std::nullopt, json::Value(), std::string()},
                   R"({"type":"x","payload":null,"error":""})"}),
    [](const auto& p) { return std::string(p.param.name); });

// JSON has no form for NaN, so encoding reports an error instead of returning partial text.
TEST(EncodeMessageFailure, GenericPayloadWithNanCannotBeWritten) {
  WSMessage msg{"request_response", "r", true, json::Value(std::nan("")), std::nullopt};
  auto text = encodeMessage(msg);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "json: unsupported value: NaN");
}

// The unknown member "extra" is ignored. The payload is kept as a generic value, so describing it
// sorts the keys and writes 1.0 as 1.
TEST(DecodeMessage, ReadsEveryField) {
  auto msg = decodeMessage(
      R"({"type":"request","requestId":"q-1","success":false,"error":"e","payload":{"url":"/x","n":1.0},"extra":1})");
  ASSERT_TRUE(msg) << msg.error();
  EXPECT_EQ(msg->Type, "request");
  EXPECT_EQ(msg->RequestID, "q-1");
  // Holds only if the member is present and false, because an empty optional does not compare
  // equal to false.
  EXPECT_EQ(msg->Success, false);
  EXPECT_EQ(msg->Error, "e");
  ASSERT_TRUE(msg->Payload);
  EXPECT_EQ(describePayload(msg->Payload), R"({"n":1,"url":"/x"})");
}

// Senders may spell the keys in another case: "TYPE" and "RequestId" fill the same fields as the
// usual spellings.
TEST(DecodeMessage, KeysDifferingOnlyInCaseAreRead) {
  auto msg = decodeMessage(R"({"TYPE":"ping","RequestId":"p-9"})");
  ASSERT_TRUE(msg) << msg.error();
  EXPECT_EQ(msg->Type, "ping");
  EXPECT_EQ(msg->RequestID, "p-9");
}

// A null counts as if the member were not there, and a bare null as an envelope without members.
// Neither is an error.
TEST(DecodeMessage, NullsLeaveFieldsAbsent) {
  for (const char* text : {"null", R"({"type":null,"requestId":null,"success":null,"payload":null,"error":null})"}) {
    auto msg = decodeMessage(text);
    ASSERT_TRUE(msg) << text << ": " << msg.error();
    EXPECT_EQ(msg->Type, "") << text;
    EXPECT_EQ(msg->RequestID, "") << text;
    // Tests presence, not the value: an optional holding false would convert to true and fail
    // here.
    EXPECT_FALSE(msg->Success) << text;
    EXPECT_FALSE(msg->Payload) << text;
    EXPECT_FALSE(msg->Error) << text;
  }
}

// Has no name member, so GoogleTest numbers these cases by their position in the list.
struct BadMessage {
  std::string text;
  std::string errorPart;
};

class DecodeMessageFails : public ::testing::TestWithParam<BadMessage> {};

// One wrong member fails the whole message; no partly filled envelope comes back. The expected
// text is searched for as a part, so a case may name just the piece that matters to it.
TEST_P(DecodeMessageFails, AsAWhole) {
  auto msg = decodeMessage(GetParam().text);
  ASSERT_FALSE(msg) << GetParam().text;
  EXPECT_NE(msg.error().message.find(GetParam().errorPart), std::string::npos) << msg.error();
}

// The errors name the record and the key in its JSON spelling, as in WSMessage.requestId. A second
// document after the first is refused rather than ignored, and empty input differs from input that
// is not JSON.
INSTANTIATE_TEST_SUITE_P(
    Protocol, DecodeMessageFails,
    ::testing::Values(
        BadMessage{R"({"type":"ping","requestId":42})",
                   "cannot unmarshal number 42 into field WSMessage.requestId of type string"},
        BadMessage{R"({"type":1})", "cannot unmarshal number 1 into field WSMessage.type of type string"},
        BadMessage{R"({"type":"x","success":"true"})", "field WSMessage.success of type bool"},
        BadMessage{R"({"type":"x","error":{}})", "field WSMessage.error of type string"},
        BadMessage{R"(["ping"])", "cannot unmarshal array into value of type WSMessage"},
        BadMessage{R"("ping")", "cannot unmarshal string into value of type WSMessage"},
        BadMessage{R"({"type":"ping"}{"type":"ping"})", "expected end of input"},
        BadMessage{"", "unexpected end of input"}, BadMessage{"not json", "json: "}));

// The first text has the payload as status, headers, body. decodeMessage does not know the record
// type and keeps a generic value, so the second text has body, headers, status. The content is
// equal but the bytes are not; decodeAnswer, tested further down, preserves them.
TEST(DecodeMessage, QueuedAnswerReadBackWritesPayloadKeysInOrder) {
  auto first = encodeMessage(successResponse());
  ASSERT_TRUE(first);
  auto msg = decodeMessage(*first);
  ASSERT_TRUE(msg) << msg.error();
  auto again = encodeMessage(*msg);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again,
            R"({"type":"request_response","requestId":"r-7","success":true,"payload":{"body":{"items":[1,null,"a\u0026b"],"total":12.5},"headers":{"Content-Type":"application/json","X-Trace":"t\u003c1\u003e"},"status":200}})");
}

struct RequestPayloadCase {
  const char* name;
  std::string envelope;
  RequestPayload expected;
};

class ReadRequestPayload : public ::testing::TestWithParam<RequestPayloadCase> {};

// Goes through decodeMessage first, so each case covers both steps from envelope text to record.
// The body is checked twice, as a value and as the text written from it.
TEST_P(ReadRequestPayload, ReadsTheRecord) {
  auto msg = decodeMessage(GetParam().envelope);
  ASSERT_TRUE(msg) << msg.error();
  auto p = readRequestPayload(*msg);
  ASSERT_TRUE(p) << p.error().error;
  const RequestPayload& want = GetParam().expected;
  EXPECT_EQ(p->Method, want.Method);
  EXPECT_EQ(p->URL, want.URL);
  EXPECT_EQ(p->Headers, want.Headers);
  EXPECT_EQ(p->Body, want.Body);
  EXPECT_EQ(p->ContentType, want.ContentType);
  EXPECT_EQ(p->BodyText, want.BodyText);
}

// BodyText is the rewritten form, not the sender's bytes: {"b":2,"a":[1.0]} becomes
// {"a":[1],"b":2}, and a string body keeps its quotes. A null body counts as absent, but false is
// a real body and must survive. A missing or null payload gives an empty record rather than an
// error.
INSTANTIATE_TEST_SUITE_P(
    Protocol, ReadRequestPayload,
    ::testing::Values(
        RequestPayloadCase{"Full",
                           R"({"type":"request","payload":{"method":"POST","url":"http://pos/api/sale","headers":{"X-A":"1"},"body":{"b":2,"a":[1.0]},"contentType":"application/json"}})",
                           RequestPayload{"POST", "http://pos/api/sale", {{"X-A", "1"}},
                                          parsed(R"({"a":[1],"b":2})"), "application/json",
                                          R"({"a":[1],"b":2})"}},
        RequestPayloadCase{"KeysInOtherCase", R"({"type":"request","payload":{"URL":"/u","Method":"PUT","BODY":"abc"}})",
                           RequestPayload{"PUT", "/u", {}, json::Value("abc"), "", R"("abc")"}},
        RequestPayloadCase{"NullBodyIsAbsent", R"({"type":"request","payload":{"url":"/u","body":null}})",
                           RequestPayload{"", "/u", {}, std::nullopt, "", std::nullopt}},
        RequestPayloadCase{"FalseBodyIsPresent", R"({"type":"request","payload":{"url":"/u","body":false}})",
                           RequestPayload{"", "/u", {}, json::Value(false), "", "false"}},
        RequestPayloadCase{"NoPayload", R"({"type":"request"})", RequestPayload{}},
        RequestPayloadCase{"NullPayload", R"({"type":"request","payload":null})", RequestPayload{}}),
    [](const auto& p) { return std::string(p.param.name); });

// What the portal sends, read as the request the agent performs: the
// envelope's fields, and the payload as the request record with its body
// written by the writing rules.
struct IncomingCase {
  const char* name;
  std::string text;
  // Empty when the message reads; else a part of the error.
  std::string errorPart;
  std::string type = "request";
  std::string requestID = "";
  std::string url = "";
  std::optional<std::string> bodyText = std::nullopt;
  // Empty when the payload reads as the record; else a part of the error.
  std::string payloadErrorPart = "";
  std::map<std::string, std::string> headers = {};
};

class DecodeIncoming : public ::testing::TestWithParam<IncomingCase> {};

// Gives arrays inside one another, so nested(3) is [[[]]]. With the envelope and the payload
// object around it, nested(998) reaches 1000 levels, the deepest allowed, and nested(999) reaches
// 1001.
std::string nested(int levels) {
  return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
}

TEST_P(DecodeIncoming, ReadsTheRequest) {
  const IncomingCase& c = GetParam();
  auto msg = decodeMessage(c.text);
  if (!c.errorPart.empty()) {
    ASSERT_FALSE(msg) << "read what must fail";
    EXPECT_NE(msg.error().message.find(c.errorPart), std::string::npos) << msg.error();
    return;
  }
  ASSERT_TRUE(msg) << msg.error();
  EXPECT_EQ(msg->Type, c.type);
  EXPECT_EQ(msg->RequestID, c.requestID);
  // Read twice, once copying and once taking: both give the same record.
  auto copied = readRequestPayload(*msg);
  auto request = takeRequestPayload(*msg);
  ASSERT_EQ(bool(copied), bool(request));
  if (!c.payloadErrorPart.empty()) {
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().fault, PayloadFault::Decode);
    EXPECT_NE(request.error().error.message.find(c.payloadErrorPart), std::string::npos)
        << request.error().error;
    return;
  }
  ASSERT_TRUE(request) << request.error().error;
  EXPECT_EQ(request->URL, c.url);
  EXPECT_EQ(request->BodyText, c.bodyText);
  EXPECT_EQ(copied->BodyText, c.bodyText);
  EXPECT_EQ(request->Body.has_value(), c.bodyText.has_value());
  EXPECT_EQ(copied->Body, request->Body);
  EXPECT_EQ(request->Headers, c.headers);
}

INSTANTIATE_TEST_SUITE_P(
    Protocol, DecodeIncoming,
    ::testing::Values(
        IncomingCase{"ObjectBody",
                     R"({"type":"request","requestId":"r1","payload":{"method":"POST","url":"http://pos/s","body":{"z":[1.50,"a\u0041<"],"a":{"y":1e2,"b":"\u00e9"}},"contentType":"application/json"}})",
                     "", "request", "r1", "http://pos/s", "{\"a\":{\"b\":\"\xC3\xA9\",\"y\":100},\"z\":[1.5,\"aA\\u003c\"]}"},
        IncomingCase{"SpacedAndOtherCase",
                     "{ \"Type\" : \"request\" , \"PAYLOAD\" : { \"URL\" : \"/u\" , \"Body\" : [ 1 , {\"}\":\"]\"} ] } }",
                     "", "request", "", "/u", R"([1,{"}":"]"}])"},
        IncomingCase{"StringBody", R"({"type":"request","payload":{"url":"/u","body":"a \"quoted\" \\ text"}})",
                     "", "request", "", "/u", R"("a \"quoted\" \\ text")"},
        IncomingCase{"NumberBody", R"({"type":"request","payload":{"url":"/u","body":-0.0}})", "", "request", "", "/u", "0"},
        IncomingCase{"FalseBody", R"({"type":"request","payload":{"url":"/u","body":false}})", "", "request", "", "/u", "false"},
        IncomingCase{"NullBody", R"({"type":"request","payload":{"url":"/u","body":null}})", "", "request", "", "/u"},
        IncomingCase{"NoBody", R"({"type":"request","payload":{"url":"/u"}})", "", "request", "", "/u"},
        // Of two spellings, the one later in byte order counts, as when the
        // payload is written back and read as the record.
        IncomingCase{"TwoSpellingsLastWins", R"({"type":"request","payload":{"body":1,"url":"/u","BODY":2}})",
                     "", "request", "", "/u", "1"},
        IncomingCase{"EscapedBodyKey", R"({"type":"request","payload":{"\u0062ody":[1],"url":"/u"}})",
                     "", "request", "", "/u", "[1]"},
        IncomingCase{"TwoPayloadsLaterWins", R"({"type":"request","payload":{"body":1},"Payload":{"body":2}})",
                     "", "request", "", "", "2"},
        IncomingCase{"NotARequest", R"({"type":"ping","payload":{"body":{"b":1,"a":2}}})", "", "ping", "", "",
                     R"({"a":2,"b":1})"},
        IncomingCase{"BodyNotJson", R"({"type":"request","payload":{"url":"/u","body":{"a":}}})",
                     "json: parse error at line 1, column 53: syntax error"},
        IncomingCase{"BodyWithBadEscape", R"({"type":"request","payload":{"url":"/u","body":"\x"}})",
                     "invalid escape sequence"},
        IncomingCase{"WrongTypeElsewhere", R"({"type":"request","requestId":7,"payload":{"body":{"a":1}}})",
                     "json: cannot unmarshal number 7 into field WSMessage.requestId of type string"},
        IncomingCase{"SyntaxErrorOutweighsWrongType", R"({"type":"request","requestId":7,"payload":{"body":{"a":1}})",
                     "unexpected end of input"},
        IncomingCase{"WrongTypeInPayload", R"({"type":"request","payload":{"url":5,"body":{"a":1}}})", "",
                     "request", "", "", std::nullopt,
                     "json: cannot unmarshal number 5 into field RequestPayload.url of type string"},
        IncomingCase{"CutShort", R"({"type":"request","payload":{"url":"/u","body":{"a":[1,2)", "unexpected end of input"},
        IncomingCase{"TrailingText", R"({"type":"request","payload":{"body":1}} x)",
                     "json: parse error at line 1, column 41: expected end of input"},
        IncomingCase{"BodyFirstThenMore",
                     R"({"type":"request","payload":{"body":{"b":1,"a":2} ,"url":"/u"},"requestId":"r"})", "",
                     "request", "r", "/u", R"({"a":2,"b":1})"},
        IncomingCase{"LiteralRunningOn", R"({"type":"request","payload":{"url":"/u","body":truex}})", "json: parse error"},
        IncomingCase{"NumberRunningOn", R"({"type":"request","payload":{"url":"/u","body":1x}})", "json: parse error"},
        IncomingCase{"TwoStringsAsBody", R"({"type":"request","payload":{"url":"/u","body":"a""b"}})", "json: parse error"},
        IncomingCase{"ExtraBracketAfterBody", R"({"type":"request","payload":{"url":"/u","body":[1]]}})", "json: parse error"},
        IncomingCase{"TwoBodiesInOnePayload", R"({"type":"request","payload":{"body":[1],"url":"/u","body":[2]}})",
                     "", "request", "", "/u", "[2]"},
        IncomingCase{"HeadersAndEscapes",
                     R"( {"requestId":"r\u00e9","type":"req\u0075est","payload":{"headers":{"X-A":"1\u0026","B":""},)"
                     R"("url":"http://pos/a?x=1\u0026y=\/2","method":"PUT","contentType":"text/plain"}} )",
                     "", "request", "r\xC3\xA9", "http://pos/a?x=1&y=/2", std::nullopt, "", {{"B", ""}, {"X-A", "1&"}}},
        IncomingCase{"EmptyPayload", R"({"type":"request","payload":{}})", "", "request", "", ""},
        IncomingCase{"NullMember", R"({"type":"request","requestId":null,"payload":{"url":"/u"}})", "", "request", "", "/u"},
        IncomingCase{"NullHeaders", R"({"type":"request","payload":{"url":"/u","headers":null}})", "", "request", "", "/u"},
        IncomingCase{"SuccessMember", R"({"type":"request","success":true,"payload":{"url":"/u"}})", "", "request", "", "/u"},
        IncomingCase{"UnknownPayloadMember", R"({"type":"request","payload":{"url":"/u","x":1}})", "", "request", "", "/u"},
        IncomingCase{"HeaderNotAString", R"({"type":"request","payload":{"url":"/u","headers":{"A":1}}})", "",
                     "request", "", "", std::nullopt, "field RequestPayload.headers of type string"},
        IncomingCase{"RepeatedHeader", R"({"type":"request","payload":{"url":"/u","headers":{"A":"1","A":"2"}}})",
                     "", "request", "", "/u", std::nullopt, "", {{"A", "2"}}},
        IncomingCase{"RepeatedType", R"({"type":"ping","type":"request","payload":{"url":"/u"}})", "", "request", "", "/u"},
        // A lone surrogate escape, which a browser's JSON.stringify writes,
        // stands for U+FFFD: the request is read and goes on, wherever its
        // requestId stands.
        IncomingCase{"LoneSurrogateInUrl", R"({"type":"request","payload":{"url":"/\ud800"}})", "", "request", "",
                     "/\xEF\xBF\xBD"},
        IncomingCase{"LoneSurrogateInBody",
                     R"({"type":"request","payload":{"url":"/u","body":{"name":"a\ud800b","x":"\udc00\ud83d\ude00\ud800\u0041"}},"requestId":"r9"})",
                     "", "request", "r9", "/u", "{\"name\":\"a\xEF\xBF\xBD" "b\",\"x\":\"\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD" "A\"}"},
        IncomingCase{"EscapedBackslashBeforeU", R"({"type":"request","payload":{"url":"/u","body":"\\ud800"}})", "",
                     "request", "", "/u", R"("\\ud800")"},
        IncomingCase{"LoneSurrogateAndASyntaxError", R"({"type":"request","payload":{"url":"/\ud800",}})",
                     "json: parse error at line 1, column 46: syntax error"},
        IncomingCase{"ControlByteInUrl", "{\"type\":\"request\",\"payload\":{\"url\":\"/\x01\"}}", "control character"},
        IncomingCase{"HighCharacterInUrl", R"({"type":"request","payload":{"url":"/\udbff\udc00"}})", "", "request", "",
                     "/\xF4\x8F\xB0\x80"},
        IncomingCase{"NulAfterTheEnvelope", std::string("{\"type\":\"request\",\"payload\":{}}\0", 32),
                     "json: parse error at line 1, column 32: unexpected NUL byte"},
        IncomingCase{"InvalidUtf8NextToHighCharacters",
                     "{\"type\":\"request\",\"payload\":{\"body\":[\"\xFF\",\"\xF4\x8F\xBC\x80\"]}}", "", "request", "", "",
                     "[\"\\ufffd\",\"\xF4\x8F\xBC\x80\"]"},
        // The nesting limit counts the envelope and the payload too.
        IncomingCase{"BodyAsDeepAsAllowed", R"({"type":"request","payload":{"body":)" + nested(998) + "}}", "",
                     "request", "", "", nested(998)},
        IncomingCase{"BodyTooDeep", R"({"type":"request","payload":{"body":)" + nested(999) + "}}", "json: exceeded max depth"}),
    [](const auto& p) { return std::string(p.param.name); });

// Pairs a message with the step expected to fail: Decode for a payload of the wrong shape, Write
// for one that cannot be put into text.
struct PayloadFaultCase {
  const char* name;
  WSMessage msg;
  PayloadFault fault;
  std::string errorPart;
};

class ReadRequestPayloadFails : public ::testing::TestWithParam<PayloadFaultCase> {};

// Takes a ready-made message rather than text, so the fault can come from the payload step alone.
TEST_P(ReadRequestPayloadFails, NamesTheStepThatFailed) {
  auto p = readRequestPayload(GetParam().msg);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().fault, GetParam().fault);
  EXPECT_NE(p.error().error.message.find(GetParam().errorPart), std::string::npos) << p.error().error;
}

// Skips decodeMessage, which allows payloads that no JSON text could produce, such as one holding
// NaN.
WSMessage requestWith(json::Value payload) {
  return WSMessage{"request", "q", std::nullopt, std::move(payload), std::nullopt};
}

// A number among the headers is reported against the headers field as a whole, not against the
// single header. The NaN body is reported as a Write fault although the body may hold any JSON
// value, so it is the writing that fails and not the type check.
INSTANTIATE_TEST_SUITE_P(
    Protocol, ReadRequestPayloadFails,
    ::testing::Values(
        PayloadFaultCase{"StringPayload", requestWith(json::Value("GET /")), PayloadFault::Decode,
                         "cannot unmarshal string into value of type RequestPayload"},
        PayloadFaultCase{"NumberAmongHeaders",
                         requestWith(parsed(R"({"url":"/u","headers":{"X-N":5}})")), PayloadFault::Decode,
                         "field RequestPayload.headers of type string"},
        PayloadFaultCase{"UrlNotAString", requestWith(parsed(R"({"url":["/u"]})")), PayloadFault::Decode,
                         "field RequestPayload.url"},
        PayloadFaultCase{"UnwritablePayload",
                         requestWith(json::Value::Object{{"body", std::nan("")}}), PayloadFault::Write,
                         "unsupported value"}),
    [](const auto& p) { return std::string(p.param.name); });

// "PosBearerToken" differs in case from the usual key and is still read, while "other" is skipped.
// The PIN is missing and stays an empty string, so the record alone does not tell a missing
// setting from an empty one.
TEST(ReadConfigUpdatePayload, ReadsTheSettingsAndLeavesMissingOnesEmpty) {
  auto msg = decodeMessage(
      R"({"type":"config_update","requestId":"c","payload":{"posBaseUrl":"http://10.0.0.9:3566","PosBearerToken":"tok","other":1}})");
  ASSERT_TRUE(msg) << msg.error();
  auto p = readConfigUpdatePayload(*msg);
  ASSERT_TRUE(p) << p.error().error;
  EXPECT_EQ(p->POSBaseURL, "http://10.0.0.9:3566");
  EXPECT_EQ(p->POSBearerToken, "tok");
  EXPECT_EQ(p->POSPinCode, "");
}

// A PIN sent as a number is refused and not converted to text. The helper labels the message
// "request", but that label does not affect the result, which comes from the payload.
TEST(ReadConfigUpdatePayload, WrongTypeIsADecodeFault) {
  auto p = readConfigUpdatePayload(requestWith(parsed(R"({"posPinCode":1234})")));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().fault, PayloadFault::Decode);
  EXPECT_EQ(p.error().error.message,
            "json: cannot unmarshal number 1234 into field ConfigUpdatePayload.posPinCode of type string");
}

// "<nil>" stands for an absent value and is not JSON, so it cannot be confused with a present
// null, which is written as null. Descriptions use the same escaping as encoded messages, and a
// record payload keeps its field order, status before body.
TEST(DescribeValue, GivesJsonTextOrNil) {
  EXPECT_EQ(describeValue(std::nullopt), "<nil>");
  EXPECT_EQ(describeValue(parsed(R"({"code":"E1","message":"bad <x>"})")),
            R"({"code":"E1","message":"bad \u003cx\u003e"})");
  EXPECT_EQ(describePayload(std::nullopt), "<nil>");
  EXPECT_EQ(describePayload(MessagePayload(bareResponse().Payload.value())), R"({"status":204,"body":null})");
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

struct AnswerCase {
  const char* name;
  std::string requestID = "";
  std::int64_t status;
  std::map<std::string, std::string> headers;
  std::string body;
  // Set to false where the body holds bytes that are not UTF-8; the text then changes on the
  // second encoding, and just the values are compared.
  bool validUtf8 = true;
};

class EncodeAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// The one-pass answer gives the bytes of the envelope built from records,
// and reads back into an envelope that writes the same bytes again (which
// is what the offline queue relies on).
TEST_P(EncodeAnswerTest, IsTheEnvelopeOfTheRecordsAndReadsBack) {
  const auto& c = GetParam();
  RequestResponsePayload p;
  p.Status = c.status;
  p.Headers = c.headers;
  // Builds the reference by the rule the one-pass route has to follow: a body that parses as JSON
  // is embedded as that value, anything else as a string. So [1,2,3] stays an array, while "not
  // found\n" becomes a JSON string with the line feed escaped.
  auto value = json::parse(c.body);
  p.Body = value ? *value : json::Value(c.body);
  // The answer is marked successful whatever the HTTP status, 404 and 500 included: success means
  // that an answer was obtained, and the status travels inside the payload.
  WSMessage reference{"request_response", c.requestID, true, MessagePayload(p), std::nullopt};

  std::string text = encodeAnswer(c.requestID, c.status, c.headers, c.body);
  // Compares bytes and not values, so the one-pass route must match the key order, number form and
  // escapes of the record route.
  EXPECT_EQ(text, encodeMessage(reference).value());

  auto back = decodeAnswer(text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(back->Payload);
  // The payload has to come back as the typed record. As a generic value it would be written with
  // sorted keys, body before status, and the comparison of bytes below would fail.
  EXPECT_TRUE(std::holds_alternative<RequestResponsePayload>(*back->Payload));
  // Bytes that are not UTF-8 were written as \ufffd, which reads back as the
  // character itself: the same value, written as its UTF-8 bytes.
  if (c.validUtf8)
    EXPECT_EQ(encodeMessage(*back).value(), text);
  else
    EXPECT_EQ(json::parse(encodeMessage(*back).value()).value(), json::parse(text).value());
}

INSTANTIATE_TEST_SUITE_P(
    Messages, EncodeAnswerTest,
    ::testing::Values(
        AnswerCase{"JsonObject", "r1", 200, {{"Content-Type", "application/json"}},
                   R"({"total": 12.0, "id": "t-1", "lines": [{"sku": "<A&B>"}]})"},
        AnswerCase{"PlainText", "r2", 404, {{"Content-Type", "text/plain"}, {"X-A", "1"}},
                   "not found\n"},
        AnswerCase{"EmptyBodyNoHeaders", "r3", 204, {}, ""},
        AnswerCase{"NoRequestId", "", 200, {}, "[1,2,3]"},
        AnswerCase{"JsonString", "r4", 200, {}, R"("quoted \u00e9")"},
        AnswerCase{"InvalidUtf8Text", "r5", 500, {}, "bad \xFF bytes", false},
        AnswerCase{"JsonThenNulBytes", "r7", 200, {}, std::string("{\"a\":1}\0tail", 12)},
        AnswerCase{"InvalidUtf8NextToHighCharacters", "r8", 200, {}, "[\"\xFF\",\"\xF4\x8F\xBC\x80\"]", false},
        AnswerCase{"LoneSurrogates", "r9", 200, {}, R"({"a":"\ud800","b":"\udc00x"})"},
        AnswerCase{"HeaderValueEscaped", "r\"6", 302, {{"Location", "/a?b=<c>"}}, "null"}),
    [](const auto& row) { return std::string(row.param.name); });

// The body of an answer lies two levels deep in its envelope. One limit
// holds for the whole text, so that what is sent live is what the queue
// file holds and what reads back from it: a body that would take the
// envelope past the limit goes as a string.
struct DeepAnswerCase {
  int levels;
  bool asValue;
};

class EncodeDeepAnswer : public ::testing::TestWithParam<DeepAnswerCase> {};

TEST_P(EncodeDeepAnswer, ReadsBackAsItWasSent) {
  const std::string body = nested(GetParam().levels);
  std::string text = encodeAnswer("d1", 200, {}, body);
  std::string bodyAsString;
  json::writeString(bodyAsString, body);
  const std::string head = R"({"type":"request_response","requestId":"d1","success":true,"payload":{"status":200,"body":)";
  EXPECT_EQ(text, head + (GetParam().asValue ? body : bodyAsString) + "}}");
  auto back = decodeAnswer(text);
  ASSERT_TRUE(back) << back.error();
  auto again = encodeMessage(*back);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, text);
}

INSTANTIATE_TEST_SUITE_P(Messages, EncodeDeepAnswer,
                         ::testing::Values(DeepAnswerCase{1, true}, DeepAnswerCase{998, true},
                                           DeepAnswerCase{999, false}, DeepAnswerCase{1000, false},
                                           DeepAnswerCase{1001, false}));

}  // namespace
}  // namespace tolvane
