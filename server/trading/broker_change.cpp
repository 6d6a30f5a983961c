// Acting on orders already at a bridge account: the cancel of one order or of
// all orders of an account, the change of a working order with its verdict drawn
// from the order reports that follow the command, the reading of a refused
// cancel, and the platform's refusal words those rely on.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "trading/broker.hpp"
#include "trading/broker_internal.hpp"

namespace qzv::broker {

namespace {

using detail::fill;
using detail::id_or_ref;
using detail::num_text;
using detail::trim;

// Tests ASCII blanks by hand, so neither the locale nor a negative char value matters, as it would
// with isspace.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Matches the characters of an identifier. platform_error uses it to tell a whole error word from
// the start of a longer one.
bool word_char(char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// Compares without regard to case, starting at offset at. An offset past the end leaves a
// remaining length of 0 instead of wrapping around, so the answer is then false for any non-empty
// word.
bool starts_ci(std::string_view s, size_t at, std::string_view word) {
  if (s.size() - std::min(at, s.size()) < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[at + i])) != std::tolower(static_cast<unsigned char>(word[i])))
      return false;
  return true;
}

// Null and the empty string both mean that the caller left the value out. Everything else counts
// as given, including 0, and has to pass the reader that follows.
bool given(const json& v) { return !(v.is_null() || (v.is_string() && v.get<std::string>().empty())); }

// States that announce a step but not its outcome. A report with no state, or with "unknown",
// belongs here too, so change_verdict keeps waiting instead of reading an answer into it.
bool under_way(const std::string& state) {
  return state.empty() || state == "initialized" || state == "submitted" || state == "unknown" ||
         state == "changepending" || state == "changesubmitted" || state == "cancelpending" ||
         state == "cancelsubmitted";
}

// Equal within a millionth of the larger of 1 and the wished price.
bool same_price(double want, double got) { return std::fabs(want - got) <= 1e-6 * std::max(1.0, std::fabs(want)); }

}  // namespace

// ---------------------------------------------------------------------------
// The platform's words

