/*
 * Hands the client "request" messages as text, lets it call a loopback HTTP terminal, and checks
 * the answer that arrives at the portal's end of the WebSocket. A table of cases covers how one
 * request and its answer are translated; separate tests cover memory failure, time-out and
 * concurrency. Each test sets the terminal's handler first, then connects, then dispatches,
 * because connecting also takes the client's opening message off the peer, so the next message
 * received is an answer. Answers are compared as exact text, key order and escaping included,
 * except where a failure ends in words from the HTTP layer.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ws_client_fixture.h"

namespace tolvane::wstest {
namespace {

using tolvane::testing::HeaderList;

// Works in place, left to right. from must not be empty: an empty string is found at every
// position, so the loop would not end.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains from is not
  // expanded again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The headers passed here are only the extra ones. The terminal adds Content-Length itself, which
// is why the expected answers contain it although no case lists it.
TestResponse reply(int status, std::string body, HeaderList headers = {}) {
  TestResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Announces 100 bytes but holds only the 11 of the partial JSON text, so the client gets a status
// and headers and then fails while reading the body.
TestResponse cutShort() {
  TestResponse r;
  r.body = R"({"partial":)";
  r.announcedLength = 100;
  return r;
}

// One "request" from the portal, the terminal's answer to it, and what both
// sides must see. In payload, answer and completed, {T} stands for the
// terminal's URL and {R} for a loopback URL that refuses connections; in
// answer {L} is the length of the terminal's body.
struct ProxyCase {
  // Becomes the last part of the test's name, so it must be unique in the table and use only
  // letters, digits and underscores. The cases use designated initializers, which must follow
  // declaration order, so moving a field here breaks them.
  const char* name = "";
  std::string payload{};  // the "payload" member's JSON text; empty: none
  // This default belongs with kOkAnswer; a case that changes one has to change the other.
  TestResponse response = reply(200, "ok");
  std::string answer{};  // the whole answer, or with prefix its start
  bool prefix = false;  // failure texts end in the HTTP layer's own words
  // The client's error count after the exchange. Requests turned down before any HTTP exchange
  // starts leave it at 0, and so do 404 and 500 answers, which are passed on as successes. A
  // refused connection or a body cut short makes it 1.
  std::int64_t errors = 0;
  // With 0 the test ends after checking the count, so the fields below are not looked at.
  size_t sent = 1;  // requests that reached the terminal
  // What the terminal got (when sent): method and target as sent, the body,
  // headers by their exact name, and names that must be missing.
  std::string method = "GET";
  std::string target = "/p";
  // Compared even when left empty, so a case that does not set it checks that no body arrived.
  std::string body{};
  // Each entry must arrive with this value and its name must occur exactly once.
  HeaderList headers = {};
  // A case that sets this replaces the whole list. One that expects a Content-Length therefore
  // repeats the other names it still wants missing, and {} turns the check off.
  std::vector<std::string> absent = {"Content-Type", "Authorization", "Content-Length"};
  // Must equal a whole log message, not a part of it. The arrow in it is spelled as its three
  // UTF-8 bytes. Empty means no check.
  std::string completed = "";  // a log line to expect
};

// More headers than a short list holds, each name twice and out of order:
// answered in name order, with each name's first value.
TestResponse manyHeaders() {
  HeaderList h;
  // Gives 80 entries, X-139 down to X-100 with value "0" and then the same names with "1". An
  // answer that kept the last value, or the order of arrival, would differ from
  // manyHeadersAnswered.
  for (int round = 0; round < 2; ++round)
    for (int i = 39; i >= 0; --i)
      h.push_back({"X-" + std::to_string(100 + i), std::to_string(round)});
  return reply(200, "", std::move(h));
}

// Builds the headers object that manyHeaders must lead to. Content-Length comes first because C
// sorts before X, and starting at 100 gives all numbers three digits, so counting up is also byte
// order.
std::string manyHeadersAnswered() {
  std::string headers = R"({"Content-Length":"0")";
  for (int i = 0; i < 40; ++i) headers += R"(,"X-)" + std::to_string(100 + i) + R"(":"0")";
  return headers + "}";
}

// The complete answer to the default response for request id "q". The members stand in this fixed
// order and are not sorted by name, unlike the keys inside headers.
const std::string kOkAnswer =
    R"({"type":"request_response","requestId":"q","success":true,"payload":{"status":200,"headers":{"Content-Length":"2"},"body":"ok"}})";

// Leaves the error string and the object open. A case expecting the exact text adds the closing
// quote and brace itself; a prefix case leaves them off, since more words follow.
std::string failure(const std::string& text) {
  return R"({"type":"request_response","requestId":"q","success":false,"error":")" + text;
}

// headers and body are inserted as JSON text, so the caller supplies any quotes: "null" yields a
// JSON null, while a text body must come with its own quotation marks.
std::string success(int status, const std::string& headers, const std::string& body) {
  return R"({"type":"request_response","requestId":"q","success":true,"payload":{"status":)" +
         std::to_string(status) + R"(,"headers":)" + headers + R"(,"body":)" + body + "}}";
}

class RequestProxyTest : public WSClientFixture, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(RequestProxyTest, AnswersTheRequest) {
  const ProxyCase& c = GetParam();
  // The response is copied into the handler, which returns it whatever is asked; the request
  // itself is checked afterwards from the terminal's record.
  terminal.setHandler([r = c.response](const RecordedRequest&) { return r; });
  // The port was bound and closed again just before, so connecting to it is refused rather than
  // left to time out.
  std::string refused = "http://127.0.0.1:" + std::to_string(closedPort());
  // Takes its argument by value, so the shared table entry keeps its markers.
  auto fill = [&](std::string s) {
    replaceAll(s, "{T}", terminal.url());
    replaceAll(s, "{R}", refused);
    // Counts the bytes the terminal sends, not those of the reprinted body. In the first case
    // {"b":2,"a":[1,"x<"]} is 20 bytes; the answer carries it sorted and escaped as 25 characters,
    // yet Content-Length stays 20.
    replaceAll(s, "{L}", std::to_string(c.response.body.size()));
    return s;
  };
  connectDirect();
  std::string message = R"({"type":"request","requestId":"q")";
  // An empty payload leaves the member out altogether, which is a different message from one whose
  // payload is null. Both must end in "url is required". The closing brace is added in the
  // dispatch call.
  if (!c.payload.empty()) message += R"(,"payload":)" + fill(c.payload);
  dispatch(message + "}");

  auto got = peer->receive(10s);
  ASSERT_TRUE(got) << logs.dump();
  std::string expected = fill(c.answer);
  // The end of such a text is not fixed, so the checks are the known start, a properly closed
  // string and object, and that no payload was sent along with the error.
  if (c.prefix) {
    EXPECT_TRUE(got->starts_with(expected)) << *got;
    EXPECT_TRUE(got->ends_with("\"}")) << *got;
    EXPECT_EQ(got->find("payload"), std::string::npos) << *got;
  } else {
    EXPECT_EQ(*got, expected);
  }
  // Nothing waits here or at the log checks below, so they rely on the client counting and logging
  // before it sends its answer.
  EXPECT_EQ(client->errorCountForTest(), c.errors);
  EXPECT_TRUE(logged("Received request proxy: q"));
  if (!c.completed.empty()) {
    EXPECT_TRUE(logged(fill(c.completed))) << logs.dump();
  }

  // Has to be an ASSERT: with no recorded request, front() below would be called on an empty list.
  ASSERT_EQ(terminal.requestCount(), c.sent);
  if (c.sent == 0) return;
  const RecordedRequest r = terminal.requests().front();
  EXPECT_EQ(r.method, c.method);
  EXPECT_EQ(r.target, c.target);
  EXPECT_EQ(r.body, c.body);
  // Two checks are needed: the first finds the right value, the second rejects a further copy. For
  // "x-dup", "X-DUP" and "X-Dup" in one payload, exactly one X-Dup with the value "lower" may
  // arrive.
  for (const auto& [name, value] : c.headers) {
    bool found = false;
    for (const auto& [n, v] : r.headers) found = found || (n == name && v == value);
    EXPECT_TRUE(found) << name << ": " << value;
    EXPECT_EQ(r.headerCount(name), 1u) << name;
  }
  for (const auto& name : c.absent) EXPECT_EQ(r.headerCount(name), 0u) << name;
}

INSTANTIATE_TEST_SUITE_P(
    WSClient, RequestProxyTest,
    ::testing::Values(
        // What goes to the terminal.
        ProxyCase{.name = "DefaultMethodAndJsonAnswer",
                  .payload = R"({"url":"{T}/api/items?x=1"})",
                  .response = reply(200, R"({"b":2,"a":[1,"x<"]})",
                                     {{"Content-Type", "application/json"}}),
                  .answer = success(200, R"({"Content-Length":"{L}","Content-Type":"application/json"})",
                                    R"({"a":[1,"x\u003c"],"b":2})"),
                  .target = "/api/items?x=1",
                  .completed = "Request proxy completed: GET {T}/api/items?x=1 \xE2\x86\x92 200"},
        ProxyCase{.name = "LowerCaseMethodUnchanged",
                  .payload = R"({"method":"get","url":"{T}/p"})",
                  .answer = kOkAnswer,
                  .method = "get",
                  .completed = "Request proxy completed: get {T}/p \xE2\x86\x92 200"},
        ProxyCase{.name = "KeyInCapitals",
                  .payload = R"({"URL":"{T}/p","Method":"DELETE"})",
                  .answer = kOkAnswer,
                  .method = "DELETE"},
        ProxyCase{.name = "StringBodyAsJsonLiteral",
                  .payload = R"({"method":"POST","url":"{T}/p","body":"abc"})",
                  .answer = kOkAnswer,
                  .method = "POST",
                  .body = R"("abc")",
                  .headers = {{"Content-Length", "5"}},
                  .absent = {"Content-Type", "Authorization"}},
        ProxyCase{.name = "EmptyStringBody",
                  .payload = R"({"method":"POST","url":"{T}/p","body":""})",
                  .answer = kOkAnswer,
                  .method = "POST",
                  .body = R"("")",
                  .headers = {{"Content-Length", "2"}},
                  .absent = {"Content-Type"}},
        ProxyCase{.name = "ObjectBodySortedCompactEscapedWithoutContentType",
                  .payload = R"({"method":"PUT","url":"{T}/p","body":{"b":1.0,"a":"<&>","c":{"z":null,"y":[true]}}})",
                  .answer = kOkAnswer,
                  .method = "PUT",
                  .body = R"({"a":"\u003c\u0026\u003e","b":1,"c":{"y":[true],"z":null}})",
                  .absent = {"Content-Type"}},
        ProxyCase{.name = "NumberBody",
                  .payload = R"({"method":"POST","url":"{T}/p","body":2.50})",
                  .answer = kOkAnswer,
                  .method = "POST",
                  .body = "2.5",
                  .absent = {"Content-Type"}},
        ProxyCase{.name = "NullBodySendsNoBody",
                  .payload = R"({"method":"POST","url":"{T}/p","body":null})",
                  .answer = kOkAnswer,
                  .method = "POST",
                  .absent = {"Content-Type", "Content-Length"}},
        ProxyCase{.name = "ContentTypeWithoutBody",
                  .payload = R"({"url":"{T}/p","contentType":"text/plain"})",
                  .answer = kOkAnswer,
                  .headers = {{"Content-Type", "text/plain"}},
                  .absent = {"Content-Length"}},
        ProxyCase{.name = "ContentTypeWithBody",
                  .payload = R"({"method":"POST","url":"{T}/p","contentType":"application/json","body":{"k":"v"}})",
                  .answer = kOkAnswer,
                  .method = "POST",
                  .body = R"({"k":"v"})",
                  .headers = {{"Content-Type", "application/json"}},
                  .absent = {}},
        ProxyCase{.name = "HeaderEntryWinsOverContentType",
                  .payload = R"({"method":"POST","url":"{T}/p","headers":{"content-type":"application/xml"},"contentType":"application/json","body":"<a/>"})",
                  .answer = kOkAnswer,
                  .method = "POST",
                  .body = R"("\u003ca/\u003e")",
                  .headers = {{"Content-Type", "application/xml"}},
                  .absent = {}},
        ProxyCase{.name = "HeaderNamesCanonical",
                  .payload = R"({"url":"{T}/p","headers":{"x-trace-id":"t1","AUTHORIZATION":"Basic eA==","x-FOO-bar":"v"}})",
                  .answer = kOkAnswer,
                  .headers = {{"X-Trace-Id", "t1"}, {"Authorization", "Basic eA=="}, {"X-Foo-Bar", "v"}},
                  .absent = {"Content-Type"}},
        // The payload's names in byte order: "X-DUP", "X-Dup", "x-dup"; the
        // last of one canonical name wins.
        ProxyCase{.name = "SameNameInOtherCasesLastWins",
                  .payload = R"({"url":"{T}/p","headers":{"x-dup":"lower","Accept":"a/b","X-DUP":"upper","X-Dup":"mixed","b":"1","A":"2"}})",
                  .answer = kOkAnswer,
                  .headers = {{"X-Dup", "lower"}, {"Accept", "a/b"}, {"B", "1"}, {"A", "2"}},
                  .absent = {"Content-Type"}},
        // What the terminal answers.
        ProxyCase{.name = "NotFoundIsSuccess",
                  .payload = R"({"url":"{T}/p"})",
                  .response = reply(404, "not found"),
                  .answer = success(404, R"({"Content-Length":"9"})", R"("not found")"),
                  .completed = "Request proxy completed: GET {T}/p \xE2\x86\x92 404"},
        ProxyCase{.name = "ServerErrorWithJson",
                  .payload = R"({"url":"{T}/p"})",
                  .response = reply(500, R"({"error":"x"})"),
                  .answer = success(500, R"({"Content-Length":"13"})", R"({"error":"x"})")},
        ProxyCase{.name = "EmptyBodyIsEmptyString",
                  .payload = R"({"url":"{T}/p"})",
                  .response = reply(200, ""),
                  .answer = success(200, R"({"Content-Length":"0"})", R"("")")},
        ProxyCase{.name = "JsonNullBody",
                  .payload = R"({"url":"{T}/p"})",
                  .response = reply(200, "null"),
                  .answer = success(200, R"({"Content-Length":"4"})", "null")},
        ProxyCase{.name = "JsonStringBody",
                  .payload = R"({"url":"{T}/p"})",
                  .response = reply(200, R"("abc")"),
                  .answer = success(200, R"({"Content-Length":"5"})", R"("abc")")},
        ProxyCase{.name = "BareTextBody",
                  .payload = R"({"url":"{T}/p"})",
                  .response = reply(200, "abc"),
                  .answer = success(200, R"({"Content-Length":"3"})", R"("abc")")},
        ProxyCase{.name = "JsonFollowedByText",
                  .payload = R"({"url":"{T}/p"})",
                  .response = reply(200, "{} x"),
                  .answer = success(200, R"({"Content-Length":"4"})", R"("{} x")")},
        ProxyCase{.name = "InvalidUtf8Replaced",
                  .payload = R"({"url":"{T}/p"})",
                  .response = reply(200, "<p>a\xff" "b</p>", {{"Content-Type", "text/html"}}),
                  .answer = success(200, R"({"Content-Length":"10","Content-Type":"text/html"})",
                                    R"("\u003cp\u003ea\ufffdb\u003c/p\u003e")")},
        ProxyCase{.name = "RepeatedSetCookieKeepsTheFirst",
                  .payload = R"({"url":"{T}/p"})",
                  .response = reply(200, "", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}),
                  .answer = success(200, R"({"Content-Length":"0","Set-Cookie":"a=1"})", R"("")")},
        ProxyCase{.name = "AnswerHeadersByNameFirstOfEach",
                  .payload = R"({"url":"{T}/p"})",
                  .response = reply(200, "", {{"X-B", "1"}, {"Content-Type", "text/plain"}, {"X-A", "2"},
                                              {"X-B", "3"}, {"Date", "d"}, {"X-A", "4"}}),
                  .answer = success(200, R"({"Content-Length":"0","Content-Type":"text/plain","Date":"d","X-A":"2","X-B":"1"})", R"("")")},
        ProxyCase{.name = "ManyAnswerHeaders",
                  .payload = R"({"url":"{T}/p"})",
                  .response = manyHeaders(),
                  .answer = success(200, manyHeadersAnswered(), R"("")")},
        // Failures.
        ProxyCase{.name = "StringPayload",
                  .payload = R"("{T}/p")",
                  .answer = failure("invalid payload format\"}"),
                  .sent = 0},
        ProxyCase{.name = "NumberHeaderValue",
                  .payload = R"({"url":"{T}/p","headers":{"X-N":5}})",
                  .answer = failure("invalid payload format\"}"),
                  .sent = 0},
        ProxyCase{.name = "NoPayload", .payload = "", .answer = failure("url is required\"}"), .sent = 0},
        ProxyCase{.name = "NullPayload",
                  .payload = "null",
                  .answer = failure("url is required\"}"),
                  .sent = 0},
        ProxyCase{.name = "EmptyURL",
                  .payload = R"({"method":"GET","url":""})",
                  .answer = failure("url is required\"}"),
                  .sent = 0},
        ProxyCase{.name = "MethodWithSpace",
                  .payload = R"({"method":"GE T","url":"{T}/p"})",
                  .answer = failure("failed to create request: "),
                  .prefix = true,
                  .sent = 0},
        ProxyCase{.name = "RelativeURL",
                  .payload = R"({"url":"/api/status"})",
                  .answer = failure("request failed: "),
                  .prefix = true,
                  .errors = 1,
                  .sent = 0},
        ProxyCase{.name = "RefusedPort",
                  .payload = R"({"url":"{R}/p"})",
                  .answer = failure("request failed: "),
                  .prefix = true,
                  .errors = 1,
                  .sent = 0},
        ProxyCase{.name = "BodyCutShort",
                  .payload = R"({"url":"{T}/p"})",
                  .response = cutShort(),
                  .answer = failure("failed to read response: "),
                  .prefix = true,
                  .errors = 1}),
    [](const auto& row) { return std::string(row.param.name); });

// Memory running out while the terminal's answer is read (the room made
// for its announced length, or the body growing) answers the request with a
// failure and counts an error; the next request is answered whole.
class OutOfMemoryTest : public WSClientFixture,
                        public ::testing::WithParamInterface<http::AllocationFaultForTest> {
 protected:
  // Clears the fault even when an ASSERT has ended the test early, since the setting lives outside
  // the fixture and would carry over into later tests. The base version must still run: it stops
  // the client and removes the directory.
  void TearDown() override {
    http::SetAllocationFaultForTest(http::AllocationFaultForTest::None);
    WSClientFixture::TearDown();
  }
};

TEST_P(OutOfMemoryTest, AnswersWithAFailureAndTheNextRequestWorks) {
  terminal.setHandler([](const RecordedRequest&) { return reply(200, "ok"); });
  // Connects before the fault is set, so that it is in force only for the exchange under test.
  connectDirect();
  http::SetAllocationFaultForTest(GetParam());
  dispatch(R"({"type":"request","requestId":"q","payload":{"url":")" + terminal.url("/p") +
           R"("}})");
  auto got = peer->receive(kWait);
  // Cleared before anything is asserted, so the second request below runs without it.
  http::SetAllocationFaultForTest(http::AllocationFaultForTest::None);
  ASSERT_TRUE(got);
  // This failure text is fixed to its end, so it is compared whole.
  EXPECT_EQ(*got,
            R"({"type":"request_response","requestId":"q","success":false,"error":"failed to read response: out of memory"})");
  EXPECT_EQ(client->errorCountForTest(), 1);

  // Uses the id "q" again so that the answer can be compared with kOkAnswer; an id that has
  // already been answered must be served like a new one.
  dispatch(R"({"type":"request","requestId":"q","payload":{"url":")" + terminal.url("/p") +
           R"("}})");
  auto next = peer->receive(kWait);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, kOkAnswer);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, OutOfMemoryTest,
                         ::testing::Values(http::AllocationFaultForTest::Header,
                                           http::AllocationFaultForTest::Body),
                         [](const auto& row) {
                           // Every value other than Header is named "Body", so a third fault in
                           // the list would need its own name here, as test names must be unique.
                           return row.param == http::AllocationFaultForTest::Header ? "Header"
                                                                                    : "Body";
                         });

TEST_F(WSClientFixture, RequestTimeOutIsAFailedExchange) {
  terminal.setHandler([](const RecordedRequest&) {
    TestResponse r;
    r.action = TestResponse::Action::Hang;
    return r;
  });
  // Must come before connectDirect, which creates a client with the default 5 s time-out only if
  // there is none yet.
  makeClient(portal.url(), 500ms);
  connectDirect();
  auto start = Clock::now();
  dispatch(R"({"type":"request","requestId":"t","payload":{"url":")" + terminal.url("/hang") +
           R"("}})");
  auto got = peer->receive(kWait);
  auto took = Clock::now() - start;
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->starts_with(
      R"({"type":"request_response","requestId":"t","success":false,"error":"request failed: )"))
      << *got;
  EXPECT_EQ(client->errorCountForTest(), 1);
  // The lower bound leaves 50 ms of slack under the 500 ms time-out and shows that the client
  // really waited. The upper bound lies below the default 5 s, so a client that ignored the
  // configured value would fail.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
}

TEST_F(WSClientFixture, SlowRequestsRunAtTheSameTime) {
  terminal.setHandler([](const RecordedRequest& r) {
    TestResponse out;
    // Echoing the target ties each answer to its own request: a body delivered under the other id
    // would show up in the comparison below.
    out.body = r.target;
    out.delay = 1s;
    return out;
  });
  connectDirect();
  auto start = Clock::now();
  for (const char* id : {"s1", "s2"})
    dispatch(std::string(R"({"type":"request","requestId":")") + id + R"(","payload":{"url":")" +
             terminal.url(std::string("/") + id) + R"("}})");
  // The two answers may arrive in either order, so they are gathered in a set. The same answer
  // received twice would leave one element and fail the comparison.
  std::set<std::string> answers;
  for (int i = 0; i < 2; ++i) {
    auto got = peer->receive(kWait);
    ASSERT_TRUE(got);
    answers.insert(*got);
  }
  auto took = Clock::now() - start;
  EXPECT_GE(took, 1s);
  // One after the other, the two delays of 1 s would take at least 2 s, so staying under 1.8 s
  // shows that they overlapped. The lower bound confirms that the delay took effect.
  EXPECT_LT(took, 1800ms) << "the second request waited for the first";
  EXPECT_EQ(answers,
            (std::set<std::string>{
                R"({"type":"request_response","requestId":"s1","success":true,"payload":{"status":200,"headers":{"Content-Length":"3"},"body":"/s1"}})",
                R"({"type":"request_response","requestId":"s2","success":true,"payload":{"status":200,"headers":{"Content-Length":"3"},"body":"/s2"}})"}));
}

TEST_F(WSClientFixture, AThousandConcurrentRequestsAreEachAnsweredOnce) {
  constexpr int kRequests = 1000;
  terminal.setHandler([](const RecordedRequest& r) {
    TestResponse out;
    // Drops the leading slash, so a request for "/r7" is answered with "r7", the same text as its
    // id.
    out.body = r.target.substr(1);
    // Run one by one, 1000 requests would need 200 s, far beyond the 30 s allowed below.
    out.delay = 200ms;
    return out;
  });
  connectDirect();
  auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    std::string id = "r" + std::to_string(i);
    dispatch(R"({"type":"request","requestId":")" + id + R"(","payload":{"url":")" +
             terminal.url("/" + id) + R"("}})");
  }
  std::set<std::string> ids;
  for (int i = 0; i < kRequests; ++i) {
    auto got = peer->receive(30s);
    ASSERT_TRUE(got) << "after " << i << " answers";
    auto v = parseJson(*got);
    // Answers come in no fixed order, so the id is read from the message and the full expected
    // text is rebuilt from it. For r7 the Content-Length is 2, for r999 it is 4.
    std::string id = v.find("requestId")->asString();
    EXPECT_TRUE(ids.insert(id).second) << "answered twice: " << id;
    EXPECT_EQ(*got, R"({"type":"request_response","requestId":")" + id +
                        R"(","success":true,"payload":{"status":200,"headers":{"Content-Length":")" +
                        std::to_string(id.size()) + R"("},"body":")" + id + R"("}})");
  }
  // Each receive above may wait 30 s on its own; this bounds the whole run.
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kRequests));
  EXPECT_EQ(terminal.requestCount(), static_cast<size_t>(kRequests));
  // The loop stops after 1000 answers, so a surplus one would go unnoticed without this short
  // extra wait.
  EXPECT_FALSE(peer->receive(200ms)) << "an extra answer";
  EXPECT_EQ(client->errorCountForTest(), 0);
}

}  // namespace
}  // namespace tolvane::wstest
