#include "testing/test_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace fernwick::test {

using Clock = std::chrono::steady_clock;

LineWriter::Sink CapturedLines::sink() {
  // A writer may hand over several finished lines at once.
  return [this](std::string_view text) {
    {
      std::lock_guard lock(mu_);
      while (!text.empty()) {
        size_t end = text.find('\n');
        lines_.emplace_back(text.substr(0, end));
        ++tally_[lines_.back()];
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      }
    }
    changed_.notify_all();
  };
}

std::vector<std::string> CapturedLines::all() const {
  std::lock_guard lock(mu_);
  return lines_;
}

size_t CapturedLines::count(std::string_view exact) const {
  std::lock_guard lock(mu_);
  auto it = tally_.find(std::string(exact));
  return it == tally_.end() ? 0 : it->second;
}

size_t CapturedLines::countContaining(std::string_view text) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

size_t CapturedLines::countStartingWith(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
                                           [&](const std::string& l) { return l.starts_with(prefix); }));
}

std::optional<size_t> CapturedLines::indexOf(std::string_view exact, size_t from) const {
  std::lock_guard lock(mu_);
  for (size_t i = from; i < lines_.size(); ++i) {
    if (lines_[i] == exact) return i;
  }
  return std::nullopt;
}

std::optional<std::string> CapturedLines::startingWith(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.starts_with(prefix)) return l;
  }
  return std::nullopt;
}

bool CapturedLines::waitUntil(const std::function<bool(const std::vector<std::string>&)>& pred,
                              Millis timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return pred(lines_); });
}

bool CapturedLines::waitFor(std::string_view exact, Millis timeout) const {
  return waitForCount(exact, 1, timeout);
}

bool CapturedLines::waitForPrefix(std::string_view prefix, size_t atLeast, Millis timeout) const {
  return waitUntil(
      [&](const std::vector<std::string>& lines) {
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
                 return l.starts_with(prefix);
               })) >= atLeast;
      },
      timeout);
}

bool CapturedLines::waitForCount(std::string_view exact, size_t n, Millis timeout) const {
  const std::string key(exact);
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    auto it = tally_.find(key);
    return it != tally_.end() && it->second >= n;
  });
}

bool eventually(const std::function<bool()>& pred, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

TestServer::TestServer(ServerOptions options)
    : options_(options),
      dbPath_(dir_.file("fernwick.db")),
      logWriter_(std::make_unique<LineWriter>(log.sink(), false)),
      outWriter_(std::make_unique<LineWriter>(out.sink(), false)) {
  ServerConfig config;
  config.dbPath = dbPath_;
  config.port = 0;
  // With ticks driven by the test the loop still runs, idle, so that a stop
  // goes through its ordinary end.
  config.tickPeriod = options.tick.count() > 0 ? options.tick : std::chrono::hours(24);
  config.senderThreads = options.senderThreads;
  config.log = logWriter_.get();
  config.out = outWriter_.get();
  if (options.fakeWall) {
    config.wallClock = [this] {
      if (options_.wallCountsTicks && std::this_thread::get_id() == tickThreadID_.load()) {
        return wall.fetch_add(kNanosPerTick) + kNanosPerTick;
      }
      return wall.load();
    };
  }
  if (options.fakeMonotonic) config.monotonicClock = [this] { return monotonic.load(); };
  server_ = std::make_unique<Server>(std::move(config));
  auto started = server_->start();
  if (!started.ok()) {
    ADD_FAILURE() << "server did not start: " << started.message();
    return;
  }
  startLines_ = out.all().size();
  tickThread_ = std::thread([this] {
    tickThreadID_ = std::this_thread::get_id();
    server_->runTickLoop();
  });
}

TestServer::~TestServer() {
  stopTickLoop();
  server_.reset();
}

void TestServer::stopTickLoop() {
  server_->stop();
  if (tickThread_.joinable()) tickThread_.join();
}

std::unique_ptr<TestClient> TestServer::connect(const ClientOptions& options) {
  return TestClient::connect("127.0.0.1", port(), options);
}

std::string TestServer::freshSource() {
  int n = ++nextSource_;
  return fmt::format("127.0.{}.{}", 100 + n / 250, 1 + n % 250);
}

TestServer::Joined TestServer::admit(const actions::Action& first, ClientOptions options) {
  Joined joined;
  auto client = connect(options);
  if (!client) return joined;
  auto welcome = client->authenticate(first);
  if (!welcome || !welcome->auth_success()) {
    ADD_FAILURE() << "no welcome for " << first.username() << ": "
                  << (welcome ? welcome->error_message() : "no reply");
    return joined;
  }
  joined.id = welcome->player_id();
  joined.client = std::move(client);
  return joined;
}

TestServer::Joined TestServer::join(const std::string& name, ClientOptions options) {
  if (options.source.empty()) options.source = freshSource();
  return admit(build::registration(name, passwordFor(name)), options);
}

TestServer::Joined TestServer::logIn(const std::string& name, ClientOptions options) {
  return admit(build::login(name, passwordFor(name)), options);
}

db::Position TestServer::stored(int64_t id) {
  auto loaded = ctx().store.LoadPlayerState(id);
  EXPECT_TRUE(loaded.ok()) << loaded.message();
  return loaded.value();
}

std::vector<std::string> TestServer::stdoutLines() const {
  auto lines = out.all();
  lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(std::min(startLines_, lines.size())));
  return lines;
}

std::vector<std::string> TestServer::chatLog() {
  return ctx().chat.read([](const ChatHistory& history) {
    std::vector<std::string> contents;
    for (const auto& line : history) contents.push_back(line->message.content());
    return contents;
  });
}

void TestServer::sync(TestClient& client, int32_t id) {
  std::string prefix = fmt::format("Failed to unmarshal action batch for player {}: ", id);
  size_t before = log.countStartingWith(prefix);
  ASSERT_TRUE(client.sendFrame("\xff"));
  ASSERT_TRUE(log.waitForPrefix(prefix, before + 1)) << "the session did not read up to the marker";
}

}  // namespace fernwick::test
