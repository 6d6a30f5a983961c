// The composition root's builder: BUILDER_STORE, the one-time research repair at
// start and the closing of builder.sqlite at shutdown.
#include "app/app_builder.hpp"

#include <algorithm>
#include <chrono>
#include <typeinfo>
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "app/app.hpp"
#include "app/app_analytics.hpp"
#include "app/app_sync.hpp"
#include "app/frame_loop.hpp"
#include "app/routes/routes_auth.hpp"
#include "app/routes/routes_builder.hpp"
#include "app/routes/routes_builder_sync.hpp"
#include "analytics/analytics_days.hpp"
#include "core/auth.hpp"
#include "http/guard.hpp"
#include "app/stream.hpp"
#include "analytics/analytics_ai_jobs.hpp"
#include "builder/engine/builder.hpp"
#include "builder/service/builder_ai_run.hpp"
#include "builder/creator/builder_claude.hpp"
#include "core/consent_gate.hpp"
#include "core/legal.hpp"
#include "core/user_key.hpp"
#include "market/hub.hpp"
#include "platform/pyfmt.hpp"
#include "builder/engine/builder_repair.hpp"
#include "platform/log.hpp"

namespace qzv::app {

namespace {

// Epoch milliseconds from the system clock, used for stored stamps and the picture cutoff.
// Durations use steady_s instead, because this clock can jump when the system time is set.
int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The short type name of an error ("BuilderStoreError", "type_error"), for the report.
std::string type_name(const std::exception& e) {
  // The cuts run in a fixed order. Template arguments go first, since a "::" inside them would
  // otherwise win the search from the right: "a::Wrap<b::C>" becomes "a::Wrap", then "Wrap". The
  // last cut drops a leading word, as in "class Foo".
  std::string name = typeid(e).name();
#if __has_include(<cxxabi.h>)
  int status = 0;
  // __cxa_demangle allocates its answer with malloc, hence the free below; freeing null after a
  // failed call does nothing, and the raw name is then kept.
  char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status == 0 && plain) name = plain;
  std::free(plain);
#endif
  if (auto lt = name.find('<'); lt != std::string::npos) name = name.substr(0, lt);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  if (auto space = name.rfind(' '); space != std::string::npos) name = name.substr(space + 1);
  return name;
}

bool has(const std::vector<std::string>& codes, const char* code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Builds the rewrite's reason text: {"untick", "example"} gives "untick,example", and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& codes) {
  std::string out;
  for (const auto& c : codes) out += (out.empty() ? "" : ",") + c;
  return out;
}

}  // namespace

