/*
 * Checks the planner of the automatic AI runs: which intervals and consents it takes, when a run
 * is due, how the daily cap and clock jumps act, and how its memory relates to the store. Each
 * test builds a Plan, which wires an AutoPlanner to an in-memory table, a thread pool and a clock
 * the test sets by hand. Planner calls change memory at once, while the writes follow on the pool.
 * A test therefore flushes before it looks into the table, or holds the gates closed to see the
 * state in between.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <mutex>

#include "analytics/analytics_auto.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_loop.hpp"

namespace qzv::analytics_auto {
namespace {

namespace asio = boost::asio;
using testing::run_until;

// The checksum of the shipped consent text: sha256sum over "1\n" + the text +
// "\n" + the statement, first 16 digits, taken once outside the code. Any edit of
// the text must change it here on purpose.
constexpr const char* SHIPPED_SHA = "05bcd7270cba54af";

// A key-value table in memory: every write in order, optional failures, and
// gates that hold reads and writes until the test opens them.
struct FakeKv {
  // Guards the table between pool threads and the test. Test bodies touch the fields directly only
  // while no store call is pending.
  std::mutex mu;
  std::map<std::string, json> kv;
  std::vector<json> writes;
  bool fail = false;
  // A default shared_future has no state and waiting on it is undefined, hence the valid() checks.
  // The wait comes before the lock, so a held call does not block write_count().
  std::shared_future<void> read_gate, write_gate;
  // The lambdas keep a pointer to this object, so it must stay in place and outlive the planner
  // that holds them.
  KvStore store() {
    return {[this](const std::string& k) -> json {
              if (read_gate.valid()) read_gate.wait();
              std::lock_guard lock(mu);
              auto it = kv.find(k);
              // An unknown key reads as JSON null instead of throwing, so a new account looks like
              // one without a record.
              return it == kv.end() ? json(nullptr) : it->second;
            },
            [this](const std::string& k, const json& v) {
              if (write_gate.valid()) write_gate.wait();
              std::lock_guard lock(mu);
              // Thrown before the table is touched: a failed write leaves both kv and writes as
              // they were.
              if (fail) throw std::runtime_error("disk full");
              kv[k] = v;
              writes.push_back(v);
            }};
  }
  size_t write_count() {
    std::lock_guard lock(mu);
    return writes.size();
  }
};

// Members are destroyed in reverse order, so the planner goes before the table, settings, pool and
// loop it points to. Keep p last.
struct Plan {
  asio::io_context io;
  asio::thread_pool pool{2};
  config::Settings settings;
  FakeKv kv;
  double clock = 1772640000.0;  // 2026-03-04 10:00 CT
  std::unique_ptr<AutoPlanner> p;
  Plan() {
    AutoPlanner::Deps d;
    d.settings = &settings;
    d.store = kv.store();
    d.pool = &pool;
    // Reads the member on each call, so assigning t.clock moves the planner's time.
    d.clock = [this] { return clock; };
    p = std::make_unique<AutoPlanner>(std::move(d));
  }
  // Pending saves are awaited first, while loop and pool still run; the join then makes sure no
  // pool thread is left using kv when it is destroyed.
  ~Plan() {
    flush();
    pool.join();
  }
  void load(const std::string& user) { testing::run_task(io, p->ensure_loaded(user)); }
  void flush() { testing::run_task(io, p->saved()); }
  // A failed ASSERT here returns only from this helper; the calling test goes on.
  void consent(const std::string& user) { ASSERT_TRUE(p->set_consent(user, true, true).first); }
};

TEST(AutoPlanner, IntervalsAndConsentAnswers) {
  Plan t;
  t.load("A");
  struct Case {
    const char* name;
    std::string root;
    // Kept as JSON so that a case can pass a wrong type, such as 60.0 or true, through the same
    // door as a number.
    json interval;
    std::string provider;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a minute is too short for the CLI", "NQ", 60, "claude",
       "Claude CLI and Codex CLI need at least 5 minutes between automatic runs - pick 5 min or longer."},
      {"five minutes suit the CLI", "NQ", 300, "claude", ""},
      {"two minutes are no interval", "NQ", 120, "ollama", "The interval must be off, 1, 5, 15 or 60 minutes."},
      {"a float is no interval", "NQ", 60.0, "ollama", "The interval must be off, 1, 5, 15 or 60 minutes."},
      {"a boolean is no interval", "NQ", true, "ollama", "The interval must be off, 1, 5, 15 or 60 minutes."},
      {"an unknown provider", "NQ", 900, "gpt", "The provider must be one of ollama, claude, codex."},
      {"off needs no provider", "ES", 0, "", ""},
      {"a missing market", " ", 60, "ollama", "The market is missing."},
  };
  for (const Case& c : cases) {
    auto [ok, msg] = t.p->set_interval("A", c.root, c.interval, c.provider);
    EXPECT_EQ(ok, c.refusal.empty()) << c.name;
    EXPECT_EQ(msg, c.refusal) << c.name;
  }
  // The cases share one planner, so this also proves that a refusal changes nothing: NQ keeps the
  // 300 accepted in the second case. Off stays as an entry with interval 0.
  EXPECT_EQ(t.p->get("A")["markets"], json::parse(R"({"ES":{"interval":0,"provider":""},
                                                       "NQ":{"interval":300,"provider":"claude"}})"));

  EXPECT_EQ(t.p->set_consent("A", true, false).second, "Tick 'I agree' to allow automatic AI analyses.");
  EXPECT_EQ(t.p->set_consent("A", "yes", true).second, "schedule and statement must be true or false.");
  EXPECT_EQ(t.p->_plan_reason("A", "NQ", t.clock), "consent");
  t.consent("A");
  EXPECT_EQ(t.p->_plan_reason("A", "NQ", t.clock), "");
  EXPECT_EQ(t.p->get("A")["consent"]["granted"], true);
  EXPECT_EQ(t.p->get("A")["consent"]["ts"], 1772640000000);
  // A record of another text counts as no consent.
  t.flush();
  // Without the flush before it, this copy could miss the consent just given. B then has A's valid
  // interval too, which leaves the checksum as the only obstacle.
  json stored = t.kv.kv["analyticsAuto:A"];
  stored["consent"]["textSha"] = "0000000000000000";
  t.kv.kv["analyticsAuto:B"] = stored;
  t.load("B");
  EXPECT_EQ(t.p->_plan_reason("B", "NQ", t.clock), "consent");
  EXPECT_THROW(t.p->note_block("A", "NQ", "sleepy"), std::invalid_argument);

  // Withdrawals keep the earlier records, at most 20.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(t.p->set_consent("A", i % 2 == 1, i % 2 == 1).first);
  // Even i withdraws and odd i grants, so the last call (24) is a withdrawal. With the first grant
  // that makes 25 earlier records, cut to 20; the newest, the grant of i = 23, stands at index 19.
  // Records in the history carry no history of their own.
  const json c = t.p->record("A")["consent"];
  EXPECT_EQ(c["granted"], false);
  ASSERT_EQ(c["history"].size(), 20u);
  EXPECT_FALSE(c["history"][0].contains("history"));
  EXPECT_EQ(c["history"][19]["granted"], true);
  EXPECT_EQ(t.p->_plan_reason("A", "NQ", t.clock), "consent");
}

TEST(AutoPlanner, DueTimesCapAndClockSteps) {
  Plan t;
  t.load("A");
  t.consent("A");
  ASSERT_TRUE(t.p->set_interval("A", "NQ", 60, "ollama").first);
  EXPECT_TRUE(t.p->due("A", "NQ", t.clock));  // never started
  EXPECT_EQ(t.p->state("A", "NQ", t.clock)["next"], 1772640000);
  double now = t.clock;
  // The returned task is dropped on purpose: the count rises with the call itself. The loop ends
  // 479 minutes after the start, still on the same Chicago day.
  for (int i = 0; i < 479; ++i, now += 60) (void)t.p->note_start("A", "NQ", now);
  EXPECT_EQ(t.p->get("A")["runsToday"], 479);
  EXPECT_TRUE(t.p->due("A", "NQ", now));  // the 480th starts
  (void)t.p->note_start("A", "NQ", now);
  // The minute has passed, so only the cap of 480 can refuse here.
  EXPECT_FALSE(t.p->due("A", "NQ", now + 60));
  EXPECT_EQ(t.p->state("A", "NQ", now + 60), json::parse(R"({"next":null,"reason":"cap"})"));
  // Chicago midnight (06:00 UTC in March before the change to summer time).
  t.clock = 1772690400.0 - 1;
  EXPECT_EQ(t.p->_plan_reason("A", "NQ", t.clock), "cap");
  t.clock = 1772690400.0 + 1;
  EXPECT_EQ(t.p->_plan_reason("A", "NQ", t.clock), "");

  // A block reason shows in the state until a start clears it.
  ASSERT_TRUE(t.p->set_interval("A", "ES", 900, "ollama").first);
  (void)t.p->note_start("A", "ES", t.clock);
  t.p->note_block("A", "ES", "window");
  // A block leaves the due time alone: still last start plus interval, 1772691301.
  EXPECT_EQ(t.p->state("A", "ES", t.clock + 10), json({{"next", 1772690401 + 900}, {"reason", "window"}}));
  EXPECT_FALSE(t.p->due("A", "ES", t.clock + 10));
  // The clock set back by two hours: due at once.
  EXPECT_TRUE(t.p->due("A", "ES", t.clock - 7200));
  // The last start now lies in the future. Instead of waiting for it to pass, next becomes the
  // given time.
  EXPECT_EQ(t.p->state("A", "ES", t.clock - 7200)["next"], static_cast<int64_t>(t.clock - 7200));
  (void)t.p->note_start("A", "ES", t.clock);
  EXPECT_EQ(t.p->state("A", "ES", t.clock)["reason"], "");
}

TEST(AutoPlanner, ConsentChecksumAndShippedText) {
  // A fixed small input pins the hashing itself. If only the next check fails, the shipped text
  // changed and not the method.
  EXPECT_EQ(consent_checksum("1", {"p1", "p2"}, "s"), "0cef5c6d63b27b3e");
  EXPECT_EQ(consent_text_sha(), SHIPPED_SHA);
  ASSERT_EQ(AUTO_CONSENT_PARAGRAPHS.size(), 8u);
  // Each point carries its fixed facts, in German and in English.
  const std::vector<std::vector<std::string>> facts = {
      {"480", "90", "\"AI analysis\""},
      {"TradingView", "GEX", "\"AI analysis\""},
      {"USA", "\":cloud\"", "\"-cloud\"", "Anthropic", "OpenAI"},
      {"\"Withdraw automatic AI consent\"", "\"Off\"", "\"AI analysis\""},
  };
  for (size_t i = 0; i < 8; ++i)
    for (const std::string& f : facts[i % 4])
      EXPECT_NE(AUTO_CONSENT_PARAGRAPHS[i].find(f), std::string::npos) << "paragraph " << i + 1 << ": " << f;
  EXPECT_EQ(auto_consent_text().find("\n\n\n"), std::string::npos);
}

TEST(AutoPlanner, StoreWritesLandInOrderAndFailuresKeepMemory) {
  Plan t;
  t.load("A");
  const std::vector<int64_t> steps = {60, 300, 900, 3600};
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(t.p->set_interval("A", "NQ", steps[i % 4], "ollama").first);
  t.flush();
  ASSERT_EQ(t.kv.write_count(), 100u);
  // No write may be merged or overtaken, although the pool has two threads. The last step is 99 %
  // 4 = 3, so 3600 is stored at the end.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(t.kv.writes[i]["markets"]["NQ"]["interval"], steps[i % 4]) << i;
  EXPECT_EQ(t.kv.kv["analyticsAuto:A"], t.p->record("A"));

  testing::LogCapture cap("qzv.analytics_auto");
  t.kv.fail = true;
  ASSERT_TRUE(t.p->set_interval("A", "NQ", 60, "ollama").first);
  t.flush();
  EXPECT_NE(cap.text().find("warning auto plan of an account could not be saved"), std::string::npos);
  // The change was accepted before its write failed, so memory holds 60 while the table keeps
  // 3600.
  EXPECT_EQ(t.p->record("A")["markets"]["NQ"]["interval"], 60);
  EXPECT_EQ(t.kv.kv["analyticsAuto:A"]["markets"]["NQ"]["interval"], 3600);
}

TEST(AutoPlanner, AReadBeforeTheLoadDoesNotHideTheStoredPlan) {
  Plan t;
  t.kv.kv["analyticsAuto:A"] = json::parse(R"({"markets":{"NQ":{"interval":300,"provider":"ollama"}}})");
  t.kv.kv["analyticsAuto:B"] = json::parse(R"({"markets":{"NQ":{"interval":300,"provider":"ollama"}}})");
  // Reads of an account not loaded yet answer as no record...
  EXPECT_EQ(t.p->markets("A"), json::object());
  EXPECT_FALSE(t.p->due("A", "NQ", t.clock));
  t.load("A");
  // ...and leave the stored plan in force once it is read.
  EXPECT_EQ(t.p->markets("A"), json::parse(R"({"NQ":{"interval":300,"provider":"ollama"}})"));
  // A change made before the load is kept over the stored record: it is saved already.
  ASSERT_TRUE(t.p->set_interval("B", "ES", 900, "ollama").first);
  t.load("B");
  // The stored NQ entry is not merged in; the record in memory wins as a whole.
  EXPECT_EQ(t.p->markets("B"), json::parse(R"({"ES":{"interval":900,"provider":"ollama"}})"));
}

TEST(AutoPlanner, PendingLoadsAndTheStartSave) {
  Plan t;
  // Stored data is read more leniently than set_interval, which refuses any float: 300.7 becomes
  // 300 and " nq " becomes NQ.
  t.kv.kv["analyticsAuto:A"] = json::parse(R"({"markets":{" nq ":{"interval":300.7,"provider":"ollama"}}})");
  std::promise<void> open_read;
  t.kv.read_gate = open_read.get_future().share();
  bool first = false, second = false;
  std::exception_ptr failed;
  asio::co_spawn(t.io, t.p->ensure_loaded("A"), [&](std::exception_ptr e) { first = true; if (e) failed = e; });
  asio::co_spawn(t.io, t.p->ensure_loaded("A"), [&](std::exception_ptr e) { second = true; if (e) failed = e; });
  // Runs what is ready without blocking, so both tasks reach their wait while the read is held on
  // the pool.
  t.io.poll();
  EXPECT_FALSE(t.p->loaded("A"));
  EXPECT_FALSE(first || second);
  open_read.set_value();
  ASSERT_TRUE(run_until(t.io, [&] { return first && second; }));
  if (failed) {
    try {
      std::rethrow_exception(failed);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }
  EXPECT_TRUE(t.p->loaded("A"));
  // A float interval is truncated before the check; the root is normalised.
  EXPECT_EQ(t.p->markets("A"), json::parse(R"({"NQ":{"interval":300,"provider":"ollama"}})"));

  // The start's task completes only once its save has landed.
  std::promise<void> open_write;
  // Set after the load and before the consent, so the consent's write is already held and the
  // start's write queues behind it.
  t.kv.write_gate = open_write.get_future().share();
  t.consent("A");
  bool saved = false;
  asio::co_spawn(t.io, t.p->note_start("A", "NQ", t.clock), [&](std::exception_ptr) { saved = true; });
  // The loop has not run since the spawn, so the count comes from the note_start call itself.
  EXPECT_EQ(t.p->record("A")["day"]["count"], 1);  // memory changed at once
  EXPECT_FALSE(run_until(t.io, [&] { return saved; }, 100));
  open_write.set_value();
  ASSERT_TRUE(run_until(t.io, [&] { return saved; }));
  // The consent's write and the start's write, in that order, so index 1 carries the day count.
  EXPECT_EQ(t.kv.write_count(), 2u);
  EXPECT_EQ(t.kv.writes[1]["day"]["count"], 1);
}

}  // namespace
}  // namespace qzv::analytics_auto
