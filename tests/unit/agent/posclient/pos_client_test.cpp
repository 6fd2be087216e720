/*
 * Checks the terminal client's connection test by comparing its returned status, the request on
 * the wire and the debug log with exact expectations. Exchange tests start a local server with a
 * canned or scripted answer, build a client on that server's URL, call TestConnection and then
 * look at the result, the recorded requests or the captured log. A log capture has to exist before
 * the call whose lines it should hold. The failures that need no server use a closed port or a
 * malformed URL instead. The last part calls truncateBody directly, the 512-byte cut that also
 * shows in the status errors.
 */
#include "agent/posclient/pos_client.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <string>

#include "support/http_test_server.h"
#include "support/log_capture.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::TestResponse;

// The lambda captures by value, so the handler stays valid after the arguments of this call are
// gone. It ignores the request and gives the same response however often it is asked.
HttpTestServer::Handler answer(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
  return [=](const RecordedRequest&) {
    TestResponse r;
    r.status = status;
    r.body = body;
    r.delay = delay;
    return r;
  };
}

// Guards the error access: a successful status has no error to read, so it yields a marker text,
// and a comparison with an expected message then fails readably.
std::string errorOf(const Status& s) { return s ? std::string("<success>") : s.error().message; }

// --- Status codes and error bodies ------------------------------------------

struct StatusCase {
  // Doubles as the suffix of the generated test name, so it must consist of letters and digits and
  // be unique within its suite.
  std::string name;
  int status;
  std::string body;
  std::string wantError;  // empty: success
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name for a failing
// case instead of dumping the struct's raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusTest, OnlyTwoHundredSucceeds) {
  const auto& c = GetParam();
  HttpTestServer server(answer(c.status, c.body));
  auto pos = NewPOSClient(server.url(), "tok", "", 5s, false);
  auto result = pos->TestConnection();
  if (c.wantError.empty()) {
    EXPECT_TRUE(result) << errorOf(result);
  } else {
    EXPECT_EQ(errorOf(result), c.wantError);
  }
}

// The pair sits on both sides of the limit. In k513 the last byte is a different letter, so a cut
// one byte too late would show a Z before the truncation marker.
const std::string k512(512, 'e');
const std::string k513 = k512 + "Z";

// Success means exactly 200: 201 and 204 fail although they are in the 2xx range. With an empty
// body the message still ends in a colon and a space.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusTest,
    ::testing::Values(
        StatusCase{"Ok", 200, "ready", ""},
        StatusCase{"OkEmptyBody", 200, "", ""},
        StatusCase{"NoContentFails", 204, "", "POS terminal returned status 204: "},
        StatusCase{"CreatedFails", 201, "", "POS terminal returned status 201: "},
        StatusCase{"NotFound", 404, "missing", "POS terminal returned status 404: missing"},
        StatusCase{"Body512Whole", 500, k512, "POS terminal returned status 500: " + k512},
        StatusCase{"Body513Truncated", 500, k513,
                   "POS terminal returned status 500: " + k512 + "...(truncated)"}),
    [](const auto& testInfo) { return testInfo.param.name; });

// --- The request on the wire ------------------------------------------------

struct WireCase {
  std::string name;
  std::string pathSuffix;  // appended to the server's base URL
  std::string token;
  std::string wantTarget;
  std::string wantAuthorization;  // as the server reads it (trailing blanks trimmed)
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class WireTest : public ::testing::TestWithParam<WireCase> {};

// The PIN is a distinctive text so that a plain search finds it anywhere it leaks: target, header
// values or log. Debug output is switched on because otherwise the log check would prove nothing.
TEST_P(WireTest, SendsGetWithBearerAndNoPin) {
  const auto& c = GetParam();
  // No handler is given, so this relies on the server's default answer being a 200; the assertion
  // on TestConnection below stops the test otherwise.
  HttpTestServer server;
  LogCapture logs;
  auto pos = NewPOSClient(server.url(c.pathSuffix), c.token, "PIN-4711", 5s, true);
  ASSERT_TRUE(pos->TestConnection());
  auto reqs = server.requests();
  // Must be an ASSERT, since the next line indexes the first request.
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, c.wantTarget);
  EXPECT_EQ(r.headerCount("Authorization"), 1u);
  EXPECT_EQ(r.header("Authorization"), c.wantAuthorization);
  EXPECT_EQ(r.header("Content-Length"), std::nullopt);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.target.find("PIN-4711"), std::string::npos);
  for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find("PIN-4711"), std::string::npos) << name;
  EXPECT_FALSE(logs.contains("PIN-4711")) << logs.dump();
}

