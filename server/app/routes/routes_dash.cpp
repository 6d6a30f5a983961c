// The dashboard routes. Everything runs on the event loop; the fill journal is
// read and paired, and the workbook built, on a worker.
#include "app/routes/routes_dash.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "app/routes/routes_shell.hpp"
#include "app/routes/routes_trade.hpp"
#include "app/tasks.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::routes_dash {

using http::HttpError;
using http::Request;
using http::Response;
using http::Task;
using trading::text_of;

namespace {

// One instance is shared by all the routes: each handler lambda holds a CtxPtr, so the
// dependencies live as long as any handler does. The coroutine handlers take the pointer by value,
// which keeps a copy in their own frame while they are suspended.
struct Ctx {
  DashRouteDeps d;
  // The injected clock is optional; without one the hub's clock is used. Handlers read time
  // through this method, so replacing the clock shifts them together.
  int64_t now() const { return d.clock ? d.clock() : hub::now_ms(); }
};
using CtxPtr = std::shared_ptr<Ctx>;

// Gives null both for a body that is not an object and for a key that is absent, so a handler can
// read a field without first checking that a body was sent.
json value_of(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? json(nullptr) : *it;
}

// ---- status ---------------------------------------------------------------------------------

json speed_list(const Ctx& c, int64_t now) {
  struct Row {
    double rate;
    json row;
  };
  std::vector<Row> rows;
  for (const hub::StatePtr& st : c.d.hub->states()) {
    if (!st) continue;
    // The row count and the rate come from this one snapshot, so both describe the same prints. A
    // symbol without prints gets no row.
    auto snap = st->prints();
    const auto view = snap.view();
    if (view.empty()) continue;
    // The rate may be measured against a clock of the symbol's own, while ageMs below is measured
    // against now.
    const int64_t clock = c.d.print_clock ? c.d.print_clock(*st, now) : now;
    const double rate = dashboard::print_rate(view.t, clock);
    const int64_t last = st->last_update();
    json r = json::object();
    r["symbol"] = st->symbol;
    r["perSec"] = rate;
    r["ticks"] = static_cast<int64_t>(view.size());
    r["last"] = last;
    // A last update of 0 means there was none and reports age 0. A stamp ahead of the clock is
    // held at 0 too: last 1005 with now 1000 would otherwise give -5.
    r["ageMs"] = last ? std::max<int64_t>(0, now - last) : 0;
    rows.push_back({rate, std::move(r)});
  }
  // Fastest first; the stable sort leaves symbols of equal rate in the hub's order. The cut to
  // SPEED_MAX has to come after it, or fast symbols late in the hub's list would be lost.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.rate > b.rate; });
  json out = json::array();
  for (size_t i = 0; i < rows.size() && i < dashboard::SPEED_MAX; ++i) out.push_back(std::move(rows[i].row));
  return out;
}

// Collects the feed, crypto and router states into connection rows, then derives the overall state
// and the warnings from those same rows, so the three parts of the answer cannot disagree. Speed,
// clients and open windows are added beside them.
Response status_route(const CtxPtr& c, Request&) {
  const int64_t now = c->now();
  const json status = c->d.hub->status();
  // The contains test is required: status is const, and operator[] on a const json has no defined
  // result for a missing key.
  const json& feed = status.contains("feed") ? status["feed"] : c->d.hub->feed;
  json crypto = json::object();
  try {
    if (c->d.crypto_block) crypto = c->d.crypto_block();
  } catch (const std::exception&) {
    crypto = json::object();  // a missing crypto block counts as empty
  }
  const std::optional<dashboard::Calendar> calendar = c->d.calendar ? c->d.calendar() : std::nullopt;
  const json rows =
      dashboard::connections(feed, crypto, c->d.router->status_block(now), *c->d.settings, now, calendar);
  json out = json::object();
  out["ts"] = now;
  out["state"] = dashboard::worst_state(rows);
  out["connections"] = rows;
  out["warnings"] = dashboard::warnings(rows);
  out["speed"] = speed_list(*c, now);
  // json::value throws when called on something other than an object, hence the is_object test.
  // The default is passed as json so that a value of any type comes back and is checked on the
  // next line; a fraction is truncated, 12.7 becoming 12.
  const json skew = feed.is_object() ? feed.value("clockSkewMs", json(0)) : json(0);
  out["clockSkewMs"] = skew.is_number() ? static_cast<int64_t>(skew.get<double>()) : int64_t{0};
  const json stamp = feed.is_object() ? feed.value("stampShort", json("")) : json("");
  out["stampShort"] = stamp.is_string() ? stamp : json("");
  out["clients"] = c->d.clients ? c->d.clients() : 0;
  out["version"] = c->d.version;
  out["serverStarted"] = c->d.server_started_ms;
  out["closing"] = c->d.shell->closing();
  json windows = json::array();
  for (const app::WindowRow& w : c->d.shell->open_windows(now)) windows.push_back(w.to_json());
  out["openWindows"] = std::move(windows);
  return Response::json(out);
}

// ---- active test ----------------------------------------------------------------------------

json test_answer(bool ok, const std::string& key, int64_t ms, std::string message) {
  return json{{"ok", ok}, {"key", key}, {"ms", ms}, {"message", std::move(message)}};
}

// Crypto is answered straight from its status block, with 0 ms and no message sent. For a platform
// bridge the test asks for the accounts and then watches the router's accounts timestamp: a change
// counts as the answer. A link that is down, cannot route or stays silent is a normal reply with a
// message; only an unknown key is an HTTP error.
Task<Response> test_route(CtxPtr c, Request& req) {
  const std::string key = pyfmt::strip(text_of(value_of(req.json_body, "key")));
  static const std::map<std::string, std::string> LABELS = {
      {"nt8", "NinjaTrader"}, {"mt5", "MetaTrader 5"}, {"atas", "ATAS"}};
  if (key == "crypto") {
    json block = c->d.crypto_block ? c->d.crypto_block() : json::object();
    const bool connected = block.is_object() && block.value("connected", false);
    const std::string msg = block.is_object() && block.contains("message") && block["message"].is_string()
                                ? block["message"].get<std::string>()
                                : std::string();
    co_return Response::json(test_answer(connected, key, 0, msg));
  }
  auto label = LABELS.find(key);
  if (label == LABELS.end()) throw HttpError(400, "unknown connection " + pyfmt::quote(key));
  // The reference stays valid across the suspensions below because LABELS is static.
  const std::string& name = label->second;
  if (!c->d.bridge_connected || !c->d.bridge_connected(key))
    co_return Response::json(test_answer(
        false, key, 0, name + " is not connected - the bridge dials in by itself, start it in the platform"));
  broker::Router& router = *c->d.router;
  if (!router.bridge_can_route())
    co_return Response::json(
        test_answer(true, key, 0, name + " is connected, but this bridge version answers no round trip"));
  // Read before the message goes out. Taken after the send, it could already hold the new stamp,
  // and the loop below would wait for a change that had happened.
  const int64_t before = router.accounts_ts();
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&start] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  auto sending = c->d.bridge_send(key, json{{"cmd", "accounts"}});
  const bool taken = co_await std::move(sending);
  if (!taken) co_return Response::json(test_answer(false, key, 0, "the link did not take the message"));
  // Each sleep hands the event loop back so that other work can run in between. The stamp is
  // looked at only after a full step, so the reported time includes the wait for the next look and
  // is coarser than the true round trip.
  for (int i = 0; i < TEST_STEPS; ++i) {
    co_await app::sleep_for(std::chrono::milliseconds(TEST_STEP_MS));
    if (router.accounts_ts() != before) {
      const int64_t ms = elapsed();
      co_return Response::json(test_answer(true, key, ms, name + " answered in " + std::to_string(ms) + " ms"));
    }
  }
  // The 3 s in the text is a literal and is not computed from TEST_STEPS and TEST_STEP_MS, so it
  // has to be changed along with them.
  co_return Response::json(test_answer(false, key, elapsed(), name + " did not answer within 3 s"));
}

