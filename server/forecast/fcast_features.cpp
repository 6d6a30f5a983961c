/*
 * Holds the ordered table of model input columns and the rules that label a bar by the side on
 * which it was left. Names, positions, clip bounds, column subsets and the fingerprint are all
 * derived from that one table, each built on first use and then kept for the life of the process.
 * The labelling half works on a span of bars: labels first asks label_valid whether the whole
 * window is usable, then reads each exit through exit_direction.
 */
#include "forecast/fcast_features.hpp"

#include <limits>

#include "platform/crypto.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::fcast_features {

namespace {

// The order of these calls is the column order, so inserting, moving or rebounding a feature
// changes the fingerprint and shifts what a trained artefact reads. The rows have to add up to
// N_FEATURES, 82. Groups and eras are interleaved, so neither may be used to sort the table.
std::vector<Feature> build_schema() {
  std::vector<Feature> s;
  auto one = [&s](const char* name, char group, char era, std::optional<double> lo, std::optional<double> hi) {
    s.push_back({name, group, era, lo, hi});
  };
  auto many = [&s](const char* prefix, int count, char group, char era, double lo, double hi) {
    for (auto& f : seq(prefix, count, group, era, lo, hi)) s.push_back(std::move(f));
  };
  // Lags count from 1, while seq numbers from 0, hence the loop. The temporary string lives until
  // the call ends, by which time the name has been copied into the feature.
  for (int lag = 1; lag <= 8; ++lag) one(("exit_lag_" + std::to_string(lag)).c_str(), 'A', 'A', -1.0, 1.0);
  one("run_len", 'A', 'A', -8.0, 8.0);
  one("up_share_8", 'A', 'A', 0.0, 1.0);
  one("up_share_20", 'A', 'A', 0.0, 1.0);
  many("open_pos", 3, 'A', 'A', 0.0, 1.0);
  one("reversals_20", 'A', 'A', 0.0, 1.0);
  one("path_eff_20", 'A', 'A', 0.0, 1.0);
  one("break_gap_ticks", 'I', 'A', 1.0, 20.0);
  one("break_qty_rel", 'I', 'A', -4.0, 4.0);
  one("break_side_tick", 'I', 'A', -1.0, 1.0);
  many("dur_log", 3, 'B', 'A', -4.0, 4.0);
  one("bars_per_15min_rel", 'B', 'A', -3.0, 3.0);
  one("regime_dur", 'B', 'A', -3.0, 3.0);
  many("vol_rel", 3, 'B', 'A', -4.0, 4.0);
  one("trades_rel_0", 'B', 'B', -4.0, 4.0);
  one("avg_size_rel_0", 'B', 'B', -4.0, 4.0);
  many("delta_frac", 3, 'C', 'A', -1.0, 1.0);
  one("maxd_frac", 'C', 'A', -1.0, 1.0);
  one("mind_frac", 'C', 'A', -1.0, 1.0);
  one("delta_giveback", 'C', 'A', 0.0, 2.0);
  one("dah_frac", 'C', 'A', -1.0, 1.0);
  one("dal_frac", 'C', 'A', -1.0, 1.0);
  one("cvd_chg_5", 'C', 'A', -1.0, 1.0);
  one("cvd_chg_20", 'C', 'A', -1.0, 1.0);
  one("cvd_div_5", 'C', 'A', 0.0, 1.0);
  one("tape_press", 'C', 'B', -1.0, 1.0);
  one("imb_net", 'C', 'A', -1.0, 1.0);
  one("stack_up", 'C', 'A', 0.0, 1.0);
  one("stack_dn", 'C', 'A', 0.0, 1.0);
  one("poc_pos", 'C', 'A', 0.0, 1.0);
  one("edge_share", 'C', 'A', 0.0, 1.0);
  one("absorb_hi", 'C', 'A', -3.0, 3.0);
  one("absorb_lo", 'C', 'A', -3.0, 3.0);
  one("cot_bar", 'C', 'A', -5.0, 5.0);
  one("high_ratio", 'C', 'A', 0.0, 5.0);
  one("low_ratio", 'C', 'A', 0.0, 5.0);
  one("vwap_z", 'D', 'A', -4.0, 4.0);
  one("vwap2_z", 'D', 'A', -4.0, 4.0);
  one("dist_vwap_R", 'D', 'A', -10.0, 10.0);
  one("dist_poc_R", 'D', 'A', -10.0, 10.0);
  one("dist_vah_R", 'D', 'A', -10.0, 10.0);
  one("dist_val_R", 'D', 'A', -10.0, 10.0);
  one("dist_dayhigh_R", 'D', 'A', -20.0, 20.0);
  one("dist_daylow_R", 'D', 'A', -20.0, 20.0);
  one("dist_prevhigh_R", 'D', 'A', -20.0, 20.0);
  one("dist_prevlow_R", 'D', 'A', -20.0, 20.0);
  one("dist_prevclose_R", 'D', 'A', -20.0, 20.0);
  one("dist_hvn_R", 'D', 'A', -10.0, 10.0);
  one("dist_lvn_R", 'D', 'A', -10.0, 10.0);
  one("dist_round_ticks", 'D', 'A', -40.0, 40.0);
  one("tod_sin", 'E', 'A', -1.0, 1.0);
  one("tod_cos", 'E', 'A', -1.0, 1.0);
  one("rth", 'E', 'A', 0.0, 1.0);
  one("min_since_rth_open", 'E', 'A', 0.0, 120.0);
  one("min_to_rth_close", 'E', 'A', 0.0, 120.0);
  one("dow", 'E', 'A', 0.0, 6.0);
  one("mins_to_news", 'E', 'B', 0.0, 240.0);
  one("news_within_15", 'E', 'B', 0.0, 1.0);
  one("spread_ticks", 'G', 'B', 0.0, 20.0);
  one("l1_imb", 'G', 'B', -1.0, 1.0);
  one("microprice_off", 'G', 'B', -1.0, 1.0);
  one("book_imb_5", 'G', 'B', -1.0, 1.0);
  one("book_imb_10", 'G', 'B', -1.0, 1.0);
  one("book_chg_30s", 'G', 'B', -3.0, 3.0);
  one("quote_delta_frac_0", 'G', 'B', -1.0, 1.0);
  one("side_agree_50", 'G', 'B', 0.0, 1.0);
  one("side_source_share", 'H', 'B', 0.0, 1.0);
  return s;
}

std::string bound_text(const std::optional<double>& b) {
  // The training tool writes a missing bound as Python's None.
  return b ? pyfmt::float_repr(*b) : std::string("None");
}

}  // namespace

