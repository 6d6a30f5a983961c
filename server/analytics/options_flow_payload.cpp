// The option levels in the chart's price space: strike x multiplier + basis, the
// basis computed afresh from the caller's futures prices at every request and kept
// in memory only.
#include <spdlog/spdlog.h>

#include <cmath>

#include "analytics/options_flow_service.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::options_flow {

namespace {

// A missing level stays missing, but a missing basis counts as 0, which leaves the level in index
// terms. A strike of 5000 with multiplier 1 and basis 12.5 becomes 5012.5.
std::optional<double> chart_price(std::optional<double> k, double mult, std::optional<double> b) {
  if (!k) return std::nullopt;
  return pyfmt::round_to(*k * mult + b.value_or(0.0), 2);
}

json opt(std::optional<double> v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// The caller passes the index value already multiplied, so both prices share one scale. A missing,
// infinite or NaN futures price becomes 0 and is refused by the same test as a negative one.
std::optional<double> plausible_basis(std::optional<double> fut, double index_value) {
  const double f = fut && std::isfinite(*fut) ? *fut : 0.0;
  // Written as a negated "greater than", so that a NaN index value is refused as well.
  if (!(f > 0 && index_value > 0)) return std::nullopt;
  const double b = f - index_value;
  if (std::fabs(b) > index_value * MAX_BASIS_PCT / 100.0) return std::nullopt;
  return b;
}

// Gives one pair of basis and fresh flag per row, in row order. The choice falls from the row's
// own futures price to its remembered basis, then to the nearest earlier fresh one, then to the
// nearest later one. The flag is true just for the first case. Prices are looked up for all rows
// before any choice, because the last fallback looks ahead.
std::vector<std::pair<std::optional<double>, bool>> resolve_bases(
    const std::vector<BasisRow>& rows, double mult, const std::function<std::optional<double>(int64_t)>& price_at) {
  const size_t n = rows.size();
  std::vector<std::optional<double>> fresh(n);
  if (price_at) {
    for (size_t i = 0; i < n; ++i) {
      // A lookup that throws costs only its own row, which then takes one of the fallbacks.
      try {
        fresh[i] = plausible_basis(price_at(basis_time(rows[i].quote_ts)), rows[i].spot * mult);
      } catch (const std::exception& e) {
        spdlog::get("qzv.options_flow") ? spdlog::get("qzv.options_flow")->debug("options: no futures price: {}", e.what())
                                        : void();
      } catch (...) {
      }
    }
  }
  std::vector<std::pair<std::optional<double>, bool>> out(n, {std::nullopt, false});
  for (size_t i = 0; i < n; ++i) {
    if (fresh[i]) {
      out[i] = {fresh[i], true};
      continue;
    }
    const double x = rows[i].spot * mult;
    // A remembered basis is held to the same percentage limit as a fresh one, and must leave the
    // index value above 0.
    if (const auto& r = rows[i].remembered; r && x + *r > 0 && std::fabs(*r) <= x * MAX_BASIS_PCT / 100.0) {
      out[i] = {*r, false};
      continue;
    }
    // Only fresh values are borrowed, and an earlier one wins even when a later one is closer:
    // with fresh rows 1 and 4, row 3 takes the basis of row 1.
    std::optional<double> near;
    // The decrement sits in the condition, so the unsigned index visits 0 and the loop ends
    // without using a wrapped value.
    for (size_t j = i; j-- > 0;)
      if (fresh[j]) {
        near = fresh[j];
        break;
      }
    if (!near)
      for (size_t j = i + 1; j < n; ++j)
        if (fresh[j]) {
          near = fresh[j];
          break;
        }
    out[i] = {near, false};
  }
  return out;
}

std::string OptionsService::status_sentence(std::string_view key, const std::optional<SnapRow>& latest, int64_t t) {
  const auto e = error_of(key);
  if (!latest) return e ? "no Cboe data yet - " + e->second : std::string("waiting for the first Cboe download");
  // An unchanged answer moves last_ok without a new snapshot, so the later of the two times is the
  // last good contact. An error is shown only when it is at least as recent as that; at equal
  // times the error wins.
  const int64_t good = std::max(latest->fetched_at, last_ok(key).value_or(0));
  if (e && e->first >= good) return "no Cboe data since " + et_text(good, t) + " - " + e->second;
  return "delayed data as of " + et_text(latest->quote_ts, t);
}

json OptionsService::payload_for(std::string_view root_in, int64_t from_ms, const PriceAt& fut_price_at) {
  const std::string root = pyfmt::upper_ascii(pyfmt::strip(root_in));
  const auto key = root_key(root);
  json out = json::object();
  // An unknown root is a normal answer, not a failure: ok is true, available is false, and the
  // reason lists the roots that are covered.
  if (!key) {
    std::string covered;
    for (const auto& [r, k] : ROOT_KEY) {
      if (!covered.empty()) covered += ", ";
      covered += r;
    }
    out["ok"] = true;
    out["root"] = root;
    out["available"] = false;
    out["reason"] = "no free option data for " + (root.empty() ? std::string("this market") : root) +
                    " - GEX covers " + covered;
    return out;
  }
  const Underlying* u = underlying(*key);
  const double mult = u->mult;
  const int64_t t = now();
  // The keys for a covered root are set here to null, false or empty, so the return without a
  // snapshot has the same shape as the full answer.
  out["ok"] = true;
  out["root"] = root;
  out["available"] = true;
  out["underlying"] = std::string(u->label);
  out["mult"] = mult;
  out["delayMin"] = DELAY_MIN;
  out["asOf"] = nullptr;
  out["fetchedAt"] = nullptr;
  out["basis"] = nullptr;
  out["basisOk"] = false;
  out["regime"] = nullptr;
  out["totalGex"] = nullptr;
  out["callWall"] = nullptr;
  out["putWall"] = nullptr;
  out["flip"] = nullptr;
  out["zones"] = json::array();
  out["strikes"] = json::array();
  out["history"] = json::array();
  out["trades"] = json::array();
  out["notes"] = json::array();
  out["polling"] = polling(*key, t);

  std::optional<SnapRow> latest;
  std::string store_error;
  // A store that throws is answered like one without a snapshot.
  try {
    latest = cfg_.store->latest_snap(*key);
  } catch (const std::exception& e) {
    store_error = e.what();
  }
  out["status"] = status_sentence(*key, latest, t);
  const auto e = error_of(*key);
  // An error older than the newest snapshot is already overcome and is left out. Both exits call
  // this after their other notes, so the error comes last.
  auto error_note = [&] {
    if (e && (!latest || e->first >= latest->fetched_at)) out["notes"].push_back("last Cboe download failed: " + e->second);
  };
  if (!latest) {
    out["notes"].push_back("no Cboe snapshot yet - the GEX levels appear after the first download");
    error_note();
    return out;
  }

  // The caller may ask for less history than KEEP_DAYS, never for more.
  const int64_t lo = std::max(from_ms, t - int64_t(KEEP_DAYS) * DAY_MS);
  std::vector<LightSnap> rows;
  std::vector<TradeRow> trades;
  // History and trades are dropped together if either read fails; the current levels still go out
  // from the snapshot read before.
  try {
    rows = cfg_.store->snaps(*key, lo, HISTORY_MAX_OUT);
    trades = cfg_.store->trades(*key, lo, TRADES_MAX_OUT);
  } catch (const std::exception&) {
    rows.clear();
    trades.clear();
  }
  // From here on rows is not empty and ends with the latest snapshot, even if that is older than
  // the range asked for or the read failed. Taking bases.back() as the current basis depends on
  // this.
  if (rows.empty() || rows.back().id != latest->id) {
    LightSnap l;
    l.id = latest->id;
    l.quote_ts = latest->quote_ts;
    l.fetched_at = latest->fetched_at;
    l.spot = latest->spot;
    l.call_wall = latest->call_wall;
    l.put_wall = latest->put_wall;
    l.flip = latest->flip;
    l.regime = latest->regime;
    rows.push_back(l);
  }
  std::vector<BasisRow> brows;
  brows.reserve(rows.size());
  {
    // The remembered values are copied under the lock, which is released before the caller's price
    // function runs.
    std::lock_guard lock(state_mu_);
    const auto mem = bases_.find(root);
    for (const auto& r : rows) {
      BasisRow b{r.quote_ts, r.spot, std::nullopt};
      if (mem != bases_.end())
        if (auto it = mem->second.find(r.id); it != mem->second.end()) b.remembered = it->second.second;
      brows.push_back(b);
    }
  }
  std::function<std::optional<double>(int64_t)> price_at;
  if (fut_price_at) price_at = [&](int64_t ms) { return fut_price_at(root, ms); };
  const auto bases = resolve_bases(brows, mult, price_at);
  bool any_fresh = false;
  for (const auto& b : bases) any_fresh = any_fresh || b.second;
  // Only fresh bases are remembered. A borrowed one stored here would later pass as the snapshot's
  // own. Entries whose quote time is older than KEEP_DAYS are removed in the same pass.
  if (any_fresh) {
    std::lock_guard lock(state_mu_);
    auto& mem = bases_[root];
    const int64_t cut = t - int64_t(KEEP_DAYS) * DAY_MS;
    for (auto it = mem.begin(); it != mem.end();) it = it->second.first < cut ? mem.erase(it) : std::next(it);
    for (size_t i = 0; i < rows.size(); ++i)
      if (bases[i].second) mem[rows[i].id] = {rows[i].quote_ts, *bases[i].first};
  }
  const auto [b, fresh] = bases.back();
  auto round2 = [](std::optional<double> v) { return v ? json(pyfmt::round_to(*v, 2)) : json(nullptr); };
  out["asOf"] = latest->quote_ts;
  out["fetchedAt"] = latest->fetched_at;
  out["basis"] = round2(b);
  out["basisOk"] = fresh;
  out["regime"] = latest->regime ? json(*latest->regime) : json(nullptr);
  out["totalGex"] = pyfmt::round_int(latest->total_gex);
  out["callWall"] = opt(chart_price(latest->call_wall, mult, b));
  out["putWall"] = opt(chart_price(latest->put_wall, mult, b));
  out["flip"] = opt(chart_price(latest->flip, mult, b));
  // A strike is present here, so chart_price has a value and can be dereferenced directly.
  for (const auto& [k, g] : latest->zones)
    out["zones"].push_back(json{{"price", *chart_price(k, mult, b)}, {"gex", pyfmt::round_int(g)}, {"sign", g > 0 ? 1 : -1}});
  for (const auto& [k, g] : latest->strikes) out["strikes"].push_back(json::array({*chart_price(k, mult, b), pyfmt::round_int(g)}));
  // Lets a trade find the basis of the snapshot it was seen in by quote time; if two rows share a
  // time, the later row wins.
  std::map<int64_t, std::optional<double>> basis_at;
  json history = json::array();
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // Past levels use the basis of their own time, so a change in the basis today does not move
    // them.
    const auto rb = bases[i].first;
    basis_at[r.quote_ts] = rb;
    json h = json::object();
    h["ts"] = r.quote_ts;
    h["callWall"] = opt(chart_price(r.call_wall, mult, rb));
    h["putWall"] = opt(chart_price(r.put_wall, mult, rb));
    h["flip"] = opt(chart_price(r.flip, mult, rb));
    h["regime"] = r.regime ? json(*r.regime) : json(nullptr);
    h["basis"] = round2(rb);
    history.push_back(std::move(h));
  }
  out["history"] = std::move(history);
  json trade_list = json::array();
  for (const auto& row : trades) {
    const BigOptionTrade& tr = row.trade;
    auto it = basis_at.find(tr.quote_ts);
    // A trade whose snapshot is not among the rows takes the current basis. One whose snapshot is
    // there without a basis stays in index terms.
    const std::optional<double> tb = it == basis_at.end() ? b : it->second;
    json j = json::object();
    j["id"] = "opt-" + std::to_string(row.id);
    j["ts"] = tr.ts;
    j["right"] = tr.right;
    j["strike"] = tr.strike;
    j["price"] = *chart_price(tr.strike, mult, tb);
    j["expiry"] = tr.expiry;
    j["dte"] = tr.dte;
    j["dvol"] = pyfmt::round_int(tr.dvol);
    j["premium"] = pyfmt::round_int(tr.premium);
    j["optPrice"] = tr.opt_price;
    j["iv"] = tr.iv;
    j["delta"] = tr.delta;
    j["status"] = tr.status;
    j["confirmed"] = row.confirmed;
    j["side"] = tr.side;
    trade_list.push_back(std::move(j));
  }
  out["trades"] = std::move(trade_list);
  for (const auto& n : latest->notes) out["notes"].push_back(n);
  if (!b)
    out["notes"].push_back("no futures price for the basis - levels in index terms");
  else if (!fresh)
    out["notes"].push_back("no current futures price for the basis - using the last known basis");
  error_note();
  return out;
}

}  // namespace qzv::options_flow
