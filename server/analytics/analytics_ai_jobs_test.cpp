#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>

#include "analytics/analytics_ai_fixtures.hpp"
#include "analytics/analytics_ai_jobs.hpp"
#include "core/store.hpp"
#include "testing/fake_ai_tools.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_loop.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::analytics_ai {
namespace {

namespace asio = boost::asio;
using testing::run_until;

// The marks answer of the NQ-8 packet.
const char* MARKS_ANSWER = R"(Here it is:
{"bias": "Bullish", "confidence": 0.75, "summary": "Above value.", "analysis": "body",
 "levels": [{"price": 21030.13, "kind": "sup", "label": "A", "why": "PDC", "source": "levels PDC"}],
 "zones": [], "scenarios": []})";

tasks::Task<json> nq8_loaded() { co_return json{{"days", fixtures::nq8_answer()}}; }

// A loader that waits until the test releases it (or the job is cancelled).
struct HeldLoader {
  std::shared_ptr<asio::steady_timer> timer;
  std::shared_ptr<bool> go = std::make_shared<bool>(false);
  explicit HeldLoader(asio::io_context& io) : timer(std::make_shared<asio::steady_timer>(io)) {}
  void release() {
    *go = true;
    timer->cancel();
  }
  AiJobs::Loader loader() const {
    return [t = timer, go = go]() -> tasks::Task<json> { return wait(t, go); };
  }
  static tasks::Task<json> wait(std::shared_ptr<asio::steady_timer> t, std::shared_ptr<bool> go) {
    while (!*go) {
      t->expires_after(std::chrono::hours(1));
      auto [ec] = co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec && !*go) {
        // Cancelled with the job.
        co_return json();
      }
    }
    co_return json{{"days", fixtures::nq8_answer()}};
  }
};

// A chat answer that waits for the test's release.
struct Gate {
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
};

struct Jobs {
  testing::TempDir dir{"qzv-aijobs"};
  asio::io_context io;
  asio::thread_pool pool{3};
  config::Settings settings;
  testing::FakeOllama ollama;
  store::Store store{dir / "ostrel.sqlite"};
  double clock = 1772640000.0;
  std::unique_ptr<AiJobs> jobs;
  explicit Jobs(AiJobs::Runner runner = {}) {
    settings.set("ollama_url", ollama.url());
    settings.set("ollama_text_model", "llama3:8b");
    AiJobs::Deps d;
    d.settings = &settings;
    d.store = &store;
    d.pool = &pool;
    d.loop = io.get_executor();
    d.runner = std::move(runner);
    d.clock = [this] { return clock; };
    jobs = std::make_unique<AiJobs>(std::move(d));
  }
  ~Jobs() {
    jobs->cancel_all();
    run_until(io, [&] { return std::all_of(jobs->table().jobs().begin(), jobs->table().jobs().end(),
                                           [](auto& j) { return j->task_done; }); });
    pool.join();
  }
  json view(const std::string& user, const std::string& id) { return jobs->get(user, id); }
  bool ended(const std::string& user, const std::string& id) {
    const std::string s = view(user, id)["state"];
    return s != "queued" && s != "running";
  }
  std::vector<json> log_rows() {
    std::vector<json> out;
    for (const json& r : store.recent_ai(100)) out.push_back(*store.get_ai(r["id"].get<int64_t>()));
    std::reverse(out.begin(), out.end());
    return out;
  }
};

json params(const std::string& provider, const std::string& question = {}) {
  return {{"provider", provider}, {"root", "nq"}, {"tf", "1d"}, {"days", 5}, {"question", question}};
}

