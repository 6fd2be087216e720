/*
 * Runs a WSClient against a real loopback portal and terminal and compares what crosses the wire,
 * the queue file and the log with literal text. Tests drive it in one of two ways. After
 * connectDirect nothing reads on the client's side, so the test feeds messages in with dispatch
 * and calls replayQueue itself; after startRun the client's own loop reads, reports health,
 * reconnects and replays. Both consume the "connect" message first, so the next receive sees the
 * first answer. Tests wait on an arriving message or a log line before checking state, because
 * answers come from work that goes on beside the test thread.
 */
#include "agent/websocket/ws_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "agent/registration/identity.h"
#include "support/test_tls.h"
#include "ws_client_fixture.h"

namespace tolvane::wstest {
namespace {

using tolvane::testing::makeTestPki;
using tolvane::testing::ScopedTrustedCerts;
using tolvane::testing::WsTestServerOptions;

// Uses the same JSON writer as the program, so a host name with characters that need escaping
// still compares equal inside a literal expected message.
std::string jsonString(const std::string& s) {
  std::string out;
  json::writeString(out, s);
  return out;
}

// --- Connecting -------------------------------------------------------------

struct DialCase {
  const char* name;
  const char* path;    // of the portal URL the client is given
  const char* target;  // what the upgrade request must ask for
};

// WithParamInterface is mixed in, not TestWithParam, because the fixture already derives from
// ::testing::Test and TestWithParam would bring in a second Test base. The other parameterised
// fixtures here do the same.
class ConnectTest : public WSClientFixture, public ::testing::WithParamInterface<DialCase> {};

// The fingerprint is cut out of the message, checked on its own, and then spliced into the
// expected text. The rest can therefore be compared as one string, which also pins the order of
// the keys.
TEST_P(ConnectTest, DialsWithTheAgentIdAndAnnouncesTheAgent) {
  std::string connectText = connectDirect(GetParam().path);
  // connectDirect only records a failure when no connection arrives and leaves peer null, so the
  // test has to stop here before peer is dereferenced.
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->request().target, GetParam().target);
  EXPECT_TRUE(client->IsConnected());

  std::smatch fp;
  // The raw string needs its own delimiter "re" because the pattern itself contains a closing
  // parenthesis followed by a quote, which would end a plain raw literal early.
  ASSERT_TRUE(std::regex_search(connectText, fp, std::regex(R"re("fingerprint":"([0-9a-f]{64})")re")))
      << connectText;
  EXPECT_EQ(fp[1].str(), generateMachineFingerprint());
  std::string expected = R"({"type":"connect","payload":{"version":"1.0.0","fingerprint":")" +
                         fp[1].str() + R"(","hostname":)" + jsonString(hostName().value_or("")) +
                         R"(,"os":"linux","arch":"amd64","posBaseUrl":")" + terminal.url() +
                         R"("}})";
  EXPECT_EQ(connectText, expected);
  // One entry, and it is true: the portal has received exactly one message so far, and it came as
  // a text frame.
  EXPECT_EQ(peer->receivedAsText(), std::vector<bool>{true});

  // The log names the URL without the agent's query.
  EXPECT_TRUE(logged("Connecting to portal: " + portal.url(GetParam().path))) << logs.dump();
  EXPECT_TRUE(logged("Connected to portal successfully"));
  EXPECT_TRUE(logged("Sent connect message to portal"));

  client->Disconnect();
  EXPECT_FALSE(client->IsConnected());
  EXPECT_TRUE(peer->waitForDisconnect(kWait));
  EXPECT_EQ(logs.count("Disconnected from portal"), 1u);
  client->Disconnect();  // nothing left to close: no second line
  EXPECT_EQ(logs.count("Disconnected from portal"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    WSClient, ConnectTest,
    ::testing::Values(DialCase{"PlainURL", "/ws", "/ws?agentId=agent-1"},
                      DialCase{"URLWithQuery", "/ws?region=eu", "/ws?region=eu?agentId=agent-1"}),
    [](const auto& row) { return std::string(row.param.name); });

struct TlsCase {
  const char* name;
  bool trusted;
};

class TlsConnectTest : public WSClientFixture, public ::testing::WithParamInterface<TlsCase> {};

// The fixture's own portal stays idle here; a second one with a freshly made certificate takes its
// place. The two rows differ only in whether the CA that goes with it is trusted while the client
// connects.
TEST_P(TlsConnectTest, ConnectsOnlyToATrustedPortal) {
  auto pki = makeTestPki();
  WsTestServerOptions options;
  options.certPem = pki.serverCertPem;
  options.keyPem = pki.serverKeyPem;
  WsTestServer tlsPortal(options);
  ASSERT_TRUE(tlsPortal.url().starts_with("wss://"));
  // The optional lets the trust object be created in one row only and still live to the end of the
  // test body, past the if that creates it.
  std::optional<ScopedTrustedCerts> trust;
  if (GetParam().trusted) trust.emplace(pki.caCertPem);

  makeClient(tlsPortal.url());
  auto connected = client->Connect();
  if (GetParam().trusted) {
    ASSERT_TRUE(connected) << connected.error();
    auto tlsPeer = tlsPortal.waitForConnection(kWait);
    ASSERT_TRUE(tlsPeer);
    auto first = tlsPeer->receive(kWait);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->starts_with(R"({"type":"connect",)"));
    // tlsPortal is a local and is destroyed before the fixture's TearDown runs, so the client lets
    // go of the connection while the portal still exists.
    client->Disconnect();
  } else {
    ASSERT_FALSE(connected);
    // Only the client's own prefix is compared; the text after it describes the cause and comes
    // from further down.
    EXPECT_TRUE(connected.error().message.starts_with("failed to connect to portal: "))
        << connected.error();
    EXPECT_FALSE(client->IsConnected());
    EXPECT_FALSE(logs.contains("Connected to portal successfully"));
  }
}