// A caller tells the outcomes apart by `ran` and `errors`. Not run and no error: no file was found
// or the marker is already there. Not run with an error: the file or its marker could not be read.
// Run with errors: the marker is not set and a later start tries again.
json _research_repair_once(builder_store::BuilderStore& store) {
  auto log = log::get("qzv.builder");
  json report = {{"ran", false},  {"accounts", 0}, {"strategies", 0}, {"untick", 0},       {"unused", 0},
                 {"example", 0},  {"skipped", 0},  {"notes", 0},      {"switched_off", 0}, {"errors", json::array()}};
  // The counter must already stand in the report as a number: a missing key would read as null and
  // the conversion would throw. A new counter therefore needs its zero in the list above.
  auto count = [&](const char* key) { report[key] = report[key].get<int64_t>() + 1; };
  auto error = [&](const std::string& text) { report["errors"].push_back(text); };

  std::error_code ec;
  // The error_code overload answers false instead of throwing when the path cannot be examined, so
  // that case also ends here with an empty report.
  if (!std::filesystem::exists(store.path(), ec)) return report;  // no file is created
  // The opening checks the file: a damaged one is refused (and said once) before
  // anything could write to it, and the repair does not run.
  try {
    store.quick_check();
  } catch (const builder_store::BuilderStoreDamaged&) {
    error("store: damaged");
    return report;
  } catch (const std::exception& e) {
    error("store: " + type_name(e));
    log->warn("AI research repair: builder.sqlite is not readable: {}", e.what());
    return report;
  }
  try {
    auto mark = store.get_mark(RESEARCH_REPAIRED_KEY);
    // Whatever non-empty value is stored counts as done; it is not compared with
    // RESEARCH_REPAIRED_MARK. Changing that constant alone would not make a marked file run again.
    if (mark && !mark->empty()) return report;
  } catch (const std::exception& e) {
    error("marker: " + type_name(e));
    log->warn("AI research repair: the marker is not readable: {}", e.what());
    return report;
  }

  // Set before the accounts are read, so a failure there reports a pass that ran with an error.
  report["ran"] = true;
  std::vector<std::string> accounts;
  try {
    accounts = store.accounts();
  } catch (const std::exception& e) {
    error("store: " + type_name(e));
    log->warn("AI research repair: builder.sqlite is not readable: {}", e.what());
    return report;
  }
  // Counts the accounts listed, including those whose strategies turn out to be unreadable below.
  report["accounts"] = accounts.size();
  const int64_t keep_events = builder::engine().limits.value("events_kept_per_user", int64_t{1000});

  for (const auto& account : accounts) {
    std::vector<json> strategies;
    try {
      strategies = store.list_strategies(account);
    } catch (const std::exception& e) {
      error("store: " + type_name(e));
      log->warn("AI research repair: the strategies of an account are not readable: {}", e.what());
      // One unreadable account does not stop the others, but its recorded error keeps the file
      // unmarked.
      continue;
    }
    for (const auto& s : strategies) {
      const std::string sid = s.value("id", "");
      bool notes_set = false, switched_off = false;
      std::vector<std::string> codes;
      int64_t written = 0;
      try {
        auto [repaired, c] = builder::repair_retired(s);
        codes = std::move(c);
        // A list holding just "skipped" is the repair's refusal. It is counted but is not an
        // error, so it does not hold back the marker: the strategy stays as it is and later starts
        // do not look at it again.
        if (codes == std::vector<std::string>{"skipped"}) {
          count("skipped");
          log->warn("AI research repair: strategy {} stays as it is - the repaired version would have errors", sid);
          continue;
        }
        if (codes.empty()) continue;
        const bool was_armed = s.value("armed", false);
        // Alerts go off just for a strategy that was armed and got the "example" rewiring. An
        // armed one with "untick" alone stays armed, and an unarmed one has nothing to switch off.
        switched_off = was_armed && has(codes, "example");
        json notes = builder::repair_notes(s.contains("notes") ? s["notes"] : json(nullptr), codes, repaired,
                                           switched_off);
        // A null answer means there is no notes text to write, so the repaired strategy keeps the
        // notes it has.
        if (!notes.is_null()) {
          repaired["notes"] = notes;
          notes_set = true;
        }
        // One stamp serves both the rewritten row and its event, so the two carry the same time.
        const int64_t stamp = wall_ms();
        builder_store::RewriteOptions o;
        o.reason = joined(codes);
        o.now_ms = stamp;
        // The armed state and the `updated` value read above go along with the write. They let the
        // store notice that the strategy was saved or switched since the read; it then answers 0
        // and the newer version stands.
        o.expect_armed = was_armed;
        o.disarm = switched_off;
        o.keep_events = keep_events;
        // The event goes in with the same store call as the rewrite, and just when Alerts are
        // switched off.
        if (switched_off) o.events = json::array({builder::repair_event(repaired, stamp)});
        written = store.rewrite_strategy(account, repaired, s.value("updated", int64_t{0}), o);
      } catch (const std::exception& e) {
        error("strategy: " + type_name(e));
        log->warn("AI research repair: strategy {} not repaired: {}", sid, e.what());
        continue;
      }
      if (written == 0) {
        // Recorded as an error on purpose: it keeps the marker unset, so the next start meets this
        // strategy again.
        error("strategy: saved meanwhile");
        log->warn("AI research repair: strategy {} was saved or switched meanwhile - the next start tries again", sid);
        continue;
      }
      // Counted after the write succeeded, so failed and outdated rewrites do not show up in the
      // totals.
      count("strategies");
      // A strategy can carry several codes and is then counted under each. One with "untick" and
      // "unused" adds 1 to strategies and 1 to both codes, so the code counts may sum to more than
      // the strategies.
      for (const char* code : {"untick", "unused", "example"})
        if (has(codes, code)) count(code);
      if (notes_set) count("notes");
      if (switched_off) {
        count("switched_off");
        log->warn("AI research repair: strategy {} rewired like the complex example - its Alerts were switched off ({})",
                  sid, notes_set ? "notes line added" : "no notes line");
      }
    }
  }
  if (!report["errors"].empty()) return report;  // unmarked: the next start runs the pass again

  try {
    // The marker comes last, after every account went through without an error. A stop before this
    // point leaves the file unmarked, and the next start goes over it again.
    store.set_mark(RESEARCH_REPAIRED_KEY, RESEARCH_REPAIRED_MARK, wall_ms());
  } catch (const std::exception& e) {
    error("marker: " + type_name(e));
    log->warn("AI research repair: the marker is not written: {}", e.what());
    return report;
  }
  const auto n = [&](const char* k) { return report[k].get<int64_t>(); };
  const std::string line = fmt::format(
      "AI research repaired ({}): {} accounts checked, {} strategies rewritten - untick {}, unused {}, example {}; {} "
      "skipped; {} notes added; {} switched off",
      RESEARCH_REPAIRED_MARK, n("accounts"), n("strategies"), n("untick"), n("unused"), n("example"), n("skipped"),
      n("notes"), n("switched_off"));
  // Switched-off Alerts change what a user receives, so a single one raises the summary line to a
  // warning.
  if (n("switched_off") > 0)
    log->warn("{}", line);
  else
    log->info("{}", line);
  return report;
}

