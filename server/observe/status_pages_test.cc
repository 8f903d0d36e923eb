/*
 * Checks the pages at three levels: the strict Prometheus reader that the other tests lean on, the
 * pages of a live test server, and pages over a bare Metrics fed with made-up save results. The
 * fixture's helpers fetch a page, check its status and content type and parse it, so that tests
 * compare figures instead of text. Each test gets a fresh server, which lets it expect exact
 * counts. Ticks are run by hand and time is faked, while figures that sessions update after
 * replying are awaited with eventually.
 */
#include "server/observe/status_pages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "testing/builders.h"
#include "testing/prometheus_text.h"
#include "testing/test_server.h"

namespace fernwick {
namespace {

using Json = nlohmann::json;
using test::parsePrometheusText;
using test::PromText;

// The page's own checks have teeth: pages a scraper would refuse, or that a
// well-made /metrics never serves, are refused.
TEST(PrometheusText, TheStrictReaderRefusesBrokenPages) {
  const std::string good =
      "# HELP a_total A.\n# TYPE a_total counter\na_total 1\n"
      "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 3\nh_count 2\n";
  // The good page has to pass first; otherwise a reader that refused everything would satisfy all
  // the cases below. Its histogram holds one value up to 1 and two in all, so +Inf and h_count are
  // both 2.
  ASSERT_TRUE(parsePrometheusText(good).ok()) << parsePrometheusText(good).message();
  struct Case {
    const char* what;
    std::string page;
  };
  const Case cases[] = {
      {"no HELP", "# TYPE g gauge\ng 1\n"},
      {"no TYPE", "# HELP g G.\ng 1\n"},
      {"a counter not ending in _total", "# HELP c C.\n# TYPE c counter\nc 1\n"},
      {"a bad name", "# HELP 1g G.\n# TYPE 1g gauge\n1g 1\n"},
      {"a bad value", "# HELP g G.\n# TYPE g gauge\ng one\n"},
      {"no final newline", "# HELP g G.\n# TYPE g gauge\ng 1"},
      {"a sample twice", "# HELP g G.\n# TYPE g gauge\ng 1\ng 2\n"},
      {"a family split up",
       "# HELP g G.\n# TYPE g gauge\n# HELP f F.\n# TYPE f gauge\ng{a=\"1\"} 1\nf 1\ng 2\n"},
      {"buckets not cumulative",
       "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 3\nh_count "
       "1\n"},
      {"+Inf not the count",
       "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 3\nh_count "
       "3\n"},
      {"no +Inf bucket", "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 3\nh_count 1\n"},
      {"le not increasing",
       "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"2\"} 1\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} "
       "1\n"
       "h_sum 3\nh_count 1\n"},
      {"an unclosed label", "# HELP g G.\n# TYPE g gauge\ng{a=\"1} 1\n"},
  };
  // EXPECT rather than ASSERT, so that one page let through does not hide the others; what names
  // the rule that failed.
  for (const Case& c : cases) EXPECT_FALSE(parsePrometheusText(c.page).ok()) << c.what;
}

// The figures of a live server, through its pages.
class StatusPagesTest : public ::testing::Test {
 protected:
  // Static because it runs in server_'s initializer, while the fixture is still being built, and
  // so must not depend on any member.
  static test::ServerOptions options() {
    auto o = test::manualTicks(/*fakeWall=*/true);
    o.fakeMonotonic = true;
    o.maxAuthFrame = kMaxClientFrame;  // the slow player logs in with its huge name
    return o;
  }
  // Declared before pages_, which keeps a reference to this server's metrics: members are built in
  // this order and destroyed in reverse, so the reference holds for the whole life of pages_.
  test::TestServer server_{options()};
  StatusPages pages_{server_.server().metrics()};