INSTANTIATE_TEST_SUITE_P(WSClient, TlsConnectTest,
                         ::testing::Values(TlsCase{"Trusted", true}, TlsCase{"Untrusted", false}),
                         [](const auto& row) { return std::string(row.param.name); });

// --- Reading and dispatch ---------------------------------------------------

struct PingCase {
  const char* name;
  // Sent as it stands; pong below is the whole reply expected, byte for byte.
  std::string ping;
  bool binary;
  std::string pong;
};

class PingTest : public WSClientFixture, public ::testing::WithParamInterface<PingCase> {};

// The ping goes through the run loop, so frame type, decoding and reply are covered together.
// receive yields no value on a timeout, which compares unequal to the expected pong and fails the
// test without a crash.
TEST_P(PingTest, IsAnsweredWithAPong) {
  ASSERT_NO_FATAL_FAILURE(startRun());
  const auto& c = GetParam();
  ASSERT_TRUE(c.binary ? peer->sendBinary(c.ping) : peer->sendText(c.ping));
  EXPECT_EQ(peer->receive(kWait), c.pong);
  // Two messages, "connect" and the pong, both as text. This holds for the binary ping too: the
  // reply does not copy the frame type of the question.
  EXPECT_EQ(peer->receivedAsText(), (std::vector<bool>{true, true}));
  EXPECT_EQ(client->errorCountForTest(), 0);
}

// The last row shows that envelope keys match in any case: "TYPE" and "RequestId" are understood,
// and the reply uses the usual spelling. The value is treated differently, see the TypeInCapitals
// row of IncomingTest, where "PING" is an unknown type.
INSTANTIATE_TEST_SUITE_P(
    WSClient, PingTest,
    ::testing::Values(
        PingCase{"WithoutRequestId", R"({"type":"ping"})", false, R"({"type":"pong"})"},
        PingCase{"WithRequestId", R"({"type":"ping","requestId":"r7"})", false,
                 R"({"type":"pong","requestId":"r7"})"},
        PingCase{"BinaryFrame", R"({"type":"ping","requestId":"b1"})", true,
                 R"({"type":"pong","requestId":"b1"})"},
        PingCase{"KeysInOtherCase", R"({"TYPE":"ping","RequestId":"r9"})", false,
                 R"({"type":"pong","requestId":"r9"})"}),
    [](const auto& row) { return std::string(row.param.name); });

struct IncomingCase {
  const char* name;
  std::string text;
  bool binary;
  std::string logLine;  // a message that starts with this
  // The count expected after the message and the ping that follows it; the ping adds nothing.
  std::int64_t errors;
};

class IncomingTest : public WSClientFixture, public ::testing::WithParamInterface<IncomingCase> {};

// Nothing is sent back for these, and the connection stays open: the ping
// that follows is answered first.
TEST_P(IncomingTest, IsLoggedCountedAndNotAnswered) {
  ASSERT_NO_FATAL_FAILURE(startRun());
  const auto& c = GetParam();
  ASSERT_TRUE(c.binary ? peer->sendBinary(c.text) : peer->sendText(c.text));
  // This ping is the marker that makes the test quick. If its pong is the next message, nothing
  // was sent for the case before it, and that case has been handled, so the log and the count can
  // be read without a further wait.
  ASSERT_TRUE(peer->sendText(R"({"type":"ping","requestId":"after"})"));
  EXPECT_EQ(peer->receive(kWait), R"({"type":"pong","requestId":"after"})");

  bool found = false;
  for (const auto& m : logs.messages()) found = found || m.starts_with(c.logLine);
  EXPECT_TRUE(found) << logs.dump();
  EXPECT_EQ(client->errorCountForTest(), c.errors);
  EXPECT_TRUE(client->IsConnected());
}

// Lines are matched by their beginning, so the NoType and NullEnvelope rows would also accept a
// line that names a type; the test after this one compares the full line. NumberRequestId is a
// proper ping except for its numeric id, and that alone makes the message fail to parse and go
// unanswered. ConnectAck is the one row that leaves the count at 0.
INSTANTIATE_TEST_SUITE_P(
    WSClient, IncomingTest,
    ::testing::Values(
        IncomingCase{"UnknownType", R"({"type":"hello"})", false, "Unknown message type: hello", 1},
        IncomingCase{"TypeInCapitals", R"({"type":"PING","requestId":"p"})", false,
                     "Unknown message type: PING", 1},
        IncomingCase{"NoType", R"({"requestId":"x"})", false, "Unknown message type: ", 1},
        IncomingCase{"NullEnvelope", "null", false, "Unknown message type: ", 1},
        IncomingCase{"PortalError", R"({"type":"error","payload":{"code":7},"error":"e"})", false,
                     "Received error from server: ", 1},
        IncomingCase{"NotJson", "not json {", false, "Failed to parse message: ", 1},
        IncomingCase{"NumberRequestId", R"({"type":"ping","requestId":5})", false,
                     "Failed to parse message: ", 1},
        IncomingCase{"BinaryUnknownType", R"({"type":"bin"})", true, "Unknown message type: bin",
                     1},
        IncomingCase{"ConnectAck", R"({"type":"connect_ack","payload":{"x":1}})", false,
                     "Connection acknowledged by server", 0}),
    [](const auto& row) { return std::string(row.param.name); });

