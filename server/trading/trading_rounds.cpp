// The fill-row arithmetic: realised profit per fill by first-in-first-out
// matching, trades as whole episodes from flat to flat, and the cut of a window
// of rows at a point where the position was provably flat. Pure functions of the
// rows; they read the instrument table for point values and nothing else.
#include <algorithm>
#include <cmath>
#include <deque>
#include <numeric>

#include "platform/pyfmt.hpp"
#include "trading/trading.hpp"

namespace qzv::trading {

using pyfmt::round_to;

namespace {

// Turns stored fill rows into profit figures, whole trades and a window that starts flat. Rows are
// first put in write order; trades and flat starts are then worked out per account and symbol.
// Where a row's position column can be relied on, it shows where the position was flat; elsewhere
// the signed quantities have to balance. Field readers return zero or empty text for missing or
// mistyped values, and the profit loops skip rows without a positive quantity and price. Results
// are rounded at each addition, so that running sums do not gather floating-point noise.
double num(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number() || it->is_boolean()) return 0.0;
  double v = it->get<double>();
  return std::isfinite(v) ? v : 0.0;
}

int64_t whole(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double v = it->get<double>();
    // Up to this bound a double still holds whole numbers exactly, and the cast to int64_t is well
    // defined. Larger or non-finite values read as 0; fractions are cut toward zero, so -2.7
    // becomes -2.
    if (!std::isfinite(v) || std::fabs(v) > 9.0e15) return 0;
    return static_cast<int64_t>(std::trunc(v));
  }
  return 0;
}

std::string txt(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Any side other than buy, in whatever letter case, counts as a sell, including a missing one.
// signed_qty then makes the quantity negative.
bool is_buy(const json& row) { return pyfmt::lower_ascii(txt(row, "side")) == "buy"; }

int64_t signed_qty(const json& row) {
  const int64_t q = whole(row, "qty");
  return is_buy(row) ? q : -q;
}

// pos_known reads as a non-zero whole number.
bool is_marked(const json& row) {
  auto it = row.find("pos_known");
  if (it == row.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) return it->get<int64_t>() != 0;
  if (it->is_number_float()) {
    // A float counts only when it is a whole number: 1.0 marks the row, 0.5 does not.
    double v = it->get<double>();
    return std::isfinite(v) && std::floor(v) == v && v != 0;
  }
  return false;
}

RowKey key_of(const json& row) { return {txt(row, "account"), txt(row, "symbol")}; }

int64_t sgn(int64_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

double point_value(const std::string& symbol, bool* priced = nullptr) {
  const auto* spec = spec_for(symbol);
  if (priced) *priced = spec != nullptr;
  return spec ? spec->point_value : 0.0;
}

// Indices of the rows in write order.
std::vector<size_t> write_order(const std::vector<json>& rows) {
  std::vector<size_t> idx(rows.size());
  std::iota(idx.begin(), idx.end(), size_t{0});
  // Ids decide the order only if all rows have a positive one. A single row without an id switches
  // the whole set to time, with the id breaking ties, so the two orderings are never mixed.
  bool all_ids = true;
  for (const auto& r : rows)
    if (whole(r, "id") <= 0) all_ids = false;
  if (all_ids)
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return whole(rows[a], "id") < whole(rows[b], "id"); });
  else
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
      const int64_t ta = whole(rows[a], "ts"), tb = whole(rows[b], "ts");
      if (ta != tb) return ta < tb;
      return whole(rows[a], "id") < whole(rows[b], "id");
    });
  return idx;
}

// Rows (as indices in write order) grouped by key, keys in order of first appearance.
std::vector<std::pair<RowKey, std::vector<size_t>>> by_key(const std::vector<json>& rows,
                                                           const std::vector<size_t>& order) {
  std::vector<std::pair<RowKey, std::vector<size_t>>> groups;
  std::map<RowKey, size_t> where;
  for (size_t i : order) {
    RowKey k = key_of(rows[i]);
    // The size before the push is the index the new group will get. An index stays valid when the
    // vector grows, which a pointer to the group would not.
    auto [it, fresh] = where.try_emplace(k, groups.size());
    if (fresh) groups.push_back({k, {}});
    groups[it->second].second.push_back(i);
  }
  return groups;
}