// The order matters: the registries write into `builder`, the service takes the AI jobs they made,
// and the context copies the Berlin zone, so each must exist before its user. The service made
// here has neither the pool nor the start check; _builder_start replaces it with one that has
// both.
void App::create_builder() {
  builder = std::make_shared<BuilderParts>();
  builder->store = std::make_shared<builder_store::BuilderStore>();
  _builder_registries();
  builder_service::ServiceOptions o;
  o.jobs = builder->ai_jobs;
  builder->service = std::make_shared<builder_service::BuilderService>(builder->store, settings, std::move(o));
  builder->berlin = sessions::Zone::from_database("Europe/Berlin");
  builder->live->ctx = std::make_shared<BuilderCtx>(builder_ctx_deps());
  auto uploads = std::make_shared<builder_claude::UploadStore>();
  builder->uploads = uploads;
  // The picture hooks hold their own share of the upload store, so a hook still running on a
  // worker keeps the store alive.
  builder->sweep_pictures = [uploads] { uploads->sweep(); };
  builder->clear_pictures = [uploads](const std::string& account) { uploads->clear(account); };
  // Every picture and partial file of every account, whatever its age.
  builder->clear_all_pictures = [uploads] { uploads->sweep(builder_claude::SWEEP_ALL_MS); };
  // The sweep measures age against the time it is given. Handing it the moment plus the maximum
  // age moves its cut to exactly that moment: a picture written 1 ms before it is just over the
  // limit and goes, one written later stays.
  builder->clear_pictures_before = [uploads](int64_t before_ms) {
    uploads->sweep(before_ms + builder_claude::UPLOAD_MAX_AGE_MS);
  };
}

// The context gets raw pointers and callbacks into this App, so the App must outlive it. The
// callbacks look up stream and analytics at each call and fall back to an empty object, null or
// 70.0 while those are absent.
BuilderCtxDeps App::builder_ctx_deps() {
  BuilderCtxDeps d;
  d.hub = hub.get();
  d.settings = &settings;
  d.pool = &pool;
  d.feed_status = [this] { return hub->feed; };
  d.crypto_block = [this] { return stream ? stream->crypto_block() : json::object(); };
  d.forecast_payload = [this](const std::string& contract) { return builder_forecast_payload(contract); };
  d.value_area_pct = [this] { return analytics && analytics->value_area_pct ? analytics->value_area_pct() : 70.0; };
  // Feed and root are taken by value because this is a coroutine: references could dangle once it
  // suspends. Without a stream or its hook the answer is an empty string.
  d.request_root = [this](std::string feed, std::string root) -> Task<std::string> {
    if (!stream || !stream->deps().hooks.request_root) co_return std::string();
    auto asked = stream->deps().hooks.request_root(std::move(feed), std::move(root));
    co_return co_await std::move(asked);
  };
  // The returned task handle is dropped here; the task stays registered in live->bg, where the
  // stop finds and cancels it.
  d.spawn = [this](std::function<Task<void>()> work) { _builder_spawn(std::move(work)); };
  d.feed_note = [this](const std::string& text) { hub->feed["message"] = text; };
  d.ai_context = [this](hub::SymbolState& state, const std::string& tf, const json& view) {
    return analytics && analytics->ai_context ? analytics->ai_context(state, tf, view) : json(nullptr);
  };
  d.berlin = builder->berlin;
  d.fetch_analytics = [this](std::string root, int64_t) { return _builder_fetch_analytics(std::move(root)); };
  d.fetch_gex = [this](std::string root, int64_t now) { return _builder_fetch_gex(std::move(root), now); };
  d.news = [this](const std::string& root, int64_t now, std::vector<std::string>& notes) {
    return _builder_news_block(root, now, notes);
  };
  // Runs last so that the hook can replace whichever dependency was set above.
  if (builder->ctx_deps_hook) builder->ctx_deps_hook(d);
  return d;
}