// An envelope without a type is logged with the empty name.
TEST_F(WSClientFixture, EmptyTypeIsLoggedAsSuch) {
  // Dispatches by hand, so the message has been handled when dispatch returns. logged compares the
  // entire line, where the prefix match in IncomingTest would also accept "Unknown message type:
  // hello".
  connectDirect();
  dispatch("{}");
  EXPECT_TRUE(logged("Unknown message type: ")) << logs.dump();
  EXPECT_EQ(client->errorCountForTest(), 1);
}

// --- Health reports ---------------------------------------------------------

TEST_F(WSClientFixture, HealthReportCarriesAndResetsTheErrorCount) {
  // Atomic because the terminal's handler reads it while the test thread is busy elsewhere, and
  // the test changes it between two reports.
  std::atomic<int> statusCode{200};
  terminal.setHandler([&](const RecordedRequest&) {
    TestResponse r;
    r.status = statusCode.load();
    return r;
  });
  ASSERT_NO_FATAL_FAILURE(startRun(1s));

  auto first = receiveType("health", 3s);
  ASSERT_TRUE(first);
  auto report = parseJson(*first);
  const auto* p = report.find("payload");
  ASSERT_TRUE(p && p->isObject()) << *first;
  EXPECT_EQ(*p->find("version"), json::Value("1.0.0"));
  EXPECT_EQ(*p->find("hostname"), json::Value(hostName().value_or("")));
  EXPECT_EQ(*p->find("os"), json::Value("linux"));
  EXPECT_EQ(*p->find("arch"), json::Value("amd64"));
  EXPECT_EQ(*p->find("posReachable"), json::Value(true));
  EXPECT_EQ(*p->find("errorCount"), json::Value(0));
  double uptime = p->find("uptimeSeconds")->asNumber();
  // The first report comes about one interval, 1 s, after the start; the wide upper bound leaves
  // room for a slow machine.
  EXPECT_GT(uptime, 0.5);
  EXPECT_LT(uptime, 10.0);
  EXPECT_NE(uptime, std::floor(uptime)) << "uptime carries the fraction of a second";
  // Whole seconds with either "Z" or a numeric offset, so the result does not depend on the time
  // zone of the machine.
  EXPECT_TRUE(std::regex_match(p->find("connectedSince")->asString(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << *first;
  // Parsing hides the order of the keys, so the order is checked on the raw text, in two pieces
  // around the host name, which varies.
  EXPECT_TRUE(first->starts_with(
      R"({"type":"health","payload":{"version":"1.0.0","hostname":)"));
  EXPECT_NE(first->find(R"(,"os":"linux","arch":"amd64","posReachable":true,"uptimeSeconds":)"),
            std::string::npos);

  // The status check behind "posReachable" used the POS settings.
  ASSERT_GE(terminal.requestCount(), 1u);
  auto check = terminal.requests().back();
  EXPECT_EQ(check.method, "GET");
  EXPECT_EQ(check.target, "/api/status");
  EXPECT_EQ(check.header("Authorization"), "Bearer tok-1");

  // Five errors of five kinds between two reports.
  for (const char* bad : {R"({"type":"hello"})", R"({"type":"PING"})", R"({"requestId":"n"})",
                          R"({"type":"error","payload":"boom"})", "}{"})
    ASSERT_TRUE(peer->sendText(bad));
  // All five must be counted before the next report, which takes the count and sets it back. With
  // reports 1 s apart, 900 ms is the most that can be waited; a report in between would split the
  // five over two reports.
  ASSERT_TRUE(eventually([&] { return client->errorCountForTest() == 5; }, 900ms))
      << client->errorCountForTest();
  // Changed only now, so the first report saw a 200 and the second sees a 503. An answer with an
  // error status counts as not reachable, even though the terminal did answer.
  statusCode = 503;

  auto second = receiveType("health", 3s);
  ASSERT_TRUE(second);
  EXPECT_NE(second->find(R"("posReachable":false,)"), std::string::npos) << *second;
  EXPECT_NE(second->find(R"("errorCount":5,)"), std::string::npos) << *second;
  EXPECT_EQ(client->errorCountForTest(), 0);

  auto third = receiveType("health", 3s);
  ASSERT_TRUE(third);
  EXPECT_NE(third->find(R"("errorCount":0,)"), std::string::npos) << *third;
  // Two intervals, about 2 s, lie between the first and the third report; asking for 1.5 s more
  // leaves half a second of slack and still shows that uptime is not reset along with the errors.
  EXPECT_GT(parseJson(*third).find("payload")->find("uptimeSeconds")->asNumber(), uptime + 1.5);
}

// --- Configuration updates --------------------------------------------------

TEST_F(WSClientFixture, ConfigUpdateSwitchesTheTerminalAndIsAcknowledged) {
  HttpTestServer newTerminal;
  // The first report comes well after the update is done.
  ASSERT_NO_FATAL_FAILURE(startRun(1500ms));
  // Keeps hold of the client in use before the update, so that it can be compared with its
  // replacement afterwards.
  auto oldClient = client->getPOSClient();

  ASSERT_TRUE(peer->sendText(R"({"type":"config_update","requestId":"c1","payload":{"posBaseUrl":")" +
                             newTerminal.url() +
                             R"(","posBearerToken":"tok-2","posPinCode":"9999"}})"));
  // The acknowledgement repeats the new URL but neither the token nor the PIN that came with it.
  EXPECT_EQ(peer->receive(kWait), R"({"type":"config_update_response","requestId":"c1","success":true,"payload":{"posBaseUrl":")" +
                                      newTerminal.url() + R"("}})");
  EXPECT_EQ(client->getPOSClient()->baseURL(), newTerminal.url());
  EXPECT_EQ(client->getPOSClient()->debugPOS(), oldClient->debugPOS());
  EXPECT_EQ(oldClient->baseURL(), terminal.url()) << "the replaced client is left as it was";
  EXPECT_TRUE(logged("Received config update from server"));
  EXPECT_TRUE(logged("Updating POS client config:"));
  EXPECT_TRUE(logged("  Old Base URL: " + terminal.url()));
  EXPECT_TRUE(logged("  New Base URL: " + newTerminal.url()));
  EXPECT_TRUE(logged("POS terminal connection verified with new config")) << logs.dump();

  auto health = receiveType("health", 3s);
  ASSERT_TRUE(health);
  EXPECT_NE(health->find(R"("posReachable":true,)"), std::string::npos) << *health;
  // The update's own check and the report's both went to the new terminal.
  auto checks = newTerminal.requests();
  // Exactly two: the next report is another 1.5 s away when this is read, and the first came only
  // after the switch. That is also why the old terminal, checked below, has seen no request at
  // all.
  ASSERT_EQ(checks.size(), 2u);
  for (const auto& r : checks) {
    EXPECT_EQ(r.target, "/api/status");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-2");
    // The PIN was part of the update but must not show up in any header of a status check.
    for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find("9999"), std::string::npos);
  }
  EXPECT_EQ(terminal.requestCount(), 0u);
}

