// The router's read side: open orders and counts, the account, position and
// capability records, why live routing is blocked, the routing, status and
// trading blocks, the comparison key of the drawn orders, recent fills, the
// order answer and the state answer. Each view builds fresh records; the ones
// that show the broker's picture run the connection watch first.
#include <algorithm>
#include <cmath>

#include "platform/json_out.hpp"
#include "platform/pyfmt.hpp"
#include "trading/broker.hpp"
#include "trading/broker_internal.hpp"
#include "trading/trading.hpp"

namespace qzv::broker {

namespace {

using detail::armed_json;
using detail::opt_price;
using detail::trim;

// A std::set iterates in ascending order, so equal sets give equal arrays. An empty set gives an
// empty array, not null.
json sorted_list(const std::set<std::string>& s) {
  json a = json::array();
  for (const auto& w : s) a.push_back(w);
  return a;
}

// Keeps "not reported" apart from "no": an empty optional becomes null, a reported false stays
// false.
json tri(const std::optional<bool>& v) { return v ? json(*v) : json(nullptr); }

// Returns 0.0 for whatever cannot serve as a price: a quote that is no object, a missing or
// non-numeric field, NaN, infinity, zero or a negative number. The caller therefore needs just one
// test, v > 0.
double quote_price(const json& q, const char* key) {
  if (!q.is_object()) return 0.0;
  auto it = q.find(key);
  if (it == q.end() || !it->is_number()) return 0.0;
  const double v = it->get<double>();
  return std::isfinite(v) && v > 0 ? v : 0.0;
}

}  // namespace

// An empty account or contract means no filter on that field. The returned pointers refer to the
// elements of orders_ itself, so use them before that container changes.
std::vector<const RoutedOrder*> Router::open_orders(const std::string& account, const std::string& contract) const {
  std::vector<const RoutedOrder*> out;
  for (const RoutedOrder& o : orders_) {
    if (!o.is_open()) continue;
    if (!account.empty() && o.account != account) continue;
    if (!contract.empty() && o.symbol != contract) continue;
    out.push_back(&o);
  }
  // Oldest first. The stable sort leaves orders with the same creation stamp in the order they
  // have in orders_.
  std::stable_sort(out.begin(), out.end(), [](auto a, auto b) { return a->created < b->created; });
  return out;
}

// An empty account counts across all accounts. An order in any other state adds to none of the
// four numbers, so their sum can be smaller than the number of orders held.
json Router::counts(const std::string& account) const {
  int64_t working = 0, pending = 0, unconfirmed = 0, stale = 0;
  for (const RoutedOrder& o : orders_) {
    if (!account.empty() && o.account != account) continue;
    if (o.state == ST_WORKING) ++working;
    else if (o.state == ST_PENDING) ++pending;
    else if (o.state == ST_UNCONFIRMED) ++unconfirmed;
    else if (o.state == ST_STALE) ++stale;
  }
  return json{{"working", working}, {"pending", pending}, {"unconfirmed", unconfirmed}, {"stale", stale}};
}

// An account without a record still gets every field: the values come from a default-constructed
// record, and sim and connected are forced to false. A caller that must tell the two cases apart
// cannot do so from the shape of the answer.
json Router::account_payload(const std::string& account) const {
  const AccountRec* rec = account_rec(account);
  const AccountRec empty;
  const AccountRec& r = rec ? *rec : empty;
  const std::string broker = r.provider.empty() ? "NT" : r.provider;
  json j = json::object();
  j["broker"] = broker;
  j["account"] = account;
  j["key"] = broker + "/" + account;
  j["startBalance"] = 0.0;
  // The record holds one realized figure and this view reports no commission, so the gross, net
  // and day fields all carry that same number.
  j["realized"] = r.realized;
  j["commission"] = 0.0;
  j["netRealized"] = r.realized;
  j["dayRealized"] = r.realized;
  j["dayCommission"] = 0.0;
  j["dayNet"] = r.realized;
  j["dayStart"] = 0;
  j["openPnl"] = r.unrealized;
  j["balance"] = r.cash;
  // Rounded to cents after the addition: cash 1000.10 with unrealized -25.256 gives 974.84.
  j["equity"] = pyfmt::round_to(r.cash + r.unrealized, 2);
  j["currency"] = r.currency;
  j["buyingPower"] = r.buying_power;
  j["sim"] = rec ? r.sim : false;
  j["live"] = is_live(account);
  j["connected"] = rec ? r.connected : false;
  j["route"] = route_for("", account);
  return j;
}

// Gives nullopt for a missing record and for a flat one, so callers either show null or skip the
// entry. The broker's own unrealized figure is the starting value and is replaced only when a
// usable mark, average price and tick size are all at hand.
std::optional<json> Router::position_payload(const std::string& account, const std::string& contract) const {
  const PositionRec* p = position_rec(account, contract);
  if (!p || p->qty == 0) return std::nullopt;
  const config::InstrumentSpec* spec = trading::spec_for(contract);
  double mark = 0.0;
  // The quote callback may be unset or may throw. Both leave the mark at 0, and the position then
  // shows the broker's unrealized figure instead of failing the whole view.
  try {
    const json q = quotes_ ? quotes_(contract) : json::object();
    const double bid = quote_price(q, "bid"), ask = quote_price(q, "ask"), last = quote_price(q, "last");
    // The first positive price wins, beginning with the side the position would be closed at: the
    // bid for a long, the ask for a short. A long with bid 0 and last 101.5 is marked at 101.5.
    for (double v : p->qty > 0 ? std::array<double, 3>{bid, last, ask} : std::array<double, 3>{ask, last, bid})
      if (v > 0) {
        mark = v;
        break;
      }
  } catch (const std::exception&) {
    mark = 0.0;
  }
  double open_pnl = p->unrealized, ticks = 0.0, shown_mark = 0.0;
  // The tick size is a divisor below, and a zero mark or average would produce a huge false profit
  // or loss. If one of these tests fails, mark and ticks stay 0.
  if (spec && spec->tick_size > 0 && mark > 0 && p->avg > 0) {
    shown_mark = mark;
    // The sign of qty turns the price move into profit or loss, so shorts need no branch. Long 2
    // from 100 at mark 101 with a point value of 50 gives 1 * 2 * 50 = 100; with a tick size of
    // 0.25 the move is 4 ticks.
    open_pnl = pyfmt::round_to((mark - p->avg) * static_cast<double>(p->qty) * spec->point_value, 2);
    ticks = pyfmt::round_to((mark - p->avg) / spec->tick_size, 2);
  }
  json j = json::object();
  j["symbol"] = p->symbol.empty() ? contract : p->symbol;
  j["qty"] = p->qty;
  j["avgPrice"] = p->avg;
  j["mark"] = shown_mark;
  j["openPnl"] = open_pnl;
  j["ticks"] = ticks;
  j["realized"] = 0.0;
  j["trailTicks"] = 0;
  j["beTriggerTicks"] = 0;
  j["beOffsetTicks"] = 0;
  j["route"] = ROUTE_NT;
  return j;
}

// An empty answer means nothing found here blocks live routing. The bridge version reason is
// worked out apart from the connection and account reason, and when both exist they are joined
// with " | ". Within the second part the checks go from the widest cause to the narrowest and the
// first hit is the one told.
std::string Router::reason(std::optional<int64_t> now) {
  const std::string version = bridge_version_reason("");
  std::string live;
  const std::string sel = selected_account_;
  if (!connected()) {
    // With no account selected there is no platform to look up, so the message falls back to
    // NinjaTrader.
    std::string p = sel.empty() ? "" : lost_platform(sel);
    if (p.empty() || p == "NinjaTrader") p = "NinjaTrader";
    live = p + " is not connected.";
  } else if (route_ == ROUTE_NT && !sel.empty() && is_live(sel)) {
    // Reached only on ROUTE_NT with a live account selected. On another route, or with an account
    // that is not live, live stays empty. Arming is tested last, so "not armed" is told only once
    // the account is known, connected and free of a name conflict.
    const AccountRec* rec = account_rec(sel);
    const std::string platform = platform_of(sel);
    if (std::string c = name_conflict(sel); !c.empty()) live = c;
    else if (!rec) live = "Account '" + sel + "' is not available in " + platform + ".";
    else if (!rec->connected) live = "Account '" + sel + "' is not connected in " + platform + ".";
    else if (!is_armed(sel, now)) live = "Live account '" + sel + "' is not armed.";
  }
  if (!version.empty() && !live.empty()) return version + " | " + live;
  return version.empty() ? live : version;
}

// Without an argument the selected account is meant. A given name is trimmed, and one that is
// empty stays empty instead of falling back to the selection.
json Router::capabilities(std::optional<std::string> account) const {
  const std::string name = account ? trim(*account) : selected_account_;
  const AccountRec* rec = name.empty() ? nullptr : account_rec(name);
  // These optionals have three states. The comparisons below use == true and == false on purpose,
  // because an empty optional equals neither: a capability that was not reported counts neither as
  // present nor as refused.
  const std::optional<bool> native = capability(name, "nativeocoorders");
  const std::optional<bool> gtc = supports_tif(name, "gtc");
  const std::optional<bool> change = capability(name, "orderchange");
  const std::optional<bool> manual = capability(name, "oconeedsmanualcancellation");
  const bool bridge_ok = bridge_can_protect(name);
  const bool lone = bridge_can_cancel_lone(name);
  const bool on_nt = route_ == ROUTE_NT;
  // Local handling needs an explicit report that native OCO is missing, plus a sim account or a
  // setting that does not demand native OCO. For native == false on a live account with the demand
  // set, local and oco are both false and the bracket stays locked. An unreported capability keeps
  // local false even on a sim account.
  const bool local = native == false && (is_sim(name) || !require_native_oco());
  const bool oco = native == true || local;
  const bool gtc_yes = gtc == true;

  std::string bracket_reason;
  // The first failing condition supplies the text, so the order of the branches decides what the
  // user reads. The test !native asks whether the optional is empty, which is "not reported"; a
  // reported false is dealt with in the branch after it.
  if (!bridge_ok) bracket_reason = bridge_protect_reason(name);
  else if (!on_nt) bracket_reason = "";
  else if (!rec) bracket_reason = name.empty() ? "" : "no capabilities reported for '" + name + "' yet";
  else if (!native)
    bracket_reason = "account '" + name + "' does not report what its connection can do - a bracket stays locked "
                     "until it does";
  else if (native == false && !local)
    bracket_reason = "account '" + name + "' does not report native OCO orders - a bracket cannot be held there";
  else if (!gtc_yes)
    bracket_reason = "account '" + name + "' does not support GTC - a day bracket expires at the session end and "
                     "would leave the position naked";

  std::string stop_reason;
  // Same idea for a lone stop, but without the OCO conditions, since there is no second order to
  // link. The bridge's ability to cancel a lone order is checked before the record and GTC.
  if (!bridge_ok) stop_reason = bridge_protect_reason(name);
  else if (on_nt && !lone) stop_reason = bridge_lone_reason(name);
  else if (on_nt && !rec) stop_reason = name.empty() ? "" : "no capabilities reported for '" + name + "' yet";
  else if (on_nt && !gtc_yes)
    stop_reason = "account '" + name + "' does not support GTC - a day stop expires at the session end and would "
                  "leave the position naked";

  json j = json::object();
  j["account"] = name;
  j["bracket"] = bridge_ok && oco && gtc_yes;
  // Off ROUTE_NT the bridge check alone decides. On it, the lone cancel, a known record and a
  // reported GTC are needed as well, matching the branches that fill stop_reason.
  j["stopOnly"] = bridge_ok && (!on_nt || (lone && rec && gtc_yes));
  j["stopReason"] = stop_reason;
  // Adds a reported order-change capability to the bracket's conditions, and on ROUTE_NT the lone
  // cancel too.
  j["trail"] = bridge_ok && oco && gtc_yes && change == true && (!on_nt || lone);
  j["nativeOco"] = tri(native);
  j["localOco"] = local;
  j["gtc"] = tri(gtc);
  j["orderChange"] = tri(change);
  j["manualOcoCancel"] = tri(manual);
  j["bridgeOk"] = bridge_ok;
  j["features"] = rec ? sorted_list(rec->features) : json::array();
  j["tifs"] = rec ? sorted_list(rec->tifs) : json::array();
  j["otypes"] = rec ? sorted_list(rec->otypes) : json::array();
  j["reason"] = bracket_reason;
  return j;
}

// One time t serves the connection watch, the armed state and the reason, so the parts of one
// answer cannot disagree on whether arming has run out. The watch runs before anything is read,
// because the fields below show its outcome.
json Router::block(std::optional<int64_t> now) {
  const int64_t t = at(now);
  sync_connection(t);
  json rows = json::array();
  // Paper accounts come first and carry the same keys as the broker rows, with zeros and empty
  // values, so a reader can treat both kinds alike. When a field is added to one loop, add it to
  // the other.
  for (const auto& [name, house] : paper_names()) {
    json r = json::object();
    r["name"] = name;
    r["provider"] = house;
    r["broker"] = house;
    r["sim"] = true;
    r["live"] = false;
    r["paper"] = true;
    r["connected"] = true;
    r["currency"] = "";
    r["cash"] = 0.0;
    r["realized"] = 0.0;
    r["unrealized"] = 0.0;
    r["buyingPower"] = 0.0;
    r["route"] = ROUTE_SIM;
    r["bridge"] = "";
    r["platform"] = "";
    r["features"] = json::array();
    r["tifs"] = json::array();
    r["otypes"] = json::array();
    rows.push_back(std::move(r));
  }
  for (const auto& [name, rec] : accounts_) {
    json r = json::object();
    r["name"] = rec.name;
    r["provider"] = rec.provider;
    r["broker"] = rec.provider;
    r["sim"] = rec.sim;
    r["live"] = is_live(name);
    r["paper"] = false;
    r["connected"] = rec.connected;
    r["currency"] = rec.currency;
    r["cash"] = rec.cash;
    r["realized"] = rec.realized;
    r["unrealized"] = rec.unrealized;
    r["buyingPower"] = rec.buying_power;
    r["route"] = ROUTE_NT;
    r["bridge"] = bridge_of(name);
    r["platform"] = platform_of(name);
    r["features"] = sorted_list(rec.features);
    r["tifs"] = sorted_list(rec.tifs);
    r["otypes"] = sorted_list(rec.otypes);
    rows.push_back(std::move(r));
  }
  // Starting from an explicit object makes the answer {} when no bridge has reported a version; a
  // default json would be null.
  json versions = json::object();
  for (const auto& [bridge, v] : bridge_versions_) versions[bridge] = v;
  json errors = json::array();
  for (const auto& e : settings_.config_errors()) errors.push_back(e);

  json j = json::object();
  j["ts"] = t;
  j["route"] = route_;
  j["selected"] = json{{"broker", selected_broker_}, {"account", selected_account_}};
  j["armed"] = armed_json(armed(t));
  j["accounts"] = std::move(rows);
  j["limits"] = limits();
  j["reason"] = reason(t);
  j["bridge"] = connected();
  j["bridgeVersion"] = bridge_version_;
  j["bridgeVersions"] = std::move(versions);
  j["accountsTs"] = accounts_ts_;
  // Counted over all accounts here, whereas status_block narrows the counts to the selected
  // account on ROUTE_NT.
  j["orders"] = counts("");
  j["storeErrors"] = store_errors_;
  j["configErrors"] = std::move(errors);
  j["capabilities"] = capabilities();
  return j;
}

json Router::status_block(std::optional<int64_t> now) {
  const int64_t t = at(now);
  sync_connection(t);
  const auto a = armed(t);
  const bool on_nt = route_ == ROUTE_NT;
  const std::string& sel = selected_account_;
  // An empty name counts everything, so a route other than ROUTE_NT, or no selection, shows the
  // totals of all accounts.
  const json c = counts(on_nt ? sel : "");
  json j = json::object();
  j["route"] = route_;
  j["account"] = sel;
  j["broker"] = selected_broker_;
  j["live"] = on_nt && !sel.empty() ? is_live(sel) : false;
  j["armed"] = armed_json(a);
  // When nothing is armed the fields stay present, as 0 and an empty name.
  j["armedUntil"] = a ? a->until : 0;
  j["armedAccount"] = a ? a->account : "";
  j["bridge"] = connected();
  j["accounts"] = accounts_.size();
  j["reason"] = reason(t);
  j["working"] = c["working"];
  j["pending"] = c["pending"];
  j["unconfirmed"] = c["unconfirmed"];
  j["stale"] = c["stale"];
  j["storeErrors"] = store_errors_;
  j["capabilities"] = capabilities();
  // The store callback may be unset, return null or throw, and the block must still be delivered.
  // The "unstored" key is added only when there is a note to show; connections() in dashboard.cpp
  // turns a key of that name into a warning row.
  try {
    store::Store* st = store_ ? store_() : nullptr;
    if (std::string note = st ? store::unstored_note(st->unstored()) : std::string(); !note.empty())
      j["unstored"] = std::move(note);
  } catch (const std::exception&) {
    // No store to ask: nothing to show.
  }
  return j;
}

// Two equal keys mean the drawn orders and positions are unchanged. Marks, profit and time stamps
// are left out, so a moving price alone does not alter the key. It neither takes a time nor runs
// the connection watch. A newly drawn field has to be added here, or its changes go unnoticed.
json Router::order_view_key(std::optional<std::string> account) const {
  const std::string name = account ? trim(*account) : selected_account_;
  json orders = json::array();
  for (const RoutedOrder& o : orders_) {
    if (o.account != name || !o.is_open()) continue;
    orders.push_back(json::array({o.ref, o.id, o.state, o.side, o.otype, o.qty, o.filled, opt_price(o.limit),
                                  opt_price(o.stop), o.role, o.group, o.symbol}));
  }
  json positions = json::array();
  if (auto it = positions_.find(name); it != positions_.end())
    for (const auto& [contract, p] : it->second) positions.push_back(json::array({contract, p.qty, p.avg}));
  return json::array({name, std::move(orders), std::move(positions)});
}

json Router::trading_block(const std::string& contract, std::optional<int64_t> now) {
  const int64_t t = at(now);
  sync_connection(t);
  const std::string& sel = selected_account_;
  json orders = json::array();
  for (const RoutedOrder* o : open_orders(sel, contract)) orders.push_back(o->compact());
  const json c = counts(sel);
  json j = json::object();
  j["account"] = account_payload(sel);
  j["symbol"] = contract;
  // Null stands both for "no contract chosen" and for a flat position.
  j["position"] = contract.empty() ? json(nullptr) : position_payload(sel, contract).value_or(json(nullptr));
  j["orders"] = std::move(orders);
  j["working"] = c["working"];
  j["pending"] = c["pending"];
  j["unconfirmed"] = c["unconfirmed"];
  // The contract comes first here, while open_orders and position_payload take the account first.
  // Both are strings, so a swap would compile and quietly filter on the wrong fields.
  j["events"] = recent_fills(contract, sel);
  j["seqEpoch"] = seq_epoch_;
  j["simOnly"] = false;
  return j;
}

// Keeps the order of execs_ and returns the last limit rows that match; an empty contract or
// account matches all. Pointers are collected first so that only the rows that are returned get
// built.
json Router::recent_fills(const std::string& contract, const std::string& account, size_t limit) const {
  std::vector<const json*> rows;
  for (const json& e : execs_) {
    if (!contract.empty() && e.value("symbol", std::string()) != contract) continue;
    if (!account.empty() && e.value("account", std::string()) != account) continue;
    rows.push_back(&e);
  }
  // With 60 matches and a limit of 50 the output starts at index 10. The comparison is needed
  // because the sizes are unsigned: with fewer rows than the limit the subtraction would wrap
  // around.
  const size_t from = rows.size() > limit ? rows.size() - limit : 0;
  json out = json::array();
  for (size_t i = from; i < rows.size(); ++i) {
    const json& e = *rows[i];
    json r = json::object();
    r["seq"] = e.value("seq", json(nullptr));
    const std::string kind = e.value("kind", std::string());
    // A fill without a kind is shown as an entry.
    r["kind"] = kind.empty() ? "entry" : kind;
    r["symbol"] = e.value("symbol", json(nullptr));
    r["side"] = e.value("side", json(nullptr));
    r["qty"] = e.value("qty", json(nullptr));
    r["price"] = e.value("price", json(nullptr));
    r["ts"] = e.value("ts", json(nullptr));
    r["position"] = e.value("position", json(nullptr));
    out.push_back(std::move(r));
  }
  return out;
}

// Builds the answer for a request that went through: ok is fixed to true and fills is empty. A
// null order is allowed and shows as null. Unlike the blocks above it does not run the connection
// watch.
json Router::result(const std::string& account, const std::string& contract, const RoutedOrder* order,
                    int64_t cancelled, std::optional<int64_t> now) {
  const int64_t t = at(now);
  json orders = json::array();
  for (const RoutedOrder* o : open_orders(account, contract)) orders.push_back(o->payload());
  json j = json::object();
  j["ok"] = true;
  j["order"] = order ? order->payload() : json(nullptr);
  j["fills"] = json::array();
  j["cancelled"] = cancelled;
  j["position"] = position_payload(account, contract).value_or(json(nullptr));
  j["orders"] = std::move(orders);
  j["account"] = account_payload(account);
  j["route"] = ROUTE_NT;
  j["live"] = is_live(account);
  j["armed"] = armed_json(armed(t));
  return j;
}

json Router::state(const std::string& contract, const std::string& /*broker*/, const std::string& account,
                   std::optional<int64_t> now) {
  const int64_t t = at(now);
  sync_connection(t);
  const std::string name = account_of(account);
  json accts = json::array();
  for (const auto& [n, rec] : accounts_) {
    const std::string b = rec.provider.empty() ? "NT" : rec.provider;
    accts.push_back(json{{"broker", b}, {"account", n}, {"key", b + "/" + n}});
  }
  json positions = json::array();
  // Flat positions drop out here, because position_payload returns nullopt for them.
  if (auto it = positions_.find(name); it != positions_.end())
    for (const auto& [c, p] : it->second)
      if (auto pp = position_payload(name, c)) positions.push_back(std::move(*pp));
  json orders = json::array();
  for (const RoutedOrder* o : open_orders(name, "")) orders.push_back(o->payload());
  std::vector<const RoutedOrder*> finished;
  for (const RoutedOrder& o : orders_)
    if (o.account == name && !o.is_open()) finished.push_back(&o);
  // Sorted by last update, newest first, before the cut to STATE_HISTORY, so the cut drops the
  // oldest finished orders.
  std::stable_sort(finished.begin(), finished.end(), [](auto a, auto b) { return a->updated > b->updated; });
  json history = json::array();
  for (size_t i = 0; i < finished.size() && i < STATE_HISTORY; ++i) history.push_back(finished[i]->payload());
  json fills = json::array();
  // Walks execs_ from the end, so fills run newest first and cover all accounts and contracts. The
  // events field below is filtered and runs in the order of execs_.
  for (auto it = execs_.rbegin(); it != execs_.rend() && fills.size() < STATE_FILLS; ++it) fills.push_back(*it);
  json order_types = json::array();
  for (auto w : ORDER_TYPES) order_types.push_back(std::string(w));
  json sides = json::array();
  for (auto w : SIDES) sides.push_back(std::string(w));
  std::string session_open = settings_.str("session_open", "17:00");
  // Covers a setting that is present but empty, so the page gets a session time in either case.
  if (session_open.empty()) session_open = "17:00";

  json j = json::object();
  j["ok"] = true;
  j["ts"] = t;
  j["symbol"] = contract;
  j["accounts"] = std::move(accts);
  j["account"] = account_payload(name);
  j["position"] = contract.empty() ? json(nullptr) : position_payload(name, contract).value_or(json(nullptr));
  j["positions"] = std::move(positions);
  j["orders"] = std::move(orders);
  j["history"] = std::move(history);
  j["fills"] = std::move(fills);
  j["events"] = recent_fills(contract, name);
  j["seqEpoch"] = seq_epoch_;
  j["config"] = json{{"startBalance", 0.0},          {"commission", 0.0}, {"maxQty", limit("max_order_qty")},
                     {"orderTypes", order_types},    {"sides", sides},    {"sessionOpen", session_open}};
  j["simOnly"] = false;
  j["route"] = ROUTE_NT;
  j["live"] = is_live(name);
  // Passing t on gives the nested routing block the same time as the rest of the answer.
  j["routing"] = block(t);
  return j;
}

}  // namespace qzv::broker
