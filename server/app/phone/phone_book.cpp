// What the phone shows of the trader's money: the book that carries the shown
// account (the router's on the bridge, the paper engine's otherwise) with why it
// cannot be trusted right now, the move wait, the unprotected exits, the finished
// trades of the shown contract and the account sheet. Round trips come from the
// station's one computation over the fill journal; the window they are read from
// starts where each account and contract was flat, or the first half-episode
// would become an invented trade.
#include <algorithm>
#include <cmath>

#include "app/phone/phone_data.hpp"
#include "app/phone/phone_internal.hpp"
#include "app/routes/routes_trade_ops.hpp"
#include "trading/broker.hpp"
#include "trading/dashboard.hpp"
#include "trading/trading.hpp"

namespace qzv::app {

using phone_detail::ok_of;
using phone_detail::str_field;

namespace {

// Some rows carry the account's name under "account", others under "name"; the first that is not
// empty wins.
std::string row_name(const json& row) {
  std::string n = str_field(row, "account");
  return n.empty() ? str_field(row, "name") : n;
}

// Accepts real booleans only, so 1 or "true" gives the fallback. The caller thereby chooses which
// way missing data leans: a missing "bridge" counts as down, a missing "connected" as connected.
bool flag(const json& obj, const char* key, bool fallback) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_boolean()) return fallback;
  return obj[key].get<bool>();
}

// Turns an absent key into null, so that the objects built from it have the same keys whether or
// not the book filled them.
json value_or_null(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? json(nullptr) : *it;
}

// Cuts toward zero, so 0.5 becomes 0 and its position row is dropped. Text, null or a missing
// quantity also count as 0.
int64_t qty_of(const json& row) {
  const json& q = row.contains("qty") ? row["qty"] : json();
  if (q.is_number()) return static_cast<int64_t>(q.get<double>());
  return 0;
}

double round2(double v) { return pyfmt::round_to(v, 2); }

}  // namespace

// ---- route and book ----------------------------------------------------------------------

PhoneRoute PhoneData::phone_route() {
  // The router's block is read once and kept in the result, so the selected account, the arming,
  // the limits and the account list shown together come from one moment.
  broker::Router& r = *d_.router;
  PhoneRoute out;
  out.block = r.block(now());
  const json sel = out.block.value("selected", json::object());
  out.house = str_field(sel, "broker");
  out.account = str_field(sel, "account");
  // The router decides the route from house and account; a caller must use on_bridge and not infer
  // the route from the account's name.
  out.on_bridge = r.route_for(out.house, out.account) == broker::ROUTE_NT;
  return out;
}

// An explicit protect role wins. Without one the order type decides: any type containing "stop" is
// a stop, and a limit or mit order is a target only if it is reduce-only. A plain entry limit
// therefore gets an empty role.
std::string PhoneData::phone_role(const json& order) {
  if (!order.is_object()) return "";
  const json protect = value_or_null(order, "protect");
  const std::string role = str_field(protect, "role");
  if (role == "sl") return "stop";
  if (role == "tp") return "target";
  const std::string type = pyfmt::lower_ascii(str_field(order, "type"));
  if (type.find("stop") != std::string::npos) return "stop";
  if (flag(order, "reduceOnly", false) && (type == "limit" || type == "mit")) return "target";
  return "";
}

// The trigger comes before the limit price, so an order with stopPrice 21050 and price 21055 is
// drawn at 21050. Zero, negative, non-finite and non-numeric values are passed over: stopPrice 0
// with price 20950 gives 20950. Null means there is no place to draw it.
json PhoneData::phone_order_price(const json& order) {
  for (const char* k : {"stopPrice", "price"}) {
    const json v = value_or_null(order, k);
    if (v.is_number() && !v.is_boolean()) {
      const double p = v.get<double>();
      if (std::isfinite(p) && p > 0) return v;
    }
  }
  return nullptr;
}

