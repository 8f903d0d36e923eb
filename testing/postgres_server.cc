#include "testing/postgres_server.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace fernwick::test {
namespace {

using namespace std::chrono_literals;

// The server listens on no TCP port, so this only names its socket file
// (.s.PGSQL.5432) in the private folder; no two binaries can collide.
constexpr std::string_view kPort = "5432";
// initdb, a start and a fast shutdown each take a second or two; a loaded
// machine under a sanitizer gets far more before a test gives up.
constexpr auto kStartPatience = 60s;
constexpr auto kStopPatience = 30s;

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Forks and execs argv in dir with its output appended to logPath, as uid/gid when
// they are not 0. The child's memory is only read between fork and exec, so
// forking from a process with threads is safe.
pid_t spawn(const std::vector<std::string>& args, const std::string& dir, const std::string& logPath,
            uid_t uid, gid_t gid) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0 || dup2(log, STDOUT_FILENO) < 0 || dup2(log, STDERR_FILENO) < 0) _exit(127);
  const int devNull = open("/dev/null", O_RDONLY);
  if (devNull >= 0) dup2(devNull, STDIN_FILENO);
  // Away from the test's folder, which the server's user may not read.
  if (chdir(dir.c_str()) != 0) _exit(127);
  if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
  // A test binary that dies without its TearDown still stops its server
  // (set after setuid, which clears it).
  prctl(PR_SET_PDEATHSIG, SIGINT);
  if (getppid() != parent) _exit(125);
  execv(argv[0], argv.data());
  _exit(127);
}

// Waits for pid up to patience; its exit status, or -1 if it is still running.
int waitFor(pid_t pid, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return 0;
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

// Starts the server for the first test that asks (a binary whose tests
// never do starts none) and stops it after the last.
class PostgresEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { server_.reset(); }
  PostgresServer* server() {
    if (!tried_) {
      tried_ = true;
      if (auto bin = PostgresServer::findBinaries()) server_ = std::make_unique<PostgresServer>(*bin);
    }
    return server_ && server_->ok() ? server_.get() : nullptr;
  }

 private:
  bool tried_ = false;
  std::unique_ptr<PostgresServer> server_;
};

// gtest owns it once added; the static's initialiser adds it before main
// runs, in every binary that links a test using the server.
PostgresEnvironment* const kEnvironment =
    static_cast<PostgresEnvironment*>(::testing::AddGlobalTestEnvironment(new PostgresEnvironment));

}  // namespace

std::optional<std::string> PostgresServer::findBinaries() {
  std::vector<std::string> candidates = {"/usr/lib/postgresql/15/bin"};
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    candidates.push_back((entry.path() / "bin").string());
  }
  for (const auto& dir : candidates) {
    if (access((dir + "/initdb").c_str(), X_OK) == 0 && access((dir + "/postgres").c_str(), X_OK) == 0)
      return dir;
  }
  return std::nullopt;
}

std::string postgresMissing() {
  return "PostgreSQL's binaries (initdb, postgres) are not in /usr/lib/postgresql/*/bin: "
         "install postgresql-15 (scripts/bootstrap does) to run this test";
}

PostgresServer* sharedPostgres() { return kEnvironment->server(); }

void PostgresTest::SetUp() {
  if (!PostgresServer::findBinaries()) GTEST_SKIP() << postgresMissing();
  PostgresServer* server = sharedPostgres();
  ASSERT_NE(server, nullptr) << "the test PostgreSQL server did not start";
  if (server != nullptr) {
    ASSERT_TRUE(server->running()) << "a test before this one left the server stopped";
  }
}

PostgresServer::PostgresServer(std::string binDir) : bin_(std::move(binDir)) {
  if (!dir_.ok()) return;
  // PostgreSQL refuses to run as root: the server and its folder go to nobody.
  if (geteuid() == 0) {
    const passwd* user = getpwnam("nobody");
    if (user == nullptr) {
      ADD_FAILURE() << "running as root and there is no user nobody to run PostgreSQL as";
      return;
    }
    uid_ = user->pw_uid;
    gid_ = user->pw_gid;
    if (chown(dir_.path().c_str(), uid_, gid_) != 0) {
      ADD_FAILURE() << "chown " << dir_.path() << ": " << std::strerror(errno);
      return;
    }
  }
  ok_ = initdb() && start() && createDatabase(kTestDatabase);
}

PostgresServer::~PostgresServer() {
  if (running()) stop();
}

bool PostgresServer::initdb() {
  // trust: only this folder's socket reaches the server; no fsync: a test's
  // data outlives the fernwick process, never the machine.
  const pid_t pid = spawn({bin_ + "/initdb", "-D", dir_.file("data"), "-U", std::string(kSuperuser),
                           "--auth=trust", "--encoding=UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                          dir_.path(), dir_.file("initdb.log"), uid_, gid_);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return false;
  }
  const int status = waitFor(pid, kStartPatience);
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "initdb failed:\n" << fileText(dir_.file("initdb.log"));
    return false;
  }
  return true;
}

bool PostgresServer::start() {
  if (running()) return true;
  pid_ = spawn({bin_ + "/postgres", "-D", dir_.file("data"), "-k", dir_.path(), "-p", std::string(kPort),
                "-c", "listen_addresses=", "-c", "fsync=off", "-c", "logging_collector=off"},
               dir_.path(), dir_.file("postgres.log"), uid_, gid_);
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return false;
  }
  return waitReady();
}

