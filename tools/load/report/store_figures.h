// The store's figures gathered from the JSON lines of one or more store runs
// of one server: registrations, logins settled and in a storm, positions on
// disk, another writer. For the report's own files; plain values.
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
};

StoreFigures storeFigures(const std::vector<Json>& lines);
// The paragraphs of a bench run's markdown about the store; empty without
// its figures.
std::string storeParagraphs(const StoreFigures& f);

}  // namespace fernwick::bench