// An update is applied whether or not the new terminal answers. The failed check only leads to a
// warning, and the portal still gets success with the new URL.
TEST_F(WSClientFixture, ConfigUpdateToAnUnreachableTerminalIsAppliedAndAcknowledged) {
  connectDirect();
  std::string deadURL = "http://127.0.0.1:" + std::to_string(closedPort());
  dispatch(R"({"type":"config_update","requestId":"c2","payload":{"posBaseUrl":")" + deadURL +
           R"("}})");
  EXPECT_EQ(peer->receive(kWait), R"({"type":"config_update_response","requestId":"c2","success":true,"payload":{"posBaseUrl":")" +
                                      deadURL + R"("}})");
  EXPECT_EQ(client->getPOSClient()->baseURL(), deadURL);
  EXPECT_EQ(client->getPOSClient()->bearerToken(), "");
  bool warned = false;
  // Read without a wait, which relies on the warning being logged before the answer just received
  // was sent.
  for (const auto& m : logs.messages())
    warned = warned || m.starts_with("WARNING: New POS terminal not reachable: ");
  EXPECT_TRUE(warned) << logs.dump();
}

struct IgnoredUpdateCase {
  const char* name;
  std::string message;
  std::string logLine;  // a message that starts with this
};

class IgnoredConfigUpdateTest : public WSClientFixture,
                                public ::testing::WithParamInterface<IgnoredUpdateCase> {};

TEST_P(IgnoredConfigUpdateTest, ChangesNothingAndSendsNothing) {
  connectDirect();
  auto before = client->getPOSClient();
  dispatch(GetParam().message);
  // As in IncomingTest, the pong arriving first shows that the ignored update was not answered.
  dispatch(R"({"type":"ping","requestId":"after"})");
  EXPECT_EQ(peer->receive(kWait), R"({"type":"pong","requestId":"after"})");
  // Compares the client objects, not their settings: the update must not even have put an equal
  // client in place of the old one.
  EXPECT_EQ(client->getPOSClient(), before);
  bool found = false;
  for (const auto& m : logs.messages()) found = found || m.starts_with(GetParam().logLine);
  EXPECT_TRUE(found) << logs.dump();
  EXPECT_FALSE(logs.contains("Updating POS client config:"));
  EXPECT_EQ(terminal.requestCount(), 0u);
  // An ignored update is only logged. Unlike an envelope that cannot be parsed, a bad payload here
  // does not add to the error count of the health report.
  EXPECT_EQ(client->errorCountForTest(), 0);
}

