// The phone's snapshot of one screen and its heatmap: the contract to show, the
// bars with their footprint ladders and effort zones, the compacted session and
// zone profiles, big trades, quote and feed health, and the alert lists of the
// seated account. Everything is read through the desk's own functions (the same
// series, profile path, big-trade markers and effort indicator), so the phone
// never draws the market differently from the desk.
#include "app/phone/phone_data.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/phone/phone_internal.hpp"
#include "app/profiles.hpp"
#include "app/routes/routes_drag.hpp"
#include "app/routes/routes_trade_ops.hpp"
#include "app/series_lookup.hpp"
#include "bridge/clock_checks.hpp"
#include "core/sessions.hpp"
#include "market/analytics_bars.hpp"
#include "market/hub.hpp"
#include "trading/broker.hpp"
#include "trading/dashboard.hpp"
#include "trading/trading.hpp"

namespace qzv::app {

using phone_detail::carries_prints;

namespace {

// Prices made from ticks are rounded to this many decimals, which removes binary noise without
// touching a real price step.
constexpr int PRICE_DECIMALS = 10;
constexpr int64_t MINUTE_MS = 60000;

// Profiles and ladders count in ticks, the phone in prices. With a tick of 0.1, tick 3 multiplies
// to 0.30000000000000004 and is rounded to 0.3.
double price_of(double tick, double tick_size) { return pyfmt::round_to(tick * tick_size, PRICE_DECIMALS); }

// A missing, non-numeric or non-finite level becomes null, so the phone can tell "no such level"
// from a price of 0.
json tick_price(const json& v, double tick_size) {
  if (!v.is_number()) return nullptr;
  const double t = v.get<double>();
  if (!std::isfinite(t)) return nullptr;
  return price_of(t, tick_size);
}

int decimals_of(const std::string& root) {
  const auto* spec = config::find_instrument(pyfmt::upper_ascii(root));
  // A root that is not in the instrument table is shown with two decimals.
  return spec ? spec->price_decimals : 2;
}

// The group size that keeps a profile within the phone's rows; rows are summed,
// never thinned, so the peak of the point of control stays visible.
int64_t group_for(size_t rows) {
  const auto n = static_cast<int64_t>(rows);
  // This is a division rounded up: one row above the limit already gives groups of 2. The result
  // is at least 1 even for an empty profile, which the grouping loops rely on to move forward.
  return n > PHONE_PROFILE_ROWS ? (n + PHONE_PROFILE_ROWS - 1) / PHONE_PROFILE_ROWS : 1;
}

// The payload's own tick size comes first and the contract's is the fallback. The result can still
// be 0 or less, so callers test it with !(tick > 0) before they use it.
double profile_tick(const json& profile, double contract_tick) {
  double tick = 0.0;
  if (profile.is_object() && profile.contains("tickSize") && profile["tickSize"].is_number())
    tick = profile["tickSize"].get<double>();
  // The negated comparison also catches NaN, for which tick <= 0 would be false.
  if (!(tick > 0) || !std::isfinite(tick)) tick = contract_tick;
  return std::isfinite(tick) ? tick : 0.0;
}

// One profile row's total, and buy minus sell: rows [tick, sell, buy, total, trades].
struct Level {
  int64_t tick = 0;
  int64_t total = 0;
  int64_t delta = 0;
};
// Malformed rows and rows without volume are dropped here, before the group size is chosen, so the
// rows counted are the ones that will be drawn.
std::vector<Level> levels_of(const json& profile) {
  std::vector<Level> out;
  if (!profile.is_object() || !profile.contains("levels") || !profile["levels"].is_array()) return out;
  for (const auto& row : profile["levels"]) {
    if (!row.is_array() || row.size() < 4) continue;
    const int64_t total = row[3].is_number() ? row[3].get<int64_t>() : 0;
    if (total <= 0) continue;
    const int64_t sell = row[1].is_number() ? row[1].get<int64_t>() : 0;
    const int64_t buy = row[2].is_number() ? row[2].get<int64_t>() : 0;
    // As an example, the row [84000, 30, 50, 80, 12] becomes tick 84000 with total 80 and delta
    // 20.
    out.push_back({row[0].is_number() ? row[0].get<int64_t>() : 0, total, buy - sell});
  }
  return out;
}

// The whole text has to be one number. Text such as "12abc" is refused because the conversion
// stops before its end, and text without digits or out of range throws and gives no value. "nan"
// and "inf" do convert, so the caller must check for finite values.
std::optional<double> number_text(std::string_view text) {
  const std::string s = pyfmt::strip(text);
  if (s.empty()) return std::nullopt;
  try {
    size_t used = 0;
    const double v = std::stod(s, &used);
    if (used != s.size()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A side of the quote that was not set, or is not a usable number, goes out as null instead of a
// price of 0.
json quote_value(double v) { return std::isfinite(v) && v > 0 ? json(v) : json(nullptr); }

}  // namespace

// ---- pure pieces --------------------------------------------------------------------------

namespace {
std::string clean_text(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t before = i;
    // decode_cp moves i past what it read, and the loop depends on that to end. The original bytes
    // are copied when the code point is valid; otherwise they are left out.
    if (pyfmt::decode_cp(s, i, false) >= 0) out.append(s, before, i - before);
  }
  return out;
}
}  // namespace

void strip_lone_surrogates_in_place(json& value) {
  if (value.is_string()) {
    value = clean_text(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (auto& v : value) strip_lone_surrogates_in_place(v);
  } else if (value.is_object()) {
    // Keys of an object cannot be changed in place, so it is rebuilt with cleaned keys. If two
    // keys become equal after cleaning, the one visited later replaces the earlier.
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      json v = std::move(it.value());
      strip_lone_surrogates_in_place(v);
      out[clean_text(it.key())] = std::move(v);
    }
    value = std::move(out);
  }
}

// For callers that must keep their value as it is: the cleaning is done on a copy.
json strip_lone_surrogates(const json& value) {
  json out = value;
  strip_lone_surrogates_in_place(out);
  return out;
}

// The rows are cleaned, a group size is chosen from their number, and each group is summed into
// one level of price and volume. The key levels are converted separately from the full profile.
json phone_profile(const json& profile, double contract_tick) {
  const double tick = profile_tick(profile, contract_tick);
  // Without a tick size no row can be given a price. The answer still has an empty level list and
  // null key levels, so a reader finds the fields it expects for those.
  if (!(tick > 0)) {
    json out = json::object();
    out["levels"] = json::array();
    out["poc"] = nullptr;
    out["vah"] = nullptr;
    out["val"] = nullptr;
    out["group"] = 1;
    out["tickSize"] = 0.0;
    return out;
  }
  const std::vector<Level> rows = levels_of(profile);
  const int64_t group = group_for(rows.size());
  json levels = json::array();
  // A group takes neighbouring rows of the list and is labelled with the price of its first row.
  // With groups of 2, ticks 100, 101 and 102 holding 5, 7 and 9 become 12 at tick 100 and 9 at
  // tick 102. The inner loop stops at the end of the list, so the last group may be smaller.
  for (size_t i = 0; i < rows.size(); i += static_cast<size_t>(group)) {
    int64_t sum = 0;
    for (size_t k = i; k < rows.size() && k < i + static_cast<size_t>(group); ++k) sum += rows[k].total;
    levels.push_back(json::array({price_of(static_cast<double>(rows[i].tick), tick), sum}));
  }
  json out = json::object();
  out["levels"] = std::move(levels);
  // The three key levels keep their exact tick and are not moved to a group's price, so with
  // groups above 1 they can fall between two drawn rows.
  out["poc"] = tick_price(profile.value("poc", json()), tick);
  out["vah"] = tick_price(profile.value("vah", json()), tick);
  out["val"] = tick_price(profile.value("val", json()), tick);
  out["group"] = group;
  out["rowPrice"] = pyfmt::round_to(tick * static_cast<double>(group), PRICE_DECIMALS);
  out["tickSize"] = tick;
  return out;
}

// The text is four numbers in the order from, to, low price, high price. Anything malformed gives
// no box rather than an exception. Equal low and high prices are accepted, but an empty time span
// is not.
std::optional<ZoneBox> parse_zone(std::string_view text) {
  std::vector<double> v;
  size_t start = 0;
  const std::string s(text);
  while (true) {
    const size_t comma = s.find(',', start);
    const std::string part = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto n = number_text(part);
    // An empty part fails here too, so a trailing comma or two commas in a row refuse the whole
    // text.
    if (!n || !std::isfinite(*n)) return std::nullopt;
    v.push_back(*n);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (v.size() != 4) return std::nullopt;
  double from = v[0], to = v[1], low = v[2], high = v[3];
  // A box drawn upward or right to left is turned, as the desk does.
  if (from > to) std::swap(from, to);
  if (low > high) std::swap(low, high);
  // The span is checked while the times are still doubles. The negated test refuses an empty span.
  const double span = to - from;
  if (!(span > 0) || span > static_cast<double>(PHONE_ZONE_MAX_MS)) return std::nullopt;
  // Converting a double that does not fit into int64_t is undefined, so this bound has to come
  // before the casts. It also lies below 2^53, up to which a double holds whole milliseconds
  // exactly.
  if (std::fabs(from) > 9.0e15 || std::fabs(to) > 9.0e15) return std::nullopt;
  // The box is kept in whole milliseconds: a span of a fraction of one would
  // become no span at all.
  const auto from_ms = static_cast<int64_t>(from), to_ms = static_cast<int64_t>(to);
  // For example, 1000.2 to 1000.9 passes the test above as a span of 0.7 but becomes 1000 to 1000
  // here and is refused.
  if (to_ms <= from_ms || to_ms - from_ms > PHONE_ZONE_MAX_MS) return std::nullopt;
  return ZoneBox{from_ms, to_ms, low, high};
}

// The key joins everything that decides the profile of a box. Prices are written with four
// decimals, so boxes that differ by less than that share one cached answer.
std::string zone_key(const std::string& contract, const ZoneBox& box) {
  char low[64], high[64];
  std::snprintf(low, sizeof low, "%.4f", box.low);
  std::snprintf(high, sizeof high, "%.4f", box.high);
  return contract + "|" + std::to_string(box.from) + "|" + std::to_string(box.to) + "|" + low + "|" + high;
}

// This groups like phone_profile but also carries buy minus sell for each row, and it repeats the
// box so the phone can match the answer to what was drawn. A null answer means that no tick size
// was usable.
json zone_answer(const json& profile, const ZoneBox& box, double contract_tick) {
  const double tick = profile_tick(profile, contract_tick);
  if (!(tick > 0)) return nullptr;
  const std::vector<Level> rows = levels_of(profile);
  const int64_t group = group_for(rows.size());
  json levels = json::array();
  int64_t delta = 0;
  for (size_t i = 0; i < rows.size(); i += static_cast<size_t>(group)) {
    int64_t sum = 0, d = 0;
    for (size_t k = i; k < rows.size() && k < i + static_cast<size_t>(group); ++k) {
      sum += rows[k].total;
      d += rows[k].delta;
    }
    delta += d;
    levels.push_back(json::array({price_of(static_cast<double>(rows[i].tick), tick), sum, d}));
  }
  // A profile that does not report its coverage reads as 0, which marks the answer as partial
  // below.
  const int64_t cov_from = profile.value("coverageFrom", int64_t{0});
  const int64_t cov_to = profile.value("coverageTo", int64_t{0});
  json out = json::object();
  out["from"] = box.from;
  out["to"] = box.to;
  out["priceLow"] = box.low;
  out["priceHigh"] = box.high;
  // This has to be read before the levels are moved out on the next line.
  const bool empty = levels.empty();
  out["levels"] = std::move(levels);
  out["poc"] = tick_price(profile.value("poc", json()), tick);
  out["vah"] = tick_price(profile.value("vah", json()), tick);
  out["val"] = tick_price(profile.value("val", json()), tick);
  out["rowPrice"] = pyfmt::round_to(tick * static_cast<double>(group), PRICE_DECIMALS);
  // The total is taken from the profile itself, while the delta is the sum over the rows kept
  // here.
  out["total"] = profile.value("total", int64_t{0});
  out["delta"] = delta;
  out["coverageFrom"] = cov_from;
  out["coverageTo"] = cov_to;
  // An answer is partial when it has no rows, when the coverage is unknown, or when the data
  // begins more than the allowed delay after the left edge of the box. A box that reaches past the
  // newest data is not marked for that alone.
  out["partial"] = empty || cov_from == 0 || cov_from - box.from > PHONE_ZONE_LATE_MS;
  return out;
}

// Indexes are sorted instead of the trades, so no JSON is moved. Three steps follow one another:
// pick the window, keep the largest, and put those back in time order.
json phone_big(const std::deque<json>& trades, int64_t since) {
  json out = json::object();
  std::vector<size_t> window;
  int64_t max_q = 0;
  for (size_t i = 0; i < trades.size(); ++i) {
    const json& t = trades[i];
    // The maximum is taken over the whole list, not the window, so the scale of the markers does
    // not jump when a large trade scrolls out of view.
    max_q = std::max(max_q, t.value("q", int64_t{0}));
    if (t.value("ts", int64_t{0}) >= since) window.push_back(i);
  }
  if (window.empty()) {
    out["rows"] = json::array();
    out["maxQ"] = 0;
    return out;
  }
  // The largest by size, the earlier marker first among equal sizes; then in time order.
  std::stable_sort(window.begin(), window.end(),
                   [&](size_t a, size_t b) { return trades[a].value("q", int64_t{0}) > trades[b].value("q", int64_t{0}); });
  // The cut has to stand between the two sorts. With room for two, sizes 50, 80, 50 keep the 80
  // and the first 50, and the next sort returns them as 50, 80.
  if (window.size() > static_cast<size_t>(PHONE_BIG_ROWS)) window.resize(static_cast<size_t>(PHONE_BIG_ROWS));
  std::stable_sort(window.begin(), window.end(), [&](size_t a, size_t b) {
    const int64_t ta = trades[a].value("ts", int64_t{0}), tb = trades[b].value("ts", int64_t{0});
    // Trades with the same time keep their order in the list through the index.
    return ta != tb ? ta < tb : a < b;
  });
  json rows = json::array();
  for (size_t i : window) {
    const json& t = trades[i];
    rows.push_back(json{{"ts", t.value("ts", json())}, {"p", t.value("p", json())}, {"q", t.value("q", json())},
                        {"s", t.value("s", json())}});
  }
  out["rows"] = std::move(rows);
  // At least 1, so a size can be divided by it even when the trades carry no size.
  out["maxQ"] = std::max<int64_t>(max_q, 1);
  return out;
}

// The footprint is an object keyed by bar index, written as text. The last "wanted" bars are kept
// under their old keys, so the phone can match a ladder to its column, and ticks are turned into
// prices.
json phone_ladders(const json& fp, int64_t bar_count, int64_t wanted, double tick) {
  json out = json::object();
  if (wanted <= 0 || !fp.is_object() || fp.empty() || !(tick > 0)) return out;
  for (auto it = fp.begin(); it != fp.end(); ++it) {
    const std::string& key = it.key();
    // The test for an empty key is needed because all_of is true for an empty range. Keys with a
    // sign or letters are skipped as well.
    if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    int64_t index = 0;
    try {
      index = std::stoll(key);
    } catch (const std::exception&) {
      // A run of digits too long for 64 bits makes stoll throw; that ladder is skipped and the
      // others go on.
      continue;
    }
    // With 100 bars and 30 wanted, indexes 70 to 99 stay. If more are wanted than exist, the bound
    // turns negative and nothing is cut.
    if (index < bar_count - wanted) continue;
    json rows = json::array();
    if (it.value().is_array())
      for (const auto& r : it.value()) {
        if (!r.is_array() || r.size() < 3 || !r[0].is_number()) continue;
        rows.push_back(json::array({price_of(r[0].get<double>(), tick), r[1], r[2]}));
      }
    out[key] = std::move(rows);
  }
  return out;
}

// ---- the contract --------------------------------------------------------------------------

PhoneData::PhoneData(PhoneDeps deps) : d_(std::move(deps)) {}

// A clock that was passed in replaces the station's time, so ages and cache lifetimes can be
// driven from outside.
int64_t PhoneData::now() const { return d_.clock ? d_.clock() : hub::now_ms(); }

// Markets that are not live are left out. The order of the roster matters, because phone_symbol
// falls back to the first entry.
json PhoneData::phone_markets() const {
  json out = json::array();
  const json roster = d_.hub->roster(now());
  for (const auto& row : roster) {
    if (!row.value("live", false)) continue;
    out.push_back(json{{"symbol", row.value("symbol", json())},
                       {"root", row.value("root", json())},
                       {"label", row.value("label", json())},
                       {"tickSize", row.value("tickSize", json())},
                       {"decimals", row.value("decimals", json())}});
  }
  return out;
}

// The contract is searched in a fixed order: the one asked for, an open paper position, an open
// bridge position, and the first live market. An empty answer means there is nothing to show,
// which phone_snapshot and phone_heat turn into their no-market answers.
std::string PhoneData::phone_symbol(std::string_view wanted_in) {
  hub::Hub& hub = *d_.hub;
  const int64_t t = now();
  const std::string wanted = pyfmt::strip(wanted_in);
  if (!wanted.empty()) {
    // As an order request resolves it: a root becomes its contract, and the paper
    // book is brought up to date on that contract's tape.
    const std::string contract = routes_trade::trade_symbol(hub, *d_.engine, wanted, t);
    // A contract asked for by name is accepted even without prints. A name that does not resolve
    // is no error; the search goes on with the open positions.
    if (auto st = hub.resolve(contract)) return st->symbol;
  }
  // The phone most often wants to see the open position; a position on a contract
  // that no longer carries prints (an old contract after a roll) would freeze it.
  for (const auto& acct : d_.engine->accounts())
    for (const auto& pos : acct.positions) {
      if (pos.qty == 0) continue;
      auto st = hub.find(pos.symbol);
      if (st && carries_prints(*st)) return st->symbol;
    }
  const broker::Router& r = *d_.router;
  for (const auto& [account, by_contract] : r.positions())
    for (const auto& [contract, rec] : by_contract) {
      (void)rec;
      // A record in the router's table is not enough: without a payload for the account and
      // contract the entry is passed over.
      if (!r.position_payload(account, contract)) continue;
      auto st = hub.find(contract);
      if (st && carries_prints(*st)) return st->symbol;
    }
  const json markets = phone_markets();
  if (!markets.empty() && markets[0].contains("symbol") && markets[0]["symbol"].is_string())
    return markets[0]["symbol"].get<std::string>();
  return "";
}

// ---- the alert lists --------------------------------------------------------------------

namespace {
// The newest entries are taken from the end and keep their order: of 10 entries with n = 4,
// indexes 6 to 9 remain. Anything but a list becomes an empty one.
json last_n(const json& list, size_t n) {
  if (!list.is_array()) return json::array();
  if (list.size() <= n) return list;
  json out = json::array();
  for (size_t i = list.size() - n; i < list.size(); ++i) out.push_back(list[i]);
  return out;
}

void warn_failed(const char* logger, const char* what, const std::string& why) {
  log::get(logger)->warn("{}: {}", what, why);
}
}  // namespace

// The four lists exist in the answer from the start, and each source has its own try block, so one
// failing source empties its own list and leaves the rest. The arguments are taken by value
// because the coroutine outlives the call that started it.
Task<json> PhoneData::alert_lists(std::string root, int64_t since, bool with_root) {
  json out = json::object();
  out["builderAlerts"] = json::array();
  out["builderSignals"] = json::array();
  out["aiAlerts"] = json::array();
  out["aiLevels"] = json::array();
  // One account's alerts never reach another account's phone: only while the
  // account that switched the phone on is the one seated at the station.
  std::optional<PhoneSeat> seat;
  std::optional<std::string> seated;
  try {
    seat = d_.seat ? d_.seat() : std::nullopt;
    seated = d_.current_account ? d_.current_account() : std::nullopt;
  } catch (const std::exception&) {
    // If the seat or the account cannot be read, nobody counts as seated, and the check below
    // returns the empty lists.
    seat.reset();
  }
  if (!seat || !seated || seat->user != *seated) co_return out;
  const std::string user = seat->user;
  try {
    if (d_.builder_alerts) out["builderAlerts"] = d_.builder_alerts(user, PHONE_BUILDER_ALERTS);
    if (!out["builderAlerts"].is_array()) out["builderAlerts"] = json::array();
  } catch (const std::exception& e) {
    warn_failed("qzv.builder", "builder phone alerts failed", e.what());
    out["builderAlerts"] = json::array();
  }
  if (with_root && !root.empty() && d_.builder_signals && d_.pool) {
    try {
      // The function is copied out of d_ and the job captures copies alone, so the worker does not
      // reach into this object while the loop goes on.
      auto signals_fn = d_.builder_signals;
      // A start of 0, as sent when there is no market, means no lower time bound rather than the
      // year 1970.
      const std::optional<int64_t> from = since > 0 ? std::optional<int64_t>(since) : std::nullopt;
      auto job = [signals_fn, user, root, from]() {
        PhoneSignals got = signals_fn(user, root, from);
        const std::set<std::string> armed(got.armed_ids.begin(), got.armed_ids.end());
        json kept = json::array();
        if (got.signals.is_array())
          for (auto& row : got.signals) {
            // Signals of strategies that are no longer armed are dropped. With "a" armed, a row of
            // "a" stays and a row of "b" goes; a row without a strategy id stays, since it cannot
            // be checked.
            const std::string sid = phone_detail::str_field(row, "strategyId");
            if (sid.empty() || armed.count(sid)) kept.push_back(row);
          }
        return kept;
      };
      out["builderSignals"] = co_await tasks::on_worker(*d_.pool, job);
    } catch (const std::exception& e) {
      warn_failed("qzv.builder", "builder phone signals failed", e.what());
      out["builderSignals"] = json::array();
    }
  }
  if (!user.empty()) {
    try {
      if (d_.ai_events) {
        auto pending = d_.ai_events(user);
        json events = co_await std::move(pending);
        out["aiAlerts"] = last_n(events, static_cast<size_t>(PHONE_AI_ALERTS));
      }
    } catch (const std::exception& e) {
      warn_failed("qzv.ai", "AI level phone alerts failed", e.what());
      out["aiAlerts"] = json::array();
    }
  }
  if (!root.empty() && d_.ai_marks) {
    try {
      auto pending = d_.ai_marks(user, root, now());
      json marks = co_await std::move(pending);
      // The levels are passed on when "paint" is exactly true; a missing flag, a number or a text
      // leaves the list empty.
      const bool paint = marks.is_object() && marks.contains("paint") && marks["paint"].is_boolean() &&
                         marks["paint"].get<bool>();
      if (paint && marks.contains("marks") && marks["marks"].is_array()) out["aiLevels"] = marks["marks"];
    } catch (const std::exception& e) {
      warn_failed("qzv.ai", "AI level phone marks failed", e.what());
      out["aiLevels"] = json::array();
    }
  }
  // Texts stored by other parts of the station may carry lone surrogates; the
  // answer is UTF-8 JSON, which cannot.
  strip_lone_surrogates_in_place(out);
  co_return out;
}

// ---- the zone profile -------------------------------------------------------------------

Task<json> PhoneData::zone_profile(std::shared_ptr<hub::SymbolState> st, std::string zone) {
  const std::optional<ZoneBox> box = parse_zone(zone);
  // A zone that cannot be read gives null and does not fail the snapshot around it.
  if (!box) co_return json(nullptr);
  const std::string key = zone_key(st->symbol, *box);
  const int64_t t = now();
  // One zone is remembered, so asking for another box replaces it. The age counts from the time
  // the answer was stored.
  if (!zone_cache_.key.empty() && zone_cache_.key == key && t - zone_cache_.at < PHONE_ZONE_TTL_MS)
    co_return zone_cache_.data;
  profiles::ProfileQuery q;
  q.mode = "range";
  q.from_ms = box->from;
  q.to_ms = box->to;
  // The profile is asked for at full resolution because zone_answer does the grouping for the
  // phone itself.
  q.group = 1;
  q.value_area = d_.settings->number("value_area_pct", 70.0);
  q.price_from = box->low;
  q.price_to = box->high;
  // The profile's present is the contract's last update, with the clock as a fallback before the
  // first one; the clock time is passed beside it in wall.
  q.now = st->last_update() > 0 ? st->last_update() : t;
  q.wall = t;
  const double tick = st->tick_size();
  // The desk's range profile path, under the contract's guard on a worker: an
  // emergency stop from the phone never waits behind a profile.
  auto job = [st, q, tick] {
    // The view belongs to the snapshot handed in by the guard, so the payload has to be finished
    // inside this call. The captured st keeps the contract alive until the worker is done.
    return st->run_guarded(
        [&](const market::PrintSnapshot& snap) { return profiles::profile_payload(snap.view(), tick, q); });
  };
  json profile = co_await tasks::on_worker(*d_.pool, job);
  // This is called after a computation and not for a cached answer, which makes the two
  // distinguishable from outside.
  if (d_.on_zone_computed) d_.on_zone_computed();
  json answer = zone_answer(profile, *box, st->tick_size());
  if (answer.is_null()) co_return answer;
  // The time is read again, so the wait on the worker does not use up the lifetime of the entry. A
  // request that arrives during that wait finds nothing cached yet and computes as well. Null
  // answers are not stored.
  zone_cache_ = ZoneCache{key, now(), answer};
  co_return answer;
}

// ---- the snapshot ------------------------------------------------------------------------

namespace {
// The same list tells the series what to build and names what is copied into the answer. The size
// is written out, so it has to change with the names: too few names would leave empty ones at the
// end.
constexpr std::array<std::string_view, 13> BAR_COLUMNS = {"ts", "o", "h", "l", "c", "v", "cd",
                                                           "flow", "ss", "vwap", "d", "maxd", "mind"};

// A root without an instrument entry becomes an empty text, which makes alert_lists leave out the
// builder signals and the AI levels.
std::string asked_root(const std::string& symbol) {
  const std::string root = pyfmt::upper_ascii(hub::root_of(symbol));
  return config::find_instrument(root) ? root : std::string();
}
}  // namespace

// The work has two halves. After the series has been awaited, the book, bars, zones, quote and
// profile are read in one stretch without a wait, so they belong to the same moment. The rounds,
// the drawn zone and the alerts are awaited afterwards, and the answer is put together last.
Task<json> PhoneData::phone_snapshot(std::string symbol, std::string tf, int64_t limit, std::string zone, int64_t fp) {
  const std::string contract = phone_symbol(symbol);
  hub::StatePtr st = contract.empty() ? nullptr : d_.hub->find(contract);
  // Without a market the phone still gets its alerts and the list of live markets, so it can offer
  // another one. The alerts use the contract that was found or, failing that, the symbol as it was
  // asked for.
  if (!st) {
    auto pending = alert_lists(asked_root(contract.empty() ? symbol : contract), 0, true);
    json lists = co_await std::move(pending);
    json out = json::object();
    out["ok"] = false;
    out["ts"] = now();
    out["markets"] = phone_markets();
    out["error"] = std::string(PHONE_NO_MARKET);
    for (const char* k : {"builderAlerts", "builderSignals", "aiAlerts", "aiLevels"}) out[k] = lists[k];
    co_return out;
  }
  // A bad timeframe fails here with the grammar's text (400).
  auto series_pending = series_lookup::series_for(*st, tf, *d_.pool);
  series::Series* series = co_await std::move(series_pending);

  // The book first; the series pointer is used before the next wait.
  PhoneRoute route = phone_route();
  json book = phone_book(st->symbol, route);
  // The clock is read after the wait for the series. The ages below and the "ts" of the answer use
  // this same value.
  const int64_t t = now();
  // Only the phone's columns are built, and moved out rather than copied:
  // building, copying and freeing the others was most of the loop time of a busy
  // snapshot.
  json snap = series->snapshot(static_cast<int>(std::clamp<int64_t>(limit, 0, INT32_MAX)),
                               static_cast<int>(std::clamp<int64_t>(std::max<int64_t>(fp, 1), 1, INT32_MAX)),
                               BAR_COLUMNS);
  json bars = json::object();
  json& cols = snap["bars"];
  for (std::string_view k : BAR_COLUMNS) {
    const std::string key(k);
    // A column that the series did not deliver becomes an empty list, so the names are present in
    // the answer in any case.
    bars[key] = cols.is_object() && cols.contains(key) ? std::move(cols[key]) : json::array();
  }
  const int64_t count = static_cast<int64_t>(bars["ts"].size());
  // The time of the first bar is the left edge of the screen. It also bounds the effort zones, big
  // trades, rounds and alerts below, and is 0 when there are no bars.
  const int64_t start = count > 0 ? bars["ts"][0].get<int64_t>() : 0;
  const int64_t last = count > 0 ? bars["ts"][static_cast<size_t>(count - 1)].get<int64_t>() : 0;
  const std::string tf_out = series->tf().empty() ? tf : series->tf();
  const double tick = st->tick_size();
  json ladders = snap.contains("fp") ? phone_ladders(snap["fp"], count, fp, tick) : json::object();

  analytics::MEffortParams mp;
  // The configured length is kept within 1 to 100000 before it is narrowed to int.
  mp.length = static_cast<int>(std::clamp<int64_t>(d_.settings->integer("m_effort_length", mp.length), 1, 100000));
  mp.threshold = d_.settings->number("m_effort_threshold", mp.threshold);
  json meffort = json::object();
  try {
    const analytics::MEffortResult r = analytics::m_effort(*series, mp);
    std::vector<json> kept;
    for (const auto& z : r.zones)
      if (count > 0 && z.to >= start && z.from <= last) kept.push_back(analytics::to_json(z));
    if (kept.size() > static_cast<size_t>(PHONE_ZONE_ROWS))
      kept.erase(kept.begin(), kept.end() - PHONE_ZONE_ROWS);
    meffort["zones"] = kept;
    // JSON cannot hold NaN or infinity, so a threshold that is not finite is replaced by the
    // configured one.
    meffort["threshold"] = std::isfinite(r.threshold) ? r.threshold : mp.threshold;
  } catch (const std::exception&) {
    meffort["zones"] = json::array();
    meffort["threshold"] = mp.threshold;
  }
  meffort["builtFor"] = "R40";
  meffort["tf"] = tf_out;
  // The pointer is cleared because the waits below let other work run on the loop, after which it
  // may no longer be valid. Any further use of the series belongs above this line.
  series = nullptr;

  const hub::Quote& q = st->quote();
  int64_t lag = 0;
  try {
    lag = st->feed_lag_ms();
  } catch (const std::exception&) {
    lag = 0;
  }
  clock_checks::ClockChecks* cc = d_.clock_checks ? d_.clock_checks() : nullptr;
  json quote = json::object();
  quote["bid"] = quote_value(q.bid);
  quote["ask"] = quote_value(q.ask);
  quote["last"] = quote_value(q.last);
  // The known delay of the feed is taken off the age: 900 ms since the last update with a lag of
  // 250 ms shows 650. A lag larger than the age gives 0, and null means that no update has come
  // yet.
  quote["ageMs"] = st->last_update() > 0 ? json(std::max<int64_t>(0, t - st->last_update() - lag)) : json(nullptr);
  quote["quoteAgeMs"] = q.ts > 0 ? json(std::max<int64_t>(0, t - q.ts - lag)) : json(nullptr);
  {
    auto prints = st->prints();
    auto view = prints.view();
    // The print rate is measured against the print clock where the clock checks exist, since print
    // times and the station's time may differ.
    const int64_t clock = cc ? cc->print_clock(*st, t) : t;
    quote["perSec"] = pyfmt::round_to(dashboard::print_rate(view.t, clock), 2);
  }
  quote["lagMs"] = lag;
  quote["hasData"] = carries_prints(*st);
  quote["bars"] = count;

  std::string stamp_note;
  // The note is limited to contracts fed by "nt" and to four verdicts; otherwise it stays empty.
  if (cc && clock_checks::feed_source_for(st->symbol) == std::optional<std::string>("nt")) {
    const clock_checks::Stamps s = cc->stamps_of(st.get(), t);
    if (s.verdict == "clock" || s.verdict == "late" || s.verdict == "old" || s.verdict == "unproven")
      stamp_note = cc->stamp_text(s.verdict, s.number, st->root, "phone");
  }

  json big = phone_big(st->big_trades(), start);
  json profile = phone_profile(st->session_profile_payload(d_.settings->number("value_area_pct", 70.0)), tick);
  // The VWAP is complete when the bars reach back to the start of the current session. If the
  // first bar is later, the phone sees part of it.
  const bool vwap_full = count > 0 && start <= sessions::session_start_ms(t);
  const std::string root = st->root;

  // From here the coroutine may be suspended, and the market can move on. Everything read from the
  // contract above is already a copy, and st keeps the contract itself alive.
  auto rounds_pending = phone_rounds(st->symbol, start, route.account);
  json rounds = co_await std::move(rounds_pending);
  json zone_json = nullptr;
  if (!zone.empty()) {
    auto zone_pending = zone_profile(st, zone);
    zone_json = co_await std::move(zone_pending);
  }
  auto lists_pending = alert_lists(asked_root(root), start, true);
  json lists = co_await std::move(lists_pending);

  json out = json::object();
  out["ok"] = true;
  // This is the time from before the waits, which keeps it in line with the quote ages. Stamping
  // the answer at this point would make them look too young.
  out["ts"] = t;
  out["symbol"] = st->symbol;
  out["tf"] = tf_out;
  out["tickSize"] = tick;
  out["pointValue"] = st->point_value();
  out["decimals"] = decimals_of(root);
  out["markets"] = phone_markets();
  json presets = json::array();
  for (auto p : config::TIMEFRAME_PRESETS) presets.push_back(std::string(p));
  out["timeframes"] = std::move(presets);
  out["protectSlices"] = routes_trade::protect_slices(d_.settings);
  out["bars"] = std::move(bars);
  out["vwapFull"] = vwap_full;
  out["big"] = std::move(big);
  out["zone"] = std::move(zone_json);
  out["profile"] = std::move(profile);
  out["fp"] = std::move(ladders);
  out["meffort"] = std::move(meffort);
  out["book"] = std::move(book);
  out["rounds"] = std::move(rounds);
  out["quote"] = std::move(quote);
  out["stampNote"] = stamp_note;
  // These are the same four keys as in the answer without a market, so the phone can read its
  // alerts in the same way from both.
  for (const char* k : {"builderAlerts", "builderSignals", "aiAlerts", "aiLevels"}) out[k] = lists[k];
  out["version"] = std::string(config::QZV_VERSION);
  co_return out;
}

// ---- the heatmap ----------------------------------------------------------------------------

std::string phone_heat_encode(const std::vector<domhistory::DomColumn>& cols, json head) {
  // The head is taken by value, so putting the columns into it does not change the one the caller
  // holds. The result is the finished text, which leaves no JSON work for the loop.
  json columns = json::array();
  for (const auto& c : cols) columns.push_back(domhistory::column_json(c, false));  // the phone gets no book levels
  head["cols"] = std::move(columns);
  return json_out::compact(head);
}

namespace {
// Columns and head are held through shared pointers to const, so copying the job onto a worker
// copies two pointers and not the columns.
struct HeatJob {
  std::shared_ptr<const std::vector<domhistory::DomColumn>> cols;
  std::shared_ptr<const json> head;
  std::string operator()() const { return phone_heat_encode(*cols, *head); }
};
}  // namespace

// The loop gathers copies of the columns and the header fields, and a worker then turns them into
// text. Nothing of the live contract is handed to the worker.
Task<std::string> PhoneData::phone_heat(std::string symbol, int64_t minutes, int64_t pulse) {
  const std::string contract = phone_symbol(symbol);
  hub::StatePtr st = contract.empty() ? nullptr : d_.hub->find(contract);
  const int64_t t = now();
  if (!st) {
    json out = json::object();
    out["ok"] = false;
    out["ts"] = t;
    out["cols"] = json::array();
    out["error"] = std::string(PHONE_NO_MARKET);
    co_return json_out::compact(out);
  }
  // Zero stands for "not given" and selects the default of 3 minutes, while a negative value is
  // raised to 1. The pulse below follows the same pattern with 300 seconds.
  const int64_t mins = minutes == 0 ? 3 : std::clamp<int64_t>(minutes, 1, PHONE_HEAT_MAX_MIN);
  const int64_t pulse_s = pulse == 0 ? 300 : std::clamp<int64_t>(pulse, PHONE_HEAT_PULSE_MIN_S, PHONE_HEAT_PULSE_MAX_S);
  const int64_t view_ms = mins * MINUTE_MS;
  const int64_t warm_ms = 2 * pulse_s * 1000;
  // History is asked for beyond the visible part, two pulse lengths more, for the warm-up. With
  // the defaults, 180000 + 600000 ms is 13 minutes, and the added one makes up for the division
  // rounding down, so 14 are requested.
  const int64_t ask_minutes = (view_ms + warm_ms) / MINUTE_MS + 1;
  // The grid trims its columns in place: the copy is made here, on the loop.
  const domhistory::DomHistory& dom = st->dom();
  std::vector<domhistory::DomColumn> got = dom.history(ask_minutes);
  const size_t available = got.size();
  // When there are too many columns the oldest are cut and the newest PHONE_HEAT_COLS stay.
  const size_t keep_from = available > static_cast<size_t>(PHONE_HEAT_COLS) ? available - PHONE_HEAT_COLS : 0;
  got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(keep_from));
  auto cols = std::make_shared<std::vector<domhistory::DomColumn>>(std::move(got));
  // The view is counted back from the newest column and not from the clock, so a recording that
  // has paused still fills the screen. The columns before this time are the warm-up.
  const int64_t from = (cols->empty() ? t : cols->back().ts) - view_ms;
  auto head_rec = std::make_shared<json>(json::object());
  json& h = *head_rec;
  h["ok"] = true;
  h["ts"] = t;
  h["symbol"] = st->symbol;
  h["tickSize"] = st->tick_size();
  h["decimals"] = decimals_of(st->root);
  h["colMs"] = dom.column_ms();
  h["minutes"] = mins;
  h["pulseSec"] = pulse_s;
  // A placeholder: phone_heat_encode puts the columns here on the worker.
  h["cols"] = nullptr;
  h["from"] = from;
  // This is the number before the cut, so together with "capped" it tells the phone that older
  // columns were left out.
  h["available"] = available;
  h["capped"] = available > static_cast<size_t>(PHONE_HEAT_COLS);
  h["maxCols"] = PHONE_HEAT_COLS;
  // Big trades and recording figures are read here on the loop, because the job has no access to
  // the contract.
  h["big"] = phone_big(st->big_trades(), from);
  h["recording"] = dom.stats();
  HeatJob job{std::move(cols), std::move(head_rec)};
  co_return co_await tasks::on_worker(*d_.pool, job);
}

}  // namespace qzv::app
