// The trade routes and their shared functions. Everything runs on the event loop;
// the fill journal is read on a worker.
#include "app/routes/routes_trade.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "app/routes/routes_drag.hpp"
#include "app/tasks.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::routes_trade {

using http::Request;
using http::Response;
using http::Task;
using trading::text_of;

namespace {

// What the handlers share. The accessors dereference without a check because registration has
// already refused a null hub, engine or router; the clock may be empty and then falls back to
// hub::now_ms.
struct Ctx {
  TradeRouteDeps d;
  int64_t now() const { return d.clock ? d.clock() : hub::now_ms(); }
  hub::Hub& hub() const { return *d.hub; }
  trading::Engine& engine() const { return *d.engine; }
  broker::Router& router() const { return *d.router; }
};
using CtxPtr = std::shared_ptr<Ctx>;

// A body's text field: null and absent are empty.
std::string field(const json& body, const char* key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  return it == body.end() ? "" : text_of(*it);
}

// Hands a body value on with its JSON type intact, where field() would turn it into text. Absent
// and null both become null, so callers cannot tell them apart.
json value_of(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? json(nullptr) : *it;
}

// The truth of a JSON value as a page means it: false, null, 0, "" and empty
// containers are false.
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

bool is_nt(const std::string& route) { return route == broker::ROUTE_NT; }

// A paper answer, tagged: the paper route is never live.
json sim(json answer) { return with_route(std::move(answer), broker::ROUTE_SIM, false); }

// The same tag for the answers the engine writes as text: the members with_route
// adds to a paper answer (it carries none of them itself), each led by a comma.
const std::string& sim_tail() {
  // Built once from a real tagged answer, so the text and JSON forms cannot drift apart. The
  // substr drops the outer braces: {"a":1} has 7 characters, and the 5 from index 1 leave "a":1.
  static const std::string tail = [] {
    const std::string members = json_out::compact(sim(json::object()));  // {"route":...}
    return "," + members.substr(1, members.size() - 2);
  }();
  return tail;
}

// The body is already finished JSON, so it goes out as it is under the JSON content type, without
// being parsed and written again.
Response sim_text(std::string body) { return Response::text(std::move(body), 200, "application/json"); }

// ---- acting routes ------------------------------------------------------------------------

Task<Response> order_route(CtxPtr c, Request& req) {
  const json& b = req.json_body;
  // Read once, so that the book update, the choice of route and the order itself are all judged at
  // the same moment.
  const int64_t now = c->now();
  const std::string account = field(b, "account");
  const std::string broker = field(b, "broker");
  trading::SubmitArgs a;
  // Besides resolving the name, this feeds the newest prints to the paper engine, so the order
  // meets an up-to-date book.
  a.symbol = trade_symbol(c->hub(), c->engine(), field(b, "symbol"), now);
  a.side = value_of(b, "side");
  a.type = value_of(b, "type");
  a.qty = value_of(b, "qty");
  a.price = value_of(b, "price");
  a.stop_price = value_of(b, "stopPrice");
  a.stop_loss = value_of(b, "stopLoss");
  a.take_profit = value_of(b, "takeProfit");
  a.oco = field(b, "oco");
  a.trail_ticks = body_ticks(b, "trailTicks", "trail_ticks");
  a.be_trigger_ticks = body_ticks(b, "beTriggerTicks", "be_trigger_ticks");
  a.be_offset_ticks = body_ticks(b, "beOffsetTicks", "be_offset_ticks");
  a.broker = broker;
  a.account = account;
  a.now = now;
  broker::Router& r = c->router();
  // The broker and account in the body decide the route. The bridge branch copies the fields into
  // the router's own request type and leaves the paper engine out of it.
  if (is_nt(r.route_for(broker, account))) {
    broker::OrderRequest o;
    o.symbol = a.symbol;
    o.side = a.side;
    o.type = a.type;
    o.qty = a.qty;
    o.price = a.price;
    o.stop_price = a.stop_price;
    o.stop_loss = a.stop_loss;
    o.take_profit = a.take_profit;
    o.oco = "";  // an OCO name never reaches the bridge
    o.tif = value_of(b, "tif");
    o.trail_ticks = a.trail_ticks;
    o.be_trigger_ticks = a.be_trigger_ticks;
    o.be_offset_ticks = a.be_offset_ticks;
    o.broker = broker;
    o.account = account;
    o.label = field(b, "label");
    // Trimmed and lowercased for the comparison only, so " Bid " counts as bid while a.type keeps
    // what the page sent.
    const std::string kind = pyfmt::lower_ascii(pyfmt::strip(text_of(a.type)));
    if (kind == "bid" || kind == "ask") {
      // A bid or ask order becomes a limit order at the quoted level, replacing any price in the
      // body; origin keeps the word that was asked for. With no usable quote the route answers
      // here, before anything is submitted.
      QuotePrice q = nt_price_type(c->hub(), a.symbol, kind, quote_stale_ms(c->d.settings), now);
      if (!q.error.empty())
        co_return Response::json(json{{"ok", false}, {"reason", broker::R_INPUT}, {"error", q.error},
                                      {"route", broker::ROUTE_NT}, {"account", account}});
      o.type = "limit";
      o.price = q.level;
      o.origin = kind;
    }
    // The protection for the bridge comes from separate nt fields of the body; they are passed on
    // as raw values, null when absent.
    o.protect = json{{"sl", value_of(b, "ntSl")},
                     {"tp", value_of(b, "ntTp")},
                     {"trail", value_of(b, "ntTrail")},
                     {"be", value_of(b, "ntBeTrigger")},
                     {"be_offset", value_of(b, "ntBeOffset")}};
    o.now = now;
    auto pending = r.submit(std::move(o));
    json answer = co_await std::move(pending);
    co_return Response::json(answer);
  }
  // The order is headed for paper, but the router may still refuse it for this account. The
  // refusal is then the answer and the engine never sees the order.
  if (auto refused = r.refuse_wrong_route(broker, account, a.symbol, now))
    co_return Response::json(with_route(*refused, broker::ROUTE_SIM));
  co_return sim_text(c->engine().submit_text(a, sim_tail()));
}

Response accounts_route(const CtxPtr& c, Request&) { return Response::json(c->router().block(c->now())); }

Response select_route(const CtxPtr& c, Request& req) {
  const json& b = req.json_body;
  return Response::json(c->router().select(value_of(b, "route"), field(b, "broker"), field(b, "account"), c->now()));
}

Response arm_route(const CtxPtr& c, Request& req) {
  const json& b = req.json_body;
  const int64_t now = c->now();
  json out = c->router().arm(field(b, "account"), field(b, "confirm"), now);
  // Taken after arm() and with the same time, so the page gets the routing state that results from
  // this request.
  out["routing"] = c->router().block(now);
  return Response::json(out);
}

Response disarm_route(const CtxPtr& c, Request&) {
  const int64_t now = c->now();
  json out = c->router().disarm(now);
  out["routing"] = c->router().block(now);
  return Response::json(out);
}

// A read, yet it also moves the paper engine on: trade_symbol feeds it the newest prints before
// the state is taken.
Response state_route(const CtxPtr& c, Request& req) {
  const int64_t now = c->now();
  const std::string symbol = trade_symbol(c->hub(), c->engine(), req.query.str_or("symbol", ""), now);
  const std::string broker = req.query.str_or("broker", "");
  const std::string account = req.query.str_or("account", "");
  broker::Router& r = c->router();
  if (is_nt(r.route_for(broker, account))) {
    json out = r.state(symbol, broker, account, now);
    const std::string named = pyfmt::strip(account);
    // With an account named, the capabilities are asked for that account; a blank name gets the
    // router's general ones.
    out["capabilities"] = named.empty() ? r.capabilities() : r.capabilities(named);
    if (c->d.protect_block) out["protect"] = c->d.protect_block();
    return Response::json(out);
  }
  return Response::json(sim(c->engine().state(symbol, broker, account, now)));
}

Task<Response> cancel_route(CtxPtr c, Request& req) {
  const json& b = req.json_body;
  const int64_t now = c->now();
  const std::string id = pyfmt::strip(field(b, "id"));
  const std::string broker = field(b, "broker");
  const std::string account = field(b, "account");
  const std::string symbol = trade_symbol(c->hub(), c->engine(), field(b, "symbol"), now);
  broker::Router& r = c->router();
  // Getting out is always allowed: an order the router knows, or risk it holds
  // on the account, goes to the router whatever the route in force.
  const bool routed = id.empty() ? is_nt(r.route_for(broker, account)) || r.owns_account(account) : r.find(id) != nullptr;
  if (routed) {
    auto pending = r.cancel(symbol, id, broker, account, now);
    json answer = co_await std::move(pending);
    co_return Response::json(answer);
  }
  co_return sim_text(c->engine().cancel_text(symbol, id, broker, account, now, sim_tail()));
}

// Copies the dependencies into the form the drag functions take. Registration does not require the
// protector, the settings or the clock, so these may be empty.
DragDeps drag_deps(const Ctx& c) {
  return DragDeps{c.d.hub, c.d.engine, c.d.router, c.d.protector, c.d.settings, c.d.clock};
}

// Looks for the order in the router first, then in the paper engine. The prices and quantity are
// passed on as raw JSON values, null when the page left them out.
Task<Response> modify_route(CtxPtr c, Request& req) {
  const json& b = req.json_body;
  const int64_t now = c->now();
  const std::string id = pyfmt::strip(field(b, "id"));
  if (const broker::RoutedOrder* routed = c->router().find(id)) {
    auto pending = modify_routed(drag_deps(*c), routed->ref, id, value_of(b, "price"), value_of(b, "stopPrice"),
                                 value_of(b, "qty"));
    co_return Response::json(co_await std::move(pending));
  }
  auto [acct, order] = c->engine().find_order(id);
  if (order) {
    // Bring the book up to date on the order's contract first, so that the drag
    // is judged against the newest prints.
    trade_symbol(c->hub(), c->engine(), order->symbol, now);
    DragDeps d = drag_deps(*c);
    co_return Response::json(
        modify_paper(d, acct, order, id, value_of(b, "price"), value_of(b, "stopPrice"), value_of(b, "qty")));
  }
  // Neither side found the id, so the engine's own modify words the answer.
  json r = c->engine().modify(id, value_of(b, "price"), value_of(b, "stopPrice"), value_of(b, "qty"), now);
  co_return Response::json(sim(std::move(r)));
}

Task<Response> protect_order_route(CtxPtr c, Request& req) {
  const json& b = req.json_body;
  // Resolving the contract also feeds the paper book, so the protection is worked out after the
  // newest prints are in. Broker and account are handed on unjudged; no route is chosen here.
  const std::string symbol = trade_symbol(c->hub(), c->engine(), field(b, "symbol"), c->now());
  auto pending = protect_order(drag_deps(*c), field(b, "broker"), field(b, "account"), symbol,
                               json(pyfmt::strip(field(b, "kind"))), value_of(b, "price"), value_of(b, "qty"), false);
  co_return Response::json(protect_counts(co_await std::move(pending)));
}

Task<Response> flatten_route(CtxPtr c, Request& req) {
  const json& b = req.json_body;
  const int64_t now = c->now();
  const std::string broker = field(b, "broker");
  const std::string account = field(b, "account");
  const std::string symbol = trade_symbol(c->hub(), c->engine(), field(b, "symbol"), now);
  broker::Router& r = c->router();
  // Risk the router holds on the account is enough to send the flatten there, even if the route in
  // force has since gone back to paper.
  if (is_nt(r.route_for(broker, account)) || r.owns_account(account)) {
    auto pending = r.flatten(symbol, broker, account, now);
    json answer = co_await std::move(pending);
    co_return Response::json(answer);
  }
  co_return Response::json(sim(c->engine().flatten(symbol, broker, account, now)));
}

// The bridge part of a stop that serves every account at risk: whenever a bridge
// is connected or the router still holds risk somewhere.
bool bridge_panic_due(broker::Router& r) { return r.connected() || !r.panic_accounts().empty(); }

namespace {

constexpr const char* NO_BRIDGE_ACCOUNT = "no bridge account known - nothing was sent";

// The router's part of a stop that names no bridge account. A bridge that is
// connected only for market data knows no account and holds no risk: its
// refusal for want of an account is nothing to do, not a failed stop.
Task<json> bridge_panic(broker::Router& r, bool flatten, int64_t now) {
  // Read before the wait, because accounts may become known while the panic is under way and the
  // answer must be judged by what was known when it was sent.
  const bool nothing_known = r.accounts().empty() && r.panic_accounts().empty();
  auto pending = r.panic("", flatten, now);
  json bridge = co_await std::move(pending);
  // All three must hold: no account known beforehand, a refusal, and the missing account as its
  // reason. Any other failure stays a failure, and so does this refusal once an account is known.
  if (nothing_known && !bridge.value("ok", false) && bridge.value("reason", std::string()) == broker::R_ACCOUNT) {
    bridge["ok"] = true;
    bridge["error"] = "";
    bridge.erase("reason");
    bridge["note"] = NO_BRIDGE_ACCOUNT;
  }
  co_return bridge;
}

}  // namespace

// The stop has three paths. A name that is neither routed to the bridge nor holding risk there is
// treated as paper first, a bridge account goes to the router alone, and no name stops everything.
// Each path ends with the routing state after the stop.
Task<Response> panic_route(CtxPtr c, Request& req) {
  const json& b = req.json_body;
  const int64_t now = c->now();
  const std::string name = pyfmt::strip(field(b, "account"));
  // Taken by truth and not by type: true, 1 and "yes" ask for a flatten; false, 0, an empty text
  // and a missing field do not.
  const bool flat = truthy(value_of(b, "flatten"));
  broker::Router& r = c->router();
  json out;
  if (!name.empty() && !is_nt(r.route_for("", name)) && !r.owns_account(name)) {
    // Must be read before disarm(), or the answer could no longer say whether anything was armed.
    const bool was_armed = r.armed(now).has_value();
    r.disarm(now);
    // The route in force says paper, but the name is one of the router's accounts, so the stop
    // belongs to the router and not to the paper engine.
    if (r.accounts().count(name)) {
      auto pending = r.panic(name, flat, now);
      out = co_await std::move(pending);
    } else {
      out = c->engine().panic(name, flat, now);
      // A stop on a paper account also stops the bridge side, across all its accounts, when a
      // bridge is connected or risk is still held there.
      if (bridge_panic_due(r)) {
        auto pending = bridge_panic(r, flat, now);
        json bridge = co_await std::move(pending);
        // One answer covers both sides: 2 orders cancelled on paper and 3 on the bridge give 5,
        // and a flatten on either side sets flattened.
        out["cancelled"] = out.value("cancelled", int64_t{0}) + bridge.value("cancelled", int64_t{0});
        out["flattened"] = out.value("flattened", false) || bridge.value("flattened", false);
        // A failed bridge stop fails the whole answer even if paper went well. Its error takes the
        // place of the paper one, with a fixed text when the bridge gave none.
        if (!bridge.value("ok", false)) {
          out["ok"] = false;
          const std::string err = bridge.value("error", std::string());
          out["error"] = err.empty() ? std::string("bridge panic failed") : err;
          out["reason"] = bridge.value("reason", std::string());
        }
        // The note means there was nothing to do on the bridge, so it stands in for the full
        // bridge answer.
        if (bridge.contains("note"))
          out["bridge"] = bridge["note"];
        else
          out["bridge"] = std::move(bridge);
      }
    }
    // Written last, so on this path it reports the state before the request, whatever the called
    // stop put there.
    out["disarmed"] = was_armed;
  } else if (!name.empty()) {
    auto pending = r.panic(name, flat, now);
    out = co_await std::move(pending);
  } else {
    auto pending = panic_everything(c->engine(), r, flat, now);
    out = co_await std::move(pending);
  }
  out["routing"] = r.block(now);
  co_return Response::json(out);
}

// ---- fill journal ---------------------------------------------------------------------------

std::string resolved_contract(Ctx& c, const std::string& symbol) {
  // Gives the hub's name for the contract, or the text unchanged when it is blank or unknown.
  // Unlike trade_symbol it leaves the engine alone, since reading the journal needs no fresh book.
  const std::string s = pyfmt::strip(symbol);
  if (s.empty()) return symbol;
  auto st = c.hub().resolve(s);
  return st ? st->symbol : symbol;
}

Task<Response> fills_route(CtxPtr c, Request& req) {
  const int64_t limit = req.query.int_or("limit", 100);
  const int64_t since = req.query.int_or("since", 0);
  const std::string account = req.query.str_or("account", "");
  const std::string contract = resolved_contract(*c, req.query.str_or("symbol", ""));
  store::Store* store = c->d.store;
  // The contract is resolved on the event loop before this point; the worker gets copies and
  // touches only the store.
  auto job = [store, limit, account, contract, since] { return store->recent_fills(limit, account, contract, since); };
  std::vector<json> rows = co_await app::on_worker(*c->d.pool, job);
  json out = json::object();
  out["fills"] = json::array();
  for (auto& r : rows) out["fills"].push_back(std::move(r));
  out["count"] = rows.size();
  co_return Response::json(out);
}

// Reads the fills on a worker, then does the rest back on the event loop: filter by kind, tag and
// sum the fills, pair them into rounds, and add to each round how far the price ran for and
// against it.
Task<Response> history_route(CtxPtr c, Request& req) {
  const int64_t limit = req.query.int_or("limit", 500);
  const int64_t since = req.query.int_or("since", 0);
  const std::string account = req.query.str_or("account", "");
  const std::string kind = pyfmt::lower_ascii(pyfmt::strip(req.query.str_or("kind", "")));
  const std::string contract = resolved_contract(*c, req.query.str_or("symbol", ""));
  // Keeps the budget between 1 and 2000: a limit of 0 gives 1, and 5000 gives 2000. The limit
  // itself is passed along unclamped beside it.
  const int64_t budget = std::clamp<int64_t>(limit, 1, 2000);

  // Worked out here because it reads the engine, which belongs to the event loop; the job captures
  // the finished set.
  const std::set<std::string> names = account_names(c->engine(), account);
  store::Store* store = c->d.store;
  auto job = [store, limit, budget, account, contract, since, names]() {
    trading::NamedFills got = trading::fills_of_names(*store, names, account, contract, since, limit, budget);
    return std::pair<std::vector<json>, bool>(std::move(got.rows), got.cut);
  };
  auto [rows, cut] = co_await app::on_worker(*c->d.pool, job);

  const auto paper = paper_account_keys(c->engine());
  auto kind_of = [&](const json& row) {
    return account_kind(row.value("account", std::string()), paper, c->router());
  };
  // An unknown or empty kind filters nothing. The filter works on rows already read, so the answer
  // can hold fewer fills than the limit.
  if (kind == "paper" || kind == "sim" || kind == "live" || kind == "replay")
    std::erase_if(rows, [&](const json& r) { return kind_of(r) != kind; });

  auto fh = trading::fills_history(rows);
  json fills = json::array();
  for (auto& r : fh.rows) {
    const std::string k = kind_of(r);
    // Paper fills are tagged with the paper route, and sim, replay and live ones with the bridge
    // route. Only the kind live sets the live flag.
    r["route"] = k == "paper" ? broker::ROUTE_SIM : broker::ROUTE_NT;
    r["live"] = k == "live";
    fills.push_back(std::move(r));
  }
  std::vector<json> round_rows = rows;
  // A cut read can begin in the middle of a position, which would pair the wrong fills. Only the
  // rounds use the adjusted rows; the fill list above keeps them all.
  if (cut) {
    try {
      const broker::Router& router = c->router();
      // Answers what the router knows of a position, or nothing when it does not know; the lookup
      // refers to the router and is used only inside this block.
      trading::LiveLookup live = [&router](const std::string& a, const std::string& s) {
        return nt_live_qty(router, a, s);
      };
      round_rows = trading::flat_start_rows(rows, live).first;
    } catch (const std::exception&) {
      // If the adjustment fails, the rounds are built from all rows, so the page still gets a
      // history.
      round_rows = rows;
    }
  }
  auto tr = trading::trade_rounds(round_rows);
  json rounds = json::array();
  for (auto& r : tr.rounds) {
    const std::string k = account_kind(r["account"].get<std::string>(), paper, c->router());
    r["kind"] = k;
    r["live"] = k == "live";
    auto [best, worst] = round_excursions(c->hub(), r["symbol"].get<std::string>(), r["side"].get<std::string>(),
                                          r["qty"].get<int64_t>(), r["entryTs"].get<int64_t>(),
                                          r["exitTs"].get<int64_t>(), r["entryPx"].get<double>());
    r["maxProfit"] = best;
    r["maxDrawdown"] = worst;
    rounds.push_back(std::move(r));
  }
  // Overwrites the commission in the round summary with the one from the fills, so both summaries
  // show the same figure even when the rounds cover fewer rows.
  tr.summary["commission"] = fh.summary["commission"];
  json out = json::object();
  out["ok"] = true;
  out["fills"] = std::move(fills);
  out["summary"] = fh.summary;
  out["rounds"] = std::move(rounds);
  out["roundSummary"] = tr.summary;
  co_return Response::json(out);
}

Task<Response> reload_route(CtxPtr c, Request& req) {
  const json& b = req.json_body;
  // Left empty for a missing or null days, so the reload function can tell "not given" from a
  // value such as 0.
  std::optional<json> days;
  json d = value_of(b, "days");
  if (!d.is_null()) days = d;
  auto pending = c->d.history_reload(field(b, "symbol"), days);
  json answer = co_await std::move(pending);
  co_return Response::json(answer);
}

}  // namespace

