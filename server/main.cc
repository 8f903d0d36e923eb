// fernwick-server: no flags, no configuration. Listens on :6969, keeps its
// store in ./fernwick.db, logs to stderr. SIGINT or SIGTERM saves the
// position of everyone online and exits with status 0, or with status 1 when
// positions could still not be saved after trying for 10 s.
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "common/process.h"
#include "server/malloc_tuning.h"
#include "server/server.h"
#include "server/wire/codec.h"

int main() {
  fernwick::raiseOpenFileLimit();
  fernwick::tuneMalloc();
  // Sends never raise SIGPIPE (MSG_NOSIGNAL); neither may a closed stdout.
  signal(SIGPIPE, SIG_IGN);
  // Every thread inherits this mask; one thread waits for the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  fernwick::installProtobufLogHandler();
  fernwick::Server server{fernwick::ServerConfig{}};
  if (!server.start().ok()) return 1;

  std::thread([&server, stopSignals] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
  }).detach();

  const bool saved = server.runTickLoop().ok();
  // Positions are saved, or given up on and logged; the sessions need no goodbye.
  _exit(saved ? 0 : 1);
}
