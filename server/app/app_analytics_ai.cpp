// The composition root's analytics AI: the job table (one analysis per account,
// the shared local-model gate, the AI log), the data loader of one job, the auto
// planner and the one-second beat that starts automatic runs.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "analytics/analytics_ai_jobs.hpp"
#include "analytics/analytics_auto.hpp"
#include "analytics/analytics_days.hpp"
#include "app/app.hpp"
#include "app/frame_loop.hpp"
#include "app/ai_contexts.hpp"
#include "app/routes/routes_consent.hpp"
#include "app/routes/routes_shell.hpp"
#include "app/stream.hpp"
#include "core/legal.hpp"
#include "core/user_key.hpp"
#include "market/hub.hpp"
#include "market/hub_state.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::app {

namespace asio = boost::asio;

// Connects AI analyses to the station: it builds the job table and the auto planner over the
// shared store, pool and loop, loads the input of a job, and starts automatic jobs from a periodic
// beat. A loader checks consent, awaits the days answer and assembles the packet on a worker. The
// beat first reports ended automatic jobs to the planner, then tests the planned markets and
// starts a due one through the same loader. An auto_jobs entry ties a started job to its market
// until a later beat sees it end. create_analytics_ai has to run before the accessors, the
// run-parameter methods and the beat, which dereference the parts unchecked.
struct AnalyticsAiParts {
  std::unique_ptr<analytics_ai::AiJobs> jobs;             // the one job table
  std::unique_ptr<analytics_auto::AutoPlanner> planner;  // the one auto planner
  // Per account key: the running automatic job (id, market).
  std::map<std::string, std::pair<std::string, std::string>> auto_jobs;
  // The last block reason reported per (account key, market).
  std::map<std::pair<std::string, std::string>, std::string> last_reasons;
  // The stored run parameters, read once on a worker; written through `writer`.
  json autorun = json::object();
  // Also set when the store read threw, so a failed read leaves the default parameters in force
  // instead of holding the beat back for good.
  bool autorun_loaded = false;
  // Keeps a second read from starting while the first is still waiting for its worker.
  bool autorun_loading = false;
  // Empty until create_analytics_ai emplaces it; auto_run_save dereferences it without a check.
  std::optional<asio::strand<asio::thread_pool::executor_type>> writer;
};

// The struct is completed here; App's unique member holds it.
void App::create_analytics_ai() {
  analytics_ai = std::make_shared<AnalyticsAiParts>();
  analytics_ai::AiJobs::Deps d;
  d.settings = &settings;
  d.store = store.get();
  d.pool = &pool;
  d.loop = loop.get_executor();
  analytics_ai->jobs = std::make_unique<analytics_ai::AiJobs>(std::move(d));
  analytics_auto::AutoPlanner::Deps p;
  p.settings = &settings;
  // The callbacks keep this raw pointer, so the store must outlive the planner.
  store::Store* st = store.get();
  p.store.get = [st](const std::string& key) { return st->get_kv(key); };
  p.store.set = [st](const std::string& key, const json& value) { st->set_kv(key, value); };
  p.pool = &pool;
  analytics_ai->planner = std::make_unique<analytics_auto::AutoPlanner>(std::move(p));
  // Saves posted through one strand run one at a time in posting order, so an older copy of the
  // parameters cannot land after a newer one.
  analytics_ai->writer.emplace(asio::make_strand(pool.get_executor()));
}

analytics_ai::AiJobs& App::ai_jobs() { return *analytics_ai->jobs; }
analytics_auto::AutoPlanner& App::auto_planner() { return *analytics_ai->planner; }

// ---------------------------------------------------------------------------
// The data loader of one job

analytics_ai::InputSources App::ai_input_sources() {
  analytics_ai::InputSources s;
  // An unwired reader leaves the source at its default; the callable is copied so that the source
  // does not depend on this App member later.
  if (options_reader.payload_for) {
    auto read = options_reader.payload_for;
    s.options = [read](const std::string& root, int64_t from_ms, const analytics_ai::PriceAt& price) {
      return read(root, from_ms, price);
    };
  }
  if (news_events_payload_for) s.news = news_events_payload_for;
  return s;
}

