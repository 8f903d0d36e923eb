#include "tools/load/report/report.h"

#include <fmt/format.h>

#include <algorithm>

#include "tools/load/report/metrics.h"

namespace fernwick::bench {

void printTable(std::FILE* out, const std::vector<const Report*>& reports,
                const std::vector<std::string>& names) {
  bool pair = reports.size() == 2;
  std::string head = fmt::format("{:<34}", "figure");
  for (const auto& n : names) head += fmt::format(" {:>14}", n);
  if (pair) head += fmt::format(" {:>14}", names[0] + "/" + names[1]);
  fmt::print(out, "{}\n{}\n", head, std::string(head.size(), '-'));
  for (const auto& m : metrics()) {
    bool any =
        std::any_of(reports.begin(), reports.end(), [&](const Report* r) { return r->values.count(m.key); });
    if (!any) continue;
    std::string line = fmt::format("{:<34}", m.label);
    for (const Report* r : reports) line += fmt::format(" {:>14}", formatValue(m.key, r->get(m.key)));
    if (pair) {
      line += fmt::format(
          " {:>14}", m.ratio ? formatRatio(ratioOf(reports[0]->get(m.key), reports[1]->get(m.key))) : "");
    }
    fmt::print(out, "{}\n", line);
  }
  for (size_t i = 0; i < reports.size(); ++i) {
    const Report* r = reports[i];
    fmt::print(out, "{}: arrivals timed by the {} clock\n", names[i],
               r->info.count("arrival_clock") ? r->info.at("arrival_clock") : "?");
    if (!r->failures.empty()) fmt::print(out, "{}: handshake failures: {}\n", names[i], mapText(r->failures));
    if (!r->drops.empty()) fmt::print(out, "{}: connections lost: {}\n", names[i], mapText(r->drops));
  }
}

}  // namespace fernwick::bench
