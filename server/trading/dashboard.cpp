// The dashboard's computations and the trades workbook.
#include "trading/dashboard.hpp"

#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>

#include "platform/pyfmt.hpp"

namespace qzv::dashboard {

namespace {

// Returns a reference, either into obj or to a shared null, so nothing is copied and a lookup on a
// non-object yields null instead of throwing. The object passed in must outlive the result; do not
// hand in a temporary and keep the reference.
const json& member(const json& obj, const char* key) {
  static const json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

// Like member(), but anything that is not an object becomes a shared empty object, so the caller
// can go on looking up fields.
const json& block_of(const json& obj, const char* key) {
  static const json empty = json::object();
  const json& b = member(obj, key);
  return b.is_object() ? b : empty;
}

// A finite JSON number, else 0.
double num(const json& v) {
  if (!v.is_number()) return 0.0;
  const double d = v.get<double>();
  return std::isfinite(d) ? d : 0.0;
}
double num(const json& obj, const char* key) { return num(member(obj, key)); }

// Integers are taken directly, because a detour through double would lose digits above 2^53.
// Fractions are cut toward zero, so 2.9 gives 2; missing or non-numeric values give 0.
int64_t whole(const json& obj, const char* key) {
  const json& v = member(obj, key);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  const double d = num(v);
  // Converting a double outside the int64 range is undefined behaviour. The bound lies just inside
  // the limit of about 9.22e18, and values beyond it read as 0.
  if (d >= 9.2e18 || d <= -9.2e18) return 0;
  return static_cast<int64_t>(d);
}

// Nothing is converted: a number under the key reads as empty text.
std::string text(const json& obj, const char* key) {
  const json& v = member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Follows Python's idea of truth: null, false, zero and empty strings, arrays or objects are
// false. The text "0" or "false" is not empty and therefore true.
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// The counters come from src; with the default null src they are 0, and counts = false forces them
// to 0. The consent key is present only when a value was passed, so a reader can tell "no consent
// needed" from "consent refused".
json row(std::string_view key, std::string_view name, std::string_view state, std::string detail, const json& src = {},
         std::optional<bool> consent = std::nullopt, bool counts = true) {
  json r = json::object();
  r["key"] = key;
  r["name"] = name;
  r["state"] = state;
  r["detail"] = std::move(detail);
  r["trades"] = counts ? whole(src, "trades") : 0;
  r["quotes"] = counts ? whole(src, "quotes") : 0;
  r["since"] = counts ? whole(src, "since") : 0;
  if (consent) r["consent"] = *consent;
  return r;
}

// The format must hold exactly one %lld, which the cast matches on every platform. Output beyond
// 63 characters is cut, so keep long or foreign text out of the format and append it to the
// result.
std::string printf_d(const char* fmt, int64_t v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, static_cast<long long>(v));
  return buf;
}

// MetaTrader 5 and ATAS: their own switch, port and status block.
json platform_row(const json& feed, const config::Settings& settings, std::string_view key, std::string_view name,
                  const char* block) {
  // The key doubles as the prefix of the setting names: "mt5" reads mt5_enabled and mt5_port. A
  // port of 0 counts as switched off even when the flag is set.
  const std::string k(key);
  const bool enabled = settings.flag(k + "_enabled") && num(settings.get(k + "_port")) != 0.0;
  if (!enabled) return row(key, name, ST_OFF, "disabled in config.json");
  const json& b = block_of(feed, block);
  if (truthy(member(b, "connected"))) {
    const std::string v = text(b, "version");
    return row(key, name, ST_OK, "v" + (v.empty() ? std::string("?") : v), b);
  }
  const std::string msg = text(b, "message");
  return row(key, name, ST_DOWN, msg.empty() ? "not connected" : msg, b);
}

// The tests run from the worst case to the best: not connected, connected without fresh data, a
// recent conflict, then ok. Each returns at once, so a conflict is told only while data is
// arriving.
json bookmap_row(const json& feed, const config::Settings& settings, int64_t now) {
  constexpr std::string_view key = "bookmap", name = "Bookmap";
  const json& b = block_of(feed, "bookmap");
  // A block with only "since" goes to row(), so trades and quotes read 0 for this source.
  const json since = json{{"since", whole(b, "since")}};
  if (!truthy(member(b, "connected"))) {
    // A connection that was lost gets a different text from one that has not been made yet; the
    // latter names the address to connect to.
    if (truthy(member(b, "everConnected"))) return row(key, name, ST_DOWN, "disconnected - waiting for reconnect");
    std::string where = text(b, "listening");
    if (where.empty()) {
      const json port = settings.get("bookmap_port");
      where = settings.str("bookmap_host", "127.0.0.1") + ":" +
              (port.is_number_integer() ? std::to_string(port.get<int64_t>()) : json_out::literal(port));
    }
    return row(key, name, ST_DOWN, "not connected - listening on " + where);
  }
  const int64_t rx = whole(b, "lastBeatRx");
  // Zero means no beat has arrived, so it is tested before the age is taken from it. A stale gap
  // of 12500 ms reads "for 12s".
  if (rx == 0 || now - rx > BOOKMAP_BEAT_STALE_MS) {
    const std::string age = rx == 0 ? "yet" : printf_d("for %llds", pyfmt::floor_div(now - rx, int64_t{1000}));
    return row(key, name, ST_WARN, "connected - no data " + age + " (open an instrument in Bookmap?)", since);
  }
  const std::string conflict = text(b, "conflict");
  const int64_t conflict_rx = whole(b, "conflictRx");
  // A conflict fades by itself once its stamp is older than the limit. A missing stamp reads as 0
  // and so counts as long past.
  if (!conflict.empty() && now - conflict_rx <= BOOKMAP_CONFLICT_STALE_MS)
    return row(key, name, ST_WARN, conflict, since);
  return row(key, name, ST_OK, printf_d("%lld lines", whole(b, "lines")), since);
}

// The verdict's rank of a state. An "off" row (a source switched off or not
// consented to, the paper-only route) counts for nothing: it never lifts the
// verdict above "ok", so a station with its unused sources off reads "ok".
int rank(const json& state) {
  // A state that is not text, or is unknown, also ranks 0 like "ok", so it cannot raise the
  // verdict.
  const std::string s = state.is_string() ? state.get<std::string>() : std::string();
  if (s == ST_OFF) return 0;
  if (s == ST_WARN) return 2;
  if (s == ST_DOWN) return 3;
  return 0;
}

}  // namespace

// Rows are appended in a fixed order. The platform, crypto and route rows are always there; the
// calendar, Bookmap, store and message rows appear only when they apply. The result feeds
// worst_state() and warnings(), which rely on the "state", "name" and "detail" fields set by
// row().
json connections(const json& feed, const json& crypto, const json& route_block, const config::Settings& settings,
                 int64_t now, const std::optional<Calendar>& calendar) {
  json rows = json::array();
  // NinjaTrader: the shared feed status itself.
  if (num(settings.get("bridge_port")) == 0.0) {
    rows.push_back(row("nt8", "NinjaTrader 8", ST_OFF, "bridge port is 0"));
  } else if (text(feed, "source") == "nt8" && truthy(member(feed, "connected"))) {
    const std::string v = text(feed, "bridgeVersion");
    // A version that was not reported is shown as "v?".
    const std::string detail = "v" + (v.empty() ? std::string("?") : v);
    const std::string warning = text(feed, "stampWarning");
    rows.push_back(warning.empty() ? row("nt8", "NinjaTrader 8", ST_OK, detail, feed)
                                   : row("nt8", "NinjaTrader 8", ST_WARN, detail + " - " + warning, feed));
  } else {
    const std::string msg = text(feed, "message");
    rows.push_back(row("nt8", "NinjaTrader 8", ST_DOWN, msg.empty() ? "not connected" : msg, feed));
  }
  rows.push_back(platform_row(feed, settings, "mt5", "MetaTrader 5", "mt5"));
  rows.push_back(platform_row(feed, settings, "atas", "ATAS", "atas"));

  static const json EMPTY = json::object();
  // A crypto status that is not an object reads as empty, and so as switched off.
  const json& c = crypto.is_object() ? crypto : EMPTY;
  const bool c_consent = truthy(member(c, "consent"));
  if (!truthy(member(c, "enabled"))) {
    // Switched off in the settings carries no consent field, while the next branch, on but not
    // allowed, sends consent = false. That difference lets a page offer the question only where an
    // answer would matter.
    rows.push_back(row("crypto", "Binance", ST_OFF, "crypto feed is off"));
  } else if (!c_consent) {
    rows.push_back(
        row("crypto", "Binance", ST_OFF, "off until you allow it - nothing is loaded from Binance", {}, false));
  } else if (truthy(member(c, "connected"))) {
    rows.push_back(row("crypto", "Binance", ST_OK, printf_d("%lld pairs", whole(c, "pairs")), {}, c_consent));
  } else {
    const std::string msg = text(c, "message");
    rows.push_back(row("crypto", "Binance", ST_DOWN, msg.empty() ? "no connection" : msg, {}, c_consent));
  }

  if (calendar) {
    // Ok needs both a nonzero fetch time and a status beginning with "ok". Every other state of an
    // enabled and allowed calendar is a warning, not "down", and shows the status text if there is
    // one.
    constexpr std::string_view key = "calendar", name = "Economic calendar";
    if (!calendar->enabled) rows.push_back(row(key, name, ST_OFF, "calendar is off in config.json"));
    else if (!calendar->consent)
      rows.push_back(row(key, name, ST_OFF, "off until you allow it - nothing is loaded from Fair Economy", {}, false));
    else if (calendar->fetched_at && *calendar->fetched_at != 0 && calendar->status.starts_with("ok"))
      rows.push_back(row(key, name, ST_OK, printf_d("%lld events", calendar->count), {}, true));
    else
      rows.push_back(row(key, name, ST_WARN, calendar->status.empty() ? "not loaded yet" : calendar->status, {}, true));
  }

  if (settings.flag("bookmap_enabled")) rows.push_back(bookmap_row(feed, settings, now));

  if (truthy(member(route_block, "bridge"))) {
    std::string route = text(route_block, "route");
    if (route.empty()) route = "sim";
    // Arming shows in the text alone, for example "sim - ARMED"; the state stays ok.
    if (truthy(member(route_block, "armed"))) route += " - ARMED";
    rows.push_back(row("route", "Order route", ST_OK, route));
  } else {
    rows.push_back(row("route", "Order route", ST_OFF, "paper only - no broker bridge"));
  }

  // Fill rows the store could not write yet (a full disk): kept and tried again.
  if (const std::string note = text(route_block, "unstored"); !note.empty())
    rows.push_back(row("store", "Station store", ST_WARN, note));

  const int64_t bad = whole(feed, "applyErrors");
  // The error text is appended after formatting, so it is not limited by printf_d's buffer and a
  // percent sign in it is not read as a format.
  if (bad > 0) rows.push_back(row("apply", "Feed messages", ST_WARN, printf_d("%lld bad messages - ", bad) + text(feed, "applyError")));
  return rows;
}

// Gives "ok" for no rows or for input that is no array. The comparison is strict, so a warning is
// replaced by "down" but not the other way round. Reading the state as a string is sound at that
// point, because rank() is above 0 only for strings.
std::string worst_state(const json& rows) {
  std::string worst(ST_OK);
  int best = 0;
  if (!rows.is_array()) return worst;
  for (const json& r : rows) {
    const int k = rank(member(r, "state"));
    if (k > best) {
      best = k;
      worst = member(r, "state").get<std::string>();
    }
  }
  return worst;
}

// One line per row in "warn" or "down", in row order. A row without detail falls back to its
// state, as in "Bookmap: down".
json warnings(const json& rows) {
  json out = json::array();
  if (!rows.is_array()) return out;
  for (const json& r : rows) {
    const std::string state = text(r, "state");
    if (state != ST_WARN && state != ST_DOWN) continue;
    const std::string detail = text(r, "detail");
    out.push_back(text(r, "name") + ": " + (detail.empty() ? state : detail));
  }
  return out;
}

// Prints per second over the window, which is in milliseconds. The stamps must be in ascending
// order, because lower_bound searches by halving. A stamp exactly on the edge counts, and so does
// one later than now. For example 45 stamps in a window of 30000 give 45 * 1000 / 30000 = 1.5.
double print_rate(std::span<const int64_t> stamps, int64_t now, int64_t window) {
  if (stamps.empty() || window <= 0) return 0.0;
  const int64_t edge = now - window;
  auto first = std::lower_bound(stamps.begin(), stamps.end(), edge);
  const auto n = static_cast<double>(stamps.end() - first);
  return pyfmt::round_to(n * 1000.0 / static_cast<double>(window), 2);
}

// ---- per-account settings ------------------------------------------------------------------

namespace {

// A number as a page may send it: a JSON number or a numeric text; none else.
std::optional<double> read_number(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string s = pyfmt::strip(v.get<std::string>());
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // The whole text has to be used up: " 2.5 " is read after stripping, "2.5x" is refused.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

// strtod also accepts "nan" and "inf". Turning these into 0 here keeps them out of stored settings
// and out of the sums made from them.
double finite_or_zero(const std::optional<double>& v) { return v && std::isfinite(*v) ? *v : 0.0; }

}  // namespace

json AccountSettings::to_json() const {
  json j = json::object();
  j["account"] = account;
  j["commission"] = commission;
  j["balance"] = balance;
  j["hidden"] = hidden;
  j["set"] = set;
  return j;
}

std::string account_key(std::string_view account) { return std::string(ACCOUNT_KEY_PREFIX) + std::string(account); }

AccountSettings account_settings(store::Store& store, const std::string& account) {
  AccountSettings s;
  s.account = account;
  const json stored = store.get_kv(account_key(account), nullptr);
  // Tells "nothing saved" from "saved with default values". A stored value that is not an object
  // still counts as set, with every field at its default.
  s.set = !stored.is_null();
  if (stored.is_object()) {
    s.commission = finite_or_zero(read_number(member(stored, "commission")));
    s.balance = finite_or_zero(read_number(member(stored, "balance")));
    s.hidden = truthy(member(stored, "hidden"));
  }
  return s;
}

// A partial update: the stored settings are read first and only the fields present in values
// replace them, so a page may send a single field. A field that is present but unreadable becomes
// 0. This is a read followed by a write, so two overlapping calls for one account can lose a
// change.
AccountSettings save_account_settings(store::Store& store, const std::string& account, const json& values) {
  AccountSettings s = account_settings(store, account);
  if (values.is_object()) {
    if (values.contains("commission")) {
      // A commission below zero is raised to 0; the balance below may be negative.
      s.commission = std::max(0.0, finite_or_zero(read_number(values["commission"])));
      s.set = true;
    }
    if (values.contains("balance")) {
      s.balance = finite_or_zero(read_number(values["balance"]));
      s.set = true;
    }
    if (values.contains("hidden")) {
      s.hidden = truthy(values["hidden"]);
      s.set = true;
    }
  }
  // + 0.0: a commission of -0.0 is stored as 0.0.
  store.set_kv(account_key(account),
               json{{"commission", s.commission + 0.0}, {"balance", s.balance + 0.0}, {"hidden", s.hidden}});
  return s;
}

bool is_hidden_account(std::string_view name) {
  // The name is trimmed and upper-cased before the comparison, so the entries of SKIP_ACCOUNTS
  // must be upper case to match.
  const std::string up = pyfmt::upper_ascii(pyfmt::strip(name));
  for (auto prefix : SKIP_ACCOUNTS)
    if (up.starts_with(prefix)) return true;
  return false;
}

// "skip" is decided first, so an account hidden by its name is left out even when it is marked
// live.
std::string account_side(const json& r) {
  const std::string name = pyfmt::strip(text(r, "name"));
  if (name.empty() || is_hidden_account(name)) return "skip";
  if (truthy(member(r, "live"))) return "live";
  return "paper";
}

// ---- statistics ------------------------------------------------------------------------------

json analytics(const std::vector<json>& rounds) {
  // Adding 0.0 turns a negative zero into a plain one: -0.001 rounds to -0.0 and would otherwise
  // be printed with a minus sign.
  auto r2 = [](double v) { return pyfmt::round_to(v, 2) + 0.0; };
  const size_t n = rounds.size();
  int64_t wins = 0, losses = 0, longs = 0, shorts = 0, unpriced = 0;
  double gross = 0, fees = 0, net = 0, win_sum = 0, loss_sum = 0, hold = 0;
  double best = 0, worst = 0;
  std::vector<std::pair<double, double>> walk;  // (exitTs, net)
  for (size_t i = 0; i < n; ++i) {
    const json& r = rounds[i];
    // The net result is preferred, and the gross one stands in when there is no net field.
    // contains() has to come first, since operator[] on a const json requires the key to exist.
    const double v = r.is_object() && r.contains("pnlNet") ? num(r["pnlNet"]) : num(r, "pnl");
    if (v > 0) {
      ++wins;
      win_sum += v;
    } else if (v < 0) {
      ++losses;
      loss_sum += std::fabs(v);
    }
    gross += num(r, "pnl");
    fees += num(r, "commission");
    net += v;
    hold += num(r, "durationMs");
    // The first round sets both extremes. Starting from 0 instead would report a best of 0 for a
    // list that holds only losses.
    best = i == 0 ? v : std::max(best, v);
    worst = i == 0 ? v : std::min(worst, v);
    const std::string side = text(r, "side");
    if (side == "long") ++longs;
    if (side == "short") ++shorts;
    // Only an explicit false counts as unpriced; a round without the field does not.
    const json& priced = member(r, "priced");
    if (priced.is_boolean() && !priced.get<bool>()) ++unpriced;
    walk.emplace_back(num(r, "exitTs"), v);
  }
  // Equity, drawdown and streaks depend on the order in time, while trades_window passes the
  // rounds newest first. Equal exit times keep the order they came in.
  std::stable_sort(walk.begin(), walk.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  double equity = 0, peak = 0, drawdown = 0;
  int64_t win_run = 0, loss_run = 0, max_win_run = 0, max_loss_run = 0;
  for (const auto& [ts, v] : walk) {
    equity += v;
    peak = std::max(peak, equity);
    // Nets of +100, -30, -50 and +20 give equity 100, 70, 20 and 40 against a peak of 100, so the
    // drawdown is 80. The peak starts at 0, so losses at the very beginning count as drawdown too.
    drawdown = std::max(drawdown, peak - equity);
    // A round with a net of exactly 0 neither extends nor ends a streak.
    if (v > 0) {
      ++win_run;
      loss_run = 0;
    } else if (v < 0) {
      ++loss_run;
      win_run = 0;
    }
    max_win_run = std::max(max_win_run, win_run);
    max_loss_run = std::max(max_loss_run, loss_run);
  }
  const double count = static_cast<double>(n);
  json s = json::object();
  s["trades"] = static_cast<int64_t>(n);
  s["wins"] = wins;
  s["losses"] = losses;
  // Rounds with a zero result stay in the divisor: 1 win in 3 rounds is 33.3 whether the other two
  // lost or broke even.
  s["winRate"] = n ? pyfmt::round_to(static_cast<double>(wins) * 100.0 / count, 1) : 0.0;
  s["gross"] = r2(gross);
  s["fees"] = r2(fees);
  s["net"] = r2(net);
  s["avg"] = n ? r2(net / count) : 0.0;
  s["avgWin"] = wins ? r2(win_sum / static_cast<double>(wins)) : 0.0;
  // loss_sum holds absolute values, so the average is negated to be reported as a negative number.
  s["avgLoss"] = losses ? r2(-(loss_sum / static_cast<double>(losses))) : 0.0;
  s["best"] = r2(best);
  s["worst"] = r2(worst);
  // Without losses the ratio has no finite value, and 0.0 is reported. A reader must not take that
  // 0 for a poor result without looking at the loss count.
  s["profitFactor"] = loss_sum > 0 ? r2(win_sum / loss_sum) : 0.0;
  s["expectancy"] = n ? r2(net / count) : 0.0;
  s["maxDrawdown"] = r2(drawdown);
  s["maxWinStreak"] = max_win_run;
  s["maxLossStreak"] = max_loss_run;
  s["avgHoldMs"] = n ? static_cast<int64_t>(hold / count) : int64_t{0};
  s["longs"] = longs;
  s["shorts"] = shorts;
  s["unpriced"] = unpriced;
  return s;
}

// ---- round trips of a window -------------------------------------------------------------------

bool edge_cuts(store::Store& store, const std::string& account, const std::string& contract, int64_t since) {
  // Answers whether a position may have been open when the window began, by replaying the fills
  // before it. Every doubt, including an exception, answers true, and the caller then leaves the
  // trimmed rows trimmed.
  try {
    if (account.empty() || contract.empty()) return true;
    std::vector<json> rows = store.recent_fills(STORE_ROW_LIMIT, account, contract, 0);
    // A read that reaches the limit may have left out rows, so a replay of it would prove nothing.
    if (static_cast<int64_t>(rows.size()) >= STORE_ROW_LIMIT) return true;
    rows = trading::journal_order(rows);
    // Finds where the window begins in journal order. When no row lies inside the window, first
    // keeps the end value and the answer is true.
    size_t first = rows.size();
    for (size_t i = 0; i < rows.size(); ++i)
      if (whole(rows[i], "ts") >= since) {
        first = i;
        break;
      }
    if (first == rows.size()) return true;
    // A row older than the window after the split point means the journal order and the time
    // stamps disagree at the edge, so the rows cannot be split cleanly.
    for (size_t i = first; i < rows.size(); ++i)
      if (whole(rows[i], "ts") < since) return true;
    // Nothing was traded before the window, so nothing can have been carried into it.
    if (first == 0) return false;
    // Replays the older rows alone. A fill before the edge that was not closed before it leaves
    // "open" above 0.
    const std::vector<json> before(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(first));
    return whole(trading::trade_rounds(before).summary, "open") > 0;
  } catch (const std::exception&) {
    return true;
  }
}

TradesWindow trades_window(store::Store& store, const std::string& account, int64_t days, int64_t now,
                           const LiveLookup& live, const std::set<std::string>& names) {
  TradesWindow out;
  // At least one day: 0 or a negative number of days is treated as 1.
  const int64_t since = now - std::max<int64_t>(days, 1) * DAY_MS;
  trading::NamedFills got = trading::fills_of_names(store, names, account, "", since, STORE_ROW_LIMIT, STORE_ROW_LIMIT);
  // Kept unchanged, because the steps below rebuild rows from it and the error path returns to it.
  const std::vector<json> read = std::move(got.rows);
  out.cut = got.cut;
  std::vector<json> rows = read;
  try {
    trading::FlatStart fs = trading::flat_start_states(read, live);
    // Trims each account and symbol to where it is known to start flat. If the read itself was
    // cut, that trimmed result is used as it is. Otherwise each key marked START_CUT is checked
    // against the older fills, and gets all its rows back when no position crossed the window's
    // edge.
    if (out.cut) {
      rows = std::move(fs.rows);
    } else {
      // A front cut only because the window begins after a flat point that
      // the window cannot see: such a key keeps every row.
      std::set<trading::RowKey> whole_keys;
      // The state is tested before edge_cuts, so the extra store read happens only for keys that
      // were trimmed.
      for (const auto& [key, state] : fs.states)
        if (state == trading::START_CUT && !edge_cuts(store, key.first, key.second, since)) whole_keys.insert(key);
      // Rows are picked again from the full read by id instead of appended to fs.rows, which keeps
      // them in the order they were read. This relies on ids being distinct; a row without an id
      // reads as 0.
      std::set<int64_t> kept;
      for (const json& r : fs.rows) kept.insert(whole(r, "id"));
      rows.clear();
      for (const json& r : read) {
        const trading::RowKey key{text(r, "account"), text(r, "symbol")};
        if (whole_keys.count(key) || kept.count(whole(r, "id"))) rows.push_back(r);
      }
    }
  } catch (const std::exception&) {
    // If the analysis fails, the window shows all its rows instead of none.
    rows = read;
  }
  // Grouped by account, each with its own fee per contract.
  std::vector<std::string> order;
  std::map<std::string, std::vector<json>> by_account;
  for (json& r : rows) {
    const std::string name = text(r, "account");
    // try_emplace reports whether the account is new. The separate order list keeps accounts in
    // the order they first appear, since the map itself sorts by name.
    auto [it, fresh] = by_account.try_emplace(name);
    if (fresh) order.push_back(name);
    it->second.push_back(std::move(r));
  }
  for (const std::string& name : order) {
    const double fee = account_settings(store, name).commission;
    auto tr = trading::trade_rounds(by_account[name], fee);
    for (json& r : tr.rounds) out.rounds.push_back(std::move(r));
  }
  // Newest exit first, and for equal exits the later entry first. The statistics do not depend on
  // this order, as analytics sorts its own copy.
  std::stable_sort(out.rounds.begin(), out.rounds.end(), [](const json& a, const json& b) {
    const int64_t ea = whole(a, "exitTs"), eb = whole(b, "exitTs");
    if (ea != eb) return ea > eb;
    return whole(a, "entryTs") > whole(b, "entryTs");
  });
  out.stats = analytics(out.rounds);
  return out;
}

// ---- the workbook --------------------------------------------------------------------------

namespace {

constexpr std::string_view XML_DECL = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view NS_MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view NS_TYPES = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr std::string_view NS_PKG_RELS = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view NS_DOC_RELS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view REL_WORKSHEET =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
constexpr std::string_view REL_STYLES = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
constexpr std::string_view REL_DOCUMENT =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
constexpr std::string_view CT_RELS = "application/vnd.openxmlformats-package.relationships+xml";
constexpr std::string_view CT_MAIN = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";
constexpr std::string_view CT_STYLES = "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";
constexpr std::string_view CT_SHEET = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";

// The views need to live only until the call returns, so temporaries such as std::to_string(i) may
// be passed directly in the list.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// The text sits in the cell itself, so the workbook needs no shared strings part. Style 1 is the
// second cellXfs entry of styles_xml, the bold one. The value is escaped here, so callers pass raw
// text; ref is written as it is.
void inline_cell(std::string& out, const std::string& ref, std::string_view value, bool bold = false) {
  out += cat({"<c r=\"", ref, "\" t=\"inlineStr\"", bold ? " s=\"1\"" : "", "><is><t>"});
  out += xml_escape(value);
  out += "</t></is></c>";
}

// Finite numbers become numeric cells and everything else becomes text, so sums and sorting work
// in the spreadsheet. Null gives an empty text cell, and an array or object is written as compact
// JSON.
void value_cell(std::string& out, const std::string& ref, const json& v) {
  if (v.is_null()) return inline_cell(out, ref, "");
  if (v.is_boolean()) return inline_cell(out, ref, v.get<bool>() ? "True" : "False");
  if (v.is_number_integer() || v.is_number_unsigned()) {
    out += cat({"<c r=\"", ref, "\"><v>"});
    // Unsigned values have their own conversion, because one above the int64 maximum would come
    // out negative through the signed path.
    out += v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
    out += "</v></c>";
    return;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // A spreadsheet reads no "nan" or "inf" number: such a value is its text.
    if (!std::isfinite(d)) return inline_cell(out, ref, pyfmt::float_repr(d));
    out += cat({"<c r=\"", ref, "\"><v>"});
    pyfmt::append_float_repr(out, d);
    out += "</v></c>";
    return;
  }
  if (v.is_string()) return inline_cell(out, ref, v.get<std::string>());
  inline_cell(out, ref, json_out::compact(v));
}

// The format fixes the order of the parts: sheetViews, then cols, then sheetData. The sheet must
// have at least one header, since an empty cols element is not valid.
std::string sheet_xml(const Sheet& s) {
  std::string x(XML_DECL);
  x += cat({"<worksheet xmlns=\"", NS_MAIN, "\">"});
  // Freezes the first row, so the headers stay in view while scrolling.
  x += R"(<sheetViews><sheetView workbookViewId="0"><pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/></sheetView></sheetViews>)";
  x += "<cols>";
  for (size_t i = 0; i < s.headers.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    x += cat({"<col min=\"", n, "\" max=\"", n, "\" width=\"16\" customWidth=\"1\"/>"});
  }
  x += "</cols><sheetData><row r=\"1\">";
  for (size_t i = 0; i < s.headers.size(); ++i) inline_cell(x, col_letters(i) + "1", s.headers[i], true);
  x += "</row>";
  for (size_t r = 0; r < s.rows.size(); ++r) {
    // Row 1 holds the headers and row numbers start at 1, so data row 0 becomes row 2; its third
    // cell is C2.
    const std::string num = std::to_string(r + 2);
    x += cat({"<row r=\"", num, "\">"});
    for (size_t c = 0; c < s.rows[r].size(); ++c) value_cell(x, col_letters(c) + num, s.rows[r][c]);
    x += "</row>";
  }
  x += "</sheetData></worksheet>";
  return x;
}

std::string content_types_xml(size_t sheets) {
  std::string x(XML_DECL);
  x += cat({"<Types xmlns=\"", NS_TYPES, "\">"});
  x += cat({"<Default Extension=\"rels\" ContentType=\"", CT_RELS, "\"/>"});
  x += "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  x += cat({"<Override PartName=\"/xl/workbook.xml\" ContentType=\"", CT_MAIN, "\"/>"});
  x += cat({"<Override PartName=\"/xl/styles.xml\" ContentType=\"", CT_STYLES, "\"/>"});
  // The numbers run from 1 and have to match the part names that xlsx_bytes gives the sheets. A
  // sheet missing here would have the wrong content type.
  for (size_t i = 1; i <= sheets; ++i)
    x += cat({"<Override PartName=\"/xl/worksheets/sheet", std::to_string(i), ".xml\" ContentType=\"", CT_SHEET,
              "\"/>"});
  x += "</Types>";
  return x;
}

std::string package_rels_xml() {
  return cat({XML_DECL, "<Relationships xmlns=\"", NS_PKG_RELS, "\"><Relationship Id=\"rId1\" Type=\"", REL_DOCUMENT,
              "\" Target=\"xl/workbook.xml\"/></Relationships>"});
}

std::string workbook_xml(const std::vector<Sheet>& sheets) {
  std::string x(XML_DECL);
  x += cat({"<workbook xmlns=\"", NS_MAIN, "\" xmlns:r=\"", NS_DOC_RELS, "\"><sheets>"});
  for (size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    // The title is shortened before it is escaped. The other way round, the cut could split an
    // entity such as &amp; and the limit would count escape characters.
    x += cat({"<sheet name=\"", xml_escape(pyfmt::cp_prefix(sheets[i].title, SHEET_TITLE_MAX)), "\" sheetId=\"", n,
              "\" r:id=\"rId", n, "\"/>"});
  }
  x += "</sheets></workbook>";
  return x;
}

std::string workbook_rels_xml(size_t sheets) {
  std::string x(XML_DECL);
  x += cat({"<Relationships xmlns=\"", NS_PKG_RELS, "\">"});
  for (size_t i = 1; i <= sheets; ++i) {
    const std::string n = std::to_string(i);
    // These ids are the ones workbook_xml refers to by r:id, so both loops must number the sheets
    // alike. The styles relation has a name instead of a number and cannot collide with a sheet.
    x += cat({"<Relationship Id=\"rId", n, "\" Type=\"", REL_WORKSHEET, "\" Target=\"worksheets/sheet", n,
              ".xml\"/>"});
  }
  x += cat({"<Relationship Id=\"rIdStyles\" Type=\"", REL_STYLES, "\" Target=\"styles.xml\"/></Relationships>"});
  return x;
}

std::string styles_xml() {
  // The position in cellXfs is the style number used in cells: 0 is plain, 1 is bold. Add new
  // styles at the end, or existing cells change their look.
  return cat({XML_DECL, "<styleSheet xmlns=\"", NS_MAIN, "\">",
              R"(<fonts count="2"><font><sz val="11"/><name val="Calibri"/></font><font><b/><sz val="11"/><name val="Calibri"/></font></fonts>)",
              R"(<fills count="1"><fill><patternFill patternType="none"/></fill></fills>)",
              R"(<borders count="1"><border/></borders>)", R"(<cellStyleXfs count="1"><xf/></cellStyleXfs>)",
              R"(<cellXfs count="2"><xf xfId="0"/><xf xfId="0" fontId="1" applyFont="1"/></cellXfs>)",
              "</styleSheet>"});
}

// The zip archive of the entries, each deflated, built in memory.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!src) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw std::runtime_error("workbook archive: " + text);
  }
  // Takes a second reference. The archive gives up its own when it is closed, and the finished
  // bytes still have to be read from this source afterwards.
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!za) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    zip_source_free(src);
    throw std::runtime_error("workbook archive: " + text);
  }
  zip_error_fini(&err);
  // The message is taken by value, because zip_strerror points into the archive and zip_discard
  // frees that. The helper is for use while the archive is open; after a successful close, za no
  // longer exists.
  auto fail = [&](std::string text) {
    zip_discard(za);
    zip_source_free(src);
    throw std::runtime_error("workbook archive: " + text);
  };
  for (const auto& [name, bytes] : entries) {
    // The last 0 tells libzip not to free the bytes. They are not copied either and are read
    // during zip_close, so entries must stay unchanged until then.
    zip_source_t* data = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    if (!data) fail(zip_strerror(za));
    const zip_int64_t idx = zip_file_add(za, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // The archive takes over the source only when the add succeeds, so after a failure it is
      // freed here.
      zip_source_free(data);
      fail(zip_strerror(za));
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) < 0) fail(zip_strerror(za));
  }
  // The compression and writing happen here. If closing fails the archive is still open, so fail()
  // may discard it.
  if (zip_close(za) < 0) fail(zip_strerror(za));
  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  // The archive is gone by now, so errors from here on release only the kept source.
  if (zip_source_stat(src, &st) < 0 || zip_source_open(src) < 0) {
    zip_source_free(src);
    throw std::runtime_error("workbook archive: the buffer cannot be read");
  }
  out.resize(static_cast<size_t>(st.size));
  const zip_int64_t n = zip_source_read(src, out.data(), st.size);
  zip_source_close(src);
  zip_source_free(src);
  if (n != static_cast<zip_int64_t>(st.size)) throw std::runtime_error("workbook archive: short read");
  return out;
}

