/*
 * Computes percentiles, medians and ratios over lists held in memory. percentile sorts the
 * caller's vector in place and distribution calls it three times on the same one, while median
 * works on a copy. Empty input gives none instead of a number.
 */
#include "tools/load/report/stats.h"

#include <algorithm>
#include <cmath>

namespace fernwick::bench {

std::optional<int64_t> percentile(std::vector<int64_t>& samples, double p) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  // The small allowance keeps 99.9% of 1000 at rank 999 despite rounding.
  double rank = std::ceil(p / 100.0 * static_cast<double>(samples.size()) - 1e-9);
  // Rank 1 is index 0: the 50th percentile of 3 samples has rank ceil(1.5) = 2, so index 1. A rank
  // below 1, as for p = 0, must not reach the subtraction, which would wrap round.
  size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return samples[std::min(index, samples.size() - 1)];
}

Distribution distribution(std::vector<int64_t>& samplesNs) {
  Distribution d;
  d.count = samplesNs.size();
  auto ms = [](std::optional<int64_t> ns) -> std::optional<double> {
    if (!ns) return std::nullopt;
    return static_cast<double>(*ns) / 1e6;
  };
  d.p50Ms = ms(percentile(samplesNs, 50));
  d.p99Ms = ms(percentile(samplesNs, 99));
  d.maxMs = ms(percentile(samplesNs, 100));
  return d;
}

std::optional<double> median(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// a[i] / b[i] for every run that has both.
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  // Entries are paired by position, so both lists must hold their runs in the same order; a zero
  // divisor drops its pair.
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (b[i] != 0) out.push_back(a[i] / b[i]);
  }
  return out;
}

}  // namespace fernwick::bench
