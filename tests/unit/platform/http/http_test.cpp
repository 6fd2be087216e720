/*
 * Sends real requests through perform() and performAsync() to an HttpTestServer inside the test
 * and checks both ends: the Outcome the caller gets and the requests and connections the server
 * recorded. An Outcome holds either a response or an error with a kind, a message, the elapsed
 * time and sometimes a partial response, and the tests pin down which kind belongs to which fault.
 * Tests that count requests or connections start servers of their own, so the counts begin at
 * zero. perform() blocks until its exchange ends, while performAsync() completes on another
 * thread, so the concurrency tests hand results back through a mutex or a promise.
 */
#include "platform/http/http.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "support/http_test_server.h"

namespace tolvane::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::RecordedRequest;
using testing::TestResponse;

// Names the client may add on its own; everything else must come from the caller.
const std::set<std::string> kClientHeaders = {"Host", "Accept", "User-Agent", "Content-Length"};

// Describes either side of an Outcome, so a failed ASSERT_FALSE(out) can print it. Calling error()
// there would be wrong, because that assertion fails just when the Outcome holds a response.
std::string statusText(const Outcome& o) {
  return o ? "status " + std::to_string(o->status) : "failure: " + o.error().message;
}

// --- What goes out on the wire -------------------------------------------

struct WireCase {
  std::string name;
  std::string method;
  // An absent body and an empty one are different requests: PlainGet has nullopt and must send no
  // Content-Length, while PostEmptyBody has "" and must send "0".
  std::optional<std::string> body;
  Headers headers;
  std::string wantMethod;
  std::optional<std::string> wantContentLength;  // nullopt: must be absent
  std::optional<std::string> wantContentType;    // nullopt: must be absent
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of the
// type. It keeps a failure message down to the case name instead of a dump of the object.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class WireTest : public ::testing::TestWithParam<WireCase> {};

// Sends one request built from the case, then compares what the server recorded with the want
// fields. The last two loops check headers in both directions: nothing reached the wire that
// neither the caller nor kClientHeaders names, and nothing the caller gave was lost or doubled.
TEST_P(WireTest, SendsExactlyTheCallersRequest) {
  const auto& c = GetParam();
  HttpTestServer server;
  Request req;
  req.method = c.method;
  req.url = server.url("/some/path?q=1");
  req.body = c.body;
  req.headers = c.headers;
  auto out = perform(req);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->body, "ok");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const RecordedRequest& r = seen[0];
  EXPECT_EQ(r.method, c.wantMethod);
  EXPECT_EQ(r.target, "/some/path?q=1");
  // An absent body and an empty one both compare as "" here, so the Content-Length check on the
  // next line is what tells them apart.
  EXPECT_EQ(r.body, c.body.value_or(""));
  EXPECT_EQ(r.header("Content-Length"), c.wantContentLength);
  EXPECT_EQ(r.header("Content-Type"), c.wantContentType);
  // libcurl can add "Expect: 100-continue" to a large upload and a form Content-Type to a POST on
  // its own. These checks and the Content-Type one above demand that neither appears unless the
  // caller asked for it.
  EXPECT_EQ(r.header("Expect"), std::nullopt);
  EXPECT_EQ(r.header("Accept-Encoding"), std::nullopt);
  std::set<std::string> callerNames;
  // The caller's names are brought to canonical form because the set lookup below is
  // case-sensitive. The case with "content-type" is therefore matched by "Content-Type" on the
  // wire, and a name sent in any other spelling is reported as unexpected.
  for (const auto& h : c.headers) callerNames.insert(canonicalHeaderKey(h.first));
  for (const auto& [name, value] : r.headers) {
    EXPECT_TRUE(kClientHeaders.contains(name) || callerNames.contains(name))
        << "unexpected header on the wire: " << name << ": " << value;
  }
  // Exactly one of each: zero means the caller's header was dropped, two means the client added
  // its own beside it.
  for (const auto& [name, value] : c.headers) {
    EXPECT_EQ(r.headerCount(name), 1u) << name;
  }
}

// 2 * 1024 * 1024 is 2097152 bytes. The case takes its expected Content-Length from size(), so the
// body can change without a second number to keep in step.
const std::string kLargeBody(2 * 1024 * 1024, 'x');

