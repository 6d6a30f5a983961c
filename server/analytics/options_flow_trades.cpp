// Big option trades from the growth of each contract's day volume between two
// chains of one New York session, and their confirmation by the next session's open
// interest. The growth is the sum of all trades of the contract in the window.
#include <algorithm>

#include "analytics/options_flow.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::options_flow {

namespace {

// Number of contracts between two calls of the pacer in the scan loop.
constexpr int PACE_EVERY_CONTRACTS = 256;

// A new baseline: every contract of the chain is a changed row and no trade is told.
TradeScan baseline(const Chain& chain, std::unordered_map<std::string, double> oi0,
                   const std::unordered_map<std::string, double>* seed) {
  TradeScan out;
  out.state.day = chain.day;
  out.state.quote_ts = chain.quote_ts;
  out.state.oi0 = std::move(oi0);
  out.state.vols.reserve(chain.size());
  out.rows.reserve(chain.size());
  for (size_t i = 0; i < chain.size(); ++i) {
    const std::string& sym = chain.symbols[i];
    auto it = out.state.oi0.find(sym);
    // The start open interest is looked up in a fixed order: a value carried over from the
    // session, then the seed, then the chain's own figure. An earlier value of the day thus wins
    // over a later one.
    if (it == out.state.oi0.end()) {
      double start = chain.oi[i];
      if (seed != nullptr) {
        auto s = seed->find(sym);
        if (s != seed->end()) start = s->second;
      }
      it = out.state.oi0.emplace(sym, start).first;
    }
    out.state.vols[sym] = chain.volume[i];
    out.rows.push_back({sym, chain.volume[i], it->second});
  }
  return out;
}

}  // namespace

// The outer quarters of the spread count as the ask or the bid side. For 18 to 20 a last price
// from 19.5 up is "ask" and one up to 18.5 is "bid". With bid equal to ask the spread is zero, and
// a price right on the quote gives "ask" because that test comes first.
std::string_view side(double last, double bid, double ask) {
  if (ask <= 0 || bid < 0 || ask < bid) return "mid";
  const double spread = ask - bid;
  if (last >= ask - spread / 4) return "ask";
  if (last <= bid + spread / 4) return "bid";
  return "mid";
}