bool PostgresServer::waitReady() {
  const std::string conninfo = uri("postgres");
  const auto until = std::chrono::steady_clock::now() + kStartPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (PQping(conninfo.c_str()) == PQPING_OK) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      ADD_FAILURE() << "postgres exited while starting:\n" << fileText(dir_.file("postgres.log"));
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "postgres did not take connections within " << kStartPatience.count() << " s:\n"
                << fileText(dir_.file("postgres.log"));
  stop();
  return false;
}

bool PostgresServer::stop() {
  if (!running()) return true;
  kill(pid_, SIGINT);
  bool clean = waitFor(pid_, kStopPatience) != -1;
  if (!clean) {
    ADD_FAILURE() << "postgres did not stop within " << kStopPatience.count() << " s of SIGINT; killed";
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  return clean;
}

std::string PostgresServer::uri(std::string_view dbname) const {
  return "host=" + dir_.path() + " port=" + std::string(kPort) + " user=" + std::string(kSuperuser) +
         " dbname=" + std::string(dbname);
}

bool PostgresServer::createDatabase(std::string_view name) {
  PGconn* conn = PQconnectdb(uri("postgres").c_str());
  bool made = PQstatus(conn) == CONNECTION_OK;
  if (made) {
    // The name is ours (kTestDatabase or a counter), never a test's input.
    PGresult* res = PQexec(conn, ("CREATE DATABASE " + std::string(name)).c_str());
    made = PQresultStatus(res) == PGRES_COMMAND_OK;
    if (!made) ADD_FAILURE() << "CREATE DATABASE " << name << ": " << PQresultErrorMessage(res);
    PQclear(res);
  } else {
    ADD_FAILURE() << "connect to the test PostgreSQL: " << PQerrorMessage(conn);
  }
  PQfinish(conn);
  return made;
}

std::string PostgresServer::url(std::string_view dbname) const {
  // The socket's folder is a path of our own temporary folder: only its
  // slashes need escaping in a query value.
  std::string host;
  for (const char c : dir_.path()) host += c == '/' ? std::string("%2F") : std::string(1, c);
  return "postgresql:///" + std::string(dbname) + "?host=" + host + "&port=" + std::string(kPort) +
         "&user=" + std::string(kSuperuser);
}

std::string PostgresServer::freshDatabaseName() {
  const std::string name = std::string(kTestDatabase) + "_" + std::to_string(++databases_);
  return createDatabase(name) ? name : "";
}

std::string PostgresServer::freshDatabase() {
  const std::string name = freshDatabaseName();
  return name.empty() ? "" : uri(name);
}

int PostgresServer::terminateBackends(std::string_view dbname) {
  PGconn* conn = PQconnectdb(uri("postgres").c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    ADD_FAILURE() << "connect to the test PostgreSQL: " << PQerrorMessage(conn);
    PQfinish(conn);
    return -1;
  }
  // One value, as text, or nullopt after a failure of the test.
  const auto one = [conn](const char* sql, const std::string& param) -> std::optional<std::string> {
    const char* params[] = {param.c_str()};
    PGresult* res = PQexecParams(conn, sql, 1, nullptr, params, nullptr, nullptr, 0);
    std::optional<std::string> value;
    if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1) {
      value = PQgetvalue(res, 0, 0);
    } else {
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(res);
    }
    PQclear(res);
    return value;
  };
  int terminated = -1;
  // The sessions' pids, as an array literal: sessions that connect after
  // this are not waited for.
  const std::optional<std::string> pids =
      one("WITH victims AS MATERIALIZED (SELECT pid FROM pg_stat_activity WHERE datname = $1 "
          "AND pid <> pg_backend_pid()) "
          "SELECT coalesce(array_agg(pid), '{}') FROM victims WHERE pg_terminate_backend(pid)",
          std::string(dbname));
  if (pids) {
    const auto until = std::chrono::steady_clock::now() + kStopPatience;
    for (;;) {
      const std::optional<std::string> left =
          one("SELECT count(*) FROM pg_stat_activity WHERE pid = ANY($1::integer[])", *pids);
      if (!left) break;
      if (*left == "0") {
        terminated = *pids == "{}" ? 0 : static_cast<int>(std::count(pids->begin(), pids->end(), ',')) + 1;
        break;
      }
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "the terminated sessions " << *pids << " did not end";
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  PQfinish(conn);
  return terminated;
}

RawPostgres::RawPostgres(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
  if (PQstatus(conn_) != CONNECTION_OK) ADD_FAILURE() << conninfo << ": " << PQerrorMessage(conn_);
}

RawPostgres::~RawPostgres() { PQfinish(conn_); }

std::vector<std::vector<std::string>> RawPostgres::rows(std::string_view sql) {
  std::vector<std::vector<std::string>> out;
  PGresult* result = PQexec(conn_, std::string(sql).c_str());
  const ExecStatusType status = PQresultStatus(result);
  if (status == PGRES_TUPLES_OK) {
    for (int r = 0; r < PQntuples(result); ++r) {
      auto& row = out.emplace_back();
      for (int c = 0; c < PQnfields(result); ++c) {
        row.push_back(PQgetisnull(result, r, c) != 0 ? "NULL" : PQgetvalue(result, r, c));
      }
    }
  } else if (status != PGRES_COMMAND_OK) {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(conn_);
  }
  PQclear(result);
  return out;
}

}  // namespace fernwick::test