bool safe_char(int32_t cp) { return pyfmt::is_alnum_cp(cp) || cp == '-' || cp == '_'; }

bool local_tm(int64_t ms, std::tm& out) {
  // Rounds down rather than toward zero, so -1 ms belongs to second -1 and not to second 0.
  const std::time_t secs = static_cast<std::time_t>(pyfmt::floor_div(ms, int64_t{1000}));
#ifdef _WIN32
  // Both variants fill the caller's struct instead of a shared static one. Their argument order
  // and their sign of success differ.
  return localtime_s(&out, &secs) == 0;
#else
  return localtime_r(&secs, &out) != nullptr;
#endif
}

std::string strftime_of(int64_t ms, const char* fmt) {
  std::tm tm{};
  if (!local_tm(ms, tm)) return "";
  char buf[64];
  // The string is built from the returned length; a result that does not fit the buffer returns 0
  // and gives an empty string.
  const size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace

// Spreadsheet columns have no zero digit, hence the n - 1 in each step. Index 0 is A, 25 is Z and
// 26 is AA. For index 27, n is 28: 27 % 26 = 1 gives B, n becomes 1 and gives A in front, so AB.
std::string col_letters(size_t index) {
  std::string out;
  size_t n = index + 1;
  while (n > 0) {
    const size_t rem = (n - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + rem));
    n = (n - 1) / 26;
  }
  return out;
}

