// The Custom AI run against the fake providers (arguments, time limit and bound,
// the local-model gate, the CLI without tools, time-out, backstop and cancel) and
// the two job registries of the builder with fake work.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ai/ai_bridge.hpp"
#include "builder/engine/builder.hpp"
#include "builder/service/builder_ai_run.hpp"
#include "builder/creator/builder_claude.hpp"
#include "testing/fake_ai_tools.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_loop.hpp"

namespace qzv::builder_ai {
namespace {

using namespace std::chrono_literals;
using testing::FakeAiTools;
using testing::FakeOllama;
using testing::run_task;
using testing::run_until;

// The object sits in a Markdown code fence, so tests that expect "Above VWAP" or "long" also cover
// finding the JSON inside surrounding text.
const char* const ANSWER =
    "```json\n{\"bias\":\"long\",\"confidence\":0.6,\"alert\":false,\"summary\":\"Above VWAP\",\"levels\":[]}\n```";

// The smallest input the runs here need: one instrument, a timeframe and a last price.
json small_packet() {
  return json::parse(R"({"instrument":{"symbol":"NQ","root":"NQ","tickSize":0.25,"decimals":2},
                         "timeframe":"5m","quote":{"last":21000.25}})");
}

struct Rig {
  boost::asio::io_context io;
  boost::asio::thread_pool pool{3};
  job_table::GateHolder holder;
  // Captures this, so the rig has to stay where it was built. A test opts in by copying it into
  // its RunOptions; otherwise the run gets no gate from here.
  GateFn gate = [this](const boost::asio::any_io_executor& ex) { return holder.gate_for(ex); };
  config::Settings settings;

  // The destructor body runs before any member is destroyed, so workers still using the settings
  // or the holder finish first.
  ~Rig() { pool.join(); }

  // Options come by value, so a test can reuse one RunOptions for several runs; only the pool is
  // overwritten. The call drives the io_context itself and hands back the finished result.
  json run(json provider, json model, json effort, RunOptions o = {}) {
    o.pool = &pool;
    return run_task(io, run_custom_ai(settings, std::move(provider), std::move(model), std::move(effort), "Q?",
                                      small_packet(), std::move(o)));
  }
};

// An ask that records what it got and answers a canned reply.
struct Recorder {
  std::atomic<int> calls{0};
  std::mutex mu;
  json timeout_seen;
  AskRequest last;
  // The returned function captures this, so the recorder must outlive the run. The lock covers the
  // recorded fields because the ask may be called away from the test's thread.
  AskFn fn() {
    return [this](const config::Settings& s, const AskRequest& r, const process::CancelToken*) {
      std::lock_guard lock(mu);
      ++calls;
      timeout_seen = s.get("ai_timeout_s");
      last = r;
      // The reply names a model of its own, which lets a test tell the model that was asked for
      // from the one that answered.
      return std::optional<AskAnswer>(AskAnswer{true, ANSWER, {{"model", "qwen3:8b"}}});
    };
  }
};

// Every case must be turned down before a prompt is built, hence the empty prompt and the zero
// count, and before the installed codex tool is called even once.
TEST(AiRun, ArgumentRefusalsLeaveNothingTheStation) {
  Rig r;
  FakeAiTools tools;
  tools.install("codex", {.answer = ANSWER});
  // The space makes the stored default unusable. It matters only to the last case, which asks
  // codex with an empty model and so falls back to the setting.
  r.settings.set("codex_model", "x y");
  struct Case {
    json provider, model, effort;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"gpt", "", "", "Unknown AI provider - choose Claude, ChatGPT (codex) or Ollama."},
      {nullptr, "", "", "Unknown AI provider - choose Claude, ChatGPT (codex) or Ollama."},
      {"claude", "--x", "", "The model name may not start with '-'."},
      {"claude", "a&b", "", "The model name may only use letters, digits and . _ : / @ + - [ ] (at most 80 characters)."},
      {"claude", "m", std::string(13, 'e'), "The effort must be a single word of letters."},
      {"ollama", 7, "", "The model name must be text."},
      {"codex", "", "high",
       "The codex default in the settings is not usable: The model name may only use letters, digits and . _ : / @ "
       "+ - [ ] (at most 80 characters)."},
  };
  for (const auto& c : cases) {
    // Provider and model in the trace identify the failing row, since several rows share the same
    // error text.
    SCOPED_TRACE(c.provider.dump() + " " + c.model.dump());
    const json res = r.run(c.provider, c.model, c.effort);
    EXPECT_EQ(res["ok"], false);
    EXPECT_EQ(res["error"], c.error);
    EXPECT_EQ(res["prompt"], "");
    EXPECT_EQ(res["promptChars"], 0);
  }
  EXPECT_TRUE(tools.calls("codex").empty());
}