// ---- shared functions -------------------------------------------------------------------------

json with_route(json answer, const std::string& route, bool live) {
  // Only fills gaps: a route or live member already in the answer wins, and an answer that is not
  // an object passes through untouched. On the paper route live is false even if the caller passes
  // true.
  if (!answer.is_object()) return answer;
  if (!answer.contains("route")) answer["route"] = route;
  if (!answer.contains("live")) answer["live"] = route == broker::ROUTE_SIM ? false : live;
  return answer;
}

Task<json> panic_everything(trading::Engine& engine, broker::Router& r, bool flatten, int64_t now) {
  // The paper side is stopped before the first wait, so a slow bridge cannot delay it.
  json paper = engine.panic("", flatten, now);
  json out;
  if (bridge_panic_due(r)) {
    auto pending = bridge_panic(r, flatten, now);
    out = co_await std::move(pending);
    // Moved under "bridge", the same member the named paper stop uses for it.
    if (out.contains("note")) {
      out["bridge"] = out["note"];
      out.erase("note");
    }
  } else {
    // No bridge to stop, but live trading is still disarmed. The object gets the members the merge
    // below reads, with ok true so that the paper result alone decides.
    const bool was_armed = r.armed(now).has_value();
    r.disarm(now);
    out = json::object();
    out["ok"] = true;
    out["cancelled"] = 0;
    out["flattened"] = false;
    out["disarmed"] = was_armed;
    out["error"] = "";
  }
  // Both parts must be ok, the counts add up, the errors join.
  out["ok"] = out.value("ok", false) && paper.value("ok", false);
  out["cancelled"] = out.value("cancelled", int64_t{0}) + paper.value("cancelled", int64_t{0});
  out["flattened"] = out.value("flattened", false) || paper.value("flattened", false);
  // Joins what is there: "a" and "b" give "a; b", and a single error stands without a separator.
  // The bridge error comes first.
  std::string error;
  for (const std::string& e : {out.value("error", std::string()), paper.value("error", std::string())})
    if (!e.empty()) error += (error.empty() ? "" : "; ") + e;
  if (!error.empty()) out["error"] = error;
  co_return out;
}

