/*
 * Turns a reading of the server's figures into three replies: Prometheus text, a JSON status
 * object and a plain health verdict. Each reply calls metrics_.read() once and formats what it got
 * with free functions that share no state. The status page also needs the players' positions,
 * which are decoded from the tick's encoded list and cached until the list is another one. The
 * mutex guards just that cache, and no formatting or decoding runs under it.
 */
#include "server/observe/status_pages.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

#include "actions/actions.pb.h"
#include "common/json_text.h"
#include "server/limits.h"

namespace fernwick {
namespace {

constexpr double kNanosPerMilli = 1e6;

using Out = std::back_insert_iterator<std::string>;

// Prometheus wants a family's HELP and TYPE once, ahead of its samples. A family with several
// labelled samples therefore calls this once and then writes the samples itself, while single does
// both for a family with one sample.
void family(Out out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(out, "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

template <typename Value>
void single(Out out, std::string_view name, std::string_view type, std::string_view help, Value value) {
  family(out, name, type, help);
  fmt::format_to(out, "{} {}\n", name, value);
}

void histogram(Out out, std::string_view name, std::string_view help, const DurationHistogram::Counts& h) {
  family(out, name, "histogram", help);
  uint64_t cumulative = 0;
  for (size_t i = 0; i < h.bounds.size(); ++i) {
    cumulative += h.counts[i];
    fmt::format_to(out, "{}_bucket{{le=\"{}\"}} {}\n", name, h.bounds[i], cumulative);
  }
  // The last entry goes in after the loop because it has no bound of its own. _count is written
  // from the same running sum, so it equals the +Inf bucket, as the format demands.
  cumulative += h.counts.back();
  fmt::format_to(out, "{}_bucket{{le=\"+Inf\"}} {}\n{}_sum {}\n{}_count {}\n", name, cumulative, name,
                 h.sumSeconds, name, cumulative);
}

// Milliseconds to the microsecond, for the page.
std::string millis(double nanos) { return fmt::format("{:.3f}", nanos / kNanosPerMilli); }

WebReply reply(unsigned status, std::string_view contentType, std::string body) {
  WebReply r;
  r.status = status;
  r.contentType = std::string(contentType);
  r.body = std::move(body);
  return r;
}

}  // namespace

std::string metricsText(const Metrics::Figures& f) {
  std::string text;
  // Just a first allocation to spare regrowth; the string still grows past it when the page is
  // longer.
  text.reserve(4096);
  Out out(text);
  family(out, "fernwick_build_info", "gauge", "The server's version, as a label; always 1.");
  fmt::format_to(out, "fernwick_build_info{{version=\"{}\"}} 1\n", FERNWICK_VERSION);
  single(out, "fernwick_uptime_seconds", "gauge", "Seconds since the server started.", f.uptimeSeconds);
  single(out, "fernwick_players_online", "gauge", "Players online at the last tick.", f.playersOnline);
  family(out, "fernwick_connections", "gauge", "Client connections open, by transport.");
  fmt::format_to(out, "fernwick_connections{{transport=\"tcp\"}} {}\n",
                 f.connections[static_cast<size_t>(Framing::kLengthPrefixed)]);
  fmt::format_to(out, "fernwick_connections{{transport=\"websocket\"}} {}\n",
                 f.connections[static_cast<size_t>(Framing::kWebSocket)]);
  single(out, "fernwick_ticks_total", "counter", "Ticks run.", f.ticks);
  single(out, "fernwick_ticks_missed_total", "counter",
         "Tick firings that fell due while the tick before still ran (run late or dropped).",
         f.missedFirings);
  single(out, "fernwick_tick_missed_in_row", "gauge",
         "Firings missed since the last tick that ended on time.", f.missedInRow);
  histogram(out, "fernwick_tick_duration_seconds", "How long each tick took, applying actions and sending.",
            f.tickDurations);
  single(out, "fernwick_last_tick_frame_bytes", "gauge", "Snapshot bytes the last tick sent.",
         f.lastTickFrameBytes);
  single(out, "fernwick_frame_bytes_total", "counter", "Snapshot bytes sent by every tick.", f.frameBytes);
  single(out, "fernwick_failed_writes_total", "counter",
         "Connections whose snapshot could not be written (an error or the write deadline), each once; each "
         "drops its player.",
         f.failedWrites);
  single(out, "fernwick_logins_total", "counter", "Logins let in.", f.logins);
  single(out, "fernwick_login_refusals_total", "counter",
         "Logins refused (wrong name or password, the failed-login limit, a store error).", f.loginRefusals);
  single(out, "fernwick_registrations_total", "counter", "Accounts registered.", f.registrations);
  single(out, "fernwick_registration_refusals_total", "counter",
         "Registrations refused (the name rule, the registration limit, a name taken, a store error).",
         f.registrationRefusals);
  histogram(out, "fernwick_store_call_duration_seconds",
            "How long each call of a session into the store took.", f.storeDurations);
  // Written as 1 or 0 because fmt prints a bool as true or false, which is no Prometheus value.
  single(out, "fernwick_healthy", "gauge", "1 while the tick runs on time and saves land, else 0.",
         f.healthy ? 1 : 0);
  single(out, "fernwick_kept_saves", "gauge",
         "Saves of positions that failed and are kept to be tried again until they land.", f.keptSaves);
  single(out, "fernwick_saves_failing_seconds", "gauge",
         "Seconds since saves began to fail, counted from the first failure after the last save that "
         "landed; 0 while saves land.",
         static_cast<double>(f.savesFailingNanos) / 1e9);
  family(
      out, "fernwick_connections_refused_total", "counter",
      "Connections closed at accept, by why: the connection cap; their address holding the most connections "
      "not logged in; connections not logged in holding their whole share of the cap.");
  // Ties each reason's slot in connectionsRefused to its label. A reason added to the enum needs a
  // row here too: without one it would be absent from this page, though statusJson, which sums the
  // whole array, would count it.
  const std::pair<Metrics::Refusal, const char*> refusals[] = {{Metrics::Refusal::kCap, "cap"},
                                                               {Metrics::Refusal::kAddress, "address"},
                                                               {Metrics::Refusal::kPreLogin, "pre_login"}};
  for (const auto& [why, label] : refusals) {
    fmt::format_to(out, "fernwick_connections_refused_total{{reason=\"{}\"}} {}\n", label,
                   f.connectionsRefused[static_cast<size_t>(why)]);
  }
  single(out, "fernwick_input_dropped_messages_total", "counter",
         "Messages of logged-in clients past their input budget, dropped unread.", f.inputDroppedMessages);
  single(out, "fernwick_input_dropped_bytes_total", "counter",
         "Bytes of the messages dropped past the input budget (as announced).", f.inputDroppedBytes);
  family(out, "fernwick_input_closed_total", "counter",
         "Connections closed for what they sent: staying past the input budget, or holding the largest "
         "partly received frame while all of them passed their budget (or finding no memory for it).");
  fmt::format_to(out, "fernwick_input_closed_total{{reason=\"input_budget\"}} {}\n", f.closedOverInputBudget);
  fmt::format_to(out, "fernwick_input_closed_total{{reason=\"arriving_budget\"}} {}\n",
                 f.closedOverArrivingBudget);
  return text;
}

// Bytes that do not parse give an empty array, not an error, so the status page stays valid JSON
// either way.
std::string positionsJson(std::string_view playerList) {
  // The list's bytes are exactly a ServerMessage that holds only players.
  actions::ServerMessage message;
  std::string json = "[";
  if (message.ParseFromArray(playerList.data(), static_cast<int>(playerList.size()))) {
    json.reserve(static_cast<size_t>(message.players_size()) * 40);
    for (const auto& p : message.players()) {
      // json starts as the single character "[", so a size above 1 means that a player has already
      // been written and a comma is due.
      if (json.size() > 1) json.push_back(',');
      json += "{\"name\":";
      appendJsonString(json, p.username());
      // In a format string a doubled brace stands for one literal brace. Of the three closing ones
      // here, the first ends the placeholder for y and the other two print the object's end.
      fmt::format_to(std::back_inserter(json), ",\"x\":{},\"y\":{}}}", p.x(), p.y());
    }
  }
  json.push_back(']');
  return json;
}

// positionsArray is pasted in unchecked, so it must already be a complete JSON array, as
// positionsJson returns.
std::string statusJson(const Metrics::Figures& f, std::string_view positionsArray) {
  std::string json;
  json.reserve(512 + positionsArray.size());
  // out appends to json and keeps no offset of its own, so the direct appends to json between the
  // format calls land in the right order.
  Out out(json);
  fmt::format_to(out, "{{\"version\":");
  appendJsonString(json, FERNWICK_VERSION);
  // The tick and store percentiles are nanoseconds that millis has turned into text; placed
  // without quotes, they read as JSON numbers, so 1234567 becomes 1.235. Here healthy may stay a
  // bool, since fmt's true and false are also JSON's. The piece ends with a comma because more
  // fields follow.
  fmt::format_to(out,
                 ",\"uptime_seconds\":{},\"tick\":{},\"players_online\":{},"
                 "\"connections\":{{\"tcp\":{},\"websocket\":{}}},"
                 "\"tick_ms\":{{\"p50\":{},\"p99\":{}}},"
                 "\"frame_bytes_per_tick\":{},"
                 "\"failed_writes\":{{\"total\":{},\"last_minute\":{}}},"
                 "\"per_minute\":{{\"logins\":{},\"login_refusals\":{},\"registrations\":{},"
                 "\"registration_refusals\":{}}},"
                 "\"store_ms\":{{\"p50\":{},\"p99\":{}}},"
                 "\"healthy\":{},\"missed_in_row\":{},",
                 static_cast<int64_t>(std::floor(f.uptimeSeconds)), f.lastTickNumber, f.playersOnline,
                 f.connections[static_cast<size_t>(Framing::kLengthPrefixed)],
                 f.connections[static_cast<size_t>(Framing::kWebSocket)], millis(f.tickP50),
                 millis(f.tickP99), f.lastTickFrameBytes, f.failedWrites, f.lastMinute.failedWrites,
                 f.lastMinute.logins, f.lastMinute.loginRefusals, f.lastMinute.registrations,
                 f.lastMinute.registrationRefusals, millis(f.storeP50), millis(f.storeP99), f.healthy,
                 f.missedInRow);
  uint64_t refused = 0;
  for (uint64_t n : f.connectionsRefused) refused += n;
  fmt::format_to(out, "\"connections_refused\":{{\"total\":{},\"last_minute\":{}}},\"positions\":", refused,
                 f.lastMinute.connectionsRefused);
  json += positionsArray;
  json.push_back('}');
  return json;
}

WebReply StatusPages::metricsReply() const {
  return reply(200, kPrometheusContentType, metricsText(metrics_.read()));
}

// Comparing the pointers is enough to tell whether the list is new: positionsOf_ keeps the old
// list alive, so a new one cannot turn up at the same address. A tick that publishes a new list
// thus causes a new decoding, and readers in between share one string.
std::shared_ptr<const std::string> StatusPages::positions() {
  auto list = metrics_.playerList();
  {
    MutexLock lock(mu_);
    // positions_ is tested as well because positionsOf_ starts out null: a null list would match
    // it on the first call, and the caller would get a null pointer instead of "[]".
    if (positions_ && positionsOf_ == list) return positions_;
  }
  // Decoded unlocked: two readers of a new tick may both decode it, and
  // neither holds up the other's reply meanwhile.
  auto made = std::make_shared<const std::string>(list ? positionsJson(*list) : std::string("[]"));
  // Both pointers change under one lock, so the cached text belongs to the cached list. Should a
  // slower reader store an older pair last, the next call finds a different list and decodes
  // again.
  MutexLock lock(mu_);
  positionsOf_ = std::move(list);
  positions_ = made;
  return made;
}

// The shared pointer keeps the array alive while the reply is built, even if another thread
// replaces the cached one meanwhile.
WebReply StatusPages::statusReply() {
  auto array = positions();
  return reply(200, kJsonContentType, statusJson(metrics_.read(), *array));
}

// f.healthy alone decides the status. The conditions after it only choose the reasons to print,
// and several may apply at once, each adding its own line.
WebReply StatusPages::healthReply() const {
  const Metrics::Figures f = metrics_.read();
  if (f.healthy) return reply(200, "text/plain; charset=utf-8", "ok\n");
  std::string why;
  // Reaching this limit is enough, whereas the two limits below must be exceeded: saves that have
  // failed for exactly kUnhealthyAfterFailingSaves add no line.
  if (f.missedInRow >= Metrics::kUnhealthyAfterMissed) {
    why += fmt::format("tick late: missed {} firings in a row\n", f.missedInRow);
  }
  if (f.sinceLastTickNanos > Metrics::kUnhealthyAfterPeriods * f.tickPeriodNanos) {
    why += fmt::format("tick stalled: no tick finished for {:.1f} s\n",
                       static_cast<double>(f.sinceLastTickNanos) / 1e9);
  }
  if (f.savesFailing && f.savesFailingNanos > std::chrono::nanoseconds(kUnhealthyAfterFailingSaves).count()) {
    why += fmt::format("saves failing: none has landed for {:.1f} s, {} kept for retrying: {}\n",
                       static_cast<double>(f.savesFailingNanos) / 1e9, f.keptSaves, f.saveError);
  }
  return reply(503, "text/plain; charset=utf-8", why);
}

// The handlers capture this, so the StatusPages must stay alive and in place for as long as the
// listener may call them.
std::vector<std::pair<std::string, WebRoute>> StatusPages::routes() {
  return {
      {"/metrics", [this] { return metricsReply(); }},
      {"/status.json", [this] { return statusReply(); }},
      {"/healthz", [this] { return healthReply(); }},
  };
}

}  // namespace fernwick
