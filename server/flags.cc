/*
 * Turns the command line into a ServerConfig with CLI11. The options are bound to the caller's
 * config, so the parse itself stores their values there; it then yields either an exit status,
 * handed back as it is, or nothing. Only in the second case is an empty web root replaced by a
 * directory worked out from where the running binary lies.
 */
#include "server/flags.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <climits>
#include <filesystem>

#include "common/cli_flags.h"
#include "server/web/web_address.h"

namespace fernwick {

std::string versionLine() { return std::string("fernwick-server ") + FERNWICK_VERSION; }

std::optional<int> parseFlags(int argc, const char* const* argv, ServerConfig& config, std::ostream& out,
                              std::ostream& err) {
  CLI::App app("The fernwick game server: game clients on a TCP port, browsers on an optional web listener.",
               "fernwick-server");
  app.set_version_flag("--version", versionLine(), "Print the version and exit");
  app.add_option("--port", config.port, "TCP port of the game protocol")
      ->default_val(kListenPort)
      ->type_name("N")
      ->check(CLI::Range(1, 65535).description(""));
  app.add_option("--db", config.dbPath,
                 "The store of accounts and positions: a SQLite file, or a PostgreSQL URI "
                 "(postgresql://USER@HOST/DBNAME, postgresql:///DBNAME?host=/run/postgresql)")
      ->default_val(kDatabaseFile)
      ->type_name("PATH|URI");
  app.add_option("--web", config.web,
                 "Serve the browser client, /play (WebSocket) and the status page on ADDR:PORT "
                 "(127.0.0.1:8080, [::1]:8080, localhost:8080); off unless given")
      ->type_name("ADDR:PORT")
      ->check(
          [](const std::string& text) {
            // CLI11 takes an empty string as accepted and any other text as the reason for
            // refusing. The parsed address serves only this check.
            auto parsed = parseWebAddress(text);
            return parsed.ok() ? std::string() : parsed.message();
          },
          "");
  app.add_option("--web-root", config.webRoot,
                 "Directory of the web listener's files (default: share/fernwick beside the binary)")
      ->type_name("DIR");
  // Tests whether a status is present, not its value, so the 0 of --help returns here too.
  if (auto status = runFlagParse(app, argc, argv, "fernwick-server", versionLine(), out, err)) return status;
  if (config.webRoot.empty()) config.webRoot = defaultWebRoot();
  return std::nullopt;
}

std::string defaultWebRoot() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Without /proc/self/exe the working directory stands in for the binary's. For
  // /opt/f/bin/fernwick-server, bin is /opt/f/bin and installed is /opt/f/share/fernwick.
  fs::path bin = ec ? fs::current_path(ec) : exe.parent_path();
  fs::path installed = bin.parent_path() / "share" / "fernwick";
  if (fs::is_regular_file(installed / "index.html", ec)) return installed.string();
  return (bin / "share" / "fernwick").string();
}

}  // namespace fernwick
