#include "agent/registration/portal_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/registration/identity.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::TestResponse;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

TestResponse reply(int status, std::string body, Ms delay = 0ms) {
  TestResponse r;
  r.status = status;
  r.body = std::move(body);
  r.delay = delay;
  return r;
}

TestResponse closeWithoutAnswer() {
  TestResponse r;
  r.action = TestResponse::Action::Close;
  return r;
}

// Announces 100 bytes more than it sends, so the client sees the connection end in the middle of
// the body. For the 8 characters of {"id":"a the announced length is 108. The size is read from
// r.body because the parameter has already been moved from.
TestResponse cutShort(std::string body) {
  TestResponse r;
  r.body = std::move(body);
  r.announcedLength = r.body.size() + 100;
  return r;
}

// A portal that hands out its answers in order (the last one repeats) and
// notes when each request arrived.
class ScriptedPortal {
 public:
  // The script must hold at least one answer: with an empty vector, size() - 1 would wrap round
  // and answers[i] would read past the end. The handler captures this, so the object must stay
  // where it was built.
  explicit ScriptedPortal(std::vector<TestResponse> script)
      : answers(std::move(script)), server([this](const RecordedRequest&) {
          // The handler runs while the test's thread may be calling times(), so both take the same
          // lock.
          std::lock_guard lock(mu);
          arrivals.push_back(Clock::now());
          // The arrival is stored first, so the count less one is the index of this request. With
          // two answers, the third request gives min(2, 1) = 1 and receives the second answer
          // again.
          size_t i = std::min(arrivals.size() - 1, answers.size() - 1);
          return answers[i];
        }) {}

  std::string url(std::string_view path = "") const { return server.url(path); }
  HttpTestServer& http() { return server; }

  // Returns a copy made under the lock, so the caller can go through it while further requests
  // still arrive.
  std::vector<Clock::time_point> times() const {
    std::lock_guard lock(mu);
    return arrivals;
  }

 private:
  mutable std::mutex mu;
  std::vector<TestResponse> answers;
  std::vector<Clock::time_point> arrivals;
  // Declared last on purpose: its handler uses the lock and both vectors, which are thus built
  // before the server starts and destroyed after it has gone.
  HttpTestServer server;
};

// A loopback port with nothing listening on it.
std::string unreachableURL() {
  // A live server supplies a well-formed address with a real port, and the inner scope destroys it
  // before the address is returned. A caller therefore fails at connecting, not at parsing the
  // URL.
  std::string url;
  {
    HttpTestServer gone;
    url = gone.url();
  }
  return url;
}

// Reduces a result of whatever value type to one string, so success and failure can go through the
// same comparison. The marker "<success>" is the text expectError looks for and must stay the same
// in both places.
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? std::string("<success>") : r.error().message;
}

// Rounds down to whole milliseconds, which does not sway the checks here, as their bounds are
// whole milliseconds too: 299.9ms becomes 299 and still fails a bound of at least 300.
Ms since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<Ms>(to - from);
}

// A string shorter than the prefix is no special case: compare takes what there is and reports a
// difference.
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The error texts that wrap a lower layer's message are checked up to the
// cause; an exact text is checked whole.
struct ErrorWant {
  std::string text;     // empty: success
  bool prefix = false;  // text is only the start of the message
};

// An empty wanted text means success, whatever the prefix flag says. In the prefix case the
// message must also be longer than the wanted text, so "failed to parse response: " with nothing
// after it fails.
void expectError(const std::string& got, const ErrorWant& want) {
  if (want.text.empty()) {
    EXPECT_EQ(got, "<success>");
  } else if (want.prefix) {
    EXPECT_TRUE(startsWith(got, want.text)) << got;
    EXPECT_GT(got.size(), want.text.size()) << "the cause is missing: " << got;
  } else {
    EXPECT_EQ(got, want.text);
  }
}

const std::string kHTMLPage = "<html><body><h1>400 Bad Request</h1></body></html>";

// --- Registration -----------------------------------------------------------

struct RegisterWireCase {
  std::string name;
  std::string baseSuffix;  // appended to the server's address
  std::string wantTarget;
};

// GoogleTest finds this overload through the namespace of the type and prints the case name in its
// messages instead of the raw bytes of the struct. The other case types have one for the same
// reason.
void PrintTo(const RegisterWireCase& c, std::ostream* os) { *os << c.name; }

class RegisterWireTest : public ::testing::TestWithParam<RegisterWireCase> {};

TEST_P(RegisterWireTest, PostsIdentityAsJSON) {
  const auto& c = GetParam();
  ScriptedPortal portal({reply(201, R"({"id":"agent-1","code":"K7Q2XM"})")});
  LogCapture logs;
  // Kept in a variable because the log check below expects the very same base address, suffix
  // included.
  std::string base = portal.url(c.baseSuffix);

  auto reg = RegisterWithPortal(base, "1.0.0");
  ASSERT_TRUE(reg) << errorOf(reg);
  EXPECT_EQ(reg->ID, "agent-1");
  EXPECT_EQ(reg->Code, "K7Q2XM");

  auto reqs = portal.http().requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, c.wantTarget);
  EXPECT_EQ(r.headerCount("Content-Type"), 1u);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The ID is first handed out by this answer, so a registration has none to send.
  EXPECT_EQ(r.headerCount("X-Agent-Id"), 0u);
  EXPECT_EQ(r.headerCount("Authorization"), 0u);
  // The body is compared as text, so member order and the lack of spaces are part of what is
  // checked. Host name and address come from the agent's own helpers, which lets the test pass on
  // whatever machine runs it; an unknown host name is expected as an empty string.
  EXPECT_EQ(r.body, R"({"hostname":")" + hostName().value_or("") + R"(","ipAddress":")" +
                        getLocalIP() + R"(","os":"linux/amd64","version":"1.0.0"})");

  // Comparing the whole list also rules out extra lines and a changed order.
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"Registering with portal at " + base,
                                      "Registration successful! Agent ID: agent-1, Code: K7Q2XM"}));
}

