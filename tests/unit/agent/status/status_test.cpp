// The registry and what it renders: /metrics read back by a strict parser,
// the page's content and escaping, /healthz both ways.

#include "agent/status/status.h"

#include <gtest/gtest.h>

#include "agent/status/prometheus_reader.h"

namespace tolvane::status {
namespace {

using namespace std::chrono_literals;
using testing::parsePrometheus;

struct PathCase {
  const char* url;
  const char* path;
};

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }
};

TEST_F(StatusTest, MetricsParseStrictlyAndCarryTheRecordedCounts) {
  std::int64_t depth = 3;
  SetQueue("/var/lib/tolvane/queue.jsonl", [&depth] { return depth; });
  RequestDone("r1", "GET", "http://10.0.0.5:3566/api/status", Outcome::Answered, 200, "", 3ms,
              true);
  RequestDone("r2", "POST", "http://10.0.0.5:3566/api/sale", Outcome::Answered, 500, "", 700ms,
              true);
  RequestDone("r3", "GET", "http://10.0.0.5:3566/x", Outcome::Failed, 0, "request failed: refused",
              40s, false);
  RequestDone("r4", "", "", Outcome::Rejected, 0, "url is required", {}, true);
  AnswerQueued();
  Replayed("r3");
  Connected(true);
  Reconnect();
  Reconnect();
  HeartbeatFailed();
  HealthSent();
  ErrorCounted();

  auto text = RenderMetrics(Capture());
  auto prom = parsePrometheus(text);
  ASSERT_TRUE(prom.errors.empty()) << ::testing::PrintToString(prom.errors) << "\n" << text;

  EXPECT_EQ(prom.value("tolvane_requests_total", {{"outcome", "answered"}}), 2);
  EXPECT_EQ(prom.value("tolvane_requests_total", {{"outcome", "failed"}}), 1);
  EXPECT_EQ(prom.value("tolvane_requests_total", {{"outcome", "rejected"}}), 1);
  // Rejected requests never reached the terminal: no duration for them.
  EXPECT_EQ(prom.value("tolvane_request_duration_seconds_count"), 3);
  EXPECT_EQ(prom.value("tolvane_request_duration_seconds_bucket", {{"le", "0.005"}}), 1);
  EXPECT_EQ(prom.value("tolvane_request_duration_seconds_bucket", {{"le", "1"}}), 2);
  EXPECT_EQ(prom.value("tolvane_request_duration_seconds_bucket", {{"le", "30"}}), 2);
  EXPECT_EQ(prom.value("tolvane_request_duration_seconds_bucket", {{"le", "+Inf"}}), 3);
  EXPECT_NEAR(*prom.value("tolvane_request_duration_seconds_sum"), 40.703, 1e-9);
  EXPECT_EQ(prom.value("tolvane_answers_queued_total"), 1);
  EXPECT_EQ(prom.value("tolvane_answers_replayed_total"), 1);
  EXPECT_EQ(prom.value("tolvane_queue_depth"), 3);
  EXPECT_EQ(prom.value("tolvane_reconnects_total"), 2);
  EXPECT_EQ(prom.value("tolvane_connected"), 1);
  EXPECT_EQ(prom.value("tolvane_heartbeat_failures_total"), 1);
  EXPECT_EQ(prom.value("tolvane_health_reports_sent_total"), 1);
  EXPECT_EQ(prom.value("tolvane_errors_total"), 1);
  EXPECT_EQ(prom.value("tolvane_build_info", {{"version", "1.0.0"}}), 1);
  EXPECT_EQ(prom.families.at("tolvane_request_duration_seconds").type, "histogram");
  EXPECT_EQ(prom.families.at("tolvane_queue_depth").type, "gauge");

  depth = 0;
  Connected(false);
  prom = parsePrometheus(RenderMetrics(Capture()));
  EXPECT_EQ(prom.value("tolvane_queue_depth"), 0);
  EXPECT_EQ(prom.value("tolvane_connected"), 0);
}