// Expected lengths are byte counts: {"a":1} is 7 bytes, hence "7". The lambda turns the case name
// into part of the test name, so names must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Requests, WireTest,
    ::testing::Values(
        WireCase{"PlainGet", "GET", std::nullopt, {}, "GET", std::nullopt, std::nullopt},
        WireCase{"LowerCaseMethodKept", "get", std::nullopt, {}, "get", std::nullopt, std::nullopt},
        WireCase{"DeleteWithoutBody", "DELETE", std::nullopt, {}, "DELETE", std::nullopt,
                 std::nullopt},
        WireCase{"GetWithBody", "GET", "abc", {}, "GET", "3", std::nullopt},
        WireCase{"PostEmptyBody", "POST", "", {}, "POST", "0", std::nullopt},
        WireCase{"LargePostNoExpectNoFormType", "POST", kLargeBody, {}, "POST",
                 std::to_string(kLargeBody.size()), std::nullopt},
        WireCase{"PutWithCallersType", "PUT", "{\"a\":1}", {{"content-type", "application/json"}},
                 "PUT", "7", "application/json"},
        WireCase{"CustomMethodAndHeaders", "PURGE", "x", {{"x-agent-id", "A1"}, {"X-Other", "v"}},
                 "PURGE", "1", std::nullopt}),
    [](const auto& testInfo) { return testInfo.param.name; });

// An empty value needs care with libcurl, which takes "Name:" with nothing after it as an order to
// leave that header out. The vector comparison also fixes the order, which must be the caller's.
// "Bearer " is expected without its trailing space, since whitespace around a field value is not
// part of it.
TEST(HttpHeaders, NamesGoOutCanonicalAndEmptyValuesAreKept) {
  HttpTestServer server;
  Request req;
  req.url = server.url("/");
  req.headers = {{"x-agent-id", "A1"}, {"authorization", "Bearer "}, {"X-Empty", ""}};
  ASSERT_TRUE(perform(req));
  // at(0) throws when nothing was recorded, which fails the test cleanly; operator[] on an empty
  // vector would be undefined.
  auto r = server.requests().at(0);
  std::vector<std::string> names;
  for (const auto& h : r.headers)
    if (!kClientHeaders.contains(h.first)) names.push_back(h.first);
  EXPECT_EQ(names, (std::vector<std::string>{"X-Agent-Id", "Authorization", "X-Empty"}));
  EXPECT_EQ(r.header("Authorization"), "Bearer");
  EXPECT_EQ(r.header("X-Empty"), "");
}

// Tries CR LF, a lone LF and a lone CR, since any of them could end the header line early and let
// the rest pass as a header of its own. The message must give the name in canonical form, X-Test,
// though the caller wrote x-test.
TEST(HttpHeaders, ValueWithLineBreakIsRefusedAndNothingIsSent) {
  HttpTestServer server;
  for (std::string bad : {"x\r\nX-Injected: 1", "x\nX-Injected: 1", "x\ry"}) {
    Request req;
    req.url = server.url("/");
    req.headers = {{"x-test", bad}};
    auto out = perform(req);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, FailureKind::Exchange);
    EXPECT_NE(out.error().message.find("invalid header field value for X-Test"), std::string::npos)
        << out.error().message;
  }
  // Checked after all three attempts: the value has to be refused before a connection is opened,
  // not merely before the header is written.
  EXPECT_EQ(server.connectionCount(), 0u);
}

struct KeyCase {
  std::string in;
  std::string want;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.in; }

class CanonicalKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(CanonicalKeyTest, Canonicalises) { EXPECT_EQ(canonicalHeaderKey(GetParam().in), GetParam().want); }

// The first letter and each letter after a hyphen become upper case and the others lower case, so
// "X-AGENT-ID" gives "X-Agent-Id". Empty parts between hyphens are kept, as in "-x--y". A name
// with a space is no valid header name and comes back unchanged.
INSTANTIATE_TEST_SUITE_P(Keys, CanonicalKeyTest,
                         ::testing::Values(KeyCase{"content-type", "Content-Type"},
                                           KeyCase{"X-AGENT-ID", "X-Agent-Id"},
                                           KeyCase{"set-cookie", "Set-Cookie"},
                                           KeyCase{"www-authenticate", "Www-Authenticate"},
                                           KeyCase{"-x--y", "-X--Y"},
                                           KeyCase{"", ""},
                                           KeyCase{"bad name", "bad name"}));

// --- Requests that cannot be formed or sent --------------------------------

struct BadRequestCase {
  std::string name;
  std::string method;
  std::string url;  // "{base}" is replaced by the test server's address
  // CreateRequest stands for a method or URL that cannot be parsed. Exchange stands for a URL that
  // parses but cannot be used, such as a relative one, one with another scheme or one without a
  // host.
  FailureKind kind;
  std::string messagePart;
};