// The path is appended to the base as it stands: "/" followed by "/api/agents/register" gives a
// double slash, and a base path such as "/portal" is kept in front.
INSTANTIATE_TEST_SUITE_P(
    Bases, RegisterWireTest,
    ::testing::Values(RegisterWireCase{"Plain", "", "/api/agents/register"},
                      RegisterWireCase{"TrailingSlashDoubles", "/", "//api/agents/register"},
                      RegisterWireCase{"BasePath", "/portal", "/portal/api/agents/register"}),
    [](const auto& testInfo) { return testInfo.param.name; });

struct RegisterOutcomeCase {
  std::string name;
  TestResponse answer;
  ErrorWant want;
  std::string wantID;  // on success
};

void PrintTo(const RegisterOutcomeCase& c, std::ostream* os) { *os << c.name; }

class RegisterOutcomeTest : public ::testing::TestWithParam<RegisterOutcomeCase> {};

TEST_P(RegisterOutcomeTest, AcceptsOnlyCleanTwoHundreds) {
  const auto& c = GetParam();
  ScriptedPortal portal({c.answer});
  LogCapture logs;
  auto reg = RegisterWithPortal(portal.url(), "1.0.0");
  expectError(errorOf(reg), c.want);
  if (reg) {
    EXPECT_EQ(reg->ID, c.wantID);
    // The searched text stops after "Code: ", so a case need not state the code it expects in the
    // log.
    EXPECT_TRUE(logs.contains("Registration successful! Agent ID: " + c.wantID + ", Code: "))
        << logs.dump();
  } else {
    EXPECT_FALSE(logs.contains("Registration successful")) << logs.dump();
  }
}

// Status 200 and 201 are accepted, but an "error" member in such a body still refuses the
// registration, even beside an ID. Other statuses put the raw body after the status code without
// parsing it, so the empty 204 answer leaves a text that ends in ": ". A missing ID is no error
// and comes back empty.
INSTANTIATE_TEST_SUITE_P(
    Answers, RegisterOutcomeTest,
    ::testing::Values(
        RegisterOutcomeCase{"Created", reply(201, R"({"id":"a-201","code":"C1"})"), {}, "a-201"},
        RegisterOutcomeCase{"OkWithExtraMembers",
                            reply(200, R"({"id":"a-200","code":"C2","status":"UNASSIGNED"})"), {},
                            "a-200"},
        RegisterOutcomeCase{"EmptyIDNotRefused", reply(201, "{}"), {}, ""},
        RegisterOutcomeCase{"RefusedInOkBody",
                            reply(200, R"({"id":"a-1","error":"agent limit reached"})"),
                            {"registration failed: agent limit reached"}, ""},
        RegisterOutcomeCase{"RefusedInCreatedBody", reply(201, R"({"error":"duplicate host"})"),
                            {"registration failed: duplicate host"}, ""},
        RegisterOutcomeCase{"BadRequestHTMLPage", reply(400, kHTMLPage),
                            {"registration failed (HTTP 400): " + kHTMLPage}, ""},
        RegisterOutcomeCase{"ServerErrorRawJSONBody", reply(500, R"({"error":"db down"})"),
                            {R"(registration failed (HTTP 500): {"error":"db down"})"}, ""},
        RegisterOutcomeCase{"NoContent", reply(204, ""), {"registration failed (HTTP 204): "}, ""},
        RegisterOutcomeCase{"OkNotJSON", reply(200, "Welcome!"),
                            {"failed to parse response: ", true}, ""},
        RegisterOutcomeCase{"OkWrongMemberType", reply(200, R"({"id":42,"code":"C"})"),
                            {"failed to parse response: ", true}, ""},
        RegisterOutcomeCase{"BodyCutShort", cutShort(R"({"id":"a)"),
                            {"failed to read response: ", true}, ""},
        RegisterOutcomeCase{"ConnectionClosedUnanswered", closeWithoutAnswer(),
                            {"failed to contact portal: ", true}, ""}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST(RegisterWithPortal, UnreachablePortal) {
  LogCapture logs;
  auto reg = RegisterWithPortal(unreachableURL(), "1.0.0");
  expectError(errorOf(reg), {"failed to contact portal: ", true});
}

// --- Agent details ----------------------------------------------------------

const std::string kAssignedRecord = R"({
  "id":"agent-7","code":"K7Q2XM","hostname":"till-1","os":"linux/amd64",
  "ipAddress":"10.0.0.5","version":"1.0.0","status":"ASSIGNED",
  "companyId":"c-100","terminalId":"t-200","lastHeartbeat":null,
  "createdAt":"2025-03-01T09:00:00Z","updatedAt":"2025-03-02T10:00:00Z",
  "company":{"id":"c-100","name":"Corner Shop Ltd"},
  "terminal":{"id":"t-200","name":"Front Desk Till","ipAddress":"192.168.1.20",
              "port":8080,"bearerToken":"tok-1"},
  "extra":{"ignored":true}})";