// The EmptyObject row does carry a bearer token but no URL: a token alone changes nothing. The
// first three rows lack the URL and are ignored as such; the last two have a payload of the wrong
// type and are reported as parse failures.
INSTANTIATE_TEST_SUITE_P(
    WSClient, IgnoredConfigUpdateTest,
    ::testing::Values(
        IgnoredUpdateCase{"NoPayload", R"({"type":"config_update","requestId":"c"})",
                          "Config update missing POSBaseURL, ignoring"},
        IgnoredUpdateCase{"NullPayload", R"({"type":"config_update","requestId":"c","payload":null})",
                          "Config update missing POSBaseURL, ignoring"},
        IgnoredUpdateCase{"EmptyObject",
                          R"({"type":"config_update","requestId":"c","payload":{"posBearerToken":"t"}})",
                          "Config update missing POSBaseURL, ignoring"},
        IgnoredUpdateCase{"NumberURL",
                          R"({"type":"config_update","requestId":"c","payload":{"posBaseUrl":5}})",
                          "Failed to parse config update payload: "},
        IgnoredUpdateCase{"StringPayload",
                          R"({"type":"config_update","requestId":"c","payload":"http://x"})",
                          "Failed to parse config update payload: "}),
    [](const auto& row) { return std::string(row.param.name); });

// --- Run loop ---------------------------------------------------------------

TEST_F(WSClientFixture, RunLogsAFailedFirstAttemptWithTheFirstDelay) {
  makeClient("ws://127.0.0.1:" + std::to_string(closedPort()) + "/ws");
  // The thread takes its own reference to the client, so the client outlives the fixture's pointer
  // if the loop is still running. TearDown stops it and hands the thread to StoppedRunLoops.
  runner = std::thread([c = client] { c->Run(); });
  ASSERT_TRUE(logs.waitFor("Connection failed: ", kWait));
  std::string line;
  for (const auto& m : logs.messages())
    if (m.starts_with("Connection failed: ")) line = m;
  EXPECT_TRUE(line.starts_with("Connection failed: failed to connect to portal: ")) << line;
  EXPECT_TRUE(line.ends_with(". Retrying in 5s...")) << line;
  // One line only: the second attempt is 5 s away, long after this check.
  EXPECT_EQ(logs.count("Connection failed: "), 1u);
}

// With jitter, the line names the wait that was drawn (between 2.5 and 5 s,
// rounded to whole seconds), and the next attempt comes after that wait.
TEST_F(WSClientFixture, RunWithJitterWaitsTheDrawnDelayItLogs) {
  makeClient("ws://127.0.0.1:" + std::to_string(closedPort()) + "/ws");
  // Set before the loop starts, so that the first wait is already a drawn one.
  client->SetReconnectJitter(true);
  runner = std::thread([c = client] { c->Run(); });
  ASSERT_TRUE(logs.waitFor("Connection failed: ", kWait));
  const auto failedAt = Clock::now();
  std::string line;
  for (const auto& m : logs.messages())
    if (m.starts_with("Connection failed: ")) line = m;
  // 14 is the length of ". Retrying in ", which leaves just the duration and the dots, for example
  // "4s...".
  const std::string tail = line.substr(line.rfind(". Retrying in ") + 14);
  ASSERT_TRUE(tail == "3s..." || tail == "4s..." || tail == "5s...") << line;
  // One digit is enough, since the line above admits only 3, 4 and 5.
  const auto shown = std::chrono::seconds(tail[0] - '0');

  // The first attempt has already logged this line once, so the second occurrence marks the retry.
  // 7 s covers the longest possible wait of 5 s with room to spare.
  ASSERT_TRUE(eventually([&] { return logs.count("Connecting to portal: ") >= 2; }, 7s))
      << logs.dump();
  const auto waited = Clock::now() - failedAt;
  // Rounding moves the named wait by up to half a second from the drawn one.
  EXPECT_GE(waited, std::max<Clock::duration>(2400ms, shown - 600ms)) << line;
  EXPECT_LE(waited, shown + 900ms) << line;
}

TEST_F(WSClientFixture, StopBeforeRunEndsTheLoopWithoutAnAttempt) {
  makeClient(portal.url());
  client->Stop();
  auto start = Clock::now();
  // Called on the test's own thread: if the earlier Stop were forgotten when Run starts, this call
  // would not come back.
  client->Run();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(logged("WebSocket client stopped")) << logs.dump();
  EXPECT_FALSE(logs.contains("Connecting to portal"));
  EXPECT_EQ(portal.connectionCount(), 0u);
}

// The portal closes the connection while a request is at the terminal; the
// answer is queued, and after the reconnect it is the first message after
// "connect".
TEST_F(WSClientFixture, RunReconnectsAfterThePortalClosesAndReplaysFirst) {
  terminal.setHandler([](const RecordedRequest&) {
    TestResponse r;
    r.body = "late";
    // Long enough for the portal to close the connection and the client to notice before the
    // answer is there.
    r.delay = 1s;
    return r;
  });
  ASSERT_NO_FATAL_FAILURE(startRun());
  ASSERT_TRUE(peer->sendText(
      R"({"type":"request","requestId":"q-late","payload":{"url":")" + terminal.url("/slow") +
      R"("}})"));
  // The close must not overtake the request: only once the terminal has it is there an answer that
  // can come too late.
  ASSERT_TRUE(terminal.waitForRequests(1, kWait));
  ASSERT_TRUE(peer->sendClose(1000));
  // The client answers the close frame with the same code before it goes.
  EXPECT_EQ(peer->waitForCloseFrame(kWait), 1000);

  ASSERT_TRUE(logs.waitFor("Reconnecting in 5s...", kWait)) << logs.dump();
  EXPECT_TRUE(logs.contains("Error reading message: "));
  EXPECT_TRUE(logs.contains("Disconnected from portal"));
  ASSERT_TRUE(logs.waitFor("Connection lost, queuing response (requestId=q-late)", kWait))
      << logs.dump();

  // The client waits 5 s before it tries again, so the usual kWait of 5 s would be too short here.
  auto second = portal.waitForConnection(8s);
  ASSERT_TRUE(second);
  auto connectText = second->receive(kWait);
  ASSERT_TRUE(connectText);
  EXPECT_TRUE(connectText->starts_with(R"({"type":"connect",)"));
  EXPECT_EQ(second->receive(kWait),
            R"({"type":"request_response","requestId":"q-late","success":true,"payload":{"status":200,"headers":{"Content-Length":"4"},"body":"late"}})");
  // Waits for the line, since the portal can have the message before the client gets to log that
  // it sent it.
  EXPECT_TRUE(logs.waitFor("Replayed queued message: type=request_response requestId=q-late", kWait));
  EXPECT_EQ(queue->Size(), 0);
  peer = second;
}