// The caller keeps the returned state and passes it as prev with the next chain. The early exits
// run in order: quote not newer, no state or another day, window too long. Only after them is
// volume growth measured.
TradeScan detect_trades(const VolState* prev, const Chain& chain, double min_premium, int cap,
                        const std::unordered_map<std::string, double>* oi0_seed,
                        std::optional<int64_t> max_window_ms) {
  const int64_t t1 = chain.quote_ts;
  // Tested before the day, so that an older chain cannot replace a newer state. The state comes
  // back as it was, with no rows and no trades.
  if (prev != nullptr && prev->quote_ts >= t1) {
    TradeScan same;
    same.state = *prev;
    return same;
  }
  if (prev == nullptr || prev->day != chain.day) return baseline(chain, {}, oi0_seed);
  const int64_t t0 = prev->quote_ts;
  // Nobody can tell when within so long a window the volume traded; the start open
  // interests of the session stay.
  if (max_window_ms && t1 - t0 > *max_window_ms) return baseline(chain, prev->oi0, nullptr);

  TradeScan out;
  out.state.day = chain.day;
  out.state.quote_ts = t1;
  out.state.oi0 = prev->oi0;
  out.state.vols.reserve(chain.size());
  // The exact time within the window is unknown, so a trade gets the midpoint of the two quotes.
  const int64_t ts = pyfmt::floor_div(t0 + t1, int64_t{2});
  Pacer pace;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (i % PACE_EVERY_CONTRACTS == PACE_EVERY_CONTRACTS - 1) pace();
    const std::string& sym = chain.symbols[i];
    const double vol = chain.volume[i];
    // try_emplace leaves a known start open interest alone; only a contract new to the session
    // takes the chain's current value.
    const double oi0 = out.state.oi0.try_emplace(sym, chain.oi[i]).first->second;
    out.state.vols[sym] = vol;
    const auto pv = prev->vols.find(sym);
    // A drop in volume is a changed row as well, although it never makes a trade.
    if (pv == prev->vols.end() || pv->second != vol) out.rows.push_back({sym, vol, oi0});
    // Without an earlier volume there is no telling how much of it falls in this window.
    if (pv == prev->vols.end()) continue;
    const double dv = vol - pv->second;
    // The new state already holds the lower volume, so later growth counts from there.
    if (dv <= 0) continue;

    double price = 0;
    std::string_view aggressor = "mid";
    const double bid = chain.bid[i], ask = chain.ask[i], last = chain.last[i];
    std::optional<int64_t> lt;
    if (chain.last_time[i]) lt = ny_text_ms(*chain.last_time[i]);
    // The last price counts only if it was traded after t0 and no later than the slack past t1.
    // Otherwise the mid of a usable quote stands in, and the side stays "mid".
    if (lt && t0 < *lt && *lt <= t1 + LAST_TRADE_SLACK_MS && last > 0) {
      price = last;
      aggressor = side(last, bid, ask);
    } else if (ask > 0 && bid >= 0 && ask >= bid) {
      price = (bid + ask) / 2;
    }
    if (price <= 0) continue;
    const double premium = dv * price * CONTRACT_SIZE;
    if (premium < min_premium) continue;

    BigOptionTrade t;
    t.ts = ts;
    t.quote_ts = t1;
    t.day = chain.day;
    t.symbol = sym;
    t.right = chain.is_call[i] ? "C" : "P";
    t.strike = chain.strike[i];
    t.expiry = chain.expiry[i];
    t.dte = chain.dte[i];
    t.dvol = dv;
    t.premium = premium;
    t.opt_price = price;
    t.iv = chain.iv[i];
    t.delta = chain.delta[i];
    t.oi0 = oi0;
    t.day_vol = vol;
    // More volume in the day than open interest at its start cannot consist of closing trades
    // alone.
    t.status = vol > oi0 ? "opening" : "unclear";
    t.side = std::string(aggressor);
    out.trades.push_back(std::move(t));
  }
  // Sorting comes before the cut, so the cap keeps the largest premiums; the stable sort leaves
  // equal ones in chain order.
  std::stable_sort(out.trades.begin(), out.trades.end(),
                   [](const BigOptionTrade& a, const BigOptionTrade& b) { return a.premium > b.premium; });
  // A negative cap counts as zero. The rows and the state are not cut.
  out.trades.resize(std::min(out.trades.size(), static_cast<size_t>(std::max(cap, 0))));
  return out;
}

std::vector<std::pair<int64_t, std::string>> confirm_trades(const std::vector<PendingTrade>& pending,
                                                            const Chain& chain) {
  std::vector<std::pair<int64_t, std::string>> out;
  if (pending.empty()) return out;
  std::unordered_map<std::string, double> oi;
  oi.reserve(chain.size());
  for (size_t i = 0; i < chain.size(); ++i) oi[chain.symbols[i]] = chain.oi[i];

  // Groups by symbol in the order the symbols first occur.
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<const PendingTrade*>> groups;
  for (const PendingTrade& p : pending) {
    auto& g = groups[p.symbol];
    if (g.empty()) order.push_back(p.symbol);
    g.push_back(&p);
  }
  for (const std::string& sym : order) {
    const auto now = oi.find(sym);
    // A contract missing from the new chain gets no verdict.
    if (now == oi.end()) continue;
    const auto& g = groups[sym];
    double total = 0;
    for (const PendingTrade* p : g) total += p->dvol;
    if (total <= 0) continue;
    // The group is measured against the start open interest of its first trade.
    const double d_oi = now->second - g.front()->oi0;
    // At least half of the group's volume must show up in the open interest. For 500 contracts a
    // rise of 250 means "opening", a fall of 250 "closing", and a change between the two gives no
    // verdict.
    const char* verdict = d_oi >= 0.5 * total ? "opening" : d_oi <= -0.5 * total ? "closing" : nullptr;
    if (verdict == nullptr) continue;
    for (const PendingTrade* p : g) out.emplace_back(p->id, verdict);
  }
  return out;
}

}  // namespace qzv::options_flow