// Working byte by byte suits UTF-8, because the bytes of a multi-byte character never equal these
// ASCII signs. The apostrophe is left alone, so attributes built with this must use double quotes.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
  return out;
}

// Zero stands for "no time" and gives empty text. local_date below has no such case and formats 0
// as a date.
std::string local_stamp(int64_t ms) { return ms == 0 ? std::string() : strftime_of(ms, "%Y-%m-%d %H:%M:%S"); }

std::string local_date(int64_t ms) { return strftime_of(ms, "%Y-%m-%d"); }

std::string safe_name(std::string_view text) { return pyfmt::keep_code_points(text, SAFE_MAX, safe_char); }

// The part names here are referred to from the content types and the relations, so a renamed or
// added part must be changed in those builders too. Each sheet's position gives its number in all
// of them.
std::string xlsx_bytes(const std::vector<Sheet>& sheets) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (size_t i = 0; i < sheets.size(); ++i)
    entries.emplace_back("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", sheet_xml(sheets[i]));
  entries.emplace_back("[Content_Types].xml", content_types_xml(sheets.size()));
  entries.emplace_back("_rels/.rels", package_rels_xml());
  entries.emplace_back("xl/workbook.xml", workbook_xml(sheets));
  entries.emplace_back("xl/_rels/workbook.xml.rels", workbook_rels_xml(sheets.size()));
  entries.emplace_back("xl/styles.xml", styles_xml());
  return zip_of(entries);
}