// The path is appended to the base URL as it stands: base "/" plus "/api/status" gives
// "//api/status", with no slash folded. An empty token still sends the header, whose trailing
// blank the server trims, leaving "Bearer".
INSTANTIATE_TEST_SUITE_P(
    Requests, WireTest,
    ::testing::Values(WireCase{"Plain", "", "secret", "/api/status", "Bearer secret"},
                      WireCase{"EmptyTokenStillSendsScheme", "", "", "/api/status", "Bearer"},
                      WireCase{"TrailingSlashDoubles", "/", "t", "//api/status", "Bearer t"},
                      WireCase{"BasePath", "/pos", "t", "/pos/api/status", "Bearer t"}),
    [](const auto& testInfo) { return testInfo.param.name; });

// The client follows both 302 and 301, and only the final answer decides the result. The last
// branch leaves the status at its default, so the count of three proves that /api/status, /moved
// and /final were each requested.
TEST(POSClientExchange, RedirectChainEndingInOkSucceeds) {
  HttpTestServer server([](const RecordedRequest& r) {
    TestResponse out;
    if (r.target == "/api/status") {
      out.status = 302;
      out.headers = {{"Location", "/moved"}};
    } else if (r.target == "/moved") {
      out.status = 301;
      out.headers = {{"Location", "/final"}};
    } else {
      out.body = "ready";
    }
    return out;
  });
  auto pos = NewPOSClient(server.url(), "t", "", 5s, false);
  EXPECT_TRUE(pos->TestConnection());
  EXPECT_EQ(server.requestCount(), 3u);
}

// Binding to port 0 makes the system pick a free port. The acceptor is destroyed on return, so
// nothing listens there any more and a connection attempt is refused.
uint16_t closedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(POSClientExchange, UnreachableTerminal) {
  LogCapture logs;
  std::string base = "http://127.0.0.1:" + std::to_string(closedPort());
  auto pos = NewPOSClient(base, "t", "", 5s, true);
  auto result = pos->TestConnection();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("POS terminal unreachable: ")) << result.error().message;
  std::string prefix = "[POS-DEBUG] <<< GET " + base + "/api/status ERROR (";
  EXPECT_EQ(logs.count(prefix), 1u) << logs.dump();
  // The cause is cut out of the returned message rather than spelled out, because its wording
  // depends on the system. The log line must carry the same text after the elapsed time's closing
  // bracket.
  auto cause = result.error().message.substr(std::string("POS terminal unreachable: ").size());
  EXPECT_TRUE(logs.contains("): " + cause)) << logs.dump();
}

// The server waits 3s and the client may wait 200ms. The 2s bound lies between the two, so it
// leaves slack for a slow machine yet still proves that the call gave up before the answer came.
TEST(POSClientExchange, TimeLimitCoversASlowTerminal) {
  HttpTestServer server(answer(200, "late", 3s));
  auto pos = NewPOSClient(server.url(), "t", "", 200ms, false);
  auto began = std::chrono::steady_clock::now();
  auto result = pos->TestConnection();
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("POS terminal unreachable: ")) << result.error().message;
  EXPECT_LT(took, 2s);
}

// The 300ms delay matters: a zero or negative limit taken literally would expire before the answer
// arrived, so success shows that the limit was disabled.
TEST(POSClientExchange, ZeroOrNegativeTimeLimitMeansNoLimit) {
  HttpTestServer server(answer(200, "late", 300ms));
  for (Duration limit : {Duration::zero(), Duration(-5s)}) {
    auto pos = NewPOSClient(server.url(), "t", "", limit, false);
    auto result = pos->TestConnection();
    EXPECT_TRUE(result) << errorOf(result);
  }
}

// The blank in the path makes the URL unparsable. The error prefix differs from that of a failed
// connection, and no debug line appears although debugging is on, because the failure precedes the
// request line.
TEST(POSClientExchange, UnparsableURLFailsBeforeAnythingIsSentOrLogged) {
  LogCapture logs;
  auto pos = NewPOSClient("http://127.0.0.1:1/a b", "t", "", 5s, true);
  auto result = pos->TestConnection();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("failed to create request: ")) << result.error().message;
  EXPECT_FALSE(logs.contains("[POS-DEBUG]")) << logs.dump();
}

