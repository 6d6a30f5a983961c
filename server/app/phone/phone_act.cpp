// The phone's buttons. The phone is a remote control, not a second trading place:
// each press picks the station's own path (the router's and the paper engine's
// orders, exits, cancels, arming and route choice, the protective orders and
// drags of the position line, the history reload and the settings), with every
// check those paths make, and leaves one warning in the log that the push came
// from the phone. No trading rule is repeated here.
#include <algorithm>
#include <cmath>

#include "app/phone/phone_data.hpp"
#include "app/phone/phone_internal.hpp"
#include "app/phone/tunnel.hpp"
#include "app/routes/routes_drag.hpp"
#include "app/routes/routes_trade_ops.hpp"
#include "trading/broker.hpp"
#include "trading/trading.hpp"

namespace qzv::app {

using phone_detail::field;
using phone_detail::phone_log;
using phone_detail::str_field;
using phone_detail::text_of;

namespace {

json refuse(std::string text) { return json{{"ok", false}, {"error", std::move(text)}}; }

// A field from the phone (or a name it reached) as a log line may show it:
// control characters as "?", so a NUL or a line feed cannot forge lines.
std::string shown(std::string_view text) { return tunnel::loggable(text); }

// A quantity as the phone sends it: a number or its text, trimmed, in whole
// digits ("2.0" and 1.5 are not whole). Missing or empty: not present.
struct PhoneQty {
  bool present = false;
  int64_t qty = 0;
  std::string error;
};
PhoneQty read_qty(const json& value) {
  PhoneQty out;
  const std::string text = pyfmt::strip(text_of(value));
  if (text.empty()) return out;
  out.present = true;
  size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  const bool digits = i < text.size() && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || text.size() - i > 18) {
    out.error = "qty has to be a whole number";
    return out;
  }
  out.qty = std::stoll(text);
  return out;
}

// A price from the body: a finite number or its text; 0 when it is not one.
double read_price(const json& value) {
  if (value.is_number() && !value.is_boolean()) return value.get<double>();
  if (!value.is_string()) return 0.0;
  const std::string s = pyfmt::strip(value.get<std::string>());
  if (s.empty()) return 0.0;
  try {
    size_t used = 0;
    const double v = std::stod(s, &used);
    return used == s.size() ? v : 0.0;
  } catch (const std::exception&) {
    return 0.0;
  }
}

bool known_action(const std::string& word) {
  return std::find(PHONE_ACTIONS.begin(), PHONE_ACTIONS.end(), word) != PHONE_ACTIONS.end();
}

std::string or_dash(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

Task<json> PhoneData::phone_act(json body, std::string address) {
  try {
    const std::string action = pyfmt::lower_ascii(pyfmt::strip(text_of(field(body, "do"))));
    if (!known_action(action)) co_return refuse("unknown action " + pyfmt::quote(action));
    std::string contract;
    // An emergency stop and the disarm act on every account, not on a contract:
    // they must work even while no market carries prints (a restart with the feed
    // silent but bridge positions reported).
    if (action != "panic" && action != "disarm") {
      const std::string wanted = pyfmt::strip(text_of(field(body, "symbol")));
      contract = phone_symbol(wanted);
      if (!wanted.empty() && contract != routes_trade::trade_symbol(*d_.hub, *d_.engine, wanted, now()))
        co_return refuse(wanted + " is not available from this phone");
      if (contract.empty()) co_return refuse("no market to trade");
      // The paper book acts on the newest prints of the contract, whichever way it
      // was chosen (an order request does the same with the contract it names).
      if (wanted.empty()) routes_trade::trade_symbol(*d_.hub, *d_.engine, contract, now());
    }
    PhoneRoute route = phone_route();
    auto pending = act_on(action, std::move(body), contract, std::move(route), address.empty() ? "?" : address);
    co_return co_await std::move(pending);
  } catch (const std::exception& e) {
    // Operations answer records; anything else is a fault of ours, reported as a
    // refusal rather than thrown into the phone server.
    phone_log()->error("phone action failed: {}", shown(e.what()));
    co_return refuse(std::string("the action failed: ") + e.what());
  }
}

Task<json> PhoneData::act_on(std::string action, json body, std::string contract, PhoneRoute route,
                             std::string address) {
  broker::Router& r = *d_.router;
  trading::Engine& engine = *d_.engine;
  const int64_t t = now();
  const std::string& account = route.account;
  const std::string& house = route.house;
  auto log = phone_log();
  routes_trade::DragDeps drag{d_.hub, d_.engine, d_.router, d_.protector, d_.settings, d_.clock};

  if (action == "select") {
    const std::string wanted = pyfmt::strip(text_of(field(body, "account")));
    const json* found = nullptr;
    if (route.block.contains("accounts") && route.block["accounts"].is_array())
      for (const auto& row : route.block["accounts"]) {
        std::string name = str_field(row, "account");
        if (name.empty()) name = str_field(row, "name");
        if (!wanted.empty() && name == wanted) {
          found = &row;
          break;
        }
      }
    if (!found) co_return refuse("account " + pyfmt::quote(wanted) + " is not available");
    const bool paper = found->contains("paper") && (*found)["paper"].is_boolean() && (*found)["paper"].get<bool>();
    const std::string to = paper ? broker::ROUTE_SIM : broker::ROUTE_NT;
    log->warn("select {} ({}) from phone {}", shown(wanted), to, shown(address));
    json sel = r.select(json(to), str_field(*found, "broker"), wanted, t);
    json out = json::object();
    out["ok"] = phone_detail::ok_of(sel);
    out["account"] = wanted;
    out["route"] = to;
    out["message"] = "account: " + wanted;
    out["error"] = str_field(sel, "error");
    co_return out;
  }
  if (action == "arm") {
    log->warn("ARM {} from phone {}", shown(or_dash(account)), shown(address));
    json out = r.arm(account, pyfmt::strip(text_of(field(body, "confirm"))), t);
    co_return out.is_object() ? out : refuse("refused");
  }
  if (action == "disarm") {
    log->warn("DISARM from phone {}", shown(address));
    json out = r.disarm(t);
    co_return out.is_object() ? out : refuse("refused");
  }
  if (action == "panic") {
    log->warn("PANIC from phone {} (account {})", shown(address), shown(or_dash(account)));
    auto pending = routes_trade::panic_everything(engine, r, true, t);
    json out = co_await std::move(pending);
    out["routing"] = r.block(now());
    co_return out;
  }
  if (action == "slices") {
    const config::CoerceResult c = config::coerce_setting("max_protect_slices", field(body, "value"));
    if (!c.ok) co_return refuse(c.error);
    const config::ApplyResult applied =
        config::apply_settings(*d_.settings, json{{"max_protect_slices", c.value}}, d_.config_file);
    if (!applied.rejected.empty()) {
      std::string joined;
      for (const auto& e : applied.rejected) joined += (joined.empty() ? "" : "; ") + e;
      co_return refuse(joined);
    }
    log->warn("max_protect_slices={} from phone {}", shown(text_of(c.value)), shown(address));
    co_return json{{"ok", true}, {"value", c.value}, {"message", "protective slices: " + text_of(c.value)}};
  }
  if (action == "reload") {
    log->warn("history reload {} from phone {}", shown(contract), shown(address));
    if (!d_.history_reload) co_return refuse("the history reload is not available");
    auto pending = d_.history_reload(contract, std::nullopt);
    co_return co_await std::move(pending);
  }
  if (action == "stop" || action == "target") {
    const json qty_in = field(body, "qty");
    const PhoneQty q = read_qty(qty_in);
    if (!q.error.empty()) co_return refuse(q.error);
    log->warn("{} @ {} on {} ({}) from phone {}", action, shown(text_of(field(body, "price"))), shown(contract),
              shown(or_dash(account)), shown(address));
    auto pending = routes_trade::protect_order(drag, house, account, contract, json(action), field(body, "price"),
                                               json(q.present ? q.qty : 0), !route.on_bridge);
    json out = co_await std::move(pending);
    co_return routes_trade::protect_counts(std::move(out));
  }
  if (action == "move") {
    const std::string id = pyfmt::strip(text_of(field(body, "id")));
    if (id.empty()) co_return refuse("which order should move?");
    const double price = read_price(field(body, "price"));
    if (!std::isfinite(price) || !(price > 0)) co_return refuse("a moved order needs a price");
    log->warn("move {} to {} ({}) from phone {}", shown(id), pyfmt::float_repr(price), shown(or_dash(account)),
              shown(address));
    if (const broker::RoutedOrder* routed = r.find(id)) {
      const bool stop = pyfmt::lower_ascii(routed->otype).find("stop") != std::string::npos;
      auto pending = routes_trade::modify_routed(drag, routed->ref, id, stop ? json(nullptr) : json(price),
                                                 stop ? json(price) : json(nullptr), json(nullptr));
      co_return co_await std::move(pending);
    }
    auto found = engine.find_order(id);
    trading::Account* acct = found.first;
    std::shared_ptr<trading::Order> order = found.second;
    if (!order) co_return refuse("order " + id + " is gone");
    routes_trade::trade_symbol(*d_.hub, engine, order->symbol, t);
    const bool stop = pyfmt::lower_ascii(order->type).find("stop") != std::string::npos;
    co_return routes_trade::modify_paper(drag, acct, order, id, stop ? json(nullptr) : json(price),
                                         stop ? json(price) : json(nullptr), json(nullptr));
  }
  if (action == "cancel") {
    const std::string id = pyfmt::strip(text_of(field(body, "id")));
    if (id.empty()) co_return refuse("which order should go?");
    log->warn("cancel {} ({}) from phone {}", shown(id), shown(or_dash(account)), shown(address));
    if (r.find(id)) {
      auto pending = r.cancel(contract, id, house, account, t);
      co_return co_await std::move(pending);
    }
    co_return routes_trade::with_route(engine.cancel(contract, id, house, account, t), broker::ROUTE_SIM);
  }
  if (action == "flat") {
    log->warn("flatten {} ({}) from phone {}", shown(contract), shown(or_dash(account)), shown(address));
    // Getting out is allowed on the bridge even when the display switched to paper.
    if (r.route_for(house, account) == broker::ROUTE_NT || r.owns_account(account)) {
      auto pending = r.flatten(contract, house, account, t);
      co_return co_await std::move(pending);
    }
    co_return routes_trade::with_route(engine.flatten(contract, house, account, t), broker::ROUTE_SIM);
  }
  // buy, sell
  const PhoneQty q = read_qty(field(body, "qty"));
  if (!q.error.empty()) co_return refuse(q.error);
  const int64_t qty = q.present ? q.qty : 1;
  if (qty < 1) co_return refuse("qty has to be at least 1");
  log->warn("{} {} {} on {} from phone {}", action, qty, shown(contract), shown(or_dash(account)), shown(address));
  if (route.on_bridge) {
    broker::OrderRequest o;
    o.symbol = contract;
    o.side = action;
    o.type = "market";
    o.qty = qty;
    o.tif = "";
    o.broker = house;
    o.account = account;
    o.label = "phone";
    o.origin = "";
    o.protect = json{{"sl", nullptr}, {"tp", nullptr}, {"trail", nullptr}, {"be", nullptr}, {"be_offset", nullptr}};
    o.now = t;
    auto pending = r.submit(std::move(o));
    co_return co_await std::move(pending);
  }
  if (auto refused = r.refuse_wrong_route(house, account, contract, t))
    co_return routes_trade::with_route(*refused, broker::ROUTE_SIM);
  trading::SubmitArgs a;
  a.symbol = contract;
  a.side = action;
  a.type = "market";
  a.qty = qty;
  a.broker = house;
  a.account = account;
  a.now = t;
  co_return routes_trade::with_route(engine.submit(a), broker::ROUTE_SIM);
}

}  // namespace qzv::app