// ---- accounts -------------------------------------------------------------------------------

Response accounts_route(const CtxPtr& c, Request&) {
  // The router's block supplies the list of accounts. Each row kept gains its side and stored
  // settings, and a paper row is then overlaid with the engine's figures for the same account.
  const int64_t now = c->now();
  const json block = c->d.router->block(now);
  json accounts = json::array();
  for (const json& r : block.value("accounts", json::array())) {
    if (!r.is_object()) continue;
    const std::string side = dashboard::account_side(r);
    if (side == "skip") continue;
    // Copied because block is const and the row is about to be extended.
    json row = r;
    const std::string name = row.value("name", std::string());
    row["side"] = side;
    row["settings"] = dashboard::account_settings(*c->d.store, name).to_json();
    if (row.value("paper", false)) {
      const std::string house = row.contains("broker") && row["broker"].is_string() ? row["broker"].get<std::string>()
                                                                                    : std::string();
      if (auto paper = c->d.engine->account_block(house, name); paper && paper->is_object()) {
        // Every key in the engine's block replaces the router's value of the same key, including
        // side and settings if it carries them. The name is put back afterwards, so the row keeps
        // the one its settings were looked up by.
        for (auto it = paper->begin(); it != paper->end(); ++it) row[it.key()] = it.value();
        row["name"] = name;
      }
    }
    accounts.push_back(std::move(row));
  }
  json out = json::object();
  out["accounts"] = std::move(accounts);
  out["route"] = block.value("route", json(""));
  out["armed"] = block.value("armed", json(nullptr));
  out["simCommission"] = c->d.settings->number("sim_commission", 2.5);
  out["simStartBalance"] = c->d.settings->number("sim_start_balance", 100000.0);
  return Response::json(out);
}

