// The forecast engine: one beat a second for the committee roots and the
// housekeeping of the range roots, one range close per call from the print path,
// and the model worker "qzv-fcast" between them.
#include <chrono>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/config.hpp"
#include "forecast/forecaster.hpp"
#include "market/hub_state.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "platform/thread.hpp"

namespace qzv::forecaster {

namespace asio = boost::asio;
namespace fe = qzv::fcast_engine;
namespace ff = qzv::fcast_features;

namespace {
// Longest time the idle worker sleeps before it looks at stop_ and held_ again, even if a wake-up
// never comes.
constexpr auto WORKER_POLL = std::chrono::milliseconds(500);
// Only the threshold for the warning in stop(); the join goes on after it.
constexpr auto JOIN_WARN = std::chrono::milliseconds(2000);
double r4(double v) { return pyfmt::round_to(v, 4); }
}  // namespace

// Reads the tick count from a name such as "R40" or "r40", which gives 40. A missing prefix, a
// missing number or any non-digit gives 0, and so does "R0", so callers take 0 to mean "not a
// range timeframe".
int64_t range_ticks(std::string_view tf) {
  if (tf.size() < 2 || (tf[0] != 'R' && tf[0] != 'r')) return 0;
  int64_t n = 0;
  for (char c : tf.substr(1)) {
    if (c < '0' || c > '9') return 0;
    // Tested before the multiplication, so n is at most 2^40 when it is scaled by ten and the
    // int64_t cannot overflow.
    if (n > (int64_t{1} << 40)) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Replays the prints in order into a fresh range series. sides runs parallel to prints and may be
// shorter; a print without an entry gets side 0. Throws std::invalid_argument when tf is not a
// range timeframe.
std::shared_ptr<series::Series> build_series(std::string_view tf, double tick_size, const market::PrintView& prints,
                                             std::span<const int> sides) {
  const int64_t ticks = range_ticks(tf);
  if (ticks <= 0) throw std::invalid_argument("'" + std::string(tf) + "' is not a range timeframe");
  auto s = std::make_shared<series::Series>(std::string(tf), series::Kind::range, ticks, tick_size, FCAST_MAX_BARS,
                                            FCAST_MAX_FOOTPRINT_BARS, series::DEFAULT_VWAP2_MINUTES, true);
  for (size_t i = 0; i < prints.size(); ++i)
    s->add_trade(prints.t[i], prints.p[i], prints.q[i], i < sides.size() ? sides[i] : 0);
  return s;
}

// Builds the series, feature builder and tick rule for one input from a single pass over its
// prints. The tick rule is returned with them in the state the last print left it, so later prints
// can carry on from there.
market::ForecastObjects forecast_objects(const ForecastEngine& engine, const market::ForecastInput& input,
                                         const std::string& tf, const config::InstrumentSpec* spec,
                                         const config::Settings* settings) {
  if (range_ticks(tf) <= 0) throw std::invalid_argument("'" + tf + "' is not a range timeframe");
  auto builder = engine.make_builder(input.root, input.tick_size, spec, tf, settings);
  auto rule = std::make_shared<ff::TickRule>();
  const market::PrintView& v = input.prints;
  std::vector<int> sides(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // The session roll comes before the side is computed, so the first print of a new session is
    // not classed against the last price of the old one.
    if (builder->roll_session(v.t[i])) rule->reset();
    sides[i] = rule->side(v.p[i]);
    builder->on_print(v.t[i], v.p[i], v.q[i], sides[i], std::nullopt);
  }
  // The series gets the sides computed above, so it and the builder agree on the side of each
  // print.
  auto series = build_series(tf, input.tick_size, v, sides);
  return market::ForecastObjects{std::move(series), std::move(builder), std::move(rule)};
}

json fcast_market(const hub::SymbolState& state) {
  const hub::Quote& q = state.quote();
  return {{"quote",
           {{"bid", q.bid}, {"ask", q.ask}, {"bidSize", q.bid_size}, {"askSize", q.ask_size}, {"last", q.last},
            {"lastSize", q.last_size}, {"ts", q.ts}}},
          {"depth", state.depth()},
          {"news_ms", nullptr}};
}

// Bridges the symbol state to the engine. The cast yields null both for an absent builder and for
// one of another type, and the close is then skipped, as it is without a series.
void on_fcast_close(ForecastEngine& engine, hub::SymbolState& state, int64_t raw_ts) {
  const market::ForecastObjects& f = state.forecast();
  auto* builder = dynamic_cast<ff::FeatureBuilder*>(f.builder.get());
  if (!f.series || !builder) return;
  engine.on_bar_close(state, *f.series, *builder, raw_ts, fcast_market(state));
}

// The callbacks test deps_.store when they run, so an engine without a store still works: reads
// give null and writes are dropped. They capture this, so the engine must stay at one address for
// as long as they can be called.
ForecastEngine::ForecastEngine(EngineDeps deps)
    : deps_(std::move(deps)),
      tf_for_root_(deps_.tf_for_root),
      committee_(
          StoreOps{[this](const std::string& k) { return deps_.store ? deps_.store->get_kv(k) : json(nullptr); },
                   [this](const std::string& k, const json& v) {
                     if (deps_.store) deps_.store->set_kv(k, v);
                   },
                   [this](const store::ForecastRecord& r) {
                     if (deps_.store) deps_.store->log_forecast(r);
                   }},
          deps_.writer, deps_.loop, [this](const std::string& m) { note(m); }),
      range_(fe::KvOps{[this](const std::string& k) { return deps_.store ? deps_.store->get_kv(k) : json(nullptr); },
                       [this](const std::string& k, json v) {
                         // Built on the loop, written in order on the writer strand.
                         if (!deps_.store) return;
                         // The closure owns its key and value, because it may run after the caller
                         // has returned.
                         auto write = [this, k, v = std::move(v)] {
                           try {
                             deps_.store->set_kv(k, v);
                           } catch (const std::exception& e) {
                             // Cuts the root out of the key for the error text: what lies between
                             // the prefix and the last dot. A key of prefix plus "ABC.R40" gives
                             // "ABC".
                             const std::string root = k.substr(fe::KV_PREFIX.size(), k.rfind('.') - fe::KV_PREFIX.size());
                             std::string text = pyfmt::fill("forecast save %s: %s", {root, e.what()});
                             // The message belongs to the loop, so a failure on the writer is
                             // handed back there instead of calling note() directly.
                             asio::post(deps_.loop, [this, text] { note(text); });
                           }
                         };
                         if (deps_.writer)
                           asio::post(deps_.writer, std::move(write));
                         else
                           write();
                       }},
             [this](const fe::Snapshot& s, const fe::OpenEntry& e, int outcome, double p, double loss, bool hit) {
               if (!deps_.store) return;
               store::ForecastGrade g;
               g.ts = s.raw_ts;
               g.symbol = s.symbol;
               g.root = s.root;
               g.tf = s.tf;
               g.h = e.h;
               g.key = e.key;
               g.p = p;
               g.outcome = outcome;
               g.hit = hit;
               g.logloss = loss;
               // Squared distance between probability and outcome: p 0.7 gives 0.09 for outcome 1
               // and 0.49 for outcome 0.
               g.brier = (p - outcome) * (p - outcome);
               g.late = e.late != 0;
               json m = json::object();
               for (const auto& [k, v] : e.members) m[k] = v;
               g.members = m;
               deps_.store->log_forecast_grade(g);
             }) {}

// The worker uses members of this object, so it has to be joined before they are destroyed.
ForecastEngine::~ForecastEngine() { stop(); }

// Keeps the latest text only; an earlier one that nobody has read is overwritten.
void ForecastEngine::note(const std::string& text) { message = text; }

// Decides which engine serves a root: a value means the range engine, nullopt the committee. An
// empty timeframe in the map counts as none.
std::optional<std::string> ForecastEngine::tf_for(const std::string& root) const {
  auto it = tf_for_root_.find(root);
  if (it == tf_for_root_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string ForecastEngine::root_of(const std::string& symbol) const {
  return deps_.root_of ? deps_.root_of(symbol) : symbol;
}

// Without settings the imbalance and value area parameters keep the defaults of BuilderParams. The
// timeframe is not checked here; one that is no range gives range_ticks 0.
std::shared_ptr<ff::FeatureBuilder> ForecastEngine::make_builder(const std::string& root, double tick_size,
                                                                 const config::InstrumentSpec* spec,
                                                                 std::string_view tf,
                                                                 const config::Settings* settings) const {
  ff::BuilderParams p;
  p.root = root;
  p.tick_size = tick_size;
  p.range_ticks = range_ticks(tf);
  p.spec = spec;
  if (settings) {
    p.imbalance_ratio = settings->number("imbalance_ratio", 3.0);
    p.imbalance_min_diff = settings->integer("imbalance_min_diff", 10);
    p.value_area_pct = settings->number("value_area_pct", 70.0);
  }
  return std::make_shared<ff::FeatureBuilder>(std::move(p));
}

// ---- the beat ----

void ForecastEngine::tick(const std::vector<hub::SymbolState*>& states, int64_t now_ms) {
  // Worker results are completed first, so the save further down includes what they changed.
  drain();
  for (hub::SymbolState* st : states) {
    if (!st) continue;
    if (tf_for(st->root)) continue;
    // Caught per symbol, so one failing symbol does not cost the others their beat.
    try {
      committee_.tick_symbol(*st, now_ms);
    } catch (const std::exception& e) {
      note(pyfmt::fill("forecast %s: %s", {st->symbol.empty() ? "?" : st->symbol, e.what()}));
    } catch (...) {
      note(pyfmt::fill("forecast %s: %s", {st->symbol.empty() ? "?" : st->symbol, "unknown error"}));
    }
  }
  if (!tf_for_root_.empty()) {
    save_range();
    try {
      check_models(now_ms);
    } catch (const std::exception& e) {
      note(pyfmt::fill("forecast %s: %s", {"?", e.what()}));
    }
  }
  committee_.forget_closed_before(now_ms - STALE_MS);
}

// ---- one range close ----

void ForecastEngine::on_bar_close(hub::SymbolState& state, const series::Series& series,
                                  ff::FeatureBuilder& builder, int64_t raw_ts, const json& market) {
  on_bar_close(state.symbol, Book{state.has_depth(), state.depth()}, series, builder, raw_ts, market);
}

// Handles one closed range bar: takes the features, the committee score and the outcome, opens and
// settles the range forecast, then gets the model outputs inline or through the worker. Errors end
// up in message and do not reach the print path.
void ForecastEngine::on_bar_close(const std::string& symbol, const Book& book, const series::Series& series,
                                  ff::FeatureBuilder& builder, int64_t raw_ts, const json& market) {
  try {
    // With fewer than two bars there is no closed bar followed by an open one, so the builder is
    // told of the close but nothing is forecast.
    if (series.size() < 2) {
      builder.on_bar_close(series, raw_ts, market);
      return;
    }
    const std::string root = root_of(symbol);
    const auto tf = tf_for(root);
    if (!tf) return;
    // The last bar is the one just opened, so the closed bar sits before it: with 5 bars k is 3
    // and the open bar is 4.
    const size_t k = series.size() - 2;
    const std::optional<int> outcome = ff::exit_direction(series.bars(), static_cast<int64_t>(k));
    // The builder takes in this close here; the exit lags, median duration and side share read
    // below therefore come after it.
    std::vector<float> x = builder.on_bar_close(series, raw_ts, market);

    std::optional<double> score;
    // The score is optional. If voting fails, the votes are zeroed and the score left empty, and
    // the forecast goes on without them.
    try {
      last_votes_ = votes(book, series.bars(), k);
      const Learner& cl = committee_.learner(root);
      double num = 0.0, den = 0.0;
      // Weighted mean of the votes. Weights 3 and 1 with votes 1 and 0 would give 3 / 4 = 0.75; a
      // weight sum of zero leaves the score empty instead of dividing by it.
      for (size_t i = 0; i < N_EXPERTS; ++i) {
        num += cl.weights[i] * last_votes_[i];
        den += cl.weights[i];
      }
      if (den > 0.0) score = num / den;
    } catch (...) {
      last_votes_.fill(0);
      score.reset();
    }

    const series::Bar& closed = series[k];
    const series::Bar& opened = series[k + 1];
    fe::Snapshot snap;
    snap.symbol = symbol;
    snap.root = root;
    snap.tf = *tf;
    snap.key = json::array({symbol, closed.session, raw_ts, opened.open, opened.volume});
    snap.x = std::move(x);
    snap.exit_1 = builder.exit_lag(1);
    snap.exit_2 = builder.exit_lag(2);
    snap.rth = builder.in_rth(raw_ts);
    snap.score = score;
    snap.median_dur_ms = builder.median_duration_ms();
    snap.session_ts = closed.session;
    // has_depth is optional, and an unknown state counts as no book.
    snap.has_book = book.has_depth.has_value() && *book.has_depth;
    snap.side_source = builder.side_source_share();
    snap.raw_ts = raw_ts;
    snap.close = closed.close;

    // Both calls run on the calling thread before the snapshot is moved to the worker, so the
    // forecast is already open when its outputs come back. settle() is called even when the
    // outcome is empty.
    range_.open_close(snap);
    range_.settle(snap, outcome);
    // A set, so several closes of one root between two beats lead to a single save.
    dirty_.insert({root, *tf});
    // The worker is used only while a notifier is set. After set_notifier(nullptr) closes are
    // computed inline, which also keeps submit() from starting the thread again.
    bool inline_now = deps_.inline_outputs;
    if (!inline_now) {
      std::lock_guard lk(notify_mu_);
      inline_now = !notify_;
    }
    if (inline_now)
      range_.complete(snap, range_.model_outputs(snap));
    else
      submit(std::move(snap));
  } catch (const std::exception& e) {
    note(pyfmt::fill("forecast close %s: %s", {symbol, e.what()}));
  } catch (...) {
    note(pyfmt::fill("forecast close %s: %s", {symbol, "unknown error"}));
  }
  // Moved over and cleared, so the same message is not reported again at the next close.
  if (!range_.message.empty()) {
    note(range_.message);
    range_.message.clear();
  }
}

// ---- the worker ----

void ForecastEngine::submit(fe::Snapshot snap) {
  // Starts the thread at the first job, and again after stop(), since a joined thread is no longer
  // joinable. stop_ must be cleared before the start, or the new loop would exit at once.
  if (!worker_.joinable()) {
    stop_.store(false);
    worker_ = std::thread([this] { worker_loop(); });
    thread::name_thread(worker_, "qzv-fcast");
  }
  {
    std::lock_guard lk(jobs_mu_);
    // At the cap the oldest job makes room for the newest. The dropped snapshot gets no model
    // outputs, and overflow counts it.
    if (jobs_.size() >= QUEUE_CAP) {
      jobs_.pop_front();
      overflow += 1;
    }
    jobs_.push_back(std::move(snap));
  }
  jobs_cv_.notify_one();
}

// Takes one job at a time, evaluates it with no lock held and leaves the result in done_.
// model_outputs() is the one call into range_ made on this thread; completing the forecast is left
// to drain().
void ForecastEngine::worker_loop() {
  while (!stop_.load()) {
    fe::Snapshot snap;
    {
      std::unique_lock lk(jobs_mu_);
      jobs_cv_.wait_for(lk, WORKER_POLL, [this] { return stop_.load() || (!held_ && !jobs_.empty()); });
      if (stop_.load()) break;
      // Reached after a poll timeout with nothing to do, or while the worker is held.
      if (held_ || jobs_.empty()) continue;
      snap = std::move(jobs_.front());
      jobs_.pop_front();
    }
    fe::ModelOutputs out = range_.model_outputs(snap);
    {
      std::lock_guard lk(done_lock_);
      done_.emplace_back(std::move(snap), std::move(out));
    }
    std::function<void()> n;
    {
      std::lock_guard lk(notify_mu_);
      // Copied so that the callback runs outside notify_mu_ and a slow one does not block
      // on_bar_close() or set_notifier().
      n = notify_;
    }
    if (n) {
      // An exception leaving the thread function would end the process.
      try {
        n();
      } catch (...) {
      }
    }
  }
}

// Completes the finished jobs on the caller's thread and returns how many were taken, including
// those whose completion threw.
size_t ForecastEngine::drain() {
  std::vector<std::pair<fe::Snapshot, fe::ModelOutputs>> taken;
  {
    std::lock_guard lk(done_lock_);
    // The swap keeps the lock short; the worker can add results while the taken ones are
    // completed.
    taken.swap(done_);
  }
  for (auto& [snap, out] : taken) {
    try {
      range_.complete(snap, out);
    } catch (const std::exception& e) {
      note(pyfmt::fill("forecast complete %s: %s", {snap.symbol, e.what()}));
    }
    if (!range_.message.empty()) {
      note(range_.message);
      range_.message.clear();
    }
  }
  return taken.size();
}

// Sets or clears the callback the worker makes after each result. Clearing it also stops the
// worker, so no call from it is still running when this returns.
void ForecastEngine::set_notifier(std::function<void()> notify) {
  const bool off = !notify;
  {
    std::lock_guard lk(notify_mu_);
    notify_ = std::move(notify);
  }
  if (off) stop();
}

void ForecastEngine::stop() {
  if (!worker_.joinable()) return;
  {
    // The flag changes under the mutex of the wait, so it cannot slip in between the worker's test
    // of the condition and its going to sleep, where the wake-up would be lost.
    std::lock_guard lk(jobs_mu_);
    stop_.store(true);
  }
  jobs_cv_.notify_all();
  // The wait is bounded by one poll and one evaluation; a longer one is worth a
  // warning, but the thread is joined all the same, never left running.
  auto joined = std::async(std::launch::async, [this] { worker_.join(); });
  if (joined.wait_for(JOIN_WARN) == std::future_status::timeout)
    log::get("qzv.forecast")->warn("the forecast worker takes longer than 2 s to stop");
  // Waits without a limit, so jobs_ is cleared only once the worker is gone. Jobs not yet started
  // are discarded, but results in done_ stay for a later drain().
  joined.wait();
  std::lock_guard lk(jobs_mu_);
  jobs_.clear();
}

// While held, the worker takes no new job, so jobs pile up in the queue; one already taken is
// still finished.
void ForecastEngine::hold_worker_for_test(bool held) {
  {
    std::lock_guard lk(jobs_mu_);
    held_ = held;
  }
  jobs_cv_.notify_all();
}

size_t ForecastEngine::queued_for_test() {
  std::lock_guard lk(jobs_mu_);
  return jobs_.size();
}

size_t ForecastEngine::finished_for_test() {
  std::lock_guard lk(done_lock_);
  return done_.size();
}

// ---- models ----

ForecastEngine::ModelLoad ForecastEngine::read_models(std::optional<std::string> schema) const {
  // Without a given schema the bundles must match the current feature schema. The method changes
  // no engine state, which lets check_models() run it off the loop.
  const std::string want = schema ? *schema : ff::schema_hash();
  ModelLoad load;
  for (const auto& [root, tf] : tf_for_root_)
    load.outcomes[root] = fcast_model::load_for(deps_.model_dirs, root, tf, range_ticks(tf), want);
  return load;
}

// Installs each root's bundle, null included, and reports per root an empty string for success or
// the reason for failure. Roots without a timeframe are left out.
std::map<std::string, std::string> ForecastEngine::install_models(const ModelLoad& load) {
  std::map<std::string, std::string> report;
  for (const auto& [root, outcome] : load.outcomes) {
    auto tf = tf_for(root);
    if (!tf) continue;
    range_.set_bundle(root, *tf, outcome.bundle);
    report[root] = outcome.bundle ? std::string() : outcome.reason;
    model_state_[root] = outcome.bundle ? outcome.bundle->model_hash : std::string();
  }
  reasons_ = report;
  return report;
}

std::map<std::string, std::string> ForecastEngine::load_models(std::optional<std::string> schema) {
  return install_models(read_models(std::move(schema)));
}

// Looks for changed model files at most once per period. The result says that a file time changed,
// not that a model was loaded: with executors present, true is returned before the new bundles are
// installed.
bool ForecastEngine::check_models(int64_t now_ms, int64_t period_ms, std::optional<std::string> schema) {
  if (tf_for_root_.empty() || now_ms - checked_at_ < period_ms) return false;
  checked_at_ = now_ms;
  bool changed = false;
  for (const auto& [root, tf] : tf_for_root_) {
    const double mtime = fcast_model::artefact_mtime(deps_.model_dirs, root, tf);
    // No usable file time, so this root neither triggers a reload nor loses the time seen before.
    if (mtime == 0.0) continue;
    const std::string text = pyfmt::float_repr(mtime);
    // Shares the map with the model hashes, kept apart by the suffix. A root seen for the first
    // time has an empty entry, so its first file time counts as a change.
    std::string& seen = model_state_[root + ".mtime"];
    if (seen != text) {
      seen = text;
      changed = true;
    }
  }
  if (!changed) return changed;
  // Without both executors the models are read and installed right here, before returning.
  if (!deps_.work || !deps_.loop) {
    load_models(std::move(schema));
    return changed;
  }
  // The files are read and checked off the loop; the bundles are installed on it
  // in one step.
  asio::post(deps_.work, [this, schema = std::move(schema)] {
    // Shared so that the second closure carries a pointer instead of copying the loaded bundles.
    // Both closures hold a bare this, so the engine must outlive the posted work.
    auto load = std::make_shared<ModelLoad>(read_models(schema));
    asio::post(deps_.loop, [this, load] { install_models(*load); });
  });
  return changed;
}

void ForecastEngine::save_range() {
  for (const auto& [root, tf] : dirty_) range_.save(root, tf, range_ticks(tf));
  dirty_.clear();
  if (!range_.message.empty()) {
    note(range_.message);
    range_.message.clear();
  }
}

// The order matters: clearing the notifier joins the worker, the drain then picks up its last
// results, and the save includes them.
tasks::Task<void> ForecastEngine::close() {
  set_notifier(nullptr);
  drain();
  save_range();
  // The saves were posted to the same writer strand earlier, so resuming from this empty post
  // means they have run.
  if (deps_.writer) co_await asio::post(deps_.writer, asio::use_awaitable);
}

// ---- the block ----

json ForecastEngine::experts_json(const Learner& l, const Votes& v) const {
  // Pairs each expert's learned weight, rounded to 4 places (0.123456 becomes 0.1235), with its
  // vote and record. The votes are passed in because the range and committee payloads take them
  // from different places.
  json out = json::array();
  for (size_t i = 0; i < N_EXPERTS; ++i)
    out.push_back({{"key", EXPERT_KEYS[i]},
                   {"w", r4(l.weights[i])},
                   {"vote", v[i]},
                   {"hits", l.stats[i][0]},
                   {"n", l.stats[i][1]}});
  return out;
}

// With no open forecast for the symbol, next is null and the experts are shown with zero votes.
json ForecastEngine::committee_payload(const std::string& symbol, const std::string& root) {
  const Learner& l = committee_.learner(root);
  auto it = l.open.find(symbol);
  json next = nullptr;
  Votes v{};
  if (it != l.open.end()) {
    const OpenForecast& f = it->second;
    v = f.votes;
    next = {{"target", f.target},
            {"dir", f.dir},
            {"conf", r4(f.conf)},
            {"score", r4(f.score)},
            {"range", pyfmt::round_to(f.range, 6)}};
  }
  json recent = json::array();
  for (const auto& r : l.recent)
    recent.push_back({{"target", r.target}, {"dir", r.dir}, {"outcome", r.outcome}, {"hit", r.hit}});
  const auto rate = l.hit_rate();
  return {{"tf", TF},
          {"next", std::move(next)},
          {"experts", experts_json(l, v)},
          {"recent", std::move(recent)},
          {"stats", fe::hit_stats(l.hits, l.graded, rate)}};
}

// Returns the block from whichever engine serves the root, or null for an empty symbol or root and
// after an error, which is noted instead of thrown.
json ForecastEngine::payload(const std::string& symbol) {
  try {
    if (symbol.empty()) return nullptr;
    const std::string root = root_of(symbol);
    if (root.empty()) return nullptr;
    if (auto tf = tf_for(root))
      return range_.payload(symbol, root, *tf, experts_json(committee_.learner(root), last_votes_));
    return committee_payload(symbol, root);
  } catch (const std::exception& e) {
    note(pyfmt::fill("forecast payload %s: %s", {symbol, e.what()}));
  } catch (...) {
    note(pyfmt::fill("forecast payload %s: %s", {symbol, "unknown error"}));
  }
  return nullptr;
}

}  // namespace qzv::forecaster