// An empty result means no gap was found; otherwise the text becomes the book's error. The bridge
// is checked first, since the account rows say little once it is down, then the account's own row,
// and last whether there is such a row at all.
std::string PhoneData::phone_bridge_gap(const json& block, const std::string& account) {
  // The router's state always answers ok and, when a connection drops, looks like
  // a flat book: the phone must not show "flat" over a running position.
  if (!flag(block, "bridge", false)) {
    const std::string reason = str_field(block, "reason");
    return reason.empty() ? "the bridge is not connected - position unknown" : reason;
  }
  std::string platform;
  // The platform's name only serves the wording, so a failing lookup falls back to a default and
  // does not hide the gap itself.
  try {
    platform = d_.router->lost_platform(account);
  } catch (const std::exception&) {
    platform.clear();
  }
  if (platform.empty()) platform = "NinjaTrader";
  if (block.contains("accounts") && block["accounts"].is_array())
    for (const auto& row : block["accounts"]) {
      if (flag(row, "paper", false)) continue;  // a paper account of the same name hides nothing
      if (row_name(row) != account) continue;
      // The first bridge row with this name decides, and the search ends there either way.
      if (!flag(row, "connected", true)) return account + " is not connected in " + platform + " - position unknown";
      return "";
    }
  return account + " is not in " + platform + " right now - position unknown";
}

// How long the phone should wait for a move, in milliseconds: two receipts, the longer of receipt
// and flatten grace, then one receipt per open or at-risk order, at least two. With a receipt of 1
// s, a grace of 3 s and one order that is 1 + 3 + 1 + 2 = 7 s, to which the slack is added. It has
// to grow with these timeouts, or the phone would give up before the router does.
int64_t PhoneData::phone_move_wait_ms(const std::string& account) const {
  const broker::Router& r = *d_.router;
  const double receipt = r.receipt_timeout_s;
  const double window = std::max(receipt, r.flatten_grace_s);
  int64_t n = 0;
  try {
    const std::string name = pyfmt::strip(account);
    if (!name.empty())
      for (const auto& o : r.orders())
        if (o.account == name && (o.is_open() || o.at_risk())) ++n;
  } catch (const std::exception&) {
    // A partial count is thrown away, which leaves the minimum of two orders in the formula.
    n = 0;
  }
  const double worst = receipt + window + receipt + static_cast<double>(std::max<int64_t>(2, n)) * receipt;
  // Rounds up to whole milliseconds. The small subtraction absorbs floating-point noise, so
  // 7000.0000000001 stays 7000 and does not become 7001.
  return static_cast<int64_t>(std::ceil((worst + PHONE_MOVE_SLACK_S) * 1000.0 - 1e-6));
}

// Picks the exits in the router's history that ended rejected or cancelled before they were
// filled. The history row supplies origin and ref; the rest is read from the router's own order
// with that ref.
json PhoneData::phone_exit_notes(const json& state, bool on_bridge) {
  json notes = json::array();
  if (!on_bridge) return notes;  // the paper book refuses drags up front
  try {
    const broker::Router& r = *d_.router;
    // Age is measured against the state's own timestamp when it has one, so the notes fit the book
    // they are shown with.
    const int64_t t = state.is_object() && state.contains("ts") && state["ts"].is_number()
                          ? state["ts"].get<int64_t>()
                          : r.now();
    const json history = value_or_null(state, "history");
    if (!history.is_array()) return notes;
    for (const auto& row : history) {
      if (str_field(row, "origin") != "exit") continue;
      const std::string ref = str_field(row, "ref");
      // Points into the router's order list, which this loop does not change; the pointer must not
      // be kept beyond that.
      const broker::RoutedOrder* o = nullptr;
      for (const auto& candidate : r.orders())
        if (candidate.ref == ref) {
          o = &candidate;
          break;
        }
      if (!o) continue;
      if (o->state != broker::ST_REJECTED && o->state != broker::ST_CANCELLED) continue;
      // A partly filled exit still counts: with 1 of 2 filled, one contract was left without it.
      // An order without a note has nothing to tell.
      if (o->note.empty() || o->filled >= o->qty) continue;
      if (o->note.starts_with(PHONE_EXIT_TAKEN_OVER)) continue;
      // A note exactly PHONE_EXIT_NOTE_MS old is still shown.
      if (t - o->updated > PHONE_EXIT_NOTE_MS) continue;
      // An order that ended before it received an id is listed under its ref, so the entry can
      // still be told apart.
      notes.push_back(json{{"id", o->id.empty() ? o->ref : o->id}, {"symbol", o->symbol}, {"status", o->state},
                           {"note", o->note}});
    }
  } catch (const std::exception& e) {
    // The notes are an addition to the book, so a failure is logged and whatever was gathered so
    // far is returned.
    phone_detail::phone_log()->warn("exit notes failed: {}", e.what());
  }
  return notes;
}