  // The content type is spelled out instead of taken from kPrometheusContentType, so a change to
  // the constant shows up here. A page that fails to parse is reported with its text and replaced
  // by an empty one, which lets the calling test go on to its own checks.
  PromText metrics() {
    WebReply r = pages_.metricsReply();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.contentType, "text/plain; version=0.0.4; charset=utf-8");
    auto parsed = parsePrometheusText(r.body);
    EXPECT_TRUE(parsed.ok()) << parsed.message() << "\n" << r.body;
    return parsed.ok() ? std::move(parsed).value() : PromText{};
  }
  Json status() {
    WebReply r = pages_.statusReply();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.contentType, "application/json");
    // With exceptions off, bad JSON comes back as a discarded value, so the next line can report
    // the body instead of the test ending in a throw.
    Json parsed = Json::parse(r.body, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(parsed.is_discarded()) << r.body;
    return parsed.is_discarded() ? Json{} : parsed;
  }
};

TEST_F(StatusPagesTest, MetricsAreWellFormedWithEveryFamilyTyped) {
  const std::map<std::string, std::string> expected = {
      {"fernwick_build_info", "gauge"},
      {"fernwick_uptime_seconds", "gauge"},
      {"fernwick_players_online", "gauge"},
      {"fernwick_connections", "gauge"},
      {"fernwick_ticks_total", "counter"},
      {"fernwick_ticks_missed_total", "counter"},
      {"fernwick_tick_missed_in_row", "gauge"},
      {"fernwick_tick_duration_seconds", "histogram"},
      {"fernwick_last_tick_frame_bytes", "gauge"},
      {"fernwick_frame_bytes_total", "counter"},
      {"fernwick_failed_writes_total", "counter"},
      {"fernwick_logins_total", "counter"},
      {"fernwick_login_refusals_total", "counter"},
      {"fernwick_registrations_total", "counter"},
      {"fernwick_registration_refusals_total", "counter"},
      {"fernwick_store_call_duration_seconds", "histogram"},
      {"fernwick_healthy", "gauge"},
      {"fernwick_kept_saves", "gauge"},
      {"fernwick_saves_failing_seconds", "gauge"},
      {"fernwick_connections_refused_total", "counter"},
      {"fernwick_input_dropped_messages_total", "counter"},
      {"fernwick_input_dropped_bytes_total", "counter"},
      {"fernwick_input_closed_total", "counter"},
  };
  PromText page = metrics();
  std::map<std::string, std::string> types;
  for (const auto& [name, family] : page.families) types[name] = family.type;
  // The whole maps are compared, so a family that is added, dropped or given another type fails
  // the test until the list above agrees.
  EXPECT_EQ(types, expected);
  EXPECT_EQ(page.value("fernwick_build_info", {{"version", "0.1.0"}}), 1);
  // A transport nobody uses must still have its sample, with the value 0; a missing sample would
  // not equal 0.
  EXPECT_EQ(page.value("fernwick_connections", {{"transport", "websocket"}}), 0);
}

TEST_F(StatusPagesTest, MetricsMoveWithLoginsRefusalsAndTicks) {
  auto ann = server_.join("ann");
  auto bob = server_.join("bob");
  ASSERT_TRUE(ann.client && bob.client);
  // Her first join made the account and counted as a registration, so this is the single login the
  // test expects. Bob's join is the second registration.
  auto again = server_.logIn("ann");  // takes over ann's session
  ASSERT_TRUE(again.client);
  // Refusals: a taken name, a wrong password.
  auto taken = server_.connect(server_.freshSource());
  auto reply = taken->authenticate(test::build::registration("bob", "x"));
  ASSERT_TRUE(reply && !reply->auth_success());
  auto wrong = server_.connect();
  reply = wrong->authenticate(test::build::login("bob", "wrong"));
  ASSERT_TRUE(reply && !reply->auth_success());
  // A session counts its login or refusal once its reply is on the way, so
  // a client may read the reply before the count is made.
  ASSERT_TRUE(test::eventually([&] {
    // All four counts are taken from one page per try. They cover the five attempts: two
    // registrations and one login let in, one registration and one login refused.
    PromText counted = metrics();
    return counted.value("fernwick_registrations_total") == 2 &&
           counted.value("fernwick_registration_refusals_total") == 1 &&
           counted.value("fernwick_logins_total") == 1 && counted.value("fernwick_login_refusals_total") == 1;
  })) << testing::PrintToString(server_.log.all());

  server_.tickNow();
  // Read between the two ticks because the gauge holds only the latest tick's bytes and the next
  // tickNow replaces it.
  const double first = metrics().value("fernwick_last_tick_frame_bytes").value_or(0);
  server_.tickNow();
  PromText page = metrics();
  EXPECT_EQ(page.value("fernwick_registrations_total"), 2);
  EXPECT_EQ(page.value("fernwick_registration_refusals_total"), 1);
  EXPECT_EQ(page.value("fernwick_logins_total"), 1);
  EXPECT_EQ(page.value("fernwick_login_refusals_total"), 1);
  // Exact, since the two tickNow calls are the only ticks in this test; the histogram's count has
  // to agree with it.
  EXPECT_EQ(page.value("fernwick_ticks_total"), 2);
  EXPECT_EQ(page.value("fernwick_tick_duration_seconds_count"), 2);
  // Ann's second login took over her session, so she counts as one player and not two.
  EXPECT_EQ(page.value("fernwick_players_online"), 2);
  EXPECT_EQ(page.value("fernwick_failed_writes_total"), 0);
  // Both ticks sent both players their frames (the first with the chat's
  // "connected" lines).
  const double second = page.value("fernwick_last_tick_frame_bytes").value_or(0);
  EXPECT_GT(second, 0);
  EXPECT_GT(first, second);
  // The counter must be the sum of the two gauge readings, which shows that each tick's bytes are
  // added once.
  EXPECT_EQ(page.value("fernwick_frame_bytes_total"), first + second);
  // Each login and registration: a store call to let it in (or not), a
  // position and a name for those let in.
  EXPECT_GE(page.value("fernwick_store_call_duration_seconds_count").value_or(0), 5 + 3 * 2);
  // The refused ones have closed; ann's first session may still be ending.
  ASSERT_TRUE(test::eventually([&] {
    // The two that remain are ann's newer connection and bob's.
    return metrics().value("fernwick_connections", {{"transport", "tcp"}}) == 2;
  }));
}

TEST_F(StatusPagesTest, StatusJsonHasEveryFieldAndEveryonesPosition) {
  // Read before any player or tick exists, so the fields have to be there even when there is
  // nothing to report.
  Json empty = status();
  for (const char* field : {"version", "uptime_seconds", "tick", "players_online", "connections", "tick_ms",
                            "frame_bytes_per_tick", "failed_writes", "per_minute", "store_ms", "healthy",
                            "missed_in_row", "connections_refused", "positions"}) {
    EXPECT_TRUE(empty.contains(field)) << field;
  }
  EXPECT_EQ(empty.at("version"), "0.1.0");
  ASSERT_TRUE(empty.contains("positions"));
  EXPECT_TRUE(empty.at("positions").is_array());
  EXPECT_TRUE(empty.at("positions").empty()) << "before the first tick";

  // Names are the players' own text.
  const std::string names[] = {"a\"b\\c", "Zo\xc3\xab \xf0\x9f\x99\x82", "</script>"};
  // Keeps the clients connected until the page is read; a client dropped at the end of its loop
  // turn would not be there to count among the three online.
  std::vector<test::TestServer::Joined> joined;
  for (const auto& name : names) {
    joined.push_back(server_.join(name));
    ASSERT_TRUE(joined.back().client) << name;
  }
  // The move names a place, not a distance: the expected position is exactly (-3, 70000), while
  // the two players who do not move are still at (5, 5). The values also show that a negative
  // number and one above 65535 come through.
  ASSERT_TRUE(joined[0].client->send(test::build::batch(joined[0].id, {test::build::move(-3, 70000)})));
  // Comes between the send and the tick because the page shows positions as the tick listed them,
  // and the move has to be in by then.
  server_.sync(*joined[0].client, joined[0].id);
  server_.tickNow();

  Json s = status();
  EXPECT_EQ(s.at("players_online"), 3);
  EXPECT_EQ(s.at("connections").at("tcp"), 3);
  EXPECT_EQ(s.at("per_minute").at("registrations"), 3);
  EXPECT_GT(s.at("frame_bytes_per_tick").get<double>(), 0);
  // The tick number is the wall time in whole tick lengths. It can be compared exactly because the
  // wall clock is faked and does not run on between the tick and this line.
  EXPECT_EQ(s.at("tick"), server_.wall.load() / kNanosPerTick) << "the tick number clients saw";
  std::map<std::string, std::pair<double, double>> positions;
  for (const Json& p : s.at("positions")) {
    positions[p.at("name").get<std::string>()] = {p.at("x").get<double>(), p.at("y").get<double>()};
  }
  const std::map<std::string, std::pair<double, double>> expected = {
      {names[0], {-3, 70000}}, {names[1], {5, 5}}, {names[2], {5, 5}}};
  // The names are the map's keys, so this also proves the escaping: the quote and backslash, the
  // two-byte and four-byte UTF-8 characters and the closing script tag must each come back byte
  // for byte.
  EXPECT_EQ(positions, expected);
}

// A snapshot the client does not take within the write deadline is a failed
// write, counted in the total and in the last minute.
TEST_F(StatusPagesTest, AFailedWriteIsCounted) {
  // A stored name this long makes one snapshot larger than the socket takes.
  const std::string name = "slow-" + std::string(256 * 1024, 's');
  // The account goes straight into the store, so only the login has to carry the name of 262149
  // bytes over the connection, and maxAuthFrame in options() makes room for that.
  ASSERT_TRUE(server_.ctx().store.RegisterPlayer(name, test::TestServer::passwordFor(name)).ok());
  auto slow = server_.logIn(name, test::ClientOptions{"", 4096});
  ASSERT_TRUE(slow.client);
  // Ticks until its buffers are full and a frame is left waiting past the
  // deadline.
  ASSERT_TRUE(test::eventually([&] {
    // One tick may not be enough, as the first frames can still fit into buffers; each try
    // therefore sends another.
    server_.tickNow();
    return metrics().value("fernwick_failed_writes_total") >= 1;
  })) << testing::PrintToString(server_.log.all());
  // The wait above accepts one or more; this demands exactly one, since a connection counts once
  // however many frames it leaves unread.
  EXPECT_EQ(metrics().value("fernwick_failed_writes_total"), 1) << testing::PrintToString(server_.log.all());
  Json s = status();
  EXPECT_EQ(s.at("failed_writes").at("total"), 1);
  EXPECT_EQ(s.at("failed_writes").at("last_minute"), 1);
}

// With manual ticks the tick loop's period is a day: three days without a
// tick is a stuck tick.
TEST_F(StatusPagesTest, HealthzTurnsUnhealthyWhenNoTickEndsAndBackAfterOne) {
  WebReply ok = pages_.healthReply();
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "ok\n");
  // Three periods of a day are 259200000000000 ns. The added nanosecond takes the time past them,
  // because healthReply reports a stall only above its limit and not at it.
  server_.monotonic += 3 * std::chrono::nanoseconds(std::chrono::hours(24)).count() + 1;
  WebReply stuck = pages_.healthReply();
  EXPECT_EQ(stuck.status, 503u);
  EXPECT_NE(stuck.body.find("tick stalled"), std::string::npos) << stuck.body;
  // get<bool> throws on any other JSON type, so the type is checked first to have a wrong one
  // reported plainly. status() also expects a 200 here: the status page is served as usual while
  // /healthz answers 503.
  EXPECT_TRUE(status().at("healthy").is_boolean());
  EXPECT_FALSE(status().at("healthy").get<bool>());
  EXPECT_EQ(metrics().value("fernwick_healthy"), 0);
  server_.tickNow();
  // A single finished tick is enough to be healthy again; nothing else resets the stall.
  EXPECT_EQ(pages_.healthReply().status, 200u);
}