// A commission as the limit check reads it: a number, -1 for anything else.
double commission_read(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = pyfmt::strip(v.get<std::string>());
    char* end = nullptr;
    // strtod stops at the first character it cannot use, so the end pointer must reach the end of
    // the text: "2.5" gives 2.5, while "2.5x" stops at the x and falls through to -1, as does an
    // empty string.
    const double d = s.empty() ? 0.0 : std::strtod(s.c_str(), &end);
    if (!s.empty() && end == s.c_str() + s.size()) return d;
  }
  return -1.0;
}

// Checks come before the write, so a refused request changes nothing in the store. The length
// limit counts code points, not bytes, so accented names are not cut short. The reply carries the
// settings as the save returned them, not as they were sent.
Response account_route(const CtxPtr& c, Request& req) {
  const json& b = req.json_body;
  const std::string account = pyfmt::strip(text_of(value_of(b, "account")));
  if (account.empty() || pyfmt::cp_len(account) > dashboard::ACCOUNT_MAX) throw HttpError(400, "account is required");
  if (b.is_object() && b.contains("commission")) {
    const double v = commission_read(b["commission"]);
    // The isinf test is needed besides the upper bound because strtod also reads "-inf", which is
    // not above any maximum.
    if (std::isinf(v) || v > dashboard::COMMISSION_MAX)
      throw HttpError(400, "commission has to be between 0 and 1000");
  }
  dashboard::AccountSettings saved;
  try {
    saved = dashboard::save_account_settings(*c->d.store, account, b.is_object() ? b : json::object());
  } catch (const store::StoreError& e) {
    // A full or unwritable disk: the old settings stay; say so, not a bare 500.
    throw HttpError(503, std::string("the account settings could not be written: ") + e.what());
  }
  return Response::json(json{{"ok", true}, {"settings", saved.to_json()}});
}

// ---- open positions and orders ----------------------------------------------------------------