// Both books are brought into one shape here, so the phone need not know which one it sees. An
// error does not stop the build: the remaining fields are filled as far as the state has them, and
// "error" tells the phone not to rely on them.
json PhoneData::phone_book(const std::string& contract, const PhoneRoute& route) {
  const int64_t t = now();
  json state;
  if (route.on_bridge) {
    state = d_.router->state(contract, route.house, route.account, t);
  } else {
    state = routes_trade::with_route(d_.engine->state(contract, route.house, route.account, t), broker::ROUTE_SIM,
                                     false);
  }
  std::string error;
  // The book's own failure comes first. The gap check applies to the bridge alone, where an ok
  // answer can still hide a lost connection.
  if (!ok_of(state)) {
    error = str_field(state, "error");
    if (error.empty()) error = "no book";
  } else if (route.on_bridge) {
    error = phone_bridge_gap(route.block, route.account);
  }
  const json acct = value_or_null(state, "account");
  // The paper book is never live, whatever its state says.
  const bool live = route.on_bridge && flag(state, "live", false);
  const json armed = value_or_null(route.block, "armed");

  json accounts = json::array();
  if (route.block.contains("accounts") && route.block["accounts"].is_array())
    for (const auto& row : route.block["accounts"]) {
      const std::string name = row_name(row);
      if (name.empty()) continue;
      accounts.push_back(json{{"account", name},
                              {"broker", value_or_null(row, "broker")},
                              {"paper", value_or_null(row, "paper")},
                              {"live", value_or_null(row, "live")},
                              {"connected", flag(row, "connected", true)},
                              {"platform", value_or_null(row, "platform")}});
    }

  json positions = json::array();
  const json pos_rows = value_or_null(state, "positions");
  if (pos_rows.is_array())
    for (const auto& p : pos_rows) {
      // A row with quantity 0 is a closed position and is left out.
      if (qty_of(p) == 0) continue;
      positions.push_back(json{{"symbol", value_or_null(p, "symbol")},
                               {"qty", value_or_null(p, "qty")},
                               {"avgPrice", value_or_null(p, "avgPrice")},
                               {"mark", value_or_null(p, "mark")},
                               {"openPnl", value_or_null(p, "openPnl")},
                               {"ticks", value_or_null(p, "ticks")}});
    }
  // Two lists from one pass: working holds the orders of all contracts in short form, orders only
  // those of the shown contract with their prices and status. Role and drawing price are worked
  // out once, so both lists agree.
  json working = json::array();
  json orders = json::array();
  const json order_rows = value_or_null(state, "orders");
  if (order_rows.is_array())
    for (const auto& o : order_rows) {
      const std::string role = phone_role(o);
      const json at = phone_order_price(o);
      working.push_back(json{{"id", value_or_null(o, "id")},
                             {"symbol", value_or_null(o, "symbol")},
                             {"side", value_or_null(o, "side")},
                             {"type", value_or_null(o, "type")},
                             {"qty", value_or_null(o, "qty")},
                             {"role", role},
                             {"at", at}});
      if (str_field(o, "symbol") != contract) continue;
      orders.push_back(json{{"id", value_or_null(o, "id")},
                            {"side", value_or_null(o, "side")},
                            {"type", value_or_null(o, "type")},
                            {"qty", value_or_null(o, "qty")},
                            {"price", value_or_null(o, "price")},
                            {"stopPrice", value_or_null(o, "stopPrice")},
                            {"status", value_or_null(o, "status")},
                            {"created", value_or_null(o, "created")},
                            {"role", role},
                            {"at", at}});
    }

  // The limit comes from the book that will judge the order: the router's limits on the bridge,
  // the engine's config on paper. Null means that none was given.
  json max_qty = nullptr;
  if (route.on_bridge) {
    const json limits = value_or_null(route.block, "limits");
    if (limits.is_object()) max_qty = value_or_null(limits, "maxQty");
  } else {
    max_qty = value_or_null(value_or_null(state, "config"), "maxQty");
  }

  // With nothing selected, the account that the book itself answered for is shown, so the phone
  // does not display an empty name.
  std::string account = route.account;
  if (account.empty()) account = str_field(acct, "account");
  if (account.empty()) account = str_field(acct, "name");
  std::string house = route.house;
  if (house.empty()) house = str_field(acct, "broker");

  json out = json::object();
  out["error"] = error;
  out["route"] = route.on_bridge ? broker::ROUTE_NT : broker::ROUTE_SIM;
  out["account"] = account;
  out["broker"] = house;
  out["live"] = live;
  // Takes all three: the bridge route, a live account and nothing armed. On paper and on a bridge
  // account that is not live, entries are not blocked this way.
  out["entriesBlocked"] = route.on_bridge && live && armed.is_null();
  out["armed"] = armed;
  out["canArm"] = route.on_bridge && live;
  out["accounts"] = std::move(accounts);
  out["moveWaitMs"] = phone_move_wait_ms(route.account);
  out["position"] = value_or_null(state, "position");
  out["positions"] = std::move(positions);
  out["working"] = std::move(working);
  out["orders"] = std::move(orders);
  out["exitNotes"] = phone_exit_notes(state, route.on_bridge);
  out["dayNet"] = value_or_null(acct, "dayNet");
  out["openPnl"] = value_or_null(acct, "openPnl");
  out["balance"] = value_or_null(acct, "balance");
  out["maxQty"] = max_qty;
  return out;
}