// Failing saves make the process unhealthy only once they have failed for a
// while with none landing; the kept ones are counted either way.
TEST(StatusPagesSaves, HealthzSaysWhenSavesHaveFailedForAWhileAndMetricsCountTheKeptOnes) {
  using std::chrono::milliseconds;
  // This clock is never moved, so no time passes without a tick and the saves alone can turn the
  // verdict.
  std::atomic<int64_t> now{1'000'000'000'000};
  Metrics metrics([&] { return now.load(); }, std::chrono::milliseconds(600));
  metrics.serving();
  StatusPages pages(metrics);
  db::SaveHealth health;
  // The callback returns health as it is when called, so each case only has to edit the struct
  // before asking for the pages.
  metrics.watchSaves([&] { return health; });
  struct Case {
    const char* name;
    bool failing;
    std::chrono::nanoseconds failingFor;
    size_t kept;
    unsigned status;
  };
  // Kept saves alone do not make the server unhealthy, and neither does failing for exactly the
  // limit; one millisecond more does. That last case also has its own kept count, 7, to be found
  // again in the message.
  const Case cases[] = {
      {"saves land", false, {}, 0, 200},
      {"saves land, some still kept", false, {}, 3, 200},
      {"failing for a moment", true, milliseconds(1200), 2, 200},
      {"failing just up to the limit", true, kUnhealthyAfterFailingSaves, 2, 200},
      {"failing past the limit", true, kUnhealthyAfterFailingSaves + milliseconds(1), 7, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    health.failing = c.failing;
    health.failingFor = c.failingFor;
    health.kept = c.kept;
    health.lastError =
        c.failing ? Status::error(StatusCode::kStore, "attempt to write a readonly database") : Status();
    WebReply r = pages.healthReply();
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "ok\n");
    } else {
      // The whole body is compared, so a tick reason slipping in would fail too. The limit plus 1
      // ms still prints as 5.0 s because the message keeps one decimal.
      EXPECT_EQ(r.body,
                "saves failing: none has landed for 5.0 s, 7 kept for retrying: attempt to write a readonly "
                "database\n");
    }
    auto page = parsePrometheusText(pages.metricsReply().body);
    ASSERT_TRUE(page.ok()) << page.message();
    EXPECT_EQ(page->value("fernwick_kept_saves"), static_cast<double>(c.kept));
    // The gauge must turn at the same point as /healthz, so an alert on either one sees the same
    // state.
    EXPECT_EQ(page->value("fernwick_healthy"), c.status == 200 ? 1 : 0);
    // The seconds went through a division and through text, hence the tolerance. The fallback of
    // -1 makes a missing sample fail, even in the cases that expect 0.
    EXPECT_NEAR(page->value("fernwick_saves_failing_seconds").value_or(-1),
                std::chrono::duration<double>(c.failingFor).count(), 1e-6);
  }
}

}  // namespace
}  // namespace fernwick