// The repair hook holds the store itself, while start, stop and tick go through this App and so
// read the parts current at the time of the call. `builder` and `frames` must exist before this
// runs.
void App::wire_builder(LifespanHooks& h) {
  auto store = builder->store;
  h.research_repair_once = [store] { return _research_repair_once(*store); };
  h.builder_start = [this] { _builder_start(); };
  h.builder_stop = [this] { return _builder_stop(); };
  frames->deps().hooks.builder_tick = [this](int64_t now) { builder_tick(now); };
}

namespace {

double steady_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// True just for a system_error carrying operation_aborted, which is how Asio reports a cancelled
// operation. Other errors, and exceptions of other types, count as real failures.
bool cancelled(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// Keeps the callable in this coroutine's own frame. A lambda coroutine reads its captures from the
// lambda object, so they would dangle after the first suspension if the object were gone.
Task<void> run_work(std::function<Task<void>()> work) { co_await work(); }

// The check of one beat for the seated account.
Task<void> builder_run(App* app, std::shared_ptr<BuilderParts> parts, std::shared_ptr<BuilderLive> live, int64_t now,
                       std::string account) {
  std::exception_ptr failed;
  try {
    auto rights_of = [app, account] { return app->_builder_rights(account); };
    // The rights are worked out on a worker because the consent and settings lookups need not hold
    // up the loop.
    json rights = co_await on_worker(app->pool, rights_of);
    // The seated account may have changed while the worker ran. The check then ends without a
    // tick, so one account's rights are not applied after another has taken the seat.
    const auto seated = app->current_account();
    if (seated && *seated == account) {
      auto service = parts->service;
      auto ctx = live->ctx;
      auto tick_factory = ctx->factory(rights, "tick");
      auto ai_factory = ctx->factory(rights, "ai");
      service->capture_loop(&app->loop);
      auto checked = service->tick(now, account, rights, tick_factory, ai_factory);
      co_await std::move(checked);
    }
  } catch (...) {
    failed = std::current_exception();
  }
  // Reached after success, failure and cancellation alike. If it were skipped, builder_tick would
  // find a check running on each later beat and start no other.
  live->running = false;
  if (!failed) co_return;
  // Cancellation is the normal way to stop, so it is passed on without a log line or a status
  // message.
  if (cancelled(failed)) std::rethrow_exception(failed);
  std::string kind = "Exception";
  try {
    std::rethrow_exception(failed);
  } catch (const std::exception& e) {
    // The station's status shows just the error's type; the full text goes to the log.
    kind = type_name(e);
    log::get("qzv.builder")->error("Strategie Builder check failed: {}", e.what());
  } catch (...) {
    log::get("qzv.builder")->error("Strategie Builder check failed");
  }
  app->hub->feed["message"] = "Strategie Builder error: " + kind;
}

}  // namespace

BuilderTaskPtr App::_builder_spawn(std::function<Task<void>()> work) {
  // The task list and the cancellation signal have no lock, so they may be touched on the loop's
  // thread alone. A call from elsewhere throws before anything is registered.
  if (!loop.get_executor().running_in_this_thread()) throw std::runtime_error("no running event loop");
  auto task = std::make_shared<BuilderTask>();
  auto live = builder->live;
  live->bg.push_back(task);
  // Weak, so that a task still running after a restart does not keep the earlier BuilderLive
  // alive. The handler does hold the task itself, because the signal must outlive the slot bound
  // to it.
  std::weak_ptr<BuilderLive> weak = live;
  boost::asio::co_spawn(loop, run_work(std::move(work)),
                        boost::asio::bind_cancellation_slot(task->signal.slot(), [task, weak](std::exception_ptr e) {
                          task->done = true;
                          if (auto l = weak.lock()) l->bg.remove(task);
                          if (e && !cancelled(e)) {
                            try {
                              std::rethrow_exception(e);
                            } catch (const std::exception& x) {
                              log::get("qzv.builder")->warn("builder background task failed: {}", x.what());
                            } catch (...) {
                            }
                          }
                        }));
  return task;
}

// Each right fails closed: a missing part or a throwing lookup leaves it false, and one failed
// lookup does not affect the others.
json App::_builder_rights(const std::string& account) const {
  bool tv = false, calendar = false, cboe = false;
  try {
    tv = tv_consent && tv_consent->granted(account);
  } catch (...) {
    tv = false;
  }
  // Compared with a JSON true, so a 1 or the text "true" does not switch options on. The cboe
  // right needs this setting as well as its own permission.
  const bool options = settings.get("options_enabled") == json(true);
  try {
    cboe = options && analytics && analytics->cboe_allowed && analytics->cboe_allowed(account);
  } catch (...) {
    cboe = false;
  }
  try {
    calendar = gate && gate->feed_allowed("calendar");
  } catch (...) {
    calendar = false;
  }
  return json{{"tv", tv},
              {"cboe", cboe},
              {"options", options},
              {"research", {{"swing", false}, {"scalp", false}}},
              {"calendar", calendar}};
}

// The service's start check: a run may begin just while the account with this key is still the
// seated one. An empty key or an empty seat refuses.
bool App::_builder_may_start(const std::string& key) const {
  if (key.empty()) return false;
  const auto seated = current_account();
  return seated && user_key::user_key(*seated) == key;
}

// One beat of the frame loop. Upkeep comes first so that pictures are swept even while a check
// runs or the builder is off; after that each gate can end the beat, and at most one check is in
// flight.
void App::builder_tick(int64_t now_ms) {
  auto parts = builder;
  auto live = parts->live;
  try {
    _builder_upkeep(now_ms);
  } catch (const std::exception& e) {
    log::get("qzv.builder")->warn("builder upkeep failed: {}", e.what());
  }
  const double mono = parts->mono_s ? parts->mono_s() : steady_s();
  if (live->running) {
    // The notice needs more than 60 s and comes once per check, as stuck_noted is cleared when the
    // next one starts. The seconds round half to even: 61.4 reads "61 s" and 60.5 reads "60 s".
    // The check itself is left running.
    const double age = mono - live->run_at;
    if (age > BUILDER_STUCK_S && !live->stuck_noted) {
      live->stuck_noted = true;
      const std::string secs = std::to_string(static_cast<int64_t>(pyfmt::round_half_even(age)));
      log::get("qzv.builder")->warn("Strategie Builder check running for {} s", secs);
      hub->feed["message"] = "Strategie Builder: a check has been running for " + secs + " s - alerts wait for it";
    }
    return;
  }
  // A builder.sqlite that its opening refused keeps the builder off; the station's
  // status message says why, once per lifespan.
  if (auto why = parts->store->refusal()) {
    if (!live->refusal_noted) {
      live->refusal_noted = true;
      hub->feed["message"] = *why;
    }
    return;
  }
  if (settings.get("builder_enabled") != json(true)) return;
  const auto account = current_account();
  if (!account || account->empty()) return;
  // Set before the coroutine is spawned, so that the next beat cannot start a second check.
  // builder_run clears it.
  live->running = true;
  live->run_at = mono;
  live->stuck_noted = false;
  auto task = std::make_shared<BuilderTask>();
  // Kept apart from live->bg, which is why the stop collects this task separately. Its handler
  // ignores the exception because builder_run has already reported a failure.
  live->run_task = task;
  boost::asio::co_spawn(loop, builder_run(this, parts, live, now_ms, *account),
                        boost::asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr) {
                          task->done = true;
                        }));
}