void PrintTo(const BadRequestCase& c, std::ostream* os) { *os << c.name; }

class BadRequestTest : public ::testing::TestWithParam<BadRequestCase> {};

// Expects the failure kind, a part of the message and an untouched server. The kind alone would
// not do, because many different faults share CreateRequest.
TEST_P(BadRequestTest, FailsWithoutSending) {
  const auto& c = GetParam();
  HttpTestServer server;
  Request req;
  req.method = c.method;
  req.url = c.url;
  // The port is known only once the server runs, so the table holds a placeholder. The 6 is the
  // length of "{base}"; URLs without it are used as they stand.
  if (auto pos = req.url.find("{base}"); pos != std::string::npos)
    req.url.replace(pos, 6, server.url());
  auto out = perform(req);
  ASSERT_FALSE(out) << statusText(out);
  EXPECT_EQ(out.error().kind, c.kind) << out.error().message;
  EXPECT_NE(out.error().message.find(c.messagePart), std::string::npos) << out.error().message;
  EXPECT_EQ(server.connectionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadRequestTest,
    ::testing::Values(
        BadRequestCase{"MethodWithSpace", "GE T", "{base}/", FailureKind::CreateRequest,
                       "invalid method"},
        BadRequestCase{"MethodWithSlash", "GET/1", "{base}/", FailureKind::CreateRequest,
                       "invalid method"},
        BadRequestCase{"SpaceInURL", "GET", "{base}/a b", FailureKind::CreateRequest,
                       "invalid character"},
        BadRequestCase{"ControlCharInURL", "GET", "{base}/a\x01", FailureKind::CreateRequest,
                       "invalid character"},
        BadRequestCase{"BadPercentEscape", "GET", "{base}/%zz", FailureKind::CreateRequest,
                       "invalid URL escape"},
        BadRequestCase{"TruncatedEscape", "GET", "{base}/%4", FailureKind::CreateRequest,
                       "invalid URL escape"},
        BadRequestCase{"MissingScheme", "GET", "://x/", FailureKind::CreateRequest,
                       "missing protocol scheme"},
        BadRequestCase{"BadPort", "GET", "http://127.0.0.1:port/", FailureKind::CreateRequest,
                       "parse"},
        BadRequestCase{"RelativeURL", "GET", "/api/status", FailureKind::Exchange,
                       "unsupported protocol scheme \"\""},
        BadRequestCase{"OtherScheme", "GET", "ftp://127.0.0.1/x", FailureKind::Exchange,
                       "unsupported protocol scheme \"ftp\""},
        BadRequestCase{"NoHost", "GET", "http:///path", FailureKind::Exchange, "no Host"},
        BadRequestCase{"NoAuthority", "GET", "http:path", FailureKind::Exchange, "no Host"},
        BadRequestCase{"OnlyPort", "GET", "http://:80/", FailureKind::Exchange, "no Host"},
        // Odd URLs, each with the part at fault named.
        BadRequestCase{"AddressWithoutScheme", "GET", "127.0.0.1:3566/api/status",
                       FailureKind::CreateRequest,
                       "parse \"127.0.0.1:3566/api/status\": first path segment in URL cannot "
                       "contain colon"},
        BadRequestCase{"PortTooLarge", "GET", "http://127.0.0.1:65536/", FailureKind::CreateRequest,
                       "invalid port \":65536\" after host"},
        BadRequestCase{"LettersInPort", "GET", "http://127.0.0.1:80a/", FailureKind::CreateRequest,
                       "parse \"http://127.0.0.1:80a/\": invalid URL"},
        BadRequestCase{"UnclosedBracket", "GET", "http://[::1/x", FailureKind::CreateRequest,
                       "invalid URL"},
        BadRequestCase{"FutureAddress", "GET", "http://[v1.x]/", FailureKind::CreateRequest,
                       "invalid IPv6 address"},
        BadRequestCase{"SubDelimiterInHost", "GET", "http://a!b/", FailureKind::CreateRequest,
                       "invalid character \"!\" in host name"},
        BadRequestCase{"EscapeInHost", "GET", "http://a%41b/", FailureKind::CreateRequest,
                       "invalid character \"%\" in host name"},
        BadRequestCase{"UpperCaseOtherScheme", "GET", "FTP://127.0.0.1/x", FailureKind::Exchange,
                       "unsupported protocol scheme \"ftp\""}),
    [](const auto& testInfo) { return testInfo.param.name; });

// URLs a terminal's address or a portal's request may be written as: what
// reaches the terminal.
struct OddUrlCase {
  const char* name;
  const char* prefix;  // before "127.0.0.1:<port>"
  const char* suffix;  // after it
  const char* target;  // the request target the terminal sees
};

class OddUrlTest : public ::testing::TestWithParam<OddUrlCase> {};

TEST_P(OddUrlTest, ReachesTheTerminalWithTheTarget) {
  const OddUrlCase& c = GetParam();
  HttpTestServer server;
  Request req;
  // The parentheses matter: they build a std::string first, to which the const char* prefix can be
  // added. Without them two character pointers would be added, which does not compile.
  req.url = c.prefix + ("127.0.0.1:" + std::to_string(server.port())) + c.suffix;
  auto out = perform(req);
  ASSERT_TRUE(out) << statusText(out);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, c.target);
  // Host holds just address and port in every row, so the userinfo of "shop:p%40ss@" must not leak
  // into it.
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

// An empty path becomes "/", also in front of a query: "?a=1" is sent as "/?a=1". Escapes go out
// as written, because decoding "%2F" would turn one path segment into two.
INSTANTIATE_TEST_SUITE_P(
    Table, OddUrlTest,
    ::testing::Values(OddUrlCase{"UpperCaseScheme", "HTTP://", "/api/status", "/api/status"},
                      OddUrlCase{"NoPath", "http://", "", "/"},
                      OddUrlCase{"QueryWithoutPath", "http://", "?a=1", "/?a=1"},
                      OddUrlCase{"FragmentDropped", "http://", "/a?b=1#frag", "/a?b=1"},
                      OddUrlCase{"EscapesKept", "http://", "/a%2Fb?c=%20", "/a%2Fb?c=%20"},
                      OddUrlCase{"UserinfoLeftOut", "http://shop:p%40ss@", "/x", "/x"},
                      OddUrlCase{"BracesAndPipesInQuery", "http://", "/q?f={a|b}[0]",
                                 "/q?f={a|b}[0]"}),
    [](const auto& p) { return std::string(p.param.name); });

// Binding to port 0 lets the system choose a free port, which is read back before the acceptor
// closes. Nothing listens there afterwards, so a connection attempt on loopback is refused at once
// instead of timing out.
uint16_t closedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed again when a goes
}