// The parameters are taken by value because the coroutine uses them after suspending, when the
// caller's strings may be gone.
Task<json> App::ai_load(std::string account, std::string root, int days, std::string tf,
                        analytics_ai::Overlays overlays) {
  using analytics_ai::AnalyticsError;
  // Another window may have withdrawn the consent since the click.
  if (!tv_consent->granted(account))
    throw AnalyticsError(403, "consent", routes_consent::tv_consent_needed("The AI analysis"), root);
  const std::pair<int, DaysBytes> got =
      co_await analytics_days_answer(root, days, 0, ai_contexts::value_area_pct(settings), tf);
  const int status = got.first;
  const DaysBytes bytes = got.second;
  if (status != 200) {
    // A body that is null or does not parse is no object, so the defaults below stand. A 502
    // without a usable "code" thus becomes a 502 with code "no_data", while a non-empty code or
    // error text from the body replaces its default separately.
    const json body = bytes ? json_out::parse_or_discarded(*bytes) : json();
    std::string code = "no_data";
    std::string error(analytics_ai::NO_DATA_TEXT);
    if (body.is_object()) {
      if (body.contains("code") && body["code"].is_string() && !body["code"].get<std::string>().empty())
        code = body["code"];
      if (body.contains("error") && body["error"].is_string() && !body["error"].get<std::string>().empty())
        error = body["error"];
    }
    throw AnalyticsError(status, code, error, root);
  }
  analytics_ai::PriceAt price = fut_price_at_for(root);
  const bool cboe = ai_contexts::cboe_allowed(*gate, *feed_consent, account);
  // Everything the worker needs is collected here and moved into the closure, so the assembly does
  // not reach back into App from another thread. The clock is read here too, so time spent queued
  // for a worker does not shift the packet's now.
  auto assemble = [answer = json(bytes ? *bytes : std::string()), root, overlays, cboe, price = std::move(price),
                   sources = ai_input_sources(), tf, now = hub::now_ms()] {
    return analytics_ai::_ai_inputs(answer, root, overlays, cboe, price, sources, tf, now);
  };
  co_return co_await on_worker(pool, std::move(assemble));
}

analytics_ai::AiJobs::Loader App::ai_context_factory(const std::string& account, const std::string& root, int days,
                                                     const std::string& tf,
                                                     const std::optional<analytics_ai::Overlays>& overlays) {
  // A copy, since the loader runs after this call has returned; without overlays the
  // default-constructed switches apply.
  const analytics_ai::Overlays copy = overlays.value_or(analytics_ai::Overlays{});
  // The lambda is a plain function that passes copies of its captures to ai_load, so the returned
  // task stays valid even if the lambda is destroyed first.
  return [this, account, root = pyfmt::upper_ascii(root), days, tf, copy] {
    return ai_load(account, root, days, tf, copy);
  };
}