// For run_len this gives "run_len|A|A|-8.0|8.0". The text goes into the fingerprint, so even a
// different way of printing a bound would change the hash.
std::string Feature::key() const {
  std::string out = name;
  out += '|';
  out += group;
  out += '|';
  out += era;
  out += '|';
  out += bound_text(lo);
  out += '|';
  out += bound_text(hi);
  return out;
}

// A count of zero or less gives an empty list.
std::vector<Feature> seq(std::string_view prefix, int count, char group, char era, std::optional<double> lo,
                         std::optional<double> hi) {
  std::vector<Feature> out;
  for (int i = 0; i < count; ++i) out.push_back({std::string(prefix) + "_" + std::to_string(i), group, era, lo, hi});
  return out;
}

const std::vector<Feature>& FEATURE_SCHEMA() {
  static const std::vector<Feature> schema = build_schema();
  return schema;
}

const std::vector<std::string>& FEATURE_NAMES() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& f : FEATURE_SCHEMA()) v.push_back(f.name);
    return v;
  }();
  return names;
}

// The transparent comparator lets find take a string_view without building a string. Names have to
// be unique, since emplace keeps the first position of a repeated one.
const std::map<std::string, int, std::less<>>& FEATURE_INDEX() {
  static const std::map<std::string, int, std::less<>> index = [] {
    std::map<std::string, int, std::less<>> m;
    const auto& names = FEATURE_NAMES();
    for (size_t i = 0; i < names.size(); ++i) m.emplace(names[i], static_cast<int>(i));
    return m;
  }();
  return index;
}

// An infinite bound makes clipping a no-op on that side, so callers need no special case.
const std::vector<double>& CLIP_LO() {
  static const std::vector<double> lo = [] {
    std::vector<double> v;
    for (const auto& f : FEATURE_SCHEMA()) v.push_back(f.lo.value_or(-std::numeric_limits<double>::infinity()));
    return v;
  }();
  return lo;
}

const std::vector<double>& CLIP_HI() {
  static const std::vector<double> hi = [] {
    std::vector<double> v;
    for (const auto& f : FEATURE_SCHEMA()) v.push_back(f.hi.value_or(std::numeric_limits<double>::infinity()));
    return v;
  }();
  return hi;
}