namespace detail {

// Accepts "order not found:" or "unknown order" followed directly by a colon or, after optional
// blanks, by a quote. The mark is required because settle_from_refusal closes the order on a
// match: "Unknown order 'A1'" passes, "unknown order type" does not.
bool no_such_order(std::string_view s) {
  if (starts_ci(s, 0, "order not found:")) return true;
  if (!starts_ci(s, 0, "unknown order")) return false;
  size_t i = std::string_view("unknown order").size();
  if (i < s.size() && s[i] == ':') return true;
  while (i < s.size() && blank(s[i])) ++i;
  return i < s.size() && s[i] == '\'';
}

// Reads exactly the shape "order <id> already <word>" and returns the word in its original case,
// so "Order 17 already Filled" gives "Filled". The id is one run without blanks. Trailing blanks
// are allowed, but any other text after the word, even a full stop, makes the whole message
// unrecognised.
std::optional<std::string> already_settled(std::string_view s) {
  size_t i = 0;
  // Skips a run of blanks and tells whether there was at least one. The gaps between words are
  // mandatory, while the call near the end ignores the result.
  auto blanks = [&] {
    const size_t from = i;
    while (i < s.size() && blank(s[i])) ++i;
    return i > from;
  };
  if (!starts_ci(s, 0, "order")) return std::nullopt;
  i = 5;
  if (!blanks()) return std::nullopt;
  const size_t id_from = i;
  while (i < s.size() && !blank(s[i])) ++i;
  if (i == id_from || !blanks()) return std::nullopt;
  if (!starts_ci(s, i, "already")) return std::nullopt;
  i += 7;
  if (!blanks()) return std::nullopt;
  const size_t word_from = i;
  while (i < s.size() && letter(s[i])) ++i;
  if (i == word_from) return std::nullopt;
  const std::string word(s.substr(word_from, i - word_from));
  blanks();
  if (i != s.size()) return std::nullopt;
  return word;
}

// True when the text begins, after leading blanks, with one of the platform's error words as a
// whole word. Case matters here, unlike in the two readers above.
bool platform_error(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  static constexpr std::string_view WORDS[] = {"OrderRejected", "NotSupported", "UserAbort",
                                               "LogonFailed",   "LoginExpired", "ServerConnectionIsBroken",
                                               "Panic"};
  const std::string_view rest = s.substr(i);
  size_t end = std::string_view::npos;
  // UnableTo is a family of words, so all letters after it belong to the name and at least one is
  // needed: "UnableToChangeOrder" counts, a bare "UnableTo" does not.
  if (rest.starts_with("UnableTo")) {
    size_t j = 8;
    while (j < rest.size() && letter(rest[j])) ++j;
    if (j > 8) end = j;
  }
  for (std::string_view w : WORDS)
    if (end == std::string_view::npos && rest.starts_with(w)) end = w.size();
  if (end == std::string_view::npos) return false;
  // The word must end where the text ends or at a character that cannot continue it. "Panic: lost"
  // matches and "Panicked" does not.
  return end == rest.size() || !word_char(rest[end]);
}

// Builds one key from account and contract so that different spellings of a contract meet: " es
// 03-25 " and "ES 03-25" both give "ES 03-25". The control character between the two parts keeps
// the end of the account from running into the contract.
std::string exit_key(std::string_view account, std::string_view contract) {
  std::string sym;
  bool gap = false;
  for (char ch : pyfmt::upper_ascii(pyfmt::strip(contract))) {
    if (blank(ch)) {
      gap = true;
      continue;
    }
    // A run of blanks is written as one space, and only once another character follows, so none is
    // left at the end.
    if (gap && !sym.empty()) sym += ' ';
    gap = false;
    sym += ch;
  }
  return trim(account) + '\x1f' + sym;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Clock and order watches

double Router::mono_now() const {
  // An injected clock takes precedence. If it throws a standard exception, the steady clock
  // answers instead, which does not jump when the wall time is set.
  if (mono) {
    try {
      return mono();
    } catch (const std::exception&) {
      // falls back to the process clock
    }
  }
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void Router::watch_order(const std::string& ref, const std::shared_ptr<Waiter>& w) { order_waits_[ref].push_back(w); }

// Removes this waiter from the order's list and does nothing if the order has no list. The map
// entry goes with its last waiter, so finished orders leave no empty lists behind.
void Router::unwatch_order(const std::string& ref, const std::shared_ptr<Waiter>& w) {
  auto it = order_waits_.find(ref);
  if (it == order_waits_.end()) return;
  std::erase(it->second, w);
  if (it->second.empty()) order_waits_.erase(it);
}

// Looks each order up again by its reference, since the references were collected before a wait
// and an order may be gone by now. Passing false also clears a flag set by an earlier cancel.
void Router::mark_cancel(const std::vector<std::string>& refs, bool requested, int64_t now) {
  for (const std::string& r : refs)
    if (RoutedOrder* o = find_mut(r)) {
      o->cancel_requested = requested;
      o->updated = now;
    }
}

// Hands one report to every change that is watching the order. The line is stored before the
// waiters are woken, because a woken change looks for its answer in the stored lines.
void Router::note_line(RoutedOrder& o, const SeenLine& line) {
  if (auto it = line_watch_.find(o.ref); it != line_watch_.end())
    for (auto& list : it->second) list->push_back(line);
  if (auto it = order_waits_.find(o.ref); it != order_waits_.end()) {
    const auto waiters = it->second;  // a woken waiter may unregister at once
    for (const auto& w : waiters) w->wake();
  }
}

// ---------------------------------------------------------------------------
// Cancels

std::string Router::settle_from_refusal(RoutedOrder& o, const std::string& msg, int64_t now) {
  if (msg.empty()) return "";
  if (auto word = detail::already_settled(msg)) {
    const std::string low = pyfmt::lower_ascii(*word);
    // Only three words are taken over as a state. "Order 17 already closed" therefore becomes
    // ST_STALE, while nt_state keeps the platform's own word "closed".
    const std::string state =
        low == "filled" || low == "cancelled" || low == "rejected" ? low : std::string(ST_STALE);
    o.state = state;
    o.nt_state = *word;
    o.absent = true;
    o.msg = msg;
    o.updated = now;
    return state;
  }
  if (detail::no_such_order(msg)) {
    o.state = std::string(ST_STALE);
    o.absent = true;
    o.msg = msg;
    o.updated = now;
    return std::string(ST_STALE);
  }
  // A vague refusal (connection gone, account locked): in doubt nothing is cleared.
  return "";
}

// With an order id this cancels that one order and takes account and symbol from the order itself,
// not from the arguments. Without an id it sends a single cancelall for the account and contract.
tasks::Task<json> Router::cancel(std::string contract, std::string order_id, std::string /*broker*/,
                                 std::string account, std::optional<int64_t> now) {
  const int64_t t = at(now);
  const std::string id = trim(order_id);
  if (!id.empty()) {
    const RoutedOrder* o = find(id);
    if (!o) {
      AuditRow row;
      row.account = account_of(account);
      row.symbol = trim(contract);
      row.order_id = id;
      co_return reject(R_UNKNOWN_ORDER, fill("Order %s not found.", {id}), std::move(row));
    }
    late_drop(o->account, o->symbol, "cancel");
    auto pending = cancel_one(o->ref, t);
    co_return co_await std::move(pending);
  }
  // The router may be destroyed while the coroutine is suspended. This shared flag outlives it and
  // has to be read after each wait, before any member is touched.
  auto alive = alive_;
  const std::string name = account_of(account);
  const std::string sym = trim(contract);
  late_drop(name, sym, "cancel");
  AuditRow row;
  row.account = name;
  row.symbol = sym;
  if (Check c = check_command(name, t); !c.ok) co_return reject(c.reason, c.error, std::move(row));
  // Collected before the command goes out, as references and not pointers: the set of open orders
  // can change during the wait, and the marks belong to the orders that were open when the cancel
  // was sent.
  std::vector<std::string> refs;
  for (const RoutedOrder* o : open_orders(name, sym)) refs.push_back(o->ref);
  const std::string ref = new_ref('c');
  auto pending = command(detail::position_command("cancelall", ref, name, sym), ref);
  const CommandResult res = co_await std::move(pending);
  if (!*alive) co_return detail::shutting_down();
  mark_cancel(refs, res.ok, t);
  // An absent count is not 0: the router's own count stands in.
  const int64_t taken = res.ok ? res.count.value_or(static_cast<int64_t>(refs.size())) : 0;
  row.action = "cancelall";
  row.ok = res.ok;
  row.ref = ref;
  row.reason = res.reason;
  row.detail = res.ok ? fill("orders=%d known=%d", {num_text(taken), num_text(static_cast<int64_t>(refs.size()))})
                      : res.error;
  audit(row, t);
  json j = result(name, sym, nullptr, taken, t);
  if (!res.ok) {
    j["ok"] = false;
    j["reason"] = res.reason;
    j["error"] = res.error;
  }
  co_return j;
}

// Cancels one order by its reference and turns a refusal into knowledge where it can. If the
// platform answers that the order is already finished or does not exist, the order is closed here
// and the call does not report a failure.
tasks::Task<json> Router::cancel_one(std::string ref, std::optional<int64_t> now) {
  const int64_t t = at(now);
  auto alive = alive_;
  RoutedOrder* o = find_mut(ref);
  if (!o) co_return reject(R_UNKNOWN_ORDER, fill("Order %s not found.", {ref}), AuditRow{});
  AuditRow row = detail::order_audit_row(*o, "cancel", false);
  if (Check c = check_command(o->account, t); !c.ok) co_return reject(c.reason, c.error, row);
  if (!o->is_open())
    co_return reject(R_UNKNOWN_ORDER, fill("Order %s is no longer working (%s).", {id_or_ref(*o), o->state}), row);
  // The command carries its own reference, separate from the order's, and its receipt is awaited
  // under it.
  const std::string cref = new_ref('c');
  json cmd = json::object();
  cmd["cmd"] = "cancel";
  cmd["ref"] = cref;
  cmd["account"] = o->account;
  cmd["id"] = id_or_ref(*o);
  auto pending = command(std::move(cmd), cref);
  const CommandResult res = co_await std::move(pending);
  if (!*alive) co_return detail::shutting_down();
  // The pointer from before the wait may no longer be valid, so the order is looked up anew. If it
  // is gone, the audit row made before the wait still describes it.
  o = find_mut(ref);
  std::string settled;
  if (o) {
    o->cancel_requested = res.ok;
    o->updated = t;
    // Only the text of a real refusal is read. For other failures, such as a command without an
    // answer, an empty text goes in and the order stays untouched.
    if (!res.ok) settled = settle_from_refusal(*o, res.reason == R_REFUSED ? res.error : "", t);
    row = detail::order_audit_row(*o, "cancel", false);
  }
  row.ref = cref;
  // An order that turns out to be settled already counts as success in the audit. The refusal text
  // is kept in the detail with the state drawn from it, as in "Order 17 already filled (filled)".
  row.ok = res.ok || !settled.empty();
  row.reason = settled.empty() ? res.reason : "";
  row.detail = settled.empty() ? res.error : fill("%s (%s)", {res.error, settled});
  audit(row, t);
  json j = o ? result(o->account, o->symbol, o, res.ok ? 1 : 0, t) : result(row.account, row.symbol, nullptr, 0, t);
  // The caller sees no error for a settled order, only the platform's words as a note and a count
  // of 0, since this command itself cancelled nothing.
  if (!settled.empty()) {
    j["note"] = res.error;
  } else if (!res.ok) {
    j["ok"] = false;
    j["reason"] = res.reason;
    j["error"] = res.error;
  }
  co_return j;
}

// ---------------------------------------------------------------------------
// Change

std::string Router::change_verdict(const RoutedOrder& o, const std::vector<SeenLine>& lines,
                                   const std::optional<double>& want_limit, const std::optional<double>& want_stop,
                                   std::string& msg) const {
  const bool atas = bridge_of(o.account) == "atas";
  for (const SeenLine& line : lines) {
    if (line.snap) continue;  // a snapshot reports, it does not answer
    if (line.state == "rejected" || line.state == "cancelled") {
      msg = line.msg;
      return line.state;
    }
    if (under_way(line.state)) continue;
    // Tested before the fill and price checks, because an error word in the text outweighs a state
    // or price that looks like success.
    if (detail::platform_error(line.msg)) {
      msg = line.msg;
      return "rejected";
    }
    // A fill ends the question whatever price the line carries.
    if (line.state == "filled" || line.state == "partfilled") return "ok";
    // A price that was not asked for, or that the line does not carry, counts as matching. A
    // change of quantity alone is thus confirmed by the first line that gets this far. A line
    // still at the old price without an error decides nothing, and the next one is read.
    const bool wished = (!want_limit || !line.limit || same_price(*want_limit, *line.limit)) &&
                        (!want_stop || !line.stop || same_price(*want_stop, *line.stop));
    // ATAS reports a failed change as a working line at the old price with a text.
    if (atas && !line.msg.empty() && !wished) {
      msg = line.msg;
      return "rejected";
    }
    if (wished) return "ok";
  }
  return "";
}

// Judges by the newest report that says something, skipping snapshots and the early or unknown
// states. With "changepending", "working", "submitted" in that order, "submitted" is skipped and
// "working" gives true; a last word of "changepending" gives false.
bool Router::bridge_settled(const std::vector<SeenLine>& lines) const {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->snap) continue;
    const std::string& s = it->state;
    if (s.empty() || s == "initialized" || s == "submitted" || s == "unknown") continue;
    return !(s == "changepending" || s == "changesubmitted" || s == "cancelpending" || s == "cancelsubmitted");
  }
  return false;
}

// Checks the request, sends the change and then waits for the order reports, because a good
// receipt only says the command was taken. Ends in one of four ways: command failed, change
// refused, confirmed, or still pending when the time runs out.
tasks::Task<json> Router::change(std::string order_id, json limit_in, json stop_in, json qty_in,
                                 std::optional<int64_t> now) {
  const int64_t t = at(now);
  auto alive = alive_;
  const std::string id = trim(order_id);
  RoutedOrder* o = find_mut(id);
  if (!o) {
    AuditRow row;
    row.order_id = id;
    co_return reject(R_UNKNOWN_ORDER, fill("Order %s not found.", {id}), std::move(row));
  }
  late_drop(o->account, o->symbol, "modify");
  // Taken before any check, so every refusal below is audited with the order's data; it also
  // stands in if the order vanishes during the wait.
  AuditRow base = detail::order_audit_row(*o, "change");
  if (!o->is_open())
    co_return reject(R_UNKNOWN_ORDER, fill("Order %s is no longer working (%s).", {id, o->state}), base);
  const PriceRead lp = as_price(limit_in, "Limit price", o->symbol);
  if (!lp.error.empty()) co_return reject(R_INPUT, lp.error, base);
  const PriceRead sp = as_price(stop_in, "Stop price", o->symbol);
  if (!sp.error.empty()) co_return reject(R_INPUT, sp.error, base);
  std::optional<int64_t> new_qty;
  if (given(qty_in)) {
    const QtyRead q = as_qty(qty_in);
    if (!q.error.empty()) co_return reject(R_INPUT, q.error, base);
    new_qty = q.qty;
  }
  std::optional<double> want_limit = lp.price, want_stop = sp.price;
  // For a stop order, a lone limit of 4500 becomes a stop of 4500 with no limit, and so passes the
  // limit check below.
  if ((o->otype == "stop" || o->otype == "mit") && want_limit && !want_stop) {
    want_stop = want_limit;  // a stop's only price is its trigger
    want_limit.reset();
  }
  if (want_limit && o->otype != "limit" && o->otype != "stoplimit")
    co_return reject(R_INPUT, fill("Order %s has no limit price.", {id}), base);
  if (want_stop && o->otype != "stop" && o->otype != "stoplimit" && o->otype != "mit")
    co_return reject(R_INPUT, fill("Order %s has no stop price.", {id}), base);
  // A change can add risk: the full gate.
  if (Check c = check_command(o->account, t); !c.ok) co_return reject(c.reason, c.error, base);
  if (Check c = check_entry(o->account, t); !c.ok) co_return reject(c.reason, c.error, base);
  if (Check c = check_live(o->account, t); !c.ok) co_return reject(c.reason, c.error, base);
  const int64_t qty = new_qty.value_or(o->qty);
  // Only the part beyond what is still open is new exposure. With 3 remaining and a wished 5, the
  // excess is 2, passed on as 2 and 0 for a buy or 0 and 2 for a sell.
  if (qty > o->remaining()) {
    const int64_t excess = qty - o->remaining();
    const bool buy = o->side == "buy";
    if (Check c = check(o->account, o->symbol, o->side, qty, t, buy ? excess : 0, buy ? 0 : excess); !c.ok)
      co_return reject(c.reason, c.error, base);
  }

  // Copied out because the order pointer must not be used after the wait. The old prices and
  // quantity are needed to put the order back if the change is refused.
  const std::string ref = o->ref;
  const std::string account = o->account;
  const std::string symbol = o->symbol;
  const auto old_limit = o->limit;
  const auto old_stop = o->stop;
  const int64_t old_qty = o->qty;
  std::shared_ptr<std::vector<SeenLine>> lines;
  std::shared_ptr<Waiter> w;
  int64_t my_seq = 0;
  if (!o->external) {
    // An order placed in the platform itself opens no watch: a good receipt
    // stores the wished values at once.
    lines = std::make_shared<std::vector<SeenLine>>();
    w = std::make_shared<Waiter>();
    line_watch_[ref].push_back(lines);
    watch_order(ref, w);
    // Numbers the changes running on the same order. The one holding the highest number is the
    // newest, and only that one may write its wish after a timeout.
    my_seq = ++change_seq_[ref];
  }
  bool latest = true;
  auto close_watch = [this, ref, lines, w, my_seq, &latest] {
    if (!lines) return;
    // Has to be read before the cleanup below, which drops the counter together with the order's
    // last watch. Until then the counter stays, so an older change that ends later still sees it
    // was overtaken.
    latest = change_seq_.count(ref) && change_seq_[ref] == my_seq;
    unwatch_order(ref, w);
    if (auto it = line_watch_.find(ref); it != line_watch_.end()) {
      std::erase(it->second, lines);
      if (it->second.empty()) {
        line_watch_.erase(it);
        change_seq_.erase(ref);
      }
    }
  };
  // Closes the watch on every way out, early returns and exceptions included. If the router is
  // gone it does nothing, since the function works on the router's members.
  struct Closer {
    std::shared_ptr<bool> alive;
    std::function<void()> fn;
    ~Closer() {
      if (*alive && fn) fn();
    }
    void now() {
      // The function is moved out before it runs, so the destructor finds nothing left and the
      // watch is closed only once.
      auto f = std::move(fn);
      fn = nullptr;
      if (f) f();
    }
  } closer{alive, close_watch};

  // The clock starts before the command is sent, so the wait for the receipt uses up part of the
  // same time limit as the wait for the reports.
  const double start = mono_now();
  const std::string cref = new_ref('m');
  json cmd = json::object();
  cmd["cmd"] = "change";
  cmd["ref"] = cref;
  // Both prices and the quantity are always sent. Whatever the caller left out is filled with the
  // order's present value, so moving the stop of a stoplimit order keeps its limit.
  cmd["limit"] = detail::opt_price(want_limit ? want_limit : o->limit);
  cmd["stop"] = detail::opt_price(want_stop ? want_stop : o->stop);
  cmd["qty"] = qty;
  cmd["account"] = account;
  cmd["id"] = id_or_ref(*o);
  auto pending = command(std::move(cmd), cref);
  const CommandResult res = co_await std::move(pending);
  if (!*alive) co_return detail::shutting_down();

  std::string verdict, vmsg;
  if (res.ok && lines) {
    while (true) {
      w->woken = false;  // cleared before the test: a report in between has already written its line
      const RoutedOrder* cur = find(ref);
      if (!cur) break;
      verdict = change_verdict(*cur, *lines, want_limit, want_stop, vmsg);
      if (!verdict.empty()) break;
      // Worked out afresh in each round, so a stream of reports without an answer cannot stretch
      // the total wait.
      const double left = receipt_timeout_s - (mono_now() - start);
      if (left <= 0) {
        verdict = "pending";
        break;
      }
      auto waiting = wait_on(w, left);
      const bool woke = co_await std::move(waiting);
      if (!*alive) co_return detail::shutting_down();
      // Time ran out. The lines are read once more, as a report may have been stored since the
      // last test; without an answer the change is pending, not failed.
      if (!woke) {
        const RoutedOrder* last = find(ref);
        if (last) verdict = change_verdict(*last, *lines, want_limit, want_stop, vmsg);
        if (verdict.empty()) verdict = "pending";
        break;
      }
    }
  }
  const bool settled_line = lines ? bridge_settled(*lines) : false;
  // Closes the watch now and not at the end of the function, because this also sets latest, which
  // the decision below relies on.
  closer.now();

  o = find_mut(ref);
  const bool refused = verdict == "rejected" || verdict == "cancelled";
  std::string settled;
  if (o) {
    // Reports seen during the wait may already have written the wished values to the order, so the
    // old ones are put back.
    if (refused) {
      o->limit = old_limit;
      o->stop = old_stop;
      o->qty = old_qty;
    } else if (res.ok) {
      // A pending change that is no longer the newest, or whose order the
      // platform has already settled, keeps what the reports wrote.
      const bool keep_reports = verdict == "pending" && (!latest || settled_line);
      // Example: change A asks for 100, then change B asks for 101. If A runs out of time while
      // pending, writing its 100 would overwrite what B or the reports had set.
      if (!keep_reports) {
        if (want_limit) o->limit = want_limit;
        if (want_stop) o->stop = want_stop;
        o->qty = qty;
      }
    }
    o->updated = t;
    if (!res.ok) settled = settle_from_refusal(*o, res.reason == R_REFUSED ? res.error : "", t);
  }
  const std::string platform = named_platform(account);
  std::string message;
  if (refused)
    message = !vmsg.empty() ? vmsg
              : verdict == "rejected"
                  ? fill("%s rejected the change - the order was not moved.", {platform})
                  : fill("%s cancelled the order while it was being moved.", {platform});
  else if (verdict == "pending")
    message = fill("change submitted, %s has not confirmed it yet", {platform});

  AuditRow row = o ? detail::order_audit_row(*o, "change", false) : base;
  row.action = "change";
  // A pending change is audited as ok, with the unconfirmed state in the detail. Only a failed
  // command or a refusal by the platform counts against it.
  row.ok = res.ok && !refused;
  row.qty = qty;
  row.limit_price = want_limit;
  row.stop_price = want_stop;
  row.ref = cref;
  row.reason = !res.ok ? res.reason : refused ? verdict : "";
  if (!res.ok) row.detail = settled.empty() ? res.error : fill("%s (%s)", {res.error, settled});
  else row.detail = message;
  audit(row, t);

  json j = result(account, symbol, o, 0, t);
  if (!res.ok) {
    j["ok"] = false;
    j["reason"] = res.reason;
    j["error"] = res.error;
  } else if (refused) {
    j["ok"] = false;
    j["reason"] = verdict;
    j["error"] = message;
  } else if (verdict == "pending") {
    j["pending"] = true;
    j["message"] = message;
  }
  co_return j;
}

// Answers a move that is turned down before anything is sent. The order is not altered; the
// refusal is audited as a change and returned in the same form as a failed one, with ok, reason
// and error.
json Router::refuse_move(const RoutedOrder& order, const std::string& text, const std::string& reason,
                         std::optional<int64_t> now) {
  const int64_t t = at(now);
  AuditRow row = detail::order_audit_row(order, "change", false);
  row.ok = false;
  row.reason = reason;
  row.detail = text;
  audit(std::move(row), t);
  json j = result(order.account, order.symbol, &order, 0, t);
  j["ok"] = false;
  j["reason"] = reason;
  j["error"] = text;
  return j;
}

}  // namespace qzv::broker