void pump_symbol(trading::Engine& engine, const hub::SymbolState& state, int64_t now) {
  // The view is taken from this snapshot, so the snapshot stays a named local for as long as the
  // view is used.
  auto snap = state.prints();
  auto view = snap.view();
  const hub::Quote& q = state.quote();
  engine.pump(state.symbol, view.t, view.p, trading::Quote{q.bid, q.ask, q.last}, now);
}

// Resolves what the page typed and brings the paper engine up to date on that contract in the same
// step. Blank input gives an empty text, and an unknown name comes back trimmed with no pump,
// leaving the refusal to whoever uses it next.
std::string trade_symbol(hub::Hub& hub, trading::Engine& engine, std::string_view raw, int64_t now) {
  std::string s = pyfmt::strip(raw);
  if (s.empty()) return s;
  auto st = hub.resolve(s);
  if (!st) return s;
  pump_symbol(engine, *st, now);
  return st->symbol;
}

namespace {
// Brings a name into a comparable form: "  es  12-25 " becomes "ES 12-25". A run of blanks only
// sets a flag, and one space is written when the next character arrives.
std::string collapsed_upper(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char ch : pyfmt::upper_ascii(pyfmt::strip(s))) {
    const bool ws = ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
    if (ws) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += ch;
  }
  return out;
}
}  // namespace