TEST(HttpExchange, RefusedPortIsAnExchangeFailure) {
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/api/status";
  auto out = perform(req);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, FailureKind::Exchange);
  EXPECT_NE(out.error().message.find("Get \"" + req.url + "\": "), std::string::npos)
      << out.error().message;
  // "onnect" matches both "Connect" and "connect", so the test does not depend on the capital
  // letter in the reason.
  EXPECT_NE(out.error().message.find("onnect"), std::string::npos) << out.error().message;
}

// The limit of 300 ms runs out long before the answer at 3 s. The upper bound of 2 s proves that
// the request ended by its limit and not by the answer; the lower bound of 290 ms leaves 10 ms for
// timer rounding.
TEST(HttpExchange, TimeLimitEndsASlowAnswer) {
  HttpTestServer server([](const RecordedRequest&) {
    TestResponse r;
    r.delay = 3s;
    return r;
  });
  Request req;
  req.url = server.url("/slow");
  req.timeout = 300ms;
  auto out = perform(req);
  ASSERT_FALSE(out) << statusText(out);
  EXPECT_EQ(out.error().kind, FailureKind::Exchange);
  EXPECT_NE(out.error().message.find("Timeout"), std::string::npos) << out.error().message;
  EXPECT_GE(out.error().elapsed, 290ms);
  EXPECT_LT(out.error().elapsed, 2s);
}

// A zero taken literally would end the request at once, so the body "late" after 250 ms proves
// that it switches the limit off. The elapsed time must include the wait for the server, hence at
// least 240 ms.
TEST(HttpExchange, ZeroTimeLimitMeansNoLimitAndElapsedCoversTheWait) {
  HttpTestServer server([](const RecordedRequest&) {
    TestResponse r;
    r.delay = 250ms;
    r.body = "late";
    return r;
  });
  Request req;
  req.url = server.url("/");
  req.timeout = Duration::zero();
  auto out = perform(req);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->body, "late");
  EXPECT_GE(out->elapsed, 240ms);
  EXPECT_LT(out->elapsed, 2s);
}

