/*
 * Reads a metrics page line by line into a map of families and stops at the first rule that is
 * broken. A sample is accepted only once its family has both HELP and TYPE, because the type
 * decides which family a suffixed name belongs to. Rules that need the whole page, such as a
 * family without samples or a histogram's totals, are checked after the last line. A Parser
 * gathers state across the lines and gives its result away at the end, so each one reads a single
 * page.
 */
#include "testing/prometheus_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <set>

namespace fernwick::test {
namespace {

bool isNameStart(char c, bool colons) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colons && c == ':');
}
bool isNameChar(char c, bool colons) { return isNameStart(c, colons) || (c >= '0' && c <= '9'); }

// metric names: [a-zA-Z_:][a-zA-Z0-9_:]*; label names without the colons.
bool validName(std::string_view s, bool colons) {
  // The first character has the narrower alphabet: "a9" passes and "9a" does not.
  if (s.empty() || !isNameStart(s[0], colons)) return false;
  for (char c : s) {
    if (!isNameChar(c, colons)) return false;
  }
  return true;
}

// The whole text must be a number: "1.5x", an empty text and a value too large for a double all
// give nullopt. "+Inf" has to be matched by hand, as from_chars takes no leading plus sign.
std::optional<double> parseValue(std::string_view s) {
  if (s == "+Inf" || s == "Inf") return INFINITY;
  if (s == "-Inf") return -INFINITY;
  if (s == "NaN") return NAN;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The family a sample's name belongs to, given the families' types.
std::string familyOf(const std::string& sample, const std::map<std::string, PromFamily>& families) {
  // A suffix is cut off only when what remains is a declared histogram or summary. With a
  // histogram rtt, rtt_count belongs to rtt; a gauge named queue_count keeps its full name, as no
  // such family queue exists.
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (sample.size() > suffix.size() && sample.ends_with(suffix)) {
      std::string base = sample.substr(0, sample.size() - suffix.size());
      auto it = families.find(base);
      if (it != families.end() && (it->second.type == "histogram" || it->second.type == "summary"))
        return base;
    }
  }
  return sample;
}