// Compares without regard to case or spacing. The emptiness test means that two blank names never
// count as the same contract.
bool same_contract(std::string_view a, std::string_view b) {
  const std::string x = collapsed_upper(a);
  return !x.empty() && x == collapsed_upper(b);
}

// Gives the current quote only for exactly the named contract and only while it is fresh; in every
// other case it returns nothing.
std::optional<json> fresh_book(const hub::Hub& hub, std::string_view name, int64_t now) {
  const std::string s = pyfmt::strip(name);
  auto st = hub.resolve(s);
  // The hub may resolve a name to a differently named contract, whose prices would be wrong for
  // the caller, so the result is compared with the request.
  if (!st || !same_contract(st->symbol, s)) return std::nullopt;
  const hub::Quote q = st->quote();
  if (q.ts <= 0) return std::nullopt;
  int64_t lag = 0;
  try {
    // The lag is allowed for in the age: with now 10,000, a quote at 6,000 and a lag of 3,500, the
    // age is 500 ms. If the lag cannot be had it counts as 0, and the same quote is 4,000 ms old.
    lag = st->feed_lag_ms();
  } catch (const std::exception&) {
    lag = 0;
  }
  if (now - q.ts - lag > QUOTE_FRESH_MS) return std::nullopt;
  json j = json::object();
  j["bid"] = q.bid;
  j["ask"] = q.ask;
  j["last"] = q.last;
  // Shifted by the lag, to 9,500 in the example above, so a reader comparing it with the clock
  // gets the same age as the test did.
  j["ts"] = q.ts + lag;
  return j;
}