// ---- settling and rounds ----------------------------------------------------------------

LiveQty PhoneData::live_quantities() const {
  // Built as a plain copy because the settling runs on a worker thread, which must not touch the
  // router. A pair without a known quantity is left out, so that "unknown" stays distinct from a
  // known 0.
  LiveQty out;
  const broker::Router& r = *d_.router;
  for (const auto& [account, by_contract] : r.positions())
    for (const auto& [contract, rec] : by_contract) {
      (void)rec;
      if (auto q = routes_trade::nt_live_qty(r, account, contract)) out[{account, contract}] = *q;
    }
  return out;
}

namespace {
// The returned function refers to the map and does not copy it, so the map has to outlive it. A
// missing pair answers nullopt, which means unknown and not flat.
trading::LiveLookup lookup_of(const LiveQty& live) {
  return [&live](const std::string& account, const std::string& contract) -> std::optional<int64_t> {
    auto it = live.find({account, contract});
    if (it == live.end()) return std::nullopt;
    return it->second;
  };
}
}  // namespace

// Decides whether the window of fills begins where each account and contract was flat. A key is
// settled if its start is known flat, or if the start is unknown but its fills add up to zero. Buy
// 2, sell 2 settles; buy 2, sell 1 leaves 1 and makes the key loose, so done turns false and the
// caller reads further back.
PhoneSettle PhoneData::phone_settle(const std::vector<json>& rows, const LiveQty& live) {
  trading::FlatStart fs = trading::flat_start_states(rows, lookup_of(live));
  // Summed over the rows as passed in, not over the shortened ones in fs.rows, because the
  // question is whether the whole window balances.
  std::map<trading::RowKey, int64_t> net;
  for (const auto& row : rows) {
    const trading::RowKey key{row.value("account", std::string()), row.value("symbol", std::string())};
    const int64_t q = qty_of(row);
    net[key] += row.value("side", std::string()) == "buy" ? q : -q;
  }
  PhoneSettle out;
  out.done = true;
  for (const auto& [key, verdict] : fs.states) {
    const bool loose = verdict == trading::START_UNKNOWN && net[key] != 0;
    if (loose) out.loose.insert(key);
    // Any verdict other than flat or a balanced unknown also clears done, even though its key is
    // not listed as loose.
    if (verdict != trading::START_FLAT && !(verdict == trading::START_UNKNOWN && !loose)) out.done = false;
  }
  out.rows = std::move(fs.rows);
  return out;
}

