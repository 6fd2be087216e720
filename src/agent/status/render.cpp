#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/status/status.h"
#include "platform/url/url.h"

namespace tolvane::status {
namespace {

// In bytes, before the dots: a longer path ends up 203 bytes long.
constexpr size_t kMaxPath = 200;

// Shortest text that reads back as the same double ("0.005", "2.5", "30").
std::string number(double v) {
  char buf[64];
  // Whole numbers in full: "30", not "3e+01".
  if (std::fabs(v) < 1e15 && v == std::trunc(v)) {
    // The cast is exact: below 1e15 each whole double fits a long long. NaN and infinity fail the
    // range test and go to the loop.
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    return buf;
  }
  // Takes the first precision that reads back unchanged: 0.25 gives "0.2" with one digit, which is
  // another number, then "0.25" with two. 17 digits are enough for every finite double.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

// In the machine's time zone, for people reading the page; rfc3339 serves programs. localtime_r
// fills the caller's tm, so threads do not share a buffer.
std::string localTime(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string rfc3339(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The format's literal Z claims UTC, so this must stay gmtime_r. Fractions of a second are
  // dropped.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// "3d 4h", "2h 5m", "5m 3s", "42s".
std::string humanSpan(Duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // The page subtracts wall-clock times, so a clock set back can make a span negative; it then
  // shows as "0s".
  if (secs < 0) secs = 0;
  // Each unit is what the next larger one leaves over. 273900 s is 3 days, 76 % 24 = 4 hours and
  // 4565 % 60 = 5 minutes; only the two largest units are printed, so this reads "3d 4h".
  const long long days = secs / 86400, hours = secs / 3600 % 24, mins = secs / 60 % 60,
                  s = secs % 60;
  char buf[48];
  if (days > 0)
    std::snprintf(buf, sizeof buf, "%lldd %lldh", days, hours);
  else if (hours > 0)
    std::snprintf(buf, sizeof buf, "%lldh %lldm", hours, mins);
  else if (mins > 0)
    std::snprintf(buf, sizeof buf, "%lldm %llds", mins, s);
  else
    std::snprintf(buf, sizeof buf, "%llds", s);
  return buf;
}

// 1500 ms gives "1.50 s", 42.4 ms gives "42 ms", and anything below half a millisecond "0 ms".
std::string millis(Duration d) {
  double ms = std::chrono::duration<double, std::milli>(d).count();
  char buf[32];
  if (ms >= 1000)
    std::snprintf(buf, sizeof buf, "%.2f s", ms / 1000);
  else
    std::snprintf(buf, sizeof buf, "%.0f ms", ms);
  return buf;
}

// Label values escape backslash, double quote and line feed.
std::string labelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Must come once per metric name and before its samples, as the text format requires. The help
// text is not escaped, so it may hold no backslash or line feed.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Labels come ready-made, with quotes and escapes in place: outcome="failed" and value 3 give
// name{outcome="failed"} 3. Empty labels leave out the braces.
void sample(std::string& out, std::string_view name, std::string_view labels, std::string value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

void simple(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            std::int64_t value) {
  family(out, name, type, help);
  sample(out, name, "", std::to_string(value));
}

// The result is finished HTML and must not be escaped again. The dash is written as UTF-8 bytes,
// which relies on the charset the page declares.
std::string orDash(const std::string& s) { return s.empty() ? "\xE2\x80\x94" : HtmlEscape(s); }

// All three texts go in unescaped, so a value from outside must pass through orDash or HtmlEscape
// first.
void row(std::string& out, std::string_view id, std::string_view label, const std::string& html) {
  out += "<tr><th>";
  out += label;
  out += "</th><td id=\"";
  out += id;
  out += "\">";
  out += html;
  out += "</td></tr>\n";
}

}  // namespace

// Both kinds of quote are replaced, so the result also fits inside an attribute value. Apply it
// once only: a second pass would turn "&lt;" into "&amp;lt;".
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string PathOf(std::string_view text) {
  // A portal may name a path with bytes a URL cannot hold: they are shown as
  // written. A text that still is no URL shows as "/".
  auto u = url::ReadLoose(text);
  std::string path = !u || u->path.empty() ? std::string("/") : std::move(u->path);
  if (path.size() > kMaxPath) {
    path.resize(kMaxPath);
    path += "...";
  }
  return path;
}

std::string TerminalAddressOf(std::string_view baseURL) {
  auto u = url::Read(baseURL);
  if (!u || !u->hasAuthority || u->scheme.empty()) return WithoutURLSecrets(baseURL);
  return u->scheme + "://" + u->hostAndPort + u->path;
}

namespace {

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Marks where a URL ends in running text. Commas and brackets do not end one, so those that follow
// a query directly are dropped with it.
bool endsURL(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`';
}

// One URL ("scheme://" up to its end): the authority loses everything up to
// its last '@', the rest loses its query and fragment. This scrubs any text,
// a URL no parser would read included: its secrets must go all the same.
std::string reduceURL(std::string_view url) {
  // The text must contain "://"; WithoutURLSecrets calls this only with a span built around one.
  const size_t start = url.find("://") + 3;
  // A backslash ends the authority too, since some URL parsers, browsers among them, read it as a
  // slash.
  size_t end = url.find_first_of("/?#\\", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // The last '@' counts because a password may contain one itself: "u:p@ss@host" must become
  // "host", not "ss@host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view path = url.substr(end);
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos)
    path = path.substr(0, cut);
  std::string out(url.substr(0, start));
  out += authority;
  out += path;
  return out;
}

}  // namespace

std::string WithoutURLSecrets(std::string_view text) {
  std::string out;
  // Everything before pos has been written to out. The walk back over the scheme stops there, so
  // no character is written twice.
  size_t pos = 0;
  for (;;) {
    const size_t mark = text.find("://", pos);
    if (mark == std::string_view::npos) break;
    size_t begin = mark;
    while (begin > pos && isSchemeChar(text[begin - 1])) --begin;
    size_t end = mark + 3;
    while (end < text.size() && !endsURL(text[end])) ++end;
    out.append(text.substr(pos, begin - pos));
    out += reduceURL(text.substr(begin, end - begin));
    // Lies at least three characters past the mark, so every round moves forward and the loop
    // ends. A second URL inside the query of the first belongs to this span and goes with the
    // query.
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string RenderMetrics(const Snapshot& s) {
  std::string out;
  family(out, "tolvane_requests_total", "counter",
         "Portal requests performed against the POS terminal, by outcome.");
  sample(out, "tolvane_requests_total", "outcome=\"answered\"", std::to_string(s.requestsAnswered));
  sample(out, "tolvane_requests_total", "outcome=\"failed\"", std::to_string(s.requestsFailed));
  sample(out, "tolvane_requests_total", "outcome=\"rejected\"", std::to_string(s.requestsRejected));

  family(out, "tolvane_request_duration_seconds", "histogram",
         "Time the POS terminal took to answer a proxied request.");
  for (size_t i = 0; i < kDurationBucketCount; ++i) {
    std::int64_t n = i < s.durationBuckets.size() ? s.durationBuckets[i] : 0;
    sample(out, "tolvane_request_duration_seconds_bucket",
           "le=\"" + number(kDurationBuckets[i]) + "\"", std::to_string(n));
  }
  sample(out, "tolvane_request_duration_seconds_bucket", "le=\"+Inf\"",
         std::to_string(s.durationCount));
  sample(out, "tolvane_request_duration_seconds_sum", "", number(s.durationSumSeconds));
  sample(out, "tolvane_request_duration_seconds_count", "", std::to_string(s.durationCount));

  simple(out, "tolvane_answers_queued_total", "counter",
         "Request answers put into the offline queue because the portal connection was down.",
         s.answersQueued);
  simple(out, "tolvane_answers_replayed_total", "counter",
         "Queued request answers delivered after a reconnect.", s.answersReplayed);
  simple(out, "tolvane_answers_requeued_total", "counter",
         "Answers written but not acknowledged by the portal's TCP when the connection was "
         "lost, put back into the offline queue.",
         s.answersRequeued);
  simple(out, "tolvane_queue_depth", "gauge", "Messages waiting in the offline queue.",
         s.queueDepth);
  simple(out, "tolvane_queue_held_in_memory", "gauge",
         "Queued messages held in memory only, because writing the queue file fails; a stop or "
         "a crash loses them.",
         s.queueHeldInMemory);
  simple(out, "tolvane_reconnects_total", "counter",
         "Times the portal connection was lost and the agent set out to reconnect.", s.reconnects);
  simple(out, "tolvane_connected", "gauge",
         "1 while the WebSocket connection to the portal is up, else 0.", s.connected ? 1 : 0);
  simple(out, "tolvane_heartbeat_failures_total", "counter",
         "Heartbeats the portal did not accept.", s.heartbeatFailures);
  simple(out, "tolvane_health_reports_sent_total", "counter",
         "Health reports sent over the portal connection.", s.healthSent);
  simple(out, "tolvane_errors_total", "counter",
         "Errors of the kinds the health report counts (failed POS exchanges, bad messages).",
         s.errors);

  family(out, "tolvane_uptime_seconds", "gauge", "Seconds since the agent started.");
  sample(out, "tolvane_uptime_seconds", "",
         number(std::chrono::duration<double>(s.uptime).count()));
  family(out, "tolvane_build_info", "gauge", "The agent's version; always 1.");
  sample(out, "tolvane_build_info", "version=\"" + labelValue(s.version) + "\"", "1");
  return out;
}

bool Healthy(const Snapshot& s) { return s.connected && s.queueHeldInMemory == 0; }

std::string RenderHealth(const Snapshot& s) {
  std::string out = s.connected ? "{\"status\":\"connected\"" : "{\"status\":\"disconnected\"";
  if (s.queueHeldInMemory > 0)
    out = std::string("{\"status\":\"degraded\",\"connected\":") +
          (s.connected ? "true" : "false") +
          ",\"heldInMemory\":" + std::to_string(s.queueHeldInMemory);
  if (s.stateSince != WallTime{}) out += ",\"since\":\"" + rfc3339(s.stateSince) + "\"";
  out += ",\"uptimeSeconds\":" +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s.uptime).count());
  out += ",\"queueDepth\":" + std::to_string(s.queueDepth) + "}\n";
  return out;
}

std::string RenderPage(const Snapshot& s, int refreshSeconds) {
  std::string out;
  out.reserve(16 * 1024);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"" +
      std::to_string(refreshSeconds) +
      "\">\n"
      "<title>Tolvane agent</title>\n"
      "<style>\n"
      "body{font-family:system-ui,sans-serif;margin:1.5em;color:#222;max-width:70em}\n"
      "h1{font-size:1.4em;margin:0 0 .4em}h2{font-size:1.1em;margin:1.4em 0 .4em}\n"
      ".state{display:inline-block;padding:.35em .8em;border-radius:.3em;font-weight:600}\n"
      ".up{background:#d9f2dd;color:#14532d}.down{background:#fbdcdc;color:#7f1d1d}\n"
      "table{border-collapse:collapse}th,td{text-align:left;padding:.2em .8em .2em 0;"
      "vertical-align:top}\n"
      "table.facts th{font-weight:500;color:#555}\n"
      "table.requests{width:100%;font-size:.92em}table.requests thead th{border-bottom:1px solid "
      "#999}\n"
      "table.requests tbody tr:nth-child(odd){background:#f4f4f4}\n"
      ".fail{color:#a00}.queued{color:#a60}.replayed{color:#06a}\n"
      "footer{margin-top:1.5em;color:#777;font-size:.85em}\n"
      "</style>\n</head>\n<body>\n";
  out += "<h1>Tolvane agent <small>v" + HtmlEscape(s.version) + "</small></h1>\n";

  std::string state;
  if (s.connected) {
    state = "<span class=\"state up\" id=\"connection\">Connected to the portal since " +
            localTime(s.stateSince) + " (" + humanSpan(s.now - s.stateSince) + ")</span>";
  } else if (s.everConnected) {
    state = "<span class=\"state down\" id=\"connection\">Not connected to the portal since " +
            localTime(s.stateSince) + " (" + humanSpan(s.now - s.stateSince) + ")</span>";
  } else {
    state = "<span class=\"state down\" id=\"connection\">Not connected to the portal yet</span>";
  }
  out += "<p>" + state + "</p>\n<table class=\"facts\">\n";
  row(out, "agent-code", "Agent code", orDash(s.agentCode));
  row(out, "company", "Company", orDash(s.company));
  row(out, "terminal", "Terminal", orDash(s.terminal));
  row(out, "terminal-address", "Terminal address", orDash(s.terminalAddress));
  row(out, "portal-proxy", "Portal proxy",
      s.portalProxy.empty() ? std::string("none (direct)") : HtmlEscape(s.portalProxy));
  row(out, "uptime", "Uptime", humanSpan(s.uptime));
  row(out, "queue", "Offline queue",
      std::to_string(s.queueDepth) + (s.queueDepth == 1 ? " message" : " messages") +
          (s.queuePath.empty() ? std::string() : " in " + HtmlEscape(s.queuePath)));
  if (s.queueHeldInMemory > 0) {
    row(out, "queue-held", "Held in memory only",
        "<span class=\"state down\">" + std::to_string(s.queueHeldInMemory) +
            (s.queueHeldInMemory == 1 ? " answer" : " answers") +
            " not on disk: writing the queue file fails; a stop or a crash loses them</span>");
  }
  row(out, "reconnects", "Reconnects", std::to_string(s.reconnects));
  row(out, "requests-total", "Requests",
      std::to_string(s.requestsAnswered) + " answered, " + std::to_string(s.requestsFailed) +
          " failed, " + std::to_string(s.requestsRejected) + " rejected");
  row(out, "answers", "Answers",
      std::to_string(s.answersQueued) + " queued, " + std::to_string(s.answersReplayed) +
          " replayed");
  row(out, "heartbeat-failures", "Heartbeat failures", std::to_string(s.heartbeatFailures));
  row(out, "health-reports", "Health reports sent", std::to_string(s.healthSent));
  row(out, "errors", "Errors", std::to_string(s.errors));
  out += "</table>\n";

  out += "<h2>Last " + std::to_string(kRecentRequests) + " requests</h2>\n";
  out +=
      "<table class=\"requests\" id=\"requests\">\n<thead><tr><th>Time</th><th>Method</th>"
      "<th>Path</th><th>Result</th><th>Duration</th><th>Answer</th></tr></thead>\n<tbody>\n";
  if (s.recent.empty()) out += "<tr><td colspan=\"6\">No requests yet.</td></tr>\n";
  for (const RequestRecord& r : s.recent) {
    std::string result = r.outcome == Outcome::Answered
                             ? std::to_string(r.httpStatus)
                             : "<span class=\"fail\">" + HtmlEscape(r.failure) + "</span>";
    std::string delivery(deliveryName(r.delivery));
    out += "<tr><td>" + localTime(r.at) + "</td><td>" + orDash(r.method) + "</td><td>" +
           HtmlEscape(r.path) + "</td><td>" + result + "</td><td>" +
           (r.outcome == Outcome::Rejected ? std::string("\xE2\x80\x94") : millis(r.duration)) +
           "</td><td class=\"" + delivery + "\">" + delivery + "</td></tr>\n";
  }
  out += "</tbody>\n</table>\n";
  out += "<footer>Generated " + localTime(s.now) + ". Reloads every " +
         std::to_string(refreshSeconds) +
         " s. Metrics: <a href=\"/metrics\">/metrics</a>, health: <a "
         "href=\"/healthz\">/healthz</a>.</footer>\n</body>\n</html>\n";
  return out;
}

}  // namespace tolvane::status
