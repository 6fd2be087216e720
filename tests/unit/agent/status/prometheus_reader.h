/*
 * Reads a metrics page line by line into families of samples, collecting complaints as it goes
 * instead of stopping at the first. parsePrometheus drives the work: HELP and TYPE lines set up a
 * family, familyOf assigns each later sample to one, and parsePromValue converts the numbers.
 * Metadata therefore has to come before its samples. Histograms are checked after the last line,
 * once their series are complete, and those complaints carry the family name instead of a line
 * number. Callers check errors first, then look up samples through find or value.
 */
#pragma once
// A strict reader of the Prometheus text exposition format (0.0.4), so the
// tests check /metrics the way a scraper would read it, not by substring.
// Anything it does not accept is reported with the line number.

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tolvane::status::testing {

// Label values keep their escapes as written: \n stays a backslash and an n, so lookups must use
// the escaped form.
struct PromSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// An empty type or help doubles as "not seen yet"; the duplicate and missing checks in
// parsePrometheus depend on that.
struct PromFamily {
  std::string name, type, help;
  std::vector<PromSample> samples;
};

// families is filled even when errors is not empty, so finding a sample does not prove that the
// page was well formed.
struct PromParse {
  std::map<std::string, PromFamily> families;
  std::vector<std::string> errors;

  // Labels must match as a whole set, so the default finds only a sample without labels. The
  // pointer refers into families and lasts only as long as this object and its sample vectors stay
  // unchanged.
  const PromSample* find(const std::string& name,
                         const std::map<std::string, std::string>& labels = {}) const {
    for (const auto& [_, f] : families)
      for (const auto& s : f.samples)
        if (s.name == name && s.labels == labels) return &s;
    return nullptr;
  }
  std::optional<double> value(const std::string& name,
                              const std::map<std::string, std::string>& labels = {}) const {
    const PromSample* s = find(name, labels);
    return s ? std::optional<double>(s->value) : std::nullopt;
  }
};

inline std::optional<double> parsePromValue(const std::string& text) {
  if (text == "+Inf") return INFINITY;
  if (text == "-Inf") return -INFINITY;
  if (text == "NaN") return NAN;
  // The pattern is checked before strtod because strtod alone would also take hex, "inf", leading
  // blanks or a number followed by junk.
  static const std::regex number(R"([-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?)");
  if (!std::regex_match(text, number)) return std::nullopt;
  return std::strtod(text.c_str(), nullptr);
}

// The family a sample belongs to: histogram samples carry a suffix.
inline std::string familyOf(const std::string& sample,
                            const std::map<std::string, PromFamily>& fams) {
  // The suffix is stripped only when the shorter name is already known as a histogram. With
  // histogram "lat" declared, "lat_count" belongs to "lat"; a gauge called "queue_count" keeps its
  // full name.
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    std::string s(suffix);
    if (sample.size() > s.size() && sample.compare(sample.size() - s.size(), s.size(), s) == 0) {
      std::string base = sample.substr(0, sample.size() - s.size());
      auto it = fams.find(base);
      if (it != fams.end() && it->second.type == "histogram") return base;
    }
  }
  return sample;
}