// --- Delivery and replay ----------------------------------------------------

TEST_F(WSClientFixture, AnswerForALostConnectionIsQueuedAndReplayedAfterConnect) {
  terminal.setHandler([](const RecordedRequest&) {
    TestResponse r;
    r.body = R"({"n":1})";
    r.delay = 300ms;
    return r;
  });
  connectDirect();
  dispatch(R"({"type":"request","requestId":"q1","payload":{"url":")" + terminal.url("/a") +
           R"("}})");
  ASSERT_TRUE(terminal.waitForRequests(1, kWait));
  // The terminal holds the answer back for 300 ms, so the connection is gone by the time there is
  // something to send.
  client->Disconnect();

  ASSERT_TRUE(logs.waitFor("Queued message (requestId=q1, type=request_response), queue size: 1",
                           kWait))
      << logs.dump();
  EXPECT_TRUE(logged("Connection lost, queuing response (requestId=q1)"));
  EXPECT_EQ(queue->Size(), 1);  // waits for the queue's lock, so the file is written
  const std::string answer =
      R"({"type":"request_response","requestId":"q1","success":true,"payload":{"status":200,"headers":{"Content-Length":"7"},"body":{"n":1}}})";
  // One JSON message per line, in exactly the text that would have gone to the portal, which is
  // why the same string is expected from the replay below.
  EXPECT_EQ(readFile(queuePath), answer + "\n");

  ASSERT_TRUE(client->Connect());
  auto second = portal.waitForConnection(kWait);
  ASSERT_TRUE(second);
  // Connect only announces the agent. Here no run loop follows it up, so the test starts the
  // replay itself.
  client->replayQueue();
  auto connectText = second->receive(kWait);
  ASSERT_TRUE(connectText);
  EXPECT_TRUE(connectText->starts_with(R"({"type":"connect",)"));
  EXPECT_EQ(second->receive(kWait), answer);
  EXPECT_TRUE(logged("Replaying 1 queued messages..."));
  EXPECT_TRUE(logged("Replayed queued message: type=request_response requestId=q1"));
  EXPECT_EQ(readFile(queuePath), "");
  EXPECT_EQ(queue->Size(), 0);
}

TEST_F(WSClientFixture, ConnectWithAnEmptyQueueReplaysNothing) {
  connectDirect();
  client->replayQueue();
  // With nothing queued the replay returns without a word, not with a line about 0 messages.
  EXPECT_FALSE(logs.contains("Replay"));
  EXPECT_FALSE(logs.contains("Drained"));
}

// A successful answer with a plain string as its body and no headers; the headers key is then left
// out of the encoded text, as the literals in the replay test below show.
WSMessage queuedAnswer(const std::string& id, std::string body) {
  RequestResponsePayload p;
  p.Status = 200;
  p.Body = json::Value(std::move(body));
  return WSMessage{"request_response", id, true, MessagePayload(std::move(p)), std::nullopt};
}

// The portal has gone without a word. The first write still reaches the
// socket's buffer; the peer's reset makes the next, much larger than any
// socket buffer, fail. That message and the one after it go back, in order.
// A queued answer goes out as the text it was queued as, byte for byte:
// neither its key order nor its numbers' spelling is changed by reading it
// back and encoding it again.
TEST_F(WSClientFixture, ReplaySendsEachQueuedLineAsItWasWritten) {
  const std::string raw =
      R"({"type":"request_response","requestId":"q-raw","success":true,)"
      R"("payload":{"status":200,"body":{"z":1.50,"a":[1e2,-0.0]},"headers":{}}})";
  {
    // The block closes the stream, and so flushes the file, before the queue below reads it. The
    // line ends in CR LF to show that neither character is sent along with the message.
    std::ofstream out(queuePath, std::ios::binary);
    out << raw << "\r\n";
  }
  // Must come before connectDirect, which hands the queue to the client it makes; a queue swapped
  // in later would not reach the client.
  queue = OfflineQueue::NewOfflineQueue(queuePath, 1000);
  connectDirect();
  client->replayQueue();
  EXPECT_EQ(peer->receive(kWait), raw);
  EXPECT_EQ(readFile(queuePath), "");
}