// Cancels whatever job the account has active, clicked or automatic. No active job and a throwing
// cancel both give false, so callers need no handler.
bool App::cancel_ai_job(const std::string& account) {
  auto& jobs = ai_jobs();
  const auto id = jobs.busy(account);
  if (!id) return false;
  try {
    return jobs.cancel(account, *id);
  } catch (const std::exception&) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// The auto mode's helpers

namespace {

// Oldest window heartbeat that still counts, in milliseconds: an age of exactly 90000 passes,
// 91000 blocks the market with "window".
constexpr int64_t ANALYTICS_AUTO_BEAT_MS = 90000;
constexpr const char* AUTO_RUN_KEY = "qzv.analytics.autorun";

bool is_timeframe(const std::string& tf) {
  for (const auto& t : analytics_days::TIMEFRAMES)
    if (t.name == tf) return true;
  return false;
}

// A missing key, a non-string value and a non-object all give an empty text. The contains test
// must come before the index, because indexing a const json with an absent key is undefined.
std::string text_of(const json& o, const char* key) {
  return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
}

}  // namespace

void App::ensure_autorun_loaded() {
  AnalyticsAiParts* parts = analytics_ai.get();
  if (parts->autorun_loaded || parts->autorun_loading) return;
  parts->autorun_loading = true;
  // The pointers are parameters, not captures: parameters live in the coroutine frame, whereas
  // captures would die with the lambda object when this function returns, while the read is still
  // pending.
  auto task = [](App* self, AnalyticsAiParts* p) -> Task<void> {
    store::Store* st = self->store.get();
    auto read = [st]() -> json {
      try {
        return st->get_kv(AUTO_RUN_KEY, json::object());
      } catch (const std::exception&) {
        return json::object();
      }
    };
    json got = co_await on_worker(self->pool, std::move(read));
    if (got.is_object()) {
      // Entries saved meanwhile win over what the store held.
      for (auto it = p->autorun.begin(); it != p->autorun.end(); ++it)
        for (auto m = it.value().begin(); m != it.value().end(); ++m) got[it.key()][m.key()] = m.value();
      p->autorun = std::move(got);
    }
    p->autorun_loaded = true;
    p->autorun_loading = false;
  };
  asio::co_spawn(loop, task(this, parts), asio::detached);
}

Task<void> App::autorun_ready() {
  ensure_autorun_loaded();
  // One small read on a worker; bounded, so that a stuck store cannot hold a route.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // 2500 waits of 2 ms give up after roughly five seconds or a little more. The function then
  // returns with nothing loaded, and auto_run answers from what is in memory.
  for (int i = 0; i < 2500 && !analytics_ai->autorun_loaded; ++i) {
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Rebuilds a complete parameter set from whatever is stored, checking the fields one by one, so a
// missing or malformed value falls back without discarding the others. auto_start relies on the
// resulting keys and types.
json App::auto_run(const std::string& account, const std::string& root_in) {
  const std::string key = user_key::user_key(account);
  const std::string root = pyfmt::upper_ascii(root_in);
  const json& all = analytics_ai->autorun;
  json stored = json::object();
  if (all.contains(key) && all[key].is_object() && all[key].contains(root) && all[key][root].is_object())
    stored = all[key][root];
  json run = json::object();
  run["provider"] = text_of(stored, "provider");
  run["model"] = text_of(stored, "model");
  run["effort"] = text_of(stored, "effort");
  std::string tf = text_of(stored, "tf");
  if (!is_timeframe(tf)) tf = "1d";
  run["tf"] = tf;
  // The conditional produces a temporary copy in both cases, and binding it to the const reference
  // keeps it alive to the end of the function.
  const json& d = stored.contains("days") ? stored["days"] : json();
  const bool days_ok = d.is_number_integer() && d.get<int64_t>() >= analytics_days::MIN_DAYS &&
                       d.get<int64_t>() <= analytics_days::MAX_DAYS;
  // Depends on the timeframe settled above: a day count that is no integer or lies outside
  // MIN_DAYS to MAX_DAYS is replaced by the default for that timeframe.
  run["days"] = days_ok ? d.get<int64_t>() : analytics_ai::days_for_tf(tf);
  run["question"] = analytics_ai::clean_text(stored.contains("question") ? stored["question"] : json(),
                                             analytics_ai::QUESTION_MAX, true);
  const json& ov = stored.contains("overlays") ? stored["overlays"] : json();
  json overlays = json::object();
  // Just a JSON true switches a section on; the number 1 or the text "true" leaves it off.
  for (const char* name : {"gex", "optionTrades", "news"})
    overlays[name] = ov.is_object() && ov.contains(name) && ov[name] == true;
  run["overlays"] = std::move(overlays);
  return run;
}

void App::auto_run_save(const std::string& account, const std::string& root, const json& run) {
  AnalyticsAiParts* parts = analytics_ai.get();
  // Memory changes first, so the next auto_run sees the new parameters without waiting for the
  // store.
  parts->autorun[user_key::user_key(account)][pyfmt::upper_ascii(root)] = run;
  store::Store* st = store.get();
  // The worker gets its own snapshot of the whole object, as the loop may change the original
  // before the write runs. A failed write is logged and the value in memory stays.
  asio::post(*parts->writer, [st, copy = parts->autorun] {
    try {
      st->set_kv(AUTO_RUN_KEY, copy);
    } catch (const std::exception& e) {
      log::get("qzv.analytics_auto")->warn("auto run parameters could not be saved: {}", e.what());
    }
  });
}

// Takes the run's provider, then the station setting, then "ollama". Stripping comes before the
// empty test, so a blank text falls through, and " Codex " comes out as "codex".
std::string App::auto_provider(const json& run) const {
  std::string p = pyfmt::strip(text_of(run, "provider"));
  if (p.empty()) p = pyfmt::strip(settings.str("ai_provider"));
  if (p.empty()) p = "ollama";
  return pyfmt::lower_ascii(p);
}

std::string App::auto_running_root(const std::string& account) const {
  const std::string key = user_key::user_key(account);
  auto it = analytics_ai->auto_jobs.find(key);
  if (it == analytics_ai->auto_jobs.end()) return {};
  // An entry can outlast its job until the next beat, and a clicked job may be active by then, so
  // the ids must match before the market counts as running.
  const auto active = analytics_ai->jobs->busy(account);
  if (!active || *active != it->second.first) return {};
  return it->second.second;
}

bool App::auto_cancel(const std::string& account, const std::optional<std::string>& root) {
  const std::string key = user_key::user_key(account);
  auto it = analytics_ai->auto_jobs.find(key);
  if (it == analytics_ai->auto_jobs.end()) return false;
  // Without a root, the account's automatic job is cancelled whatever its market. The entry stays
  // in the table for the next beat to report and erase.
  if (root && pyfmt::upper_ascii(*root) != it->second.second) return false;
  try {
    return analytics_ai->jobs->cancel(account, it->second.first);
  } catch (const std::exception&) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// The one-second beat

void App::auto_start(const std::string& account, const std::string& root, const json& run, double now_s) {
  // Expects the run in the form auto_run builds: the const lookups below need the keys to exist,
  // and days must be an integer.
  AnalyticsAiParts* parts = analytics_ai.get();
  json params = {{"root", root},
                 {"tf", run["tf"]},
                 {"days", run["days"]},
                 {"provider", run["provider"]},
                 {"model", run["model"]},
                 {"effort", run["effort"]},
                 {"auto", true}};
  if (!run.value("question", std::string()).empty()) params["question"] = run["question"];
  // The start counts against the cap from here; the job's first step waits for
  // that save, so a crash during the run still counts it.
  Task<void> saved = parts->planner->note_start(account, root, now_s);
  const json& ov = run["overlays"];
  analytics_ai::Overlays overlays{ov.value("gex", false), ov.value("optionTrades", false), ov.value("news", false)};
  analytics_ai::AiJobs::Loader inner =
      ai_context_factory(account, root, run["days"].get<int>(), run["tf"].get<std::string>(), overlays);
  // The save is not awaited here; it is chained in front of the loader and runs as part of the
  // job.
  auto loader = analytics_ai::AiJobs::after(std::move(saved), std::move(inner));
  try {
    const std::string id = parts->jobs->start(account, params, std::move(loader));
    parts->auto_jobs[user_key::user_key(account)] = {id, root};
  } catch (const std::exception& e) {
    // A refused start, such as a model name the table rejects, is closed as a failed run at once,
    // since without an auto_jobs entry no later beat would report it.
    parts->planner->note_done(account, root, now_s, false);
    log::get("qzv.ai")->warn("auto AI analysis {} not started: {}", root, e.what());
  }
}

void App::analytics_auto_tick(int64_t now_ms) {
  AnalyticsAiParts* parts = analytics_ai.get();
  analytics_auto::AutoPlanner& planner = *parts->planner;
  analytics_ai::AiJobs& jobs = *parts->jobs;
  const double now_s = static_cast<double>(now_ms) / 1000.0;

  // 1. Ended automatic jobs are reported.
  for (auto it = parts->auto_jobs.begin(); it != parts->auto_jobs.end();) {
    const std::string& key = it->first;
    // Key, id and root refer into the map node, so they must be used before the erase below.
    const auto& [id, root] = it->second;
    json view;
    try {
      view = jobs.get(key, id);
    } catch (const std::exception&) {
      // A job the table no longer returns is treated as ended and reported as not ok, which keeps
      // its entry from staying forever.
      view = nullptr;
    }
    if (view.is_object() && (view["state"] == "queued" || view["state"] == "running")) {
      ++it;
      continue;
    }
    const bool ok = view.is_object() && view["state"] == "done" && view["result"].is_object() &&
                    view["result"].value("ok", json()) == true;
    planner.note_done(key, root, now_s, ok);
    it = parts->auto_jobs.erase(it);
  }

  // 2.-4. The switch, the seated account and its planned markets.
  if (!planner.enabled()) return;
  const std::optional<std::string> seated = current_account();
  if (!seated) return;
  const std::string& account = *seated;
  // This beat just starts the load; a later one goes on once the account's plan is there.
  if (!planner.loaded(account)) {
    asio::co_spawn(loop, planner.ensure_loaded(account), asio::detached);
    return;
  }
  ensure_autorun_loaded();
  // Going on without the stored parameters would start runs with the defaults instead of the
  // account's choices.
  if (!parts->autorun_loaded) return;
  const std::string key = user_key::user_key(account);
  const json markets = planner.markets(account);
  std::vector<std::string> roots;
  // Markets with an interval of 0 or an unknown instrument are left out and get no block reason.
  for (auto it = markets.begin(); it != markets.end(); ++it)
    if (config::find_instrument(it.key()) && it.value().value("interval", int64_t{0}) > 0) roots.push_back(it.key());
  if (roots.empty()) return;

  // 5. The account's active job and the market of its automatic one.
  bool busy = jobs.busy(account).has_value();
  std::string running = auto_running_root(account);

  const bool tv_ok = tv_consent->granted(account);
  // Filled by the first market that needs Cboe and reused for the rest, so the check runs at most
  // once per beat and not at all when no market needs it.
  std::optional<bool> cboe_ok;
  for (const std::string& root : roots) {
    const json run = auto_run(account, root);
    const std::string provider = auto_provider(run);
    std::string reason;
    const bool needs_cboe = run["overlays"]["gex"] == true || run["overlays"]["optionTrades"] == true;
    // The first failing test names the reason, in the order consent, window, feed, cli_interval,
    // busy; a market without consent therefore never reports a missing window.
    if (!tv_ok) {
      reason = "consent";
    } else if (needs_cboe && !(cboe_ok ? *cboe_ok : *(cboe_ok = ai_contexts::cboe_allowed(*gate, *feed_consent, account)))) {
      reason = "consent";
    } else {
      const std::optional<int64_t> beat = shell->analytics_beat(key, root);
      // A heartbeat from the future is refused as well, otherwise a clock set back would keep the
      // market open until time caught up.
      if (!beat || now_ms - *beat > ANALYTICS_AUTO_BEAT_MS || *beat > now_ms) {
        reason = "window";
      } else {
        hub::StatePtr state = hub->resolve(root);
        const analytics_days::FeedVerdict v =
            analytics_days::feed_refusal(root, state.get(), hub->feed, stream->crypto_block(), now_ms);
        if (!v.live()) {
          reason = "feed";
        } else if (!analytics_auto::interval_error(markets[root]["interval"], provider).empty()) {
          // The interval is judged against the resolved provider, so a changed station default can
          // block a market whose stored interval was accepted before: codex at 60 seconds ends
          // here.
          reason = "cli_interval";
        } else if (busy && root != running) {
          // The running automatic job's own market is not blocked. A clicked job leaves running
          // empty, so it makes even its own market busy.
          reason = "busy";
        }
      }
    }
    // A new pair starts with an empty text, so the planner hears nothing until a market is first
    // blocked. After that it is told of changes alone, including the one back to no reason.
    std::string& last = parts->last_reasons[{key, root}];
    if (reason != last) {
      planner.note_block(account, root, reason);
      last = reason;
    }
    if (!reason.empty() || root == running || !planner.due(account, root, now_s)) continue;
    json params = run;
    params["provider"] = provider;  // the one that really runs
    auto_start(account, root, params, now_s);
    // auto_start swallows a refusal and leaves no entry, so busy stays false and the next due
    // market can still start in this beat. After a successful start the remaining markets see
    // "busy".
    if (parts->auto_jobs.count(key)) {
      busy = true;
      running = root;
    }
  }
}

// ---------------------------------------------------------------------------
// Wiring

void App::wire_analytics_ai() {
  // Both hooks capture this and reach the parts when called, so App must outlive them and the
  // parts must exist by the first call.
  lifespan->hooks.cancel_ai_jobs = [this] { ai_jobs().cancel_all(); };
  frames->deps().hooks.analytics_tick = [this] { analytics_auto_tick(hub::now_ms()); };
}

}  // namespace qzv::app