// The server announces 100 bytes and sends the 7 of "partial". The failure must keep the status
// and those 7 bytes in partial, so a caller can still see that the server answered 500.
TEST(HttpExchange, BodyCutShortIsAReadBodyFailureWithWhatArrived) {
  HttpTestServer server([](const RecordedRequest&) {
    TestResponse r;
    r.status = 500;
    r.headers = {{"X-Kind", "cut"}};
    r.body = "partial";
    r.announcedLength = 100;
    return r;
  });
  Request req;
  req.url = server.url("/");
  auto out = perform(req);
  ASSERT_FALSE(out) << statusText(out);
  EXPECT_EQ(out.error().kind, FailureKind::ReadBody);
  ASSERT_TRUE(out.error().partial.has_value());
  EXPECT_EQ(out.error().partial->status, 500);
  EXPECT_EQ(out.error().partial->body, "partial");
}

TEST(HttpExchange, RepeatedResponseHeadersKeptInOrderWithCanonicalNames) {
  HttpTestServer server([](const RecordedRequest&) {
    TestResponse r;
    r.headers = {{"set-cookie", "a=1"}, {"X-MIDDLE", "m"}, {"Set-Cookie", "b=2"}};
    return r;
  });
  Request req;
  req.url = server.url("/");
  auto out = perform(req);
  ASSERT_TRUE(out) << out.error().message;
  // Content-Length is filtered out because the handler did not set it. What is left is compared as
  // an ordered list, so merging the two Set-Cookie entries or grouping them together would fail.
  Headers own;
  for (const auto& h : out->headers)
    if (h.first != "Content-Length") own.push_back(h);
  EXPECT_EQ(own, (Headers{{"Set-Cookie", "a=1"}, {"X-Middle", "m"}, {"Set-Cookie", "b=2"}}));
}

// Each perform() returns before the next starts, so the connection is idle again and can be taken
// from the pool. Three requests over one connection show that it was.
TEST(HttpExchange, SequentialRequestsReuseOneConnection) {
  HttpTestServer server;
  for (int i = 0; i < 3; ++i) {
    Request req;
    req.url = server.url("/n/" + std::to_string(i));
    auto out = perform(req);
    ASSERT_TRUE(out) << out.error().message;
  }
  EXPECT_EQ(server.requestCount(), 3u);
  EXPECT_EQ(server.connectionCount(), 1u);
}

// Connections end while the engine keeps their sockets watched between
// transfers: a socket closed after "Connection: close" must leave nothing
// behind, and a new socket that gets the same descriptor number must be
// watched afresh, or its answer would never be read.
TEST(HttpExchange, ConnectionsThatCloseLeaveNothingBehindAndNewOnesAreWatched) {
  // Counts the entries of /proc/self/fd, which exists on Linux. The iterator's own descriptor is
  // counted too, but in both counts alike, so it cancels out.
  auto openDescriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  HttpTestServer server([](const RecordedRequest& r) {
    TestResponse out;
    out.body = r.target;
    // Every third answer ends its connection.
    if (std::stoi(r.target.substr(3)) % 3 == 2) out.headers = {{"Connection", "close"}};
    return out;
  });
  // One connection pooled before counting, so the count compares like with like.
  Request warm;
  // In C++ -1 % 3 is -1, not 2, so the handler leaves this connection open and it goes into the
  // pool.
  warm.url = server.url("/n/-1");
  ASSERT_TRUE(perform(warm));
  const size_t before = openDescriptors();
  for (int i = 0; i < 30; ++i) {
    Request req;
    req.url = server.url("/n/" + std::to_string(i));
    req.timeout = std::chrono::seconds(10);
    auto out = perform(req);
    ASSERT_TRUE(out) << i << ": " << out.error().message;
    EXPECT_EQ(out->body, "/n/" + std::to_string(i));
  }
  // 31 is the warm-up plus 30. Requests 2, 5, 8 and so on up to 29 end their connections, which
  // makes ten closes and ten connections, the last one closed by request 29.
  EXPECT_EQ(server.requestCount(), 31u);
  EXPECT_EQ(server.connectionCount(), 10u);  // the first carries the warm-up and 0 to 2
  // The last answer closed its connection: none is left open.
  EXPECT_LE(openDescriptors(), before);
}

// --- Redirects --------------------------------------------------------------

// /hop/N answers `status` with Location /hop/N-1; /hop/0 answers 200 "end".
HttpTestServer::Handler redirectChain(int status) {
  return [status](const RecordedRequest& r) {
    TestResponse out;
    int n = std::stoi(r.target.substr(r.target.rfind('/') + 1));
    if (n == 0) {
      out.body = "end:" + r.method + ":" + r.body;
      out.headers = {{"X-Final", "yes"}};
      return out;
    }
    out.status = status;
    out.headers = {{"Location", "/hop/" + std::to_string(n - 1)}, {"X-Hop", std::to_string(n)}};
    return out;
  };
}