TEST_F(WSClientFixture, ReplayStopsAtAFailedSendAndRequeuesTheRestInOrder) {
  // 8 << 20 is 8,388,608 bytes, far more than the socket takes in one go, so sending q2 cannot
  // succeed by merely being buffered.
  const std::string big(8 << 20, 'x');
  ASSERT_TRUE(queue->Enqueue(queuedAnswer("q1", "one")));
  ASSERT_TRUE(queue->Enqueue(queuedAnswer("q2", big)));
  ASSERT_TRUE(queue->Enqueue(queuedAnswer("q3", "three")));

  connectDirect();
  peer->drop();
  // The replay may start only once the connection is really down. Otherwise q2 could begin while
  // the portal is still there, and where the failure lands would be a matter of timing.
  ASSERT_TRUE(peer->waitForDisconnect(kWait));
  client->replayQueue();

  EXPECT_TRUE(logged("Replaying 3 queued messages..."));
  EXPECT_TRUE(logged("Replayed queued message: type=request_response requestId=q1"));
  bool failed = false;
  // Only the fixed ends are compared, since the system's reason stands between them. The escaped
  // bytes are the UTF-8 form of an em dash.
  for (const auto& m : logs.messages())
    failed = failed || (m.starts_with("Failed to replay message (requestId=q2): failed to send message: ") &&
                        m.ends_with(" \xE2\x80\x94 re-queuing"));
  EXPECT_TRUE(failed) << logs.dump().substr(0, 4000);
  // q3 was not tried after q2 had failed. The closing parenthesis matters: the "Queued message
  // (requestId=q3, type=..." line is expected and has a comma at that place.
  EXPECT_FALSE(logs.contains("requestId=q3)"));
  EXPECT_FALSE(client->IsConnected());
  // q1 went into the kernel's buffer of a connection the portal had
  // already closed: its TCP never acknowledged it, so it goes back too.
  EXPECT_TRUE(logged("Requeued unacknowledged answer (requestId=q1) after connection loss"));
  ASSERT_EQ(queue->Size(), 3);
  // Put back at the front, each logged as a fresh Enqueue would be.
  EXPECT_TRUE(logged("Queued message (requestId=q1, type=request_response), queue size: 1"));
  EXPECT_TRUE(logged("Queued message (requestId=q2, type=request_response), queue size: 2"));
  EXPECT_TRUE(logged("Queued message (requestId=q3, type=request_response), queue size: 3"));

  std::string file = readFile(queuePath);
  auto firstEnd = file.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_EQ(file.substr(0, firstEnd + 1),
            R"({"type":"request_response","requestId":"q1","success":true,"payload":{"status":200,"body":"one"}})"
            "\n");
  auto secondEnd = file.find('\n', firstEnd + 1);
  ASSERT_NE(secondEnd, std::string::npos);
  EXPECT_TRUE(file.substr(firstEnd + 1).starts_with(R"({"type":"request_response","requestId":"q2",)"));
  // Runs to the end of the file, so this also shows that nothing follows q3 and that no message
  // was stored twice.
  EXPECT_EQ(file.substr(secondEnd + 1),
            R"({"type":"request_response","requestId":"q3","success":true,"payload":{"status":200,"body":"three"}})"
            "\n");

  // The next connection gets all three, in order, right after "connect".
  client->Disconnect();
  ASSERT_TRUE(client->Connect());
  auto second = portal.waitForConnection(kWait);
  ASSERT_TRUE(second);
  client->replayQueue();
  ASSERT_TRUE(second->receive(kWait));  // connect
  EXPECT_EQ(second->receive(kWait),
            R"({"type":"request_response","requestId":"q1","success":true,"payload":{"status":200,"body":"one"}})");
  auto q2 = second->receive(kWait);
  ASSERT_TRUE(q2);
  EXPECT_TRUE(q2->starts_with(R"({"type":"request_response","requestId":"q2",)"));
  // Written as a plain comparison inside EXPECT_TRUE because EXPECT_EQ would print both 8 MiB
  // strings on a mismatch; the first 120 characters are enough to see what came.
  EXPECT_TRUE(*q2 == R"({"type":"request_response","requestId":"q2","success":true,"payload":{"status":200,"body":")" +
                        big + R"("}})")
      << q2->substr(0, 120);
  EXPECT_EQ(second->receive(kWait),
            R"({"type":"request_response","requestId":"q3","success":true,"payload":{"status":200,"body":"three"}})");
  EXPECT_EQ(queue->Size(), 0);
}

TEST_F(WSClientFixture, SendTypedResponseBuildsTheEnvelopeAndQueuesWithoutAConnection) {
  connectDirect();
  ASSERT_TRUE(client->sendTypedResponse("request_response", "s1", false, std::nullopt, "boom"));
  EXPECT_EQ(peer->receive(kWait),
            R"({"type":"request_response","requestId":"s1","success":false,"error":"boom"})");

  client->Disconnect();
  auto sent = client->sendTypedResponse("request_response", "s2", false, std::nullopt, "");
  // An error here means "not sent", not "lost": the caller is told there is no connection, while
  // the answer has already gone to the queue. A caller that queued it again would have it
  // delivered twice.
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "not connected");
  EXPECT_TRUE(logged("Connection lost, queuing response (requestId=s2)"));
  // Read straight after the call: the line is in the file by the time sendTypedResponse returns.
  EXPECT_EQ(readFile(queuePath), R"({"type":"request_response","requestId":"s2","success":false})"
                                 "\n");
}

