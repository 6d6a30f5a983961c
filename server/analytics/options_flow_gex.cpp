// Dealer gamma exposure of the index options: calls count positive, puts negative,
// every value in dollars per 1 % move of the index, every level in index points.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "analytics/options_flow.hpp"

namespace qzv::options_flow {

namespace {

constexpr double INV_SQRT_2PI = 0.39894228040143267794;
constexpr double PCT_MOVE = 0.01;

// One contract's GEX per unit of signed open interest at index level s.
double gex_of(double gamma, double weight, double s) { return gamma * weight * CONTRACT_SIZE * s * s * PCT_MOVE; }

using Level = std::pair<double, double>;

}  // namespace

double bs_gamma(double spot, double strike, double sigma, double years, double rate, double dividend) {
  if (!(sigma > 0) || !(strike > 0) || !(spot > 0)) return 0.0;
  const double t = std::max(years, MIN_YEAR_FRACTION);
  const double vol_t = sigma * std::sqrt(t);
  const double d1 = (std::log(spot / strike) + (rate - dividend + sigma * sigma / 2) * t) / vol_t;
  const double pdf = std::exp(-d1 * d1 / 2) * INV_SQRT_2PI;
  const double g = std::exp(-dividend * t) * pdf / (spot * vol_t);
  return std::isfinite(g) ? g : 0.0;
}

std::vector<double> bs_gamma(double spot, std::span<const double> strike, std::span<const double> sigma,
                             std::span<const double> years, double rate, double dividend) {
  const size_t n = std::min({strike.size(), sigma.size(), years.size()});
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = bs_gamma(spot, strike[i], sigma[i], years[i], rate, dividend);
  return out;
}

std::optional<double> find_flip(double spot, std::span<const double> strike, std::span<const double> iv,
                                std::span<const double> years, std::span<const double> weight,
                                double grid_pct, int steps) {
  const size_t n = std::min({strike.size(), iv.size(), years.size(), weight.size()});
  if (n == 0) return std::nullopt;
  const int points = std::max(11, steps);
  const double lo = spot * (1 - grid_pct / 100);
  const double hi = spot * (1 + grid_pct / 100);
  const double step = (hi - lo) / (points - 1);
  std::vector<double> grid(points), total(points);
  Pacer pace;
  for (int i = 0; i < points; ++i) {
    const double s = i == points - 1 ? hi : lo + i * step;
    grid[i] = s;
    double sum = 0;
    for (size_t k = 0; k < n; ++k) sum += gex_of(bs_gamma(s, strike[k], iv[k], years[k]), weight[k], s);
    total[i] = sum;
    pace();
  }
  std::optional<double> best;
  for (int i = 0; i + 1 < points; ++i) {
    const double a = total[i], b = total[i + 1];
    std::optional<double> cross;
    if (a == 0) cross = grid[i];
    else if ((a < 0) != (b < 0)) cross = grid[i] + (grid[i + 1] - grid[i]) * (0 - a) / (b - a);
    if (!cross) continue;
    const double d = std::abs(*cross - spot);
    if (!best || d < std::abs(*best - spot) || (d == std::abs(*best - spot) && *cross < *best)) best = cross;
  }
  return best;
}

GexSummary compute_gex(const Chain& chain, double window_pct, int max_dte, double min_oi) {
  GexSummary g;
  g.spot = chain.spot;
  const double spot = chain.spot;
  const double w = std::max(0.0, window_pct) / 100;
  const double lo = spot * (1 - w), hi = spot * (1 + w);

  std::vector<size_t> in;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain.oi[i] >= min_oi && chain.dte[i] >= 0 && chain.dte[i] <= max_dte && chain.strike[i] >= lo &&
        chain.strike[i] <= hi && chain.iv[i] > 0)
      in.push_back(i);
  }
  g.contracts = static_cast<int64_t>(in.size());
  if (in.empty()) {
    g.notes.emplace_back("no option carries open interest within the strike and expiry window - no GEX levels");
    return g;
  }

  struct Sums {
    double call = 0, put = 0;
  };
  std::map<double, Sums> by_strike;
  std::vector<double> strike, iv, years, weight;
  strike.reserve(in.size());
  iv.reserve(in.size());
  years.reserve(in.size());
  weight.reserve(in.size());
  for (size_t i : in) {
    const bool call = chain.is_call[i] != 0;
    const double signed_oi = call ? chain.oi[i] : -chain.oi[i];
    const double gex = gex_of(bs_gamma(spot, chain.strike[i], chain.iv[i], chain.years[i]), signed_oi, spot);
    Sums& s = by_strike[chain.strike[i]];
    if (call) {
      g.callGex += gex;
      s.call += gex;
    } else {
      g.putGex += gex;
      s.put += gex;
    }
    g.openInterest += chain.oi[i];
    strike.push_back(chain.strike[i]);
    iv.push_back(chain.iv[i]);
    years.push_back(chain.years[i]);
    weight.push_back(signed_oi);
  }
  g.totalGex = g.callGex + g.putGex;
  g.regime = g.totalGex >= 0 ? "POSITIVE" : "NEGATIVE";

  // Walls: the strictly better sum wins, so ties stay with the lowest strike.
  std::optional<Level> call_near, call_any, put_near, put_any;
  for (const auto& [k, s] : by_strike) {
    if (s.call > 0) {
      if (!call_any || s.call > call_any->second) call_any = Level{k, s.call};
      if (k >= spot && (!call_near || s.call > call_near->second)) call_near = Level{k, s.call};
    }
    if (s.put < 0) {
      if (!put_any || s.put < put_any->second) put_any = Level{k, s.put};
      if (k <= spot && (!put_near || s.put < put_near->second)) put_near = Level{k, s.put};
    }
  }
  if (const auto& cw = call_near ? call_near : call_any) {
    g.callWall = cw->first;
    g.callWallGex = cw->second;
    if (!call_near) g.notes.emplace_back("no call gamma above spot - call wall taken from the whole chain");
  }
  if (const auto& pw = put_near ? put_near : put_any) {
    g.putWall = pw->first;
    g.putWallGex = pw->second;
    if (!put_near) g.notes.emplace_back("no put gamma below spot - put wall taken from the whole chain");
  }

  // Zones near the spot; the lists start in ascending strike order and stable sorts
  // keep that order among equal nets.
  std::vector<Level> pos, neg, hist;
  const double zlo = spot * (1 - ZONE_WINDOW_PCT / 100), zhi = spot * (1 + ZONE_WINDOW_PCT / 100);
  const double hlo = spot * (1 - HIST_WINDOW_PCT / 100), hhi = spot * (1 + HIST_WINDOW_PCT / 100);
  for (const auto& [k, s] : by_strike) {
    const double net = s.call + s.put;
    if (k >= zlo && k <= zhi) {
      if (net > 0) pos.emplace_back(k, net);
      else if (net < 0) neg.emplace_back(k, net);
    }
    if (k >= hlo && k <= hhi) hist.emplace_back(k, net);
  }
  std::stable_sort(pos.begin(), pos.end(), [](const Level& a, const Level& b) { return a.second > b.second; });
  std::stable_sort(neg.begin(), neg.end(), [](const Level& a, const Level& b) { return a.second < b.second; });
  if (pos.size() > ZONE_TOP) pos.resize(ZONE_TOP);
  if (neg.size() > ZONE_TOP) neg.resize(ZONE_TOP);
  g.zones = pos;
  g.zones.insert(g.zones.end(), neg.begin(), neg.end());
  std::sort(g.zones.begin(), g.zones.end());

  if (hist.size() > HIST_MAX) {
    std::stable_sort(hist.begin(), hist.end(),
                     [](const Level& a, const Level& b) { return std::abs(a.second) > std::abs(b.second); });
    hist.resize(HIST_MAX);
    std::sort(hist.begin(), hist.end());
  }
  g.strikes = std::move(hist);

  g.flip = find_flip(spot, strike, iv, years, weight, FLIP_GRID_PCT, FLIP_GRID_STEPS);
  if (!g.flip) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "total gamma keeps its sign within +/-%.0f%% of spot - no gamma flip",
                  FLIP_GRID_PCT);
    g.notes.emplace_back(buf);
  }
  constexpr int64_t FEW_CONTRACTS = 20;
  if (g.contracts < FEW_CONTRACTS) {
    g.notes.push_back("only " + std::to_string(g.contracts) +
                      " options carry open interest in the window - treat these levels as indicative");
  }
  return g;
}

json to_json(const GexSummary& g) {
  auto opt = [](const std::optional<double>& v) { return v ? json(*v) : json(nullptr); };
  auto levels = [](const std::vector<Level>& v) {
    json a = json::array();
    for (const auto& [k, net] : v) a.push_back(json::array({k, net}));
    return a;
  };
  json o = json::object();
  o["spot"] = g.spot;
  o["totalGex"] = g.totalGex;
  o["callGex"] = g.callGex;
  o["putGex"] = g.putGex;
  o["callWall"] = opt(g.callWall);
  o["callWallGex"] = opt(g.callWallGex);
  o["putWall"] = opt(g.putWall);
  o["putWallGex"] = opt(g.putWallGex);
  o["flip"] = opt(g.flip);
  o["regime"] = g.regime ? json(*g.regime) : json(nullptr);
  o["contracts"] = g.contracts;
  o["openInterest"] = g.openInterest;
  o["zones"] = levels(g.zones);
  o["strikes"] = levels(g.strikes);
  o["notes"] = g.notes;
  return o;
}

}  // namespace qzv::options_flow
