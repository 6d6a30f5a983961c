// The Custom AI lifecycle of the service over a real builder.sqlite: consent with
// its record and history, the status answer, the tick's scheduling pass with its
// states, the start write and its undo, "Run now", recording and the run cache, and
// cancels before and after the provider was asked. The provider is a fake runner
// of the job registry; contexts come from CtxBuilder.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>

#include "builder/engine/builder.hpp"
#include "builder/service/builder_ai.hpp"
#include "builder/service/builder_ai_run.hpp"
#include "builder/service/builder_service.hpp"
#include "testing/builder_ctx.hpp"
#include "testing/run_loop.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::builder_service {
namespace {

namespace asio = boost::asio;
using builder_store::BuilderStore;
using testing::CtxBuilder;
using testing::run_task;
using testing::run_until;
using testing::TempDir;

// The shared clock starts here, in milliseconds since the epoch. Several expected values derive
// from it: the consent stamp 2026-03-04T14:30:00Z, the epoch second 1772634600 and the "08:30 CT"
// in a run note. Moving it means changing those too.
constexpr int64_t T0 = 1772634600000;  // Wed 2026-03-04 08:30 CT
constexpr int64_t MIN = 60000;
const char* SALT = "00112233445566778899aabbccddeeff";
const char* USER = "trader1";

// `every` is in minutes; with 0 the node has no schedule and waits for its trigger input. The
// provider given here comes back in the fake runner's answer, which is how a job view ends up
// naming "claude".
json ai_node(const std::string& id, int64_t every) {
  return json{{"id", id},
              {"type", "aicustom"},
              {"x", 600},
              {"y", id == "ai1" ? 40 : 400},
              {"params",
               {{"provider", "claude"},
                {"model", ""},
                {"effort", ""},
                {"prompt", "Bias?"},
                {"every", every},
                {"hours", "always"},
                {"cooldownMin", 5},
                {"include", json::array({"bars", "levels"})}}}};
}

// The simple example with two Custom AI nodes: ai1 every `every` minutes, ai2 on
// its trigger (wired from the cross); with `both_triggered` ai1 is wired as well.
json ai_strategy(int64_t every = 15, bool both_triggered = false) {
  json s = builder::example_strategy("simple");
  // Without an id, saving assigns one, so arming the same json twice gives two separate
  // strategies. The ordering test relies on that.
  s.erase("id");
  s["nodes"].push_back(ai_node("ai1", every));
  s["nodes"].push_back(ai_node("ai2", 0));
  // Both AI links leave the same output port of the cross, so one crossing can trigger both nodes.
  s["links"].push_back(json{{"id", "lai2"},
                            {"from", {{"node", "cross"}, {"port", "cross"}}},
                            {"to", {{"node", "ai2"}, {"port", "trigger"}}}});
  if (both_triggered)
    s["links"].push_back(json{{"id", "lai1"},
                              {"from", {{"node", "cross"}, {"port", "cross"}}},
                              {"to", {{"node", "ai1"}, {"port", "trigger"}}}});
  return s;
}

// Works on a json array of problem objects; an entry without a code reads as "" and so does not
// match a real code.
bool has_problem(const json& problems, const std::string& code) {
  for (const auto& p : problems)
    if (p.value("code", "") == code) return true;
  return false;
}

// Members are built in declaration order and destroyed in reverse, and the initialisers depend on
// it: make_jobs() takes the executor of io and the address of workers, and make() needs store,
// settings and jobs. A test drives everything itself by moving `now`, setting the mode fields and
// running the loop through run_task, run_until or settle(). Keep the order when adding a field.
class AiLife : public ::testing::Test {
 protected:
  // Declared ahead of the store, so the directory is still there while the database inside it is
  // being closed.
  TempDir dir{"qzv-builder-ai-life"};
  // One clock for the store, the jobs and the service. It stands still until a test moves it, so
  // two calls in a row see the same millisecond and exact time stamps can be compared.
  int64_t now = T0;
  // The answer of the service's may_start hook; false makes "Run now" refuse with the code "seat".
  bool seated = true;
  // factory() reads two more values: "held" blocks the last step of the build on a worker, and
  // "stale" yields a quote without bid and ask. The mode is looked up when a context is requested,
  // so a test may switch it between two runs.
  std::string ctx_mode = "live";  // live, simulated, fail, hang
  bool hold_provider = false;
  bool provider_fails = false;
  size_t text_chars = 50;
  // Counts calls of the provider and is raised before the hold, so waiting for asked == 1 means
  // that the run has passed its context build and is now at the provider.
  int asked = 0;
  // Atomic because a worker thread sets it while the test polls it from the loop.
  std::atomic<bool> step_entered{false};
  // In the "held" mode a worker blocks until this promise is set. A test using that mode has to
  // set it before the fixture goes, or the join of the workers in the destructor would wait
  // forever.
  std::promise<void> step_done;
  std::shared_future<void> step_release = step_done.get_future().share();
  // Declared above io and therefore destroyed after it, which is why the destructor empties this
  // list by hand.
  std::vector<std::shared_ptr<asio::steady_timer>> held;
  std::shared_ptr<BuilderStore> store =
      std::make_shared<BuilderStore>(dir / "builder.sqlite", builder_store::Options{[this] { return now; }, ""});
  config::Settings settings;
  asio::io_context io;
  // Serves both the jobs and the "held" context step; with two threads one stays free while that
  // step blocks the other.
  asio::thread_pool workers{2};
  std::unique_ptr<asio::thread_pool> service_pool;  // set before make(): the service's own worker
  std::shared_ptr<builder_ai::BuilderAiJobs> jobs = make_jobs();
  std::unique_ptr<BuilderService> svc = make();

  ~AiLife() override {
    held.clear();  // the provider's timers go before the loop they belong to
    // The service goes first, then both pools are drained. A worker step may still read fixture
    // fields such as step_release, so the threads have to be finished before the members are
    // destroyed.
    svc.reset();
    if (service_pool) service_pool->join();
    workers.join();
  }

