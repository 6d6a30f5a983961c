// The router's gate: the command, entry and real-money checks, the full gate
// with the hard limits, the input check of a new order, refusals with their
// audit rows, the admission of a new order, the bracket intent check, the quote
// of protective steps, and the watch of the bridge connections.
#include <algorithm>
#include <cmath>

#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "trading/broker.hpp"
#include "trading/broker_internal.hpp"
#include "trading/trading.hpp"

namespace qzv::broker {

namespace {

using detail::armed_json;
using detail::fill;
using detail::trim;
std::string d(int64_t v) { return std::to_string(v); }


// Separators depend on the text built so far, so an empty list gives an empty string. The refusal
// texts use it to list the allowed order types and times in force.
std::string joined(const auto& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ", ";
    out += std::string(w);
  }
  return out;
}

// Null reads as an empty word, so an omitted type or time in force falls through to its default in
// input_error and admit_order instead of being refused.
std::string word_of(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return trading::text_of(v);
}

// Only null and the empty string count as absent. A numeric 0 is given, so a stop_loss of 0 still
// reaches the refusal in input_error.
bool given(const json& v) { return !(v.is_null() || (v.is_string() && v.get<std::string>().empty())); }


// 0.0 stands for "no price": a missing key, a non-number, NaN and infinity all end up there, and
// book accepts only values above zero as real prices.
double price_of(const json& q, const char* key) {
  if (!q.is_object()) return 0.0;
  auto it = q.find(key);
  if (it == q.end() || !it->is_number()) return 0.0;
  const double v = it->get<double>();
  return std::isfinite(v) ? v : 0.0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Checks

Check Router::check_command(const std::string& account, std::optional<int64_t> now) {
  const int64_t t = at(now);
  // The connection is synced before any lookup, because a changed token drops account records and
  // the tests below must not pass on a record from the old connection.
  sync_connection(t);
  const std::string name = trim(account);
  const std::string platform = named_platform(name);
  // An account off the NT route still passes while owns_account finds an at-risk order or a
  // non-zero position on it, so existing exposure can be worked down after the route was switched
  // away.
  if (route_for("", name) != ROUTE_NT && !owns_account(name))
    return Check::fail(R_ROUTE, fill("Account '%s' is not routed to %s (route 'sim').", {name, platform}));
  if (!connected()) return Check::fail(R_BRIDGE, fill("%s is not connected.", {platform}));
  // The gate reads the bridge of the account the command acts on: a risk-reducing
  // command for an account on another bridge must not be held back by an old
  // add-on of the selected account's platform. A new order's account is the
  // selected one anyway.
  if (!bridge_can_route(name)) return Check::fail(R_BRIDGE_VERSION, bridge_version_reason(name));
  // No record and a record marked disconnected are refused with different reasons, so the caller
  // can tell an unknown account from one that is listed but offline.
  const AccountRec* rec = account_rec(name);
  if (!rec) return Check::fail(R_ACCOUNT, fill("Account '%s' is not available in %s.", {name, platform}));
  if (!rec->connected) return Check::fail(R_DISCONNECTED, fill("Account '%s' is not connected in %s.", {name, platform}));
  return Check::pass();
}

// Stricter than check_command: it looks at the router's own route_ and makes no exception for
// accounts with open exposure, so new orders stop as soon as the route leaves NT while commands on
// existing ones can continue.
Check Router::check_entry(const std::string& account, std::optional<int64_t> /*now*/) {
  if (route_ == ROUTE_NT) return Check::pass();
  const std::string name = trim(account);
  return Check::fail(R_ROUTE, fill("The platform is on route '%s' - select account '%s' on route 'nt' before an order "
                                   "goes to %s.",
                                   {route_, name.empty() ? "?" : name, named_platform(name)}));
}

// Simulated accounts pass without arming. For the rest the arm state is read at the given time, so
// pass the same timestamp as for the other checks of one decision.
Check Router::check_live(const std::string& account, std::optional<int64_t> now) {
  const std::string name = trim(account);
  if (is_sim(name)) return Check::pass();
  if (is_armed(name, now)) return Check::pass();
  return Check::fail(R_NOT_ARMED, fill("Live account '%s' is not armed - confirm the account name to arm it.", {name}));
}

// The checks run in order and the first failure is returned, so its reason code names the earliest
// obstacle. A pass records nothing here; admit_order adds the order to the table and to sent_at_
// afterwards.
Check Router::check(const std::string& account, const std::string& contract, const std::string& side, int64_t qty,
                    std::optional<int64_t> now, std::optional<int64_t> extra_buy, std::optional<int64_t> extra_sell) {
  const int64_t t = at(now);
  if (Check c = check_command(account, t); !c.ok) return c;
  if (Check c = check_entry(account, t); !c.ok) return c;
  if (Check c = check_live(account, t); !c.ok) return c;
  const int64_t max_qty = limit("max_order_qty");
  if (qty > max_qty)
    return Check::fail(R_MAX_QTY, fill("Quantity %d exceeds the limit of %d contracts per order - the order is "
                                       "rejected, not reduced.",
                                       {d(qty), d(max_qty)}));
  // An extra replaces the amount derived from side and qty, on its own side only. With side
  // "sell", qty 2 and extra_buy 3 the check counts 3 buys and 2 sells; with no extras it counts 0
  // and 2.
  const int64_t buys = extra_buy ? *extra_buy : (side == "buy" ? qty : 0);
  const int64_t sells = extra_sell ? *extra_sell : (side == "sell" ? qty : 0);
  const int64_t max_pos = limit("max_position_qty");
  // The limit itself is allowed: with a maximum of 5, a worst case of 5 passes and 6 is refused.
  const int64_t exp = exposure(account, contract, buys, sells);
  if (exp > max_pos)
    return Check::fail(R_MAX_POS, fill("Position would reach %d contracts in %s, the limit is %d.",
                                       {d(exp), contract.empty() ? "?" : contract, d(max_pos)}));
  while (!sent_at_.empty() && sent_at_.front() < t - RATE_WINDOW_MS) sent_at_.pop_front();
  // sent_at_ has just been trimmed from the front, which relies on its times being in ascending
  // order. The new order is not in it yet, hence the >=: with a limit of 10, nine stored sends let
  // the tenth through and ten stored sends refuse the next.
  const int64_t rate = limit("max_orders_per_min");
  if (static_cast<int64_t>(sent_at_.size()) >= rate)
    return Check::fail(R_RATE, fill("Order rate limit reached (%d orders per minute).", {d(rate)}));
  return Check::pass();
}

// Worst case of the position if one side fills completely and the other not at all. Position 2
// with 3 buys and 1 sell working gives max(|2+3|, |2-1|) = 5. Buys and sells are not netted, since
// nothing guarantees that both fill.
int64_t Router::exposure(const std::string& account, const std::string& contract, int64_t extra_buys,
                         int64_t extra_sells) const {
  const std::string name = trim(account);
  const int64_t pos = position_qty(name, contract);
  int64_t buys = extra_buys, sells = extra_sells;
  // The smaller count is used only if native OCO is reported as true and manual cancellation is
  // not. Otherwise both legs could fill, and each one has to count in full.
  const bool native_oco =
      capability(name, "nativeocoorders") == true && capability(name, "oconeedsmanualcancellation") != true;
  // With native OCO the platform cancels the partner when one leg fills, so only
  // the larger leg of a group counts on each side.
  std::map<std::pair<std::string, std::string>, int64_t> grouped;
  for (const RoutedOrder& o : orders_) {
    if (o.account != name || o.symbol != contract || !o.at_risk()) continue;
    // Groups are keyed by side as well. Two sell legs of 2 in one group count as 2, where without
    // native OCO they would count as 4; a group with legs on both sides keeps one maximum for
    // each.
    if (native_oco && !o.group.empty()) {
      int64_t& g = grouped[{o.group, o.side}];
      g = std::max(g, o.remaining());
      continue;
    }
    (o.side == "buy" ? buys : sells) += o.remaining();
  }
  for (const auto& [key, qty] : grouped) (key.second == "buy" ? buys : sells) += qty;
  return std::max(std::llabs(pos + buys), std::llabs(pos - sells));
}

// No value means no objection. Empty names and names missing from accounts_ also get no refusal
// here, so a caller must not read that result as proof that the account may trade.
std::optional<json> Router::refuse_wrong_route(const std::string& /*broker*/, const std::string& account,
                                               const std::string& contract, std::optional<int64_t> now) {
  const std::string name = trim(account);
  if (name.empty() || !accounts_.count(name) || route_for("", name) == ROUTE_NT) return std::nullopt;
  AuditRow row;
  row.account = name;
  row.symbol = contract;
  row.detail = "";
  (void)now;
  return reject(R_ROUTE,
                fill("Account '%s' belongs to %s - the platform is on route '%s'. Select it on route 'nt' to trade it.",
                     {name, named_platform(name), route_}),
                std::move(row));
}

// Takes the caller's row by value and overwrites its action, outcome, reason and detail, so
// callers fill in only what describes the order. The same text goes into the audit row and the
// reply, which keeps the two in agreement.
json Router::reject(const std::string& reason, const std::string& error, AuditRow row) {
  const int64_t t = now();
  row.action = "reject";
  row.ok = false;
  row.route.reset();
  row.live.reset();
  row.reason = reason;
  row.detail = error;
  // Copied before the row is moved into audit, because the reply below still needs the account
  // name.
  const std::string account = row.account;
  audit(std::move(row), t);
  json j = json::object();
  j["ok"] = false;
  j["error"] = error;
  j["reason"] = reason;
  j["route"] = route_for("", account);
  j["live"] = is_live(account);
  j["armed"] = armed_json(armed(t));
  return j;
}

// Returns the first problem as a sentence, or an empty string if the input is usable. admit_order
// parses the same fields again with the same trimming, lower-casing and defaults, so a change to
// one has to be made in both.
std::string Router::input_error(const OrderRequest& req) const {
  const std::string account = account_of(req.account);
  const std::string platform = named_platform(account);
  if (trim(req.symbol).empty()) return "Order needs a contract.";
  const std::string side = pyfmt::lower_ascii(trim(word_of(req.side)));
  if (side != "buy" && side != "sell") return fill("Invalid side '%s' - use 'buy' or 'sell'.", {side});
  std::string type = pyfmt::lower_ascii(trim(word_of(req.type)));
  if (type.empty()) type = "market";
  if (std::find(ORDER_TYPES.begin(), ORDER_TYPES.end(), type) == ORDER_TYPES.end())
    return fill("Order type '%s' is not available on the %s route - allowed: %s.",
                {type, platform, joined(ORDER_TYPES)});
  if (auto q = as_qty(req.qty); !q.error.empty()) return q.error;
  // as_price reports an unreadable price as an error, while an absent one comes back with no error
  // and no price. Whether absence matters is decided by the order type below; a market order
  // passes without either price.
  auto lp = as_price(req.price, "Limit price", req.symbol);
  if (!lp.error.empty()) return lp.error;
  auto sp = as_price(req.stop_price, "Stop price", req.symbol);
  if (!sp.error.empty()) return sp.error;
  if ((type == "limit" || type == "stoplimit") && !lp.price) return fill("A %s order needs a limit price.", {type});
  if ((type == "stop" || type == "stoplimit") && !sp.price) return fill("A %s order needs a stop price.", {type});
  std::string tif = pyfmt::lower_ascii(trim(word_of(req.tif)));
  if (tif.empty()) tif = "day";
  if (std::find(TIFS.begin(), TIFS.end(), tif) == TIFS.end())
    return fill("Time in force '%s' is not available - allowed: %s.", {tif, joined(TIFS)});
  // The label is trimmed and lowercased before the comparison, so the prefix constant has to be
  // lower case itself. An ordinary order carrying the prefix could be mistaken for a protective
  // one.
  if (pyfmt::lower_ascii(trim(req.label)).starts_with(PROTECT_PREFIX))
    return fill("Order label must not start with '%s' - that namespace belongs to the bracket.",
                {std::string(PROTECT_PREFIX)});
  if (given(req.stop_loss) || given(req.take_profit))
    return fill("Stop loss and take profit are not routed - place them as separate stop/limit orders on the %s route.",
                {platform});
  const std::pair<const json*, const char*> automations[] = {{&req.trail_ticks, "Trailing stop"},
                                                             {&req.be_trigger_ticks, "Break even"}};
  for (const auto& [value, word] : automations) {
    // A value that reads as 0 means the automation is switched off, so a form that sends zeros for
    // unused fields is not refused.
    if (whole(*value) == 0) continue;
    if (platform == "NinjaTrader")
      return fill("%s automation is a paper feature and is not routed - use a NinjaTrader ATM strategy instead.",
                  {word});
    return fill("%s automation is a paper feature and is not routed to %s.", {word, platform});
  }
  return "";
}

// Returns either a refusal or a pointer to the stored order, and sends nothing itself. Input,
// bracket intent and stop side are tested before the gate, so a malformed order is reported as bad
// input even when the account could not trade at all.
Admission Router::admit_order(const OrderRequest& req) {
  const int64_t t = at(req.now);
  const std::string account = account_of(req.account);
  const bool live = is_live(account);
  const std::string contract = trim(req.symbol);
  const std::string side = pyfmt::lower_ascii(trim(word_of(req.side)));
  std::string type = pyfmt::lower_ascii(trim(word_of(req.type)));
  if (type.empty()) type = "market";
  AuditRow row;
  row.account = account;
  row.symbol = contract;
  row.side = side;
  // The quantity has not been validated yet at this point. The floor of 0 keeps a negative entry
  // such as -3 out of the audit row that a refusal writes.
  row.qty = std::max<int64_t>(as_qty(req.qty).qty, 0);
  Admission out;
  if (std::string bad = input_error(req); !bad.empty()) {
    out.refusal = reject(R_INPUT, bad, row);
    return out;
  }
  if (std::string bad = protect_error(account, req.protect); !bad.empty()) {
    out.refusal = reject(R_INPUT, bad, row);
    return out;
  }
  // The error fields can be ignored from here on, since input_error has already refused anything
  // these parsers would complain about.
  const int64_t qty = as_qty(req.qty).qty;
  const auto limit_price = as_price(req.price, "Limit price", req.symbol).price;
  const auto stop_price = as_price(req.stop_price, "Stop price", req.symbol).price;
  std::string tif = pyfmt::lower_ascii(trim(word_of(req.tif)));
  if (tif.empty()) tif = "day";
  // Type and prices enter the row only after the input passed, so earlier refusals leave them
  // unset while stop-side and gate refusals carry them.
  row.otype = type;
  row.limit_price = limit_price;
  row.stop_price = stop_price;
  // A stop on the wrong side of the market would fill at once at the platform;
  // the paper engine refuses it with the same sentence. Without a quote it goes.
  if (stop_price && (type == "stop" || type == "stoplimit")) {
    if (auto q = book(contract, t)) {
      if (auto mkt = trading::market_ref(side, (*q)[0], (*q)[1], (*q)[2])) {
        if (std::string bad = trading::stop_side_error(side, *stop_price, *mkt, trading::spec_for(contract));
            !bad.empty()) {
          out.refusal = reject(R_INPUT, bad, row);
          return out;
        }
      }
    }
  }
  // From here to the order's entry in the table nothing yields, so the next
  // decision counts this order in its exposure and its rate.
  if (Check c = check(account, contract, side, qty, t); !c.ok) {
    out.refusal = reject(c.reason, c.error, row);
    return out;
  }
  RoutedOrder o;
  // The reference is drawn only after the gate has passed, so refused orders use up no sequence
  // number.
  o.ref = new_ref('o');
  o.account = account;
  o.symbol = contract;
  o.side = side;
  o.otype = type;
  o.qty = qty;
  o.limit = limit_price;
  o.stop = stop_price;
  o.tif = tif;
  o.oco = trim(req.oco);
  o.label = trim(req.label);
  o.live = live;
  o.origin = pyfmt::lower_ascii(trim(req.origin));
  o.p_sl = ticks_of(req.protect, "sl");
  o.p_tp = ticks_of(req.protect, "tp");
  o.p_trail = ticks_of(req.protect, "trail");
  o.p_be = ticks_of(req.protect, "be");
  o.p_be_off = ticks_of(req.protect, "be_offset");
  o.created = t;
  o.updated = t;
  o.state = std::string(ST_PENDING);
  orders_.push_back(std::move(o));
  // orders_ is a list, so this address stays valid while prune erases other elements. prune
  // removes only orders that are not open.
  RoutedOrder* placed = &orders_.back();
  prune();
  // The rate slot is taken at admission, before the caller sends anything, so an order whose
  // sending fails later still counts against the limit.
  sent_at_.push_back(t);
  row.action = "submit";
  row.ok = true;
  row.ref = placed->ref;
  row.live = live;
  row.detail = "about to send tif=" + tif;
  // The row is written before the order is handed back for sending, so the audit trail shows the
  // intent even if the process dies during the send.
  audit(row, t);
  out.order = placed;
  return out;
}

// For an order whose fate is unknown: it stays in the table in its own state and is not reported
// as failed and gone. The explanation should come without a final full stop, because the error
// text adds one.
json Router::unconfirmed(RoutedOrder& order, const std::string& explanation, const std::string& reason,
                         std::optional<int64_t> now) {
  const int64_t t = at(now);
  order.state = std::string(ST_UNCONFIRMED);
  order.msg = explanation;
  order.updated = t;
  AuditRow row = detail::order_audit_row(order, "order");
  row.reason = reason;
  row.detail = explanation;
  audit(std::move(row), t);
  // result builds the usual order reply; ok, reason and error are then overwritten, so the caller
  // still gets the order details along with the failure.
  json j = result(order.account, order.symbol, &order, 0, t);
  j["ok"] = false;
  j["reason"] = reason;
  j["error"] = "Order is unconfirmed - " + explanation + ".";
  return j;
}

// Works in three stages: read the five tick values, test whether they make sense together, then
// test whether the account can hold them. An empty string means acceptable, which includes an
// intent that is no object or asks for nothing.
std::string Router::protect_error(const std::string& account, const json& intent) {
  if (!intent.is_object()) return "";
  static const char* KEYS[] = {"sl", "tp", "trail", "be", "be_offset"};
  std::map<std::string, int64_t> v;
  for (const char* key : KEYS) {
    auto it = intent.find(key);
    int64_t n = 0;
    // A missing key, null or an empty string leaves n at 0, which means that part is off. Other
    // JSON types, such as true or a list, are never read and end in the whole-number refusal.
    if (it != intent.end() && given(*it)) {
      const json& x = *it;
      std::optional<int64_t> read;
      if (x.is_number_integer()) read = x.get<int64_t>();
      else if (x.is_number_float() && std::isfinite(x.get<double>())) read = whole(x);
      else if (x.is_string()) {
        const std::string s = trim(x.get<std::string>());
        bool digits = !s.empty();
        for (size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0; i < s.size(); ++i)
          if (s[i] < '0' || s[i] > '9') digits = false;
        // The digit loop skips a leading sign, so a lone "-" would get through it; the length test
        // catches that. "+12" is read, while "12.0" is refused because of the dot.
        if (digits && s.size() > ((s[0] == '-' || s[0] == '+') ? 1u : 0u)) read = whole(json(s));
      }
      if (!read) return fill("Protective '%s' has to be a whole number of ticks.", {key});
      n = *read;
    }
    if (n < 0 || n > PROTECT_MAX_TICKS)
      return fill("Protective '%s' has to be between 0 and %d ticks.", {key, d(PROTECT_MAX_TICKS)});
    v[key] = n;
  }
  // be_offset is left out on purpose of deciding whether anything is wanted: an offset alone, say
  // be_offset 5 with the rest 0, counts as no protection and returns before any capability is
  // asked for.
  const bool sl = v["sl"] > 0, tp = v["tp"] > 0, trail = v["trail"] > 0, be = v["be"] > 0;
  if (!sl && !tp && !trail && !be) return "";
  if (tp && !sl && !trail) return "A target without a stop is not a bracket - set a stop loss or a trailing stop as well.";
  if (be && !sl && !trail) return "Break even needs a stop to move - set a stop loss or a trailing stop as well.";
  const json cap = capabilities(account);
  if (!cap.value("bridgeOk", false)) return bridge_protect_reason(account);
  // A target plus a stop needs linked orders, a stop alone does not. sl 10 with tp 20 therefore
  // asks for "bracket", while trail 8 alone asks for "stopOnly". A capability missing from the
  // report counts as false.
  const bool pair = tp && (sl || trail);
  if (!pair && !cap.value("stopOnly", false)) {
    const std::string why = cap.value("stopReason", std::string());
    return why.empty() ? fill("Account '%s' cannot hold a protective stop.", {account}) : why;
  }
  if (pair && !cap.value("bracket", false)) {
    const std::string why = cap.value("reason", std::string());
    return why.empty() ? fill("Account '%s' cannot hold a bracket.", {account}) : why;
  }
  // Both automations work by moving a resting stop, so changing orders must be confirmed. Only a
  // boolean true is accepted; a null counts as no.
  if ((trail || be) && !(cap["orderChange"].is_boolean() && cap["orderChange"].get<bool>()))
    return fill("Account '%s' does not report Feature.OrderChange - a trailing stop or break even cannot move the stop "
                "there.",
                {account});
  return "";
}

// ---------------------------------------------------------------------------
// Readers

bool Router::owns_account(const std::string& account) const {
  // Owning means something is at stake: an at-risk order or a non-zero quantity. A position record
  // that went back to 0 does not count, so check_command stops making its exception once the
  // account is flat and idle.
  const std::string name = trim(account);
  if (name.empty()) return false;
  for (const RoutedOrder& o : orders_)
    if (o.account == name && o.at_risk()) return true;
  auto it = positions_.find(name);
  if (it != positions_.end())
    for (const auto& [contract, p] : it->second)
      if (p.qty != 0) return true;
  return false;
}

// The account is trimmed but the contract must match exactly. The pointer leads into positions_,
// so do not hold it across a connection sync, which may erase the entry.
const PositionRec* Router::position_rec(const std::string& account, const std::string& contract) const {
  auto it = positions_.find(trim(account));
  if (it == positions_.end()) return nullptr;
  auto jt = it->second.find(contract);
  return jt == it->second.end() ? nullptr : &jt->second;
}

// Returns 0 both for a flat position and for one never reported. Where that difference matters,
// ask position_known as well.
int64_t Router::position_qty(const std::string& account, const std::string& contract) const {
  const PositionRec* p = position_rec(account, contract);
  return p ? p->qty : 0;
}

bool Router::position_known(const std::string& account, const std::string& contract) const {
  return position_rec(account, contract) != nullptr;
}

// Accepts either an order id or the router's own reference. An id is translated through by_id_
// first; a key not found there is tried as a reference unchanged.
const RoutedOrder* Router::find(const std::string& order_id) const {
  const std::string key = trim(order_id);
  if (key.empty() || orders_.empty()) return nullptr;
  std::string ref = key;
  if (auto it = by_id_.find(key); it != by_id_.end()) ref = it->second;
  for (const RoutedOrder& o : orders_)
    if (o.ref == ref) return &o;
  return nullptr;
}

// Gives bid, ask and last in that order, with 0.0 for a missing one. fresh_book_ takes precedence
// and is responsible for freshness itself; quotes from quotes_ must carry a usable timestamp no
// older than QUOTE_FRESH_MS. Every failure, exceptions included, becomes "no quote".
std::optional<std::array<double, 3>> Router::book(const std::string& contract, std::optional<int64_t> now) {
  try {
    json q;
    if (fresh_book_) {
      auto b = fresh_book_(contract);
      if (!b) return std::nullopt;
      q = *b;
    } else {
      if (!quotes_) return std::nullopt;
      q = quotes_(contract);
      const json ts = q.is_object() ? q.value("ts", json(nullptr)) : json(nullptr);
      if (!ts.is_number()) return std::nullopt;
      const double stamp = ts.get<double>();
      if (!std::isfinite(stamp) || stamp <= 0) return std::nullopt;
      if (static_cast<double>(at(now)) - stamp > QUOTE_FRESH_MS) return std::nullopt;
    }
    const std::array<double, 3> out = {price_of(q, "bid"), price_of(q, "ask"), price_of(q, "last")};
    // One positive price is enough, so callers have to expect zeros in the other places.
    if (!(out[0] > 0) && !(out[1] > 0) && !(out[2] > 0)) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Returns the reason to skip a trailing step, or an empty string to go ahead. Without a usable
// quote or reference price it raises no objection, just as admit_order lets a stop pass when there
// is no quote.
std::string Router::book_skip(const RoutedOrder& order, double new_stop, std::optional<int64_t> now) {
  try {
    if (!std::isfinite(new_stop)) return "";
    auto q = book(order.symbol, now);
    if (!q) return "";
    auto ref = trading::market_ref(order.side, (*q)[0], (*q)[1], (*q)[2]);
    if (!ref) return "";
    const bool sell = order.side == "sell";
    // Touching the market counts as through it. With a reference of 100.00, a sell stop moved to
    // 100.00 or 100.25 is skipped and one at 99.75 is allowed; for a buy stop the comparison is
    // mirrored.
    const bool through = sell ? new_stop >= *ref : new_stop <= *ref;
    if (!through) return "";
    const std::string current = order.stop ? pyfmt::float_repr(*order.stop) : "None";
    return fill("trail step skipped - a %s stop at %s would sit at or through the market (%s %s); the stop stays at %s",
                {order.side, pyfmt::float_repr(new_stop), sell ? "bid" : "ask", pyfmt::float_repr(*ref), current});
  } catch (const std::exception&) {
    return "";
  }
}

// ---------------------------------------------------------------------------
// Connection watch and table upkeep

void Router::sync_connection(std::optional<int64_t> now) {
  if (!conn_) return;
  Token token;
  try {
    token = conn_();
  } catch (const std::exception&) {
    return;  // an unreadable token is no change
  }
  // The common case ends here. On the first call no token is stored yet, so it runs on with no
  // unchanged bridge and clears whatever was loaded before.
  if (conn_token_ && *conn_token_ == token) return;
  const std::optional<Token> old = conn_token_;
  conn_token_ = token;
  polls = Polls{};
  forget_connection(unchanged_bridges(old, token), at(now));
}

// Tokens are compared place by place with connection_names, so all three must have the same length
// and order. A length mismatch yields an empty set, which treats every bridge as changed. Two
// empty entries do not count as unchanged, since no connection stood behind them.
std::set<std::string> Router::unchanged_bridges(const std::optional<Token>& old_token, const Token& new_token) const {
  std::set<std::string> out;
  const size_t n = connection_names.size();
  if (n == 0 || !old_token || old_token->size() != n || new_token.size() != n) return out;
  for (size_t i = 0; i < n; ++i) {
    const auto& a = (*old_token)[i];
    const auto& b = new_token[i];
    if (a && b && *a == *b) out.insert(connection_names[i]);
  }
  return out;
}

// Keeps an account only if bridge_names ties it to an unchanged bridge. If that lookup throws,
// nothing is kept: dropping good data costs a reload, while keeping stale data could mislead the
// gate.
std::set<std::string> Router::kept_accounts(const std::set<std::string>& unchanged) const {
  std::set<std::string> out;
  if (unchanged.empty()) return out;
  std::map<std::string, std::string> names;
  try {
    if (bridge_names) names = bridge_names();
  } catch (const std::exception&) {
    return out;
  }
  std::set<std::string> candidates;
  for (const auto& [name, rec] : accounts_) candidates.insert(name);
  for (const auto& [name, by] : positions_) candidates.insert(name);
  // Orders are searched too, because an account may have orders in the table without an account or
  // position record.
  for (const RoutedOrder& o : orders_) candidates.insert(o.account);
  for (const std::string& name : candidates) {
    if (name.empty() || account_dupes_.count(name)) continue;
    auto it = names.find(name);
    if (it != names.end() && unchanged.count(it->second)) out.insert(name);
  }
  return out;
}

void Router::forget_connection(const std::set<std::string>& unchanged, int64_t now) {
  // Has to come first: kept_accounts reads accounts_, positions_ and account_dupes_, which the
  // following lines erase or clear.
  const std::set<std::string> kept = kept_accounts(unchanged);
  std::erase_if(accounts_, [&](const auto& kv) { return !kept.count(kv.first); });
  account_dupes_.clear();
  snapshot_accounts_.clear();
  std::erase_if(positions_, [&](const auto& kv) { return !kept.count(kv.first); });
  bridge_version_.clear();
  for (RoutedOrder& o : orders_) {
    // Finished orders keep their final state, and so do open ones on a bridge that stayed up.
    if (!o.is_open() || kept.count(o.account)) continue;
    // The router no longer knows: an open order is never reported cancelled here.
    o.state = std::string(ST_STALE);
    o.updated = now;
    o.msg = fill("connection to %s lost - state unknown", {lost_platform(o.account)});
  }
  // Arming is dropped on any connection change, even if some accounts were kept, so a live account
  // has to be confirmed again.
  clear_arm("bridge disconnected", now);
  log::get("qzv.broker")->info("bridge connections changed; {} account(s) kept", kept.size());
}

// Drops the finished orders with the oldest update first until the table is back at ORDER_KEEP.
// Open orders are never removed, so the table can stay above it: 5 over with only 3 finished
// removes 3.
void Router::prune() {
  if (orders_.size() <= ORDER_KEEP) return;
  std::vector<std::list<RoutedOrder>::iterator> finished;
  for (auto it = orders_.begin(); it != orders_.end(); ++it)
    if (!it->is_open()) finished.push_back(it);
  std::stable_sort(finished.begin(), finished.end(), [](auto a, auto b) { return a->updated < b->updated; });
  size_t excess = orders_.size() - ORDER_KEEP;
  for (auto it : finished) {
    if (excess == 0) break;
    if (!it->id.empty()) {
      // The id entry goes only if it still points to this order; otherwise find would lose another
      // order that now holds the same id.
      auto b = by_id_.find(it->id);
      if (b != by_id_.end() && b->second == it->ref) by_id_.erase(b);
    }
    reconcile_.erase(it->ref);
    orders_.erase(it);
    --excess;
  }
}

// All prefixes share one counter, so two references from this router differ in their number even
// when their prefixes differ.
std::string Router::new_ref(char prefix) { return "nt-" + tag_ + "-" + std::string(1, prefix) + d(seq_++); }

}  // namespace qzv::broker