// A request still in flight keeps the client alive; once it is answered and
// the last reference goes, the client closes its connection.
TEST_F(WSClientFixture, ClientReleasedWhileARequestIsInFlight) {
  terminal.setHandler([](const RecordedRequest&) {
    TestResponse r;
    r.body = "ok";
    r.delay = 200ms;
    return r;
  });
  connectDirect();
  dispatch(R"({"type":"request","requestId":"gone","payload":{"url":")" + terminal.url("/x") +
           R"("}})");
  ASSERT_TRUE(terminal.waitForRequests(1, kWait));
  // Gives up the fixture's reference while the terminal still holds the request, so from here on
  // the request itself has to keep the client alive. TearDown finds no client and skips its Stop.
  client.reset();
  EXPECT_EQ(peer->receive(kWait),
            R"({"type":"request_response","requestId":"gone","success":true,"payload":{"status":200,"headers":{"Content-Length":"2"},"body":"ok"}})");
  // Nobody calls Disconnect or Stop in this test; the connection can only end because the client
  // is destroyed.
  EXPECT_TRUE(peer->waitForDisconnect(kWait));
}

// --- On one event loop --------------------------------------------------------

// A stop during the back-off ends the run loop at once, without another
// attempt.
TEST_F(WSClientFixture, StopDuringTheBackOffEndsRunAtOnce) {
  makeClient("ws://127.0.0.1:" + std::to_string(closedPort()) + "/ws");
  std::promise<void> returned;
  runner = std::thread([c = client, &returned] {
    c->Run();
    returned.set_value();
  });
  ASSERT_TRUE(logs.waitFor("Connection failed: ", kWait));
  auto start = Clock::now();
  client->Stop();
  // The back-off after a first failure is 5 s, so a loop that slept it out would miss the 2 s
  // limit.
  ASSERT_EQ(returned.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(logged("WebSocket client stopped"));
  EXPECT_EQ(logs.count("Connecting to portal"), 1u);
  // Joined here and not left to StoppedRunLoops, because the thread uses the local promise, which
  // must outlive it. TearDown then sees a thread that is no longer joinable and leaves it alone.
  runner.join();
}

// The status check of pushed settings does not hold up the connection: a
// ping that follows the update is answered before the update's answer.
TEST_F(WSClientFixture, ConfigUpdateCheckDoesNotHoldUpOtherMessages) {
  HttpTestServer slowTerminal([](const RecordedRequest&) {
    TestResponse r;
    // The update's answer waits for this check, so for 1.5 s the ping sent right behind it has
    // time to be answered first. A check that blocked the loop would turn the two replies round.
    r.delay = 1500ms;
    return r;
  });
  ASSERT_NO_FATAL_FAILURE(startRun());
  ASSERT_TRUE(peer->sendText(R"({"type":"config_update","requestId":"c9","payload":{"posBaseUrl":")" +
                             slowTerminal.url() + R"("}})"));
  ASSERT_TRUE(peer->sendText(R"({"type":"ping","requestId":"p9"})"));
  EXPECT_EQ(peer->receive(kWait), R"({"type":"pong","requestId":"p9"})");
  EXPECT_EQ(peer->receive(kWait), R"({"type":"config_update_response","requestId":"c9","success":true,"payload":{"posBaseUrl":")" +
                                      slowTerminal.url() + R"("}})");
  EXPECT_TRUE(logged("POS terminal connection verified with new config"));
}

// Quiesce: nothing new is taken, and the caller hears once every request in
// flight has been answered.
// A request read during the stop never reaches the terminal but is still
// answered, so the portal does not wait for it in vain.
TEST_F(WSClientFixture, QuiesceWaitsForRequestsInFlightAndRefusesNewOnes) {
  terminal.setHandler([](const RecordedRequest&) {
    TestResponse r;
    r.body = "done";
    // Keeps f1 in flight while Quiesce is called and f2 arrives.
    r.delay = 300ms;
    return r;
  });
  ASSERT_NO_FATAL_FAILURE(startRun());
  ASSERT_TRUE(peer->sendText(R"({"type":"request","requestId":"f1","payload":{"url":")" +
                             terminal.url("/a") + R"("}})"));
  ASSERT_TRUE(terminal.waitForRequests(1, kWait));
  std::promise<void> quiet;
  client->Quiesce([&quiet] { quiet.set_value(); });
  ASSERT_TRUE(peer->sendText(R"({"type":"request","requestId":"f2","payload":{"url":")" +
                             terminal.url("/b") + R"("}})"));
  auto f = quiet.get_future();
  // The callback must come without the test doing anything more: f1 finishing is what triggers it.
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  // f2 was sent last but is answered first, since it is refused on arrival while f1 still waits
  // for the terminal.
  EXPECT_EQ(peer->receive(kWait),
            R"({"type":"request_response","requestId":"f2","success":false,"error":"agent is stopping"})");
  EXPECT_EQ(peer->receive(kWait),
            R"({"type":"request_response","requestId":"f1","success":true,"payload":{"status":200,"headers":{"Content-Length":"4"},"body":"done"}})");
  // Only f1 got through; the refusal of f2 happened before any contact with the terminal.
  EXPECT_EQ(terminal.requestCount(), 1u);
  EXPECT_FALSE(logs.contains("Received request proxy: f2"));
  EXPECT_TRUE(logs.contains("Refusing request f2: agent is stopping"));
}

}  // namespace
}  // namespace tolvane::wstest