namespace {

// The snapshot round as the phone draws it.
json snapshot_round(const json& r) {
  json out = json::object();
  out["entryTs"] = r.value("entryTs", json());
  out["exitTs"] = r.value("exitTs", json());
  out["entryPx"] = r.value("entryPx", json());
  out["exitPx"] = r.value("exitPx", json());
  out["side"] = r.value("side", json());
  out["qty"] = r.value("qty", json());
  const json net = r.value("pnlNet", json());
  // The net result is preferred; the plain pnl stands in when no net figure exists.
  out["pnl"] = net.is_number() ? net : r.value("pnl", json());
  const json priced = r.value("priced", json());
  // A round without a "priced" mark counts as priced, so only an explicit false marks it
  // otherwise.
  out["priced"] = priced.is_boolean() ? priced.get<bool>() : true;
  return out;
}

// The worker half of the rounds: the reads, the settling and the round trips.
struct RoundsJob {
  // The job is handed to a worker, so apart from this pointer it carries its inputs by value. It
  // does not own the store, which must outlive the run.
  store::Store* store = nullptr;
  std::vector<std::string> keys;  // sorted
  std::string contract;
  int64_t now = 0;
  int64_t since = 0;
  LiveQty live;

  // Reads the fills since the given time and doubles the window until the settling is done, the
  // journal's beginning or the longest window is reached, or the attempts run out. A since one
  // hour ago reads 1 h, then 2 h, then 4 h. What comes out are round trips that should not start
  // in the middle of a position.
  json operator()() const {
    // Never below 1 ms, so a since in the future still leaves a window that can be doubled. A
    // negative since counts as 0.
    int64_t back = std::max<int64_t>(1, now - std::max<int64_t>(since, 0));
    std::optional<std::vector<json>> complete;  // rows of the last complete attempt
    int64_t complete_from = 0;
    std::optional<PhoneSettle> verdict;
    bool last_cut = false;
    for (int attempt = 0; attempt < PHONE_ROUND_ATTEMPTS; ++attempt) {
      const int64_t from = std::max<int64_t>(0, now - back);
      std::vector<json> rows;
      // One account may be journaled under several keys, and a fill returned for two of them must
      // enter the rounds once.
      std::set<int64_t> seen;
      bool cut = false;
      for (const auto& key : keys) {
        auto batch = store->recent_fills(PHONE_FILL_LIMIT, key, contract, from);
        // A full batch may have left rows behind, so it counts as cut even if it happened to be
        // complete.
        if (static_cast<int64_t>(batch.size()) >= PHONE_FILL_LIMIT) cut = true;
        for (auto& r : batch)
          if (seen.insert(r.value("id", int64_t{0})).second) rows.push_back(std::move(r));
      }
      // A wider window could only be cut again, so the search ends here. This attempt's rows are
      // dropped and the last complete attempt stays in use; if the very first one is cut, there is
      // none and the result is empty.
      if (cut) {
        last_cut = true;
        break;
      }
      complete = std::move(rows);
      complete_from = from;
      try {
        verdict = PhoneData::phone_settle(*complete, live);
      } catch (const std::exception&) {
        // Clears the verdict of an earlier attempt, which belonged to fewer rows than complete now
        // holds.
        verdict.reset();
      }
      if ((verdict && verdict->done) || back >= PHONE_MAX_BACK_MS || from == 0) break;
      back = std::min<int64_t>(back * 2, PHONE_MAX_BACK_MS);
    }
    if (!complete) return json::array();
    std::vector<json> use;
    if (!verdict) {
      // With neither a verdict nor room to read further, no rounds are better than invented ones.
      // If nothing was cut, the unsettled rows are used as they are.
      if (last_cut) return json::array();
      use = *complete;
    } else {
      use = verdict->rows;
      // The window could not be widened enough, so keys with an unknown start and an unbalanced
      // sum are taken out. Settled keys keep their rounds.
      if (last_cut && !verdict->done && !verdict->loose.empty())
        std::erase_if(use, [&](const json& r) {
          return verdict->loose.count({r.value("account", std::string()), r.value("symbol", std::string())}) > 0;
        });
      try {
        // A key whose rows were shortened or dropped gets them all back when the
        // window's start does not really cut one of its episodes.
        std::map<trading::RowKey, size_t> before, after;
        for (const auto& r : *complete) ++before[{r.value("account", std::string()), r.value("symbol", std::string())}];
        for (const auto& r : use) ++after[{r.value("account", std::string()), r.value("symbol", std::string())}];
        std::set<trading::RowKey> restore;
        // The store is asked only about keys whose row count changed. A key dropped altogether has
        // no entry in after, reads as 0 there and is therefore checked as well.
        for (const auto& [key, n] : before)
          if (after[key] != n && !dashboard::edge_cuts(*store, key.first, key.second, complete_from)) restore.insert(key);
        if (!restore.empty()) {
          std::vector<json> merged;
          std::set<int64_t> kept_ids;
          for (const auto& r : use) kept_ids.insert(r.value("id", int64_t{0}));
          // Walks the complete rows again and does not append the restored ones, because rounds
          // are paired in the order of the fills.
          for (const auto& r : *complete) {
            const trading::RowKey key{r.value("account", std::string()), r.value("symbol", std::string())};
            if (restore.count(key) || kept_ids.count(r.value("id", int64_t{0}))) merged.push_back(r);
          }
          use = std::move(merged);
        }
      } catch (const std::exception&) {
        // the rows stay as they are
      }
    }
    json out = json::array();
    for (const auto& r : trading::trade_rounds(use).rounds) out.push_back(snapshot_round(r));
    return out;
  }
};

}  // namespace