  // Wires the real job registry to the fixture's loop, pool and clock, and puts a coroutine in the
  // place of the provider. That coroutine reads the mode fields when it is called, so they can be
  // changed after construction.
  std::shared_ptr<builder_ai::BuilderAiJobs> make_jobs() {
    builder_ai::BuilderAiJobs::Deps d;
    d.loop = io.get_executor();
    d.pool = &workers;
    // The registry counts in seconds as a double, the fixture in milliseconds: T0 becomes
    // 1772634600.0.
    d.clock = [this] { return static_cast<double>(now) / 1000.0; };
    d.runner = [this](config::Settings, json provider, json model, json effort, json, json,
                      builder_ai::RunOptions) -> tasks::Task<json> {
      ++asked;
      if (hold_provider) {
        // An expiry of time_point::max() does not come, so the wait ends through a cancel or with
        // the teardown.
        auto t = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
        held.push_back(t);
        co_await t->async_wait(asio::use_awaitable);  // a cancel aborts it
      }
      // A failure carries no text, bias or levels. Its "boom" is the reason that later appears in
      // the note about the failed run.
      if (provider_fails)
        co_return json{{"ok", false}, {"provider", provider}, {"model", "m1"}, {"cloud", true}, {"error", "boom"},
                       {"ts", now}};
      // The full set of fields of a successful run. The job view test compares several of them one
      // by one, and text_chars sets the length of the text so that the shortening can be tested.
      co_return json{{"ok", true},          {"provider", provider},   {"model", "m1"},
                     {"cloud", true},       {"effort", effort},       {"seconds", 1.5},
                     {"promptChars", 321},  {"prompt", "P"},          {"text", std::string(text_chars, 'x')},
                     {"bias", "long"},      {"confidence", 0.7},      {"alert", false},
                     {"summary", "Above"},  {"levels", json::array()}, {"error", ""},
                     {"ts", now},           {"valid", true},          {"problems", json::array()},
                     {"droppedSections", json::array()}};
    };
    return std::make_shared<builder_ai::BuilderAiJobs>(std::move(d));
  }

  // Builds a service on the existing store and job registry, so a test can drop the service and
  // make another without losing stored data. The pool is read here: a service_pool set later has
  // no effect on a service already made.
  std::unique_ptr<BuilderService> make() {
    ServiceOptions o;
    o.clock_ms = [this] { return now; };
    o.salt = SALT;
    o.ports = builder::Ports{};
    o.jobs = jobs;
    o.ctx_timeout_s = 5;
    o.may_start = [this](const std::string&) { return seated; };
    o.pool = service_pool.get();
    // The evaluation returns an empty result, so a tick in these tests produces no trigger of its
    // own. Tests that need one write it into the account's pending map.
    o.evaluate = [](const json&, const builder::CtxView&, builder::Runtime&, int64_t,
                    const builder::Ports*) -> builder::ResultPtr { return std::make_shared<builder::EvalResult>(); };
    return std::make_unique<BuilderService>(store, settings, o);
  }

  // Saves the strategy, switches its alerts on and returns the id it was given. EXPECT is used
  // because gtest's ASSERT macros work only in functions that return void.
  std::string arm(const json& s) {
    auto r = svc->save(USER, s);
    EXPECT_TRUE(r.strategy) << r.problems.dump();
    const std::string sid = (*r.strategy)["id"];
    const auto a = svc->arm(USER, sid, true);
    EXPECT_TRUE(a.ok) << a.problems.dump();
    return sid;
  }
  // A failed ASSERT in here leaves this helper but not the test that called it.
  void grant() { ASSERT_EQ(svc->set_consent(USER, true, true)["ok"], true); }