// Company and terminal are spliced in as raw JSON, so the default "null" becomes a JSON null and
// an object must be passed ready written. record("ONLINE") gives
// {"id":"agent-7","code":"K7Q2XM","status":"ONLINE","company":null,"terminal":null}.
std::string record(const std::string& status, const std::string& company = "null",
                   const std::string& terminal = "null") {
  return R"({"id":"agent-7","code":"K7Q2XM","status":")" + status + R"(","company":)" + company +
         R"(,"terminal":)" + terminal + "}";
}

TEST(GetAgentDetails, SendsAgentIdHeaderAndReadsRecord) {
  ScriptedPortal portal({reply(200, kAssignedRecord)});
  auto detail = GetAgentDetails(portal.url(), "agent-7");
  ASSERT_TRUE(detail) << errorOf(detail);

  auto reqs = portal.http().requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/agents/agent-7");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headerCount("Content-Type"), 0u);
  ASSERT_EQ(r.headerCount("X-Agent-ID"), 1u);
  bool canonical = false;
  // Looks at the names as received. The count above asks for "X-Agent-ID" while this loop wants
  // the spelling "X-Agent-Id"; both can hold for one header because the count ignores letter case,
  // so it cannot settle the spelling by itself.
  for (const auto& [name, value] : r.headers)
    if (name == "X-Agent-Id" && value == "agent-7") canonical = true;
  EXPECT_TRUE(canonical) << "X-Agent-Id: agent-7 not on the wire as written";

  EXPECT_EQ(detail->ID, "agent-7");
  EXPECT_EQ(detail->Status, "ASSIGNED");
  EXPECT_EQ(detail->Hostname, "till-1");
  // The record carries an explicit null here, which must read as no value and not as a parse
  // error.
  EXPECT_EQ(detail->LastHeartbeat, std::nullopt);
  EXPECT_EQ(detail->UpdatedAt, "2025-03-02T10:00:00Z");
  ASSERT_TRUE(detail->Company);
  EXPECT_EQ(detail->Company->Name, "Corner Shop Ltd");
  ASSERT_TRUE(detail->Terminal);
  EXPECT_EQ(detail->Terminal->IPAddress, "192.168.1.20");
  EXPECT_EQ(detail->Terminal->Port, 8080);
  EXPECT_EQ(detail->Terminal->BearerToken, "tok-1");
}

// Covers two ways of being absent: company and terminal are sent as null, while companyId is not
// in the record at all.
TEST(GetAgentDetails, NullCompanyAndTerminalAreAbsent) {
  ScriptedPortal portal({reply(200, record("UNASSIGNED"))});
  auto detail = GetAgentDetails(portal.url(), "agent-7");
  ASSERT_TRUE(detail) << errorOf(detail);
  EXPECT_EQ(detail->Status, "UNASSIGNED");
  EXPECT_FALSE(detail->Company);
  EXPECT_FALSE(detail->Terminal);
  EXPECT_FALSE(detail->CompanyID);
}

// The ID goes into the path without escaping, so the slash in "shop/7" starts a further path
// segment, and the slash ending the base is doubled as it is for registration.
TEST(GetAgentDetails, TrailingSlashAndIDAreNotNormalised) {
  ScriptedPortal portal({reply(200, record("ASSIGNED"))});
  ASSERT_TRUE(GetAgentDetails(portal.url("/"), "shop/7"));
  auto reqs = portal.http().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "//api/agents/shop/7");
}

struct DetailsOutcomeCase {
  std::string name;
  TestResponse answer;
  ErrorWant want;
};

void PrintTo(const DetailsOutcomeCase& c, std::ostream* os) { *os << c.name; }

class DetailsOutcomeTest : public ::testing::TestWithParam<DetailsOutcomeCase> {};

// A details call leaves reporting to its caller. WaitForAssignment writes these same texts to its
// log, so a line logged here as well would appear twice there.
TEST_P(DetailsOutcomeTest, ReportsEachFailureWithoutLogging) {
  const auto& c = GetParam();
  ScriptedPortal portal({c.answer});
  LogCapture logs;
  auto detail = GetAgentDetails(portal.url(), "agent-7");
  expectError(errorOf(detail), c.want);
  EXPECT_TRUE(logs.messages().empty()) << logs.dump();
}