// --- Debug lines ------------------------------------------------------------

TEST(POSClientDebug, LinesCarryURLStatusElapsedAndWholeBody) {
  // 600 bytes exceed the 512-byte limit, so the returned error is cut while the log line must
  // still hold the whole body.
  std::string body(600, 'b');
  HttpTestServer server(answer(500, body));
  LogCapture logs;
  auto pos = NewPOSClient(server.url(), "t", "", 5s, true);
  auto result = pos->TestConnection();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("...(truncated)"), std::string::npos);

  std::string url = server.url("/api/status");
  auto lines = logs.messages();
  ASSERT_EQ(lines.size(), 2u) << logs.dump();
  EXPECT_EQ(lines[0], "[POS-DEBUG] >>> GET " + url);
  std::string prefix = "[POS-DEBUG] <<< GET " + url + " 500 (";
  EXPECT_TRUE(lines[1].starts_with(prefix)) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(")\n" + body)) << lines[1];
  // The elapsed time in duration form, e.g. 1.234ms or 850µs.
  auto inner = lines[1].substr(prefix.size(), lines[1].size() - prefix.size() - body.size() - 2);
  // What is left is the elapsed time alone: the prefix, the body and the two characters ")\n" have
  // been taken off. The final "s" fits seconds, milliseconds and microseconds alike, so the test
  // does not depend on speed.
  EXPECT_TRUE(inner.ends_with("s")) << inner;
  EXPECT_NE(inner.find_first_of("0123456789"), std::string::npos) << inner;
}

// Covers both places that would log a reply line, an answer with a bad status and a failed
// connection.
TEST(POSClientDebug, NoLinesWhenSwitchedOff) {
  HttpTestServer server(answer(500, "bad"));
  LogCapture logs;
  auto pos = NewPOSClient(server.url(), "t", "", 5s, false);
  EXPECT_FALSE(pos->TestConnection());
  auto unreachable = NewPOSClient("http://127.0.0.1:" + std::to_string(closedPort()), "t", "", 5s, false);
  EXPECT_FALSE(unreachable->TestConnection());
  EXPECT_TRUE(logs.messages().empty()) << logs.dump();
}

TEST(POSClient, KeepsItsSettings) {
  auto pos = NewPOSClient("http://pos:3566", "tok", "1234", 30s, true);
  EXPECT_EQ(pos->baseURL(), "http://pos:3566");
  EXPECT_EQ(pos->bearerToken(), "tok");
  EXPECT_EQ(pos->pinCode(), "1234");
  EXPECT_EQ(pos->timeout(), 30s);
  EXPECT_TRUE(pos->debugPOS());
}

// --- truncateBody -----------------------------------------------------------

struct TruncateCase {
  std::string name;
  std::string body;
  std::string want;
};

void PrintTo(const TruncateCase& c, std::ostream* os) { *os << c.name; }

class TruncateTest : public ::testing::TestWithParam<TruncateCase> {};

// The limit counts bytes, and the marker comes on top of it, so a truncated result is longer than
// 512 bytes.
TEST_P(TruncateTest, CutsAfter512Bytes) { EXPECT_EQ(truncateBody(GetParam().body), GetParam().want); }

// 511 'x' then "é" (two bytes): the cut falls between its bytes.
const std::string kSplitUtf8 = std::string(511, 'x') + "\xc3\xa9";

// Exactly 512 bytes pass unchanged. The split character makes 511 + 2 = 513 bytes, so its first
// byte \xc3 is kept alone before the marker: the cut does not look for character boundaries.
INSTANTIATE_TEST_SUITE_P(
    Bodies, TruncateTest,
    ::testing::Values(TruncateCase{"Empty", "", ""},
                      TruncateCase{"Exactly512", k512, k512},
                      TruncateCase{"Over512", k513 + "more", k512 + "...(truncated)"},
                      TruncateCase{"CutInsideUtf8", kSplitUtf8,
                                   std::string(511, 'x') + "\xc3" + "...(truncated)"}),
    [](const auto& testInfo) { return testInfo.param.name; });

}  // namespace
}  // namespace tolvane
