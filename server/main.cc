// fernwick-server. With no flags it listens on :6969, keeps its store in
// ./fernwick.db and logs to stderr; --port, --db and --web (the browser's
// listener, off unless given) change that (server/flags.h). SIGINT or
// SIGTERM saves the position of everyone online and exits with status 0, or
// with status 1 when positions could still not be saved after trying for
// 10 s, or the store's writer could not end its transaction. A flag that
// cannot be used exits with status 2.
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <system_error>
#include <thread>

#include "common/process.h"
#include "server/flags.h"
#include "server/malloc_tuning.h"
#include "server/net/start_thread.h"
#include "server/server.h"
#include "server/wire/codec.h"

int main(int argc, char** argv) {
  fernwick::ServerConfig config;
  if (auto exitCode = fernwick::parseFlags(argc, argv, config, std::cout, std::cerr)) {
    std::cout.flush();
    return *exitCode;
  }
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
  // The server's own threads report a refusal of the system as a value; a
  // thread made below it (the log's writer, the store's) throws, and that
  // ends start-up as plainly.
  try {
    fernwick::Server server{std::move(config)};
    if (!server.start().ok()) return 1;

    auto waiting = fernwick::startThread("fw-signals", [&server, stopSignals] {
      int signal = 0;
      sigwait(&stopSignals, &signal);
      server.stop();
    });
    if (!waiting.ok()) {
      std::cerr << "Failed to start the signal thread: " << waiting.message() << std::endl;
      // Sessions may be writing already: stop as at a signal.
      server.stop();
      (void)server.runTickLoop();
      (void)server.stopStoreWriter();
      _exit(1);
    }
    waiting->detach();

    const bool saved = server.runTickLoop().ok();
    // Sessions still ending may have handed the store a write: the process
    // must not end inside its transaction.
    const bool closed = server.stopStoreWriter();
    // Positions are saved, or given up on and logged; the sessions need no goodbye.
    _exit(saved && closed ? 0 : 1);
  } catch (const std::system_error& e) {
    std::cerr << "Failed to start a thread: " << e.code().message() << std::endl;
    _exit(1);
  }
}