// Unlike registration, a details request takes 201 as a failure even with a valid record in the
// body. An "error" member wins over a good status, and a port of 80.5 fails the whole record
// because the port must be an integer.
INSTANTIATE_TEST_SUITE_P(
    Answers, DetailsOutcomeTest,
    ::testing::Values(
        DetailsOutcomeCase{"Ok", reply(200, record("ONLINE")), {}},
        DetailsOutcomeCase{"NotFound", reply(404, "agent not found"),
                           {"agent details request failed (HTTP 404): agent not found"}},
        DetailsOutcomeCase{"CreatedIsNotAccepted", reply(201, record("ASSIGNED")),
                           {"agent details request failed (HTTP 201): " + record("ASSIGNED")}},
        DetailsOutcomeCase{"RefusedInOkBody",
                           reply(200, R"({"status":"ASSIGNED","error":"agent suspended"})"),
                           {"agent details failed: agent suspended"}},
        DetailsOutcomeCase{"OkNotJSON", reply(200, kHTMLPage), {"failed to parse response: ", true}},
        DetailsOutcomeCase{"OkFractionalPort",
                           reply(200, record("ASSIGNED", "null", R"({"port":80.5})")),
                           {"failed to parse response: ", true}},
        DetailsOutcomeCase{"BodyCutShort", cutShort(R"({"status":)"),
                           {"failed to read response: ", true}},
        DetailsOutcomeCase{"ConnectionClosedUnanswered", closeWithoutAnswer(),
                           {"failed to contact portal: ", true}}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST(GetAgentDetails, UnreachablePortal) {
  expectError(errorOf(GetAgentDetails(unreachableURL(), "agent-7")),
              {"failed to contact portal: ", true});
}

// The space makes the URL invalid, so the call fails before anything is sent. The request count of
// zero proves it, although the portal is up and would have answered.
TEST(GetAgentDetails, IDThatCannotFormAURL) {
  ScriptedPortal portal({reply(200, record("ASSIGNED"))});
  expectError(errorOf(GetAgentDetails(portal.url(), "agent 7")),
              {"failed to create request: ", true});
  EXPECT_EQ(portal.http().requestCount(), 0u);
}

// --- Waiting for assignment -------------------------------------------------

const std::string kCompany = R"({"id":"c-100","name":"Corner Shop Ltd"})";
const std::string kTerminal = R"({"id":"t-200","name":"Front Desk Till","ipAddress":"10.1.1.1"})";

struct WaitCase {
  std::string name;
  std::vector<TestResponse> answers;  // one per poll, in order
  ErrorWant want;
  std::vector<std::string> wantLines;  // after "Waiting..." and "Agent code: C"
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class WaitForAssignmentTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitForAssignmentTest, PollsUntilAssignedOrError) {
  const auto& c = GetParam();
  ScriptedPortal portal(c.answers);
  LogCapture logs;
  auto detail = WaitForAssignment(portal.url(), "agent-7", "C", 50ms);
  expectError(errorOf(detail), c.want);
  // The last scripted answer repeats, so a poll too many would still get a valid reply. The count
  // is what shows that polling ended at the right answer.
  EXPECT_EQ(portal.http().requestCount(), c.answers.size());

  // Two opening lines come before the first poll's outcome in each case, so the table lists just
  // what follows them.
  std::vector<std::string> want{"Waiting for admin to assign this agent...", "Agent code: C"};
  want.insert(want.end(), c.wantLines.begin(), c.wantLines.end());
  EXPECT_EQ(logs.messages(), want);
}

// ASSIGNED and ONLINE end the wait with a record, and ERROR ends it with a failure. Other statuses
// keep it going, including "assigned" in lower case and a missing status, which is logged as
// "Unknown status: " with nothing behind it. A failed check, even a 404, is logged and tried
// again. Company and terminal lines appear just when the record has those objects.
INSTANTIATE_TEST_SUITE_P(
    Statuses, WaitForAssignmentTest,
    ::testing::Values(
        WaitCase{"AssignedAtOnceWithNames",
                 {reply(200, record("ASSIGNED", kCompany, kTerminal))},
                 {},
                 {"Agent assigned!", "Company: Corner Shop Ltd", "Terminal: Front Desk Till"}},
        WaitCase{"OnlineCountsAsAssigned", {reply(200, record("ONLINE"))}, {}, {"Agent assigned!"}},
        WaitCase{"UnknownStatusesKeepWaiting",
                 {reply(200, record("OFFLINE")), reply(200, record("OFFLINE")),
                  reply(200, R"({"id":"agent-7"})"), reply(200, record("assigned")),
                  reply(200, record("ASSIGNED", kCompany))},
                 {},
                 {"Unknown status: OFFLINE", "Unknown status: OFFLINE", "Unknown status: ",
                  "Unknown status: assigned", "Agent assigned!", "Company: Corner Shop Ltd"}},
        WaitCase{"ErrorStateEndsAtOnce",
                 {reply(200, record("ERROR"))},
                 {"agent is in ERROR state"},
                 {}},
        WaitCase{"ErrorStateAfterWaiting",
                 {reply(200, record("UNASSIGNED")), reply(200, record("ERROR"))},
                 {"agent is in ERROR state"},
                 {"Still unassigned... (code: C, polling every 50ms)"}},
        WaitCase{"FailedChecksAreLoggedAndRetried",
                 {reply(500, "boom"), reply(200, R"({"error":"agent suspended"})"),
                  reply(404, "gone"), reply(200, record("ASSIGNED", "null", kTerminal))},
                 {},
                 {"Status check error: agent details request failed (HTTP 500): boom",
                  "Status check error: agent details failed: agent suspended",
                  "Status check error: agent details request failed (HTTP 404): gone",
                  "Agent assigned!", "Terminal: Front Desk Till"}}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST(WaitForAssignment, FirstPollAtOnceThenOnePeriodApart) {
  ScriptedPortal portal({reply(200, record("UNASSIGNED")), reply(200, record("UNASSIGNED")),
                         reply(200, record("UNASSIGNED")),
                         reply(200, record("ASSIGNED", kCompany, kTerminal))});
  LogCapture logs;
  const Ms period = 300ms;
  // Taken before the call, so the wait's own clock cannot have started earlier. That makes the
  // lower bounds below exact, while the upper ones leave 200ms for scheduling and the request
  // itself.
  auto start = Clock::now();
  auto detail = WaitForAssignment(portal.url(), "agent-7", "C", period);
  ASSERT_TRUE(detail) << errorOf(detail);
  EXPECT_EQ(detail->Status, "ASSIGNED");

  auto times = portal.times();
  ASSERT_EQ(times.size(), 4u);
  EXPECT_LT(since(start, times[0]), 200ms);
  // Each poll is measured from the start and not from the poll before, so small delays that add up
  // would show. Poll 2 must arrive from 600ms up to, but not including, 800ms.
  for (size_t k = 1; k < times.size(); ++k) {
    // Ticks fall at whole multiples of the period after the wait began.
    EXPECT_GE(since(start, times[k]), Ms(static_cast<long>(k) * period)) << "poll " << k;
    EXPECT_LT(since(start, times[k]), Ms(static_cast<long>(k) * period) + 200ms) << "poll " << k;
  }
  // Three of the four answers are UNASSIGNED, and each one logs a line.
  EXPECT_EQ(logs.count("Still unassigned... (code: C, polling every 300ms)"), 3u) << logs.dump();
  EXPECT_EQ(logs.messages().back(), "Terminal: Front Desk Till");
}

// Period 300ms, first answer after 650ms: the tick at 300ms is held and
// served as soon as the answer is in; the one at 600ms is dropped, so the
// third poll waits for the tick at 900ms.
void expectHeldTickWithoutMakeUp(Clock::time_point start, const std::vector<Clock::time_point>& t) {
  // At least three and not exactly three, because a heartbeat task may have sent another request
  // before it was stopped.
  ASSERT_GE(t.size(), 3u);
  // An arrival is noted before the answer's delay begins, so the second request cannot come less
  // than 650ms after the first.
  EXPECT_GE(since(t[0], t[1]), 650ms);
  // Had the held tick been lost, the second request would have waited for the tick at 900ms, so a
  // limit of 800ms tells the two apart.
  EXPECT_LT(since(t[0], t[1]), 800ms) << "the held tick was not served at once";
  // If the tick at 600ms had been kept as well, the third request would follow the second right
  // away, at about 650ms.
  EXPECT_GE(since(start, t[2]), 900ms) << "a missed tick was made up";
}

TEST(WaitForAssignment, SlowPollIsFollowedAtOnceWithoutMakeUp) {
  ScriptedPortal portal({reply(200, record("UNASSIGNED"), 650ms), reply(200, record("UNASSIGNED")),
                         reply(200, record("ASSIGNED"))});
  LogCapture logs;
  auto start = Clock::now();
  ASSERT_TRUE(WaitForAssignment(portal.url(), "agent-7", "C", 300ms));
  auto t = portal.times();
  ASSERT_EQ(t.size(), 3u);
  expectHeldTickWithoutMakeUp(start, t);
}

// A period of zero is replaced by 5s, as the log line at the end shows. The first poll still
// happens at once, the next second must stay quiet, and the limit of 10s leaves room for the
// second poll at about 5s.
TEST(WaitForAssignment, ZeroPeriodNeitherSpinsNorStops) {
  ScriptedPortal portal({reply(200, record("UNASSIGNED")), reply(200, record("ASSIGNED"))});
  LogCapture logs;
  // The wait runs on its own thread so that the test can watch the requests meanwhile. The future
  // is declared after the portal and log, and its destructor blocks until the call returns, so the
  // references stay valid even if an assertion leaves the test early.
  auto waiting = std::async(std::launch::async,
                            [&] { return WaitForAssignment(portal.url(), "agent-7", "C", 0s); });
  ASSERT_TRUE(portal.http().waitForRequests(1, 5s));
  EXPECT_FALSE(portal.http().waitForRequests(2, 1s)) << "polled without pause";
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the wait stopped polling";
  auto detail = waiting.get();
  ASSERT_TRUE(detail) << errorOf(detail);
  EXPECT_TRUE(logs.contains("Still unassigned... (code: C, polling every 5s)")) << logs.dump();
}

// --- Heartbeat --------------------------------------------------------------

TEST(SendHeartbeat, PostsAddressAndVersionOnly) {
  ScriptedPortal portal({reply(200, R"({"status":"ok"})")});
  auto hb = SendHeartbeat(portal.url("/"), "agent-7", "1.0.0");
  ASSERT_TRUE(hb) << errorOf(hb);
  EXPECT_EQ(hb->Status, "ok");

  auto reqs = portal.http().requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "//api/agents/agent-7/heartbeat");
  EXPECT_EQ(r.headerCount("Content-Type"), 1u);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.headerCount("X-Agent-Id"), 0u);
  EXPECT_EQ(r.body, R"({"ipAddress":")" + getLocalIP() + R"(","version":"1.0.0"})");
}

struct HeartbeatCase {
  std::string name;
  TestResponse answer;
  ErrorWant want;
};

void PrintTo(const HeartbeatCase& c, std::ostream* os) { *os << c.name; }

class SendHeartbeatTest : public ::testing::TestWithParam<HeartbeatCase> {};

// The HTTP status plays no part in the outcome. A 500 with {"status":"degraded"} is a success, a
// 200 with an "error" member is a failure, and an empty body fails because it is not JSON.
TEST_P(SendHeartbeatTest, OnlyErrorMemberOrUnreadableBodyFails) {
  const auto& c = GetParam();
  ScriptedPortal portal({c.answer});
  LogCapture logs;
  expectError(errorOf(SendHeartbeat(portal.url(), "agent-7", "1.0.0")), c.want);
  EXPECT_TRUE(logs.messages().empty()) << logs.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SendHeartbeatTest,
    ::testing::Values(
        HeartbeatCase{"Ok", reply(200, R"({"status":"ok"})"), {}},
        HeartbeatCase{"ServerErrorWithoutErrorMember", reply(500, R"({"status":"degraded"})"), {}},
        HeartbeatCase{"NotFoundEmptyObject", reply(404, "{}"), {}},
        HeartbeatCase{"RefusedWithServerError", reply(500, R"({"error":"agent unknown"})"),
                      {"heartbeat failed: agent unknown"}},
        HeartbeatCase{"RefusedWithOk", reply(200, R"({"status":"ok","error":"revoked"})"),
                      {"heartbeat failed: revoked"}},
        HeartbeatCase{"HTMLErrorPage", reply(502, kHTMLPage), {"failed to parse response: ", true}},
        HeartbeatCase{"EmptyBody", reply(200, ""), {"failed to parse response: ", true}},
        HeartbeatCase{"BodyCutShort", cutShort(R"({"status")"), {"failed to read response: ", true}},
        HeartbeatCase{"ConnectionClosedUnanswered", closeWithoutAnswer(),
                      {"failed to contact portal: ", true}}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST(ShortAgentID, KeepsFourCharactersOfALongID) {
  EXPECT_EQ(ShortAgentID("6f1c2a7e-0b1d-4c3e-9f00-1234567890ab"), "6f1c\u2026");
  EXPECT_EQ(ShortAgentID("123456789"), "1234\u2026");
  EXPECT_EQ(ShortAgentID("12345678"), "\u2026");
  EXPECT_EQ(ShortAgentID(""), "\u2026");
}

// The failure texts of both calls that carry the ID in their URL, as the
// log writes them: the whole ID never appears, its short form does.
struct ShortIDCase {
  std::string name;
  std::function<std::string(const std::string& url, const std::string& id)> call;
  bool reachable;  // a portal that fails the call as `reply` says, else none
  // A heartbeat (a POST) that loses its connection before an answer fails
  // with a text that names no URL: it is failed where its body is cut short.
  TestResponse reply = closeWithoutAnswer();
};

void PrintTo(const ShortIDCase& c, std::ostream* os) { *os << c.name; }

class ShortIDTest : public ::testing::TestWithParam<ShortIDCase> {};

TEST_P(ShortIDTest, FailureTextCarriesOnlyTheShortID) {
  const auto& c = GetParam();
  const std::string id = "6f1c2a7e-0b1d-4c3e-9f00-1234567890ab";
  ScriptedPortal portal({c.reply, c.reply});
  const std::string text = c.call(c.reachable ? portal.url() : unreachableURL(), id);
  EXPECT_EQ(text.find(id), std::string::npos) << text;
  EXPECT_EQ(text.find("2a7e"), std::string::npos) << text;
  EXPECT_NE(text.find("6f1c\u2026"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ShortIDTest,
    ::testing::Values(
        ShortIDCase{"HeartbeatUnreachable",
                    [](const std::string& u, const std::string& id) {
                      return errorOf(SendHeartbeat(u, id, "1.0.0"));
                    },
                    false},
        ShortIDCase{"DetailsUnreachable",
                    [](const std::string& u, const std::string& id) {
                      return errorOf(GetAgentDetails(u, id));
                    },
                    false},
        ShortIDCase{"HeartbeatCutShort",
                    [](const std::string& u, const std::string& id) {
                      return errorOf(SendHeartbeat(u, id, "1.0.0"));
                    },
                    true, cutShort(R"({"status")")},
        ShortIDCase{"DetailsUnanswered",
                    [](const std::string& u, const std::string& id) {
                      return errorOf(GetAgentDetails(u, id));
                    },
                    true}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST(SendHeartbeat, UnreachablePortal) {
  expectError(errorOf(SendHeartbeat(unreachableURL(), "agent-7", "1.0.0")),
              {"failed to contact portal: ", true});
}

// Runs StartHeartbeat on a thread of its own; the stop signal ends it.
class HeartbeatTask {
 public:
  // The thread starts inside this initialiser and uses the stop signal straight away, so stop must
  // be declared before task. Address and period are captured by copy because the parameters are
  // gone once the constructor returns.
  HeartbeatTask(std::string url, Duration period)
      : task(std::async(std::launch::async, [this, url, period] {
          StartHeartbeat(url, "agent-7", "1.0.0", period, stop);
        })) {}
  // The thread uses members of this object, so it must have ended before they are destroyed. After
  // stopWithin the signal is raised here a second time, which it has to tolerate.
  ~HeartbeatTask() {
    stop.raise();
    task.wait();
  }
  // Raises the stop signal; true when the task ended within the limit.
  bool stopWithin(Ms limit) {
    stop.raise();
    // Reaching the limit does not end the task; the destructor still waits for it.
    return task.wait_for(limit) == std::future_status::ready;
  }

 private:
  StopSignal stop;
  std::future<void> task;
};

TEST(StartHeartbeat, FirstAtOnceThenEveryPeriodUntilStopped) {
  ScriptedPortal portal({reply(200, R"({"status":"ok"})")});
  LogCapture logs;
  auto start = Clock::now();
  HeartbeatTask task(portal.url(), 300ms);
  ASSERT_TRUE(portal.http().waitForRequests(3, 5s));
  ASSERT_TRUE(task.stopWithin(500ms));
  auto t = portal.times();
  ASSERT_GE(t.size(), 3u);
  // The tick at 900ms may get in before the stop takes effect, so a fourth heartbeat is allowed,
  // but no fifth.
  EXPECT_LE(t.size(), 4u);
  EXPECT_LT(since(start, t[0]), 200ms);
  EXPECT_GE(since(start, t[1]), 300ms);
  EXPECT_LT(since(start, t[1]), 300ms + 200ms);
  EXPECT_GE(since(start, t[2]), 600ms);
  EXPECT_LT(since(start, t[2]), 600ms + 200ms);
  EXPECT_TRUE(logs.messages().empty()) << logs.dump();
  // The quiet time of 400ms is longer than the 300ms period, so a task that was still running
  // would send at least one more request in it.
  size_t sent = portal.http().requestCount();
  EXPECT_FALSE(portal.http().waitForRequests(sent + 1, 400ms)) << "a heartbeat after the stop";
}

struct HeartbeatLogCase {
  std::string name;
  TestResponse answer;
  std::string wantCause;  // empty: nothing logged
  bool causeIsPrefix = false;
};

void PrintTo(const HeartbeatLogCase& c, std::ostream* os) { *os << c.name; }

class HeartbeatLogTest : public ::testing::TestWithParam<HeartbeatLogCase> {};

TEST_P(HeartbeatLogTest, FailuresAreLoggedAndTheTaskGoesOn) {
  const auto& c = GetParam();
  ScriptedPortal portal({c.answer});
  LogCapture logs;
  {
    // The inner scope ends the task before the log is read, so the line count and the request
    // count compared below no longer change.
    HeartbeatTask task(portal.url(), 100ms);
    ASSERT_TRUE(portal.http().waitForRequests(3, 5s));
    ASSERT_TRUE(task.stopWithin(500ms));
  }
  auto lines = logs.messages();
  // An answer with status 500 but no "error" member counts as success here too, so nothing may be
  // logged for it.
  if (c.wantCause.empty()) {
    EXPECT_TRUE(lines.empty()) << logs.dump();
    return;
  }
  // Each heartbeat of a failing case leaves exactly one line, which also shows that the task
  // carried on after the first failure.
  ASSERT_EQ(lines.size(), portal.http().requestCount()) << logs.dump();
  auto check = [&](const std::string& line, const std::string& lead) {
    std::string want = lead + c.wantCause;
    if (c.causeIsPrefix)
      EXPECT_TRUE(startsWith(line, want) && line.size() > want.size()) << line;
    else
      EXPECT_EQ(line, want);
  };
  // The first heartbeat has its own wording; those sent at the ticks share the other.
  check(lines[0], "Initial heartbeat failed: ");
  for (size_t i = 1; i < lines.size(); ++i) check(lines[i], "Heartbeat failed: ");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HeartbeatLogTest,
    ::testing::Values(
        HeartbeatLogCase{"SuccessLogsNothing", reply(500, R"({"status":"x"})"), ""},
        HeartbeatLogCase{"Refused", reply(500, R"({"error":"agent unknown"})"),
                         "heartbeat failed: agent unknown"},
        HeartbeatLogCase{"HTMLPage", reply(503, kHTMLPage), "failed to parse response: ", true},
        HeartbeatLogCase{"NoAnswer", closeWithoutAnswer(), "failed to contact portal: ", true}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST(StartHeartbeat, UnreachablePortalIsLoggedAtEveryTick) {
  // Declared before the task, so the capture is still there while the task winds down.
  LogCapture logs;
  HeartbeatTask task(unreachableURL(), 100ms);
  ASSERT_TRUE(logs.waitFor("Initial heartbeat failed: failed to contact portal: ", 5s)) << logs.dump();
  // The capital H matters: this text does not occur in the "Initial heartbeat failed" line, so it
  // takes a failure at a later tick to match it.
  ASSERT_TRUE(logs.waitFor("Heartbeat failed: failed to contact portal: ", 5s)) << logs.dump();
  EXPECT_TRUE(task.stopWithin(500ms));
}

// With a period of 10s, ending within 500ms means that the signal broke into the pause between
// heartbeats instead of being noticed at the next tick.
TEST(StartHeartbeat, StopEndsTheWaitForALongPeriod) {
  ScriptedPortal portal({reply(200, "{}")});
  HeartbeatTask task(portal.url(), 10s);
  ASSERT_TRUE(portal.http().waitForRequests(1, 5s));
  auto before = Clock::now();
  EXPECT_TRUE(task.stopWithin(500ms));
  EXPECT_LT(since(before, Clock::now()), 500ms);
  EXPECT_EQ(portal.http().requestCount(), 1u);
}

// Heartbeats keep to the same tick rule as the assignment wait, hence the same period, first delay
// and shared check.
TEST(StartHeartbeat, SlowHeartbeatIsFollowedAtOnceWithoutMakeUp) {
  ScriptedPortal portal({reply(200, "{}", 650ms), reply(200, "{}")});
  auto start = Clock::now();
  HeartbeatTask task(portal.url(), 300ms);
  ASSERT_TRUE(portal.http().waitForRequests(3, 5s));
  ASSERT_TRUE(task.stopWithin(500ms));
  expectHeldTickWithoutMakeUp(start, portal.times());
}

class HeartbeatPeriodTest : public ::testing::TestWithParam<Duration> {};

// A zero or negative period must not turn into a busy loop: one heartbeat goes out at once, then a
// full second passes without another, and the task still obeys the stop signal.
TEST_P(HeartbeatPeriodTest, NonPositivePeriodNeitherSpinsNorStops) {
  ScriptedPortal portal({reply(200, "{}")});
  HeartbeatTask task(portal.url(), GetParam());
  ASSERT_TRUE(portal.http().waitForRequests(1, 5s));
  EXPECT_FALSE(portal.http().waitForRequests(2, 1s)) << "heartbeats without pause";
  EXPECT_TRUE(task.stopWithin(500ms));
}

INSTANTIATE_TEST_SUITE_P(Periods, HeartbeatPeriodTest, ::testing::Values(Duration{0}, Duration{-5s}));

// --- Time limit ---------------------------------------------------------------

// A portal that accepts connections (the kernel completes the handshake for
// the listen backlog) and never reads or answers.
class SilentPortal {
 public:
  SilentPortal() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and bind lets the kernel pick a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The order counts: the socket is bound, then listens, and getsockname then overwrites addr
    // with the port the kernel chose. The chain stops at the first step that fails.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // A fatal assertion returns from the function in a way a constructor does not allow, so the
      // failure is recorded and the port stays 0.
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    // The port is held in network byte order and has to be turned round before it goes into the
    // URL as a number.
    port = ntohs(addr.sin_port);
  }
  ~SilentPortal() {
    // The descriptor is also still open when bind or listen failed, so it is closed whenever
    // socket itself succeeded.
    if (fd >= 0) ::close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

 private:
  int fd = -1;
  int port = 0;
};

// Shortens the portal's call limit for one test.
class ShortCallLimit {
 public:
  // The setter belongs to no object, so its value would outlast the test. Tying it to a scope
  // resets it even when an assertion returns early.
  explicit ShortCallLimit(Duration limit) { SetPortalCallTimeoutForTest(limit); }
  ~ShortCallLimit() { SetPortalCallTimeoutForTest(Duration{0}); }
};

struct SilentCase {
  std::string name;
  // Returns the outcome as text because the three calls have different result types and could not
  // share one signature otherwise.
  std::function<std::string(const std::string& url)> call;
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class SilentPortalTest : public ::testing::TestWithParam<SilentCase> {};

// Without the limit these calls would wait for ever; the bound on the wait
// below only turns such a hang into a failure.
TEST_P(SilentPortalTest, CallGivesUpWithinTheLimit) {
  SilentPortal portal;
  ShortCallLimit limit(300ms);
  // The future is declared after the portal and the limit, so its destructor waits for the call
  // before the socket is closed or the limit reset.
  auto call = std::async(std::launch::async, [&] { return GetParam().call(portal.url()); });
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready) << "the call did not give up";
  expectError(call.get(), {"failed to contact portal: ", true});
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SilentPortalTest,
    ::testing::Values(
        SilentCase{"Register", [](const std::string& url) { return errorOf(RegisterWithPortal(url, "1.0.0")); }},
        SilentCase{"AgentDetails", [](const std::string& url) { return errorOf(GetAgentDetails(url, "agent-7")); }},
        SilentCase{"Heartbeat",
                   [](const std::string& url) { return errorOf(SendHeartbeat(url, "agent-7", "1.0.0")); }}),
    [](const auto& testInfo) { return testInfo.param.name; });

// The first heartbeat has to run into the 300ms limit before the task can look at anything else.
// The next tick is an hour away, so finishing within 30s shows that the stop signal was heeded
// during the pause.
TEST(StartHeartbeat, SilentPortalDoesNotKeepTheTaskFromStopping) {
  SilentPortal portal;
  ShortCallLimit limit(300ms);
  LogCapture log;
  // Declared before the task that refers to it, so it is still there when the future's destructor
  // waits for the thread.
  StopSignal stop;
  auto task = std::async(std::launch::async, [&] { StartHeartbeat(portal.url(), "agent-7", "1.0.0", 1h, stop); });
  ASSERT_TRUE(log.waitFor("Initial heartbeat failed: failed to contact portal: ", 30s)) << log.dump();
  stop.raise();
  EXPECT_EQ(task.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace tolvane