// Whether each row's position column can be trusted: every row of a paper key
// (a row with a position and no mark), else only the marked rows.
std::vector<bool> column_holds(const std::vector<json>& rows, const std::vector<size_t>& idx) {
  // One unmarked row with a non-zero position shows that this key fills the column without marks,
  // so its zeros are real flat points too. Without such a row, a zero on an unmarked row may just
  // mean that no position was recorded.
  bool paper = false;
  for (size_t i : idx)
    if (whole(rows[i], "position") != 0 && !is_marked(rows[i])) paper = true;
  std::vector<bool> holds(idx.size());
  for (size_t k = 0; k < idx.size(); ++k) holds[k] = paper || is_marked(rows[idx[k]]);
  return holds;
}

// One trade from flat to flat. open is the unsigned number of contracts still held, with dir
// giving the side, while the entry and exit totals keep growing through adds and partial exits.
// half marks a position that existed before the first row, whose entry prices are unknown.
struct Episode {
  int64_t dir = 0;
  int64_t open = 0;
  double entry_value = 0, exit_value = 0;
  int64_t entry_qty = 0, exit_qty = 0;
  int64_t entry_ts = 0;
  double fees = 0;
  bool half = false;
};

// Entry and exit quantities are equal when a full episode closes, so the difference of the two
// totals is the profit in points. Long 2 from 5000 to 5003 gives 10006 - 10000 = 6, or 300 at a
// point value of 50. An unknown symbol gives 0 with priced false.
json round_record(const RowKey& key, const Episode& e, int64_t exit_ts) {
  bool priced = false;
  const double pv = point_value(key.second, &priced);
  const double pnl = round_to((e.exit_value - e.entry_value) * static_cast<double>(e.dir) * pv, 2);
  const double fees = round_to(e.fees, 2);
  json r = json::object();
  r["account"] = key.first;
  r["symbol"] = key.second;
  r["side"] = e.dir > 0 ? "long" : "short";
  r["qty"] = e.entry_qty;
  r["entryTs"] = e.entry_ts;
  r["exitTs"] = exit_ts;
  r["durationMs"] = exit_ts - e.entry_ts;
  r["entryPx"] = e.entry_qty ? round_to(e.entry_value / static_cast<double>(e.entry_qty), 4) : 0.0;
  r["exitPx"] = e.exit_qty ? round_to(e.exit_value / static_cast<double>(e.exit_qty), 4) : 0.0;
  r["pnl"] = pnl;
  r["commission"] = fees;
  r["pnlNet"] = round_to(pnl - fees, 2);
  r["priced"] = priced;
  return r;
}

// The rounds of one piece; `open` counts the episode left open at its end.
void piece_rounds(const std::vector<json>& rows, const std::vector<size_t>& piece, const RowKey& key, int64_t start,
                  double fee_per_contract, std::vector<json>& out, int64_t& open) {
  Episode ep;
  bool active = false;
  // A position carried into the piece becomes a half episode. Its contracts must be closed off
  // first, or the exits would be taken for new entries in the other direction.
  if (start != 0 && !piece.empty()) {
    ep = Episode{};
    ep.dir = sgn(start);
    ep.open = std::abs(start);
    ep.half = true;
    ep.entry_ts = whole(rows[piece.front()], "ts");
    active = true;
  }
  const double fee_pc = std::max(0.0, fee_per_contract);
  for (size_t i : piece) {
    const json& row = rows[i];
    const int64_t qty = whole(row, "qty");
    const double price = num(row, "price");
    if (qty <= 0 || price <= 0) continue;
    const double c = num(row, "commission");
    // A recorded commission above zero wins; otherwise the fee is estimated from the per-contract
    // rate, which is held at zero or more.
    const double fee = c > 0 ? c : fee_pc * static_cast<double>(qty);
    // The fee is spread per contract so that a fill that flips the position can be shared between
    // two trades. Selling 5 against a long 2 with a fee of 10 charges 4 to the long and 6 to the
    // new short of 3.
    const double per = fee / static_cast<double>(qty);
    const int64_t dir = is_buy(row) ? 1 : -1;
    const int64_t ts = whole(row, "ts");
    int64_t left = qty;
    auto open_new = [&](int64_t n) {
      ep = Episode{};
      ep.dir = dir;
      ep.open = n;
      ep.entry_qty = n;
      ep.entry_value = price * static_cast<double>(n);
      ep.entry_ts = ts;
      ep.fees = per * static_cast<double>(n);
      active = true;
    };
    if (!active) {
      open_new(left);
      continue;
    }
    if (dir == ep.dir) {
      ep.open += left;
      ep.entry_qty += left;
      ep.entry_value += price * static_cast<double>(left);
      ep.fees += per * static_cast<double>(left);
      continue;
    }
    // No more than the open contracts can be closed by this fill; what is left over may open the
    // opposite side below.
    const int64_t x = std::min(left, ep.open);
    ep.exit_value += price * static_cast<double>(x);
    ep.exit_qty += x;
    ep.fees += per * static_cast<double>(x);
    ep.open -= x;
    left -= x;
    if (ep.open == 0) {
      // A half episode ends without a record, because its entry value is incomplete. The record
      // has to be written before open_new, which resets the episode.
      if (!ep.half) out.push_back(round_record(key, ep, ts));
      active = false;
      if (left > 0) open_new(left);
    }
  }
  if (active) ++open;
}

}  // namespace