void App::_builder_sweep_tick(int64_t now_ms) {
  auto live = builder->live;
  if (live->sweep_task && !live->sweep_task->done) return;
  // A sweep_at of 0 means none has started yet. Otherwise 59,999 ms after the last start still
  // waits and 60,000 ms sweeps. A negative difference, when the clock was set back, sweeps at once
  // instead of waiting for the old time to return.
  if (live->sweep_at && now_ms - live->sweep_at >= 0 && now_ms - live->sweep_at < BUILDER_SWEEP_MS) return;
  // Recorded before the spawn, so a spawn that fails also waits out the full interval before the
  // next try.
  live->sweep_at = now_ms;
  auto sweep = builder->sweep_pictures;
  try {
    boost::asio::thread_pool* workers = &pool;
    live->sweep_task = _builder_spawn([sweep, workers]() -> Task<void> {
      if (!sweep) co_return;
      auto job = [sweep] { sweep(); };
      co_await on_worker(*workers, job);
    });
  } catch (...) {
    // No running loop: no sweep task is recorded.
  }
}

void App::_builder_upkeep(int64_t now_ms) {
  // The heap freeze matters only under a garbage collector; memory here is owned
  // explicitly, so only the picture sweep keeps its schedule.
  _builder_sweep_tick(now_ms);
}

