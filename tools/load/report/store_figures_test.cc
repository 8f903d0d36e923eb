// The store's figures of a server's bench runs: each figure the median over
// the runs, each ratio taken within a run before its median.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/load/report/json.h"
#include "tools/load/report/report.h"
#include "tools/load/report/store_figures.h"

namespace fernwick::bench {
namespace {

// A line that does not parse fails the test with its text and is left out, so the lines after it
// are still read.
std::vector<Json> parse(const std::vector<std::string>& lines) {
  std::vector<Json> out;
  for (const auto& line : lines) {
    auto j = parseJson(line);
    EXPECT_TRUE(j.has_value()) << line;
    if (j) out.push_back(std::move(*j));
  }
  return out;
}

// One store run as bench/run --store-only writes it.
std::vector<std::string> run(double inserts, double registrations, double settled, double storm,
                             double onDisk, double slowestLogin) {
  // The arguments vary the figures a test looks at; the lock record's counts and reply times are
  // fixed. No record names a store, so all five count as SQLite's. std::to_string writes six
  // decimals, enough for the values passed here.
  return {
      R"({"mode":"server","scenario":"register-N=2000","handshake":"register","handshakes_per_s":)" +
          std::to_string(registrations) + "}",
      R"({"mode":"server","scenario":"login-N=5000","handshake":"login","handshakes_per_s":)" +
          std::to_string(settled) + "}",
      R"({"mode":"storm","scenario":"storm-N=5000","handshakes_per_s":)" + std::to_string(storm) +
          R"(,"storm_dropped":5000,"positions_on_disk_s":)" + std::to_string(onDisk) + "}",
      R"({"mode":"lock","scenario":"other-writer-8s","held_s":8,"logins":75,"login_failures":0,"login_max_ms":)" +
          std::to_string(slowestLogin) +
          R"(,"writes":2,"writes_locked":2,"write_min_s":5.0,"write_max_s":5.01,"after_ok":1})",
      R"({"mode":"sqlite","inserts":2000,"inserts_per_s":)" + std::to_string(inserts) + "}",
  };
}

std::vector<Json> runs(const std::vector<std::vector<std::string>>& each) {
  std::vector<std::string> all;
  // Runs are laid end to end in the order given, so the n-th entry of a figure's list comes from
  // the n-th run, which the ratios depend on.
  for (const auto& r : each) all.insert(all.end(), r.begin(), r.end());
  return parse(all);
}

std::string rowOf(const std::string& md, const std::string& figure) {
  // figure only has to be the start of a row's first cell: "registrations/s" finds the row whose
  // name goes on with the scenario. The first match wins.
  const size_t at = md.find("| " + figure);
  // EXPECT and not ASSERT, because a failing ASSERT returns without a value and cannot be used in
  // a function that returns one.
  EXPECT_NE(at, std::string::npos) << figure << " in\n" << md;
  // substr() throws when its start is npos, so a figure that was not found gives an empty row
  // instead.
  return at == std::string::npos ? "" : md.substr(at, md.find('\n', at) - at);
}

TEST(StoreFigures, BeforeAndAfterAreMediansAndRatiosAreTakenWithinEachRun) {
  // Before: three runs; the machine was slow in the second, and the ratio
  // within it is still the same.
  const auto before = runs({run(800, 400, 10000, 500, 9, 12000), run(400, 200, 5000, 250, 20, 15000),
                            run(1000, 500, 11000, 550, 8, 11000)});
  const auto after = runs({run(800, 4800, 10000, 9500, 0.4, 1.5), run(900, 5400, 12000, 11400, 0.3, 2.5)});
  const std::string md = beforeAfterMarkdown(before, after);

  // 800, 400 and 1000 have the median 800; 800 and 900 average to 850; 850 / 800 = 1.0625.
  EXPECT_EQ(rowOf(md, "plain autocommit inserts/s"), "| plain autocommit inserts/s | 800 | 850 | 1.06 |  |");
  // Before, each run gives 0.50 (400 / 800, 200 / 400, 500 / 1000); after, each gives 6.00; 6.00 /
  // 0.50 = 12.00.
  EXPECT_EQ(rowOf(md, "registrations / autocommit inserts"),
            "| registrations / autocommit inserts | 0.50 | 6.00 | 12.00 | >= 5 |");
  // Storm over settled is 0.05 in each run before, as in 500 / 10000, and 0.95 in both after.
  EXPECT_EQ(rowOf(md, "storm / settled logins"), "| storm / settled logins | 0.05 | 0.95 | 19.00 | >= 0.9 |");
  // The middle of 9, 20 and 8 is 9, the mean of 0.4 and 0.3 is 0.35, and 0.35 / 9 is about 0.039.
  EXPECT_EQ(rowOf(md, "positions of those that dropped all on disk after (s)"),
            "| positions of those that dropped all on disk after (s) | 9.00 | 0.35 | 0.04 | <= 2 |");
  // 2.0 / 12000 is about 0.0002, so the ratio prints as 0.00.
  EXPECT_EQ(rowOf(md, "another writer: slowest login (ms)"),
            "| another writer: slowest login (ms) | 12000.0 | 2.0 | 0.00 | < 100 |");
  EXPECT_NE(md.find("Medians over 3 runs before and 2 after"), std::string::npos) << md;
}

TEST(StoreFigures, ABenchRunSaysTheStoreFiguresInWords) {
  std::vector<std::string> lines = run(800, 4800, 10000, 9500, 0.4, 1.5);
  const std::string md = benchMarkdown(parse(lines));
  // With a single run each median is the run's own value, and the ratio is simply 4800 / 800.
  EXPECT_NE(
      md.find(
          "Registrations in a burst (register-N=2000): **4800/s**, **6.00x** the plain autocommit inserts."),
      std::string::npos)
      << md;
  EXPECT_NE(md.find("**9500 logins/s**, **0.95x** the settled login burst (login-N=5000, 10000/s)"),
            std::string::npos)
      << md;
  EXPECT_NE(md.find("were on disk **0.40 s** after they dropped"), std::string::npos) << md;
  // The locked count and both times are the fixed ones in run(): 2 locked, 5.0 and 5.01 s.
  EXPECT_NE(md.find("2 failed with \"database is locked\" after **5.00 to 5.01 s**"), std::string::npos)
      << md;
}

// The same scenarios against a server on PostgreSQL, as bench/run writes them
// after SQLite's: every run names its store, and pgbench's rate is a line of
// its own.
std::vector<std::string> postgresRun(double inserts, double registrations, double settled, double storm,
                                     double onDisk) {
  // There is no lock record, and the inserts come under mode autocommit with the two settings
  // beside them.
  return {
      R"({"mode":"server","store":"postgresql","scenario":"register-N=2000","handshake":"register","handshakes_per_s":)" +
          std::to_string(registrations) + "}",
      R"({"mode":"server","store":"postgresql","scenario":"login-N=5000","handshake":"login","handshakes_per_s":)" +
          std::to_string(settled) + "}",
      R"({"mode":"storm","store":"postgresql","scenario":"storm-N=5000","handshakes_per_s":)" +
          std::to_string(storm) + R"(,"storm_dropped":5000,"positions_on_disk_s":)" + std::to_string(onDisk) +
          "}",
      R"({"mode":"autocommit","store":"postgresql","inserts":4000,"seconds":5,"inserts_per_s":)" +
          std::to_string(inserts) + R"(,"fsync":"on","synchronous_commit":"on"})",
  };
}

TEST(StoreFigures, PostgresRunsLeaveSQLitesFiguresAsTheyWere) {
  std::vector<std::string> lines = run(800, 4800, 10000, 9500, 0.4, 1.5);
  const std::string alone = benchMarkdown(parse(lines));
  for (const auto& line : postgresRun(600, 2000, 7000, 7500, 1.5)) lines.push_back(line);
  // The prefix check below requires that whatever PostgreSQL's lines add comes after all the text
  // that SQLite's lines produce.
  const std::string both = benchMarkdown(parse(lines));

  // SQLite's paragraphs come out the same, word for word.
  EXPECT_EQ(both.substr(0, alone.size()), alone);
  const StoreFigures pg = storeFigures(parse(lines), "postgresql");
  // A single entry shows that SQLite's 4800 was not gathered too.
  EXPECT_EQ(pg.registrations, std::vector<double>{2000});
  EXPECT_EQ(pg.settledLogins, std::vector<double>{7000});
  EXPECT_EQ(pg.stormLogins, std::vector<double>{7500});
  EXPECT_EQ(pg.inserts, std::vector<double>{600});
  // The lock record in lines names no store, so it stays with SQLite.
  EXPECT_TRUE(pg.lockHeld.empty());
}

TEST(StoreFigures, TheStoresSideBySideSayWhichTargetsEachMeets) {
  std::vector<std::string> lines = run(800, 4800, 10000, 9500, 0.4, 1.5);
  for (const auto& line : postgresRun(600, 6000, 12000, 10000, 2.5)) lines.push_back(line);
  const std::string md = benchMarkdown(parse(lines));
  struct Case {
    const char* figure;
    const char* row;
  };
  // Each row is compared whole, blank cells included. In the storm row 10000 / 12000 = 0.83 misses
  // 0.9, and 0.833 / 0.95 gives the 0.88 between the stores.
  const Case cases[] = {
      {"plain autocommit inserts/s", "| plain autocommit inserts/s | 800 | 600 | 0.75 |  |  |  |"},
      {"registrations/s", "| registrations/s, register-N=2000 | 4800 | 6000 | 1.25 | >= 5000 | no | yes |"},
      // 6.00 and 10.00 within each store's own run.
      {"registrations / autocommit inserts",
       "| registrations / autocommit inserts | 6.00 | 10.00 | 1.67 | >= 5 | yes | yes |"},
      {"logins/s, settled", "| logins/s, settled | 10000 | 12000 | 1.20 | >= 10000 | yes | yes |"},
      {"logins/s, reconnect storm", "| logins/s, reconnect storm | 9500 | 10000 | 1.05 |  |  |  |"},
      {"storm / settled logins", "| storm / settled logins | 0.95 | 0.83 | 0.88 | >= 0.9 | yes | no |"},
      // A ceiling: lower meets it.
      {"storm: positions",
       "| storm: positions of those that dropped all stored after (s) | 0.40 | 2.50 | 6.25 | <= 2 | yes | no "
       "|"},
  };
  for (const Case& c : cases) EXPECT_EQ(rowOf(md, c.figure), c.row);
  EXPECT_NE(md.find("(fsync on, synchronous_commit on)"), std::string::npos) << md;
}

TEST(StoreFigures, APostgresRunThatCouldNotBeMadeSaysWhy) {
  std::vector<std::string> lines = run(800, 4800, 10000, 9500, 0.4, 1.5);
  // Without a record of PostgreSQL its name must not appear at all.
  EXPECT_EQ(benchMarkdown(parse(lines)).find("PostgreSQL"), std::string::npos);
  // The reason is given without a full stop; storesTable adds it.
  lines.push_back(
      R"({"mode":"autocommit","store":"postgresql","skipped":"no PostgreSQL binaries in /usr/lib/postgresql/15/bin"})");
  const std::string md = benchMarkdown(parse(lines));
  EXPECT_NE(md.find("PostgreSQL was not measured: no PostgreSQL binaries in /usr/lib/postgresql/15/bin.\n"),
            std::string::npos)
      << md;
  // A skip with no measured figure returns before the table's heading is written.
  EXPECT_EQ(md.find("| figure | SQLite | PostgreSQL"), std::string::npos) << md;
}

}  // namespace
}  // namespace fernwick::bench
