// A strict reader of the Prometheus text exposition format (version 0.0.4),
// for tests of /metrics: it refuses what a scraper would, and more that a
// well-made page never does (a sample without HELP and TYPE, a family split
// up, a histogram whose buckets do not add up).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace fernwick::test {

using PromLabels = std::map<std::string, std::string>;

struct PromSample {
  std::string name;
  PromLabels labels;
  double value = 0;
};

struct PromFamily {
  std::string name;
  std::string type;  // counter, gauge, histogram, summary or untyped
  std::string help;
  std::vector<PromSample> samples;
};

struct PromText {
  std::map<std::string, PromFamily> families;
  // The value of the sample name{labels}, or nullopt when there is none.
  std::optional<double> value(std::string_view name, const PromLabels& labels = {}) const;
};

// The page, checked: every line well-formed; metric and label names of
// their alphabets; each family's HELP and TYPE before its samples, which are
// contiguous and of its type's names (counters ending in _total); no sample
// twice; a histogram's buckets cumulative, with le increasing and the last
// +Inf, equal to its _count, and a _sum. The error names the line.
Result<PromText> parsePrometheusText(std::string_view text);

}  // namespace fernwick::test
