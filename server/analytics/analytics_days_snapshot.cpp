// The station's copy of one contract for the running-day splice, the memory of
// price spaces per contract, and the station's price at a past moment.
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "analytics/analytics_days_splice.hpp"
#include "crypto/crypto.hpp"
#include "market/hub_state.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::analytics_days {

namespace {

// One memo per contract state, keyed weakly: a memo disappears with its state.
struct Spaces {
  std::mutex mu;
  std::map<std::weak_ptr<hub::SymbolState>, SpaceMemo, std::owner_less<std::weak_ptr<hub::SymbolState>>> memos;
  void drop_expired() {
    for (auto it = memos.begin(); it != memos.end();) it = it->first.expired() ? memos.erase(it) : std::next(it);
  }
};
Spaces& spaces() {
  static Spaces s;
  return s;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

double qty_scale(std::string_view symbol) {
  if (!crypto_contract(symbol)) return 1.0;
  std::string word = pyfmt::upper_ascii(pyfmt::strip(symbol));
  const auto blank = word.find_first_of(" \t");
  if (blank != std::string::npos) word.resize(blank);
  for (const auto& p : crypto::PAIRS)
    if (p.root == word) return p.scale > 0 ? static_cast<double>(p.scale) : 1.0;
  return 1.0;
}

std::optional<SpaceMemo> space_of(const std::shared_ptr<hub::SymbolState>& state) {
  if (!state) return std::nullopt;
  Spaces& s = spaces();
  std::lock_guard lock(s.mu);
  s.drop_expired();
  auto it = s.memos.find(state);
  if (it == s.memos.end() || it->second == SpaceMemo{}) return std::nullopt;
  return it->second;
}

void remember(const StationSnapshot& snapshot, const SpaceDecision& decision) {
  if (decision.action != "set" && decision.action != "clear") return;
  const std::shared_ptr<hub::SymbolState> state = snapshot.space_key.lock();
  if (!state) return;
  Spaces& s = spaces();
  std::lock_guard lock(s.mu);
  s.drop_expired();
  if (decision.action == "set") {
    s.memos[state] = decision.memo.value_or(SpaceMemo{});
  } else {
    s.memos.erase(state);
  }
}

std::optional<StationSnapshot> live_snapshot(const std::shared_ptr<hub::SymbolState>& state, int64_t from_ms) {
  if (!state) return std::nullopt;
  // One snapshot of the append-only arrays: its prefix never changes while held,
  // so the three columns belong together without the state's lock. The loop takes
  // only the snapshot and the window's bounds; the worker reads the prints.
  StationSnapshot snap;
  snap.held = state->prints();
  const market::PrintView v = snap.held.view();
  const size_t n = v.size();
  if (n == 0) return std::nullopt;
  snap.held.n = n;
  const size_t i0 = static_cast<size_t>(std::lower_bound(v.t.begin(), v.t.end(), from_ms) - v.t.begin());
  snap.first = i0;
  snap.from = from_ms;
  snap.cov_from = i0 == n ? 0 : (i0 > 0 ? from_ms : v.t[i0]);
  snap.rows = state->minute_hist();
  snap.symbol = state->symbol;
  snap.qty_scale = qty_scale(state->symbol);
  snap.space = space_of(state);
  snap.space_key = state;
  snap.measure = true;
  return snap;
}

std::optional<StationSnapshot> space_snapshot(const std::shared_ptr<hub::SymbolState>& state, int64_t from_ms) {
  if (!state) return std::nullopt;
  std::optional<SpaceMemo> memo = space_of(state);
  if (!memo || memo->symbol != state->symbol || memo->k == 0) return std::nullopt;
  StationSnapshot snap;
  snap.from = from_ms;
  snap.symbol = state->symbol;
  snap.qty_scale = qty_scale(state->symbol);
  snap.space = std::move(memo);
  snap.space_key = state;
  snap.measure = false;
  return snap;
}

std::optional<StationSnapshot> splice_snapshot(std::string_view root, const std::shared_ptr<hub::SymbolState>& state,
                                               const json& feed, const json& crypto, int64_t now_ms, int64_t from_ms) {
  if (!state || from_ms == 0) return std::nullopt;
  const FeedVerdict verdict = feed_refusal(root, state.get(), feed, crypto, now_ms);
  // MetaTrader 5 stamps are the broker's server time, and its symbol is often a CFD.
  if (ends_with(state->symbol, " MT5")) return std::nullopt;
  bool loaded = false;
  try {
    loaded = state->hist_state() == "loaded";
  } catch (...) {
    loaded = false;
  }
  // A quiet session is real data without new prints; before the history is loaded
  // the state holds only the prints since the bridge connected.
  if ((verdict.code.empty() || verdict.code == "stale") && loaded) return live_snapshot(state, from_ms);
  if (crypto_contract(state->symbol)) return std::nullopt;
  if (!verdict.code.empty() && verdict.code != "stale" && verdict.code != "disconnected") return std::nullopt;
  return space_snapshot(state, from_ms);
}

std::optional<double> station_price_at(const hub::SymbolState* state, int64_t ts_ms, int64_t max_gap_ms) {
  if (!state) return std::nullopt;
  const market::PrintSnapshot held = state->prints();
  const market::PrintView v = held.view();
  if (v.empty() || ts_ms < v.t[0]) return std::nullopt;
  const size_t i = static_cast<size_t>(std::upper_bound(v.t.begin(), v.t.end(), ts_ms) - v.t.begin()) - 1;
  if (ts_ms - v.t[i] > max_gap_ms) return std::nullopt;
  if (!std::isfinite(v.p[i])) return std::nullopt;
  return v.p[i];
}

}  // namespace qzv::analytics_days