// The setting stays at 300 while the ask sees 180, so the limit is written to a copy. The backstop
// gets 30 s more than the limit: 180 becomes 210, and a limit of 60 becomes 90.
TEST(AiRun, LimitTravelsInACopyAndTheBoundAddsTheBackstop) {
  Rig r;
  Recorder rec;
  std::vector<double> bounds;
  // Notes the bound it is given and then sleeps for an hour, so the backstop cannot win against
  // the canned answer.
  Sleeper sleeper = [&bounds](double s) -> tasks::Task<void> {
    bounds.push_back(s);
    co_await tasks::sleep_for(std::chrono::hours(1));
  };
  RunOptions o;
  o.ask = rec.fn();
  o.backstop = sleeper;
  json res = r.run("claude", "claude-sonnet-5-5", "High", o);
  EXPECT_EQ(rec.timeout_seen, 180);
  EXPECT_EQ(bounds, std::vector<double>{210});
  EXPECT_EQ(r.settings.get("ai_timeout_s"), 300);
  // "High" went in, so the effort reaches the ask in lowercase.
  EXPECT_EQ(rec.last.effort, "high");
  EXPECT_EQ(res["ok"], true);
  EXPECT_EQ(res["bias"], "long");
  // The same options object is changed and used again; the recorder and the sleeper stay bound to
  // it.
  o.limit = 60;
  res = r.run("codex", "", "", o);
  EXPECT_EQ(rec.timeout_seen, 60);
  EXPECT_EQ(bounds.back(), 90);
  EXPECT_EQ(r.settings.get("ai_timeout_s"), 300);
  // The local model: the model the bridge names replaces the asked one.
  res = r.run("ollama", "llama3.2:3b", "high", o);
  EXPECT_EQ(res["model"], "qwen3:8b");
  EXPECT_EQ(res["cloud"], false);
  // The effort "high" was passed in, but a local model run reports none.
  EXPECT_EQ(res["effort"], "");
  EXPECT_EQ(rec.last.model, "llama3.2:3b");
}

TEST(AiRun, LocalModelRunWaitsForTheGateAndItsBoundStartsThere) {
  Rig r;
  FakeOllama fake;
  fake.on_chat([](const FakeOllama::Request&) {
    auto reply = FakeOllama::chat_answer(ANSWER);
    // The delay keeps each chat open long enough for an overlap to show up in max_chats_open.
    reply.delay = 300ms;
    return reply;
  });
  r.settings.set("ollama_url", fake.url());
  // An analytics run holds the gate while it asks the same server.
  auto gate = r.holder.gate_for(r.io.get_executor());
  std::chrono::steady_clock::time_point released{}, bound_started{};
  auto analytics = [&]() -> tasks::Task<void> {
    auto permit = co_await gate->acquire();
    auto chat = [&r] { return ai_bridge::run_ollama(r.settings, "other", std::nullopt, "llama3.2:3b"); };
    co_await tasks::on_worker(r.pool, chat);
    // Stamped while the permit is still held, since the permit goes only when this coroutine ends.
    // Any later holder of the gate therefore has a time no earlier than this one.
    released = std::chrono::steady_clock::now();
  };
  boost::asio::co_spawn(r.io, analytics(), boost::asio::detached);
  // Without this wait the run could reach the gate first, and the test would prove nothing about
  // queueing.
  run_until(r.io, [&] { return gate->held(); });
  RunOptions o;
  o.gate = r.gate;
  o.backstop = [&](double) -> tasks::Task<void> {
    // The backstop is called when the bound begins, so its first statement marks that moment.
    bound_started = std::chrono::steady_clock::now();
    co_await tasks::sleep_for(std::chrono::hours(1));
  };
  const json res = r.run("ollama", "llama3.2:3b", "", o);
  EXPECT_EQ(res["ok"], true) << res.dump();
  // Two requests arrived in total but no more than one was open at a time, which is the
  // serialisation the gate has to give.
  EXPECT_EQ(fake.max_chats_open(), 1);
  EXPECT_EQ(fake.requests("/api/chat").size(), 2u);
  // One chat alone takes about 0.3 s. A value of at least 0.4 is reached only if the time spent
  // waiting for the gate counts as well; both together come to roughly 0.6 s.
  EXPECT_GE(res["seconds"].get<double>(), 0.4);  // the wait and its own chat
  EXPECT_GE(bound_started, released);
  // The run has to give its permit back when it ends, or the next local model run would wait for
  // good.
  EXPECT_FALSE(gate->held());
  EXPECT_EQ(fake.requests("/api/chat").back().body["options"]["num_predict"], OLLAMA_NUM_PREDICT);
}