std::vector<json> journal_order(const std::vector<json>& rows) {
  std::vector<json> out;
  for (size_t i : write_order(rows)) out.push_back(rows[i]);
  return out;
}

// Matches each fill against the oldest open lots of its account and symbol. Matching runs in write
// order, but profits are stored by original index, so the rows come back in the order they were
// given.
FillsHistory fills_history(const std::vector<json>& rows) {
  std::vector<double> pnl(rows.size(), 0.0);
  std::map<RowKey, std::deque<std::pair<int64_t, double>>> holdings;
  double commission = 0, total = 0;
  int64_t closed = 0, wins = 0, losses = 0;
  for (size_t i : write_order(rows)) {
    const json& row = rows[i];
    // Commission is added before the skip below, so rows that cannot be priced or matched still
    // count toward it. It is not deducted from pnl.
    commission = round_to(commission + num(row, "commission"), 2);
    const std::string symbol = txt(row, "symbol");
    bool priced = false;
    const double pv = point_value(symbol, &priced);
    const int64_t qty = whole(row, "qty");
    const double price = num(row, "price");
    if (!priced || qty <= 0 || price <= 0) continue;
    const int64_t dir = is_buy(row) ? 1 : -1;
    auto& q = holdings[key_of(row)];
    int64_t left = qty;
    double profit = 0;
    bool matched = false;
    // Lots queued for one key share one sign, so checking the front is enough. With lots of 1 at
    // 5000 and 2 at 5004, selling 2 at 5006 with a point value of 50 earns 300 + 100 = 400 and
    // leaves 1 at 5004.
    while (left > 0 && !q.empty() && sgn(q.front().first) != dir) {
      auto& h = q.front();
      const int64_t m = std::min(left, std::abs(h.first));
      profit = round_to(profit + (price - h.second) * static_cast<double>(sgn(h.first)) * static_cast<double>(m) * pv, 2);
      h.first -= sgn(h.first) * m;
      if (h.first == 0) q.pop_front();
      left -= m;
      matched = true;
    }
    // What found no opposite lot becomes a new lot, signed by the fill's direction. This covers
    // both plain entries and the remainder of a flip.
    if (left > 0) q.emplace_back(dir * left, price);
    // closed counts fills that closed something, not whole trades. One that closes at exactly zero
    // profit is neither a win nor a loss.
    if (matched) {
      pnl[i] = round_to(profit, 2);
      ++closed;
      if (pnl[i] > 0) ++wins;
      if (pnl[i] < 0) ++losses;
      total = round_to(total + pnl[i], 2);
    }
  }
  FillsHistory h;
  for (size_t i = 0; i < rows.size(); ++i) {
    json r = rows[i];
    r["pnl"] = pnl[i];
    h.rows.push_back(std::move(r));
  }
  h.summary = json::object();
  h.summary["trades"] = static_cast<int64_t>(rows.size());
  h.summary["closed"] = closed;
  h.summary["wins"] = wins;
  h.summary["losses"] = losses;
  h.summary["pnl"] = total;
  h.summary["commission"] = commission;
  return h;
}