// Positions in the full schema, not in the reduced vector. Era B columns 27 and 28 are skipped, so
// delta_frac_0 is column 29 here but the 28th entry of this list.
const std::vector<int>& MODEL_A_COLUMNS() {
  static const std::vector<int> cols = [] {
    std::vector<int> v;
    const auto& s = FEATURE_SCHEMA();
    for (size_t i = 0; i < s.size(); ++i)
      if (s[i].era == 'A') v.push_back(static_cast<int>(i));
    return v;
  }();
  return cols;
}

// Counts to N_FEATURES rather than to the table's size, so the constant and the table have to
// change together.
const std::vector<int>& MODEL_B_COLUMNS() {
  static const std::vector<int> cols = [] {
    std::vector<int> v;
    for (int i = 0; i < N_FEATURES; ++i) v.push_back(i);
    return v;
  }();
  return cols;
}

// Each key is preceded by its line feed, so the text has none at the end. Raising SCHEMA_VERSION
// changes the hash even when the table stays the same.
std::string fingerprint_text(std::span<const Feature> schema) {
  std::string text = "v" + std::to_string(SCHEMA_VERSION);
  for (const auto& f : schema) {
    text += '\n';
    text += f.key();
  }
  return text;
}

std::string schema_hash(std::span<const Feature> schema) {
  return crypto::sha256_hex(fingerprint_text(schema)).substr(0, 12);
}

// The vector converts to a span and so selects the overload above, which makes this a cached call
// and not a recursion.
std::string schema_hash() {
  static const std::string hash = schema_hash(FEATURE_SCHEMA());
  return hash;
}

// The side shows only in the next bar's open, so the newest bar has no exit yet. With a high of
// 21010, an open of 21010.25 gives 1, while an open of exactly 21010 lies inside the range and
// gives nothing.
std::optional<int> exit_direction(Bars bars, int64_t k) {
  if (k < 0 || k + 1 >= static_cast<int64_t>(bars.size())) return std::nullopt;
  const auto& bar = bars[static_cast<size_t>(k)];
  const auto& next = bars[static_cast<size_t>(k + 1)];
  if (bar.session_cut || bar.ohlc_only || next.ohlc_only) return std::nullopt;
  if (next.open > bar.high) return 1;
  if (next.open < bar.low) return -1;
  return std::nullopt;
}

bool label_valid(Bars bars, int64_t k, int horizon, int64_t max_gap_ms) {
  // The exit of bar k+horizon is read from the bar after it, hence the extra one: k = 10 with
  // horizon 3 needs bars 10 to 14.
  const int64_t last = k + horizon + 1;
  if (k < 0 || horizon < 0 || last >= static_cast<int64_t>(bars.size())) return false;
  const int64_t session = bars[static_cast<size_t>(k)].session;
  for (int64_t i = k; i <= last; ++i) {
    const auto& bar = bars[static_cast<size_t>(i)];
    if (bar.ohlc_only || bar.session != session) return false;
    // The last bar only lends its open, so being cut itself does no harm.
    if (i < last && bar.session_cut) return false;
    // The pause runs from the end of one bar to the start of the next, and one of exactly
    // max_gap_ms still passes.
    if (i > k && bar.ts - bars[static_cast<size_t>(i - 1)].end_ts > max_gap_ms) return false;
  }
  return true;
}

// Starts at bar k+1, as bar k's own exit is not part of the label. Exits up, up, down give y {1,
// 1, 0}, path "UUD" and net 1.
std::optional<LabelRecord> labels(Bars bars, int64_t k, int horizon) {
  if (!label_valid(bars, k, horizon)) return std::nullopt;
  LabelRecord rec;
  for (int i = 1; i <= horizon; ++i) {
    auto dir = exit_direction(bars, k + i);
    // A valid window can still hold a bar whose successor opened within its range; one such bar
    // discards the record, so y always has horizon entries.
    if (!dir) return std::nullopt;
    const int y = *dir > 0 ? 1 : 0;
    rec.y.push_back(y);
    rec.path += y ? 'U' : 'D';
    rec.net += 2 * y - 1;
    rec.dur_ms.push_back(bars[static_cast<size_t>(k + i + 1)].ts - bars[static_cast<size_t>(k + i)].ts);
  }
  return rec;
}

}  // namespace qzv::fcast_features
