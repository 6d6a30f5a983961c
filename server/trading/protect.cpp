// The protector: groups and how the contracts of a position are shared among
// them, the order watcher (entry fills, protective legs, hand moves, adoption),
// the placement, ratchet and teardown jobs, the sweep against the reported
// position, the status block and the stored parameters.
#include "trading/protect.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <cstdlib>
#include <tuple>

#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "trading/broker_internal.hpp"
#include "trading/trading.hpp"

namespace qzv::protect {

namespace {

using broker::RoutedOrder;

using broker::detail::fill;

// Clears `in_flight` of its groups on every way out of a job, also when the
// task is dropped mid-wait.
struct Flight {
  std::vector<std::shared_ptr<Group>> groups;
  ~Flight() {
    for (auto& g : groups) g->in_flight = false;
  }
};

// A command's answer, or the text of what it threw.
struct Attempt {
  json answer;
  std::optional<std::string> error;
};

tasks::Task<Attempt> attempt(std::function<tasks::Task<json>()> command) {
  Attempt out;
  try {
    auto pending = command();
    out.answer = co_await std::move(pending);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  co_return out;
}

std::string d(int64_t v) { return std::to_string(v); }
std::string price_text(const std::optional<double>& v) { return v ? pyfmt::float_repr(*v) : std::string("None"); }
json opt(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

bool same(const std::optional<double>& a, const std::optional<double>& b) {
  return a && b && std::isfinite(*a) && std::isfinite(*b) && std::fabs(*a - *b) <= TICK_EPS;
}

bool at_market(const RoutedOrder& o) {
  const std::string s = pyfmt::lower_ascii(pyfmt::strip(o.nt_state));
  return s == "accepted" || s == "acceptedbyrisk" || s == "working" || s == "triggerpending" || s == "partfilled";
}

std::optional<int64_t> int_of(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float() && std::isfinite(v.get<double>())) return static_cast<int64_t>(v.get<double>());
  return std::nullopt;
}

}  // namespace

std::string root_of(std::string_view symbol) {
  const std::string s = pyfmt::upper_ascii(pyfmt::strip(symbol));
  const size_t blank = s.find_first_of(" \t");
  return blank == std::string::npos ? s : s.substr(0, blank);
}

double tick_of(std::string_view symbol) {
  const config::InstrumentSpec* spec = config::find_instrument(root_of(symbol));
  return spec && spec->tick_size > 0 ? spec->tick_size : 0.25;
}

std::pair<std::optional<double>, std::optional<double>> Group::levels(double tick) const {
  if (fixed_stop || fixed_target) return {fixed_stop, fixed_target};
  if (!entry_price) return {};
  const double s = is_long() ? 1.0 : -1.0;
  std::optional<double> stop, target;
  if (sl_ticks) stop = *entry_price - s * static_cast<double>(sl_ticks) * tick;
  else if (trail_ticks) stop = *entry_price - s * static_cast<double>(trail_ticks) * tick;
  if (tp_ticks) target = *entry_price + s * static_cast<double>(tp_ticks) * tick;
  return {stop, target};
}

// ---------------------------------------------------------------------------
// Construction, keys, lookups

Protector::Protector(broker::Router& router, config::Settings& settings, QuotesFn quotes, LastTradeFn last_trade,
                     StoreFn store, NoteFn note, BookFn book)
    : router_(router),
      settings_(settings),
      quotes_(std::move(quotes)),
      last_trade_(std::move(last_trade)),
      store_(std::move(store)),
      note_(std::move(note)),
      book_(std::move(book)) {}

std::string Protector::new_group() { return "g" + d(++seq_) + "-" + d(((now() % 1000000) + 1000000) % 1000000); }

void Protector::reserve(const std::string&, const std::string&, const std::string&, int64_t qty,
                        const std::string& group) {
  if (group.empty()) return;
  reserved_.emplace_back(group, std::max<int64_t>(0, qty));
  if (reserved_.size() > RESERVED_KEEP)
    for (int i = 0; i < 100 && !reserved_.empty(); ++i) reserved_.pop_front();
}

std::string Protector::key_of(const Group& g) const {
  return g.account + "|" + g.symbol + "|" + (g.side == "buy" ? "buy" : "sell");
}

void Protector::enter(const std::string& key, const std::shared_ptr<Group>& g) {
  groups_[key] = g;
  if (std::find(order_.begin(), order_.end(), g) == order_.end()) order_.push_back(g);
}

std::shared_ptr<Group> Protector::find(const std::string& key) const {
  auto it = groups_.find(key);
  return it == groups_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Group>> Protector::live_groups() const {
  std::vector<std::shared_ptr<Group>> out;
  for (const auto& g : order_)
    if (g->state != GONE) out.push_back(g);
  return out;
}

int64_t Protector::now() const {
  try {
    return router_.now();
  } catch (const std::exception&) {
    return 0;
  }
}

int64_t Protector::setting(std::string_view key, int64_t fallback) const {
  try {
    const int64_t v = settings_.integer(key, fallback);
    return v > 0 ? v : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

int64_t Protector::position(const Group& g) const {
  try {
    return router_.position_qty(g.account, g.symbol);
  } catch (const std::exception&) {
    return 0;
  }
}

bool Protector::position_known(const Group& g) const {
  try {
    return router_.position_known(g.account, g.symbol);
  } catch (const std::exception&) {
    return false;
  }
}

int64_t Protector::position_ts(const Group& g) const {
  try {
    const auto& by = router_.positions();
    auto it = by.find(g.account);
    if (it == by.end()) return 0;
    auto jt = it->second.find(g.symbol);
    if (jt == it->second.end()) return 0;
    return jt->second.rx ? jt->second.rx : jt->second.ts;
  } catch (const std::exception&) {
    return 0;
  }
}

std::string Protector::platform(const std::string& account) const {
  try {
    const std::string p = pyfmt::strip(router_.named_platform(account));
    return p.empty() ? "NinjaTrader" : p;
  } catch (const std::exception&) {
    return "NinjaTrader";
  }
}

// ---------------------------------------------------------------------------
// Sharing

std::vector<std::shared_ptr<Group>> Protector::peers(const Group& g) const {
  std::vector<std::shared_ptr<Group>> out;
  const bool lg = g.is_long();
  for (const auto& p : live_groups())
    if (p->account == g.account && p->symbol == g.symbol && p->is_long() == lg) out.push_back(p);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return std::tie(a->born, a->group) < std::tie(b->born, b->group); });
  return out;
}

int64_t Protector::share(const Group& g, std::optional<int64_t> held, bool skip_dead) const {
  const int64_t total = std::abs(held ? *held : position(g));
  if (total == 0) return 0;
  auto ps = peers(g);
  if (skip_dead) std::erase_if(ps, [&](const auto& p) { return p.get() != &g && dead(*p); });
  // An exiting peer counts as a slice that wants its hold.
  std::map<const Group*, int64_t> holds;
  if (!exits_.empty())
    for (const auto& p : ps)
      if (auto h = exit_hold(*p, total)) holds[p.get()] = *h;
  auto want_of = [&](const Group& x) {
    auto it = holds.find(&x);
    return it != holds.end() ? it->second : x.want;
  };
  const bool slice_like = holds.contains(&g) || g.want > 0;
  if (ps.size() <= 1) return slice_like ? std::min(want_of(g), total) : total;
  int64_t rest = total;
  std::vector<const Group*> automatic;
  int64_t mine = 0;
  for (const auto& p : ps) {
    if (holds.contains(p.get()) || p->want > 0) {
      const int64_t take = std::min(want_of(*p), rest);
      rest -= take;
      if (p.get() == &g) mine = take;
    } else {
      automatic.push_back(p.get());
    }
  }
  // What the slices leave is split among the automatic groups, oldest first.
  const int64_t n = static_cast<int64_t>(automatic.size());
  for (int64_t i = 0; i < n; ++i)
    if (automatic[i] == &g) mine = rest / n + (i < rest % n ? 1 : 0);
  return mine;
}

int64_t Protector::covered(const std::string& account, const std::string& symbol, bool is_long) const {
  int64_t sum = 0;
  for (const auto& g : live_groups())
    if (g->account == account && g->symbol == symbol && g->is_long() == is_long) sum += g->want > 0 ? g->want : g->qty;
  return sum;
}

// ---------------------------------------------------------------------------
// The order watcher

void Protector::confirm_live(Group& g) {
  // A fill alone is not enough: the position line follows the order line.
  const int64_t p = position(g);
  if (p != 0 && (p > 0) == g.is_long()) g.seen_live = true;
}

double Protector::avg(const std::string& account, const std::string& contract) const {
  try {
    const auto& by = router_.positions();
    auto it = by.find(account);
    if (it == by.end()) return 0.0;
    auto jt = it->second.find(contract);
    return jt == it->second.end() ? 0.0 : jt->second.avg;
  } catch (const std::exception&) {
    return 0.0;
  }
}

std::optional<double> Protector::entry_of(const RoutedOrder& o) const {
  if (o.fill_price && std::isfinite(*o.fill_price) && *o.fill_price > 0) return *o.fill_price;
  const double a = avg(o.account, o.symbol);
  if (a > 0) return a;
  return std::nullopt;
}

bool Protector::hand_line(Group& g, const RoutedOrder& o) {
  if (!g.hand_prev) return false;
  std::string why;
  if (o.state == broker::ST_REJECTED) {
    why = pyfmt::strip(o.msg);
  } else if (at_market(o) && same(o.stop, g.hand_prev->stop_level) && !same(o.stop, g.stop_level)) {
    why = "the order stays at the old price";
  } else {
    return false;
  }
  g.manual = g.hand_prev->manual;
  g.stop_level = g.hand_prev->stop_level;
  g.reason = why.empty() ? fill("%s rejected the stop move", {platform(g.account)})
                         : fill("%s rejected the stop move (%s)", {platform(g.account), why});
  g.hand_prev.reset();
  return true;
}

void Protector::hand_settled(Group& g, const RoutedOrder& o) {
  if (g.hand_prev && at_market(o) && same(o.stop, g.stop_level)) g.hand_prev.reset();
}

void Protector::on_fill(RoutedOrder& o) {
  if (!exits_.empty()) {
    try {
      exit_order_line(o);
    } catch (const std::exception&) {
      ++errors_;
    }
  }
  if (!o.group.empty()) {
    auto g = find(o.group);
    if (!g) {
      adopt(o);
      g = find(o.group);
    }
    if (!g) return;
    const std::string& st = o.state;
    bool undone = false;
    if (o.role == "sl") {
      try {
        undone = hand_line(*g, o);
      } catch (const std::exception&) {
        ++errors_;
      }
      if (!undone && st != broker::ST_REJECTED && st != broker::ST_CANCELLED) {
        if (o.stop && g->stop_level && !g->in_flight) {
          if (std::fabs(*o.stop - *g->stop_level) > TICK_EPS) {
            // The stop was moved at the platform: the ratchet leaves it alone.
            if (!g->hand_prev) g->hand_prev = Group::HandPrev{g->manual, g->stop_level, g->reason};
            g->manual = true;
            g->stop_level = o.stop;
            g->reason = "stop moved by hand";
          }
          hand_settled(*g, o);
        } else if (o.stop && !g->stop_level) {
          g->stop_level = o.stop;
        }
      }
    }
    if (undone) return;  // the reason names the refused hand move
    if (st == broker::ST_FILLED || st == broker::ST_CANCELLED || st == broker::ST_REJECTED)
      g->reason = fill("leg %s is %s", {o.role.empty() ? std::string("?") : o.role, st});
    if (st == broker::ST_FILLED) {
      // Where the platform does not take the partner away itself, it goes at once.
      const json cap = router_.capabilities(g->account);
      const bool native = cap.value("nativeOco", json(nullptr)) == json(true);
      const bool manual_cancel = cap.value("manualOcoCancel", json(nullptr)) == json(true);
      if (!native || manual_cancel) g->leg_filled = true;
    }
    return;
  }
  if (o.state != broker::ST_FILLED || !o.wants_protection() || o.reduce_only) return;
  const std::string side = o.side == "buy" ? "buy" : "sell";
  const std::string key = o.account + "|" + o.symbol + "|" + side;
  const auto ref_price = entry_of(o);
  const int64_t filled = o.filled ? o.filled : o.qty;
  auto old = find(key);
  if (old && old->state != GONE && old->state != DEGRADED) {
    auto it = old->entry_fills.find(o.ref);
    if (it != old->entry_fills.end() && it->second == filled) return;  // a repeat
    old->entry_fills[o.ref] = filled;
    if (!old->submitted) {
      int64_t sum = 0;
      for (const auto& [r, q] : old->entry_fills) sum += q;
      old->qty = sum;
    } else {
      old->reason = "position changed - bracket resize pending";
    }
    if (!old->entry_price && ref_price) {
      old->entry_price = ref_price;
      old->best_price = ref_price;
    }
    confirm_live(*old);
    return;
  }
  auto g = std::make_shared<Group>();
  g->group = new_group();
  g->account = o.account;
  g->symbol = o.symbol;
  g->side = side;
  g->sl_ticks = o.p_sl;
  g->tp_ticks = o.p_tp;
  g->trail_ticks = o.p_trail;
  g->be_trigger_ticks = o.p_be;
  g->be_offset_ticks = o.p_be_off;
  g->qty = filled;
  g->entry_price = ref_price;
  g->best_price = ref_price;
  g->state = PENDING;
  g->reason = "bracket not sent yet";
  g->entry_fills[o.ref] = filled;
  g->born = now();
  if (old) {
    if (old->submitted && !router_.group_orders(old->group).empty()) {
      old->entry_fills[o.ref] = filled;
      old->reason = fill("position grew while the old bracket could not be cancelled - cancel it by hand in %s",
                         {platform(old->account)});
      return;
    }
    forget(old);
  }
  enter(key, g);
  enter(g->group, g);
  confirm_live(*g);
  save();
}

void Protector::adopt(const RoutedOrder& o) {
  const std::string id = o.group;
  if (id.empty() || find(id)) return;
  if (o.state == broker::ST_FILLED || o.state == broker::ST_CANCELLED || o.state == broker::ST_REJECTED) return;
  if (retired_set_.count(id) || o.cancel_requested) return;
  auto g = std::make_shared<Group>();
  g->account = o.account;
  g->symbol = o.symbol;
  g->side = o.side == "buy" ? "sell" : "buy";
  g->group = id;
  g->qty = o.qty;
  g->stop_level = o.stop;
  g->state = FROZEN;
  g->frozen = true;
  g->submitted = true;
  g->reason = "adopted after a restart - stop stands, automation off";
  const json stored = load(id);
  if (stored.is_object() && !stored.empty()) {
    auto ticks = [&](const char* k, int64_t fallback) {
      auto it = stored.find(k);
      if (it == stored.end()) return fallback;
      return int_of(*it).value_or(fallback);
    };
    g->sl_ticks = ticks("sl", 0);
    g->tp_ticks = ticks("tp", 0);
    g->trail_ticks = ticks("trail", 0);
    g->be_trigger_ticks = ticks("be", 0);
    g->be_offset_ticks = ticks("beOff", 4);
    if (auto e = stored.find("entry"); e != stored.end() && e->is_number()) g->entry_price = e->get<double>();
    g->want = ticks("want", 0);
    g->frozen = false;
    g->state = ARMED;
    g->reason.clear();
    g->best_price.reset();
  }
  if (auto reserved = take_reservation(id)) {
    // A reserved slice was placed from the chart in this run, not left by a restart.
    g->want = *reserved;
    if (g->frozen) g->reason = FROM_CHART;
  }
  enter_new(g);
}

std::optional<int64_t> Protector::take_reservation(const std::string& id) {
  for (auto it = reserved_.begin(); it != reserved_.end(); ++it)
    if (it->first == id) {
      const int64_t qty = it->second;
      reserved_.erase(it);
      return qty;
    }
  return std::nullopt;
}

void Protector::enter_new(const std::shared_ptr<Group>& g) {
  enter(g->group, g);
  const std::string key = key_of(*g);
  if (g->want <= 0 || !find(key)) enter(key, g);
  save();
}

// ---------------------------------------------------------------------------
// Jobs

void Protector::maybe_degrade(Group& g) {
  if (g.rejects >= MAX_REJECTS && g.state != GONE) {
    g.state = DEGRADED;
    if (g.reason.empty()) g.reason = fill("the move was refused %d times", {d(g.rejects)});
  }
}

void Protector::carry(Group& g, const json& answer, const std::optional<double>& level,
                      const std::optional<double>& be_level) {
  if (!answer.is_object() || !answer.value("ok", false)) {
    ++g.rejects;
    const std::string error = answer.is_object() ? answer.value("error", std::string()) : "";
    const std::string code = answer.is_object() ? answer.value("reason", std::string()) : "";
    g.reason = !error.empty() ? error : !code.empty() ? code : "refused";
    if (code == broker::R_PROTECT_RATE || code == broker::R_PROTECT_SKIP) {
      --g.rejects;  // a skipped move is no failure
    } else if (g.state == PENDING && !g.stop_level) {
      g.submitted = false;  // the next walk places it again
      if (code == broker::R_PROTECT) --g.rejects;
    } else if (!g.submitted || !g.stop_level) {
      g.state = DEGRADED;
    }
    maybe_degrade(g);
    return;
  }
  g.rejects = 0;
  g.cancel_unconfirmed = false;
  if (level) g.stop_level = level;
  // Break-even counts as done only when the stop really stands there.
  if (be_level && g.stop_level) {
    const bool there = g.is_long() ? *g.stop_level >= *be_level - TICK_EPS : *g.stop_level <= *be_level + TICK_EPS;
    if (there) g.be_done = true;
  }
  if (g.state == PENDING) {
    g.state = ARMED;
    g.reason.clear();
  }
  save();
}

Job Protector::wrap(std::shared_ptr<Group> g, std::function<tasks::Task<json>()> command, std::optional<double> level,
                    std::optional<double> be_level) {
  auto alive = alive_;
  // The job only forwards: the coroutine keeps its own copies of everything.
  return [this, alive, g, command = std::move(command), level, be_level]() {
    return run_wrap(this, alive, g, command, level, be_level);
  };
}

tasks::Task<void> Protector::run_wrap(Protector* self, std::shared_ptr<bool> alive, std::shared_ptr<Group> g,
                                      std::function<tasks::Task<json>()> command, std::optional<double> level,
                                      std::optional<double> be_level) {
  Flight flight{{g}};
  const Attempt done = co_await attempt(std::move(command));
  if (!*alive) co_return;
  g->in_flight = false;
  if (done.error) {
    ++self->errors_;
    ++g->rejects;
    g->reason = "transport error: " + *done.error;
    self->maybe_degrade(*g);
    co_return;
  }
  self->carry(*g, done.answer, level, be_level);
}

std::optional<Job> Protector::teardown(const std::shared_ptr<Group>& g, const std::string& why, int64_t now) {
  if (!g->submitted) {
    g->state = GONE;
    g->reason = why;
    forget(g);
    return std::nullopt;
  }
  g->in_flight = true;
  g->reason = why + " - cancelling the bracket";
  auto alive = alive_;
  return Job([this, alive, g, why, now]() { return run_teardown(this, alive, g, why, now); });
}

tasks::Task<void> Protector::run_teardown(Protector* self, std::shared_ptr<bool> alive, std::shared_ptr<Group> g,
                                          std::string why, int64_t now) {
  Flight flight{{g}};
  broker::Router* router = &self->router_;
  std::function<tasks::Task<json>()> cancel = [router, id = g->group, why, now] {
    return router->cancel_group(id, why, now);
  };
  const Attempt done = co_await attempt(std::move(cancel));
  if (!*alive) co_return;
  if (done.error) {
    ++self->errors_;
    ++g->rejects;
    g->reason = fill("%s - transport error: %s", {why, *done.error});
    self->maybe_degrade(*g);
    co_return;
  }
  const json& answer = done.answer;
  // The group lives until the cancel is confirmed: a refused cancel is retried.
  if (answer.value("ok", false)) {
    g->cancel_unconfirmed = false;
    g->state = GONE;
    g->reason = why;
    self->forget(g);
    co_return;
  }
  ++g->rejects;
  const std::string code = answer.value("reason", std::string());
  g->cancel_unconfirmed = code == broker::R_NO_RECEIPT;
  std::string error = answer.value("error", std::string());
  if (error.empty()) error = code.empty() ? "no receipt" : code;
  g->reason = fill("%s - cancel refused, legs may still stand: %s", {why, error});
  self->maybe_degrade(*g);
}

std::optional<Job> Protector::resize(const std::shared_ptr<Group>& g, int64_t wanted, int64_t now) {
  // The new bracket keeps the standing prices: a change of size never moves the
  // trader's stop or target.
  std::optional<double> stop, target;
  if (const RoutedOrder* s = router_.protect_stop(g->group); s && s->stop) stop = s->stop;
  for (const RoutedOrder* o : router_.group_orders(g->group))
    if (o->role == "tp" && o->limit) target = o->limit;
  const std::string w = d(wanted), q = d(g->qty);
  if (!stop && !target) {
    g->reason = fill("position is %d, bracket covers %d - no leg to re-place", {w, q});
    return std::nullopt;
  }
  return replace(g, wanted, stop, target, fill("bracket resized to %d", {w}), now,
                 {fill("bracket resized %d -> %d, not sent yet", {q, w}),
                  fill("position is %d, bracket covers %d - resizing", {w, q}),
                  fill("resize to %d failed - old bracket (%d) still standing: ", {w, q}),
                  "position went %s during the resize cancel - not re-placing", "bracket resize sent nothing yet: %s",
                  fill("position is %d, bracket covers %d - a replacement over 0 contracts would be no protection, "
                       "so nothing was cancelled",
                       {w, q})});
}

std::optional<Job> Protector::replace(const std::shared_ptr<Group>& g, int64_t qty, std::optional<double> stop,
                                      std::optional<double> target, const std::string& why, int64_t now,
                                      ReplaceTexts texts) {
  if (qty <= 0) {
    g->reason = texts.thin;
    return std::nullopt;
  }
  if (!stop && !target) {
    g->reason = why + " - no protective level to place";
    return std::nullopt;
  }
  auto fresh = std::make_shared<Group>();
  Group& n = *fresh;
  n.group = new_group();  // a platform refuses an OCO id it has seen
  n.account = g->account;
  n.symbol = g->symbol;
  n.side = g->side;
  n.sl_ticks = g->sl_ticks;
  n.tp_ticks = g->tp_ticks;
  n.trail_ticks = g->trail_ticks;
  n.be_trigger_ticks = g->be_trigger_ticks;
  n.be_offset_ticks = g->be_offset_ticks;
  n.entry_price = g->entry_price;
  n.best_price = g->best_price;
  n.be_done = g->be_done;
  n.manual = g->manual;
  n.frozen = g->frozen;
  n.seen_live = g->seen_live;
  n.want = g->want;
  n.entry_fills = g->entry_fills;
  n.qty = qty;
  n.fixed_stop = stop;
  n.fixed_target = target;
  n.state = PENDING;
  n.reason = texts.pending;
  n.born = g->born ? g->born : now;
  g->in_flight = true;
  g->reason = texts.busy;
  auto alive = alive_;
  return Job([this, alive, g, fresh, why, now, texts]() { return run_replace(this, alive, g, fresh, why, now, texts); });
}

tasks::Task<void> Protector::run_replace(Protector* self, std::shared_ptr<bool> alive, std::shared_ptr<Group> old,
                                         std::shared_ptr<Group> fresh, std::string why, int64_t now,
                                         ReplaceTexts texts) {
  Flight flight{{old, fresh}};
  try {
    // Cancel first and wait for the confirmation: two brackets side by side
    // could build a position the other way when one stop fires.
    auto cancelling = self->router_.cancel_group(old->group, why, now);
    const json cancelled = co_await std::move(cancelling);
    if (!*alive) co_return;
    if (!cancelled.value("ok", false)) {
      ++old->rejects;
      const std::string code = cancelled.value("reason", std::string());
      old->cancel_unconfirmed = code == broker::R_NO_RECEIPT;
      std::string error = cancelled.value("error", std::string());
      if (error.empty()) error = code.empty() ? "cancel refused" : code;
      old->reason = texts.refused + error;
      self->maybe_degrade(*old);
      co_return;
    }
    self->forget(old);
    self->enter(self->key_of(*fresh), fresh);
    self->enter(fresh->group, fresh);
    self->save();
    const int64_t p = self->position(*fresh);
    if (p == 0 || (p > 0) != fresh->is_long()) {
      fresh->reason = fill(texts.lost, {p == 0 ? "flat" : "the other way"});
      fresh->state = GONE;
      self->forget(fresh);
      co_return;
    }
    const int64_t sh = self->share(*fresh);
    if (sh > 0 && sh < fresh->qty) fresh->qty = sh;
    fresh->submitted = true;
    fresh->in_flight = true;
    fresh->last_move = now;
    const json sl = fresh->fixed_stop ? json(*fresh->fixed_stop) : json(0.0);
    const json tp = fresh->fixed_target ? json(*fresh->fixed_target) : json(0.0);
    auto placing = self->router_.submit_bracket(fresh->account, fresh->symbol, fresh->is_long() ? "sell" : "buy",
                                                fresh->qty, fresh->group, sl, tp, now);
    const json placed = co_await std::move(placing);
    if (!*alive) co_return;
    if (texts.answer) *texts.answer = placed;
    self->carry(*fresh, placed, fresh->fixed_stop, std::nullopt);
    if (!placed.is_object() || !placed.value("ok", false)) {
      fresh->submitted = false;
      if (fresh->state != DEGRADED) fresh->state = PENDING;
      std::string error = placed.is_object() ? placed.value("error", std::string()) : "";
      if (error.empty()) error = placed.is_object() ? placed.value("reason", std::string()) : "";
      fresh->reason = fill(texts.unsent, {error.empty() ? "refused" : error});
    }
  } catch (const std::exception&) {
    // The old group keeps its busy reason; both flags clear on the way out.
    if (*alive) ++self->errors_;
  }
}

std::optional<Job> Protector::bracket_job(const std::shared_ptr<Group>& g, int64_t now) {
  Group& grp = *g;
  if (grp.seen_live && position_known(grp)) {
    const int64_t p = position(grp);
    if (p == 0 || (p > 0) != grp.is_long()) {
      grp.submitted = false;
      grp.reason = fill("the position went %s - this bracket is not placed", {p == 0 ? "flat" : "the other way"});
      return std::nullopt;
    }
  }
  if (!grp.entry_price && !grp.fixed_stop && !grp.fixed_target) {
    const double a = avg(grp.account, grp.symbol);
    if (a > 0) {
      grp.entry_price = a;
      if (!grp.best_price) grp.best_price = a;
    } else {
      grp.reason = "waiting for the fill price";
      return std::nullopt;
    }
  }
  const double tick = tick_of(grp.symbol);
  auto [stop, target] = grp.levels(tick);
  if (!stop && !target) {
    grp.state = DEGRADED;
    grp.reason = "no protective level to place";
    return std::nullopt;
  }
  // Platforms refuse prices off the tick grid: an average after adds and float
  // noise both land there.
  if (stop) stop = trading::on_tick(*stop, tick);
  if (target) target = trading::on_tick(*target, tick);
  if (grp.seen_live && position_known(grp)) {
    const int64_t held = std::abs(position(grp));
    if (held > 0 && held < grp.qty) grp.qty = held;
  }
  grp.submitted = true;
  grp.in_flight = true;
  grp.last_move = now;
  broker::Router* router = &router_;
  const std::string account = grp.account, symbol = grp.symbol, id = grp.group;
  const std::string side = grp.is_long() ? "sell" : "buy";
  const int64_t qty = grp.qty;
  const json sl = stop ? json(*stop) : json(0.0), tp = target ? json(*target) : json(0.0);
  return wrap(
      g, [router, account, symbol, side, qty, id, sl, tp, now]() {
        return router->submit_bracket(account, symbol, side, qty, id, sl, tp, now);
      },
      stop);
}

std::pair<double, int64_t> Protector::trade(const std::string& contract) const {
  if (last_trade_) {
    try {
      auto t = last_trade_(contract);
      if (t.first > 0) return t;
    } catch (const std::exception&) {
      // ignored
    }
  }
  bool from_quote = false;
  try {
    const json v = settings_.get("nt_protect_from_quote");
    from_quote = v.is_boolean() && v.get<bool>();
  } catch (const std::exception&) {
    from_quote = false;
  }
  if (from_quote && quotes_) {
    try {
      const json q = quotes_(contract);
      const double bid = q.value("bid", 0.0), ask = q.value("ask", 0.0);
      if (bid > 0 && ask > 0) return {(bid + ask) / 2.0, q.value("ts", int64_t{0})};
    } catch (const std::exception&) {
      // ignored
    }
  }
  return {0.0, 0};
}

std::optional<double> Protector::book_ref(const Group& g) const {
  try {
    json q;
    if (book_) {
      auto b = book_(g.symbol);
      q = b ? *b : json::object();
    } else if (quotes_) {
      q = quotes_(g.symbol);
      const int64_t ts = q.value("ts", int64_t{0});
      if (ts <= 0 || now() - ts > QUOTE_FRESH_MS) return std::nullopt;
    } else {
      return std::nullopt;
    }
    auto val = [&](const char* k) {
      auto it = q.find(k);
      if (it == q.end() || !it->is_number()) return 0.0;
      const double v = it->get<double>();
      return std::isfinite(v) && v > 0 ? v : 0.0;
    };
    const double bid = val("bid"), ask = val("ask"), last = val("last");
    for (double v : g.is_long() ? std::array<double, 3>{bid, last, ask} : std::array<double, 3>{ask, last, bid})
      if (v > 0) return v;
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<double> Protector::better(const std::optional<double>& current, double level, const Group& g) const {
  if (g.stop_level) {
    const bool tighter = g.is_long() ? level > *g.stop_level + TICK_EPS : level < *g.stop_level - TICK_EPS;
    if (!tighter) return current;
  }
  if (!current) return level;
  return g.is_long() ? std::max(*current, level) : std::min(*current, level);
}

bool Protector::sane(double level, double price, Group& g) {
  if (!std::isfinite(level) || level <= 0) return false;
  if (g.is_long() ? !(level < price - TICK_EPS) : !(level > price + TICK_EPS)) return false;
  const auto ref = book_ref(g);
  if (!ref) return true;
  if (g.is_long() ? level < *ref - TICK_EPS : level > *ref + TICK_EPS) return true;
  if (!g.book_skip || std::fabs(level - *g.book_skip) > TICK_EPS) {
    g.book_skip = level;
    if (note_) {
      try {
        note_(fill("protect %s: trail step to %s skipped - it would sit at or through the %s (%s); the stop stays at %s",
                   {g.group, pyfmt::float_repr(level), g.is_long() ? "bid" : "ask", pyfmt::float_repr(*ref),
                    price_text(g.stop_level)}));
      } catch (const std::exception&) {
        // ignored
      }
    }
  }
  return false;
}

std::optional<Job> Protector::advance(const std::shared_ptr<Group>& gp, int64_t now) {
  Group& g = *gp;
  if (g.frozen || g.manual || g.state == GONE || g.state == DEGRADED) return std::nullopt;
  if (!g.trail_ticks && !g.be_trigger_ticks) return std::nullopt;
  const auto [price, stamp] = trade(g.symbol);
  if (!(price > 0)) return std::nullopt;
  g.quote_ts = stamp;
  if (now - stamp > setting("nt_protect_stale_ms", 5000)) return std::nullopt;
  const double tick = tick_of(g.symbol);
  const double s = g.is_long() ? 1.0 : -1.0;
  if (!g.best_price || (price - *g.best_price) * s > 0) g.best_price = price;
  std::optional<double> candidate;
  if (g.trail_ticks) candidate = better(candidate, *g.best_price - s * static_cast<double>(g.trail_ticks) * tick, g);
  std::optional<double> be_level;
  if (g.be_trigger_ticks && !g.be_done && g.entry_price) {
    const double level = *g.entry_price + s * static_cast<double>(g.be_offset_ticks) * tick;
    if (g.stop_level && (g.is_long() ? *g.stop_level >= level - TICK_EPS : *g.stop_level <= level + TICK_EPS)) {
      g.be_done = true;  // the confirmed stop already lies there
    } else {
      const double gain = (price - *g.entry_price) * s;
      if (gain >= static_cast<double>(g.be_trigger_ticks) * tick - TICK_EPS) {
        be_level = level;
        candidate = better(candidate, level, g);
      }
    }
  }
  if (!candidate) return std::nullopt;
  const double level = trading::on_tick(*candidate, tick);
  if (!sane(level, price, g)) return std::nullopt;
  if (g.stop_level &&
      std::fabs(level - *g.stop_level) < static_cast<double>(setting("nt_protect_step_ticks", 2)) * tick - TICK_EPS)
    return std::nullopt;
  if (now - g.last_move < setting("nt_protect_min_interval_ms", 750)) return std::nullopt;
  if (router_.unknown_stop(g.group)) return std::nullopt;  // nothing to move until the platform reports the leg
  g.in_flight = true;
  g.last_move = now;
  broker::Router* router = &router_;
  const std::string id = g.group;
  const int64_t qty = g.qty;
  return wrap(
      gp, [router, id, level, qty, now]() { return router->move_protect(id, level, qty, now); }, level, be_level);
}

std::vector<Job> Protector::walk(int64_t now) {
  std::vector<Job> jobs;
  for (const auto& g : live_groups()) {
    if (g->in_flight) continue;
    if (!g->seen_live && position_known(*g)) {
      const int64_t p = position(*g);
      if ((p != 0 && (p > 0) == g->is_long()) || position_ts(*g) > g->born) g->seen_live = true;
    }
    if (g->leg_filled) {
      g->leg_filled = false;
      if (auto job = teardown(g, "leg filled", now)) jobs.push_back(std::move(*job));
      continue;
    }
    if (g->state == PENDING && !g->submitted) {
      if (g->rejects > 0 && now - g->last_move < setting("nt_protect_min_interval_ms", 750)) continue;
      if (auto job = bracket_job(g, now)) jobs.push_back(std::move(*job));
      continue;
    }
    if (auto job = advance(g, now)) jobs.push_back(std::move(*job));
  }
  return jobs;
}

// ---------------------------------------------------------------------------
// Sweep

void Protector::mirror(const std::shared_ptr<Group>& gp, int64_t now) {
  Group& g = *gp;
  const RoutedOrder* stop = nullptr;
  try {
    stop = router_.protect_stop(g.group);
  } catch (const std::exception&) {
    return;
  }
  if (stop && g.reason_before_report) {
    // The platform reported the leg again: the group goes on as it was.
    if (g.reason == WAITING_REPORT) g.reason = *g.reason_before_report;
    g.reason_before_report.reset();
  }
  if (stop) {
    g.cancel_unconfirmed = false;
    if (stop->sim_stop) {
      g.state = LOCAL;
      g.reason = "the stop lives inside NinjaTrader only - it is gone when NinjaTrader closes";
    }
    if (stop->stop && !g.stop_level) g.stop_level = stop->stop;
    return;
  }
  const bool placed = g.state == ARMED || g.state == LOCAL || g.state == BLIND || g.state == FROZEN ||
                      g.state == DEGRADED;
  if (!g.submitted || !placed) return;
  // A stop whose state a connection change left unknown is not gone: the group
  // keeps its state and level until the platform's order report says more.
  if (const RoutedOrder* unknown = router_.unknown_stop(g.group); unknown && now - unknown->updated <= STALE_LEG_WAIT_MS) {
    if (!g.reason_before_report) g.reason_before_report = g.reason;
    g.reason = WAITING_REPORT;
    return;
  }
  g.reason_before_report.reset();
  if (g.cancel_unconfirmed && !router_.group_orders(g.group).empty()) {
    g.cancel_unconfirmed = false;
  } else if (g.cancel_unconfirmed && !router_.group_at_risk(g.group)) {
    // The unanswered cancel did remove the legs: place the bracket again, under a new name.
    const std::string old = g.group;
    groups_.erase(old);
    retire(old);
    drop(old);
    g.group = new_group();
    enter(g.group, gp);
    g.stop_level.reset();
    g.submitted = false;
    g.cancel_unconfirmed = false;
    g.state = PENDING;
    const int64_t sh = share(g);
    if (sh > 0) g.qty = sh;
    g.reason = "nothing stands at the broker - re-placing the bracket";
  } else {
    g.state = DEGRADED;
    g.reason = "the stop is gone - the position is unprotected";
  }
}

std::vector<Job> Protector::sweep(int64_t now) {
  std::vector<Job> jobs;
  const int64_t stale = setting("nt_protect_stale_ms", 5000);
  for (const auto& g : live_groups()) {
    const bool known = position_known(*g);
    const int64_t p = position(*g);
    if ((known && p != 0 && (p > 0) == g->is_long()) || (known && position_ts(*g) > g->born)) g->seen_live = true;
    if (g->in_flight) continue;
    if (exiting(g->group)) {
      try {
        sweep_exited(g, p, known, now);
      } catch (const std::exception&) {
        ++errors_;
      }
      continue;
    }
    if (known && p == 0 && g->seen_live) {
      if (auto job = teardown(g, "position is flat", now)) jobs.push_back(std::move(*job));
      continue;
    }
    if (known && p != 0 && g->seen_live && (p > 0) != g->is_long()) {
      if (auto job = teardown(g, "position reversed", now)) jobs.push_back(std::move(*job));
      continue;
    }
    const int64_t sh = share(*g);
    if (g->want <= 0 && sh == 0 && known && p != 0)
      g->reason = "another automatic bracket already covers this position - leaving these legs alone";
    if (g->want > 0 && sh == 0 && known && p != 0 && g->seen_live) {
      if (auto job = teardown(g, "position no longer reaches this exit", now)) jobs.push_back(std::move(*job));
      continue;
    }
    const bool starved = g->want <= 0 && sh == 0;
    if (known && p != 0 && g->seen_live && g->submitted && !starved && sh != g->qty &&
        !router_.group_orders(g->group).empty() && (g->state != DEGRADED || sh < g->qty)) {
      if (auto job = resize(g, sh, now)) {
        jobs.push_back(std::move(*job));
        continue;
      }
    }
    if ((g->state == ARMED || g->state == LOCAL || g->state == BLIND) && !g->frozen &&
        (g->trail_ticks || g->be_trigger_ticks)) {
      const bool fresh = g->quote_ts && now - g->quote_ts <= stale;
      if (fresh) {
        g->state = ARMED;
        if (g->reason.starts_with("no fresh")) g->reason.clear();
      } else {
        g->state = BLIND;
        g->reason = "no fresh trade to trail on";
      }
    }
    try {
      mirror(g, now);
    } catch (const std::exception&) {
      ++errors_;
    }
  }
  return jobs;
}

void Protector::retire(const std::string& id) {
  if (retired_set_.insert(id).second) retired_.push_back(id);
  if (retired_.size() > RETIRED_KEEP)
    for (int i = 0; i < 2500 && !retired_.empty(); ++i) {
      retired_set_.erase(retired_.front());
      retired_.pop_front();
    }
}

void Protector::forget(const std::shared_ptr<Group>& g) {
  for (auto it = groups_.begin(); it != groups_.end();) {
    if (it->second == g) it = groups_.erase(it);
    else ++it;
  }
  std::erase(order_, g);
  std::erase_if(exits_, [&](const auto& e) { return e.first == g->group; });
  retire(g->group);
  drop(g->group);
}

// ---------------------------------------------------------------------------
// Status block and stored parameters

std::pair<std::optional<double>, bool> Protector::standing_stop(const Group& g) const {
  try {
    if (const RoutedOrder* s = router_.protect_stop(g.group); s && s->stop) return {s->stop, false};
    for (const RoutedOrder& o : router_.orders())
      if (o.group == g.group && o.role == "sl" && o.at_risk()) return {std::nullopt, false};
    return {std::nullopt, true};
  } catch (const std::exception&) {
    return {g.stop_level, false};
  }
}

json Protector::uncovered() const {
  json rows = json::array();
  std::set<std::string> seen;
  std::vector<std::shared_ptr<Group>> firsts;
  for (const auto& g : live_groups())
    if (seen.insert(key_of(*g)).second) firsts.push_back(g);
  std::stable_sort(firsts.begin(), firsts.end(), [](const auto& a, const auto& b) {
    return std::tie(a->account, a->symbol) < std::tie(b->account, b->symbol);
  });
  for (const auto& g : firsts) {
    const int64_t held = std::abs(position(*g));
    if (held <= 0) continue;
    int64_t sum = 0;
    for (const auto& p : peers(*g))
      if (!legless(*p)) sum += share(*p, held);
    if (sum >= held) continue;
    json r = json::object();
    r["account"] = g->account;
    r["symbol"] = g->symbol;
    r["side"] = g->is_long() ? "buy" : "sell";
    r["held"] = held;
    r["covered"] = sum;
    r["qty"] = held - sum;
    rows.push_back(std::move(r));
  }
  return rows;
}

json Protector::block() {
  auto live = live_groups();
  std::stable_sort(live.begin(), live.end(), [](const auto& a, const auto& b) {
    return std::tie(a->account, a->symbol) < std::tie(b->account, b->symbol);
  });
  json rows = json::array();
  for (const auto& g : live) {
    if (exit_hidden(*g)) continue;  // the position's other bracket stands for it
    const auto [stop, naked] = standing_stop(*g);
    json r = json::object();
    r["group"] = g->group;
    r["account"] = g->account;
    r["symbol"] = g->symbol;
    r["side"] = g->side;
    r["state"] = g->state;
    r["reason"] = g->reason;
    r["qty"] = g->qty;
    r["stop"] = opt(stop);
    r["naked"] = naked;
    r["entry"] = opt(g->entry_price);
    r["trailTicks"] = g->trail_ticks;
    r["beTriggerTicks"] = g->be_trigger_ticks;
    r["beOffsetTicks"] = g->be_offset_ticks;
    r["slTicks"] = g->sl_ticks;
    r["tpTicks"] = g->tp_ticks;
    r["manual"] = g->manual;
    r["frozen"] = g->frozen;
    r["rejects"] = g->rejects;
    rows.push_back(std::move(r));
  }
  json j = json::object();
  j["groups"] = std::move(rows);
  j["errors"] = errors_;
  j["uncovered"] = uncovered();
  return j;
}

void Protector::save() {
  store::Store* st = nullptr;
  try {
    st = store_ ? store_() : nullptr;
  } catch (const std::exception&) {
    ++errors_;
    return;
  }
  if (!st) return;
  try {
    json out = json::object();
    std::set<std::string> live_ids;
    for (const auto& g : live_groups()) {
      live_ids.insert(g->group);
      json e = json::object();
      e["sl"] = g->sl_ticks;
      e["tp"] = g->tp_ticks;
      e["trail"] = g->trail_ticks;
      e["be"] = g->be_trigger_ticks;
      e["beOff"] = g->be_offset_ticks;
      e["entry"] = opt(g->entry_price);
      e["account"] = g->account;
      e["symbol"] = g->symbol;
      e["side"] = g->side;
      e["want"] = g->want;
      out[g->group] = std::move(e);
    }
    // Entries of an earlier run whose legs have not been reported yet stay, until
    // their account has delivered a complete order snapshot without them.
    const json old = st->get_kv(STORE_KEY, json::object());
    if (old.is_object())
      for (auto it = old.begin(); it != old.end(); ++it) {
        const std::string id = it.key();
        if (live_ids.count(id) || retired_set_.count(id) || !it.value().is_object()) continue;
        const std::string account = it.value().value("account", std::string());
        bool standing = false;
        for (const RoutedOrder& o : router_.orders())
          if (o.group == id && o.at_risk()) standing = true;
        if (!account.empty() && router_.knows_orders(account) && !standing) continue;
        out[id] = it.value();
      }
    st->set_kv(STORE_KEY, out);
  } catch (const std::exception& e) {
    ++errors_;
    log::get("qzv.protect")->warn("protective parameters not saved: {}", e.what());
  }
}

json Protector::load(const std::string& id) {
  try {
    store::Store* st = store_ ? store_() : nullptr;
    if (!st) return json::object();
    const json all = st->get_kv(STORE_KEY, json::object());
    if (!all.is_object()) return json::object();
    auto it = all.find(id);
    return it != all.end() && it->is_object() ? *it : json::object();
  } catch (const std::exception&) {
    ++errors_;
    return json::object();
  }
}

void Protector::drop(const std::string& id) {
  try {
    store::Store* st = store_ ? store_() : nullptr;
    if (!st) return;
    json all = st->get_kv(STORE_KEY, json::object());
    if (!all.is_object() || !all.contains(id)) return;
    all.erase(id);
    st->set_kv(STORE_KEY, all);
  } catch (const std::exception&) {
    ++errors_;
  }
}

}  // namespace qzv::protect