// Runs at creation and again at each start, replacing both registries. A service takes the AI jobs
// through its options, so it has to be built after this call.
void App::_builder_registries() {
  auto parts = builder;
  builder_ai::BuilderAiJobs::Deps jd;
  jd.loop = loop.get_executor();
  jd.pool = &pool;
  // Local-model runs queue at the one gate they share with the analytics window's
  // AI jobs, on whatever loop runs now.
  jd.gate = [this](const boost::asio::any_io_executor& ex) -> std::shared_ptr<job_table::LoopGate> {
    return analytics_ai ? ai_jobs()._ollama_gate(ex) : nullptr;
  };
  parts->ai_jobs = std::make_shared<builder_ai::BuilderAiJobs>(std::move(jd));
  builder_claude::BuildJobs::Deps bd;
  bd.loop = loop.get_executor();
  bd.pool = &pool;
  parts->builds = std::make_shared<builder_claude::BuildJobs>(std::move(bd));
}

void App::_builder_start() {
  auto parts = builder;
  _builder_registries();
  // A copy, so the injected options stay intact for the next start while this one adds its pool,
  // jobs and start check.
  builder_service::ServiceOptions o = parts->service_options;
  o.pool = &pool;
  o.jobs = parts->ai_jobs;
  o.may_start = [this](const std::string& key) { return _builder_may_start(key); };
  auto service = std::make_shared<builder_service::BuilderService>(parts->store, settings, std::move(o));
  // The new service knows nothing of the sync runner, so it is attached again at each start; the
  // runner must exist by then to take part.
  if (sync && sync->runner) attach_sync(*service, *sync->runner);
  service->capture_loop(&loop);
  parts->service = std::move(service);
  // The pictures of an earlier lifespan go in a worker (file deletions stay off the
  // loop); a picture uploaded after this moment stays.
  if (parts->clear_pictures_before) {
    auto clear = parts->clear_pictures_before;
    // Everything up to this millisecond: no upload can come before the station listens.
    const int64_t started = wall_ms() + 1;
    // Nothing awaits this job, and an exception leaving a thread pool handler would end the
    // process, so errors are caught inside it.
    boost::asio::post(pool, [clear, started] {
      try {
        clear(started);
      } catch (const std::exception& e) {
        log::get("qzv.builder")->warn("clearing builder pictures failed: {}", e.what());
      }
    });
  }
  // The fresh state clears the running flag, the notices and the sweep time of the last lifespan.
  // It must stand before the context is put into it.
  parts->live = std::make_shared<BuilderLive>();
  parts->live->ctx = std::make_shared<BuilderCtx>(builder_ctx_deps());
}