TradeRounds trade_rounds(const std::vector<json>& rows, double fee_per_contract) {
  std::vector<json> rounds;
  int64_t open = 0;
  for (const auto& [key, idx] : by_key(rows, write_order(rows))) {
    const auto holds = column_holds(rows, idx);
    const bool any = std::find(holds.begin(), holds.end(), true) != holds.end();
    std::vector<std::vector<size_t>> pieces;
    // With no usable position column the rows stay in one piece and are assumed to start flat.
    if (!any) {
      pieces.push_back(idx);
    } else {
      std::vector<size_t> cur;
      for (size_t k = 0; k < idx.size(); ++k) {
        const json& row = rows[idx[k]];
        const int64_t pos = whole(row, "position");
        // A marked row whose position before the fill was zero starts a new piece, even if the
        // earlier rows do not add up to flat. That stops a gap in the rows from distorting the
        // trades after it.
        if (!cur.empty() && is_marked(row) && pos - signed_qty(row) == 0) {
          pieces.push_back(std::move(cur));
          cur.clear();
        }
        cur.push_back(idx[k]);
        // The row that brings the position to zero belongs to the trade it closes, so the cut
        // comes after it.
        if (holds[k] && pos == 0) {
          pieces.push_back(std::move(cur));
          cur.clear();
        }
      }
      if (!cur.empty()) pieces.push_back(std::move(cur));
    }
    for (const auto& piece : pieces) {
      int64_t start = 0;
      const json& first = rows[piece.front()];
      // The position before the first fill is the recorded one minus that fill: 3 after a buy of 1
      // means 2 were already held. Other pieces start from 0.
      if (any && is_marked(first)) start = whole(first, "position") - signed_qty(first);
      piece_rounds(rows, piece, key, start, fee_per_contract, rounds, open);
    }
  }
  // Rounds arrive grouped by account and symbol, but the curve below is a running sum and needs
  // them in order of exit time.
  std::stable_sort(rounds.begin(), rounds.end(), [](const json& a, const json& b) {
    const int64_t ea = a["exitTs"].get<int64_t>(), eb = b["exitTs"].get<int64_t>();
    if (ea != eb) return ea < eb;
    return a["entryTs"].get<int64_t>() < b["entryTs"].get<int64_t>();
  });
  int64_t wins = 0, losses = 0;
  double max_win = 0.0, max_loss = 0.0, pnl = 0.0, commission = 0.0, net = 0.0;
  json curve = json::array();
  for (const auto& r : rounds) {
    const double p = r["pnl"].get<double>();
    if (p > 0) ++wins;
    if (p < 0) ++losses;
    // Both extremes start at 0, so maxWin is 0 without a winner and maxLoss is 0 without a loser.
    // Wins and losses are judged on profit before commission.
    max_win = std::max(max_win, p);
    max_loss = std::min(max_loss, p);
    pnl = round_to(pnl + p, 2);
    commission = round_to(commission + r["commission"].get<double>(), 2);
    net = round_to(net + r["pnlNet"].get<double>(), 2);
    curve.push_back(json::array({r["exitTs"], net}));
  }
  TradeRounds out;
  const int64_t trades = static_cast<int64_t>(rounds.size());
  out.summary = json::object();
  out.summary["trades"] = trades;
  out.summary["wins"] = wins;
  out.summary["losses"] = losses;
  // Two wins in three trades give 66.7; no trades give 0.0 instead of a division by zero.
  out.summary["winrate"] = trades ? round_to(static_cast<double>(wins) * 100.0 / static_cast<double>(trades), 1) : 0.0;
  out.summary["maxWin"] = max_win;
  out.summary["maxLoss"] = max_loss;
  out.summary["pnl"] = pnl;
  out.summary["commission"] = commission;
  out.summary["pnlNet"] = net;
  out.summary["open"] = open;
  out.summary["curve"] = std::move(curve);
  out.rounds = std::move(rounds);
  return out;
}

