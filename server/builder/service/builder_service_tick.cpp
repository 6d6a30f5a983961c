// The builder's one-second tick: one frozen context per market, the market's armed
// strategies evaluated together in a worker with their port calls shared, fired
// alerts delivered under the minute cap, the data watch, one database write per
// tick, and slow mode when ticks run long or pile up.
//
// The tick body runs on the event loop; the service lock is held only for short
// in-memory steps and never across an await. Evaluations hold the account's paper
// books lock (a leaf) around each strategy.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cmath>

#include "builder/service/builder_ai.hpp"
#include "builder/service/builder_ai_run.hpp"
#include "builder/service/builder_service.hpp"
#include "core/config.hpp"
#include "core/user_key.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_service {

namespace asio = boost::asio;

namespace {

// Upper limits for the texts that go into an alert event. The title is cut after its prefix was
// added, so the prefix uses up part of the 120.
constexpr size_t NAME_KEEP = 60;
constexpr size_t SYMBOL_KEEP = 40;
constexpr size_t TITLE_KEEP = 120;
constexpr size_t MESSAGE_KEEP = 400;
constexpr size_t AI_ERROR_KEEP = 80;

constexpr auto& field = _field;
constexpr auto& text_field = _text_field;

// printf's %s filled in order (the texts are the system's own templates).

std::string folded(std::string_view text, size_t cap) { return pyfmt::cp_prefix(pyfmt::collapse_space(text), cap); }

// A steady clock, because the tick subtracts two readings to get its duration, and a change of the
// system time between them must not make a tick look slow or negative. The service's own mono_
// hook replaces it when one is set.
double steady_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}


// The accepted alert levels. A level outside this list goes out as "warn".
const char* const LEVELS[] = {"info", "warn", "urgent"};

// An empty text is no side word, which is what sends _alert_event on from the fired alert to the
// node's parameter and at last to "none".
bool side_word(std::string_view s) { return s == "long" || s == "short" || s == "none"; }

// The side parameter of the strategy's node with that id.
std::string node_side(const json& strategy, const std::string& node_id) {
  const json& nodes = field(strategy, "nodes");
  if (!nodes.is_array()) return "";
  for (const auto& n : nodes)
    if (text_field(n, "id") == node_id) return text_field(field(n, "params"), "side");
  // An id found on no node gives an empty text, not an error.
  return "";
}

// The candle start of the clock on the timeframe's epoch grid, or nothing.
std::optional<int64_t> clock_bar_ts(const json& strategy, const builder::EvalContext& ctx, int64_t now) {
  // A simulated context gives no candle start from the clock, so the event's barTs can end up
  // null.
  if (ctx.simulated) return std::nullopt;
  // The data's own clock goes first and the tick's time is the fallback, so a candle is dated by
  // the feed where the feed says what time it is.
  const int64_t clock = ctx.dataNow ? static_cast<int64_t>(*ctx.dataNow) : now;
  if (clock <= 0) return std::nullopt;
  // A timeframe without a positive length in milliseconds has no epoch grid. "R8" is such a case:
  // its events carry no candle start from here.
  const int64_t len = builder_ai::timeframe_ms(text_field(strategy, "tf"));
  if (len <= 0) return std::nullopt;
  // With a clock of 1772634777777 and a 5-minute length of 300000, the division floors to 5908782,
  // and times 300000 that is 1772634600000, the start of the running candle.
  return pyfmt::floor_div(clock, len) * len;
}

