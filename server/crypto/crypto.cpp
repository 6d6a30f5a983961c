// Pairs, addresses, error kinds, the ban ladder and the readers of the exchange's
// market data formats.
#include "crypto/crypto.hpp"
#include "platform/net_seam.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/env.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::crypto {

// ---- pairs ------------------------------------------------------------------------

std::string crypto_symbol(std::string_view root) { return std::string(root) + " USDT"; }

const Pair* pair_of_root(std::string_view root) {
  for (const auto& p : PAIRS)
    if (p.root == root) return &p;
  return nullptr;
}

// Compares in place and folds only A to Z of the table's symbol, so the caller has to pass lower
// case: "btcusdt" finds BTCUSDT, while "BTCUSDT" finds nothing.
const Pair* pair_of_stream(std::string_view lower_symbol) {
  for (const auto& p : PAIRS) {
    if (p.exchange_symbol.size() != lower_symbol.size()) continue;
    bool same = true;
    for (size_t i = 0; i < lower_symbol.size() && same; ++i) {
      char c = p.exchange_symbol[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == lower_symbol[i];
    }
    if (same) return &p;
  }
  return nullptr;
}

bool is_crypto_symbol(std::string_view name) {
  const std::string text = pyfmt::strip(name);
  // Without a blank find_first_of gives npos and substr takes the whole text, so "btc" and "btc
  // usdt" both look up BTC.
  const size_t blank = text.find_first_of(" \t");
  return pair_of_root(pyfmt::upper_ascii(text.substr(0, blank))) != nullptr;
}

int64_t scale_qty(double coins, int scale) {
  // A quantity that is not finite counts as one unit. For BTC with scale 1000, 0.0123 coins give
  // 12 units, while 0.0001 coins round to 0 and are raised to 1.
  if (!std::isfinite(coins)) return 1;
  return std::max<int64_t>(1, pyfmt::round_int(coins * scale));
}

// ---- endpoints ----------------------------------------------------------------------

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// The two addresses are replaced independently; one that is absent or blank keeps its default from
// Endpoints.
Endpoints endpoints_from_env() {
  Endpoints e;
  auto seam = net_seam::current();
  if (!seam) return e;
  if (auto s = seam->address(STREAM_URL_ENV); s && !pyfmt::strip(*s).empty())
    e.stream = without_trailing_slash(pyfmt::strip(*s));
  if (auto r = seam->address(REST_URL_ENV); r && !pyfmt::strip(*r).empty())
    e.rest = without_trailing_slash(pyfmt::strip(*r));
  return e;
}

std::string stream_path() {
  std::string out = "/stream?streams=";
  bool first = true;
  for (const auto& p : PAIRS) {
    for (const char* kind : {"@aggTrade", "@bookTicker"}) {
      if (!first) out += "/";
      first = false;
      out += lower(p.exchange_symbol) + kind;
    }
  }
  return out;
}

std::string agg_trades_path(std::string_view symbol, std::optional<int64_t> from_id) {
  std::string out = "/api/v3/aggTrades?symbol=" + std::string(symbol);
  if (from_id) out += "&fromId=" + std::to_string(*from_id);
  return out + "&limit=" + std::to_string(PRINT_PAGE);
}

std::string klines_path(std::string_view symbol, std::string_view interval, int limit,
                        std::optional<int64_t> end_time) {
  std::string out = "/api/v3/klines?symbol=" + std::string(symbol) + "&interval=" + std::string(interval) +
                    "&limit=" + std::to_string(limit);
  if (end_time) out += "&endTime=" + std::to_string(*end_time);
  return out;
}

// ---- errors -------------------------------------------------------------------------

BinanceBanned::BinanceBanned(int status_, double until_s_, std::string text)
    : std::runtime_error(std::move(text)), status(status_), until_s(until_s_) {}

// Status 0 sets this apart from 429 and 418, and being a BinanceBanned it reaches the handlers
// that stop work at a ban.
ConsentMissing::ConsentMissing() : BinanceBanned(0, 0.0, CONSENT_MISSING_TEXT) {}

// ---- ban ladder ---------------------------------------------------------------------

double retry_after_seconds(const std::optional<std::string>& header) {
  if (!header) return 0.0;
  const std::string text = pyfmt::strip(*header);
  if (text.empty()) return 0.0;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text has to be a number: "120" gives 120, while the date form of the header leaves
  // characters unread and gives 0, so that the ladder's own step decides.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0) return 0.0;
  return v;
}

double BanLadder::enter(int status, const std::optional<std::string>& retry_after, double now) {
  double step;
  // A step of 0 means that no ban was entered yet. The age is counted from the previous ban
  // answer, not from the end of its pause.
  if (step_s <= 0.0 || now - last_at > DEEP_BAN_FORGET_S)
    step = DEEP_BAN_COOLDOWN_S;
  else
    step = std::min(step_s * 2.0, DEEP_BAN_MAX_S);
  // Retry-After can lengthen the pause but does not enter the ladder: after a first ban with
  // Retry-After 900 the pause is 900 s, yet step_s is 300, and a ban 1000 s later doubles that to
  // 600.
  const double pause = std::max(step, retry_after_seconds(retry_after));
  step_s = step;
  last_at = now;
  pause_until = now + pause;
  code = status;
  return pause;
}

// ---- parsing ------------------------------------------------------------------------

namespace {

// A number of the exchange's formats: a JSON number or a decimal text.
std::optional<double> number_of(const json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  const std::string text = pyfmt::strip(v.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(text.c_str(), &end);
  // Text that strtod reads only in part, such as "12abc", is refused, as are values outside the
  // range of a double.
  if (errno == ERANGE || end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<int64_t> whole_of(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  auto d = number_of(v);
  // The bound of 9e18 lies below INT64_MAX, about 9.22e18, so the cast that follows is defined.
  // The text "1700000000000" passes; 12.5 has a fraction and is refused.
  if (!d || std::fabs(*d) > 9e18 || std::trunc(*d) != *d) return std::nullopt;
  return static_cast<int64_t>(*d);
}

const json* field(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::optional<AggRow> parse_agg_row(const json& row, int scale) {
  if (!row.is_object()) return std::nullopt;
  const json *a = field(row, "a"), *t = field(row, "T"), *p = field(row, "p"), *q = field(row, "q"),
             *m = field(row, "m");
  if (!a || !t || !p || !q || !m || !m->is_boolean()) return std::nullopt;
  auto id = whole_of(*a);
  auto ts = whole_of(*t);
  auto price = number_of(*p);
  auto qty = number_of(*q);
  if (!id || !ts || !price || !qty) return std::nullopt;
  // A true m says that the buyer was the resting side, so the aggressor sold and the side is -1.
  return AggRow{*id, *ts, *price, scale_qty(*qty, scale), m->get<bool>() ? -1 : 1};
}

std::optional<hub::Candle> parse_kline(const json& row, int scale) {
  if (!row.is_array() || row.size() < 6) return std::nullopt;
  auto ts = whole_of(row[0]);
  auto o = number_of(row[1]), h = number_of(row[2]), l = number_of(row[3]), c = number_of(row[4]);
  auto v = number_of(row[5]);
  if (!ts || !o || !h || !l || !c || !v) return std::nullopt;
  hub::Candle out;
  out.ts = *ts;
  out.o = *o;
  out.h = *h;
  out.l = *l;
  out.c = *c;
  // Unlike a print's quantity, a candle's volume may be 0, as in a minute without trades.
  out.v = std::max<int64_t>(0, pyfmt::round_int(*v * scale));
  if (row.size() > 9) {
    // The taker buy volume is part of the total, so it is held between 0 and out.v. Columns 8 and
    // 9 are optional: missing or unreadable ones leave the candle's defaults and do not refuse it.
    if (auto bv = number_of(row[9])) out.bv = std::clamp<int64_t>(pyfmt::round_int(*bv * scale), 0, out.v);
  }
  if (row.size() > 8) {
    if (auto nt = number_of(row[8])) out.nt = std::max<int64_t>(0, pyfmt::round_int(*nt));
  }
  return out;
}

}  // namespace qzv::crypto