std::string str_of(const json& obj, const char* key) {
  // A missing or non-text field becomes an empty string, so the sort comparisons below never throw
  // and such rows come first.
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Merges two sources into one list: paper accounts from the engine, bridge accounts from the
// router. Both get the same account fields so that the page can treat them alike; the lists are
// then sorted and totalled.
Response open_route(const CtxPtr& c, Request&) {
  const int64_t now = c->now();
  trading::Engine& engine = *c->d.engine;
  broker::Router& router = *c->d.router;
  json positions = json::array(), orders = json::array();
  // Paper rows carry the engine's key in accountKey, while bridge rows use the account name for
  // both fields.
  auto tag = [](json& j, const std::string& account, const std::string& key, const char* route, bool live,
                const std::string& kind) {
    j["account"] = account;
    j["accountKey"] = key;
    j["route"] = route;
    j["live"] = live;
    j["kind"] = kind;
  };
  for (const trading::Account& a : engine.accounts()) {
    const json st = engine.state("", a.broker, a.name, now);
    // Taken by value, since each row is tagged and then moved into the result. The rows with
    // quantity 0 are flat and left out.
    for (json p : st.value("positions", json::array())) {
      if (!p.is_object() || p.value("qty", int64_t{0}) == 0) continue;
      tag(p, a.name, a.key(), "paper", false, "paper");
      positions.push_back(std::move(p));
    }
    for (json o : st.value("orders", json::array())) {
      if (!o.is_object()) continue;
      tag(o, a.name, a.key(), "paper", false, "paper");
      orders.push_back(std::move(o));
    }
  }
  // Built once and used for positions and orders alike, so an account is classed against the same
  // set in both lists.
  const std::set<std::string> paper = routes_trade::paper_account_keys(engine);
  for (const auto& [account, by_contract] : router.positions()) {
    const std::string kind = routes_trade::account_kind(account, paper, router);
    for (const auto& [contract, rec] : by_contract) {
      // A contract for which the router gives no payload is left out.
      auto p = router.position_payload(account, contract);
      if (!p) continue;
      tag(*p, account, account, broker::ROUTE_NT, router.is_live(account), kind);
      positions.push_back(std::move(*p));
    }
  }
  // Only accountKey and kind are added here; every other field of a routed order is as payload()
  // wrote it.
  for (const broker::RoutedOrder* o : router.open_orders()) {
    json j = o->payload();
    j["accountKey"] = o->account;
    j["kind"] = routes_trade::account_kind(o->account, paper, router);
    orders.push_back(std::move(j));
  }
  std::vector<json> ps(positions.begin(), positions.end()), os(orders.begin(), orders.end());
  std::stable_sort(ps.begin(), ps.end(), [](const json& a, const json& b) {
    return std::pair(str_of(a, "account"), str_of(a, "symbol")) < std::pair(str_of(b, "account"), str_of(b, "symbol"));
  });
  // Within an account the oldest order comes first; one without a created time counts as 0 and
  // leads.
  std::stable_sort(os.begin(), os.end(), [](const json& a, const json& b) {
    const std::string aa = str_of(a, "account"), ba = str_of(b, "account");
    if (aa != ba) return aa < ba;
    return a.value("created", int64_t{0}) < b.value("created", int64_t{0});
  });
  double pnl = 0;
  int64_t contracts = 0;
  for (const json& p : ps) {
    // The conditional yields a temporary, whose life the const reference extends to the end of the
    // loop body.
    const json& v = p.contains("openPnl") ? p["openPnl"] : json(0);
    // One NaN or infinity would spoil the whole sum, so such a value is left out of it.
    if (v.is_number() && std::isfinite(v.get<double>())) pnl += v.get<double>();
    const int64_t q = p.value("qty", int64_t{0});
    // Sizes add up regardless of direction: 2 long and 3 short make 5 contracts, not -1.
    contracts += q < 0 ? -q : q;
  }
  json out = json::object();
  out["ok"] = true;
  out["ts"] = now;
  out["positions"] = json(ps);
  out["orders"] = json(os);
  // Adding 0.0 turns a negative zero into a plain one: a sum of -0.001 rounds to -0.0, which would
  // otherwise be written with its sign.
  out["openPnl"] = pyfmt::round_to(pnl, 2) + 0.0;
  out["contracts"] = contracts;
  return Response::json(out);
}

// ---- trades and the workbook ------------------------------------------------------------------

int64_t days_of(const Request& req) {
  // A value out of range is refused rather than clamped, unlike the limit in trades_route. Without
  // the parameter the window is 30 days.
  const int64_t days = req.query.int_or("days", 30);
  if (days < dashboard::DAYS_MIN || days > dashboard::DAYS_MAX)
    throw HttpError(400, "days has to be between 1 and 3650");
  return days;
}

// The bridge positions as the router knows them now, for the worker's flat-start
// test: the router itself belongs to the loop.
trading::LiveLookup live_snapshot(const broker::Router& router) {
  // Held by shared_ptr so that copies of the lookup share one map. Nothing changes the map after
  // this function returns, so the worker can read it without a lock.
  auto known = std::make_shared<std::map<std::pair<std::string, std::string>, int64_t>>();
  for (const auto& [account, by_contract] : router.positions())
    for (const auto& [contract, rec] : by_contract) (*known)[{pyfmt::strip(account), contract}] = rec.qty;
  // Unknown and flat stay distinct: a contract the router does not hold gives nullopt, one held at
  // quantity 0 gives 0. Account names are stripped here just as they were when stored, or the keys
  // would not match.
  return [known](const std::string& account, const std::string& contract) -> std::optional<int64_t> {
    auto it = known->find({pyfmt::strip(account), contract});
    if (it == known->end()) return std::nullopt;
    return it->second;
  };
}

// Both the trade list and the workbook get their data here. The clock, the router and the engine
// are read before the job is handed over; the job takes copies of the results, and of the objects
// the loop uses it touches only the store.
Task<dashboard::TradesWindow> window_of(CtxPtr c, std::string account, int64_t days) {
  store::Store* store = c->d.store;
  const int64_t now = c->now();
  auto live = live_snapshot(*c->d.router);
  // The account by every name its rows may stand under, as the history finds it.
  const std::set<std::string> names = routes_trade::account_names(*c->d.engine, account);
  auto job = [store, account, days, now, live, names] {
    return dashboard::trades_window(*store, account, days, now, live, names);
  };
  co_return co_await app::on_worker(*c->d.pool, job);
}

Task<Response> trades_route(CtxPtr c, Request& req) {
  const int64_t days = days_of(req);
  // Clamped quietly: a limit of 0 becomes 1 and 9000 becomes 5000. It shortens the list only; the
  // statistics still cover the whole window.
  const int64_t limit = std::clamp<int64_t>(req.query.int_or("limit", 500), 1, 5000);
  // Kept as sent for the echo in the answer; only the lookup uses the stripped form.
  const std::string sent = req.query.str_or("account", "");
  auto pending = window_of(c, pyfmt::strip(sent), days);
  dashboard::TradesWindow w = co_await std::move(pending);
  json trades = json::array();
  // Moving rows out empties the elements but leaves the vector's size alone, so total below still
  // counts all rounds: 1200 rounds with limit 500 give 500 trades and a total of 1200.
  for (size_t i = 0; i < w.rounds.size() && static_cast<int64_t>(i) < limit; ++i) trades.push_back(std::move(w.rounds[i]));
  json out = json::object();
  out["trades"] = std::move(trades);
  out["total"] = static_cast<int64_t>(w.rounds.size());
  out["stats"] = std::move(w.stats);
  out["days"] = days;
  out["account"] = sent;
  // A window cut at the store's row limit: its statistics miss the older rows.
  out["cut"] = w.cut;
  if (w.cut) out["rowLimit"] = dashboard::STORE_ROW_LIMIT;
  co_return Response::json(out);
}

// Takes the same window as trades_route but without a limit, so the sheet gets every round. It
// goes to the worker twice, once to read and pair and once to build the file.
Task<Response> workbook_route(CtxPtr c, Request& req) {
  const int64_t days = days_of(req);
  const std::string account = pyfmt::strip(req.query.str_or("account", ""));
  auto pending = window_of(c, account, days);
  dashboard::TradesWindow w = co_await std::move(pending);
  // The rounds and statistics are moved into the closure, so w must not be read for them after
  // this line.
  auto build = [rounds = std::move(w.rounds), stats = std::move(w.stats)] {
    return dashboard::trades_workbook(rounds, stats);
  };
  std::string bytes = co_await app::on_worker(*c->d.pool, build);
  std::string name = "qzv-trades-" + dashboard::local_date(c->now());
  if (!account.empty()) name += "-" + dashboard::safe_name(account);
  name += ".xlsx";
  Response r;
  r.body = std::move(bytes);
  r.content_type = std::string(dashboard::XLSX_TYPE);
  r.headers.set("Content-Disposition", attachment_header(name));
  co_return r;
}

}  // namespace