std::string trades_workbook(const std::vector<json>& rounds, const json& stats) {
  // Sorts pointers, so the caller's list stays as it is and the rounds are not copied. The
  // workbook runs oldest exit first, the reverse of trades_window.
  std::vector<const json*> sorted;
  for (const json& r : rounds) sorted.push_back(&r);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const json* a, const json* b) { return num(*a, "exitTs") < num(*b, "exitTs"); });
  Sheet trades{"Trades",
               {"Account", "Symbol", "Side", "Qty", "Entry", "Exit", "Opened", "Closed", "Hold (s)", "Gross",
                "Commission", "Net"},
               {}};
  for (const json* p : sorted) {
    const json& r = *p;
    // The values must follow the order of the headers above; nothing else ties them together.
    // Times are written as local text, and the hold time goes from milliseconds to seconds, so
    // 12340 becomes 12.3.
    trades.rows.push_back({text(r, "account"), text(r, "symbol"), text(r, "side"), whole(r, "qty"),
                           num(r, "entryPx"), num(r, "exitPx"), local_stamp(whole(r, "entryTs")),
                           local_stamp(whole(r, "exitTs")), pyfmt::round_to(num(r, "durationMs") / 1000.0, 1),
                           num(r, "pnl"), num(r, "commission"), num(r, "pnlNet")});
  }
  // The second name of each pair is a key set by analytics(). A key renamed there would not fail
  // here but show as 0.
  static constexpr std::array<std::pair<const char*, const char*>, 20> METRICS = {{
      {"Trades", "trades"},
      {"Wins", "wins"},
      {"Losses", "losses"},
      {"Win rate %", "winRate"},
      {"Gross", "gross"},
      {"Commission", "fees"},
      {"Net", "net"},
      {"Average", "avg"},
      {"Average win", "avgWin"},
      {"Average loss", "avgLoss"},
      {"Best", "best"},
      {"Worst", "worst"},
      {"Profit factor", "profitFactor"},
      {"Expectancy", "expectancy"},
      {"Max drawdown", "maxDrawdown"},
      {"Longest win streak", "maxWinStreak"},
      {"Longest loss streak", "maxLossStreak"},
      {"Longs", "longs"},
      {"Shorts", "shorts"},
      {"Without contract data", "unpriced"},
  }};
  Sheet summary{"Summary", {"Metric", "Value"}, {}};
  for (const auto& [label, field] : METRICS) {
    const json& v = member(stats, field);
    summary.rows.push_back({label, v.is_number() ? v : json(0)});
  }
  // Kept out of the table because it is the one metric that changes its unit.
  summary.rows.push_back({"Average hold (s)", pyfmt::round_to(num(stats, "avgHoldMs") / 1000.0, 1)});
  return xlsx_bytes({trades, summary});
}

}  // namespace qzv::dashboard