std::vector<std::string> keys_of(const json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

TEST(AiJobs, MainPathPhasesResultLogAndHook) {
  Jobs t;
  Gate answer;
  t.ollama.on_chat([&](const testing::FakeOllama::Request&) {
    answer.released.wait();
    return testing::FakeOllama::chat_answer(MARKS_ANSWER, 1200, 300);
  });
  std::vector<json> hooked;
  t.jobs->on_done = [&](const std::string& user, json p, json result) -> tasks::Task<void> {
    hooked.push_back({{"user", user}, {"params", p}, {"ok", result["ok"]}});
    co_return;
  };
  HeldLoader held(t.io);
  const std::string id = t.jobs->start("Trader One", params("ollama"), held.loader());
  ASSERT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(t.view("Trader One", id)["phase"], "loading data");
  EXPECT_EQ(t.jobs->busy(" Trader One "), id);  // the account key, not the spelling
  try {
    t.jobs->start("Trader One", params("claude"), nq8_loaded);
    ADD_FAILURE() << "a second start passed";
  } catch (const AnalyticsError& e) {
    EXPECT_EQ(e.status, 409);
    EXPECT_EQ(e.code, "busy");
    EXPECT_EQ(e.message, "an AI analysis is already running for this account - cancel it or wait for it");
    EXPECT_EQ(e.root, "NQ");
  }
  held.release();
  ASSERT_TRUE(run_until(t.io, [&] { return t.view("Trader One", id)["phase"] == "waiting for the answer"; }))
      << t.view("Trader One", id).dump();
  EXPECT_EQ(t.view("Trader One", id)["state"], "running");
  answer.go.set_value();
  ASSERT_TRUE(run_until(t.io, [&] { return t.ended("Trader One", id) && !hooked.empty(); }));

  const json v = t.view("Trader One", id);
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"ok", "job", "state", "phase", "provider", "model", "effort", "root",
                                                  "tf", "days", "question", "auto", "startedAt", "finishedAt",
                                                  "elapsed", "result", "error", "code"}));
  EXPECT_EQ(v["state"], "done");
  EXPECT_EQ(v["phase"], "");
  EXPECT_EQ(v["startedAt"], 1772640000000);
  const json& r = v["result"];
  EXPECT_EQ(keys_of(r),
            (std::vector<std::string>{"ok", "provider", "model", "effort", "seconds", "promptChars", "promptTokens",
                                      "measuredPromptTokens", "answerTokens", "promptCap", "droppedSections", "text",
                                      "bias", "confidence", "summary", "analysis", "marks", "markingsValid",
                                      "problems", "root", "tf", "question", "asOf", "ts", "priceSpace", "contract",
                                      "tick", "auto"}));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["model"], "llama3:8b");
  EXPECT_EQ(r["measuredPromptTokens"], 1200);
  EXPECT_EQ(r["answerTokens"], 300);
  EXPECT_EQ(r["bias"], "long");
  EXPECT_EQ(r["marks"]["levels"][0]["id"], "ai-l1");
  EXPECT_EQ(r["marks"]["levels"][0]["price"], 21030.25);
  EXPECT_EQ(r["asOf"], 1772639700000);
  EXPECT_EQ(r["root"], "NQ");
  EXPECT_EQ(r["tick"], 0.25);
  EXPECT_EQ(r["auto"], false);

  const std::vector<json> rows = t.log_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["provider"], "ollama");
  EXPECT_EQ(rows[0]["symbol"], "NQ");
  EXPECT_EQ(rows[0]["tf"], "analytics-1d");
  EXPECT_EQ(rows[0]["prompt"], "analytics-ai");
  EXPECT_EQ(rows[0]["response"], MARKS_ANSWER);
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0]["user"], "Trader One");
  EXPECT_EQ(hooked[0]["params"]["job"], id);
  EXPECT_EQ(hooked[0]["params"]["root"], "NQ");

  // Expiry and foreign accounts read as unknown.
  EXPECT_THROW(t.jobs->get("Trader Two", id), AnalyticsError);
  t.clock += 31 * 60;
  try {
    t.jobs->get("Trader One", id);
    ADD_FAILURE() << "an expired job was found";
  } catch (const AnalyticsError& e) {
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(e.code, "no_job");
    EXPECT_EQ(e.message, "no such AI analysis - it may have expired after 30 minutes");
  }
}