// The reader itself must refuse what a scraper refuses, or the test above
// proves nothing.
TEST(PrometheusReaderTest, RefusesMalformedExpositions) {
  const char* bad[] = {
      "x_total 1\n",                                          // no TYPE
      "# HELP x_total h\n# TYPE x_total counter\nx_total 1",  // no final line feed
      "# HELP x h\n# TYPE x counter\nx 1\n",                  // counter without _total
      "# HELP x h\n# TYPE x gauge\nx{a=\"1} 1\n",             // broken label
      "# HELP x h\n# TYPE x gauge\nx one\n",                  // bad value
      "# HELP x h\n# TYPE x gauge\nx 1\nx 2\n",               // duplicate series
      ("# HELP h h\n# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\n"
       "h_sum 1\nh_count 1\n"),  // not cumulative
      "# HELP h h\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n",  // +Inf !=
                                                                                        // count
  };
  for (const char* text : bad) EXPECT_FALSE(parsePrometheus(text).errors.empty()) << text;
  EXPECT_TRUE(parsePrometheus("# HELP x h\n# TYPE x gauge\nx{a=\"q\\\"\"} 1.5e3\n").errors.empty());
}

TEST_F(StatusTest, PageEscapesEverythingAndShowsNoSecrets) {
  SetIdentity("K7Q2XM", "Fish & <Chips>", "Till \"1\"");
  SetTerminalAddress("http://admin:pa55word@192.168.1.50:3566");
  SetQueue("/tmp/q<1>.jsonl", [] { return std::int64_t{2}; });
  RequestDone("r1", "GET", "http://192.168.1.50:3566/api/<script>?token=s3cret&pin=1234",
              Outcome::Answered, 200, "", 12ms, true);
  RequestDone("r2", "POST", "http://192.168.1.50:3566/api/sale", Outcome::Failed, 0,
              "request failed: <refused>", 1500ms, false);
  RequestDone("r3", "GET", "http://192.168.1.50:3566/api/card", Outcome::Failed, 0,
              "request failed: http://clerk:hunter2@192.168.1.50:3566/api/card?cardToken=c4rd "
              "refused",
              3ms, true);
  Connected(true);

  std::string page = RenderPage(Capture());
  for (const char* absent :
       {"<script>", "s3cret", "pin=1234", "pa55word", "admin:", "<Chips>", "q<1>", "hunter2",
        "clerk", "cardToken", "c4rd"})
    EXPECT_EQ(page.find(absent), std::string::npos) << absent;
  for (const char* present :
       {"Fish &amp; &lt;Chips&gt;", "Till &quot;1&quot;", "http://192.168.1.50:3566", "K7Q2XM",
        "/api/&lt;script&gt;</td>", "request failed: &lt;refused&gt;",
        "request failed: http://192.168.1.50:3566/api/card refused",
        "/tmp/q&lt;1&gt;.jsonl", "2 messages", "Connected to the portal since",
        "http-equiv=\"refresh\"", "1.50 s", "12 ms"})
    EXPECT_NE(page.find(present), std::string::npos) << present;
  // Newest first, with how each answer was delivered.
  EXPECT_LT(page.find("/api/card"), page.find("/api/sale"));
  EXPECT_LT(page.find("/api/sale"), page.find("/api/&lt;script"));
  EXPECT_NE(page.find(">queued</td>"), std::string::npos);
  EXPECT_NE(page.find(">live</td>"), std::string::npos);
}

TEST_F(StatusTest, PageSaysWhetherAPortalProxyIsInUse) {
  EXPECT_NE(RenderPage(Capture()).find("<td id=\"portal-proxy\">none (direct)</td>"),
            std::string::npos);
  SetPortalProxy("proxy.shop.lan:3128");
  EXPECT_NE(RenderPage(Capture()).find("<td id=\"portal-proxy\">proxy.shop.lan:3128</td>"),
            std::string::npos);
  SetPortalProxy("[::1]:3128");
  EXPECT_NE(RenderPage(Capture()).find("<td id=\"portal-proxy\">[::1]:3128</td>"),
            std::string::npos);
}

TEST_F(StatusTest, ReplayMarksTheQueuedRequestOnly) {
  RequestDone("a", "GET", "/one", Outcome::Answered, 200, "", 1ms, false);
  RequestDone("b", "GET", "/two", Outcome::Answered, 200, "", 1ms, false);
  Replayed("a");
  Replayed("not-on-the-page");
  auto s = Capture();
  ASSERT_EQ(s.recent.size(), 2u);
  EXPECT_EQ(s.recent[0].requestID, "b");
  EXPECT_EQ(s.recent[0].delivery, Delivery::Queued);
  EXPECT_EQ(s.recent[1].delivery, Delivery::Replayed);
  EXPECT_EQ(s.answersReplayed, 2);
}