inline PromParse parsePrometheus(const std::string& text) {
  PromParse out;
  auto err = [&](int line, const std::string& what) {
    out.errors.push_back("line " + std::to_string(line) + ": " + what);
  };
  if (text.empty() || text.back() != '\n') err(0, "text must end with a line feed");
  static const std::regex nameRe(R"([a-zA-Z_:][a-zA-Z0-9_:]*)");
  static const std::regex helpRe(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*))");
  static const std::regex typeRe(
      R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
  static const std::regex sampleRe(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+))");
  // Matches one name="value" pair plus the comma or end after it. Inside the value a backslash may
  // only introduce \\, \" or \n.
  static const std::regex labelRe(R"(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)\"(,|$))");

  std::set<std::string> seenSeries, closedFamilies;
  std::string current;  // family whose samples are being read
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    std::smatch m;
    if (line.empty()) {
      err(n, "empty line");
      continue;
    }
    // Other lines starting with # are plain comments and are skipped without complaint.
    if (line.starts_with("#")) {
      if (std::regex_match(line, m, helpRe)) {
        // The lookup creates the family if needed, so HELP and TYPE may come in either order, as
        // long as both precede the samples.
        auto& f = out.families[m[1]];
        if (!f.help.empty()) err(n, "second HELP for " + m[1].str());
        if (!f.samples.empty()) err(n, "HELP after samples of " + m[1].str());
        f.name = m[1];
        f.help = m[2];
      } else if (std::regex_match(line, m, typeRe)) {
        auto& f = out.families[m[1]];
        if (!f.type.empty()) err(n, "second TYPE for " + m[1].str());
        if (!f.samples.empty()) err(n, "TYPE after samples of " + m[1].str());
        f.name = m[1];
        f.type = m[2];
      } else if (line.starts_with("# HELP") || line.starts_with("# TYPE")) {
        err(n, "malformed HELP/TYPE: " + line);
      }
      continue;
    }
    if (!std::regex_match(line, m, sampleRe)) {
      err(n, "malformed sample: " + line);
      continue;
    }
    PromSample s;
    s.name = m[1];
    std::string labels = m[3];
    // Takes one pair off the front per pass: a="1",b="2" leaves b="2", then nothing. The position
    // check is needed because regex_search would otherwise skip over junk to a later pair.
    while (!labels.empty()) {
      std::smatch lm;
      if (!std::regex_search(labels, lm, labelRe) || lm.position(0) != 0) {
        err(n, "malformed labels: " + m[3].str());
        break;
      }
      if (!s.labels.emplace(lm[1], lm[2]).second) err(n, "repeated label " + lm[1].str());
      labels = lm.suffix();
    }
    auto v = parsePromValue(m[4]);
    if (!v) err(n, "bad value " + m[4].str());
    // A sample with an unreadable value is reported but kept as 0, so the checks below still run
    // on it.
    s.value = v.value_or(0);

    std::string fam = familyOf(s.name, out.families);
    auto it = out.families.find(fam);
    // A family created by HELP alone exists with an empty type, hence both tests. The sample is
    // dropped here, so find will not return it.
    if (it == out.families.end() || it->second.type.empty()) {
      err(n, "sample without TYPE: " + s.name);
      continue;
    }
    if (it->second.help.empty()) err(n, "sample without HELP: " + s.name);
    // A family is closed once samples of another one begin. For the order a, b, a the third sample
    // finds a closed and is reported.
    if (fam != current) {
      if (closedFamilies.count(fam)) err(n, "samples of " + fam + " are not together");
      if (!current.empty()) closedFamilies.insert(current);
      current = fam;
    }
    // The map iterates in label-name order, so x{b="2",a="1"} and x{a="1",b="2"} both give the key
    // x|a=1|b=2 and count as duplicates.
    std::string key = s.name;
    for (const auto& [k, val] : s.labels) key += "|" + k + "=" + val;
    if (!seenSeries.insert(key).second) err(n, "duplicate series " + key);
    if (it->second.type == "counter" && !s.name.ends_with("_total"))
      err(n, "counter without _total: " + s.name);
    it->second.samples.push_back(std::move(s));
  }

  // Histograms: ascending le, cumulative, +Inf equal to _count, a _sum.
  for (const auto& [name, f] : out.families) {
    if (f.type != "histogram") continue;
    // Starting from minus infinity lets any finite first bound pass. Bounds 0.1, 1, +Inf with
    // counts 2, 5, 5 are accepted; a last count of 4 would not be cumulative.
    double lastLe = -INFINITY, lastCount = 0;
    std::optional<double> inf, count, sum;
    for (const auto& s : f.samples) {
      if (s.name == name + "_bucket") {
        auto le = s.labels.find("le");
        if (le == s.labels.end()) {
          out.errors.push_back(name + ": bucket without le");
          continue;
        }
        double bound = parsePromValue(le->second).value_or(NAN);
        // Written as a negated comparison so that an unreadable le, turned into NaN, is reported
        // too; bound <= lastLe would be false for NaN and let it through.
        if (!(bound > lastLe)) out.errors.push_back(name + ": le not ascending at " + le->second);
        if (s.value < lastCount)
          out.errors.push_back(name + ": buckets not cumulative at " + le->second);
        lastLe = bound;
        lastCount = s.value;
        if (std::isinf(bound)) inf = s.value;
      } else if (s.name == name + "_count") {
        count = s.value;
      } else if (s.name == name + "_sum") {
        sum = s.value;
      }
    }
    if (!inf) out.errors.push_back(name + ": no +Inf bucket");
    if (!count || !sum) out.errors.push_back(name + ": _count or _sum missing");
    // Compared only when both are present, since an absent one has already been reported above.
    if (inf && count && *inf != *count)
      out.errors.push_back(name + ": +Inf bucket differs from _count");
  }
  return out;
}

}  // namespace tolvane::status::testing
