// Order statistics over samples collected by the load generator. Plain values;
// each thread fills its own and the results are merged after the run.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace fernwick::bench {

// The nearest-rank percentile: the smallest sample that at least p percent of
// the samples do not exceed. Empty input has none. Sorts `samples`.
std::optional<int64_t> percentile(std::vector<int64_t>& samples, double p);

// p50, p99 and max of a set of nanosecond samples, in milliseconds.
struct Distribution {
  std::optional<double> p50Ms, p99Ms, maxMs;
  size_t count = 0;
};
Distribution distribution(std::vector<int64_t>& samplesNs);

// The median of a figure over runs; none for no runs.
std::optional<double> median(std::vector<double> v);
// a[i] / b[i] for every run that has both (b[i] not 0).
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace fernwick::bench