// The page shows the path of the URL the request named, read once: a path
// that itself reads as a URL ("//h/x") is not read again.
TEST_F(StatusTest, RecentRequestsShowTheirURLsPath) {
  const PathCase cases[] = {{"http://10.0.0.5:3566//evil/x?k=1", "//evil/x"},
                            {"http://10.0.0.5:3566/a//b", "/a//b"},
                            {"/one?x", "/one"},
                            {"//h/x", "/x"},
                            {"http://h/a%2F/b", "/a%2F/b"}};
  for (const PathCase& c : cases)
    RequestDone(c.url, "GET", c.url, Outcome::Answered, 200, "", 1ms, true);
  auto s = Capture();
  ASSERT_EQ(s.recent.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& shown = s.recent[std::size(cases) - 1 - i];
    EXPECT_EQ(shown.requestID, cases[i].url);
    EXPECT_EQ(shown.path, cases[i].path) << cases[i].url;
  }
}

TEST_F(StatusTest, RingKeepsTheLastHundred) {
  for (int i = 0; i < 150; ++i)
    RequestDone("r" + std::to_string(i), "GET", "/p", Outcome::Answered, 200, "", 1ms, true);
  auto s = Capture();
  ASSERT_EQ(s.recent.size(), kRecentRequests);
  EXPECT_EQ(s.recent.front().requestID, "r149");
  EXPECT_EQ(s.recent.back().requestID, "r50");
  EXPECT_EQ(s.requestsAnswered, 150);
}

TEST_F(StatusTest, HealthFollowsTheConnection) {
  auto before = Capture();
  EXPECT_FALSE(before.connected);
  EXPECT_EQ(RenderHealth(before).rfind("{\"status\":\"disconnected\",\"uptimeSeconds\":", 0), 0u);
  Connected(false);  // nothing lost yet: stays "never connected"
  EXPECT_FALSE(Capture().everConnected);

  Connected(true);
  auto up = Capture();
  EXPECT_TRUE(up.connected);
  EXPECT_EQ(RenderHealth(up).rfind("{\"status\":\"connected\",\"since\":\"", 0), 0u);
  auto since = up.stateSince;
  Connected(true);  // repeats keep the first time
  EXPECT_EQ(Capture().stateSince, since);

  Connected(false);
  auto down = Capture();
  EXPECT_FALSE(down.connected);
  EXPECT_TRUE(down.everConnected);
  EXPECT_NE(RenderPage(down).find("Not connected to the portal since"), std::string::npos);
}

// Answers held in memory only (the queue file cannot be written) make the
// agent degraded, connected or not: /healthz says so with the count, the
// page shows it in red, /metrics has the gauge; at 0 all is as before.
struct HeldCase {
  bool connected;
  std::int64_t held;
  const char* health;  // the start of the /healthz body
};