// /hop/10 takes ten redirects down to /hop/0, so the server sees 11 requests. Finding X-Final
// alone proves that the X-Hop headers of the answers in between were discarded.
TEST(HttpRedirects, TenAreFollowedAndTheLastAnswerCounts) {
  HttpTestServer server(redirectChain(302));
  Request req;
  req.url = server.url("/hop/10");
  auto out = perform(req);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->body, "end:GET:");
  Headers own;
  for (const auto& h : out->headers)
    if (h.first != "Content-Length") own.push_back(h);
  EXPECT_EQ(own, (Headers{{"X-Final", "yes"}}));
  EXPECT_EQ(server.requestCount(), 11u);
}

// The server sees /hop/11 down to /hop/1, again 11 requests. The answer of /hop/1 is the eleventh
// redirect, which is not followed, so /hop/0 is never asked for.
TEST(HttpRedirects, EleventhRedirectIsAnExchangeFailure) {
  HttpTestServer server(redirectChain(302));
  Request req;
  req.url = server.url("/hop/11");
  auto out = perform(req);
  ASSERT_FALSE(out) << statusText(out);
  EXPECT_EQ(out.error().kind, FailureKind::Exchange);
  EXPECT_NE(out.error().message.find("stopped after 10 redirects"), std::string::npos)
      << out.error().message;
  EXPECT_EQ(server.requestCount(), 11u);
}

struct RedirectMethodCase {
  int status;
  std::string method;
  std::string wantFinal;  // what /hop/0 saw: "end:<method>:<body>"
  // Also decides whether Content-Length is expected: when the body is dropped, both headers that
  // describe it must go with it.
  bool wantContentType;
};

void PrintTo(const RedirectMethodCase& c, std::ostream* os) { *os << c.status << " " << c.method; }

class RedirectMethodTest : public ::testing::TestWithParam<RedirectMethodCase> {};

TEST_P(RedirectMethodTest, MethodAndBodyFollowTheStatus) {
  const auto& c = GetParam();
  HttpTestServer server(redirectChain(c.status));
  Request req;
  req.method = c.method;
  req.url = server.url("/hop/1");
  req.body = "data";
  req.headers = {{"Content-Type", "text/plain"}};
  auto out = perform(req);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->body, c.wantFinal);
  auto last = server.requests().back();
  EXPECT_EQ(last.header("Content-Type").has_value(), c.wantContentType);
  EXPECT_EQ(last.header("Content-Length").has_value(), c.wantContentType);
}

// 301, 302 and 303 turn the request into a GET without a body; 307 and 308 repeat the method and
// body unchanged, so a PATCH with "data" arrives as "end:PATCH:data".
INSTANTIATE_TEST_SUITE_P(Statuses, RedirectMethodTest,
                         ::testing::Values(RedirectMethodCase{301, "POST", "end:GET:", false},
                                           RedirectMethodCase{302, "PUT", "end:GET:", false},
                                           RedirectMethodCase{303, "POST", "end:GET:", false},
                                           RedirectMethodCase{307, "POST", "end:POST:data", true},
                                           RedirectMethodCase{308, "PATCH", "end:PATCH:data", true}));

