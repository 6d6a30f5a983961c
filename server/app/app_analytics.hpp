#pragma once
// The composition root's analytics helpers and the per-market memory the window's
// routes share (app_analytics.cpp, routes_analytics.cpp).
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "analytics/ai_alerts.hpp"
#include "app/app.hpp"
#include "app/routes/routes_analytics.hpp"

namespace qzv::hub {
class SymbolState;
}

namespace qzv::app {

struct AnalyticsParts {
  // (account) -> the account consented to Cboe and the station may send there now.
  std::function<bool(const std::string& account)> cboe_allowed;
  // () -> the value-area percentage of the days service.
  std::function<double()> value_area_pct;
  // The wide context of a contract (the builder's AI packet, the journal's market
  // context); the series of the timeframe is fetched first by the caller.
  std::function<json(hub::SymbolState& state, const std::string& tf, const json& view)> ai_context;
  // The live route's document for a root (wired once the stream exists).
  std::function<json(const std::string& root, int64_t after_ms, const std::string& account)> live_answer;

  // The last days answer per root, as it was sent. Written on the loop and in
  // workers, read on both: each entry is replaced whole under the lock, which is
  // held only for the lookup or the store; what an entry holds never changes.
  mutable std::mutex seen_mu;
  std::map<std::string, std::shared_ptr<const App::DaysSeen>> seen;
  void remember(const std::string& root, App::DaysSeen entry) {
    auto stored = std::make_shared<const App::DaysSeen>(std::move(entry));
    std::lock_guard lock(seen_mu);
    seen[root] = std::move(stored);
  }
  std::shared_ptr<const App::DaysSeen> lookup(const std::string& root) const {
    std::lock_guard lock(seen_mu);
    auto it = seen.find(root);
    return it == seen.end() ? nullptr : it->second;
  }

  // The news markers' day ranges per root, merged from the remembered answers.
  routes_analytics::DayRanges day_ranges;

  // The one AI level book, with the station store.
  std::unique_ptr<ai_alerts::AiLevelBook> level_book;
  // The newest ok AI result per (account key, root): {ts, meta, result}. Loop only.
  std::map<std::pair<std::string, std::string>, json> ai_latest;
  // Per root: the prints the alert beat has seen. Loop only.
  struct AlertMark {
    std::string contract;
    int64_t time = 0;   // the newest print time seen
    size_t count = 0;   // how many prints carry that time
    int64_t beat = 0;   // when it was taken
  };
  std::map<std::string, AlertMark> alert_marks;
};

}  // namespace qzv::app
