// The built-in market nodes: the indicator nodes over closed bars.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "builder/builder.hpp"
#include "builder/builder_ind.hpp"
#include "builder/builder_internal.hpp"

namespace qzv::builder {

using builder_spec::_f;
namespace ind = builder_ind;

namespace {

// Bounds of the row window for EMA and MACD, which ask for five times their length. Length 21
// needs 105 and still asks for 600, length 200 asks for 1000, and length 2000 needs 10000 but
// stops at 6000.
constexpr size_t ROWS_CAP = 600, ROWS_BIG = 6000;

// The default applies only when _f yields no number; a stored 0 stays 0, so callers for whom 0 is
// no usable value test for it themselves.
double pnum(const PNode& n, std::string_view id, double def) {
  auto x = _f(n.param(id));
  return x ? *x : def;
}

// A length parameter as a whole number of at least 1 (the catalog's range keeps it sane).
size_t plen(const PNode& n, std::string_view id, double def) {
  double x = std::trunc(pnum(n, id, def));
  // The test comes before the cast because casting NaN, an infinity or a negative number to size_t
  // is undefined. A length of 0.7 truncates to 0 and becomes 1.
  if (!std::isfinite(x) || x < 1) x = 1;
  return static_cast<size_t>(std::min(x, 1e6));
}

// Anything that is not a text gives the default, but an empty text is a text and is returned as it
// is.
std::string ptext(const PNode& n, std::string_view id, std::string def) {
  const json& v = n.param(id);
  return v.is_string() ? v.get<std::string>() : def;
}

std::string fmt(const char* f, auto... args) {
  // snprintf cuts the text at 255 characters instead of overrunning the buffer. The arguments must
  // match the format exactly, %zu for size_t, since the template passes them on unchecked.
  char buf[256];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

Value opt_val(std::optional<double> x) { return x ? Value{*x} : Value{}; }

// Fewer rows than asked for are returned whole; callers that need a minimum compare the size
// themselves.
std::vector<RowPtr> newest(const std::vector<RowPtr>& rows, size_t count) {
  const size_t from = rows.size() > count ? rows.size() - count : 0;
  return {rows.begin() + static_cast<std::ptrdiff_t>(from), rows.end()};
}

ind::Series column(const std::vector<RowPtr>& rows, double BarRow::*field) {
  ind::Series s;
  s.reserve(rows.size());
  // A missing row becomes an empty value instead of being skipped, so columns taken from the same
  // rows keep the same index per bar.
  for (const auto& r : rows) s.push_back(r ? std::optional<double>(r.get()->*field) : std::nullopt);
  return s;
}

// Runs an indicator node: the entry, at least `need` rows, then the bar memo.
OutPtr with_rows(Ev& ev, const PNode& n, size_t need,
                 const std::function<OutPtr(const std::vector<RowPtr>&)>& compute) {
  const BarsEntry* e = _entry(ev, n);
  if (!e) return Outs(n).done();
  const auto* rows = _rows(ev, n, *e, need);
  if (!rows) return Outs(n).done();
  return _memo(ev, n, *e, [&] { return compute(*rows); });
}

OutPtr fn_ma(Ev& ev, const PNode& n, const Inputs&) {
  const size_t len = plen(n, "length", 21);
  return with_rows(ev, n, len, [&](const std::vector<RowPtr>& all) {
    Outs o(n);
    const bool sma = ptext(n, "kind", "ema") == "sma";
    const std::string src = ptext(n, "source", "close");
    if (sma) {
      // A simple average depends on its last len values alone, so the full row list gives the same
      // result as a trimmed one.
      o.set("value", opt_val(ind::last(ind::sma(_src_series(all, src), static_cast<double>(len)))));
      return o.done();
    }
    // Only the rows this node asks for, so the value does not depend on what other
    // strategies of the market asked for.
    const size_t ask = std::min(ROWS_BIG, std::max(ROWS_CAP, 5 * len));
    const auto rows = newest(all, ask);
    if (rows.size() < 5 * len)
      ev.note(n, fmt("EMA %zu has %zu of %zu warm-up bars - it can still differ from the settled line", len,
                     rows.size(), 5 * len));
    o.set("value", opt_val(ind::last(ind::ema(_src_series(rows, src), static_cast<double>(len)))));
    return o.done();
  });
}

OutPtr fn_rsi(Ev& ev, const PNode& n, const Inputs&) {
  const size_t len = plen(n, "length", 14);
  // One row more than the length, because len price changes need len + 1 closes.
  return with_rows(ev, n, len + 1, [&](const std::vector<RowPtr>& rows) {
    Outs o(n);
    o.set("value", opt_val(ind::last(ind::rsi(column(rows, &BarRow::c), static_cast<double>(len)))));
    return o.done();
  });
}

OutPtr fn_macd(Ev& ev, const PNode& n, const Inputs&) {
  const size_t fast = plen(n, "fast", 12), slow = plen(n, "slow", 26), sig = plen(n, "signal", 9);
  // Five lengths for the slower average plus five for the signal line on top of it: 12/26/9 gives
  // 5 * 26 + 5 * 9 = 175 bars.
  const size_t warm = 5 * std::max<size_t>({1, fast, slow}) + 5 * std::max<size_t>(1, sig);
  // The fewest rows that give a signal value: with 12/26/9 the line starts at bar 26 and the
  // signal needs 9 line values, so 26 + 9 - 1 = 34.
  return with_rows(ev, n, std::max(fast, slow) + sig - 1, [&](const std::vector<RowPtr>& all) {
    Outs o(n);
    const auto rows = newest(all, std::min(ROWS_BIG, std::max(ROWS_CAP, warm)));
    if (rows.size() < warm)
      ev.note(n, fmt("MACD %zu/%zu/%zu has %zu of %zu warm-up bars - it can still differ from the settled line", fast,
                     slow, sig, rows.size(), warm));
    const auto m = ind::macd(column(rows, &BarRow::c), static_cast<double>(fast), static_cast<double>(slow),
                             static_cast<double>(sig));
    o.set("macd", opt_val(ind::last(m.line)));
    o.set("signal", opt_val(ind::last(m.signal)));
    o.set("hist", opt_val(ind::last(m.hist)));
    return o.done();
  });
}

OutPtr fn_bollinger(Ev& ev, const PNode& n, const Inputs&) {
  const size_t len = plen(n, "length", 20);
  return with_rows(ev, n, len, [&](const std::vector<RowPtr>& all) {
    Outs o(n);
    auto mult = _f(n.param("mult"));
    // A missing, unreadable or zero multiplier becomes 2, since 0 would collapse both bands onto
    // the middle line.
    if (!mult || *mult == 0) mult = 2.0;
    const auto b = ind::bollinger(column(newest(all, len), &BarRow::c), static_cast<double>(len), mult);
    o.set("upper", opt_val(ind::last(b.upper)));
    o.set("mid", opt_val(ind::last(b.mid)));
    o.set("lower", opt_val(ind::last(b.lower)));
    return o.done();
  });
}

OutPtr fn_atr(Ev& ev, const PNode& n, const Inputs&) {
  const size_t len = plen(n, "length", 14);
  return with_rows(ev, n, len, [&](const std::vector<RowPtr>& rows) {
    Outs o(n);
    // All three columns come from the same row list, so high, low and close at one index belong to
    // one bar.
    o.set("value", opt_val(ind::last(ind::atr(column(rows, &BarRow::h), column(rows, &BarRow::l),
                                              column(rows, &BarRow::c), static_cast<double>(len)))));
    return o.done();
  });
}

OutPtr fn_highlow(Ev& ev, const PNode& n, const Inputs&) {
  const size_t len = plen(n, "length", 20);
  return with_rows(ev, n, len, [&](const std::vector<RowPtr>& all) {
    Outs o(n);
    const auto rows = newest(all, len);
    o.set("highest", opt_val(ind::last(ind::highest(column(rows, &BarRow::h), static_cast<double>(len)))));
    o.set("lowest", opt_val(ind::last(ind::lowest(column(rows, &BarRow::l), static_cast<double>(len)))));
    return o.done();
  });
}

}  // namespace

// The keys are the names under which the engine finds these functions, so renaming one here cuts
// off the nodes that use the old name.
void register_market_fns(Engine& e) {
  e.node_fn["ma"] = fn_ma;
  e.node_fn["rsi"] = fn_rsi;
  e.node_fn["macd"] = fn_macd;
  e.node_fn["bollinger"] = fn_bollinger;
  e.node_fn["atr"] = fn_atr;
  e.node_fn["highlow"] = fn_highlow;
}

}  // namespace qzv::builder