// Finds for each account and symbol the first row from which the position is known to start flat,
// and drops the rows before it. The position column is tried first, then the live position, then
// the first marked row. If none settles it, the state is unknown and all rows of that key stay.
FlatStart flat_start_states(const std::vector<json>& rows, const LiveLookup& live) {
  FlatStart out;
  std::vector<bool> dropped(rows.size(), false);
  for (const auto& [key, idx] : by_key(rows, write_order(rows))) {
    const size_t n = idx.size();
    const auto holds = column_holds(rows, idx);
    std::vector<int64_t> sq(n), pos(n);
    std::vector<bool> marked(n);
    for (size_t k = 0; k < n; ++k) {
      sq[k] = signed_qty(rows[idx[k]]);
      pos[k] = whole(rows[idx[k]], "position");
      marked[k] = is_marked(rows[idx[k]]);
    }
    auto before = [&](size_t k) { return pos[k] - sq[k]; };
    // The earliest row j below `end` whose signed quantities from j up to `end`
    // (exclusive) sum to `want`; rows whose own column holds may be passed over.
    auto earliest_sum = [&](size_t end, int64_t want, bool skip_holding) -> std::optional<size_t> {
      std::optional<size_t> found;
      int64_t sum = 0;
      // The scan goes on after a match so that the smallest index wins. For quantities 1, -1, 2,
      // -2 and a wanted sum of 0, it finds index 2 first and ends with 0.
      for (size_t j = end; j-- > 0;) {
        sum += sq[j];
        if (sum == want && !(skip_holding && holds[j])) found = j;
      }
      return found;
    };
    std::optional<size_t> start;
    // A group holds at least one row, so reading index 0 is valid.
    if (holds[0] && before(0) == 0) {
      start = 0;
    } else {
      for (size_t k = 0; k < n && !start; ++k) {
        if (k > 0 && marked[k] && before(k) == 0)
          start = k;
        else if (holds[k] && pos[k] == 0)
          start = k + 1;
      }
      if (start) {
        // Older rows stay when their quantities balance up to the flat point.
        if (auto j = earliest_sum(*start, 0, true)) start = *j;
      }
      if (!start && !holds[0] && live) {
        std::optional<int64_t> now_held;
        // A failed lookup is treated like no answer, which leaves the marked rows below as the
        // next source.
        try {
          now_held = live(key.first, key.second);
        } catch (const std::exception&) {
          now_held.reset();
        }
        if (now_held) {
          // From a flat start, the quantities up to the end must add up to what is held now. With
          // 2 held and quantities 1, -3, 2, only the last row fits, so start is 2. If nothing
          // fits, start becomes n and no row is kept.
          auto j = earliest_sum(n, *now_held, false);
          start = j ? *j : n;
        }
      }
      if (!start && !holds[0]) {
        for (size_t m = 0; m < n; ++m) {
          if (!marked[m]) continue;
          // The first marked row states the position before it, so earlier rows stay only if they
          // add up to exactly that. Otherwise the window starts at the marked row, whose own
          // column gives its starting position.
          auto j = earliest_sum(m, before(m), false);
          start = j ? *j : m;
          break;
        }
      }
    }
    std::string state;
    if (!start)
      state = std::string(START_UNKNOWN);
    else if (*start > 0)
      state = std::string(START_CUT);
    else
      state = std::string(START_FLAT);
    if (start)
      for (size_t k = 0; k < *start && k < n; ++k) dropped[idx[k]] = true;
    out.states[key] = state;
  }
  for (size_t i = 0; i < rows.size(); ++i)
    if (!dropped[i]) out.rows.push_back(rows[i]);
  return out;
}

std::pair<std::vector<json>, bool> flat_start_rows(const std::vector<json>& rows, const LiveLookup& live) {
  FlatStart fs = flat_start_states(rows, live);
  bool all_flat = true;
  // A cut start also makes the flag false, not just an unknown one. With no rows at all it stays
  // true.
  for (const auto& [k, s] : fs.states)
    if (s != START_FLAT) all_flat = false;
  return {std::move(fs.rows), all_flat};
}

NamedFills fills_of_names(store::Store& store, const std::set<std::string>& names, const std::string& account,
                          const std::string& contract, int64_t since, int64_t limit, int64_t budget) {
  NamedFills out;
  // With at most one name the account argument is used for the query, not the name in the set.
  if (names.size() <= 1) {
    out.rows = store.recent_fills(limit, account, contract, since);
    out.cut = static_cast<int64_t>(out.rows.size()) >= budget;
    return out;
  }
  std::set<int64_t> seen;
  for (const auto& n : names) {
    auto batch = store.recent_fills(limit, n, contract, since);
    // A batch that reaches the budget may have older rows behind it, so one full batch marks the
    // whole result as cut.
    if (static_cast<int64_t>(batch.size()) >= budget) out.cut = true;
    for (auto& r : batch)
      if (seen.insert(r.value("id", int64_t{0})).second) out.rows.push_back(std::move(r));
  }
  // Batches were appended name by name, so they are merged here with the highest id first. The
  // limit applies per name, and the merged list can be longer than it.
  std::stable_sort(out.rows.begin(), out.rows.end(), [](const json& a, const json& b) {
    return a.value("id", int64_t{0}) > b.value("id", int64_t{0});
  });
  return out;
}

}  // namespace qzv::trading