// Checks the command line the CLI is started with and the exact key sequence of a successful
// result. Adding, dropping or moving a result key means changing the list here too.
TEST(AiRun, ClaudeRunsWithoutToolsAndTheResultKeysKeepTheirOrder) {
  Rig r;
  FakeAiTools tools;
  tools.install("claude", {.answer = ANSWER});
  const json res = r.run("claude", "", "");
  EXPECT_EQ(res["ok"], true) << res.dump();
  std::vector<std::string> keys;
  // Iterating gives the keys in the order the JSON type stores them, so comparing vectors tests
  // order as well as presence.
  for (auto it = res.begin(); it != res.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "provider", "model", "cloud", "effort", "seconds", "promptChars",
                                            "prompt", "text", "bias", "confidence", "alert", "summary", "levels",
                                            "error", "ts", "valid", "problems", "droppedSections"}));
  const auto calls = tools.calls("claude");
  ASSERT_EQ(calls.size(), 1u);
  const auto& args = calls[0].args;
  const auto tools_at = std::find(args.begin(), args.end(), "--tools");
  ASSERT_NE(tools_at, args.end());
  // Guards the dereference on the next line: if --tools were the last argument, tools_at + 1 would
  // be end().
  ASSERT_NE(tools_at + 1, args.end());
  EXPECT_EQ(*(tools_at + 1), "");
  EXPECT_NE(std::find(args.begin(), args.end(), "--strict-mcp-config"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--no-session-persistence"), args.end());
  // The tool must be started in a directory that holds no files.
  EXPECT_TRUE(calls[0].cwd_files.empty());
  // The prompt reaches the CLI through standard input, and the result reports that same text.
  EXPECT_EQ(calls[0].stdin_text, res["prompt"]);
  EXPECT_EQ(res["cloud"], true);
  EXPECT_EQ(res["summary"], "Above VWAP");
}

// Whatever goes wrong at the provider comes back as a result with "ok" false and a text; no
// exception leaves the run.
TEST(AiRun, ProviderFailuresAreResults) {
  Rig r;
  FakeAiTools tools;
  // A hung CLI under a one-second limit: the bridge ends its whole group.
  r.settings.set("ai_timeout_s", 1);
  tools.install("claude", {.answer = "never", .sleep_s = 30, .grandchild = true});
  json res = r.run("claude", "", "");
  EXPECT_EQ(res["ok"], false);
  EXPECT_TRUE(res["error"].get<std::string>().starts_with("CLI timed out after")) << res["error"];
  // The tool started a child of its own; checking that process shows that the whole group ended
  // and not just the parent.
  const auto c = tools.calls("claude").at(0);
  ASSERT_TRUE(c.grandchild_pid.has_value());
  EXPECT_TRUE(testing::process_gone(*c.grandchild_pid));

  // An answer without an object, a failure text, a runner that says nothing, a throw.
  struct Case {
    AskFn ask;
    std::string error;
    // True where the result is expected to carry some reply text along with the error.
    bool text;
  };
  // In order: words without JSON, a failure text whose line breaks and outer spaces are tidied to
  // "quota exceeded", an empty failure text that gets the default wording, no answer, and an
  // exception reported by its kind.
  const std::vector<Case> cases = {
      {[](auto&, auto&, auto) { return std::optional<AskAnswer>(AskAnswer{true, "just words"}); },
       "The AI answer holds no JSON object - see the text.", true},
      {[](auto&, auto&, auto) { return std::optional<AskAnswer>(AskAnswer{false, "  quota\n\nexceeded "}); },
       "quota exceeded", true},
      {[](auto&, auto&, auto) { return std::optional<AskAnswer>(AskAnswer{false, ""}); }, "the AI run failed", false},
      {[](auto&, auto&, auto) { return std::optional<AskAnswer>(); }, "the AI runner returned no answer", false},
      {[](auto&, auto&, auto) -> std::optional<AskAnswer> { throw std::out_of_range("bad"); },
       "the AI run failed (" + builder::failure_kind(std::out_of_range("bad")) + ")", false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.error);
    RunOptions o;
    o.ask = cs.ask;
    res = r.run("codex", "", "", o);
    EXPECT_EQ(res["ok"], false);
    EXPECT_EQ(res["error"], cs.error);
    EXPECT_EQ(!res["text"].get<std::string>().empty(), cs.text);
    // These runs got as far as asking, so the prompt is there, unlike in the refusals above.
    EXPECT_NE(res["prompt"], "");
  }
}

// When the time bound ends first, the run has to cancel the token, so that the blocked ask gives
// up, and then report the time-out.
TEST(AiRun, BackstopFiresTheTokenBeforeItReports) {
  Rig r;
  RunOptions o;
  std::atomic<bool> saw_cancel{false};
  o.ask = [&saw_cancel](const config::Settings&, const AskRequest&, const process::CancelToken* t) -> std::optional<AskAnswer> {
    // Blocks until the token fires or 10 s pass. Were the token left alone, this would return a
    // good answer after 10 s and the 5 s check below would fail.
    if (t->wait_for(10s)) {
      saw_cancel = true;
      throw ai_bridge::Cancelled();
    }
    return AskAnswer{true, ANSWER};
  };
  o.backstop = [](double) -> tasks::Task<void> { co_return; };  // the bound is over at once
  const auto t0 = std::chrono::steady_clock::now();
  const json res = r.run("claude", "", "", o);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The text names the run's limit of 180 s, not the longer backstop bound.
  EXPECT_EQ(res["error"], "The AI did not answer within 180 s.");
  EXPECT_TRUE(saw_cancel);
  // The run received a copy of the options, yet this token reads cancelled: copies of a token
  // share one state.
  EXPECT_TRUE(o.token.cancelled());
}

// ---------------------------------------------------------------------------
// The registries

struct RegRig {
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  // The fake clock in seconds. Tests move it by hand, and views report it in milliseconds, so 1000
  // shows as 1000000.
  double now = 1000;
  ~RegRig() { pool.join(); }
};

// Takes the value by copy so that it lives in the coroutine frame; a reference could dangle by the
// time the task first runs.
tasks::Task<json> answer(json v) { co_return v; }
// Stands for work that is still going. Tests end it by a cancel, so the return after the sleep is
// not reached.
tasks::Task<json> never() {
  co_await tasks::sleep_for(std::chrono::hours(1));
  co_return json{{"ok", true}};
}

// Checks the type first, because get<std::string>() throws on other JSON types.
bool hex16(const json& id) {
  if (!id.is_string() || id.get<std::string>().size() != 16) return false;
  for (char c : id.get<std::string>())
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The two registries behind one face, for the cases they share.
struct AiFace {
  BuilderAiJobs jobs;
  // The clock reads r.now through a reference, so changing it in a test moves the time of the
  // registry at once. The rig must outlive the face.
  explicit AiFace(RegRig& r) : jobs({.loop = r.io.get_executor(), .pool = &r.pool, .clock = [&r] { return r.now; }}) {}
  json start(const std::string& a, BuilderAiJobs::PlainWork w) { return jobs.start(a, "s_1:ai1", std::move(w)); }
  static constexpr std::string_view BUSY = AI_BUSY_TEXT, LOGIN = AI_LOGIN_TEXT;
  static constexpr const char* NO_RESULT = "the AI run returned no result";
};
struct BuildFace {
  builder_claude::BuildJobs jobs;
  // Same set-up for the build registry, whose start takes no key; that difference is why both are
  // wrapped.
  explicit BuildFace(RegRig& r) : jobs({.loop = r.io.get_executor(), .pool = &r.pool, .clock = [&r] { return r.now; }}) {}
  json start(const std::string& a, builder_claude::BuildJobs::PlainWork w) { return jobs.start(a, std::move(w)); }
  static constexpr std::string_view BUSY = builder_claude::BUILD_BUSY_TEXT, LOGIN = builder_claude::BUILD_LOGIN_TEXT;
  static constexpr const char* NO_RESULT = "the build returned no result";
};

template <class Face>
class Registry : public ::testing::Test {};
using Faces = ::testing::Types<AiFace, BuildFace>;
// Each TYPED_TEST below runs once per face. Where the two registries differ, the face supplies the
// text or the test branches on its type.
TYPED_TEST_SUITE(Registry, Faces);

// Walks one account through its life: start, refusal while busy, cancel, a new start, a finished
// result, and expiry.
TYPED_TEST(Registry, StartBusyCancelLoginAndExpiry) {
  RegRig r;
  TypeParam f(r);
  const json first = f.start("Alice", never);
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["state"], "queued");
  EXPECT_TRUE(hex16(first["job"])) << first;
  const json second = f.start("Alice", never);
  EXPECT_EQ(second["ok"], false);
  EXPECT_EQ(second["code"], "busy");
  // The refusal names the job in the way, so a caller can follow or cancel it.
  EXPECT_EQ(second["job"], first["job"]);
  EXPECT_EQ(second["error"], TypeParam::BUSY);
  EXPECT_TRUE(f.jobs.busy("Alice"));
  EXPECT_EQ((*f.jobs.running("Alice"))["job"], first["job"]);
  EXPECT_EQ(f.jobs.cancel("Alice", first["job"]), true);
  EXPECT_FALSE(f.jobs.busy("Alice"));
  // No loop turn has run since the cancel, so the first task cannot have ended yet. The account
  // must be free all the same.
  const json third = f.start("Alice", [] { return answer({{"ok", true}, {"n", 1}}); });
  EXPECT_EQ(third["ok"], true);
  const json login = f.start("", never);
  EXPECT_EQ(login, (json{{"ok", false}, {"code", "login"}, {"job", nullptr}, {"error", TypeParam::LOGIN}}));
  ASSERT_TRUE(run_until(r.io, [&] { return f.jobs.view("Alice", third["job"])->at("state") == "done"; }));
  const json done = *f.jobs.view("Alice", third["job"]);
  EXPECT_EQ(done["result"]["n"], 1);
  EXPECT_EQ(done["error"], "");
  EXPECT_EQ(f.jobs.cancel("Alice", third["job"]), false);  // ended: nothing changes
  EXPECT_EQ(f.jobs.view("Alice", third["job"])->at("state"), "done");
  // No value means the account has no such job, which covers an unknown id and another account's
  // job alike; false means the job exists but has already ended.
  EXPECT_EQ(f.jobs.cancel("Alice", "0000000000000000"), std::nullopt);
  EXPECT_EQ(f.jobs.view("Bob", third["job"]), std::nullopt);
  EXPECT_EQ(f.jobs.cancel("Bob", third["job"]), std::nullopt);
  const json cancelled = *f.jobs.view("Alice", first["job"]);
  EXPECT_EQ(cancelled["state"], "cancelled");
  EXPECT_EQ(cancelled["error"], "cancelled");
  EXPECT_EQ(cancelled["code"], "cancelled");
  EXPECT_TRUE(cancelled["result"].is_null());
  // Kept 30 minutes after the end.
  r.now += 29 * 60;
  EXPECT_TRUE(f.jobs.view("Alice", third["job"]).has_value());
  r.now += 2 * 60;
  EXPECT_FALSE(f.jobs.view("Alice", third["job"]).has_value());
  EXPECT_FALSE(f.jobs.view("Alice", first["job"]).has_value());
}

// Runs the same work results through both registries. A work that returns is "done" even when its
// result reports a failure; only a throw gives "error".
TYPED_TEST(Registry, ResultsCodesAndTheClock) {
  RegRig r;
  TypeParam f(r);
  struct Case {
    json result;
    std::string state, error, code;
  };
  // The registries treat codes differently: for "Seat" the AI registry falls back to "failed",
  // while the build registry keeps it as it is.
  const bool ai = std::is_same_v<TypeParam, AiFace>;
  const std::vector<Case> cases = {
      {{{"ok", false}, {"error", "no seat"}, {"code", "Seat"}}, "done", "no seat", ai ? "failed" : "Seat"},
      {{{"ok", false}, {"error", "no seat"}, {"code", "seat"}}, "done", "no seat", "seat"},
      {{{"ok", false}}, "done", ai ? "the AI run failed" : "Claude could not build a working strategy", "failed"},
      {json::array({1}), "done", TypeParam::NO_RESULT, ai ? "failed" : "internal"},
      {{{"ok", true}}, "done", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.dump());
    const json s = f.start("Alice", [v = c.result] { return answer(v); });
    ASSERT_EQ(s["ok"], true);
    // Waiting for the account to be free, not for a given state, lets one loop serve every case
    // and allows the next start.
    ASSERT_TRUE(run_until(r.io, [&] { return !f.jobs.busy("Alice"); }));
    const json v = *f.jobs.view("Alice", s["job"]);
    EXPECT_EQ(v["state"], c.state);
    EXPECT_EQ(v["error"], c.error);
    EXPECT_EQ(v["code"], c.code);
  }
  // A throwing work is an error with its kind.
  const json s = f.start("Alice", []() -> tasks::Task<json> { throw std::logic_error("x"); });
  ASSERT_TRUE(run_until(r.io, [&] { return !f.jobs.busy("Alice"); }));
  const json e = *f.jobs.view("Alice", s["job"]);
  EXPECT_EQ(e["state"], "error");
  EXPECT_EQ(e["code"], "internal");
  EXPECT_TRUE(e["error"].get<std::string>().ends_with("(" + builder::failure_kind(std::logic_error("x")) + ")"));
  // A clock set back reads 0.0 elapsed.
  const json t = f.start("Carol", never);
  // The job began at 1000, so the clock now reads 900 and the raw difference would be -100; the
  // view has to clamp it.
  r.now -= 100;
  EXPECT_EQ(f.jobs.view("Carol", t["job"])->at("elapsed"), 0.0);
  // 900 plus 112.34 is 1012.34, which makes 12.34 s since the start, shown with one decimal as
  // 12.3.
  r.now += 112.34;
  EXPECT_EQ(f.jobs.view("Carol", t["job"])->at("elapsed"), 12.3);
  EXPECT_EQ(f.jobs.view("Carol", t["job"])->at("startedAt"), 1000000);
  EXPECT_EQ(f.jobs.view("Carol", t["job"])->at("finishedAt"), nullptr);
}

TYPED_TEST(Registry, CancelUserAndCancelAllWithAHeldWorker) {
  RegRig r;
  TypeParam f(r);
  f.start("Alice", never);
  const json bob = f.start("Bob", never);
  // The condition is never true, so this just turns the loop until its limit is reached, giving
  // the tasks time to start.
  run_until(r.io, [] { return false; }, 50);
  EXPECT_EQ(f.jobs.cancel_user("Alice"), 1);
  // The second call finds nothing left to cancel: the count covers running jobs, not those already
  // marked. Bob's job is untouched.
  EXPECT_EQ(f.jobs.cancel_user("Alice"), 0);
  EXPECT_TRUE(f.jobs.busy("Bob"));
  EXPECT_EQ(f.jobs.cancel("Bob", bob["job"]), true);

  // A task held in a worker job that only the test releases.
  std::promise<void> release;
  // A shared future can be copied, which is needed because the work and the worker job inside it
  // each capture their own.
  auto held = release.get_future().share();
  const json c = f.start("Carol", [&r, held]() -> tasks::Task<json> {
    auto wait = [held] {
      held.wait();
      return json{{"ok", true}};
    };
    co_return co_await tasks::on_worker(r.pool, wait);
  });
  run_until(r.io, [] { return false; }, 50);
  const auto t0 = std::chrono::steady_clock::now();
  const int n = run_task(r.io, f.jobs.cancel_all(0.0));  // raised to 0.1 s
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(n, 1);
  // The lower bound sits a little under 0.1 s to allow for timer tolerance. It shows that
  // cancel_all really waited for the held task before giving up.
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(f.jobs.view("Carol", c["job"])->at("state"), "cancelled");
  // Has to happen before the rig goes out of scope, since its destructor joins the pool and would
  // wait forever on this worker.
  release.set_value();
  // The state turned to "cancelled" at once, whereas task_done follows only when the coroutine has
  // really ended. The two must not be confused.
  EXPECT_TRUE(run_until(r.io, [&] { return f.jobs.table().jobs().back()->task_done; }));
  EXPECT_EQ(f.jobs.view("Carol", c["job"])->at("state"), "cancelled");  // the late result changes nothing
  // A task that ends in time ends the wait early.
  f.start("Dave", never);
  run_until(r.io, [] { return false; }, 20);
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(run_task(r.io, f.jobs.cancel_all(20)), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 2s);
}

// Covers each key shape, then checks that a busy reply and the running view use the key of the
// active job.
TEST(BuilderAiJobs, KeyFields) {
  struct Case {
    json key, want;
  };
  const std::vector<Case> cases = {
      {{{"strategyId", "s_0000000001"}, {"nodeId", "ai1"}, {"kind", "manual"}},
       {{"strategyId", "s_0000000001"}, {"nodeId", "ai1"}, {"kind", "manual"}, {"key", "s_0000000001:ai1"}}},
      {json::array({"s_0000000001", "ai1", "trigger"}),
       {{"strategyId", "s_0000000001"}, {"nodeId", "ai1"}, {"kind", "trigger"}, {"key", "s_0000000001:ai1"}}},
      {"s_0000000001:ai1", {{"strategyId", "s_0000000001"}, {"nodeId", "ai1"}, {"key", "s_0000000001:ai1"}}},
      {"a:b:c", {{"key", "a:b:c"}}},
      {{{"strategyId", "s_1"}, {"kind", ""}}, {{"strategyId", "s_1"}, {"key", "s_1:"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(_key_fields(c.key), c.want) << c.key;

  RegRig r;
  // No clock is given here, since nothing in this test depends on time.
  BuilderAiJobs jobs({.loop = r.io.get_executor(), .pool = &r.pool});
  const json a = jobs.start("Alice", json{{"strategyId", "s_1"}, {"nodeId", "ai1"}, {"kind", "manual"}}, never);
  EXPECT_EQ(a["key"], "s_1:ai1");
  const json b = jobs.start("Alice", "s_2:ai9", never);
  EXPECT_EQ(b["code"], "busy");
  EXPECT_EQ(b["key"], "s_1:ai1");  // the active job's key
  EXPECT_EQ(jobs.running("Alice")->at("kind"), "manual");
  // Ends the sleeping task and lets the loop see it through before the registry and the rig are
  // destroyed.
  run_task(r.io, jobs.cancel_all(1));
}

// First the gate as seen through ollama_locked, then a real run whose cancel has to end the tool
// together with its child.
TEST(BuilderAiJobs, AskBindsTheGateAndCancelEndsTheToolsGroup) {
  RegRig r;
  FakeAiTools tools;
  tools.install("claude", {.answer = "never", .sleep_s = 30, .grandchild = true});
  job_table::GateHolder holder;
  BuilderAiJobs jobs({.loop = r.io.get_executor(),
                      .pool = &r.pool,
                      .gate = [&holder](const boost::asio::any_io_executor& ex) { return holder.gate_for(ex); }});
  EXPECT_FALSE(jobs.ollama_locked());
  auto gate = holder.gate_for(r.io.get_executor());
  // Holding the permit by hand stands in for a local model run in progress.
  job_table::LoopGate::Permit permit = run_task(r.io, gate->acquire());
  EXPECT_TRUE(jobs.ollama_locked());
  permit.release();
  EXPECT_FALSE(jobs.ollama_locked());

  config::Settings settings;
  // The work returns the task made by ask and is no coroutine itself. It captures by reference, so
  // jobs and settings have to outlive the run.
  const json s = jobs.start("Alice", "s_1:ai1", [&](const process::CancelToken& token) {
    RunOptions o;
    // This line links the cancel to the tool: without the job's token in the options, ask would
    // run under a token nobody fires.
    o.token = token;
    return jobs.ask(settings, "claude", "", "", "Q?", small_packet(), o);
  });
  // Cancelled once the tool and its own child run.
  ASSERT_TRUE(run_until(r.io, [&] {
    const auto calls = tools.calls("claude");
    return !calls.empty() && calls[0].grandchild_pid.has_value();
  }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(jobs.cancel("Alice", s["job"]), true);
  EXPECT_EQ(jobs.view("Alice", s["job"])->at("state"), "cancelled");
  // The view changes as soon as cancel returns, but the process check below needs the task to have
  // ended first.
  ASSERT_TRUE(run_until(r.io, [&] { return jobs.table().jobs().front()->task_done; }));
  // Well under the tool's 30 s sleep, so the end must come from the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  const json v = *jobs.view("Alice", s["job"]);
  EXPECT_EQ(v["state"], "cancelled");
  EXPECT_EQ(v["error"], "cancelled");
  const auto c = tools.calls("claude").at(0);
  ASSERT_TRUE(c.grandchild_pid.has_value());
  EXPECT_TRUE(testing::process_gone(*c.grandchild_pid));
}

// A run cancelled in the gate's queue must leave it without ever taking the permit or asking the
// model.
TEST(BuilderAiJobs, CancelWhileWaitingForTheGateLeavesItsQueue) {
  RegRig r;
  job_table::GateHolder holder;
  BuilderAiJobs jobs({.loop = r.io.get_executor(),
                      .pool = &r.pool,
                      .gate = [&holder](const boost::asio::any_io_executor& ex) { return holder.gate_for(ex); }});
  auto gate = holder.gate_for(r.io.get_executor());
  job_table::LoopGate::Permit permit = run_task(r.io, gate->acquire());
  std::atomic<int> asked{0};
  config::Settings settings;
  const json s = jobs.start("Alice", "s_1:ai1", [&](const process::CancelToken& token) {
    RunOptions o;
    o.token = token;
    o.ask = [&asked](auto&, auto&, auto) {
      ++asked;
      return std::optional<AskAnswer>(AskAnswer{true, ANSWER});
    };
    return jobs.ask(settings, "ollama", "llama3.2:3b", "", "Q?", small_packet(), o);
  });
  // Makes sure that the run is really queued; an earlier cancel would test a job that had not
  // reached the gate.
  ASSERT_TRUE(run_until(r.io, [&] { return gate->waiting() == 1; }));
  EXPECT_EQ(jobs.cancel("Alice", s["job"]), true);
  ASSERT_TRUE(run_until(r.io, [&] { return jobs.table().jobs().front()->task_done; }));
  EXPECT_EQ(gate->waiting(), 0u);
  EXPECT_EQ(jobs.view("Alice", s["job"])->at("state"), "cancelled");
  // After the release nobody may pick up the permit. A cancelled waiter still in the queue would
  // show here as a held gate.
  permit.release();
  EXPECT_FALSE(gate->held());
  EXPECT_EQ(asked, 0);
}

// The clean-up callback has to run exactly once per build, whichever way it ends; the counter
// rises by one for each of the three builds that use it.
TEST(BuildJobs, CleanUpRunsOnceProgressAndCounters) {
  RegRig r;
  builder_claude::BuildJobs jobs({.loop = r.io.get_executor(), .pool = &r.pool});
  std::atomic<int> cleaned{0};
  auto on_end = [&cleaned] { ++cleaned; };

  // Cancelled while still queued: the cancel starts the clean-up itself.
  json q = jobs.start("Alice", never, on_end);
  EXPECT_EQ(jobs.cancel("Alice", q["job"]), true);
  ASSERT_TRUE(run_until(r.io, [&] { return cleaned == 1 && jobs.table().jobs().back()->task_done; }));
  // The work never began, so the phase stays where it was at the start.
  EXPECT_EQ(jobs.view("Alice", q["job"])->at("phase"), "queued");

  // Cancelled while running: once, after the task ends.
  builder_claude::BuildJobs::Progress progress;
  q = jobs.start("Alice",
                 builder_claude::BuildJobs::Work([&progress](builder_claude::BuildJobs::Progress p) {
                   progress = std::move(p);
                   return never();
                 }),
                 on_end);
  // The progress function is stored when the work is called, so a set function proves that the
  // build has started.
  ASSERT_TRUE(run_until(r.io, [&] { return bool(progress); }));
  EXPECT_EQ(jobs.view("Alice", q["job"])->at("phase"), "starting");
  // Counters may come as an integer, a numeric string or a whole float: 2, "1" and 3.0 are stored
  // as 2, 1 and 3.
  progress({{"phase", "asking"}, {"attempt", 2}, {"repair", "1"}, {"problems", 3.0}});
  // An unknown phase, a negative count and a non-numeric string are each ignored, so the values of
  // the call before remain.
  progress({{"phase", "thinking"}, {"attempt", -1}, {"repair", "x"}});
  progress("not a mapping");
  json v = *jobs.view("Alice", q["job"]);
  EXPECT_EQ(v["phase"], "asking");
  EXPECT_EQ(v["attempt"], 2);
  EXPECT_EQ(v["repair"], 1);
  EXPECT_EQ(v["problems"], 3);
  EXPECT_EQ(v["maxRepairs"], 3);
  EXPECT_EQ(jobs.cancel("Alice", q["job"]), true);
  EXPECT_EQ(cleaned, 1);  // not yet: the task has not ended
  ASSERT_TRUE(run_until(r.io, [&] { return cleaned == 2 && jobs.table().jobs().back()->task_done; }));
  progress({{"phase", "checking"}});  // ended: ignored
  EXPECT_EQ(jobs.view("Alice", q["job"])->at("phase"), "asking");

  // A finished build, and a clean-up that throws: logged, nothing else.
  testing::LogCapture log("qzv.builder_claude");
  // The clean-up throws on purpose. The build must still read "done", and the failure shows only
  // in the captured log.
  q = jobs.start("Alice", [] { return answer({{"ok", true}}); }, [] { throw std::runtime_error("disk"); });
  ASSERT_TRUE(run_until(r.io, [&] { return jobs.table().jobs().back()->task_done; }));
  v = *jobs.view("Alice", q["job"]);
  EXPECT_EQ(v["state"], "done");
  EXPECT_EQ(v["phase"], "done");
  EXPECT_NE(log.text().find("builder_claude: cleanup after a build failed"), std::string::npos);
  q = jobs.start("Alice", [] { return answer({{"ok", true}}); }, on_end);
  EXPECT_TRUE(run_until(r.io, [&] { return cleaned == 3 && jobs.table().jobs().back()->task_done; }));
}

}  // namespace
}  // namespace qzv::builder_ai
