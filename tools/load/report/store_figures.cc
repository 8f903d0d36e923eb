/*
 * Gathers the store's figures out of JSON records of load runs and writes them up as markdown.
 * storeFigures sorts the records by mode and scenario into lists with one entry per reported
 * value, and the writers take medians of those lists or of ratios between two of them.
 * storeParagraphs tells one store in words, storesTable sets two stores beside each other with
 * their targets, and beforeAfterMarkdown sets two groups of runs side by side. Texts such as
 * scenario names are not collected in lists: the last record that sets one supplies it.
 */
#include "tools/load/report/store_figures.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "tools/load/report/metrics.h"
#include "tools/load/report/report.h"
#include "tools/load/report/stats.h"

namespace fernwick::bench {
namespace {

// The sentence needs the held time, the logins and the registrations tried; without one of them it
// is empty and the caller leaves the paragraph out. The other figures fall back: a missing count
// reads as 0, a missing time as a dash, and a missing after_ok as not having worked.
std::string lockSentence(const StoreFigures& f) {
  auto held = median(f.lockHeld), logins = median(f.lockLogins), failed = median(f.lockLoginFailures),
       slowest = median(f.lockLoginMaxMs), writes = median(f.lockWrites), locked = median(f.lockWritesLocked),
       lo = median(f.lockWriteMinS), hi = median(f.lockWriteMaxS), after = median(f.lockAfterOk);
  if (!held || !logins || !writes) return "";
  return fmt::format(
      "Another process writing for {:.1f} s (a write transaction it holds open, readers allowed): {:.0f} "
      "logins during it, {:.0f} failed, the slowest **{} ms**; of {:.0f} registrations made during it "
      "{:.0f} failed with \"database is locked\" after **{} to {} s**; afterwards a registration and a "
      "login {}.\n",
      *held, *logins, failed.value_or(0), slowest ? fmt::format("{:.1f}", *slowest) : "-", *writes,
      locked.value_or(0), lo ? fmt::format("{:.2f}", *lo) : "-", hi ? fmt::format("{:.2f}", *hi) : "-",
      after.value_or(0) == 1 ? "worked" : "did not both work");
}

// The store a line was measured on; a comparison names it in its server run.
std::string storeOf(const Json& j) {
  // A comparison without a server run leaves run null, and like a run that names no store it
  // counts as sqlite.
  const Json* run = stringAt(j, "mode") == "compare" ? find(j, "server") : &j;
  std::string store = run ? stringAt(*run, "store") : "";
  return store.empty() ? "sqlite" : store;
}

}  // namespace

StoreFigures storeFigures(const std::vector<Json>& lines, const std::string& store) {
  StoreFigures f;
  // A figure that a record lacks adds no entry, so each median is over the runs that did report it
  // and no zero stands in for it.
  auto push = [](std::vector<double>& to, std::optional<double> v) {
    if (v) to.push_back(*v);
  };
  for (const Json& j : lines) {
    if (storeOf(j) != store) continue;
    const std::string mode = stringAt(j, "mode");
    // Tested before the inserts branch, because a skipped measurement can have the same mode and
    // only its reason is kept.
    if (mode == "autocommit" && !stringAt(j, "skipped").empty()) {
      f.skipped = stringAt(j, "skipped");
    } else if (mode == "sqlite" || mode == "autocommit") {
      push(f.inserts, numberAt(j, "inserts_per_s"));
      if (mode == "autocommit") {
        f.fsync = stringAt(j, "fsync");
        f.synchronousCommit = stringAt(j, "synchronous_commit");
      }
    } else if (mode == "lock") {
      push(f.lockHeld, numberAt(j, "held_s"));
      push(f.lockLogins, numberAt(j, "logins"));
      push(f.lockLoginFailures, numberAt(j, "login_failures"));
      push(f.lockLoginMaxMs, numberAt(j, "login_max_ms"));
      push(f.lockWrites, numberAt(j, "writes"));
      push(f.lockWritesLocked, numberAt(j, "writes_locked"));
      push(f.lockWriteMinS, numberAt(j, "write_min_s"));
      push(f.lockWriteMaxS, numberAt(j, "write_max_s"));
      push(f.lockAfterOk, numberAt(j, "after_ok"));
    } else if (mode == "storm") {
      // Going through Report means that only numbers under keys known to the metric list are found
      // here; others read as none.
      Report r = reportFromJson(j);
      push(f.stormLogins, r.get("handshakes_per_s"));
      push(f.onDisk, r.get("positions_on_disk_s"));
      push(f.stormBots, r.get("storm_dropped"));
      f.stormScenario = r.info["scenario"];
    } else if (mode == "compare" || mode == "server") {
      const Json* run = mode == "compare" ? find(j, "server") : &j;
      if (run == nullptr) continue;
      Report r = reportFromJson(*run);
      // A comparison carries its scenario on the outer record, a plain server run in its own info.
      const std::string scenario = mode == "compare" ? stringAt(j, "scenario") : r.info["scenario"];
      // The scenario's prefix chooses the list; server runs under other scenarios add nothing.
      if (scenario.starts_with("register-")) {
        push(f.registrations, r.get("handshakes_per_s"));
        f.registrationScenario = scenario;
      } else if (scenario.starts_with("login-")) {
        push(f.settledLogins, r.get("handshakes_per_s"));
        f.settledScenario = scenario;
      }
    }
  }
  return f;
}

std::string storeParagraphs(const StoreFigures& f) {
  std::string md;
  auto regs = median(f.registrations), inserts = median(f.inserts);
  if (regs && inserts) {
    // The figure shown is the median of the ratios, not the ratio of the medians: runs of 400
    // against 800 and 900 against 1000 give (0.50 + 0.90) / 2 = 0.70, while the medians 650 and
    // 900 would give 0.72.
    md += fmt::format(
        "\nRegistrations in a burst ({}): **{:.0f}/s**, **{:.2f}x** the plain autocommit inserts.\n",
        f.registrationScenario, *regs, median(ratios(f.registrations, f.inserts)).value_or(0));
  }
  auto storm = median(f.stormLogins), settled = median(f.settledLogins);
  // The storm is told only against a settled burst; the time to disk may be missing, and then the
  // text says so.
  if (storm && settled) {
    auto onDisk = median(f.onDisk);
    md += fmt::format(
        "\nReconnect storm ({}: every bot dropped at once, then all logged in again at once): **{:.0f} "
        "logins/s**, **{:.2f}x** the settled login burst ({}, {:.0f}/s); the positions of all {:.0f} that "
        "dropped were on disk {}.\n",
        f.stormScenario, *storm, median(ratios(f.stormLogins, f.settledLogins)).value_or(0),
        f.settledScenario, *settled, median(f.stormBots).value_or(0),
        onDisk ? fmt::format("**{:.2f} s** after they dropped", *onDisk)
               : std::string("(not watched or not all)"));
  }
  if (std::string lock = lockSentence(f); !lock.empty()) md += "\n" + lock;
  return md;
}

std::string storesTable(const StoreFigures& sqlite, const StoreFigures& postgres) {
  // Lock figures and the time to disk do not count as measured. If one of these four lists has an
  // entry the table is written, even when a skip reason was also recorded; the reason is then not
  // shown.
  const bool measured = !postgres.inserts.empty() || !postgres.registrations.empty() ||
                        !postgres.settledLogins.empty() || !postgres.stormLogins.empty();
  if (!measured && postgres.skipped.empty()) return "";
  std::string md = "\n## SQLite and PostgreSQL\n\n";
  if (!measured) return md + "PostgreSQL was not measured: " + postgres.skipped + ".\n";
  // A row sets either only, or both over and under; value() relies on this, since it applies over
  // and under as member pointers whenever only is null.
  struct Row {
    std::string figure;
    std::vector<double> StoreFigures::*only = nullptr;  // a figure as measured, or
    std::vector<double> StoreFigures::*over = nullptr;  // the ratio of two, within each run
    std::vector<double> StoreFigures::*under = nullptr;
    int decimals = 0;
    double target = 0;    // none when 0
    bool atMost = false;  // the target is a ceiling, not a floor
  };
  // Named after PostgreSQL's scenario, or SQLite's when PostgreSQL has no registration scenario.
  const std::string registrations =
      "registrations/s, " +
      (postgres.registrationScenario.empty() ? sqlite.registrationScenario : postgres.registrationScenario);
  const Row rows[] = {
      {"plain autocommit inserts/s", &StoreFigures::inserts},
      {registrations, &StoreFigures::registrations, nullptr, nullptr, 0, 5000},
      {"registrations / autocommit inserts", nullptr, &StoreFigures::registrations, &StoreFigures::inserts, 2,
       5},
      {"logins/s, settled", &StoreFigures::settledLogins, nullptr, nullptr, 0, 10000},
      {"logins/s, reconnect storm", &StoreFigures::stormLogins},
      {"storm / settled logins", nullptr, &StoreFigures::stormLogins, &StoreFigures::settledLogins, 2, 0.9},
      {"storm: positions of those that dropped all stored after (s)", &StoreFigures::onDisk, nullptr, nullptr,
       2, 2, true},
  };
  auto value = [](const Row& r, const StoreFigures& f) {
    return r.only ? median(f.*r.only) : median(ratios(f.*r.over, f.*r.under));
  };
  auto cell = [](std::optional<double> v, int decimals) {
    // The inner braces take the precision from the next argument: 0.948 with 2 decimals prints as
    // 0.95.
    return v ? fmt::format("{:.{}f}", *v, decimals) : std::string("-");
  };
  auto met = [](const Row& r, std::optional<double> v) {
    if (!v) return std::string("-");
    // The unrounded value is judged: 0.896 against a floor of 0.9 is shown as 0.90 and still says
    // no.
    return (r.atMost ? *v <= r.target : *v >= r.target) ? std::string("yes") : std::string("no");
  };
  md +=
      "| figure | SQLite | PostgreSQL | PostgreSQL / SQLite | target | met, SQLite | met, PostgreSQL |\n"
      "|---|---:|---:|---:|---|---|---|\n";
  for (const Row& r : rows) {
    const auto a = value(r, sqlite), b = value(r, postgres);
    const bool target = r.target > 0;
    // ratioOf(b, a) puts PostgreSQL over SQLite, as the heading says: 600 against 800 is 0.75. A
    // row without a target leaves the last three cells blank but keeps all seven columns.
    md += fmt::format("| {} | {} | {} | {} | {} | {} | {} |\n", r.figure, cell(a, r.decimals),
                      cell(b, r.decimals), formatRatio(ratioOf(b, a)),
                      target ? fmt::format("{} {:g}", r.atMost ? "<=" : ">=", r.target) : "",
                      target ? met(r, a) : "", target ? met(r, b) : "");
  }
  auto said = [](const std::string& v) { return v.empty() ? std::string("not read") : v; };
  md += fmt::format(
      "\nThe same scenarios against a server on each store in one run; PostgreSQL on this machine over its "
      "Unix "
      "socket (fsync {}, synchronous_commit {}); its plain inserts are one INSERT per transaction on one "
      "connection (pgbench).\n",
      said(postgres.fsync), said(postgres.synchronousCommit));
  return md;
}

std::string beforeAfterMarkdown(const std::vector<Json>& before, const std::vector<Json>& after) {
  // No store is passed, so records of PostgreSQL in either input are passed over. From here on b
  // is before and a is after.
  const StoreFigures b = storeFigures(before), a = storeFigures(after);
  struct Row {
    std::string figure;
    std::optional<double> before, after;
    int decimals;
    const char* target;
  };
  // pick returns a list, either a stored one or ratios made from two, and both() takes its median
  // on each side, before first.
  auto both = [&](auto pick) { return std::pair{median(pick(b)), median(pick(a))}; };
  std::vector<Row> rows;
  // The target is text for the reader here; unlike in storesTable, no figure is compared with it.
  auto add = [&](std::string figure, std::pair<std::optional<double>, std::optional<double>> v, int decimals,
                 const char* target) {
    rows.push_back({std::move(figure), v.first, v.second, decimals, target});
  };
  add("plain autocommit inserts/s", both([](const StoreFigures& f) { return f.inserts; }), 0, "");
  // Scenario names in the labels come from the after runs.
  add("registrations/s, " + a.registrationScenario,
      both([](const StoreFigures& f) { return f.registrations; }), 0, "");
  add("registrations / autocommit inserts",
      both([](const StoreFigures& f) { return ratios(f.registrations, f.inserts); }), 2, ">= 5");
  add("logins/s, settled, " + a.settledScenario, both([](const StoreFigures& f) { return f.settledLogins; }),
      0, ">= 10000");
  add("logins/s, reconnect storm, " + a.stormScenario,
      both([](const StoreFigures& f) { return f.stormLogins; }), 0, "");
  add("storm / settled logins",
      both([](const StoreFigures& f) { return ratios(f.stormLogins, f.settledLogins); }), 2, ">= 0.9");
  add("positions of those that dropped all on disk after (s)",
      both([](const StoreFigures& f) { return f.onDisk; }), 2, "<= 2");
  add("another writer: logins during it", both([](const StoreFigures& f) { return f.lockLogins; }), 0, "");
  add("another writer: logins failed", both([](const StoreFigures& f) { return f.lockLoginFailures; }), 0,
      "0");
  add("another writer: slowest login (ms)", both([](const StoreFigures& f) { return f.lockLoginMaxMs; }), 1,
      "< 100");
  add("another writer: registrations failed \"database is locked\"",
      both([](const StoreFigures& f) { return f.lockWritesLocked; }), 0, "all");
  add("another writer: first registration's reply after (s)",
      both([](const StoreFigures& f) { return f.lockWriteMinS; }), 2, "4.5 to 5.5");
  add("another writer: last registration's reply after (s)",
      both([](const StoreFigures& f) { return f.lockWriteMaxS; }), 2, "4.5 to 5.5");
  add("another writer: afterwards registration and login work (1 = yes)",
      both([](const StoreFigures& f) { return f.lockAfterOk; }), 0, "1");

  auto cell = [](std::optional<double> v, int decimals) {
    return v ? fmt::format("{:.{}f}", *v, decimals) : "-";
  };
  std::string md = "| figure | before | after | after / before | target |\n|---|---:|---:|---:|---|\n";
  for (const Row& r : rows) {
    md += fmt::format("| {} | {} | {} | {} | {} |\n", r.figure, cell(r.before, r.decimals),
                      cell(r.after, r.decimals), formatRatio(ratioOf(r.after, r.before)), r.target);
  }
  // Runs are counted by their plain insert figures, one for each sqlite or autocommit record that
  // reported it.
  md += fmt::format(
      "\nMedians over {} runs before and {} after, taken in turn in one session; ratios within each run.\n",
      b.inserts.size(), a.inserts.size());
  return md;
}

}  // namespace fernwick::bench