TEST(AiJobs, LocalModelRunsOneAtATimeAcrossAccounts) {
  Jobs t;
  testing::FakeAiTools tools;
  tools.install("claude", {.answer = MARKS_ANSWER});
  Gate first;
  std::atomic<int> chats{0};
  t.ollama.on_chat([&](const testing::FakeOllama::Request&) {
    if (chats++ == 0) first.released.wait();
    return testing::FakeOllama::chat_answer("bias: short\nno object here");
  });
  const std::string a = t.jobs->start("A", params("ollama"), nq8_loaded);
  ASSERT_TRUE(run_until(t.io, [&] { return t.view("A", a)["state"] == "running"; }));
  const std::string b = t.jobs->start("B", params("ollama"), nq8_loaded);
  ASSERT_TRUE(run_until(t.io, [&] { return t.view("B", b)["phase"] == "waiting for another Ollama analysis"; }));
  EXPECT_EQ(t.view("B", b)["state"], "queued");
  const std::string c = t.jobs->start("C", params("claude"), nq8_loaded);
  ASSERT_TRUE(run_until(t.io, [&] { return t.ended("C", c); }));
  EXPECT_EQ(t.view("C", c)["result"]["marks"]["levels"][0]["id"], "ai-l1");
  EXPECT_EQ(t.view("B", b)["phase"], "waiting for another Ollama analysis");
  first.go.set_value();
  ASSERT_TRUE(run_until(t.io, [&] { return t.ended("A", a) && t.ended("B", b); }));
  EXPECT_EQ(t.ollama.max_chats_open(), 1);

  // The answer without an object: the text's bias line.
  const json rb = t.view("B", b)["result"];
  EXPECT_EQ(rb["markingsValid"], false);
  EXPECT_EQ(rb["problems"], json::array({"the answer holds no JSON object - showing the text only"}));
  EXPECT_EQ(rb["bias"], "short");

  const auto calls = tools.calls("claude");
  ASSERT_EQ(calls.size(), 1u);
  const auto& args = calls[0].args;
  auto has = [&](const std::string& flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
  auto tools_at = std::find(args.begin(), args.end(), "--tools");
  ASSERT_NE(tools_at, args.end());
  ASSERT_NE(tools_at + 1, args.end());
  EXPECT_EQ(*(tools_at + 1), "");
  EXPECT_TRUE(has("--strict-mcp-config"));
  EXPECT_TRUE(has("--no-session-persistence"));
  EXPECT_TRUE(calls[0].cwd_files.empty());
}

TEST(AiJobs, CancelWhileLoadingAndWhileAsking) {
  Jobs t;
  testing::FakeAiTools tools;
  tools.install("claude", {.answer = "late", .sleep_s = 60, .grandchild = true});

  HeldLoader held(t.io);
  const std::string a = t.jobs->start("A", params("claude"), held.loader());
  EXPECT_TRUE(t.jobs->cancel("A", a));
  json v = t.view("A", a);  // final at once
  EXPECT_EQ(v["state"], "cancelled");
  EXPECT_EQ(v["error"], "cancelled");
  EXPECT_FALSE(t.jobs->busy("A"));
  EXPECT_FALSE(t.jobs->cancel("A", a));
  EXPECT_THROW(t.jobs->cancel("B", a), AnalyticsError);

  const std::string b = t.jobs->start("A", params("claude", "Where is value?"), nq8_loaded);
  ASSERT_TRUE(run_until(t.io, [&] { return !tools.calls("claude").empty() && tools.calls("claude")[0].grandchild_pid; },
                        20000));
  const long grandchild = *tools.calls("claude")[0].grandchild_pid;
  EXPECT_TRUE(t.jobs->cancel("A", b));
  EXPECT_EQ(t.view("A", b)["state"], "cancelled");
  ASSERT_TRUE(run_until(t.io, [&] { return t.jobs->table().find("A", b)->task_done; }, 20000));
  EXPECT_TRUE(run_until(t.io, [&] { return !testing::process_exists(grandchild); }, 10000));
  EXPECT_EQ(t.view("A", b)["state"], "cancelled");

  const std::vector<json> rows = t.log_rows();
  ASSERT_EQ(rows.size(), 1u);  // nothing for the job cancelled while loading
  EXPECT_EQ(rows[0]["response"], "(cancelled by the user)");
  EXPECT_EQ(rows[0]["ok"], 0);
  EXPECT_EQ(rows[0]["prompt"], "analytics-ai: Where is value?");
}

TEST(AiJobs, HookFailuresErrorsAndPruning) {
  int runs = 0;
  Jobs t([&](const Settings&, const std::string&, const json& p, const json&, const process::CancelToken*) {
    ++runs;
    json r = {{"ok", p.value("question", std::string()) != "fail"}, {"text", "answer"}};
    return r;
  });
  testing::LogCapture cap("qzv.analytics_ai");
  int hooked = 0;
  t.jobs->on_done = [&](const std::string&, json, json) -> tasks::Task<void> {
    ++hooked;
    throw std::runtime_error("hook down");
    co_return;
  };
  const std::string a = t.jobs->start("A", params("codex"), nq8_loaded);
  ASSERT_TRUE(run_until(t.io, [&] { return t.ended("A", a) && hooked == 1; }));
  EXPECT_EQ(t.view("A", a)["state"], "done");
  EXPECT_EQ(hooked, 1);
  EXPECT_NE(cap.text().find("analytics AI job " + a + ": the on_done hook failed"), std::string::npos);
  // A provider failure is a result, and no hook.
  const std::string f = t.jobs->start("A", params("codex", "fail"), nq8_loaded);
  ASSERT_TRUE(run_until(t.io, [&] { return t.ended("A", f); }));
  EXPECT_EQ(t.view("A", f)["state"], "done");
  EXPECT_EQ(hooked, 1);

  // Loader failures end the job with their code, no log entry.
  auto refused = []() -> tasks::Task<json> {
    throw AnalyticsError(403, "consent", "refused here");
    co_return json();
  };
  const std::string e = t.jobs->start("A", params("codex"), refused);
  ASSERT_TRUE(run_until(t.io, [&] { return t.ended("A", e); }));
  EXPECT_EQ(t.view("A", e)["code"], "consent");
  EXPECT_EQ(t.view("A", e)["error"], "refused here");
  auto nothing = []() -> tasks::Task<json> { co_return json::array(); };
  const std::string n = t.jobs->start("A", params("codex"), nothing);
  ASSERT_TRUE(run_until(t.io, [&] { return t.ended("A", n); }));
  EXPECT_EQ(t.view("A", n)["code"], "no_data");
  // A job shows its end before its task has written the log entry (on a worker).
  for (const std::string& id : {a, f})
    ASSERT_TRUE(run_until(t.io, [&] { return t.jobs->table().find("A", id)->task_done; })) << id;
  EXPECT_EQ(t.log_rows().size(), 2u);
  EXPECT_EQ(runs, 2);

  // With 201 ended jobs the oldest goes at the next start.
  auto none = []() -> tasks::Task<json> { co_return json(); };
  for (int i = 4; i < 201; ++i) {
    const std::string id = t.jobs->start("A", params("codex"), none);
    // Not through get: every view prunes as well.
    ASSERT_TRUE(run_until(t.io, [&] { return t.jobs->table().find("A", id)->task_done; }));
  }
  EXPECT_EQ(t.jobs->table().jobs().size(), 201u);
  EXPECT_EQ(t.jobs->table().jobs().front()->id, a);
  t.jobs->start("A", params("codex"), none);
  ASSERT_EQ(t.jobs->table().jobs().size(), 201u);  // 200 kept and the new one
  EXPECT_EQ(t.jobs->table().jobs().front()->id, f);
}

TEST(AiJobs, GateServesInOrderAndDropsCancelledWaiters) {
  asio::io_context io;
  job_table::GateHolder holder;
  auto gate = holder.gate_for(io.get_executor());
  EXPECT_EQ(holder.gate_for(io.get_executor()), gate);
  asio::io_context other;
  EXPECT_NE(holder.gate_for(other.get_executor()), gate);
  gate = holder.gate_for(io.get_executor());

  std::vector<std::string> order;
  std::vector<std::unique_ptr<asio::steady_timer>> holds;
  asio::cancellation_signal cancel_b;
  auto user = [&](std::string name) -> tasks::Task<void> {
    try {
      auto permit = co_await gate->acquire();
      order.push_back(name);
      asio::steady_timer t(io, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      order.push_back(name + " left");
    }
  };
  int done = 0;
  for (std::string n : {"a", "b", "c"}) {
    auto h = [&](std::exception_ptr) { ++done; };
    if (n == "b")
      asio::co_spawn(io, user(n), asio::bind_cancellation_slot(cancel_b.slot(), h));
    else
      asio::co_spawn(io, user(n), h);
  }
  io.poll();  // a holds, b and c wait
  EXPECT_EQ(gate->waiting(), 2u);
  cancel_b.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(io, [&] { return done == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b left", "c"}));
  EXPECT_FALSE(gate->held());
  EXPECT_EQ(gate->waiting(), 0u);
}

}  // namespace
}  // namespace qzv::analytics_ai

namespace qzv::analytics_ai {
namespace {

// The loader's packet assembly: only what is switched on is read and sent.
TEST(AiInputs, SwitchesDecideWhatIsReadAndSent) {
  struct Seen {
    int options = 0, news = 0;
    int64_t from = -1, news_from = -1, news_to = -1;
    size_t day_ranges = 0;
  };
  auto sources = [](Seen& seen) {
    InputSources s;
    s.options = [&seen](const std::string& root, int64_t from, const PriceAt&) {
      ++seen.options;
      seen.from = from;
      EXPECT_EQ(root, "NQ");
      return fixtures::options_payload();
    };
    s.news = [&seen](const std::string&, int64_t from, int64_t to, const json& days) {
      ++seen.news;
      seen.news_from = from;
      seen.news_to = to;
      seen.day_ranges = days.size();
      return fixtures::news_payload();
    };
    return s;
  };
  const json days = fixtures::nq8_answer();
  const int64_t start = days["days"][0]["s0"];
  struct Case {
    const char* name;
    Overlays on;
    bool cboe;
    bool gex, trades, news;
    int options_reads;
  };
  const std::vector<Case> cases = {
      {"all off", {}, true, false, false, false, 0},
      {"all on", {true, true, true}, true, true, true, true, 1},
      {"trades without the GEX half", {false, true, false}, true, false, true, false, 1},
      {"no Cboe: the options are never read", {true, true, false}, false, false, false, false, 0},
  };
  for (const Case& c : cases) {
    Seen seen;
    const json p = _ai_inputs(json(days.dump()), "NQ", c.on, c.cboe, nullptr, sources(seen), "1d", fixtures::NOW_MS);
    EXPECT_EQ(p.contains("gex"), c.gex) << c.name;
    EXPECT_EQ(p.contains("optionTrades"), c.trades) << c.name;
    EXPECT_EQ(p.contains("news"), c.news) << c.name;
    EXPECT_EQ(seen.options, c.options_reads) << c.name;
    if (c.options_reads) EXPECT_EQ(seen.from, start) << c.name;
    if (c.on.news) {
      EXPECT_EQ(seen.news_from, start);
      EXPECT_EQ(seen.news_to, fixtures::NOW_MS + 604800000);
      EXPECT_EQ(seen.day_ranges, days["days"].size());
    }
  }
  // The GEX half handed on without the walls, flip, regime and lists.
  const json part = _ai_options_part(fixtures::options_payload());
  for (const char* k : {"regime", "totalGex", "callWall", "putWall", "flip"}) EXPECT_TRUE(part[k].is_null()) << k;
  for (const char* k : {"zones", "history"}) EXPECT_EQ(part[k], json::array()) << k;
  EXPECT_FALSE(part.contains("strikes"));
  EXPECT_EQ(part["trades"].size(), 16u);
  // A failing days answer travels as it is, for the packet step to refuse.
  const json refused = {{"ok", false}, {"code", "tv_unreachable"}, {"error", "down"}};
  EXPECT_EQ(_ai_inputs(refused, "NQ", {}, true, nullptr, {}, "1d", fixtures::NOW_MS), json({{"days", refused}}));
  try {
    context_from(_ai_inputs(json("not json"), "NQ", {}, true, nullptr, {}, "1d", fixtures::NOW_MS), "1d");
    ADD_FAILURE() << "no error";
  } catch (const AnalyticsError& e) {
    EXPECT_EQ(e.code, "no_data");
  }
}

}  // namespace
}  // namespace qzv::analytics_ai

#include "analytics/analytics_auto.hpp"

namespace qzv::analytics_ai {
namespace {

// An automatic run's job loads only after the planner's start record is stored.
TEST(AiJobs, AutomaticRunLoadsAfterItsStartIsSaved) {
  Jobs t([](const Settings&, const std::string&, const json&, const json&, const process::CancelToken*) {
    return json{{"ok", true}, {"text", "x"}};
  });
  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> open_write;
  std::shared_future<void> write_gate = open_write.get_future().share();
  analytics_auto::AutoPlanner::Deps d;
  d.settings = &t.settings;
  d.pool = &t.pool;
  d.store.get = [](const std::string&) { return json(nullptr); };
  d.store.set = [&](const std::string&, const json&) {
    write_gate.wait();
    std::lock_guard lock(mu);
    order.push_back("saved");
  };
  analytics_auto::AutoPlanner planner(std::move(d));
  testing::run_task(t.io, planner.ensure_loaded("A"));
  auto loader = [&]() -> tasks::Task<json> {
    {
      std::lock_guard lock(mu);
      order.push_back("loaded");
    }
    return nq8_loaded();
  };
  const std::string id = t.jobs->start("A", params("codex"), AiJobs::after(planner.note_start("A", "NQ", 1.0), loader));
  EXPECT_FALSE(run_until(t.io, [&] { return t.ended("A", id); }, 200));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());
  }
  open_write.set_value();
  ASSERT_TRUE(run_until(t.io, [&] { return t.ended("A", id); }));
  EXPECT_EQ(order, (std::vector<std::string>{"saved", "loaded"}));
  EXPECT_EQ(t.view("A", id)["state"], "done");
  testing::run_task(t.io, planner.saved());
}

}  // namespace
}  // namespace qzv::analytics_ai
