// The bridge's reports as the router folds them in: the dispatch of one parsed
// line, receipts, order reports with the ghost, echo-owner and echo-retirement
// rules that keep open orders one to one with the platform's, the close of an
// order snapshot, executions with their position trace and fill rows, and
// position reports.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "trading/broker.hpp"
#include "trading/broker_internal.hpp"

namespace qzv::broker {

namespace {

using detail::fill;
using detail::trim;

// Reads a field as text whatever simple type the bridge used, so an id sent as the number 42
// matches one stored as "42". A missing key, null, an array or an object gives an empty text.
std::string text(const json& m, const char* key) {
  if (!m.is_object()) return "";
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number_float()) return pyfmt::float_repr(it->get<double>());
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  return "";
}

// A key holding null counts as present. The test has to precede m[key], because indexing a const
// json object with a missing key is undefined.
bool has(const json& m, const char* key) { return m.is_object() && m.contains(key); }

bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

bool flag(const json& m, const char* key) { return has(m, key) && truthy(m[key]); }

// A whole number when the value reads as one; none keeps the stored value.
std::optional<int64_t> whole_opt(const json& v) {
  if (v.is_boolean() || v.is_null()) return std::nullopt;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string s = trim(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    const long long n = std::strtoll(s.c_str(), &end, 10);
    // The whole text has to be digits with an optional sign. "12" gives 12, while "12.5" stops at
    // the point and gives none.
    if (end != s.c_str() + s.size()) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  return std::nullopt;
}

// None means unreadable and lets apply_order() keep the price it has; a readable 0 is passed on
// and is treated there as no price.
std::optional<double> float_opt(const json& v) {
  if (v.is_boolean() || v.is_null()) return std::nullopt;
  const double nan = std::nan("");
  const double d = num(v, nan);
  if (std::isnan(d)) return std::nullopt;
  return d;
}

// The separator keeps pairs apart that would otherwise join to the same text, such as "a" + "bc"
// and "ab" + "c". exec_kind() splits the key at its first separator to get the account and
// contract back.
std::string pos_key(const std::string& account, const std::string& contract) { return account + '\x1f' + contract; }

}  // namespace

std::string Router::trim_copy(const std::string& s) { return trim(s); }

// find() is const, but the orders themselves are not, so removing the const is allowed in this
// non-const method. Callers pass either a ref or a bridge id.
RoutedOrder* Router::find_mut(const std::string& order_id) { return const_cast<RoutedOrder*>(find(order_id)); }

// The token is stored with a position anchor and compared later: an anchor taken under another
// token no longer counts. Without a source, or when it throws, the token is empty.
Token Router::token_now() const {
  if (!conn_) return {};
  try {
    return conn_();
  } catch (const std::exception&) {
    return {};
  }
}

// ---------------------------------------------------------------------------
// Dispatch

bool Router::consume(const json& message) {
  // True means the message was used up here; false leaves it to the other readers of the feed.
  if (!message.is_object()) return false;
  const std::string type = text(message, "type");
  try {
    if (type == "hello") {
      sync_connection();
      apply_hello(message);
      return false;  // the feed handles the greeting as well
    }
    if (type == "accounts" || type == "routed" || type == "order" || type == "exec" || type == "pos")
      sync_connection();
    if (type == "accounts") {
      apply_accounts(message);
      return true;
    }
    if (type == "routed") {
      apply_receipt(message);
      return true;
    }
    if (type == "order") {
      apply_order(message);
      return true;
    }
    if (type == "exec") {
      apply_exec(message);
      return true;
    }
    if (type == "pos") {
      apply_position(message);
      return true;
    }
    if (type == "orders") {
      apply_order_snapshot(message);
      return true;
    }
  } catch (const std::exception& e) {
    // A report the handlers cannot take is dropped, never passed on as market data.
    log::get("qzv.broker")->warn("bridge report '{}' not applied: {}", type, e.what());
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Receipts

void Router::apply_receipt(const json& m) {
  Receipt r;
  r.ref = trim(text(m, "ref"));
  r.ok = flag(m, "ok");
  r.msg = text(m, "msg");
  r.id = trim(text(m, "id"));
  // A missing, zero or negative time is replaced by the local clock, so the order's updated time
  // stays usable for the grace checks.
  const int64_t ts = has(m, "ts") ? whole(m["ts"]) : 0;
  r.ts = ts > 0 ? ts : now();
  // Left empty when the bridge sent none or null; cancel_group() treats that differently from a
  // count of 0.
  if (has(m, "count") && !m["count"].is_null()) r.count = whole(m["count"]);
  receipts_.push_back(r);
  while (receipts_.size() > RECEIPT_KEEP) receipts_.pop_front();

  RoutedOrder* o = nullptr;
  if (!r.ref.empty())
    for (RoutedOrder& x : orders_)
      if (x.ref == r.ref) o = &x;
  // Receipts for change, bracket and group-cancel commands carry the command's own ref, so they
  // normally match no order and matter only to the waiter below.
  if (o) {
    o->updated = r.ts;
    o->msg = r.msg;
    if (!r.id.empty()) {
      const std::string prev = o->id;
      o->id = r.id;
      by_id_[r.id] = o->ref;
      // If an order report came before this receipt, it created an external order under the id,
      // which is removed now. Only when there was none, the id is new and the platform has
      // reported no state yet is an echo under another id looked for.
      const bool dropped = drop_ghost(*o, r.id);
      if (!dropped && r.id != prev && !o->external && o->nt_state.empty()) retire_echo(*o, r.id);
    }
    // A refusal ends the order. A good receipt leaves the state alone, since the order reports
    // decide it.
    if (!r.ok) o->state = std::string(ST_REJECTED);
  }
  // Kept only if someone is waiting, and stored before the wake so that the woken side finds it.
  if (!r.ref.empty() && waits_.count(r.ref)) {
    wait_receipts_[r.ref] = r;
    wake(r.ref);
  }
}

// Removes the external double of an order once its id is known: for id 77 that is the entry with
// ref "ext:77". The id is then pointed at the surviving order.
bool Router::drop_ghost(const RoutedOrder& order, const std::string& id) {
  const std::string ghost = "ext:" + id;
  // Without this test an external order would find itself here and be erased while its caller
  // still uses it.
  if (ghost == order.ref) return false;
  for (auto it = orders_.begin(); it != orders_.end(); ++it) {
    if (it->ref != ghost || !it->external) continue;
    reconcile_.erase(it->ref);
    orders_.erase(it);
    by_id_[id] = order.ref;
    return true;
  }
  return false;
}

// Finds the server's own order behind an echo that has no ref, by account and protective name.
// Ordinary names are not used, as they need not belong to one order.
RoutedOrder* Router::echo_owner(const std::string& account, const std::string& name) {
  if (parse_protect_name(json(name)).first.empty()) return nullptr;
  RoutedOrder* found = nullptr;
  int n = 0;
  for (RoutedOrder& o : orders_) {
    if (o.external || o.account != account) continue;
    if (o.label != name && o.oname != name) continue;
    // Only an order that has heard nothing yet qualifies: still pending, with no platform state
    // and no id.
    if (o.state != ST_PENDING || !o.nt_state.empty() || !o.id.empty() || o.absent) continue;
    found = &o;
    ++n;
  }
  // With two candidates the echo cannot be assigned, so neither is taken.
  return n == 1 ? found : nullptr;
}

// Covers the case where the echo was entered as an external order before its owner was recognised.
// At most one echo is removed per call, so two equal orders each retire their own.
bool Router::retire_echo(RoutedOrder& order, const std::string& id) {
  const std::string own_name = !order.oname.empty() ? order.oname : order.label;
  std::vector<std::list<RoutedOrder>::iterator> candidates;
  for (auto it = orders_.begin(); it != orders_.end(); ++it) {
    if (&*it == &order || !it->external || !it->echo || !it->is_open() || it->absent) continue;
    if (it->account != order.account || it->id == id) continue;
    candidates.push_back(it);
  }
  // Oldest first, so that among equal echoes the earliest goes to the order that is confirmed
  // first; the stable sort keeps list order for equal times.
  std::stable_sort(candidates.begin(), candidates.end(), [](auto a, auto b) { return a->created < b->created; });
  for (auto it : candidates) {
    const std::string& echo_name = it->oname;
    bool match;
    // Two different names rule a match out, and an equal protective name is enough alone. If a
    // name is missing, or both share an ordinary one, all the order's terms have to agree.
    if (!echo_name.empty() && !own_name.empty() && echo_name != own_name) {
      match = false;
    } else if (!echo_name.empty() && echo_name == own_name && !parse_protect_name(json(echo_name)).first.empty()) {
      match = true;
    } else {
      match = it->symbol == order.symbol && it->side == order.side && it->otype == order.otype &&
              it->qty == order.qty && it->limit == order.limit && it->stop == order.stop && it->oco == order.oco;
    }
    if (!match) continue;
    // Later reports may still use the echo's id, so it now leads to the surviving order.
    if (!it->id.empty()) by_id_[it->id] = order.ref;
    reconcile_.erase(it->ref);
    orders_.erase(it);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Order reports

void Router::apply_order(const json& m) {
  const std::string id = trim(text(m, "id"));
  const std::string ref = trim(text(m, "ref"));
  const int64_t ts_in = has(m, "ts") ? whole(m["ts"]) : 0;
  const int64_t ts = ts_in > 0 ? ts_in : now();
  const bool snap = flag(m, "snap");
  const std::string state_raw = trim(text(m, "state"));
  const std::string state_low = pyfmt::lower_ascii(state_raw);
  // An echo is a live first report in state initialized that carries no ref, so its owner has to
  // be found in some other way.
  const bool echo = ref.empty() && !snap && state_low == "initialized";
  const std::string account = trim(text(m, "account"));

  RoutedOrder* o = nullptr;
  // The ref is tried first because it was given by this server; the id serves for orders already
  // linked to one.
  if (!ref.empty()) o = find_mut(ref);
  if (!o && !id.empty()) o = find_mut(id);
  bool adopted = false, created = false;
  if (!o && echo && !id.empty() && has(m, "oname")) {
    o = echo_owner(account, text(m, "oname"));
    adopted = o != nullptr;
  }
  if (!o) {
    RoutedOrder x;
    // An order with id 77 gets ref "ext:77", which is the form drop_ghost() looks for later.
    x.ref = !id.empty() ? "ext:" + id : !ref.empty() ? ref : new_ref('x');
    x.account = account;
    x.symbol = trim(text(m, "symbol"));
    x.side = pyfmt::lower_ascii(trim(text(m, "action")));
    x.otype = pyfmt::lower_ascii(trim(text(m, "otype")));
    x.qty = has(m, "qty") ? whole_opt(m["qty"]).value_or(0) : 0;
    x.external = true;
    x.live = is_live(account);
    x.created = ts;
    x.updated = ts;
    x.echo = echo;
    orders_.push_back(std::move(x));
    o = &orders_.back();
    created = true;
    prune();
  } else if (!echo) {
    // A fuller report has arrived, so the entry is a real order and retire_echo() no longer
    // removes it.
    o->echo = false;
  }

  // Kept before the fields are overwritten: the echo search needs to know whether the id is new,
  // and the fill note whether the state has just changed.
  const std::string prev_id = o->id;
  const std::string prev_state = o->state;
  if (!id.empty()) {
    by_id_[id] = o->ref;
    // For an adopted echo the id is mapped but not stored in the order, whose id stays empty until
    // a receipt or a later report sets it.
    if (!adopted) {
      o->id = id;
      drop_ghost(*o, id);
    }
  }
  // Any report on the order answers the open question, so the pending recheck is dropped.
  reconcile_.erase(o->ref);

  o->updated = ts;
  // An empty or missing text keeps the stored value, so a short report does not wipe what a fuller
  // one said.
  if (const std::string s = trim(text(m, "symbol")); !s.empty()) o->symbol = s;
  if (const std::string s = pyfmt::lower_ascii(trim(text(m, "action"))); !s.empty()) o->side = s;
  if (const std::string s = pyfmt::lower_ascii(trim(text(m, "otype"))); !s.empty()) o->otype = s;
  if (const std::string s = pyfmt::lower_ascii(trim(text(m, "tif"))); !s.empty()) o->tif = s;
  if (const std::string s = trim(text(m, "oco")); !s.empty()) o->oco = s;
  if (const std::string s = text(m, "msg"); !s.empty()) o->msg = s;
  if (has(m, "qty"))
    if (auto q = whole_opt(m["qty"])) o->qty = *q;
  // After an overfill the platform's figure may not push filled below the executions. With an
  // order of 2, executions of 3 and a report of 2, filled stays 3. The quantity is updated first
  // because the test uses it.
  if (has(m, "filled"))
    if (auto q = whole_opt(m["filled"])) o->filled = o->exec_qty > o->qty ? std::max(*q, o->exec_qty) : *q;
  // Four cases: a missing key keeps the price, null clears it, 0 clears it too, and an unreadable
  // value keeps it.
  for (auto [key, slot] : {std::pair{"limit", &o->limit}, std::pair{"stop", &o->stop}}) {
    if (!has(m, key)) continue;
    if (m[key].is_null()) {
      *slot = std::nullopt;
      continue;
    }
    if (auto p = float_opt(m[key])) *slot = *p == 0.0 ? std::nullopt : std::optional<double>(*p);
  }
  if (has(m, "oname")) {
    o->oname = text(m, "oname");
    auto [group, role] = parse_protect_name(json(o->oname));
    // A name that does not parse as protective leaves group and role alone, so a renamed order
    // does not lose its group.
    if (!group.empty()) {
      o->group = group;
      o->role = role;
      o->reduce_only = true;
    }
  }
  if (has(m, "simStop")) o->sim_stop = flag(m, "simStop");
  if (!state_raw.empty()) {
    // A report with a state shows that the platform holds the order, which takes back an earlier
    // absent mark.
    o->nt_state = state_raw;
    o->absent = false;
    o->state = fold_state(state_raw);
  }
  if (!id.empty() && !state_raw.empty() && !echo && !adopted && !snap && (created || id != prev_id))
    retire_echo(*o, id);
  // Noted once, on the live change to filled. A snapshot repeats old states and would give the
  // fill a false time.
  if (!snap && o->state == ST_FILLED && prev_state != ST_FILLED && !o->group.empty() &&
      bridge_can_cancel_lone(o->account))
    oco_fills_[o->group] = ts;
  // Ends the wait of submit_bracket() for this leg. It comes after the fields are set, so the
  // woken side reads the new state.
  if (!ref.empty()) wake(ref);
  {
    // Holds the prices of this one report, not the stored ones, so a line without a price is noted
    // without one.
    SeenLine line;
    line.state = state_low;
    line.msg = text(m, "msg");
    line.snap = snap;
    for (auto [key, slot] : {std::pair{"limit", &line.limit}, std::pair{"stop", &line.stop}})
      if (has(m, key))
        if (auto p = float_opt(m[key]); p && *p != 0.0) *slot = *p;
    note_line(*o, line);
  }
  if (o->origin == "exit") exit_order_line(*o);
  // Called last, with the order fully updated. An exception is counted and audited here, so it
  // does not reach consume() as a report that was not applied.
  if (order_watcher_) {
    try {
      order_watcher_(*o);
    } catch (const std::exception& e) {
      ++store_errors_;
      AuditRow row;
      row.action = "protect";
      row.ok = false;
      row.account = o->account;
      row.route = std::string(ROUTE_NT);
      row.symbol = o->symbol;
      row.ref = o->group.empty() ? o->ref : o->group;
      row.reason = R_PROTECT;
      row.detail = std::string("watcher error: ") + e.what();
      audit(std::move(row));
    }
  }
}

// Closes a list whose orders came in before it as single reports and refreshed their updated
// times. An open order not refreshed is missing from the list: the first miss makes it stale, a
// later one absent.
void Router::apply_order_snapshot(const json& m) {
  // Needs a real true: after a partial list, orders that were merely left out would turn stale.
  if (!(has(m, "complete") && m["complete"].is_boolean() && m["complete"].get<bool>())) return;
  const std::string account = trim(text(m, "account"));
  if (account.empty()) return;
  const int64_t ts_in = has(m, "ts") ? whole(m["ts"]) : 0;
  const int64_t ts = ts_in > 0 ? ts_in : now();
  const std::string platform = named_platform(account);
  int64_t stale = 0, gone = 0;
  for (RoutedOrder& o : orders_) {
    // With a grace of 2000 ms and a snapshot at 10000, an order updated at 9000 is passed over and
    // one at 7000 is judged. It also spares orders placed while the list was being made.
    if (o.account != account || o.updated > ts - SNAPSHOT_GRACE_MS) continue;
    if (o.is_open()) {
      o.state = std::string(ST_STALE);
      o.msg = fill("not in %s's order snapshot - this server no longer knows whether it exists", {platform});
      o.updated = ts;
      // Moves an existing recheck back but does not start one.
      if (auto it = reconcile_.find(o.ref); it != reconcile_.end()) it->second = ts + SNAPSHOT_GRACE_MS;
      ++stale;
    } else if (o.state == ST_STALE && !o.absent) {
      o.absent = true;
      o.msg = fill("not in %s's order snapshot - %s does not hold this order", {platform, platform});
      o.updated = ts;
      reconcile_.erase(o.ref);
      ++gone;
    }
  }
  // Recorded even when no order changed, since a complete list that agrees is knowledge too.
  snapshot_ts_ = ts;
  snapshot_accounts_.insert(account);
  if (stale + gone > 0) {
    AuditRow row;
    row.action = "orders";
    row.ok = true;
    row.account = account;
    row.route = std::string(ROUTE_NT);
    row.detail = fill("snapshot: %d order(s) unaccounted for, %d no longer at %s",
                      {std::to_string(stale), std::to_string(gone), platform});
    audit(std::move(row), ts);
  }
}

// ---------------------------------------------------------------------------
// Executions and positions

bool Router::exec_repeat(const std::string& account, const std::string& id) {
  // Two accounts may use the same execution id: the ring keys by both, as the store does.
  const std::string key = pos_key(account, id);
  // The test also records: a new id enters the ring below, so asking twice about one execution
  // would make the second answer true.
  if (std::find(exec_ids_.begin(), exec_ids_.end(), key) != exec_ids_.end()) return true;
  // The ring is lost at a restart; the store remembers what earlier runs counted.
  try {
    store::Store* st = store_ ? store_() : nullptr;
    if (st && st->bridge_exec_seen(account, id)) return true;
  } catch (const std::exception&) {
    // A failing store counts as "not seen", so the execution is applied rather than lost.
    ++store_errors_;
  }
  exec_ids_.push_back(key);
  while (exec_ids_.size() > EXEC_KEEP) exec_ids_.pop_front();
  return false;
}

void Router::note_exec_qty(RoutedOrder& o, const std::string& exec_id, int64_t qty, int64_t ts) {
  o.exec_qty += qty;
  // Up to the ordered quantity, filled is left to the order reports. For an order of 2 with
  // executions of 2 and 1, the second one goes on and raises filled to 3.
  if (o.exec_qty <= o.qty) return;
  // The platform's position is the truth, so the execution stands; the order
  // shows what really filled and the excess is recorded.
  o.filled = std::max(o.filled, o.exec_qty);
  const std::string said = fill("overfill: executions add up to %d against an order of %d (execution %s)",
                                  {std::to_string(o.exec_qty), std::to_string(o.qty), exec_id.empty() ? "-" : exec_id});
  log::get("qzv.trade")->warn("{} {} ({}): {}", o.symbol, o.ref, o.account, said);
  AuditRow row = detail::order_audit_row(o, "exec");
  row.ok = true;
  row.qty = o.exec_qty;
  row.reason = "overfill";
  row.detail = said;
  audit(std::move(row), ts);
}

// Gives the position before an execution. A fresh position report is held back because it may
// already include that execution: traced 0, a report of 2, then its buy of 2 gives 0 + 2, not 4.
// Once older than POS_RESYNC_MS it replaces the trace.
int64_t Router::trace_before(const std::string& key, const std::string& account, const std::string& contract) {
  if (auto p = pending_pos_.find(key); p != pending_pos_.end() && now() - p->second.rx > POS_RESYNC_MS) {
    traced_[key] = p->second.qty;
    pending_pos_.erase(p);
  }
  if (auto t = traced_.find(key); t != traced_.end()) return t->second;
  if (const PositionRec* rec = position_rec(account, contract)) return rec->qty;
  return 0;
}

// Gives the position before an execution only when it can be vouched for, otherwise none. It has
// to run before exec_kind(), which moves the trace on and erases the pending report.
std::optional<int64_t> Router::trace_anchored(const std::string& key, const std::string& account,
                                              const std::string& contract, int64_t exec_ts) {
  const int64_t t = now();
  auto p = pending_pos_.find(key);
  if (p != pending_pos_.end()) {
    const int64_t age = t - p->second.rx;
    if (age > POS_RESYNC_MS) {
      const PositionRec* rec = position_rec(account, contract);
      // A settled report vouches when it is still the stored position and is stamped well before
      // the execution, so it cannot contain it already.
      if (rec && rec->qty == p->second.qty && rec->ts < exec_ts - POS_RESYNC_MS) {
        anchors_[key] = token_now();
        return p->second.qty;
      }
      anchors_.erase(key);
      return std::nullopt;
    }
    // trace_before() reads the clock again a moment later. Just under the limit the two could
    // disagree on whether the report has settled, so this margin gives up instead.
    if (age > POS_RESYNC_MS - TRACE_ANCHOR_EDGE_MS) {
      anchors_.erase(key);
      return std::nullopt;
    }
  }
  auto tr = traced_.find(key);
  auto an = anchors_.find(key);
  // Without a settled report, the trace counts only if it was anchored under the present token.
  if (tr == traced_.end() || an == anchors_.end() || an->second != token_now()) {
    anchors_.erase(key);
    return std::nullopt;
  }
  return tr->second;
}

std::string Router::exec_kind(const RoutedOrder* order, const std::string& key, const std::string& side, int64_t qty,
                              int64_t& after) {
  const size_t cut = key.find('\x1f');
  const int64_t before = trace_before(key, key.substr(0, cut), key.substr(cut + 1));
  const int64_t signed_qty = side == "buy" ? qty : side == "sell" ? -qty : 0;
  // The result goes out through this reference as well as into traced_, so the next execution
  // starts from it.
  after = before + signed_qty;
  traced_[key] = after;
  pending_pos_.erase(key);  // this execution's companion
  // Opening, adding to and turning a position round are entries: long 2 and selling 3 leaves -1,
  // an entry, while selling 1 leaves 1 and is named by its order below.
  const bool entry = before == 0 || (before > 0 && signed_qty > 0) || (before < 0 && signed_qty < 0) ||
                     (before > 0 && after < 0) || (before < 0 && after > 0);
  if (entry) return "entry";
  // The role is looked at together with the type, so a stop placed without a group is still named
  // a stop. Reductions by other types, or with no known order, end as close.
  if (order && (order->role == "sl" || order->otype == "stop" || order->otype == "stoplimit")) return "stop";
  if (order && (order->role == "tp" || order->otype == "limit")) return "target";
  return "close";
}

void Router::apply_exec(const json& m) {
  const std::string id = trim(text(m, "id"));
  const std::string account = trim(text(m, "account"));
  const std::string contract = trim(text(m, "symbol"));
  // An execution without an id cannot be recognised again, so it is counted each time it comes.
  if (!id.empty() && exec_repeat(account, id)) return;  // a repeat is ignored whole
  const std::string order_id = trim(text(m, "orderId"));
  RoutedOrder* o = order_id.empty() ? nullptr : find_mut(order_id);
  const std::string side = pyfmt::lower_ascii(trim(text(m, "action")));
  const int64_t qty = has(m, "qty") ? whole(m["qty"]) : 0;
  const double price = has(m, "price") ? num(m["price"], 0.0) : 0.0;
  const double commission = has(m, "commission") ? num(m["commission"], 0.0) : 0.0;
  const int64_t ts_in = has(m, "ts") ? whole(m["ts"]) : 0;
  const int64_t ts = ts_in > 0 ? ts_in : now();
  const std::string key = pos_key(account, contract);

  std::optional<int64_t> vouched;
  try {
    vouched = trace_anchored(key, account, contract, ts);
  } catch (const std::exception&) {
    vouched.reset();
  }
  int64_t after = 0;
  const std::string kind = exec_kind(o, key, side, qty, after);
  const int64_t signed_qty = side == "buy" ? qty : side == "sell" ? -qty : 0;
  // Compares the position exec_kind() started from with the vouched one. If after is 5 following a
  // buy of 2, it started from 3; any other vouched value drops the anchor.
  if (vouched && after - signed_qty != *vouched) {
    anchors_.erase(key);
    vouched.reset();
  }
  const bool anchored = vouched.has_value();

  json row = json::object();
  row["id"] = id;
  row["orderId"] = order_id;
  row["account"] = account;
  row["symbol"] = contract;
  row["side"] = side;
  row["qty"] = qty;
  row["price"] = price;
  row["ts"] = ts;
  row["commission"] = commission;
  row["realized"] = 0.0;
  row["position"] = 0;
  row["avgPrice"] = 0.0;
  row["route"] = ROUTE_NT;
  row["kind"] = kind;
  row["seq"] = ++exec_seq_;
  // The traced position goes out here even when it is not vouched for; only the fill row further
  // down depends on that.
  row["after"] = after;
  execs_.push_back(std::move(row));
  while (execs_.size() > EXEC_KEEP) execs_.pop_front();
  if (o) {
    // The price of the latest execution, not an average over several.
    o->fill_price = price;
    o->updated = ts;
    if (qty > 0) note_exec_qty(*o, id, qty, ts);
  }

  int64_t stamp = ts;
  if (data_clock) {
    try {
      const int64_t moved = data_clock(contract, ts);
      // A result of 0 or less, or an exception, keeps the bridge's own time.
      if (moved > 0) stamp = moved;
    } catch (const std::exception&) {
      ++data_clock_errors_;
    }
  }
  // Keeps the bridge time beside the time written to the store, so journal_stamp() can lead from
  // one to the other.
  journal_stamps_.push_back({ts, account, contract, stamp});
  while (journal_stamps_.size() > EXEC_KEEP) journal_stamps_.pop_front();

  // Without a quantity or a price there is no fill row, but an id is still handed to the store so
  // a repeat can be known after a restart.
  const bool write = qty != 0 && price != 0.0;
  if (!write && id.empty()) return;
  try {
    store::Store* st = store_ ? store_() : nullptr;
    if (!st) return;
    store::Fill f;
    f.ts = stamp;
    f.account = account;
    f.symbol = contract;
    f.side = side;
    f.qty = qty;
    f.price = price;
    f.order_id = order_id;
    f.order_type = o ? o->otype : "";
    f.commission = commission;
    // An unvouched position is left out of the row rather than written as if it were known.
    if (anchored) {
      f.position = after;
      f.pos_known = true;
    }
    st->log_bridge_exec(account, id, now(), write ? &f : nullptr);
  } catch (const std::exception& e) {
    ++store_errors_;
    log::get("qzv.broker")->warn("fill row of execution '{}' not written: {}", id, e.what());
  }
}

void Router::apply_position(const json& m) {
  const std::string account = trim(text(m, "account"));
  const std::string contract = trim(text(m, "symbol"));
  if (account.empty() || contract.empty()) return;
  PositionRec p;
  p.symbol = contract;
  p.qty = has(m, "qty") ? whole(m["qty"]) : 0;
  p.avg = has(m, "avg") ? num(m["avg"], 0.0) : 0.0;
  p.unrealized = has(m, "unrealized") ? num(m["unrealized"], 0.0) : 0.0;
  const int64_t ts_in = has(m, "ts") ? whole(m["ts"]) : 0;
  // The local arrival time is kept beside the bridge's stamp, because the age of a pending report
  // is measured on the local clock.
  p.rx = now();
  p.ts = ts_in > 0 ? ts_in : p.rx;
  positions_[account][contract] = p;
  // The trace is not changed here. The report waits until an execution takes it as its companion
  // or it grows old enough to replace the trace.
  pending_pos_[pos_key(account, contract)] = {p.qty, p.rx};
  late_poke(account, contract);
}

std::optional<int64_t> Router::journal_stamp(const std::set<std::string>& accounts, const std::string& contract,
                                             int64_t exec_ts) const {
  // Newest first, so the latest entry wins when two share time and contract. None is returned once
  // the entry has dropped out of the ring.
  for (auto it = journal_stamps_.rbegin(); it != journal_stamps_.rend(); ++it)
    if (it->exec_ts == exec_ts && it->contract == contract && accounts.count(it->account)) return it->stamp;
  return std::nullopt;
}

}  // namespace qzv::broker
