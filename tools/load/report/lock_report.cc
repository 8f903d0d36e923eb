/*
 * Writes up one lock probe, once as a sentence for people and once as a JSON line. Both functions
 * reduce the login times to a distribution and walk the registrations by index. So writeErrors
 * must have an entry for each one in writeSeconds, empty where the registration was welcomed.
 */
#include "tools/load/report/report.h"

#include <fmt/format.h>

#include <algorithm>

#include "tools/load/report/metrics.h"
#include "tools/load/report/stats.h"

namespace fernwick::bench {

std::string lockProbeText(const LockProbeResult& r) {
  std::vector<int64_t> ns;
  // Seconds become whole nanoseconds for distribution: 0.25 s is 250,000,000.
  for (double sec : r.loginSeconds) ns.push_back(static_cast<int64_t>(sec * 1e9));
  Distribution d = distribution(ns);
  std::string writes;
  for (size_t i = 0; i < r.writeSeconds.size(); ++i) {
    // Two attempts may read: welcomed after 1.20 s; refused after 5.00 s ("database is locked").
    writes += fmt::format("{}{} after {:.2f} s{}", writes.empty() ? "" : "; ",
                          r.writeErrors[i].empty() ? "welcomed" : "refused", r.writeSeconds[i],
                          r.writeErrors[i].empty() ? "" : " (\"" + r.writeErrors[i] + "\")");
  }
  return fmt::format(
      "another writer held the file {:.1f} s: {} logins welcomed, {} failed, p50 {} ms, slowest {} ms; "
      "registrations: {}; afterwards a registration and a login {}",
      r.heldSeconds, r.loginSeconds.size(), r.loginFailures, formatValue("handshake_p50_ms", d.p50Ms),
      formatValue("handshake_max_ms", d.maxMs), writes, r.afterOk ? "worked" : "did not both work");
}

std::string lockProbeJson(const LockProbeResult& r, const std::string& scenario) {
  std::vector<int64_t> ns;
  for (double sec : r.loginSeconds) ns.push_back(static_cast<int64_t>(sec * 1e9));
  Distribution d = distribution(ns);
  int locked = 0;
  std::optional<double> lo, hi;
  std::string texts = "[";
  for (size_t i = 0; i < r.writeSeconds.size(); ++i) {
    // Only this exact text counts as locked; other refusals are still listed in write_errors.
    if (r.writeErrors[i] == "database is locked") ++locked;
    // value_or seeds both bounds with the first time. Without writes they stay empty and print as
    // null.
    lo = std::min(lo.value_or(r.writeSeconds[i]), r.writeSeconds[i]);
    hi = std::max(hi.value_or(r.writeSeconds[i]), r.writeSeconds[i]);
    texts += (i > 0 ? "," : "") + jsonQuote(r.writeErrors[i]);
  }
  std::map<std::string, int64_t> loginErrors;
  for (const auto& e : r.loginErrors) ++loginErrors[e];
  // texts opens the array and the format string closes it, so no writes give []. after_ok goes out
  // as 1 or 0, which numberAt can read back, as it could not a bool.
  return fmt::format(
      "{{\"mode\":\"lock\",\"scenario\":{},\"held_s\":{},\"logins\":{},\"login_failures\":{},"
      "\"login_p50_ms\":{},\"login_max_ms\":{},\"writes\":{},\"writes_locked\":{},\"write_min_s\":{},"
      "\"write_max_s\":{},\"after_ok\":{},\"write_errors\":{}],\"login_errors\":{}}}",
      jsonQuote(scenario), numberJson(r.heldSeconds), r.loginSeconds.size(), r.loginFailures,
      numberJson(d.p50Ms), numberJson(d.maxMs), r.writeSeconds.size(), locked, numberJson(lo), numberJson(hi),
      r.afterOk ? 1 : 0, texts, countsJson(loginErrors));
}

}  // namespace fernwick::bench