class HeldInMemoryTest : public StatusTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldInMemoryTest, DegradedWhileAnswersAreHeldInMemoryOnly) {
  const HeldCase& c = GetParam();
  SetQueue("/var/lib/tolvane/queue.jsonl", [] { return std::int64_t{5}; },
           [n = c.held] { return n; });
  Connected(c.connected);
  auto s = Capture();
  EXPECT_EQ(s.queueHeldInMemory, c.held);
  const std::string health = RenderHealth(s);
  EXPECT_EQ(health.rfind(c.health, 0), 0u) << health;
  EXPECT_NE(health.find(",\"queueDepth\":5}"), std::string::npos) << health;
  EXPECT_EQ(Healthy(s), c.connected && c.held == 0);
  auto prom = parsePrometheus(RenderMetrics(s));
  EXPECT_EQ(prom.value("tolvane_queue_held_in_memory"), std::optional<double>(static_cast<double>(c.held)));
  ASSERT_TRUE(prom.families.contains("tolvane_queue_held_in_memory"));
  EXPECT_EQ(prom.families.at("tolvane_queue_held_in_memory").type, "gauge");
  EXPECT_TRUE(prom.errors.empty());
  const std::string page = RenderPage(s);
  const auto row = page.find("<td id=\"queue-held\"><span class=\"state down\">");
  EXPECT_EQ(row != std::string::npos, c.held > 0) << page;
  if (c.held > 0) {
    EXPECT_NE(page.find(std::to_string(c.held) + (c.held == 1 ? " answer not" : " answers not")),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, HeldInMemoryTest,
    ::testing::Values(HeldCase{true, 0, "{\"status\":\"connected\",\"since\":"},
                      HeldCase{false, 0, "{\"status\":\"disconnected\","},
                      HeldCase{true, 1, "{\"status\":\"degraded\",\"connected\":true,\"heldInMemory\":1,"},
                      HeldCase{false, 3, "{\"status\":\"degraded\",\"connected\":false,\"heldInMemory\":3,"}));

class PathOfTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathOfTest, KeepsOnlyThePath) { EXPECT_EQ(PathOf(GetParam().url), GetParam().path); }

INSTANTIATE_TEST_SUITE_P(Urls, PathOfTest,
                         ::testing::Values(PathCase{"http://h:1/a/b?q=1#f", "/a/b"},
                                           PathCase{"http://u:p@h/a", "/a"},
                                           PathCase{"https://h", "/"},
                                           PathCase{"http://h?x=/y", "/"},
                                           PathCase{"/rel/path?x", "/rel/path"}, PathCase{"", "/"},
                                           PathCase{"http://h/a#frag/more", "/a"}));

// Odd URLs, as the portal may name them.
INSTANTIATE_TEST_SUITE_P(
    OddUrls, PathOfTest,
    ::testing::Values(PathCase{"/api/<script>?token=s3cret", "/api/<script>"},
                      PathCase{"/a b/c?d e", "/a b/c"}, PathCase{"/%zz/x?%", "/%zz/x"},
                      PathCase{"http://[::1]:8080/a?b", "/a"}, PathCase{"HTTP://H/A#f", "/A"},
                      PathCase{"http://u:p%40x@h/a", "/a"}, PathCase{"http://h/a%2Fb?x", "/a%2Fb"},
                      PathCase{"a/b?c", "a/b"},
                      // No URL, even with its odd bytes escaped: nothing of it is shown.
                      PathCase{"http://h:x/a?k", "/"}, PathCase{"http://a@b@h/a", "/"}));

struct TextCase {
  const char* text;
  const char* shown;
};

class WithoutURLSecretsTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(WithoutURLSecretsTest, KeepsSchemeHostPortAndPath) {
  EXPECT_EQ(WithoutURLSecrets(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WithoutURLSecretsTest,
    ::testing::Values(
        TextCase{"http://u:p@h:1/x", "http://h:1/x"}, TextCase{"http://h:1/x@y", "http://h:1/x@y"},
        TextCase{"http://a@b@h", "http://h"}, TextCase{"h:1", "h:1"},
        TextCase{"https://h/a/b?token=t#frag", "https://h/a/b"},
        TextCase{"http://h?k=v", "http://h"}, TextCase{"http://u:p@[::1]:9/x", "http://[::1]:9/x"},
        TextCase{"http://u:p@h\\x?k", "http://h\\x"},
        // Inside a failure text, each URL on its own, the words around it kept.
        TextCase{"failed to create request: bad URL \"http://u:pw@h/a?pin=1\" (3)",
                 "failed to create request: bad URL \"http://h/a\" (3)"},
        TextCase{"from http://h/a?x=1 to wss://k@p:8/ws?agentId=A1\nnext",
                 "from http://h/a to wss://p:8/ws\nnext"},
        TextCase{"no URL here: /api?x=1", "no URL here: /api?x=1"}, TextCase{"://x?y", "://x"},
        TextCase{"", ""}));

class TerminalAddressTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TerminalAddressTest, ShowsSchemeHostPortAndPath) {
  EXPECT_EQ(TerminalAddressOf(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, TerminalAddressTest,
    ::testing::Values(TextCase{"http://admin:pa55@192.168.1.50:3566", "http://192.168.1.50:3566"},
                      TextCase{"HTTP://[fe80::1]:3566/pos?k=v#f", "HTTP://[fe80::1]:3566/pos"},
                      TextCase{"http://h", "http://h"},
                      TextCase{"https://u@h:443/base/", "https://h:443/base/"},
                      // No URL: scrubbed as any text is.
                      TextCase{"http://a@b@h/x?y", "http://h/x"},
                      TextCase{"192.168.1.50:3566", "192.168.1.50:3566"}));

TEST(PathOfLimitTest, LongPathsAreCut) {
  EXPECT_LE(PathOf("/" + std::string(5000, 'a')).size(), 210u);
}

}  // namespace
}  // namespace tolvane::status