// The strings are taken by value because the coroutine outlives the call: a reference could dangle
// once it is suspended for the worker.
Task<json> PhoneData::phone_rounds(std::string contract, int64_t since, std::string account) {
  std::set<std::string> names;
  if (!pyfmt::strip(account).empty()) {
    try {
      // The paper book journals under the full key, the router under the bare name.
      names = routes_trade::journal_keys(*d_.engine, account).names;
    } catch (const std::exception&) {
      names = {pyfmt::strip(account)};
    }
  }
  // An empty account yields no keys and ends here with an empty list; it does not mean all
  // accounts.
  if (names.empty() || !d_.store || !d_.pool) co_return json::array();
  RoundsJob job;
  job.store = d_.store;
  job.keys.assign(names.begin(), names.end());
  job.contract = contract;
  job.now = now();
  job.since = since;
  job.live = live_quantities();  // the router is loop state: read here
  try {
    // Awaited inside the try, so that an exception from the worker is caught here and the phone
    // gets an empty list.
    co_return co_await tasks::on_worker(*d_.pool, job);
  } catch (const std::exception& e) {
    phone_detail::phone_log()->warn("phone rounds failed: {}", e.what());
    co_return json::array();
  }
}

// ---- the trades sheet ----------------------------------------------------------------------

namespace {
struct TradesRead {
  std::vector<json> rounds;
  json summary;
};
struct TradesJob {
  store::Store* store = nullptr;
  int64_t read = 0;
  LiveQty live;
  TradesRead operator()() const {
    std::vector<json> rows = store->recent_fills(read);
    // The request is clamped first, so a read larger than STORE_ROW_LIMIT counts as cut once that
    // many rows come back. Compared with the raw request, such a read would pass for complete.
    const bool cut = static_cast<int64_t>(rows.size()) >= std::clamp<int64_t>(read, 1, dashboard::STORE_ROW_LIMIT);
    // Only a cut read can begin in the middle of a position, so only then are the rows moved up to
    // a flat start. A complete read begins with the journal itself.
    if (cut) {
      try {
        rows = trading::flat_start_rows(rows, lookup_of(live)).first;
      } catch (const std::exception&) {
        // the rows as read
      }
    }
    trading::TradeRounds tr = trading::trade_rounds(rows);
    return TradesRead{std::move(tr.rounds), std::move(tr.summary)};
  }
};
}  // namespace