// Finds the candle an alert belongs to, best source first: the time the alert itself carries, then
// the bars of the strategy's timeframe, then the clock grid. A carried time of zero or less means
// the bars are passed over and the clock decides.
std::optional<int64_t> fire_bar_ts(const json& strategy, const builder::EvalContext& ctx,
                                   const builder::FiredAlert& fired, int64_t now) {
  if (fired.barTs) {
    if (*fired.barTs > 0) return *fired.barTs;
    return clock_bar_ts(strategy, ctx, now);
  }
  if (ctx.bars) {
    auto it = ctx.bars->find(text_field(strategy, "tf"));
    if (it != ctx.bars->end() && it->second) {
      const builder::BarsEntry& e = *it->second;
      const int64_t closed = e.lastClosedTs.value_or(0);
      // The live bar counts only when it is newer than the last closed one and does not start
      // after now. Otherwise a stale or future-dated live bar would date the alert wrongly. A now
      // of zero or less switches the future check off.
      if (e.liveBar && e.liveBar->ts > 0 && e.liveBar->ts > closed && (now <= 0 || e.liveBar->ts <= now))
        return e.liveBar->ts;
      if (closed > 0) return closed;
      // With no closed time known, the newest row still gives a start; rows may hold null
      // pointers, hence the check before the read.
      if (!e.rows.empty() && e.rows.back() && e.rows.back()->ts > 0) return e.rows.back()->ts;
    }
  }
  return clock_bar_ts(strategy, ctx, now);
}

}  // namespace

// Tells a cancelled coroutine from an ordinary failure, so that callers pass a cancel on and log
// the rest. The pointer must not be null, as rethrowing a null one is undefined; the callers here
// test it first.
bool is_cancel(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& many) {
    // A cancelled context build races its time-out: both branches abort, and the
    // race reports them together.
    return is_cancel(many.first_exception());
  } catch (...) {
  }
  return false;
}

// Gives the log a text for whatever was thrown. Exceptions that do not derive from std::exception
// get the fixed text. As with is_cancel, the pointer must not be null.
std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown error";
}

// ---------------------------------------------------------------------------
// Market verdict, context and account state

std::pair<std::string, std::string> BuilderService::feed_block(const builder::EvalContext* ctx, std::string_view root) {
  // The caller's root wins over the context's, and both are folded to upper case. The result is a
  // pair of code and text, where an empty code means the market has a fresh live quote.
  std::string market = pyfmt::upper_ascii(pyfmt::collapse_space(root));
  if (market.empty() && ctx) market = pyfmt::upper_ascii(pyfmt::collapse_space(ctx->root));
  if (!ctx) return {"no live data", pyfmt::fill(NO_LIVE_TEXT, {market, "no market context"})};
  // Tested before the live quote, so a simulated context is reported as simulated even when it
  // carries a fresh one.
  if (ctx->simulated) return {"simulated", pyfmt::fill(SIM_TEXT, {market, market})};
  // The flag has to be exactly JSON true; a missing flag, a number or a text counts as not fresh.
  if (ctx->live && ctx->live->is_object() && field(*ctx->live, "fresh") == json(true)) return {"", ""};
  std::string reason = "no fresh live quote";
  // The first note that starts with "no live " replaces the general reason; notes about other
  // things, such as bars being built, are passed over.
  for (const auto& n : ctx->notes)
    if (n.rfind("no live ", 0) == 0) {
      reason = n;
      break;
    }
  return {"no live data", folded(pyfmt::fill(NO_LIVE_TEXT, {market, reason}), NOTE_MAX)};
}

// Builds the market context in a race against a timer. The first branch to succeed wins and the
// other one is cancelled, so a hanging factory cannot hold the tick beyond ctx_timeout_s_.
tasks::Task<builder::ContextPtr> BuilderService::_ctx(const CtxFactory& factory, const std::string& user_key,
                                                      const builder::Needs& needs) {
  // Without a factory the market gets an empty context; the tick body then fills in its rights and
  // root.
  if (!factory) co_return std::make_shared<const builder::EvalContext>();
  using namespace asio::experimental::awaitable_operators;
  auto exec = co_await asio::this_coro::executor;
  asio::steady_timer timer(exec, std::chrono::duration_cast<asio::steady_timer::duration>(
                                     std::chrono::duration<double>(ctx_timeout_s_)));
  auto build = factory(user_key, needs);
  auto deadline = timer.async_wait(asio::use_awaitable);
  auto either = std::move(build) || std::move(deadline);
  auto got = co_await std::move(either);
  // Index 1 is the timer branch, so the context did not arrive in time. The tick treats this like
  // any other context failure and skips the market.
  if (got.index() == 1) throw std::runtime_error("the market context took longer than the time-out");
  builder::ContextPtr ctx = std::get<0>(std::move(got));
  // A null context is replaced by an empty one, because the tick dereferences the result without a
  // check.
  co_return ctx ? ctx : std::make_shared<const builder::EvalContext>();
}