// The handler of otherHost refers to target, so target is declared first and is destroyed last.
// X-Keep has to survive the change of host, which shows that only the credentials are removed and
// not all of the caller's headers.
TEST(HttpRedirects, CredentialsAreDroppedOnlyWhenTheHostChanges) {
  HttpTestServer target;
  HttpTestServer sameHost(redirectChain(302));
  HttpTestServer otherHost([&](const RecordedRequest&) {
    TestResponse r;
    r.status = 302;
    // "localhost" is a different host name than 127.0.0.1, on loopback all the same.
    r.headers = {{"Location", "http://localhost:" + std::to_string(target.port()) + "/x"}};
    return r;
  });
  Request req;
  req.headers = {{"Authorization", "Bearer t"}, {"X-Keep", "k"}};
  req.url = sameHost.url("/hop/1");
  ASSERT_TRUE(perform(req));
  EXPECT_EQ(sameHost.requests().back().header("Authorization"), "Bearer t");

  req.url = otherHost.url("/");
  auto out = perform(req);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(target.requestCount(), 1u);
  EXPECT_EQ(target.requests()[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(target.requests()[0].header("X-Keep"), "k");
}

// --- Many at once -----------------------------------------------------------

TEST(HttpConcurrency, ThousandSlowRequestsInFlightAtOnceEachCompleteOnce) {
  constexpr int kCount = 1000;
  HttpTestServer server([](const RecordedRequest& r) {
    TestResponse out;
    out.delay = 200ms;
    out.body = r.target;
    return out;
  });
  // Owned by the callbacks too: one that runs after a failed wait below
  // finds it still there.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    int finished = 0;
    // A default member initialiser cannot use plain parentheses, and braces around kCount would
    // make a vector of one element with the value 1000. This form gives 1000 zeros.
    std::vector<int> calls = std::vector<int>(kCount);
    std::vector<std::string> bodies = std::vector<std::string>(kCount);
  };
  auto seen = std::make_shared<Seen>();
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kCount; ++i) {
    Request req;
    req.url = server.url("/n/" + std::to_string(i));
    req.timeout = 20s;
    performAsync(std::move(req), [seen, i](Outcome o) {
      std::lock_guard lock(seen->mu);
      auto idx = static_cast<size_t>(i);
      seen->calls[idx]++;
      // A failure is stored as text in place of the body, so the comparison at the end prints its
      // reason along with the index.
      seen->bodies[idx] = o ? o->body : "failure: " + o.error().message;
      ++seen->finished;
      seen->cv.notify_all();
    });
  }
  {
    // The braces release the lock before the sleep further down. A wrong second callback needs the
    // mutex to count itself, and would otherwise be blocked and go unnoticed.
    std::unique_lock lock(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(lock, 15s, [&] { return seen->finished == kCount; }))
        << seen->finished << " of " << kCount << " finished; the first: "
        << seen->bodies.front();
  }
  auto took = std::chrono::steady_clock::now() - begin;
  // One after another, 1000 answers of 200 ms each would take 200 s. Finishing within 5 s needs at
  // least 40 in flight at a time on average.
  EXPECT_LT(took, 5s);
  std::this_thread::sleep_for(50ms);  // a second call would show up here
  std::lock_guard lock(seen->mu);
  for (int i = 0; i < kCount; ++i) {
    auto idx = static_cast<size_t>(i);
    EXPECT_EQ(seen->calls[idx], 1) << i;
    EXPECT_EQ(seen->bodies[idx], "/n/" + std::to_string(i));
  }
}

// More requests than may run at once: the rest wait for a slot, and one
// whose time limit runs out while it waits ends then, as timed out, not
// when a slot comes free.
TEST(HttpConcurrency, ARequestWaitingForASlotEndsByItsOwnTimeLimit) {
  constexpr int kBusy = 300;  // more than the connections open at once
  HttpTestServer server([](const RecordedRequest& r) {
    TestResponse out;
    out.body = r.target;
    if (r.target.starts_with("/busy")) out.delay = 3s;
    return out;
  });
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    int finished = 0;
    int succeeded = 0;
  };
  auto seen = std::make_shared<Seen>();
  for (int i = 0; i < kBusy; ++i) {
    Request req;
    req.url = server.url("/busy/" + std::to_string(i));
    req.timeout = 20s;
    performAsync(std::move(req), [seen](Outcome o) {
      std::lock_guard lock(seen->mu);
      ++seen->finished;
      if (o) ++seen->succeeded;
      seen->cv.notify_all();
    });
  }
  Request late;
  late.url = server.url("/late");
  late.timeout = 300ms;
  auto out = perform(late);
  int busyDoneMeanwhile = 0;
  {
    std::lock_guard lock(seen->mu);
    // Read right after perform() returns, before any assertion. The busy answers take 3 s and the
    // late request gives up after 300 ms, so a count above 0 means it was held until a slot came
    // free.
    busyDoneMeanwhile = seen->finished;
  }
  ASSERT_FALSE(out) << "answered: " << out->body;
  EXPECT_NE(out.error().message.find("Timeout was reached"), std::string::npos)
      << out.error().message;
  EXPECT_EQ(busyDoneMeanwhile, 0) << "the waiting request ended only when a slot came free";
  // Waits for the busy requests as well, those that had to queue included: all 300 must succeed,
  // so the one that timed out while waiting must not have disturbed the queue.
  std::unique_lock lock(seen->mu);
  ASSERT_TRUE(seen->cv.wait_for(lock, 15s, [&] { return seen->finished == kBusy; }))
      << seen->finished << " of " << kBusy << " finished";
  EXPECT_EQ(seen->succeeded, kBusy);
}