// Lists the last rounds over all accounts, with totals per account. A negative limit counts as 0,
// which gives empty lists but still a summary.
Task<json> PhoneData::phone_trades(int64_t limit) {
  const int64_t n = std::max<int64_t>(0, limit);
  TradesJob job;
  job.store = d_.store;
  // A round takes several fills, so more rows are read than rounds are wanted, with a lower bound
  // for small limits.
  job.read = std::max(n * PHONE_TRADES_READ_FACTOR, PHONE_TRADES_READ_MIN);
  job.live = live_quantities();
  // Nothing is caught here, unlike in phone_rounds: a failed read goes on to the awaiting caller
  // and does not look like a day without trades.
  TradesRead got = co_await tasks::on_worker(*d_.pool, job);

  const std::set<std::string> paper = routes_trade::paper_account_keys(*d_.engine);
  json rounds = json::array();
  struct Acc {
    std::string account;
    int64_t trades = 0, wins = 0;
    double pnl = 0;
    std::string kind;
  };
  std::vector<Acc> accounts;
  // Runs from the back, so the last n rounds are taken, the final one first. The account totals
  // below cover just these n.
  for (auto it = got.rounds.rbegin(); it != got.rounds.rend() && static_cast<int64_t>(rounds.size()) < n; ++it) {
    const json& r = *it;
    const std::string name = r.value("account", std::string());
    const std::string kind = routes_trade::account_kind(name, paper, *d_.router);
    rounds.push_back(json{{"account", name},
                          {"symbol", r.value("symbol", json())},
                          {"side", r.value("side", json())},
                          {"qty", r.value("qty", json())},
                          {"entryPx", r.value("entryPx", json())},
                          {"exitPx", r.value("exitPx", json())},
                          {"entryTs", r.value("entryTs", json())},
                          {"exitTs", r.value("exitTs", json())},
                          {"pnl", r.value("pnl", json())},
                          {"kind", kind},
                          {"live", kind == "live"}});
    // Rounds without an account are totalled together under "?", while their own rows keep the
    // empty name.
    const std::string label = name.empty() ? "?" : name;
    auto a = std::find_if(accounts.begin(), accounts.end(), [&](const Acc& x) { return x.account == label; });
    if (a == accounts.end()) {
      accounts.push_back(Acc{label, 0, 0, 0.0, kind});
      // push_back may move the vector's storage, so the iterator is taken anew.
      a = accounts.end() - 1;
    }
    const double pnl = r.value("pnl", 0.0);
    ++a->trades;
    // A round that ends at exactly 0 counts as a trade but not as a win.
    if (pnl > 0) ++a->wins;
    a->pnl += pnl;
  }
  // Best result first, sorted by the unrounded sums; accounts with equal sums keep the order in
  // which they first appeared.
  std::stable_sort(accounts.begin(), accounts.end(), [](const Acc& x, const Acc& y) { return x.pnl > y.pnl; });
  json rows = json::array();
  for (const auto& a : accounts)
    rows.push_back(json{{"account", a.account},
                        {"trades", a.trades},
                        {"pnl", round2(a.pnl)},
                        {"wins", a.wins},
                        {"kind", a.kind},
                        {"live", a.kind == "live"}});
  json out = json::object();
  out["ok"] = true;
  out["rounds"] = std::move(rounds);
  out["accounts"] = std::move(rows);
  // Covers all rounds that were read, not just the n listed, so its totals can exceed the sum of
  // the account rows.
  out["summary"] = std::move(got.summary);
  co_return out;
}

}  // namespace qzv::app