  // Returns the function the service calls to build a market context. The inner coroutine takes
  // its Needs by value, so they live in its frame and stay valid after the caller's reference is
  // gone.
  CtxFactory factory() {
    // A failing market throws from the factory itself, as a context build that
    // cannot begin does; the others are coroutines.
    auto build = [this](builder::Needs n) -> tasks::Task<builder::ContextPtr> {
      if (ctx_mode == "hang") {
        // This wait ends by a cancel, which keeps a run in its context stage, before the provider
        // has been asked.
        asio::steady_timer t(io, asio::steady_timer::time_point::max());
        co_await t.async_wait(asio::use_awaitable);
      }
      if (ctx_mode == "held") {
        // The build's last step is a worker's, which no cancel can stop.
        auto step = [this] {
          // The flag is raised before blocking, so a test that sees it knows the step has begun
          // and a cancel can no longer prevent it.
          step_entered = true;
          step_release.wait();
          return 0;
        };
        co_await tasks::on_worker(workers, step);
      }
      CtxBuilder b(n.root);
      // Last, bid and ask of a complete quote, stamped with the fixture's time. The two lines
      // below change this base for the "simulated" and "stale" modes.
      b.symbol(n.root + " 03-26").data_now(now).live(21000.25, 21000.0, 21000.5);
      if (ctx_mode == "simulated") b.simulated(true);
      // Replaces the live part with one that has a last price but no bid or ask and is marked as
      // not fresh: enough for a manual run, too little for an automatic one.
      if (ctx_mode == "stale") b.part("live", json{{"last", 21000.25}, {"bid", nullptr}, {"ask", nullptr}, {"fresh", false}});
      co_return b.build();
    };
    return [this, build](const std::string&, const builder::Needs& n) -> tasks::Task<builder::ContextPtr> {
      if (ctx_mode == "fail") throw std::runtime_error("no market");
      return build(n);
    };
  }
  // Direct access to the service's own state of the account. Tests take svc->lock() around their
  // writes to pending, day and last_runs; do the same in new ones.
  _UserState& st() { return svc->_state(USER); }
  // The account name as the service keeps it. The store and the job registry are asked with this
  // key, the service's methods with USER.
  std::string key() { return st().user; }
  // Runs the scheduling pass alone, without the evaluation of a tick. `codes` stands in for the
  // market verdict per root that a tick would have found; the default is that of a live NQ.
  void schedule(std::map<std::string, std::string> codes = {{"NQ", ""}}) {
    run_task(io, svc->_schedule_ai(st(), key(), json{{"tv", true}}, factory(), now, std::move(codes)));
  }
  void tick() { run_task(io, svc->tick(now, USER, json{{"tv", true}}, factory())); }
  // The state the last pass left for one node. "" covers both a node without an entry and one with
  // an empty state.
  std::string sched(const std::string& sid, const std::string& nid) {
    std::lock_guard lock(svc->lock());
    auto it = st().sched.find({sid, nid});
    return it == st().sched.end() ? "" : it->second;
  }
  // Null once the account has no running job, so read the job id before calling settle().
  json running_job() {
    auto r = jobs->running(key());
    return r ? *r : json(nullptr);
  }
  // Runs the loop until the account has no active job.
  void settle() {
    ASSERT_TRUE(run_until(io, [&] { return !jobs->busy(key()); }));
    // The registry can report the account as free while the job's coroutine is still unwinding.
    // Waiting for task_done as well makes sure that records and states are final before a test
    // reads them.
    run_until(io, [&] {
      for (auto& j : jobs->table().jobs())
        if (!j->task_done) return false;
      return true;
    });
  }
  // Returns with the answer to the start request. The run itself proceeds when the loop is run
  // further, by settle() or run_until.
  json run_now(const std::string& sid, const std::string& nid = "ai1") {
    return run_task(io, svc->run_ai_now(USER, sid, nid, json{{"tv", true}}, factory()));
  }
};

// ---- Consent

TEST_F(AiLife, ConsentRefusalsStoreNothing) {
  struct Case {
    json schedule, statement;
    std::string code, error;
  };
  // A missing tick and a wrong type are different refusals. The null statement answers "bad_value"
  // and not "statement", so the types are checked before the agreement.
  const std::vector<Case> cases = {
      {true, false, "statement", "Tick 'I agree' to allow automatic AI runs."},
      {"yes", true, "bad_value", "schedule and statement must be true or false."},
      {true, nullptr, "bad_value", "schedule and statement must be true or false."},
  };
  for (const auto& c : cases) {
    const json r = svc->set_consent(USER, c.schedule, c.statement);
    // The whole answer is compared, so an added field such as "consent" or "cancelled" would fail
    // here.
    EXPECT_EQ(r, (json{{"ok", false}, {"code", c.code}, {"error", c.error}}));
  }
  EXPECT_TRUE(store->get_meta(key(), "consent").is_null());
  EXPECT_FALSE(svc->_consent_granted(USER));
}

TEST_F(AiLife, GrantAnswersTheCurrentTextAndTheRecordKeepsTwentyEarlierOnes) {
  const json r = svc->set_consent(USER, true, true);
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(r["cancelled"], 0);
  const json& c = r["consent"];
  EXPECT_EQ(c["schedule"], true);
  EXPECT_EQ(c["granted"], true);
  EXPECT_EQ(c["version"], "2");
  EXPECT_EQ(c["textSha"], consent_text_sha());
  EXPECT_TRUE(std::regex_match(c["at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(c["at"], "2026-03-04T14:30:00Z");
  EXPECT_EQ(c["maxRunsPerDay"], 60);
  EXPECT_EQ(c["minEveryMin"], 5);
  EXPECT_EQ(c["paragraphs"].size(), 8u);
  EXPECT_EQ(c["title"], CONSENT_TITLE);
  const json stored = store->get_meta(key(), "consent");
  EXPECT_EQ(stored["epoch"], T0 / 1000);
  EXPECT_EQ(stored["app"], std::string(config::QZV_VERSION));
  EXPECT_EQ(stored["statement"], true);

  // 21 more decisions, one second apart so that the epoch identifies each. Even numbers grant and
  // odd ones withdraw; the last, 21, is a withdrawal.
  for (int i = 1; i < 22; ++i) {
    now = T0 + i * 1000;
    ASSERT_EQ(svc->set_consent(USER, i % 2 == 0, i % 2 == 0)["ok"], true);
  }
  const json rec = store->get_meta(key(), "consent");
  ASSERT_EQ(rec["history"].size(), 20u);
  // Decisions 0..20 were earlier than the 22nd: the newest 20 are 1..20, oldest first.
  EXPECT_EQ(rec["history"][0]["epoch"], T0 / 1000 + 1);
  EXPECT_EQ(rec["history"][19]["epoch"], T0 / 1000 + 20);
  // A nested history would make the record grow with every decision.
  for (const auto& h : rec["history"]) EXPECT_FALSE(h.contains("history"));
  EXPECT_EQ(rec["granted"], false);
  EXPECT_EQ(rec["statement"], false);
}

TEST_F(AiLife, AnOlderVersionOrAnotherTextCountsAsNotGranted) {
  // One condition is broken per record: the version, the checksum, "granted" as a string instead
  // of a boolean, and a record that is no object at all.
  const std::vector<json> records = {
      json{{"granted", true}, {"version", "1"}, {"textSha", consent_text_sha()}, {"at", "2026-01-01T00:00:00Z"}},
      json{{"granted", true}, {"version", "2"}, {"textSha", "0000000000000000"}, {"at", "2026-01-01T00:00:00Z"}},
      json{{"granted", "true"}, {"version", "2"}, {"textSha", consent_text_sha()}, {"at", "x"}},
      json::array({"not", "a", "record"}),
  };
  int n = 0;
  for (const auto& rec : records) {
    const std::string user = "other" + std::to_string(n++);
    store->set_meta(user, "consent", rec);
    EXPECT_FALSE(svc->_consent_granted(user)) << rec.dump();
    // An invalid record also hides its date, so the page does not show a consent time for
    // something that does not count.
    EXPECT_EQ(svc->consent(user)["at"], "") << rec.dump();
  }
  store->set_meta("good", "consent",
                  json{{"granted", true}, {"version", "2"}, {"textSha", consent_text_sha()}, {"at", "2026-01-01T00:00:00Z"}});
  EXPECT_TRUE(svc->_consent_granted("good"));
  EXPECT_EQ(svc->consent("good")["at"], "2026-01-01T00:00:00Z");
}

TEST_F(AiLife, ScheduleNeedsConsentWarnsUntilGrantedAndAgainAfterAWithdrawal) {
  const std::string sid = arm(ai_strategy(15));
  // The strategy is saved once and read three times. The warning follows the consent at the time
  // of reading and is not fixed when saving.
  EXPECT_TRUE(has_problem((*svc->get(USER, sid, json{{"tv", true}}))["problems"], "schedule_needs_consent"));
  grant();
  EXPECT_FALSE(has_problem((*svc->get(USER, sid, json{{"tv", true}}))["problems"], "schedule_needs_consent"));
  ASSERT_EQ(svc->set_consent(USER, false, false)["ok"], true);
  EXPECT_TRUE(has_problem((*svc->get(USER, sid, json{{"tv", true}}))["problems"], "schedule_needs_consent"));
}

TEST_F(AiLife, AWithdrawalDuringARunCancelsItAndDropsTheTriggers) {
  // With 0 minutes neither node has a schedule, so the one run is the manual one below. A
  // withdrawal stops that kind too.
  const std::string sid = arm(ai_strategy(0));
  grant();
  hold_provider = true;
  ASSERT_EQ(run_now(sid)["ok"], true);
  ASSERT_TRUE(run_until(io, [&] { return asked == 1; }));
  {
    std::lock_guard lock(svc->lock());
    // A trigger waiting for ai2, with the time it fired as the value. The withdrawal has to drop
    // it, or it could still start a run after a new grant.
    st().pending[{sid, "ai2"}] = now;
  }
  const json r = svc->set_consent(USER, false, false);
  EXPECT_EQ(r["cancelled"], 1);
  EXPECT_EQ(r["consent"]["granted"], false);
  EXPECT_TRUE(st().pending.empty());
  settle();
}

// The route's two steps: the write (a worker) changes the record and drops the
// triggers but cancels nothing; the second step (the loop) cancels.
TEST_F(AiLife, AWithdrawalIsWrittenFirstAndItsRunsAreCancelledInTheSecondStep) {
  const std::string sid = arm(ai_strategy(0));
  grant();
  hold_provider = true;
  ASSERT_EQ(run_now(sid)["ok"], true);
  ASSERT_TRUE(run_until(io, [&] { return asked == 1; }));
  {
    std::lock_guard lock(svc->lock());
    st().pending[{sid, "ai2"}] = now;
  }
  BuilderService::ConsentWrite w = svc->write_consent(USER, false, false);
  EXPECT_TRUE(w.withdrawn);
  EXPECT_EQ(w.key, key());
  EXPECT_EQ(w.answer["ok"], true);
  EXPECT_EQ(w.answer["consent"]["granted"], false);
  // Still 0 because the number of cancelled runs is known only after the second step.
  EXPECT_EQ(w.answer["cancelled"], 0);
  EXPECT_TRUE(st().pending.empty());
  EXPECT_TRUE(jobs->busy(key())) << "the write step cancels nothing";
  EXPECT_EQ(store->get_meta(USER, "consent")["granted"], false);
  EXPECT_EQ(svc->cancel_withdrawn(w), 1);
  settle();
  // A grant or a refusal has nothing to cancel.
  BuilderService::ConsentWrite g = svc->write_consent(USER, true, true);
  EXPECT_FALSE(g.withdrawn);
  EXPECT_EQ(svc->cancel_withdrawn(g), 0);
  // A refused request changes nothing, so it names no account and the second step would have
  // nothing to act on.
  BuilderService::ConsentWrite r = svc->write_consent(USER, "no", false);
  EXPECT_EQ(r.answer["code"], "bad_value");
  EXPECT_FALSE(r.withdrawn);
  EXPECT_TRUE(r.key.empty());
}

// ---- Checksums and the frozen texts

TEST(ConsentTexts, ChecksumsJoinWithSingleLineFeeds) {
  // The hashed text is "2\nT\na\nb\nS": version, title, paragraphs, statement. The notice in the
  // next line has neither title nor statement and hashes "1\nx\ny". Fixed digests catch a change
  // of order or separator that comparing two computed values would miss.
  EXPECT_EQ(consent_text_sha("2", "T", {"a", "b"}, "S"), "93f323e9a7abfd6c");
  EXPECT_EQ(sync_notice_sha("1", {"x", "y"}), "8418242364fd5669");
  // The shipped texts, hashed once outside the code (sha256sum of the joined text):
  // an edit of any frozen text must fail here and void the stored consents knowingly.
  EXPECT_EQ(consent_text_sha(), "a518b5d475fa3308");
  EXPECT_EQ(sync_notice_sha(), "2d9286544fb10ea9");
}

TEST(ConsentTexts, EveryParagraphCarriesItsFacts) {
  // Two languages with four consent paragraphs each, and two with three notice paragraphs each.
  // The index sums below depend on this layout.
  ASSERT_EQ(CONSENT_TEXT.size(), 8u);
  ASSERT_EQ(SYNC_NOTICE_TEXT.size(), 6u);
  const auto in = [](const std::string& text, const char* fact) { return text.find(fact) != std::string::npos; };
  for (int lang = 0; lang < 2; ++lang) {
    // German is language 0 and English 1, so p(2) of the English text is entry 1 * 4 + 2 = 6.
    const auto& p = [&](int i) -> const std::string& { return CONSENT_TEXT[lang * 4 + i]; };
    EXPECT_TRUE(in(p(0), "60"));
    EXPECT_TRUE(in(p(2), "USA"));
    EXPECT_TRUE(in(p(2), "Ollama"));
    EXPECT_TRUE(in(p(2), "cloud - data leaves this PC"));
    EXPECT_TRUE(in(p(3), "withdraw"));
    EXPECT_TRUE(in(p(3), "Run now"));
    const auto& s = [&](int i) -> const std::string& { return SYNC_NOTICE_TEXT[lang * 3 + i]; };
    EXPECT_TRUE(in(s(0), lang == 0 ? "Deutschland" : "Germany"));
    EXPECT_TRUE(in(s(2), "30"));
    // Labels of the interface stay English in the German text as well, so one search string serves
    // both languages.
    EXPECT_TRUE(in(s(2), "Delete my strategies from the hub"));
  }
  EXPECT_TRUE(in(CONSENT_TEXT[3], "widerrufen"));
  EXPECT_TRUE(in(CONSENT_TEXT[1], "Data"));
}

// ---- Status

TEST_F(AiLife, StatusNamesTheSimulatedMarketUntilItsVerdictIsOld) {
  const std::string sid = arm(ai_strategy(15));
  grant();
  ctx_mode = "simulated";
  // The tick meets the simulated context and stores a verdict for NQ, which the status then reads.
  tick();
  json s = svc->status(USER);
  EXPECT_EQ(s["simulated"], json::array({"NQ"}));
  ASSERT_EQ(s["scheduled"].size(), 2u);
  for (const auto& row : s["scheduled"]) EXPECT_EQ(row["blocked"], "the station's NQ feed is simulated");
  EXPECT_EQ(s["message"],
            "Automatic AI runs wait: no live NQ data: the station's NQ feed is simulated - the builder does not "
            "evaluate simulated data.");
  EXPECT_EQ(s["scheduled"][0]["state"], "simulated");
  EXPECT_EQ(s["scheduled"][0]["every"], 15);
  EXPECT_EQ(s["scheduled"][0]["trigger"], false);
  EXPECT_TRUE(s["scheduled"][0]["dueAt"].is_number());
  EXPECT_EQ(s["scheduled"][1]["trigger"], true);
  // A node that waits for its trigger has no due time, while ai1 with its 15 minutes has one.
  EXPECT_TRUE(s["scheduled"][1]["dueAt"].is_null());
  EXPECT_EQ(s["armed"], 1);
  EXPECT_EQ(s["lastEval"], T0);
  // One millisecond past the life of the verdict. No tick runs in between, so the block disappears
  // through age alone.
  now += FEED_STATE_MS + 1;
  s = svc->status(USER);
  EXPECT_EQ(s["simulated"], json::array());
  EXPECT_EQ(s["scheduled"][0]["blocked"], "");
  EXPECT_EQ(s["message"], "");
  (void)sid;
}

TEST_F(AiLife, StatusMessagesOfTheCapTheSwitchAndNoNodes) {
  // No automatic AI node: the message is empty even with the switch off.
  arm(builder::example_strategy("simple"));
  settings.set("builder_ai_auto_enabled", false);
  json s = svc->status(USER);
  EXPECT_EQ(s["scheduled"], json::array());
  EXPECT_EQ(s["message"], "");

  arm(ai_strategy(15));
  // Consent is missing at this point too, yet the switch is the reason given: it ranks above the
  // consent.
  s = svc->status(USER);
  ASSERT_EQ(s["scheduled"].size(), 2u);
  for (const auto& row : s["scheduled"]) EXPECT_EQ(row["blocked"], "switched off on this station");
  EXPECT_EQ(s["message"], "Automatic AI runs are switched off on this station.");
  EXPECT_EQ(s["autoBlock"], "switched off on this station");

  settings.set("builder_ai_auto_enabled", true);
  s = svc->status(USER);
  EXPECT_EQ(s["message"], "Automatic AI runs need your consent (inspector of an AI node).");
  EXPECT_EQ(s["autoBlock"], "consent missing");
  grant();
  {
    std::lock_guard lock(svc->lock());
    // Sets today's counter to the limit directly instead of making 60 runs.
    st().day = json{{"day", _ct_day(now)}, {"count", 60}};
  }
  s = svc->status(USER);
  EXPECT_EQ(s["aiRunsToday"], 60);
  EXPECT_EQ(s["aiRunsPerDay"], 60);
  EXPECT_EQ(s["autoBlock"], "daily limit reached");
  EXPECT_EQ(s["message"], "The daily limit of 60 automatic AI runs is reached - they continue tomorrow (CT).");
  {
    std::lock_guard lock(svc->lock());
    // The same 60 under the previous Chicago day. A counter of another day reads as 0, with no
    // reset needed before the status is asked.
    st().day = json{{"day", _ct_day(now - 24 * 60 * MIN)}, {"count", 60}};
  }
  s = svc->status(USER);
  EXPECT_EQ(s["aiRunsToday"], 0);
  EXPECT_EQ(s["autoBlock"], "");
  EXPECT_EQ(s["message"], "");
}

// ---- Scheduling through the tick's pass

TEST_F(AiLife, ATriggerIsConsideredForExactly300000Ms) {
  // At 300000 ms the trigger still starts a run; at 300001 ms it is dropped.
  for (const int64_t age : {TRIGGER_PENDING_MS, TRIGGER_PENDING_MS + 1}) {
    SCOPED_TRACE(age);
    const std::string sid = arm(ai_strategy(0));
    grant();
    {
      std::lock_guard lock(svc->lock());
      st().pending[{sid, "ai2"}] = now - age;
    }
    schedule();
    if (age == TRIGGER_PENDING_MS) {
      EXPECT_EQ(sched(sid, "ai2"), "running");
      EXPECT_EQ(running_job()["kind"], "trigger");
    } else {
      EXPECT_EQ(sched(sid, "ai2"), "");
      EXPECT_FALSE(jobs->busy(key()));
    }
    // Empty in both rounds: a started trigger is used up, an expired one is thrown away.
    EXPECT_TRUE(st().pending.empty());
    settle();
    // Removes this round's strategy so that the second round schedules its own alone.
    ASSERT_TRUE(svc->delete_strategy(USER, sid));
  }
}

TEST_F(AiLife, TwoTriggersOfOneAgeStartByStrategyThenNodeOneATick) {
  const std::string a = arm(ai_strategy(0, true)), b = arm(ai_strategy(0, true));
  // The ids are handed out by the save, so which of the two sorts first is found here rather than
  // assumed.
  const std::string first = std::min(a, b), second = std::max(a, b);
  grant();
  {
    std::lock_guard lock(svc->lock());
    // Equal ages leave the decision to strategy id and node id. The expected order is first/ai1,
    // first/ai2, second/ai1, unlike the order of these writes.
    st().pending[{second, "ai1"}] = now - 1000;
    st().pending[{first, "ai2"}] = now - 1000;
    st().pending[{first, "ai1"}] = now - 1000;
  }
  hold_provider = true;
  schedule();
  EXPECT_EQ(sched(first, "ai1"), "running");
  EXPECT_EQ(sched(first, "ai2"), "queued");
  EXPECT_EQ(sched(second, "ai1"), "queued");
  const json s = svc->status(USER);
  EXPECT_EQ(s["running"]["strategyId"], first);
  for (const auto& row : s["scheduled"]) {
    // No trigger is pending for ai2 of the second strategy, so its state is empty rather than
    // queued.
    if (row["strategyId"] == second) EXPECT_EQ(row["state"], row["nodeId"] == "ai1" ? "queued" : "");
    if (row["strategyId"] == first) EXPECT_EQ(row["state"], row["nodeId"] == "ai1" ? "running" : "queued");
  }
  // The started trigger has left the map; the two queued ones stay for later passes.
  EXPECT_EQ(st().pending.size(), 2u);
  // The next pass while the first still runs keeps both waiting.
  schedule();
  EXPECT_EQ(sched(first, "ai2"), "queued");
  ASSERT_EQ(svc->cancel_job(USER, running_job()["job"].get<std::string>()), json(true));
  settle();
  hold_provider = false;
  // With the account free again, the next in line is ai2 of the first strategy, ahead of the
  // second strategy.
  schedule();
  EXPECT_EQ(sched(first, "ai2"), "running");
  settle();
}

TEST_F(AiLife, AFailedContextLeavesTheScheduledNodeDueWithoutARunOrCount) {
  const std::string sid = arm(ai_strategy(15));
  grant();
  ctx_mode = "fail";
  tick();
  EXPECT_EQ(sched(sid, "ai1"), "no live data");
  EXPECT_FALSE(jobs->busy(key()));
  // Neither a last run nor a count is written, so the node is still due and the second tick, at
  // the same `now`, can start it.
  EXPECT_EQ(st().last_runs.count(sid + ":ai1"), 0u);
  EXPECT_EQ(st().day["count"], 0);
  EXPECT_TRUE(svc->status(USER)["scheduled"][0]["dueAt"].get<int64_t>() <= now);
  ctx_mode = "live";
  tick();
  EXPECT_EQ(sched(sid, "ai1"), "running");
  EXPECT_EQ(st().day["count"], 1);
  settle();
}

TEST_F(AiLife, TheDailyCapStopsAutomaticRunsUntilChicagoMidnightButNotRunNow) {
  const std::string sid = arm(ai_strategy(15));
  grant();
  {
    std::lock_guard lock(svc->lock());
    st().day = json{{"day", _ct_day(now)}, {"count", 60}};
  }
  // ai1 has no last run and would be due, so the cap is what holds it back.
  schedule();
  EXPECT_EQ(sched(sid, "ai1"), "daily cap reached");
  EXPECT_FALSE(jobs->busy(key()));
  const json manual = run_now(sid);
  EXPECT_EQ(manual["ok"], true) << manual.dump();
  settle();
  EXPECT_EQ(st().day["count"], 60) << "a manual run does not count";
  // 2026-03-05 00:00:30 CT (UTC-6).
  now = 1772690400000 + 30000;
  schedule();
  EXPECT_EQ(sched(sid, "ai1"), "running");
  // The counter restarts under the new date with this run as number 1, and the stored copy agrees
  // with memory.
  EXPECT_EQ(st().day, (json{{"day", "2026-03-05"}, {"count", 1}}));
  EXPECT_EQ(store->get_meta(key(), "aiDay"), st().day);
  settle();
}

TEST_F(AiLife, AConsentWithdrawnDuringTheStartWriteRestoresWhatWasWritten) {
  // The pool is handed over in make(), so the service has to be rebuilt to get its own worker.
  svc.reset();
  service_pool = std::make_unique<asio::thread_pool>(1);
  svc = make();
  const std::string sid = arm(ai_strategy(15));
  grant();
  {
    std::lock_guard lock(svc->lock());
    // Earlier values, so the undo has something to restore: the count must go back to 7 and not to
    // 0, and the last run of ai2 must survive.
    st().day = json{{"day", _ct_day(now)}, {"count", 7}};
    st().last_runs[sid + ":ai2"] = now - 60 * MIN;
  }
  // Hold the service's one worker so the start write waits behind it.
  std::promise<void> release;
  auto released = release.get_future().share();
  asio::post(*service_pool, [released] { released.wait(); });
  // Spawned instead of run to its end, because the withdrawal has to happen while the pass is
  // waiting for its write.
  auto pass = asio::co_spawn(io, svc->_schedule_ai(st(), key(), json{{"tv", true}}, factory(), now,
                                                     std::map<std::string, std::string>{{"NQ", ""}}),
                             asio::use_future);
  // The last run shows up in memory before the blocked write is through, which marks the moment
  // the pass is suspended.
  ASSERT_TRUE(run_until(io, [&] {
    std::lock_guard lock(svc->lock());
    return st().last_runs.count(sid + ":ai1") > 0;
  }));
  EXPECT_EQ(st().day["count"], 8);
  // Called directly on this thread, so it completes although the service's worker is still
  // blocked.
  ASSERT_EQ(svc->set_consent(USER, false, false)["ok"], true);
  release.set_value();
  // A zero wait only polls the future; a blocking get() here would stop the very loop the pass
  // needs.
  ASSERT_TRUE(run_until(io, [&] { return pass.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  pass.get();
  EXPECT_EQ(sched(sid, "ai1"), "needs consent");
  EXPECT_FALSE(jobs->busy(key()));
  EXPECT_EQ(st().last_runs.count(sid + ":ai1"), 0u);
  EXPECT_EQ(st().day["count"], 7);
  const json stored = store->get_meta(key(), "lastRun");
  // The entry of ai1 is gone from the database as well, so a restart would not take it for a run
  // that happened.
  EXPECT_EQ(stored, (json{{sid + ":ai2", now - 60 * MIN}}));
  EXPECT_EQ(store->get_meta(key(), "aiDay")["count"], 7);
}

// ---- Runs, records and the cache

TEST_F(AiLife, AFailedRunKeepsFeedingTheLastSuccessWithItsNote) {
  const std::string sid = arm(ai_strategy(0));
  json strategy;
  {
    std::lock_guard lock(svc->lock());
    strategy = st().armed.at(sid);
  }
  // An empty answer now sits in the cache. If recording a run did not refresh it, the view read
  // further down would still be empty.
  EXPECT_EQ(svc->_ai_ctx(st(), strategy, true), json::object());  // caches the empty read
  ASSERT_EQ(run_now(sid)["ok"], true);
  settle();
  const int64_t ok_ts = now;
  // Gives the failed run a later time (08:40 CT) than the success, so the checks on the time stamp
  // show which of the two is used.
  now += 10 * MIN;
  provider_fails = true;
  ASSERT_EQ(run_now(sid)["ok"], true);
  settle();
  std::vector<std::string> notes;
  const json view = svc->_ai_ctx(st(), strategy, true, &notes);
  EXPECT_EQ(view["ai1"]["ok"], true);
  EXPECT_EQ(view["ai1"]["ts"], ok_ts);
  EXPECT_EQ(view["ai1"]["bias"], "long");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "Custom AI (ai1): the last AI run failed (boom) - using the result from 08:30 CT");
  // The database says the same after the cache is gone.
  notes.clear();
  EXPECT_EQ(svc->_ai_ctx(st(), strategy, false, &notes)["ai1"]["ts"], ok_ts);
  EXPECT_EQ(notes.size(), 1u);
}

TEST_F(AiLife, ACancelBeforeAskingRecordsNothingAndWhileAnsweringOneRow) {
  const std::string sid = arm(ai_strategy(0));
  ctx_mode = "hang";
  json r = run_now(sid);
  ASSERT_EQ(r["ok"], true);
  // Waits for "running" so that the cancel meets the context build and not a job still in the
  // queue.
  ASSERT_TRUE(run_until(io, [&] { return jobs->view(key(), r["job"].get<std::string>())->value("state", "") == "running"; }));
  EXPECT_EQ(svc->cancel_job(USER, r["job"].get<std::string>()), json(true));
  settle();
  EXPECT_EQ(store->count_ai_runs(key()), 0);
  EXPECT_EQ(asked, 0);

  ctx_mode = "live";
  hold_provider = true;
  r = run_now(sid);
  // The first run did not reach the provider, so the counter goes from 0 to 1 with this one.
  ASSERT_TRUE(run_until(io, [&] { return asked == 1; }));
  EXPECT_EQ(svc->cancel_job(USER, r["job"].get<std::string>()), json(true));
  settle();
  const auto runs = svc->ai_history(USER);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["error"], "cancelled");
  EXPECT_EQ(runs[0]["ok"], false);
  EXPECT_EQ(jobs->view(key(), r["job"].get<std::string>())->value("state", ""), "cancelled");
  // cancel_job has three answers: true for a cancelled run, false for one that has ended, and null
  // for a job the account does not have.
  EXPECT_EQ(svc->cancel_job(USER, r["job"].get<std::string>()), json(false)) << "already ended";
}

// A cancel while the context's last worker step runs: the step still finishes
// and its context comes back, but nothing is asked and nothing recorded.
TEST_F(AiLife, ACancelDuringTheContextsLastWorkerStepAsksNothing) {
  const std::string sid = arm(ai_strategy(0));
  ctx_mode = "held";
  const json r = run_now(sid);
  ASSERT_EQ(r["ok"], true);
  ASSERT_TRUE(run_until(io, [&] { return step_entered.load(); }));
  EXPECT_EQ(svc->cancel_job(USER, r["job"].get<std::string>()), json(true));
  // Released after the cancel on purpose. The other way round, the build would finish normally and
  // the provider would be asked.
  step_done.set_value();
  settle();
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(store->count_ai_runs(key()), 0);
  EXPECT_EQ(jobs->view(key(), r["job"].get<std::string>())->value("state", ""), "cancelled");
}

TEST_F(AiLife, AJobViewCarriesTheRunResult) {
  const std::string sid = arm(ai_strategy(0));
  // Longer than the 4000 characters a job view shows, so the shortening is visible below.
  text_chars = 5000;
  const json r = run_now(sid, "ai2");
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(r["state"], "queued");
  settle();
  const auto v = svc->job(USER, r["job"].get<std::string>());
  ASSERT_TRUE(v);
  const json& res = (*v)["result"];
  EXPECT_EQ((*v)["state"], "done");
  EXPECT_GT(res["runId"].get<int64_t>(), 0);
  EXPECT_EQ(res["kind"], "manual");
  EXPECT_EQ(res["strategyId"], sid);
  EXPECT_EQ(res["nodeId"], "ai2");
  EXPECT_EQ(res["ok"], true);
  EXPECT_EQ(res["provider"], "claude");
  EXPECT_EQ(res["model"], "m1");
  EXPECT_EQ(res["promptChars"], 321);
  EXPECT_EQ(res["bias"], "long");
  EXPECT_EQ(res["seconds"], 1.5);
  EXPECT_EQ(res["text"].get<std::string>().size(), 4000u);
  // The runner did return a prompt; the view leaves it out.
  EXPECT_FALSE(res.contains("prompt"));
  // The stored row keeps the whole text (the database cuts it at 20000).
  EXPECT_EQ(store->count_ai_runs(key(), sid, "ai2"), 1);
  EXPECT_EQ(st().last_runs.count(sid + ":ai2"), 1u) << "a manual run writes its last run";
  EXPECT_EQ(st().day["count"], 0);
}

TEST_F(AiLife, RunNowRefusesASimulatedMarketAtOnceAndASecondRunAsBusy) {
  const std::string sid = arm(ai_strategy(0));
  EXPECT_EQ(run_now(sid, "nope")["error"], "Unknown AI node - save the strategy first.");
  EXPECT_EQ(run_now("s_0000000000")["code"], "not_found");
  EXPECT_EQ(run_task(io, svc->run_ai_now("", sid, "ai1", json::object(), factory()))["code"], "login");
  ctx_mode = "simulated";
  // Leaves the simulated verdict behind that lets the next "Run now" refuse at once, without
  // building a context.
  tick();
  json r = run_now(sid);
  EXPECT_EQ(r, (json{{"ok", false},
                     {"code", "simulated"},
                     {"error", "no live NQ data: the station's NQ feed is simulated - the builder does not evaluate "
                               "simulated data"}}));
  EXPECT_EQ(asked, 0);
  ctx_mode = "live";
  // Changing ctx_mode alone is not enough: the stored verdict has to grow old before a run is
  // accepted again.
  now += FEED_STATE_MS + 1;
  hold_provider = true;
  const json first = run_now(sid);
  ASSERT_EQ(first["ok"], true);
  // Another node of the same account is refused too, and the answer carries the id of the job in
  // the way.
  r = run_now(sid, "ai2");
  EXPECT_EQ(r["code"], "busy");
  EXPECT_EQ(r["job"], first["job"]);
  EXPECT_EQ(r["error"], std::string(builder_ai::AI_BUSY_TEXT));
  seated = false;
  EXPECT_EQ(svc->cancel_user(USER), 1);
  settle();
  r = run_now(sid);
  EXPECT_EQ(r["code"], "seat");
  EXPECT_EQ(store->count_ai_runs(key(), sid, "ai2"), 0) << "a refused start records nothing";
}

TEST_F(AiLife, WithoutAFreshQuoteAManualRunGoesOnAndAnAutomaticOneIsRefused) {
  const std::string sid = arm(ai_strategy(15));
  grant();
  ctx_mode = "stale";
  const json manual = run_now(sid, "ai2");
  ASSERT_EQ(manual["ok"], true);
  settle();
  EXPECT_EQ((*svc->job(USER, manual["job"].get<std::string>()))["state"], "done");
  EXPECT_EQ(asked, 1);
  // The tick's own check passed (a live code), the run's context then had no fresh
  // quote: refused, not recorded, the written last run and count stay.
  schedule();
  // The job starts, since the refusal comes later, when its own context turns out to have no fresh
  // quote.
  EXPECT_EQ(sched(sid, "ai1"), "running");
  const std::string job = running_job()["job"];
  settle();
  const json v = *svc->job(USER, job);
  EXPECT_EQ(v["code"], "no_live");
  // The 1 is from the manual run; the automatic one ended before the provider.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(store->count_ai_runs(key(), sid, "ai1"), 0);
  EXPECT_EQ(st().day["count"], 1);
  EXPECT_EQ(st().last_runs.count(sid + ":ai1"), 1u);
}

TEST_F(AiLife, HistoryIsTheAccountsOwnNewestFirstWithoutBuilds) {
  const std::string sid = arm(ai_strategy(0));
  // 105 rows spread over 20 node names, one millisecond apart; the last one is a build, which the
  // history leaves out.
  for (int i = 0; i < 105; ++i) {
    builder_store::AiRun run;
    run.strategy_id = sid;
    run.node_id = "n" + std::to_string(i % 20);
    run.ts = T0 + i;
    run.kind = i == 104 ? "build" : "schedule";
    run.keep = 1000;
    store->add_ai_run(key(), run);
  }
  // The newest time stamp of all, but under another account, so it must not appear at the top of
  // this one's list.
  store->add_ai_run("someone", builder_store::AiRun{.strategy_id = sid, .node_id = "ai1", .ts = T0 + 999});
  // 104 rows qualify and 500 are requested, yet 100 come back. The next call asks for 0 and gets
  // 1, so the limit is kept between 1 and 100.
  auto runs = svc->ai_history(USER, std::nullopt, std::nullopt, 500);
  ASSERT_EQ(runs.size(), 100u);
  EXPECT_EQ(runs[0]["ts"], T0 + 103);
  EXPECT_EQ(svc->ai_history(USER, std::nullopt, std::nullopt, 0).size(), 1u);
  // n3 belongs to i = 3, 23, 43, 63, 83 and 103, which makes six rows.
  EXPECT_EQ(svc->ai_history(USER, sid, std::string("n3")).size(), 6u);
  // Another account's job is none for both.
  hold_provider = true;
  const json r = run_now(sid);
  ASSERT_EQ(r["ok"], true);
  EXPECT_FALSE(svc->job("someone", r["job"].get<std::string>()));
  EXPECT_EQ(svc->cancel_job("someone", r["job"].get<std::string>()), json(nullptr));
  EXPECT_TRUE(svc->job(USER, r["job"].get<std::string>()));
  svc->cancel_user(USER);
  settle();
}

}  // namespace
}  // namespace qzv::builder_service