// The camel spelling wins unless it is absent or null; only then is the snake one read. A 0 in the
// first is a value and stops the search.
json body_ticks(const json& body, std::string_view camel, std::string_view snake) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(std::string(camel));
  if (it != body.end() && !it->is_null()) return *it;
  auto jt = body.find(std::string(snake));
  return jt != body.end() ? *jt : json(nullptr);
}

// Holds both the name and the key of each paper account, so a journal row is recognised by either.
std::set<std::string> paper_account_keys(const trading::Engine& engine) {
  std::set<std::string> out;
  for (const auto& a : engine.accounts()) {
    out.insert(a.name);
    out.insert(a.key());
  }
  return out;
}

std::string account_kind(const std::string& name, const std::set<std::string>& paper_keys,
                         const broker::Router& router) {
  // The order decides overlaps: a paper account called "Playback1" is paper, while the same name
  // outside the paper set is replay. A name that matches nothing counts as live.
  if (paper_keys.count(name)) return "paper";
  if (pyfmt::lower_ascii(name).starts_with("playback")) return "replay";
  if (router.is_sim(name)) return "sim";
  return "live";
}

// An empty result means the position is unknown, which is not the same as 0, a known flat
// position. A lookup that throws also counts as unknown.
std::optional<int64_t> nt_live_qty(const broker::Router& router, const std::string& account,
                                   const std::string& contract) {
  try {
    if (!router.position_known(account, contract)) return std::nullopt;
    return router.position_qty(account, contract);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Works out the most a round was ahead and behind, in money. For a long of 2 from 100 with prints
// between 98 and 103 and a point value of 50, this gives 300 and -200; a short over the same
// prints gives 200 and -300.
std::pair<json, json> round_excursions(const hub::Hub& hub, const std::string& contract, const std::string& side,
                                       int64_t qty, int64_t entry_ts, int64_t exit_ts, double entry_px) {
  // Nulls say that the figures are not known, which a 0 would hide. They are returned without a
  // hub state, a contract spec, a positive entry price or prints in the time span.
  const std::pair<json, json> none{nullptr, nullptr};
  auto st = hub.find(contract);
  const auto* spec = trading::spec_for(contract);
  if (!st || !spec || !(entry_px > 0)) return none;
  auto snap = st->prints();
  auto v = snap.view();
  // Both ends are included: prints stamped exactly at the entry or the exit count. The search
  // relies on times in ascending order, and an exit before the entry gives an empty range.
  auto lo = std::lower_bound(v.t.begin(), v.t.end(), entry_ts);
  auto hi = std::upper_bound(v.t.begin(), v.t.end(), exit_ts);
  if (lo >= hi) return none;
  const size_t from = static_cast<size_t>(lo - v.t.begin()), to = static_cast<size_t>(hi - v.t.begin());
  double best = v.p[from], worst = v.p[from];
  for (size_t i = from; i < to; ++i) {
    best = std::max(best, v.p[i]);
    worst = std::min(worst, v.p[i]);
  }
  const bool is_long = side == "long";
  const double favourable = is_long ? best - entry_px : entry_px - worst;
  const double adverse = is_long ? entry_px - worst : best - entry_px;
  const double scale = static_cast<double>(qty) * spec->point_value;
  // A price that never went the round's way would make this negative, so it is held at 0: the best
  // result is never shown as a loss.
  const double profit = pyfmt::round_to(std::max(favourable, 0.0) * scale, 2);
  // + 0.0 keeps a drawdown of nothing from reading as -0.0.
  const double drawdown = pyfmt::round_to(-std::max(adverse, 0.0) * scale, 2) + 0.0;
  return {profit, drawdown};
}

std::set<std::string> account_names(const trading::Engine& engine, std::string_view account) {
  // A blank account means no filter by name, so the set is empty; a failed lookup gives the same.
  if (pyfmt::strip(account).empty()) return {};
  try {
    return journal_keys(engine, account).names;
  } catch (const std::exception&) {
    return {};
  }
}

// Collects the names under which one account's fills may be stored. A match by name or key with a
// paper account adds both of its forms; an account the engine does not know keeps just what was
// passed in.
JournalKeys journal_keys(const trading::Engine& engine, std::string_view account, std::string_view account_key) {
  JournalKeys k;
  k.name = pyfmt::strip(account);
  const std::string key = pyfmt::strip(account_key);
  // Without a separate key, the account name serves as the key.
  k.key = key.empty() ? k.name : key;
  if (!k.name.empty()) k.names.insert(k.name);
  if (!key.empty()) k.names.insert(key);
  for (const auto& a : engine.accounts()) {
    if (k.names.count(a.name) || k.names.count(a.key())) {
      k.names.insert(a.name);
      k.names.insert(a.key());
    }
  }
  return k;
}

// The age limit for a quote, never under a second: a setting of 0 or no settings at all gives
// 5000, 300 is raised to 1000, and 8000 stays.
int64_t quote_stale_ms(const config::Settings* settings) {
  int64_t v = settings ? settings->integer("nt_quote_stale_ms", 5000) : 5000;
  if (v == 0) v = 5000;
  return std::max<int64_t>(v, 1000);
}

// Returns either a level with an empty error or a level of 0 with the reason, so callers test the
// error first. A kind other than "bid" is read as ask.
QuotePrice nt_price_type(const hub::Hub& hub, const std::string& contract, const std::string& kind,
                         int64_t stale_ms, int64_t now) {
  const std::string side = kind == "bid" ? "bid" : "ask";
  double level = 0.0;
  double age_ms = static_cast<double>(now);
  if (auto st = hub.find(contract)) {
    const hub::Quote q = st->quote();
    level = side == "bid" ? q.bid : q.ask;
    age_ms = static_cast<double>(now - q.ts);
  }
  const std::string upper = pyfmt::upper_ascii(kind);
  // Catches a missing contract, whose level is still 0, as well as a zero, negative, infinite or
  // NaN quote.
  if (!std::isfinite(level) || !(level > 0))
    return {0.0, "no " + side + " quoted for " + (contract.empty() ? std::string("?") : contract) + " - a " + upper +
                     " order needs the current level"};
  // A quote exactly at the limit still passes. With a limit of 5000, one of 6200 ms is refused and
  // the text says 6.2s old.
  if (age_ms > static_cast<double>(stale_ms)) {
    char secs[64];
    std::snprintf(secs, sizeof secs, "%.1f", age_ms / 1000.0);
    return {0.0, "the " + side + " for " + contract + " is " + secs + "s old - too stale to place a " + upper +
                     " order on it"};
  }
  return {level, ""};
}

// ---- registration -----------------------------------------------------------------------------

void register_trade_routes(http::Router& router, TradeRouteDeps deps) {
  // Refused at start-up, so the handlers need no null checks for these. The clock, settings,
  // protector and protect_block are optional, and the code above tests for them or has a fallback
  // where it uses them itself.
  if (!deps.hub || !deps.engine || !deps.router || !deps.store || !deps.pool || !deps.own_page || !deps.history_reload)
    throw std::invalid_argument(
        "register_trade_routes needs hub, engine, router, store, pool, own_page and history_reload");
  // Each handler holds a share of the context, and the coroutine routes take their own copy, so it
  // stays alive while one of them is waiting.
  auto c = std::make_shared<Ctx>();
  c->d = std::move(deps);
  auto check = c->d.own_page;
  router.get("/api/trade/accounts", [c](Request& req) { return accounts_route(c, req); }).check_first(check);
  router.post("/api/trade/route", [c](Request& req) { return select_route(c, req); }).check_first(check).json_object();
  router.post("/api/trade/arm", [c](Request& req) { return arm_route(c, req); }).check_first(check).json_object();
  // The body may be left out here, as disarm_route reads nothing from it.
  router.post("/api/trade/disarm", [c](Request& req) { return disarm_route(c, req); })
      .check_first(check)
      .json_object_optional();
  router.get("/api/trade/state", [c](Request& req) { return state_route(c, req); }).check_first(check);
  router.post("/api/trade/order", http::Handler([c](Request& req) { return order_route(c, req); }))
      .check_first(check)
      .json_object();
  router.post("/api/trade/cancel", http::Handler([c](Request& req) { return cancel_route(c, req); }))
      .check_first(check)
      .json_object();
  router.post("/api/trade/modify", http::Handler([c](Request& req) { return modify_route(c, req); }))
      .check_first(check)
      .json_object();
  router.post("/api/trade/protect-order", http::Handler([c](Request& req) { return protect_order_route(c, req); }))
      .check_first(check)
      .json_object();
  router.post("/api/trade/flatten", http::Handler([c](Request& req) { return flatten_route(c, req); }))
      .check_first(check)
      .json_object();
  // An empty body is accepted and means the widest stop: with no account named, panic_route stops
  // everything, without flattening.
  router.post("/api/trade/panic", http::Handler([c](Request& req) { return panic_route(c, req); }))
      .check_first(check)
      .json_object_optional();
  router.get("/api/trade/fills", http::Handler([c](Request& req) { return fills_route(c, req); })).check_first(check);
  router.get("/api/trade/history", http::Handler([c](Request& req) { return history_route(c, req); }))
      .check_first(check);
  router.post("/api/history/reload", http::Handler([c](Request& req) { return reload_route(c, req); }))
      .check_first(check)
      .json_object_optional();
}

}  // namespace qzv::routes_trade