// The order is: cancel the tasks, shut down the service, end the AI runs and builds, delete the
// pictures, then wait for what is left. A failure of the first three is logged and does not skip
// the steps after it.
Task<void> App::_builder_stop() {
  auto parts = builder;
  auto live = parts->live;
  auto log = log::get("qzv.builder");
  // A copy of the handles, because each ending task removes itself from live->bg. The sweep task
  // needs no line of its own: _builder_spawn put it in that list.
  std::vector<BuilderTaskPtr> pending;
  if (live->run_task && !live->run_task->done) pending.push_back(live->run_task);
  for (auto& t : live->bg)
    if (!t->done) pending.push_back(t);
  for (auto& t : pending) t->signal.emit(boost::asio::cancellation_type::terminal);
  // The service's shutdown waits (at most 5 s) for the cancelled tick to end, worker
  // steps included, cancels its AI jobs and waits for their tasks (an AI
  // command-line tool must not outlive the station), then closes builder.sqlite,
  // which checkpoints the write-ahead log into the file, in a worker.
  auto service = parts->service;
  // The exception is carried out of the handler and dealt with afterwards, since a coroutine may
  // not co_await inside a catch block.
  std::exception_ptr failed;
  try {
    co_await service->shutdown(pool);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    try {
      std::rethrow_exception(failed);
    } catch (const std::exception& e) {
      log->warn("builder service shutdown failed: {}", e.what());
    } catch (...) {
    }
  }
  // Every AI run is cancelled and awaited: an AI command-line tool must not
  // outlive the station.
  if (auto jobs = parts->ai_jobs) {
    failed = nullptr;
    try {
      co_await jobs->cancel_all(builder_ai::CANCEL_WAIT_S);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) log->warn("builder AI jobs did not cancel");
  }
  if (auto builds = parts->builds) {
    failed = nullptr;
    try {
      co_await builds->cancel_all();
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) log->warn("builder Claude builds did not cancel");
  }
  if (parts->clear_all_pictures) {
    auto clear = parts->clear_all_pictures;
    auto job = [clear] {
      try {
        clear();
      } catch (const std::exception& e) {
        log::get("qzv.builder")->warn("clearing builder pictures failed: {}", e.what());
      }
    };
    co_await on_worker(pool, job);
  }
  // The 5 s start here, after the shutdown steps above, so the whole stop can take longer than
  // that.
  const double until = steady_s() + BUILDER_STOP_WAIT_S;
  auto open = [&pending] { return std::any_of(pending.begin(), pending.end(), [](auto& t) { return !t->done; }); };
  // Polls in 10 ms steps. Each wait gives the loop back, which the completion handlers need to set
  // `done`; a false answer from sleep_for ends the waiting early.
  while (open() && steady_s() < until)
    if (!co_await sleep_for(std::chrono::milliseconds(10))) break;
  if (open()) log->warn("builder background tasks did not end within 5 s");
}

// Answers how many runs were cancelled as far as this thread can know. A failure in one part is
// logged and the others still go ahead.
int64_t App::_builder_cancel_user(const std::string& account) {
  if (account.empty()) return 0;
  int64_t n = 0;
  auto service = builder ? builder->service : nullptr;
  try {
    if (service) n = service->cancel_user(account);
  } catch (const std::exception& e) {
    log::get("qzv.builder")->warn("cancelling builder AI jobs failed: {}", e.what());
  }
  if (auto builds = builder ? builder->builds : nullptr) {
    const std::string key = user_key::user_key(account);
    try {
      // The builds belong to the loop, so they are cancelled directly just on its thread or once
      // it has stopped. From another thread the cancel is posted and not counted: with 2 service
      // jobs and 1 build the answer is 3 on the loop and 2 elsewhere.
      if (loop.get_executor().running_in_this_thread() || loop.stopped())
        n += builds->cancel_user(key);
      else
        boost::asio::post(loop, [builds, key] { builds->cancel_user(key); });
    } catch (const std::exception& e) {
      log::get("qzv.builder")->warn("cancelling builder Claude builds failed: {}", e.what());
    }
  }
  if (builder && builder->clear_pictures) {
    auto clear = builder->clear_pictures;
    auto job = [clear, account] {
      try {
        clear(account);
      } catch (const std::exception& e) {
        log::get("qzv.builder")->warn("clearing builder pictures failed: {}", e.what());
      }
    };
    // File deletions stay off the loop: called there, the job goes to a worker and may finish
    // after this returns. On another thread it runs in place, so the removal has been tried by the
    // time of the answer.
    if (loop.get_executor().running_in_this_thread())
      boost::asio::post(pool, job);
    else
      job();
  }
  return n;
}

std::set<std::string> App::_builder_tfs_for(const std::string& contract) const {
  // Answers an empty set before the builder or its context exists, so callers need no check of
  // their own.
  auto live = builder ? builder->live : nullptr;
  return live && live->ctx ? live->ctx->tfs_for(contract) : std::set<std::string>{};
}

