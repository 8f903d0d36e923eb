// What a server does while another process writes to its database file: the
// probe opens the file itself, begins a write transaction with an insert it
// never commits (readers may still read, writers must wait), and meanwhile
// logs in to existing accounts again and again and registers a few new ones,
// timing each; then it lets go and checks that both work again. Called from
// one thread; it starts and joins its own.
#pragma once

#include <string>
#include <vector>

namespace fernwick::bench {

struct LockProbeConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string dbPath;  // the server's file
  double holdSeconds = 8;
  std::string prefix = "bot";  // accounts to log in: <prefix><first> ... (password pw-<name>)
  int first = 0;
  int accounts = 100;
};

struct LockProbeResult {
  std::string error;  // empty when the probe ran
  double heldSeconds = 0;
  std::vector<double> loginSeconds;  // welcomed logins during the hold
  int loginFailures = 0;
  std::vector<std::string> loginErrors;
  std::vector<double> writeSeconds;      // registrations made during the hold, until their reply
  std::vector<std::string> writeErrors;  // their refusal texts ("" when welcomed)
  bool afterOk = false;                  // a registration and a login once the hold ended
};

LockProbeResult probeLockedStore(const LockProbeConfig& config);

}  // namespace fernwick::bench
