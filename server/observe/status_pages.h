// The operator's pages, made from the server's figures (server/game/metrics.h):
// /metrics for scrapers (the Prometheus text format, version 0.0.4),
// /status.json for the live status page, /healthz for whatever watches the
// process. The replies run on the web listener's threads, any number at once;
// each reads the figures without waiting on the tick, and the positions from
// the player list the last tick encoded, decoded here, once per tick.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "server/game/metrics.h"
#include "server/web/route.h"

namespace fernwick {

inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kJsonContentType = "application/json";

class StatusPages {
 public:
  explicit StatusPages(const Metrics& metrics) : metrics_(metrics) {}

  WebReply metricsReply() const;
  WebReply statusReply() EXCLUDES(mu_);
  // 200 while the tick runs on time and saves land; 503, with the reason,
  // once it has missed Metrics::kUnhealthyAfterMissed firings in a row,
  // finished no tick for Metrics::kUnhealthyAfterPeriods periods, or saves
  // have failed for kUnhealthyAfterFailingSaves with none landing.
  WebReply healthReply() const;

  // The three routes, by path, for the web listener.
  std::vector<std::pair<std::string, WebRoute>> routes();

 private:
  // The positions of the last tick's players as a JSON array, made once per
  // tick by the first reader to ask.
  std::shared_ptr<const std::string> positions() EXCLUDES(mu_);

  const Metrics& metrics_;
  Mutex mu_;
  std::shared_ptr<const std::string> positionsOf_ GUARDED_BY(mu_);  // the list they were made from
  std::shared_ptr<const std::string> positions_ GUARDED_BY(mu_);
};

// The pages' bodies, from figures read once; public for tests.
std::string metricsText(const Metrics::Figures& f);
std::string statusJson(const Metrics::Figures& f, std::string_view positionsArray);
// The players of a player list (the bytes of ServerMessage field 2) as a
// JSON array of {"name","x","y"}; an empty array for none.
std::string positionsJson(std::string_view playerList);

}  // namespace fernwick