// Answers a known user from memory and sends the first use to a worker, so that loading does not
// hold up the event loop. The key is taken by value because the coroutine can outlive the caller's
// argument.
tasks::Task<_UserState*> BuilderService::_loaded_state(std::string user_key) {
  {
    // This scope ends before the await below, which keeps the service lock from being held across
    // it.
    std::lock_guard lock(mu_);
    if (auto it = users_.find(user_key); it != users_.end()) co_return it->second.get();
  }
  auto load = [this, user_key] { return &_state(user_key); };
  co_return co_await _work(load);
}

std::optional<std::tuple<int64_t, std::string, std::string>> BuilderService::feed_state(const std::string& user_key,
                                                                                         const std::string& root) const {
  // The verdict is copied out under the lock. Nothing means no tick has stored one for this
  // market; the tick stores under the upper-case root, and this lookup does not fold its argument.
  std::lock_guard lock(mu_);
  auto it = feed_.find({user_key, root});
  if (it == feed_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------
// Runtimes and AI views

RuntimePtr BuilderService::_runtime(_UserState& st, const std::string& sid) {
  {
    std::lock_guard lock(mu_);
    if (auto it = st.runtimes.find(sid); it != st.runtimes.end() && it->second) return it->second;
  }
  // The stored alert memory is read outside the lock: the loop takes it on every poll.
  const json stored = store_->get_meta(st.user, "alerts:" + sid);
  // Stored memory that is not an object starts an empty runtime.
  auto fresh =
      std::make_shared<builder::Runtime>(stored.is_object() ? builder::Runtime::from_meta(stored) : builder::Runtime());
  // The lock was free during the read, so both the armed set and the runtime map may have changed
  // and are looked at again.
  std::lock_guard lock(mu_);
  // A strategy switched off meanwhile gets the fresh runtime without keeping it.
  if (!st.armed.count(sid)) return fresh;
  auto& rt = st.runtimes[sid];
  if (!rt) rt = std::move(fresh);  // else whoever came first keeps theirs
  return rt;
}

// Reads a strategy's newest AI runs, from memory when the cache is allowed. With cache off it
// neither uses nor fills the stored copy.
json BuilderService::_latest_ai(_UserState& st, const std::string& sid, bool cache) {
  if (cache) {
    std::lock_guard lock(mu_);
    if (auto it = st.ai.find(sid); it != st.ai.end()) return it->second;
  }
  json read;
  // The generation is noted before the read and compared after it. If ai_gen moved from, say, 7 to
  // 8 meanwhile, the read may predate the change, so it is not cached and is done again. After
  // three such collisions the last read is returned uncached.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int64_t gen = 0;
    {
      std::lock_guard lock(mu_);
      gen = st.ai_gen;
    }
    read = store_->latest_ai_runs(st.user, sid);
    if (!cache) return read;
    std::lock_guard lock(mu_);
    if (gen == st.ai_gen) {
      st.ai[sid] = read;
      return read;
    }
  }
  return read;
}

// Builds the AI results a strategy sees, keyed by node id. A node without any run is left out, and
// a strategy without an id or AI nodes gets an empty object.
json BuilderService::_ai_ctx(_UserState& st, const json& strategy, bool cache, std::vector<std::string>* notes) {
  json out = json::object();
  const std::string sid = text_field(strategy, "id");
  const auto nodes = _ai_nodes(strategy);
  if (sid.empty() || nodes.empty()) return out;
  const json latest = _latest_ai(st, sid, cache);
  for (const auto& node : nodes) {
    const std::string id = text_field(node, "id");
    const json& entry = field(latest, id.c_str());
    const json& newest = field(entry, "newest");
    if (!newest.is_object()) continue;
    const json& ok = field(entry, "ok");
    // When the newest run failed but an earlier one succeeded, the earlier result is used and a
    // note says so. With no success to fall back on, the failed run itself is shown by the else
    // branch.
    if (field(newest, "ok") != json(true) && ok.is_object()) {
      std::string err = _clean(field(newest, "error"), AI_ERROR_KEEP);
      if (err.empty()) err = "no answer";
      if (notes)
        notes->push_back(pyfmt::fill("Custom AI (%s): the last AI run failed (%s) - using the result from %s",
                              {id, err, _ct_hhmm(_int(field(ok, "ts"), 0))}));
      out[id] = _run_view(ok);
    } else {
      out[id] = _run_view(newest);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Alert events and the data watch

json BuilderService::_alert_event(const json& strategy, const builder::EvalContext& ctx,
                                  const builder::FiredAlert& fired, int64_t now) const {
  const builder::Engine& eng = builder::engine();
  // The default stays when the loop finds no match, so an unknown level becomes "warn" and the
  // lookup of its kind below has a known key.
  std::string level = "warn";
  for (const char* l : LEVELS)
    if (fired.level == l) level = l;
  const json& voices = eng.voice_ids;
  const bool voice_ok =
      voices.is_array() && std::find(voices.begin(), voices.end(), json(fired.voice)) != voices.end();
  std::string symbol = folded(ctx.symbol, SYMBOL_KEEP);
  const std::string root = text_field(strategy, "root");
  if (symbol.empty()) symbol = root;
  std::string side = fired.side;
  // The alert's own side goes first, then the side parameter of its node, then "none".
  if (!side_word(side)) {
    side = node_side(strategy, fired.nodeId);
    if (!side_word(side)) side = "none";
  }
  // A price that is no finite number would make every later read of the ring or
  // the log fail (JSON has no NaN): it goes out as unknown.
  const json price = fired.price && std::isfinite(*fired.price) ? json(*fired.price) : json(nullptr);
  const auto bar = fire_bar_ts(strategy, ctx, fired, now);
  // An unknown voice is replaced by "builder", a strategy counts as shared unless its share is
  // exactly false, and an unknown price or candle start goes out as null.
  return json{{"seq", 0},
              {"epoch", epoch_},
              {"ts", now},
              {"strategyId", text_field(strategy, "id")},
              {"strategyName", _clean(field(strategy, "name"), NAME_KEEP)},
              {"nodeId", fired.nodeId},
              {"root", root},
              {"symbol", symbol},
              {"tf", text_field(strategy, "tf")},
              {"title", pyfmt::cp_prefix(builder::prefixed_title(json(fired.title)), TITLE_KEEP)},
              {"message", pyfmt::cp_prefix(fired.message, MESSAGE_KEEP)},
              {"level", level},
              {"kind", eng.level_kind[level]},
              {"voice", voice_ok ? fired.voice : std::string("builder")},
              {"sound", fired.sound},
              {"phone", fired.phone},
              {"price", price},
              {"share", field(strategy, "share") != json(false)},
              {"side", side},
              {"barTs", bar ? json(*bar) : json(nullptr)}};
}

// Watches for alerts that cannot be judged for lack of data and returns one event per outage. The
// state is kept per strategy in st.health: since when it has been blind, and whether that was
// reported.
std::optional<json> BuilderService::_health(_UserState& st, const json& strategy, const builder::EvalResult& result,
                                            int64_t now) {
  const std::string sid = text_field(strategy, "id");
  std::vector<std::string> alert_ids;
  const json& nodes = field(strategy, "nodes");
  if (nodes.is_array())
    for (const auto& n : nodes)
      if (text_field(n, "type") == "alert") alert_ids.push_back(text_field(n, "id"));
  // Without an alert node there is nothing that could go blind.
  if (alert_ids.empty()) return std::nullopt;
  ValueLookup values = [&result](std::string_view node, std::string_view port) { return result.value(node, port); };
  const auto starts = _blind_alerts(strategy, values, alert_ids);
  // The tick already holds this lock when it calls here, so mu_ has to be a mutex that one thread
  // can take again.
  std::lock_guard lock(mu_);
  json& h = st.health[sid];
  if (!h.is_object()) h = json{{"since", nullptr}, {"reported", false}};
  if (!starts) {
    // Data is back: the start, the reported mark and the note all go, so the next outage is
    // reported anew.
    h = json{{"since", nullptr}, {"reported", false}};
    st.data_notes.erase(sid);
    return std::nullopt;
  }
  const std::string root = text_field(strategy, "root");
  bool open = false;
  try {
    open = market_open_ ? market_open_(root, now) : builder_ai::market_hours_ok(root, now, "market");
  } catch (...) {
    // A failing session check counts as closed, so it cannot cause an outage message.
    open = false;
  }
  if (!open) {
    // A closed market stops the clock but leaves the reported mark, so an outage that lasts over
    // the close is not reported a second time.
    h["since"] = nullptr;
    return std::nullopt;
  }
  if (h["since"].is_null()) {
    h["since"] = now;
    return std::nullopt;
  }
  // The limit must be exceeded: blind since T, nothing is said at T + HEALTH_MS, and the event
  // comes from one millisecond later on.
  if (h["reported"] == json(true) || now - h["since"].get<int64_t>() <= HEALTH_MS) return std::nullopt;
  h["reported"] = true;

  // Picks the note that explains the outage: the first one naming a node upstream of a blind alert
  // in the form " (id): ". If none does, the first note that is not blank is used.
  const std::set<std::string> up = _upstream_of_alerts(strategy, *starts);
  std::string pick, first;
  for (const auto& n : result.notes) {
    if (pyfmt::collapse_space(n).empty()) continue;
    if (first.empty()) first = n;
    for (const auto& id : up)
      if (n.find(" (" + id + "): ") != std::string::npos) {
        pick = n;
        break;
      }
    if (!pick.empty()) break;
  }
  if (pick.empty()) pick = first;
  // Adds the market's own "no live " note unless the picked text already says the same. The
  // comparison also uses its core: "no live NQ price: the feed is stale - x" is reduced to "the
  // feed is stale". Only the first such note is considered.
  for (const auto& n : result.notes) {
    if (n.rfind("no live ", 0) != 0) continue;
    std::string core = n;
    if (auto c = core.find(": "); c != std::string::npos) core = core.substr(c + 2);
    if (auto d = core.find(" - "); d != std::string::npos) core = core.substr(0, d);
    if (pick.find(n) == std::string::npos && pick.find(core) == std::string::npos)
      pick = pick.empty() ? n : pick + " - " + n;
    break;
  }
  std::string note = folded(pick, NOTE_MAX);
  if (note.empty()) note = "no data";
  st.data_notes[sid] = note;
  std::string name = _clean(field(strategy, "name"), NAME_KEEP);
  if (name.empty()) name = "Strategy";
  return _system_event("Builder: '" + name + "' - no data", note, sid, _clean(field(strategy, "name"), NAME_KEEP),
                       root, text_field(strategy, "tf"), "info", now);
}


// ---------------------------------------------------------------------------
// Evaluation

std::vector<GroupResult> BuilderService::_eval_group(_UserState& st,
                                                     const std::vector<std::pair<std::string, json>>& strategies,
                                                     const builder::ContextPtr& ctx, int64_t now,
                                                     std::shared_ptr<PortMemo> memo) {
  // The strategies of one market evaluate through the same memo, which is how their port calls are
  // shared.
  const Ports shared = _shared_ports(ports_, std::move(memo));
  std::shared_ptr<builder_flow::PaperBooks> books;
  {
    std::lock_guard lock(mu_);
    // A copy of the shared pointer, so the books stay alive through the evaluation without holding
    // the service lock.
    books = st.paper;
  }
  std::vector<GroupResult> out;
  out.reserve(strategies.size());
  for (const auto& [sid, strategy] : strategies) {
    // The runtime used is kept beside the result, because the tick later compares it with the one
    // the state holds.
    GroupResult r{sid, strategy, _runtime(st, sid), nullptr};
    try {
      builder::CtxView view;
      view.base = ctx;
      // The AI view takes the service lock, so it is built before the paper lock is taken and
      // these steps do not nest the two.
      view.ai = std::make_shared<const json>(_ai_ctx(st, strategy, true, &view.notes));
      view.paper = std::make_shared<builder_flow::PaperView>(books->view(sid, "live"));
      std::lock_guard paper_lock(books->lock);
      r.result = evaluate_(strategy, view, *r.runtime, now, &shared);
    } catch (const std::exception& e) {
      log::get("qzv.builder_service")->warn("builder: evaluating {} failed: {}", sid, e.what());
      // A null result marks the failed strategy; the tick skips it and the rest of the group goes
      // on.
      r.result = nullptr;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The tick and slow mode

void BuilderService::_enter_slow(const std::string& why) {
  // The status reads slow mode from worker threads, under the service lock.
  std::lock_guard lock(mu_);
  _slow = true;
  _slow_good = 0;
  _slow_reason = "Builder evaluation is slow (" + why + ") - alerts are checked every 5 s for now.";
  log::get("qzv.builder_service")->warn("builder: {} - switching to a 5 s cadence", why);
}

// One tick above the budget starts slow mode, while leaving it takes RECOVER_TICKS fast ones in a
// row. A tick of exactly BUDGET_MS is fast.
void BuilderService::_budget(double took_ms) {
  _last_tick_took = took_ms;
  if (took_ms > BUDGET_MS) {
    if (!_slow) _enter_slow(std::to_string(static_cast<int64_t>(took_ms)) + " ms per check");
    // A slow tick during slow mode starts the recovery count again.
    _slow_good = 0;
  } else if (_slow && ++_slow_good >= RECOVER_TICKS) {
    std::lock_guard lock(mu_);
    _slow = false;
    _slow_reason.clear();
    _slow_good = 0;
  }
}

tasks::Task<void> BuilderService::tick(int64_t now_ms, std::string user, json rights, CtxFactory ctx_factory,
                                       CtxFactory ai_ctx_factory) {
  const std::string key = user_key::user_key(user);
  if (key.empty() || !rights.is_object()) co_return;
  const int64_t now = now_ms;
  // No await lies between this test and setting the flag, so two calls on the event loop cannot
  // both pass. Refused calls are counted until the next tick really starts.
  if (_ticking) {
    ++_overlaps;
    if (_overlaps >= OVERLAP_LIMIT && !_slow) _enter_slow(std::to_string(_overlaps) + " checks overlapped");
    co_return;
  }
  // The slack lets a beat that comes slightly early still run: with 5000 and 250, a call 4749 ms
  // after the last start is skipped and one at 4750 ms runs.
  if (_slow && _last_tick_ms != 0 && now - _last_tick_ms < SLOW_CADENCE_MS - CADENCE_SLACK_MS) co_return;
  _ticking = true;
  _overlaps = 0;
  const auto mono = [this] { return mono_ ? mono_() : steady_ms(); };
  const double started = mono();
  _last_tick_ms = now;
  // The failure is held back so that the flag, the budget and a waiting shutdown are dealt with
  // before it leaves.
  std::exception_ptr failed;
  try {
    auto body = _tick_body(now, key, std::move(rights), std::move(ctx_factory), std::move(ai_ctx_factory));
    co_await std::move(body);
  } catch (...) {
    failed = std::current_exception();
  }
  // Cleared after a failure or cancel too; otherwise each later call would count as an overlap and
  // no tick would run again.
  _ticking = false;
  _budget(mono() - started);
  if (_tick_end) _tick_end->cancel();  // a waiting shutdown goes on
  if (failed) std::rethrow_exception(failed);
}

tasks::Task<void> BuilderService::_tick_body(int64_t now, std::string key, json rights, CtxFactory factory,
                                             CtxFactory ai_factory) {
  auto log = log::get("qzv.builder_service");
  auto loading = _loaded_state(key);
  _UserState& st = *co_await std::move(loading);
  std::vector<json> events;
  json metas = json::object();
  std::vector<std::pair<std::string, json>> armed;
  {
    std::lock_guard lock(mu_);
    for (auto& e : _rate_flush(st, now)) events.push_back(std::move(e));
    // The strategies are copied, because they can be changed or switched off while the tick
    // awaits.
    for (const auto& [sid, s] : st.armed) armed.emplace_back(sid, s);
    st.paper->sweep(st.armed, now);
  }

  // Markets in the order of each one's first strategy.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, json>>>> groups;
  for (auto& entry : armed) {
    const std::string root = pyfmt::upper_ascii(text_field(entry.second, "root"));
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == root; });
    if (g == groups.end()) {
      groups.emplace_back(root, std::vector<std::pair<std::string, json>>{});
      // Adding an element can move the vector's storage, so the iterator is taken afresh.
      g = std::prev(groups.end());
    }
    g->second.push_back(entry);
  }

  const auto rights_ptr = std::make_shared<const json>(rights);
  // Verdict codes by market for the AI scheduling at the end; a market whose context failed has no
  // entry.
  std::map<std::string, std::string> codes;
  for (auto& [root, group] : groups) {
    builder::ContextPtr ctx;
    std::exception_ptr failed;
    try {
      std::vector<builder::Needs> list;
      for (const auto& [sid, s] : group) list.push_back(builder::needs_of(s));
      // The needs of the whole group are merged, so one context serves each strategy in it.
      const builder::Needs needs = builder::merge_needs(list);
      ctx = co_await _ctx(factory, key, needs);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      // A cancel ends the tick; any other failure costs just this market, whose earlier feed
      // verdict stays as it was.
      if (is_cancel(failed)) std::rethrow_exception(failed);
      log->warn("builder: context for {} failed: {}", root, what_of(failed));
      continue;
    }
    if (!ctx->rights || ctx->root.empty()) {
      // The context is const and may be shared, so missing rights or root are filled in on a copy.
      auto copy = std::make_shared<builder::EvalContext>(*ctx);
      if (!copy->rights) copy->rights = rights_ptr;
      if (copy->root.empty()) copy->root = root;
      ctx = std::move(copy);
    }
    auto [code, text] = feed_block(ctx.get(), root);
    codes[root] = code;
    {
      std::lock_guard lock(mu_);
      feed_[{key, root}] = {now, code, text};
    }
    auto memo = std::make_shared<PortMemo>();
    // clang 14 does not let a lambda capture a structured binding: name the group first.
    auto& members = group;
    auto evaluate_market = [this, &st, &members, ctx, now, memo] { return _eval_group(st, members, ctx, now, memo); };
    std::vector<GroupResult> results = co_await _work(evaluate_market);

    // Taken after the await and held to the end of this market's pass, which contains no further
    // await.
    std::lock_guard lock(mu_);
    // Stamped with the current time, not the tick's, because context and evaluation have taken
    // time since then.
    st.served[root] = {_now(), code};
    for (auto& r : results) {
      if (!r.result) continue;
      auto rt = st.runtimes.find(r.sid);
      // A result counts only if its strategy is still armed and still has the runtime it was
      // evaluated with. A strategy switched off during the evaluation therefore raises nothing.
      if (rt == st.runtimes.end() || rt->second != r.runtime || !st.armed.count(r.sid)) continue;
      try {
        // Trouble with the chart levels is only logged, so the alerts below still go out.
        _note_chart(st, r.sid, r.strategy, *r.result, *ctx, now);
      } catch (const std::exception& e) {
        log->warn("builder: chart levels of {} failed: {}", r.sid, e.what());
      }
      const auto companions = builder_flow::companion_alerts(r.strategy);
      for (const auto& fired : r.result->fired) {
        json ev = _alert_event(r.strategy, *ctx, fired, now);
        for (auto& e : _deliver(st, ev, true, now, companions.count(fired.nodeId) > 0)) events.push_back(std::move(e));
      }
      // The alert memory is written when something fired or was suppressed; a quiet evaluation
      // adds no row.
      if (!r.result->fired.empty() || !r.result->suppressed.empty()) metas["alerts:" + r.sid] = r.runtime->to_meta();
      // emplace leaves an existing entry alone, so a node that is already waiting keeps its
      // earlier time.
      for (const auto& node : r.result->triggers) st.pending.emplace(NodeKey{r.sid, node}, now);
      if (auto h = _health(st, r.strategy, *r.result, now))
        for (auto& e : _deliver(st, *h, false, now)) events.push_back(std::move(e));
    }
    st.last_eval = now;
  }

  builder_flow::Versions versions;
  // The versions are taken together with the rows, so that settle can be told exactly which state
  // was written.
  const json paper_rows = st.paper->metas(now, false, &versions);
  std::vector<std::string> paper_keys;
  if (paper_rows.is_object())
    for (auto it = paper_rows.begin(); it != paper_rows.end(); ++it) {
      metas[it.key()] = it.value();
      paper_keys.push_back(it.key());
    }
  std::vector<std::string> dropped = st.paper->take_dropped();

  // A tick with nothing to store does not touch the database.
  if (!events.empty() || !metas.empty()) {
    json rows = json::array();
    for (auto& e : events) rows.push_back(e);
    auto write = [this, key, rows = std::move(rows), metas, now] {
      store_->persist_tick(key, rows, metas, now, builder_store::EVENTS_KEPT_PER_USER);
    };
    std::exception_ptr failed;
    try {
      co_await _work(write);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed && is_cancel(failed)) std::rethrow_exception(failed);
    if (failed) {
      log->warn("builder: writing alerts/alert memory failed: {}", what_of(failed));
      // The failed rows are marked for writing again, so a later tick can store them.
      st.paper->redirty(paper_keys);
    } else {
      st.paper->settle(versions);
    }
  }

  for (size_t i = 0; i < dropped.size(); ++i) {
    auto drop = [this, key, k = dropped[i]] { store_->delete_meta(key, k); };
    std::exception_ptr failed;
    try {
      co_await _work(drop);
    } catch (...) {
      failed = std::current_exception();
    }
    if (!failed) continue;
    if (is_cancel(failed)) {
      // A cancel hands back this key and those not yet tried: with three keys and a cancel at
      // index 1, the second and third return to the list. take_dropped had emptied it, so they
      // would otherwise be forgotten.
      st.paper->redrop(std::vector<std::string>(dropped.begin() + static_cast<std::ptrdiff_t>(i), dropped.end()));
      std::rethrow_exception(failed);
    }
    log->warn("builder: dropping paper book {} failed: {}", dropped[i], what_of(failed));
    // An ordinary failure hands back one key, and the loop goes on with the next.
    st.paper->redrop({dropped[i]});
  }

  // Comes last, when the verdict codes of this tick's markets are complete. Without a factory of
  // its own the AI uses the tick's.
  if (!armed.empty()) {
    CtxFactory for_ai = ai_factory ? ai_factory : factory;
    auto schedule = _schedule_ai(st, key, rights, std::move(for_ai), now, codes);
    co_await std::move(schedule);
  }
}

}  // namespace qzv::builder_service
