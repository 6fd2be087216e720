/*
 * Pins the JSON wire format of the agent's registration and heartbeat records in both directions.
 * Encoders are compared with exact text, while decoders are fed literal replies and checked field
 * by field. A decode yields either a record or an error, so tests assert success before reading
 * fields. A refusal sent by the server still decodes successfully and shows up in the record's
 * Error field, whereas a reply of the wrong shape fails the decode itself.
 */
#include "agent/registration/records.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

TEST(RegistrationRequest, WritesMembersInOrderCompactly) {
  EXPECT_EQ(encodeRegistrationRequest("shop-1", "192.168.1.20", "linux/amd64", "1.0.0"),
            R"({"hostname":"shop-1","ipAddress":"192.168.1.20","os":"linux/amd64","version":"1.0.0"})");
  // Empty strings are still written as members, not left out, so the receiver gets the same set of
  // keys each time.
  EXPECT_EQ(encodeRegistrationRequest("", "", "linux/amd64", "1.0.0"),
            R"({"hostname":"","ipAddress":"","os":"linux/amd64","version":"1.0.0"})");
}

TEST(HeartbeatRequest, WritesMembersInOrderCompactly) {
  EXPECT_EQ(encodeHeartbeatRequest("10.0.0.2", "1.0.0"), R"({"ipAddress":"10.0.0.2","version":"1.0.0"})");
  EXPECT_EQ(encodeHeartbeatRequest("", "1.0.0"), R"({"ipAddress":"","version":"1.0.0"})");
}

TEST(RegistrationResponse, ReadsIdCodeAndError) {
  // The unknown member "extra", even with an object as its value, must not make the decode fail.
  // The error streamed after an ASSERT is evaluated only when the assertion fails.
  auto r = decodeRegistrationResponse(R"({"id":"a-1","code":"K7Q2","extra":{"x":1}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ID, "a-1");
  EXPECT_EQ(r->Code, "K7Q2");
  EXPECT_EQ(r->Error, "");

  // Keys match regardless of case: "ID" and "Error" fill the same fields as "id" and "error".
  auto refused = decodeRegistrationResponse(R"({"ID":"a-1","Error":"quota exceeded"})");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->ID, "a-1");
  EXPECT_EQ(refused->Error, "quota exceeded");
}

TEST(AgentDetail, ReadsAssignedRecord) {
  auto d = decodeAgentDetail(R"({
    "id":"a-1","code":"K7Q2","hostname":"shop-1","os":"linux/amd64","ipAddress":"10.0.0.2",
    "version":"1.0.0","status":"ASSIGNED","companyId":"c-1","terminalId":"t-1",
    "lastHeartbeat":"2025-03-01T09:15:00Z","createdAt":"2025-01-01T00:00:00Z",
    "updatedAt":"2025-02-01T00:00:00Z",
    "company":{"id":"c-1","name":"Bakery"},
    "terminal":{"id":"t-1","name":"Till 1","ipAddress":"10.0.0.5","port":8080,"bearerToken":"tok"}})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->ID, "a-1");
  EXPECT_EQ(d->Code, "K7Q2");
  EXPECT_EQ(d->Hostname, "shop-1");
  EXPECT_EQ(d->OS, "linux/amd64");
  EXPECT_EQ(d->IPAddress, "10.0.0.2");
  EXPECT_EQ(d->Version, "1.0.0");
  EXPECT_EQ(d->Status, "ASSIGNED");
  EXPECT_EQ(d->CompanyID, "c-1");
  EXPECT_EQ(d->TerminalID, "t-1");
  EXPECT_EQ(d->LastHeartbeat, "2025-03-01T09:15:00Z");
  EXPECT_EQ(d->CreatedAt, "2025-01-01T00:00:00Z");
  EXPECT_EQ(d->UpdatedAt, "2025-02-01T00:00:00Z");
  // ASSERT rather than EXPECT, because the lines below dereference Company and must not run when
  // it is absent. Terminal is guarded the same way.
  ASSERT_TRUE(d->Company);
  EXPECT_EQ(d->Company->ID, "c-1");
  EXPECT_EQ(d->Company->Name, "Bakery");
  ASSERT_TRUE(d->Terminal);
  EXPECT_EQ(d->Terminal->ID, "t-1");
  EXPECT_EQ(d->Terminal->Name, "Till 1");
  EXPECT_EQ(d->Terminal->IPAddress, "10.0.0.5");
  EXPECT_EQ(d->Terminal->Port, 8080);
  EXPECT_EQ(d->Terminal->BearerToken, "tok");
  EXPECT_EQ(d->Error, "");
}