// Builds a download header for any file name. Plain ASCII names need only the quoted form.
// Otherwise that form drops the characters that do not fit, and a percent-encoded UTF-8 form with
// the full name follows: é.xlsx gives filename=".xlsx" and then filename*=UTF-8''%C3%A9.xlsx.
std::string attachment_header(const std::string& file_name) {
  std::string ascii;
  bool plain = true;
  for (unsigned char ch : file_name) {
    // A quote or backslash would upset the quoted string, and a control character such as a line
    // break would split the header.
    if (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\') ascii += static_cast<char>(ch);
    else plain = false;
  }
  std::string out = "attachment; filename=\"" + ascii + "\"";
  if (plain) return out;
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string encoded;
  // The bytes are taken as unsigned: a negative char would be invalid for isalnum and would index
  // outside HEX.
  for (unsigned char ch : file_name) {
    // isalnum depends on the locale and may accept bytes from 0x80 up, so those are ruled out
    // separately and get encoded.
    if (std::isalnum(ch) && ch < 0x80) encoded += static_cast<char>(ch);
    else if (ch == '-' || ch == '.' || ch == '_' || ch == '~') encoded += static_cast<char>(ch);
    else {
      encoded += '%';
      // High half first, then low: 0xC3 gives 12 and 3, hence C3.
      encoded += HEX[ch >> 4];
      encoded += HEX[ch & 15];
    }
  }
  return out + "; filename*=UTF-8''" + encoded;
}

// The dependencies that handlers use without a test are required here, so a gap shows at start-up
// instead of in a request. The others, such as clock, calendar, crypto_block, clients and
// bridge_connected, may be empty and are tested where they are used.
void register_dash_routes(http::Router& router, DashRouteDeps deps) {
  if (!deps.hub || !deps.engine || !deps.router || !deps.store || !deps.pool || !deps.settings || !deps.shell ||
      !deps.own_page || !deps.bridge_send)
    throw std::invalid_argument(
        "register_dash_routes needs hub, engine, router, store, pool, settings, shell, own_page and bridge_send");
  auto c = std::make_shared<Ctx>();
  c->d = std::move(deps);
  // Read from c->d because deps has been moved from. Every route below gets this same check.
  auto check = c->d.own_page;
  router.get("/api/qzv/dash/status", [c](Request& req) { return status_route(c, req); }).check_first(check);
  // Handlers that return a Task are wrapped in http::Handler explicitly; the plain ones are passed
  // as bare lambdas.
  router.post("/api/qzv/dash/test", http::Handler([c](Request& req) { return test_route(c, req); }))
      .check_first(check)
      .json_object_optional();
  router.get("/api/qzv/dash/accounts", [c](Request& req) { return accounts_route(c, req); }).check_first(check);
  router.post("/api/qzv/dash/account", [c](Request& req) { return account_route(c, req); })
      .check_first(check)
      .json_object_optional();
  router.get("/api/qzv/dash/open", [c](Request& req) { return open_route(c, req); }).check_first(check);
  router.get("/api/qzv/dash/trades", http::Handler([c](Request& req) { return trades_route(c, req); }))
      .check_first(check);
  router.get("/api/qzv/dash/trades.xlsx", http::Handler([c](Request& req) { return workbook_route(c, req); }))
      .check_first(check);
}

}  // namespace qzv::routes_dash