class Parser {
 public:
  Result<PromText> run(std::string_view text) {
    // The loop below relies on this check: without a final newline, find would return npos, end +
    // 1 would wrap to 0 and the reading would start over for ever.
    if (!text.empty() && text.back() != '\n') return fail("the last line has no newline");
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      std::string_view line = text.substr(start, end - start);
      ++lineNo_;
      if (Status s = parseLine(line); !s.ok()) return s;
      start = end + 1;
    }
    // Errors found from here on carry the number of the page's last line, not that of the family
    // at fault.
    for (const auto& [name, family] : out_.families) {
      if (family.type.empty() || helped_.count(name) == 0)
        return fail("family " + name + " lacks HELP or TYPE");
      if (family.samples.empty()) return fail("family " + name + " has no samples");
      if (family.type == "histogram") {
        if (Status s = checkHistogram(family); !s.ok()) return s;
      }
    }
    return std::move(out_);
  }

 private:
  Status fail(const std::string& why) const {
    return Status::error(StatusCode::kMalformed, fmt::format("line {}: {}", lineNo_, why));
  }

  Status parseLine(std::string_view line) {
    if (line.empty()) return {};
    if (line[0] == '#') return parseComment(line);
    return parseSample(line);
  }

  Status parseComment(std::string_view line) {
    bool help = line.starts_with("# HELP ");
    bool type = line.starts_with("# TYPE ");
    if (!help && !type) return {};  // any other comment
    std::string_view rest = line.substr(7);
    size_t space = rest.find(' ');
    if (space == std::string_view::npos) return fail("HELP or TYPE without text");
    std::string name(rest.substr(0, space));
    std::string_view what = rest.substr(space + 1);
    if (!validName(name, true)) return fail("bad metric name " + name);
    if (closed_.count(name)) return fail("HELP or TYPE of " + name + " after its samples");
    // HELP and TYPE may come in either order; whichever is first creates the entry.
    PromFamily& family = out_.families[name];
    family.name = name;
    if (help) {
      // A set remembers the HELP lines because a HELP text may be empty, so an empty help field
      // does not prove that none was seen. An empty type does prove it for TYPE, since the known
      // types exclude it.
      if (!helped_.insert(name).second) return fail("second HELP of " + name);
      family.help = std::string(what);
    } else {
      if (!family.type.empty()) return fail("second TYPE of " + name);
      static const std::set<std::string_view> kTypes = {"counter", "gauge", "histogram", "summary",
                                                        "untyped"};
      if (kTypes.count(what) == 0) return fail("unknown type " + std::string(what));
      if (what == "counter" && !name.ends_with("_total"))
        return fail("counter " + name + " not ending in _total");
      family.type = std::string(what);
    }
    return {};
  }

  Status parseSample(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    PromSample sample;
    sample.name = std::string(line.substr(0, i));
    if (!validName(sample.name, true)) return fail("bad metric name " + sample.name);
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        size_t eq = line.find('=', i);
        if (eq == std::string_view::npos) return fail("label without =");
        std::string label(line.substr(i, eq - i));
        if (!validName(label, false)) return fail("bad label name " + label);
        i = eq + 1;
        if (i >= line.size() || line[i] != '"') return fail("label value not quoted");
        std::string value;
        for (++i; i < line.size() && line[i] != '"'; ++i) {
          // An escape takes two characters at once, so the quote in \" joins the value instead of
          // ending it. Labels are stored decoded.
          if (line[i] == '\\') {
            if (++i >= line.size()) return fail("escape at the end of the line");
            char e = line[i];
            if (e == 'n') {
              value.push_back('\n');
            } else if (e == '\\' || e == '"') {
              value.push_back(e);
            } else {
              return fail("bad escape in a label value");
            }
          } else {
            value.push_back(line[i]);
          }
        }
        if (i >= line.size()) return fail("label value not closed");
        ++i;
        if (!sample.labels.emplace(label, value).second) return fail("label " + label + " twice");
        // A comma may also follow the last label: {a="1",} is accepted.
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) return fail("labels not closed");
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') return fail("no value");
    std::string_view rest = line.substr(i + 1);
    std::string_view valueText = rest.substr(0, rest.find(' '));
    auto value = parseValue(valueText);
    if (!value) return fail("bad value " + std::string(valueText));
    sample.value = *value;
    // A timestamp is checked but not kept. For "5 1000" the value text has length 1 and the stamp
    // starts at index 2; "5 " fails, because an empty stamp is no number.
    if (valueText.size() < rest.size()) {
      std::string_view stamp = rest.substr(valueText.size() + 1);
      int64_t ms = 0;
      auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), ms);
      if (ec != std::errc() || end != stamp.data() + stamp.size()) return fail("bad timestamp");
    }

    std::string family = familyOf(sample.name, out_.families);
    auto it = out_.families.find(family);
    if (it == out_.families.end() || it->second.type.empty() || helped_.count(family) == 0) {
      return fail("sample " + sample.name + " before its family's HELP and TYPE");
    }
    // A change of family closes the previous one for good. For samples of a, b, a: the second line
    // closes a, and the third finds a closed and fails.
    if (family != current_) {
      if (!current_.empty()) closed_.insert(current_);
      if (closed_.count(family)) return fail("samples of " + family + " split up");
      current_ = family;
    }
    if (it->second.type == "histogram" && sample.name == family)
      return fail("histogram sample without suffix");
    if (sample.name.ends_with("_bucket") && it->second.type == "histogram" && !sample.labels.count("le")) {
      return fail("bucket without le");
    }
    // Labels come out of the map sorted, so x{b="2",a="1"} and x{a="1",b="2"} share the key
    // x|a=1|b=2 and count as the same sample. The value and the timestamp play no part.
    std::string key = sample.name;
    for (const auto& [k, v] : sample.labels) key += "|" + k + "=" + v;
    if (!seen_.insert(key).second) return fail("sample " + key + " twice");
    it->second.samples.push_back(std::move(sample));
    return {};
  }

  Status checkHistogram(const PromFamily& family) const {
    // Buckets, _sum and _count per label set other than le.
    struct Series {
      std::vector<std::pair<double, double>> buckets;  // le, value, in order
      std::optional<double> sum, count;
    };
    // A histogram may have one set of buckets per combination of its other labels, and each must
    // add up by itself.
    std::map<PromLabels, Series> series;
    for (const PromSample& s : family.samples) {
      PromLabels labels = s.labels;
      if (s.name == family.name + "_bucket") {
        // parseSample has refused buckets without le, so this lookup does not add an empty label.
        auto le = parseValue(labels["le"]);
        if (!le) return fail(family.name + ": bad le " + labels["le"]);
        labels.erase("le");
        series[labels].buckets.emplace_back(*le, s.value);
      } else if (s.name == family.name + "_sum") {
        series[labels].sum = s.value;
      } else {
        // Only _count is left here: familyOf admits no other suffix, and parseSample refuses the
        // bare name.
        series[labels].count = s.value;
      }
    }
    for (const auto& [labels, s] : series) {
      // The optionals tell a missing _sum or _count from one whose value is 0.
      if (s.buckets.empty() || !s.sum || !s.count)
        return fail(family.name + ": buckets, _sum or _count missing");
      for (size_t i = 1; i < s.buckets.size(); ++i) {
        // Written as a negated comparison so that a NaN bound fails too. Buckets 0.1, 1 and +Inf
        // with values 2, 5 and 7 pass when _count is 7; equal neighbouring values are allowed,
        // equal bounds are not.
        if (!(s.buckets[i].first > s.buckets[i - 1].first)) return fail(family.name + ": le not increasing");
        if (s.buckets[i].second < s.buckets[i - 1].second)
          return fail(family.name + ": buckets not cumulative");
      }
      if (!std::isinf(s.buckets.back().first)) return fail(family.name + ": no +Inf bucket");
      if (s.buckets.back().second != *s.count) return fail(family.name + ": +Inf bucket is not _count");
    }
    return {};
  }

  PromText out_;
  std::set<std::string> helped_;
  std::set<std::string> closed_;  // families whose samples have ended
  std::set<std::string> seen_;
  // The family of the latest sample, empty before the first one.
  std::string current_;
  size_t lineNo_ = 0;
};

}  // namespace

// Looks through every family because a sample's name can differ from its family's: rtt_count is
// stored under rtt. The labels must match exactly, not as a subset, and a parsed page has at most
// one match.
std::optional<double> PromText::value(std::string_view name, const PromLabels& labels) const {
  for (const auto& [_, family] : families) {
    for (const PromSample& s : family.samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
  }
  return std::nullopt;
}

Result<PromText> parsePrometheusText(std::string_view text) { return Parser().run(text); }

}  // namespace fernwick::test