TEST(HttpConcurrency, FailuresBeforeSendingAlsoCompleteOnTheEngine) {
  std::promise<std::pair<bool, FailureKind>> seen;
  auto caller = std::this_thread::get_id();
  Request req;
  req.method = "BAD METHOD";
  req.url = "http://127.0.0.1:1/";
  performAsync(std::move(req), [&](Outcome o) {
    // An unexpected success is mapped to Exchange, which differs from the CreateRequest expected
    // below, so it fails the test without a separate flag.
    seen.set_value({std::this_thread::get_id() != caller, o ? FailureKind::Exchange : o.error().kind});
  });
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto [otherThread, kind] = fut.get();
  EXPECT_TRUE(otherThread);
  EXPECT_EQ(kind, FailureKind::CreateRequest);
}

// The relative URL fails without any network traffic, which is a quick way into a callback. There
// perform() would block the very thread that has to complete it, so it must refuse. Looking for
// "event loop" in the message tells that refusal from a plain connection error to port 1.
TEST(HttpConcurrency, PerformInsideACallbackFailsInsteadOfDeadlocking) {
  std::promise<std::string> seen;
  Request req;
  req.url = "/relative";
  performAsync(std::move(req), [&](Outcome) {
    Request inner;
    inner.url = "http://127.0.0.1:1/";
    auto o = perform(inner);
    seen.set_value(o ? "response" : o.error().message);
  });
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_NE(fut.get().find("event loop"), std::string::npos);
}

// A body over the caller's limit ends the exchange as a body that could not
// be read, whether the server announced its length or sent it chunked in
// pieces; a body at the limit is read whole.
TEST(HttpLimits, BodyOverTheLimitIsAReadFailure) {
  HttpTestServer server([](const RecordedRequest& r) {
    TestResponse resp;
    // One byte decides: /big is 65537 bytes against a limit of 65536, and any other target gets
    // exactly 65536.
    resp.body = std::string(r.target == "/big" ? 64 * 1024 + 1 : 64 * 1024, 'b');
    return resp;
  });
  Request req;
  req.maxBodyBytes = 64 * 1024;
  req.url = server.url("/big");
  auto out = perform(req);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, FailureKind::ReadBody);
  EXPECT_NE(out.error().message.find("larger than the limit of 65536 bytes"), std::string::npos)
      << out.error().message;
  ASSERT_TRUE(out.error().partial);
  EXPECT_EQ(out.error().partial->status, 200);

  req.url = server.url("/fits");
  auto fits = perform(req);
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fits->body.size(), 64u * 1024);
}

// Memory running out inside libcurl's callbacks (where a Content-Length
// makes room for the body, or where the body grows) fails that exchange as
// a body that could not be read, "out of memory", instead of throwing
// through libcurl; the engine goes on, and the next exchange is whole.
class AllocationFaultTest : public ::testing::TestWithParam<AllocationFaultForTest> {
 protected:
  // The fault setting belongs to no single request, so it would hit later tests if left on.
  // TearDown runs even when a failed assertion leaves the test early.
  void TearDown() override { SetAllocationFaultForTest(AllocationFaultForTest::None); }
};

TEST_P(AllocationFaultTest, FailsTheExchangeAndTheNextOneWorks) {
  HttpTestServer server([](const RecordedRequest&) {
    TestResponse resp;
    resp.body = std::string(256 * 1024, 'm');
    return resp;
  });
  Request req;
  req.url = server.url("/answer");
  SetAllocationFaultForTest(GetParam());
  auto out = perform(req);
  // Switched off before the assertions, so that neither they nor the second exchange run with the
  // fault in force.
  SetAllocationFaultForTest(AllocationFaultForTest::None);
  ASSERT_FALSE(out) << statusText(out);
  EXPECT_EQ(out.error().kind, FailureKind::ReadBody);
  EXPECT_EQ(out.error().message, "out of memory");
  ASSERT_TRUE(out.error().partial);
  EXPECT_EQ(out.error().partial->body, "");

  // The same request again, now without the fault: all 262144 bytes must arrive, with nothing left
  // over from the failed exchange.
  auto next = perform(req);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->body, std::string(256 * 1024, 'm'));
}

INSTANTIATE_TEST_SUITE_P(Callbacks, AllocationFaultTest,
                         ::testing::Values(AllocationFaultForTest::Header,
                                           AllocationFaultForTest::Body),
                         [](const auto& row) {
                           // Any value other than Header is named "Body". A third value in the
                           // list needs a name of its own here, because GoogleTest requires test
                           // names to be unique.
                           return row.param == AllocationFaultForTest::Header ? "Header" : "Body";
                         });

}  // namespace
}  // namespace tolvane::http
