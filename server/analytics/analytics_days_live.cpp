// The feed verdict, the live answer and the shared value readers.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "analytics/analytics_days.hpp"
#include "core/config.hpp"
#include "crypto/crypto.hpp"
#include "market/hub_primitives.hpp"
#include "market/hub_state.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::analytics_days {

namespace {

// The further bridges, checked in this order: contract ending, feed block, name.
struct BridgeSuffix {
  // The leading blank is part of the suffix, so a contract word that merely ends in the same
  // letters does not match.
  std::string_view suffix;
  // Key of the bridge's own object inside the feed JSON; its "connected" field decides the
  // verdict.
  std::string_view block;
  std::string_view label;
};
constexpr BridgeSuffix BRIDGES[] = {
    {" ATAS", "atas", "ATAS"},
    {" MT5", "mt5", "MetaTrader 5"},
    {" BMAP", "bookmap", "Bookmap"},
};
constexpr std::string_view SIM_SUFFIX = " SIM";

// Only a JSON true counts. A missing key, the number 1 or the string "yes" reads as false, so an
// odd status block refuses the feed instead of opening it.
bool exactly_true(const json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// The size test comes first because the unsigned subtraction would wrap for a string shorter than
// the tail.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

FeedVerdict refuse(std::string_view code, std::string reason) { return {std::string(code), std::move(reason)}; }

}  // namespace

// The pair table is the crypto feed's own; only the test lives here, so that the
// verdict does not pull in the crypto feed's library.
bool crypto_contract(std::string_view symbol) {
  // Stripping before the cut matters: a leading blank would otherwise leave an empty word. "btc
  // usdt" becomes "BTC USDT" and is compared as "BTC".
  std::string word = pyfmt::upper_ascii(pyfmt::strip(symbol));
  auto blank = word.find_first_of(" \t");
  if (blank != std::string::npos) word.resize(blank);
  for (const auto& p : crypto::PAIRS)
    if (p.root == word) return true;
  return false;
}

// Positive when stamps run behind this PC's clock, negative when they run ahead; feed_refusal
// words its sentence by that sign.
int64_t lag_ms(const hub::SymbolState& state) { return state.feed_lag_ms(); }

// Empty when the state knows no arrival, which callers must keep apart from an age of 0. A
// negative age counts as just arrived.
std::optional<int64_t> seen_ms(const hub::SymbolState& state, int64_t now_ms) {
  auto age = state.arrival_age(now_ms);
  if (!age) return std::nullopt;
  return std::max<int64_t>(0, *age);
}

// Age of the newest stamp after taking out the feed's usual lag. The correction is capped both
// ways: with a cap of 5 min, a stamp 28 min old on a feed lagging 26 min still counts as 23 min
// old.
int64_t stamp_age_ms(const hub::SymbolState& state, int64_t newest_stamp, int64_t now_ms) {
  constexpr int64_t cap = LIVE_SKEW_MAX_S * 1000;
  const int64_t lag = std::clamp(lag_ms(state), -cap, cap);
  // A stamp in the future is a fresh print, not a missing one.
  return std::max<int64_t>(0, now_ms - lag - newest_stamp);
}

// The older of the two ages wins, so neither a fresh stamp that arrived long ago nor a recent
// arrival with an old stamp passes alone. Without a known arrival the stamp decides.
int64_t arrival_age_ms(const hub::SymbolState& state, int64_t newest_stamp, int64_t now_ms) {
  const int64_t by_stamp = stamp_age_ms(state, newest_stamp, now_ms);
  auto seen = seen_ms(state, now_ms);
  return seen ? std::max(by_stamp, *seen) : by_stamp;
}

// Checks run from cause to symptom: prints at all, then the source behind the contract, then age.
// A disconnected feed is therefore named as such and not as stale. An empty verdict means live.
FeedVerdict feed_refusal(std::string_view root, const hub::SymbolState* state, const json& feed,
                         const json& crypto, int64_t now_ms) {
  // One snapshot: the stamps and prices of one array generation.
  market::PrintSnapshot snap;
  if (state) snap = state->prints();
  const market::PrintView prints = snap.view();
  const size_t n = prints.size();
  // A null state leaves the snapshot empty and returns here, so the code below may dereference
  // state. The n == 0 test also guards the n - 1 index.
  if (n == 0 || !std::isfinite(prints.p[n - 1])) return refuse("none", pyfmt::fill(NO_LIVE, {root}));

  const std::string shown_root = state->root.empty() ? std::string(root) : pyfmt::upper_ascii(state->root);
  const std::string& contract = state->symbol;

  const config::InstrumentSpec* spec = config::find_instrument(pyfmt::upper_ascii(root));
  // Either sign is enough: the instrument's exchange, or the first word of the contract when the
  // root has no instrument.
  if ((spec && spec->exchange == "BINANCE") || crypto_contract(contract)) {
    if (!exactly_true(crypto, "enabled")) return refuse("off", "the station's crypto feed is switched off");
    // Asked before the connection, so a missing consent is reported whether or not the feed is
    // connected.
    if (!exactly_true(crypto, "consent"))
      return refuse("consent",
                    pyfmt::fill("no consent for Binance - without it the station loads no %s price", {shown_root}));
    if (!exactly_true(crypto, "connected")) return refuse("disconnected", "the Binance feed is disconnected");
  } else if (ends_with(contract, SIM_SUFFIX)) {
    return refuse("sim", pyfmt::fill("the station's %s feed is simulated", {shown_root}));
  } else {
    const BridgeSuffix* bridge = nullptr;
    for (const auto& b : BRIDGES)
      if (ends_with(contract, b.suffix)) {
        bridge = &b;
        break;
      }
    if (bridge) {
      const json* block = nullptr;
      if (feed.is_object()) {
        auto it = feed.find(bridge->block);
        if (it != feed.end()) block = &*it;
      }
      // A bridge that has not reported its block is treated like one that reports itself down.
      if (!block || !exactly_true(*block, "connected"))
        return refuse("disconnected", std::string(bridge->label) + " is disconnected");
    } else {
      const json* source = nullptr;
      if (feed.is_object()) {
        auto it = feed.find("source");
        if (it != feed.end()) source = &*it;
      }
      // The type test must precede get, which throws on a value that is not a string.
      const bool is_sim = source && source->is_string() && source->get<std::string>() == "sim";
      const bool is_nt8 = source && source->is_string() && source->get<std::string>() == "nt8";
      if (is_sim)
        return refuse("sim",
                      pyfmt::fill("the station's %s feed is simulated (NinjaTrader is not connected)", {shown_root}));
      // NinjaTrader's flag sits at the top level of feed, not in a block of its own as for the
      // bridges.
      if (!is_nt8 || !exactly_true(feed, "connected")) return refuse("disconnected", "NinjaTrader is disconnected");
    }
  }

  const int64_t newest = prints.t[n - 1];
  const int64_t age = arrival_age_ms(*state, newest, now_ms);
  constexpr int64_t fresh = LIVE_FRESH_S * 1000;
  if (age > fresh) {
    const int64_t lag = lag_ms(*state);
    const auto seen = seen_ms(*state, now_ms);
    // Prints do arrive, but their stamps are off by more than the cap can correct, so the reason
    // names the clock and not a missing price.
    if (seen && *seen <= fresh && std::llabs(lag) > LIVE_SKEW_MAX_S * 1000) {
      return refuse("stale", contract + " prints arrive stamped " + hub::span_words(lag) + " " +
                                 (lag > 0 ? "behind" : "ahead of") + " this PC's clock");
    }
    // Whole minutes, rounded down: 750000 ms reads as 12 min.
    return refuse("stale", "no " + contract + " price for " + std::to_string(age / 60000) + " min");
  }
  return {};
}

// Reduces prices[start, end) to at most four points: first, low, high and last, in order of time.
// {5, 3, 7, 7, 6} gives 5, 3, 7, 6. Non-finite prices are skipped, and a range without a finite
// price gives an empty path.
std::vector<double> path(std::span<const double> prices, size_t start, size_t end) {
  std::vector<double> out;
  end = std::min(end, prices.size());
  if (start >= end) return out;
  // The value end stands for "nothing found yet", as no valid index can equal it.
  size_t first = end, low = end, high = end, last = end;
  for (size_t i = start; i < end; ++i) {
    const double p = prices[i];
    if (!std::isfinite(p)) continue;
    if (first == end) first = low = high = i;
    // Strict comparisons keep the earliest of equal lows and highs.
    if (p < prices[low]) low = i;
    if (p > prices[high]) high = i;
    last = i;
  }
  if (first == end) return out;
  size_t picks[4] = {first, low, high, last};
  // The high may come before the low, so the indices are sorted back into time order.
  std::sort(std::begin(picks), std::end(picks));
  size_t prev_pos = end;
  for (size_t pos : picks) {
    if (pos == prev_pos) continue;
    prev_pos = pos;
    // Drops an equal neighbour at another index: {5, 5} gives one 5. Equal prices further apart
    // stay, as in 4, 9, 1, 4.
    if (!out.empty() && out.back() == prices[pos]) continue;
    out.push_back(prices[pos]);
  }
  return out;
}

json share_fields(const json& consent) {
  json out = json::object();
  if (consent.is_boolean() && consent.get<bool>()) {
    out["share"] = true;
  } else {
    out["share"] = false;
    out["shareReason"] = std::string(NO_SHARE_CONSENT);
  }
  return out;
}

json live_answer(std::string_view root, const hub::SymbolState* state, int64_t after_ms, const json& feed,
                 const json& crypto, int64_t now_ms, const json& consent) {
  const json share = share_fields(consent);
  const FeedVerdict verdict = feed_refusal(root, state, feed, crypto, now_ms);
  json out = json::object();
  if (!verdict.live()) {
    // A refusal is still a successful answer; "live" and "code" carry the verdict.
    out["ok"] = true;
    out["root"] = std::string(root);
    out["live"] = false;
    out["code"] = verdict.code;
    out["symbol"] = state ? state->symbol : std::string();
    out["reason"] = verdict.reason;
    for (auto it = share.begin(); it != share.end(); ++it) out[it.key()] = it.value();
    return out;
  }
  // A live verdict means a state with prints. The snapshot may be newer than the
  // verdict's (a print in between is fine: it only adds to the path).
  const market::PrintSnapshot snap = state->prints();
  const market::PrintView prints = snap.view();
  const size_t n = prints.size();
  const double last = prints.p[n - 1];
  std::vector<double> way;
  if (after_ms <= 0) {
    // A fresh start reports no old movement as new.
    way.push_back(last);
  } else {
    // Starts strictly after the cursor, so the print the client already has is not repeated. The
    // binary search needs ascending stamps.
    const auto it = std::upper_bound(prints.t.begin(), prints.t.end(), after_ms);
    size_t start = static_cast<size_t>(it - prints.t.begin());
    // The size test keeps the unsigned subtraction from wrapping; an old cursor cannot widen the
    // scan beyond the newest LIVE_PRINTS_MAX prints.
    if (n > LIVE_PRINTS_MAX) start = std::max(start, n - LIVE_PRINTS_MAX);
    way = path(prints.p, start, n);
  }
  const config::InstrumentSpec* spec = config::find_instrument(pyfmt::upper_ascii(root));
  out["ok"] = true;
  out["root"] = state->root.empty() ? std::string(root) : state->root;
  out["live"] = true;
  out["symbol"] = state->symbol;
  out["tick"] = state->tick_size();
  out["decimals"] = spec ? spec->price_decimals : 2;
  // Sent even when the path is empty, so a quiet market still shows its price.
  out["last"] = last;
  out["cursor"] = prints.t[n - 1];
  out["path"] = way;
  for (auto it = share.begin(); it != share.end(); ++it) out[it.key()] = it.value();
  return out;
}

// Takes a JSON number or a decimal string and returns it only if finite and above zero.
std::optional<double> builder_pos(const json& value) {
  double v = 0.0;
  if (value.is_number()) {
    v = value.get<double>();
  } else if (value.is_string()) {
    const std::string text = pyfmt::strip(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    // Decimal notation only (no hexadecimal floats).
    if (text.find_first_of("xXpP") != std::string::npos) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    v = std::strtod(text.c_str(), &end);
    // The whole text must be consumed: "12abc" stops after two characters and is refused.
    if (end != text.c_str() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;  // booleans, null, containers
  }
  // strtod also accepts "inf" and "nan" and overflows to infinity; those end here.
  if (!std::isfinite(v) || v <= 0.0) return std::nullopt;
  return v;
}

}  // namespace qzv::analytics_days