std::set<std::string> App::_builder_forecast_symbols(int64_t now_ms) const {
  auto live = builder ? builder->live : nullptr;
  return live && live->ctx ? live->ctx->forecast_symbols(now_ms) : std::set<std::string>{};
}

json App::builder_phone_events(const std::string& account, int64_t limit) const {
  // Copies the pointer first, so the service survives this call even if a start replaces it
  // meanwhile.
  auto service = builder ? builder->service : nullptr;
  return service ? service->phone_events(account, limit) : json::array();
}

std::string App::builder_acct(const std::string& account) const {
  auto service = builder ? builder->service : nullptr;
  return service ? service->acct(account) : std::string();
}

// Without a service the answer is empty. Signals and armed ids come from two separate calls on the
// same service copy.
PhoneSignals App::builder_phone_signals(const std::string& account, const std::string& root,
                                        std::optional<int64_t> since) const {
  PhoneSignals out;
  auto service = builder ? builder->service : nullptr;
  if (!service) return out;
  for (auto& s : service->signals(account, root, since)) out.signals.push_back(std::move(s));
  out.armed_ids = service->armed_ids(account);
  return out;
}

void App::register_builder_routes() {
  routes_builder::BuilderRouteDeps d;
  // The routes ask for the service, uploads and builds at each request. A pointer stored at
  // registration would keep serving the one that a later start has replaced.
  d.service = [this] { return builder ? builder->service : nullptr; };
  d.pool = &pool;
  d.settings = &settings;
  d.own_page = guard::own_page_checker(bound_host);
  d.session_user = [this](const http::Request& req) { return session_user_of(req); };
  d.current_account = [this] { return current_account(); };
  d.login_required = [this] { return auth->required(); };
  d.rights = [this](const std::string& account) { return _builder_rights(account); };
  // Whether the installed Claude tool reads pictures: its probe's cached answer (a worker).
  d.claude_images = [](const json& providers) { return routes_builder::_builder_claude_images(providers); };
  d.uploads = [this] { return builder ? builder->uploads : nullptr; };
  d.claude_jobs = [this] { return builder ? builder->builds : nullptr; };
  d.ctx_factory = [this](const json& rights, const std::string& purpose) -> builder_service::CtxFactory {
    auto live = builder ? builder->live : nullptr;
    // An empty factory tells the route that no builder context exists yet.
    if (!live || !live->ctx) return nullptr;
    return live->ctx->factory(rights, purpose);
  };
  d.feed_code = [this](const std::string& root, int64_t now) {
    auto state = hub->resolve(root);
    return analytics_days::feed_refusal(root, state.get(), hub->feed, stream ? stream->crypto_block() : json::object(),
                                        now)
        .code;
  };
  d.phone_fields = [this](const std::string& account) {
    return phone ? phone_station_fields(account) : json::object();
  };
  d.calendar_allowed = [this] { return gate && gate->feed_allowed("calendar"); };
  // The sync runner's row states and chip, read from the builder database on the
  // route's worker; a station without a runner answers as one that never synced.
  d.row_states = [this](const std::string& account) {
    // Holds a share of the sync parts for the length of the call, so the runner cannot be freed
    // while the worker reads from it.
    std::shared_ptr<SyncParts> parts = sync;
    return parts && parts->runner ? parts->runner->row_states(account) : json::object();
  };
  d.sync_chip = [this](const std::string& account) {
    std::shared_ptr<SyncParts> parts = sync;
    if (parts && parts->runner) return parts->runner->chip(account);
    return json{{"on", false}, {"state", "off"}, {"attention", 0}, {"code", ""}, {"hub", 0}, {"at", 0}};
  };
  // The Sync tab's routes reach the runner through its narrow interface; the
  // routes hold no share of it (the station closes and frees it).
  std::weak_ptr<SyncParts> sync_parts = sync;
  d.sync = routes_builder::builder_sync_runner([sync_parts]() -> strategy_sync::SyncRunner* {
    auto parts = sync_parts.lock();
    return parts ? parts->runner.get() : nullptr;
  });
  d.clock = [] { return hub::now_ms(); };
  routes_builder::register_builder_routes(router, std::move(d));
}

}  // namespace qzv::app
