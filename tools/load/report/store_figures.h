// The store's figures gathered from the JSON lines of one or more store runs
// of one server: registrations, logins settled and in a storm, positions on
// disk, another writer; of SQLite or of PostgreSQL, side by side. For the
// report's own files; plain values.
#pragma once

#include <string>
#include <vector>

#include "tools/load/report/json.h"

namespace fernwick::bench {

// The store's figures of one or more runs of one server, one value per run
// in the order the runs came.
struct StoreFigures {
  std::vector<double> inserts, registrations, settledLogins, stormLogins, onDisk, stormBots;
  std::vector<double> lockHeld, lockLogins, lockLoginFailures, lockLoginMaxMs, lockWrites, lockWritesLocked,
      lockWriteMinS, lockWriteMaxS, lockAfterOk;
  std::string registrationScenario, settledScenario, stormScenario;
  std::string skipped;                   // why the store was not measured, when it was not
  std::string fsync, synchronousCommit;  // PostgreSQL's settings, as it said them
};

// The figures of the runs against the server on `store` ("sqlite" or
// "postgresql"); a line that names no store is SQLite's, as every line was
// before there were two.
StoreFigures storeFigures(const std::vector<Json>& lines, const std::string& store = "sqlite");
// The paragraphs of a bench run's markdown about the store; empty without
// its figures.
std::string storeParagraphs(const StoreFigures& f);
// The table of the figures both stores are measured by, with the targets and
// whether each store meets them; empty when PostgreSQL was neither measured
// nor skipped with a reason.
std::string storesTable(const StoreFigures& sqlite, const StoreFigures& postgres);

}  // namespace fernwick::bench