// Explicit null (hostname, company) and a member left out altogether (os, lastHeartbeat) must give
// the same result, an absent field. Code is a plain string rather than an optional one, so leaving
// it out gives "".
TEST(AgentDetail, NullAndMissingMembersLeaveFieldsAbsent) {
  auto d = decodeAgentDetail(
      R"({"id":"a-1","status":"UNASSIGNED","hostname":null,"companyId":null,"company":null,"terminal":null})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->Status, "UNASSIGNED");
  EXPECT_FALSE(d->Hostname);
  EXPECT_FALSE(d->OS);
  EXPECT_FALSE(d->CompanyID);
  EXPECT_FALSE(d->LastHeartbeat);
  EXPECT_FALSE(d->Company);
  EXPECT_FALSE(d->Terminal);
  EXPECT_EQ(d->Code, "");
}

TEST(AgentDetail, TerminalWithoutPortOrAddress) {
  auto d = decodeAgentDetail(R"({"status":"ASSIGNED","terminal":{"name":"Till"}})");
  ASSERT_TRUE(d) << d.error();
  ASSERT_TRUE(d->Terminal);
  // A terminal object that is present but incomplete still counts as present. Its missing members
  // take defaults, so port 0 here means none was sent, and a reply with an explicit 0 looks
  // identical.
  EXPECT_EQ(d->Terminal->Port, 0);
  EXPECT_EQ(d->Terminal->IPAddress, "");
}

// The port is raw JSON text pasted into the reply unquoted, so a case that wants a JSON string
// must bring its own quotes.
struct PortCase {
  std::string port;
  std::optional<std::int64_t> value;  // absent: the answer is unreadable
};

class TerminalPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(TerminalPort, WholeNumbersOnly) {
  auto d = decodeAgentDetail(R"({"terminal":{"port":)" + GetParam().port + "}}");
  if (!GetParam().value) {
    ASSERT_FALSE(d) << GetParam().port;
    // The message names the record type that holds the field, Terminal.port, and not the path from
    // the outer AgentDetail.
    EXPECT_NE(d.error().message.find("into field Terminal.port of type int64"), std::string::npos) << d.error();
    return;
  }
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->Terminal->Port, *GetParam().value);
}

// What counts is the numeric value and not its spelling: 8080.0 is whole and reads as 8080, while
// 8080.5 would lose its fraction and is refused. A quoted number is not converted, and 1e19 is
// whole but above the int64 maximum of about 9.22e18.
INSTANTIATE_TEST_SUITE_P(Table, TerminalPort,
                         ::testing::Values(PortCase{"8080", 8080}, PortCase{"8080.0", 8080},
                                           PortCase{"0", 0}, PortCase{"8080.5", std::nullopt},
                                           PortCase{"\"8080\"", std::nullopt},
                                           PortCase{"1e19", std::nullopt}));

// errorPart need only occur somewhere in the message, so the surrounding wording may change
// without breaking a case.
struct UnreadableCase {
  std::string text;
  std::string errorPart;
};

class AgentDetailUnreadable : public ::testing::TestWithParam<UnreadableCase> {};

// One bad member spoils the whole reply: the decode returns an error and no partly filled record.
TEST_P(AgentDetailUnreadable, FailsAsAWhole) {
  auto d = decodeAgentDetail(GetParam().text);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message.find(GetParam().errorPart), std::string::npos) << d.error();
}

// The cases cover wrong types at the top level and inside a nested object, where the error names
// Company.name. They also cover text that is not JSON, such as a gateway's HTML page, and "[]",
// which is valid JSON but not an object.
INSTANTIATE_TEST_SUITE_P(
    Table, AgentDetailUnreadable,
    ::testing::Values(UnreadableCase{R"({"status":3})", "field AgentDetail.status of type string"},
                      UnreadableCase{R"({"company":"Bakery"})", "field AgentDetail.company of type Company"},
                      UnreadableCase{R"({"company":{"name":1}})", "field Company.name of type string"},
                      UnreadableCase{R"({"hostname":false})", "field AgentDetail.hostname of type string"},
                      UnreadableCase{"<html>Bad gateway</html>", "json: "},
                      UnreadableCase{"[]", "into value of type AgentDetail"}));

TEST(HeartbeatResponse, ReadsStatusAndError) {
  auto ok = decodeHeartbeatResponse(R"({"status":"ok","serverTime":"x"})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->Status, "ok");
  EXPECT_EQ(ok->Error, "");

  auto refused = decodeHeartbeatResponse(R"({"error":"agent not found"})");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->Error, "agent not found");

  // An empty body is an error, not an empty record. A numeric error member is refused as well, not
  // turned into the text "404".
  EXPECT_FALSE(decodeHeartbeatResponse(""));
  EXPECT_FALSE(decodeHeartbeatResponse(R"({"error":404})"));
}

}  // namespace
}  // namespace tolvane
