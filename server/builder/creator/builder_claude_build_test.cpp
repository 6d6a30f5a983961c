// The AI Creator's build loop with replacement runners and probe: its endings,
// repairs, pictures, progress, the audit record, cancellation and failures.
#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "builder/creator/builder_claude.hpp"
#include "builder/creator/builder_claude_fixtures.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_loop.hpp"

namespace qzv::builder_claude {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using qzv::testing::LogCapture;
using qzv::testing::run_task;
using qzv::testing::run_until;

// The eight signature bytes of a PNG plus "body" make 12 bytes. The picture tests rely on both:
// the type can be told from the content, and the audit entry of a sent picture reports 12 bytes.
const std::string PNG("\x89PNG\r\n\x1a\nbody", 12);
constexpr size_t MIB = 1048576;

// Builds a conversation of one user message. The "images" key is left out when there are no
// pictures, so the default chat has the shape of a message that never had one. Pictures are given
// as ids; their bytes travel separately in BuildRequest::images.
json chat(const std::string& text = "Alert me when NQ crosses VWAP", json images = json::array()) {
  json m = {{"role", "user"}, {"text", text}};
  if (!images.empty()) m["images"] = std::move(images);
  return json::array({m});
}
// The explanation given here is what the tests later expect as the result's "reply". The strategy
// goes in as given, so a faulty one or one with extra keys reaches the checks unchanged.
std::string strategy_text(const json& s) {
  return answer("Here it is.", {{"status", "strategy"}, {"explanation", "Rings above 21000."}, {"strategy", s}});
}
json faulty() {  // one error: a second alert without its when
  json s = price_alert();
  s["nodes"].push_back(node("a2", "alert"));
  return s;
}
// A gap answer with a partial strategy. The partial is checked too: a faulty one sends the loop
// into repairs instead of ending it. "missing" is a plain list of names here, and the result turns
// each into an object with "what".
std::string gap_text(const json& partial) {
  return answer("", {{"status", "gap"}, {"explanation", "No Ichimoku here."}, {"missing", {"Ichimoku"}}, {"partial", partial}});
}
// Prose without any status. The loop counts it as an answer with one problem and asks for a
// repair.
const std::string NO_STATUS = "I would use a price node and an alert.";

struct Rig {
  boost::asio::io_context io;
  boost::asio::thread_pool pool{3};
  config::Settings settings;
  // An empty optional plays a runner that came back with nothing, which is different from a Triple
  // reporting a failure.
  std::deque<std::optional<Triple>> script;  // the runners' answers, in call order
  std::vector<std::string> prompts;
  std::vector<size_t> pictures_sent;          // per call
  std::vector<json> audits;
  std::vector<json> reports;
  std::optional<ProbeResult> probe_answer;    // none: the probe says yes
  int probes = 0;
  // Called with the call's number, counted from 1. It runs on a worker thread, so it may block
  // without stopping the loop, and what it throws leaves the runner as the call's failure.
  std::function<void(int call, const process::CancelToken&)> during_call;  // runs inside a call

  // Joining in the destructor body waits for running workers while the fields they write to still
  // exist; the fields are destroyed only after the body ends.
  ~Rig() { pool.join(); }

  // Runs in a worker, as a CLI call would; calls come one after another.
  std::optional<Triple> next(std::string prompt, size_t pics, const process::CancelToken& token) {
    // The prompt is stored before the hook runs, so prompts.size() is already this call's number:
    // 1 for the first call, 2 for the first repair.
    prompts.push_back(std::move(prompt));
    pictures_sent.push_back(pics);
    if (during_call) during_call(static_cast<int>(prompts.size()), token);
    // One call more than the script has answers ends as an ordinary "cli" failure. The test then
    // fails on its expectations, where front() on an empty deque would be undefined behaviour.
    if (script.empty()) return Triple{false, "no more answers", "cli"};
    auto t = script.front();
    script.pop_front();
    return t;
  }
  // Each call makes a fresh set of callbacks that all record into this same Rig. Tests change
  // single members of the returned copy to put in a failing audit or another progress sink.
  BuildDeps deps() {
    BuildDeps d;
    d.pool = &pool;
    d.progress = [this](const json& u) { reports.push_back(u); };
    d.audit = [this](const json& e) {
      audits.push_back(e);
      return int64_t{7};
    };
    // A coroutine lambda reads its captures through the lambda object, so the BuildDeps holding it
    // must live until the await ends. The worker's closure owns its prompt and token instead and
    // doesn't depend on the coroutine's parameters.
    d.text_runner = [this](const Settings&, std::string prompt, json, json, json,
                           CliEnv env) -> tasks::Task<std::optional<Triple>> {
      auto call = [this, prompt = std::move(prompt), token = env.cancel] { return next(prompt, 0, token); };
      co_return co_await tasks::on_worker(pool, std::move(call));
    };
    // Only the number of pictures is kept. Together with the 0 from the text runner, pictures_sent
    // shows which calls carried pictures.
    d.image_runner = [this](const Settings&, std::string prompt, std::vector<Image> pics, json, json, json,
                            CliEnv env) -> tasks::Task<std::optional<Triple>> {
      auto call = [this, prompt = std::move(prompt), n = pics.size(), token = env.cancel] {
        return next(prompt, n, token);
      };
      co_return co_await tasks::on_worker(pool, std::move(call));
    };
    // Answers at once without a worker. The counter lets tests prove that a build without pictures
    // never probes.
    d.prober = [this](const Settings&, CliEnv) -> tasks::Task<ProbeResult> {
      ++probes;
      co_return probe_answer ? *probe_answer : ProbeResult{true, ""};
    };
    return d;
  }
  // A valid build request with full rights and a fixed time, so results don't depend on the clock.
  // Tests change single fields to reach the ending they want.
  BuildRequest request(json messages = chat()) {
    BuildRequest q;
    q.messages = std::move(messages);
    q.rights = full_rights();
    q.user = "trader1";
    q.now_ms = 1765000000000;
    return q;
  }
  // Drives the loop on the calling thread until the build has its result, so the recorded fields
  // can be read right after it returns.
  json run(BuildRequest q) { return run_task(io, run_build(settings, std::move(q), deps())); }
  json run() { return run(request()); }
  void answers(std::initializer_list<std::string> texts) {
    for (const auto& t : texts) script.push_back(Triple{true, t, ""});
  }
  // The run as a job of the registry, with its progress and its cancel token.
  json start_job(BuildJobs& jobs) {
    return jobs.start("trader1",
                      BuildJobs::CancellableWork([this](BuildJobs::Progress progress, process::CancelToken token) {
                        BuildDeps d = deps();
                        // The registry's progress replaces the Rig's, so reports stays empty for a
                        // job; its phase is read through jobs.view() instead.
                        d.progress = std::move(progress);
                        // Passes the job's cancel token to the build, so that jobs.cancel() can
                        // reach a call that is waiting in during_call.
                        d.cli.cancel = token;
                        return run_build(settings, request(), std::move(d));
                      }),
                      [] {});
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r["phase"].get<std::string>());
    return out;
  }
};

TEST(BuildLoop, AFinalFirstAnswerEndsTheRun) {
  Rig rig;
  json s = price_alert();
  // "id" and "armed" are put in as if the model had sent them. The result must come without both,
  // so an answer can neither choose a strategy's id nor arm it.
  s["id"] = "s_0123456789";
  s["armed"] = true;
  rig.answers({strategy_text(s)});
  const json r = rig.run();
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // The vectors are compared in order, so this fixes the sequence of the result's keys as well as
  // their names. A new key must be added here at its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "reply", "strategy", "problems", "stats", "attempts", "repairs",
                                            "code", "error", "images", "seconds", "step", "status", "plan", "missing",
                                            "partial", "assumptions"}));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["attempts"], 1);
  EXPECT_EQ(r["repairs"], 0);
  EXPECT_EQ(r["code"], "");
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["status"], "strategy");
  EXPECT_EQ(r["step"], "build");
  EXPECT_EQ(r["reply"], "Rings above 21000.");
  EXPECT_FALSE(r["strategy"].contains("id"));
  EXPECT_FALSE(r["strategy"].contains("armed"));
  EXPECT_EQ(r["strategy"]["nodes"].size(), 3u);
  EXPECT_EQ(r["stats"]["errors"], 0);
  // Must be a floating-point number even for a run that takes almost no time, where a whole number
  // could slip in.
  EXPECT_TRUE(r["seconds"].is_number_float());
  EXPECT_EQ(rig.phases(), (std::vector<std::string>{"asking", "checking", "done"}));
  EXPECT_EQ(rig.reports[0], (json{{"phase", "asking"}, {"attempt", 1}, {"repair", 0}, {"maxRepairs", 3}, {"problems", 0}}));
  EXPECT_EQ(rig.reports.back(), (json{{"phase", "done"}, {"attempt", 1}, {"repair", 0}, {"maxRepairs", 3}, {"problems", 0}}));
  EXPECT_EQ(rig.probes, 0);

  // One audit entry, with the excerpt and never the catalog.
  ASSERT_EQ(rig.audits.size(), 1u);
  const json& a = rig.audits[0];
  EXPECT_EQ(a["user"], "trader1");
  EXPECT_EQ(a["nodeId"], "build");
  EXPECT_EQ(a["kind"], "build");
  EXPECT_EQ(a["provider"], "claude");
  EXPECT_EQ(a["cloud"], true);
  EXPECT_EQ(a["ok"], true);
  const json& p = a["payload"];
  // The stored prompt replaces the long system part with a short note on it but keeps the task and
  // the user's words.
  const std::string excerpt = p["prompt"].get<std::string>();
  EXPECT_TRUE(excerpt.starts_with("[system prompt with catalog and examples: ")) << excerpt.substr(0, 80);
  EXPECT_NE(excerpt.find("Alert me when NQ crosses VWAP"), std::string::npos);
  EXPECT_NE(excerpt.find(H_TASK), std::string::npos);
  EXPECT_EQ(excerpt.find(H_CATALOG), std::string::npos);
  // The length is that of the full prompt as sent, not of the excerpt, and it counts code points
  // rather than bytes.
  EXPECT_EQ(p["promptChars"], pyfmt::cp_len(rig.prompts[0]));
  // The audit keeps the raw answer under an attempt heading, so the "id" and "armed" removed from
  // the result are still readable here.
  EXPECT_EQ(p["text"], "--- attempt 1 ---\n" + strategy_text(s));
  EXPECT_EQ(p["attempts"], 1);
  EXPECT_EQ(p["imageCount"], 0);
  EXPECT_EQ(p["error"], "");
  EXPECT_EQ(p["refine"], false);
  EXPECT_EQ(p["status"], "strategy");
  EXPECT_EQ(p["result"]["name"], "T");
}

// Three repairs allow four answers at most. Each case scripts the answers of one run and names the
// ending. What counts at the end is the last answer, except that a gap is remembered: a faulty gap
// followed by three answers without a status still ends ok as "gap", while a strategy coming after
// the gap replaces it.
TEST(BuildLoop, EndingsAfterThreeRepairs) {
  struct Case {
    std::string name;
    std::vector<std::string> answers;
    bool ok;
    std::string code, error, status;
    // Further checks for one case; it may be empty, so the loop below tests it before calling.
    std::function<void(const json&, const Rig&)> more;
  };
  // The cases count on faulty() having exactly one error, as in "still has 1 problem(s)". If the
  // checker's rules change, the test stops here with a clear cause.
  ASSERT_EQ(check_strategy(faulty(), full_rights(), {})["errors"], 1);
  const std::vector<Case> cases = {
      {"four answers without a status", {NO_STATUS, NO_STATUS, NO_STATUS, NO_STATUS}, false, "invalid",
       "Claude sent no strategy in 4 answers.", "",
       [](const json& r, const Rig& rig) {
         EXPECT_EQ(r["attempts"], 4);
         EXPECT_EQ(r["repairs"], 3);
         // Nine reports: asking and checking for the first answer, a repairing and checking pair
         // for each of the three repairs, then done. Index 2 is therefore the first repairing
         // report.
         EXPECT_EQ(rig.phases(), (std::vector<std::string>{"asking", "checking", "repairing", "checking", "repairing",
                                                           "checking", "repairing", "checking", "done"}));
         EXPECT_EQ(rig.reports[2]["problems"], 1);  // the error count of the answer being repaired
         EXPECT_EQ(rig.reports[2]["repair"], 1);
         // Each repair prompt builds on the first prompt.
         for (size_t i = 1; i < rig.prompts.size(); ++i) EXPECT_TRUE(rig.prompts[i].starts_with(rig.prompts[0]));
       }},
      {"a strategy keeping one error", {strategy_text(faulty()), strategy_text(faulty()), strategy_text(faulty()),
                                        strategy_text(faulty())},
       false, "invalid", "Claude's strategy still has 1 problem(s) after 3 repairs.", "",
       [](const json& r, const Rig&) {
         // A strategy that still has errors is not handed out, but its problems and stats stay in
         // the result to explain the failure.
         EXPECT_TRUE(r["strategy"].is_null());
         ASSERT_EQ(r["problems"].size(), 1u);
         EXPECT_EQ(r["problems"][0]["level"], "error");
         EXPECT_EQ(r["stats"]["errors"], 1);
       }},
      {"a strategy, then answers without one", {strategy_text(faulty()), NO_STATUS, NO_STATUS, NO_STATUS}, false,
       "invalid", "Claude's last answer held no strategy after 3 repairs.", "", {}},
      {"a gap with a faulty partial, then no status", {gap_text(faulty()), NO_STATUS, NO_STATUS, NO_STATUS}, true, "", "",
       "gap",
       [](const json& r, const Rig&) {
         EXPECT_TRUE(r["strategy"].is_null());
         // The faulty partial is dropped, and the reply says so by having PARTIAL_DROPPED appended
         // to the model's own explanation.
         EXPECT_EQ(r["partial"], false);
         EXPECT_EQ(r["missing"][0]["what"], "Ichimoku");
         EXPECT_EQ(r["reply"], "No Ichimoku here." + std::string(PARTIAL_DROPPED));
       }},
      {"a remembered gap is forgotten when a strategy comes",
       {gap_text(faulty()), strategy_text(faulty()), strategy_text(faulty()), strategy_text(faulty())}, false, "invalid",
       "Claude's strategy still has 1 problem(s) after 3 repairs.", "", {}},
      {"a repair that passes", {strategy_text(faulty()), strategy_text(price_alert())}, true, "", "", "strategy",
       [](const json& r, const Rig& rig) {
         EXPECT_EQ(r["attempts"], 2);
         EXPECT_EQ(r["repairs"], 1);
         ASSERT_EQ(rig.audits.size(), 1u);
         // A run writes one audit entry however many calls it made; the answers are joined in
         // order, each under its own heading.
         EXPECT_EQ(rig.audits[0]["payload"]["text"],
                   "--- attempt 1 ---\n" + strategy_text(faulty()) + "\n\n--- attempt 2 ---\n" +
                       strategy_text(price_alert()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Pushed by hand because answers() takes an initializer list and the case holds a vector.
    for (const auto& a : c.answers) rig.script.push_back(Triple{true, a, ""});
    const json r = rig.run();
    EXPECT_EQ(r["ok"], c.ok) << r.dump();
    EXPECT_EQ(r["code"], c.code);
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(rig.audits.size(), 1u);
    // The size check above is an EXPECT and doesn't stop the test, so indexing needs its own
    // guard.
    if (!rig.audits.empty()) {
      EXPECT_EQ(rig.audits[0]["ok"], c.ok);
      EXPECT_EQ(rig.audits[0]["payload"]["error"], c.error);
    }
    if (c.more) c.more(r, rig);
  }
}

// Requests refused before any model call. They all report 0 attempts and write no audit entry;
// only the cases whose pictures pass the checks get as far as the probe.
TEST(BuildLoop, EndingsBeforeTheModelIsAsked) {
  struct Case {
    std::string name;
    std::function<void(BuildRequest&, Rig&)> setup;
    std::string code, error;
    // Expected number of probes. The cases that set 1 have a valid picture and a probe that says
    // no.
    int probes = 0;
  };
  const std::vector<Case> cases = {
      {"an unknown step", [](BuildRequest& q, Rig&) { q.step = "draft"; }, "bad_request", "step must be plan or build"},
      {"a plan that does not clean", [](BuildRequest& q, Rig&) { q.plan = json{{"blocks", "x"}}; }, "bad_request",
       "The plan is not valid - ask for a new plan."},
      {"a chat the check refuses", [](BuildRequest& q, Rig&) { q.messages = json::array(); }, "bad_request",
       "Describe the strategy first."},
      {"a model with a switch", [](BuildRequest& q, Rig&) { q.model = "--dangerously"; }, "bad_args",
       "The model name may not start with '-'."},
      {"a picture that is gone",
       [](BuildRequest& q, Rig&) { q.messages = chat("see", {std::string(24, 'a')}); }, "bad_image",
       "Picture 1 is no longer available - attach it again."},
      {"a picture of another type",
       [](BuildRequest& q, Rig&) {
         q.messages = chat("see", {std::string(24, 'a')});
         // The bytes are a PNG but the stated type is JPEG. A stated type that contradicts the
         // content is refused, although both types are allowed.
         q.images[std::string(24, 'a')] = Image{PNG, "image/jpeg"};
       },
       "bad_image", "Picture 1 is not a PNG, JPEG or WEBP picture."},
      {"a picture of 4 MiB + 1 byte",
       [](BuildRequest& q, Rig&) {
         q.messages = chat("see", {std::string(24, 'a')});
         std::string big = PNG;
         // 4 * 1048576 + 1 = 4194305 bytes, one over the limit for a single picture. Resizing
         // keeps the PNG signature, so the size is the only fault.
         big.resize(4 * MIB + 1, 'x');
         q.images[std::string(24, 'a')] = Image{big, "image/png"};
       },
       "too_big", "Picture 1 is bigger than 4 MB."},
      {"two pictures of 3.5 MiB",
       [](BuildRequest& q, Rig&) {
         q.messages = chat("see", {std::string(24, 'a'), std::string(24, 'b')});
         std::string big = PNG;
         // 3670016 bytes each stay under the 4 MiB limit, but two make 7340032, over the 6291456
         // allowed together. Only the sum rule can refuse them.
         big.resize(3 * MIB + MIB / 2, 'x');
         q.images[std::string(24, 'a')] = Image{big, "image/png"};
         q.images[std::string(24, 'b')] = Image{big, "image/png"};
       },
       "too_big", "The pictures of one message may hold at most 6 MB together."},
      {"a CLI that cannot read pictures",
       [](BuildRequest& q, Rig& rig) {
         q.messages = chat("see", {std::string(24, 'a')});
         q.images[std::string(24, 'a')] = Image{PNG, "image/png"};
         rig.probe_answer = ProbeResult{false, std::string(IMAGES_UNSUPPORTED)};
       },
       "images_unsupported", std::string(IMAGES_UNSUPPORTED), 1},
      {"a probe that failed for now",
       [](BuildRequest& q, Rig& rig) {
         q.messages = chat("see", {std::string(24, 'a')});
         q.images[std::string(24, 'a')] = Image{PNG, "image/png"};
         // The probe's text decides the code: one that begins with PROBE_FAILED gives
         // images_check_failed and is passed on whole, so a passing trouble isn't reported as a
         // CLI without picture support.
         rig.probe_answer = ProbeResult{false, std::string(PROBE_FAILED) + " (x). Picture stays on"};
       },
       "images_check_failed", std::string(PROBE_FAILED) + " (x). Picture stays on", 1},
      {"a probe no without a text",
       [](BuildRequest& q, Rig& rig) {
         q.messages = chat("see", {std::string(24, 'a')});
         q.images[std::string(24, 'a')] = Image{PNG, "image/png"};
         // An empty text is replaced by IMAGES_UNSUPPORTED, so the user never gets a refusal
         // without a reason.
         rig.probe_answer = ProbeResult{false, ""};
       },
       "images_unsupported", std::string(IMAGES_UNSUPPORTED), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // A good answer lies ready, so a build that wrongly went on would succeed and show up in ok,
    // attempts and prompts.
    rig.answers({strategy_text(price_alert())});
    BuildRequest q = rig.request();
    c.setup(q, rig);
    const json r = rig.run(std::move(q));
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["code"], c.code);
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(r["attempts"], 0);
    EXPECT_EQ(r["repairs"], 0);
    EXPECT_TRUE(rig.prompts.empty()) << "the model was asked";
    EXPECT_TRUE(rig.audits.empty());
    EXPECT_EQ(rig.probes, c.probes);
    if (c.probes) EXPECT_EQ(rig.phases(), (std::vector<std::string>{"probe", "done"}));
  }
}

TEST(BuildLoop, PicturesGoWithTheFirstCallOnly) {
  Rig rig;
  rig.answers({strategy_text(faulty()), strategy_text(price_alert())});
  // The ids are given as b, then a, against their sorted order, to show that pictures follow the
  // message and not the order of the image map.
  BuildRequest q = rig.request(chat("like this chart", {std::string(24, 'b'), std::string(24, 'a')}));
  q.images[std::string(24, 'a')] = Image{PNG, "image/png"};
  std::string jpeg = "\xff\xd8\xff\xe0rest";
  // With no stated type, the type comes from the content: the audit below names image/jpeg.
  q.images[std::string(24, 'b')] = Image{jpeg, ""};
  const json r = rig.run(std::move(q));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["images"], 2);
  EXPECT_EQ(rig.probes, 1);
  // The first call carries both pictures and the repair none; the repair goes through the text
  // runner.
  EXPECT_EQ(rig.pictures_sent, (std::vector<size_t>{2, 0}));
  EXPECT_EQ(rig.phases().front(), "probe");
  ASSERT_EQ(rig.audits.size(), 1u);
  const json& p = rig.audits[0]["payload"];
  // The audit records type and size, not the bytes. The JPEG is first, as in the message, with 4
  // leading bytes plus "rest" making 8.
  EXPECT_EQ(p["images"], (json::array({{{"mime", "image/jpeg"}, {"bytes", 8}}, {{"mime", "image/png"}, {"bytes", 12}}})));
  EXPECT_EQ(p["imageCount"], 2);
}

TEST(BuildLoop, CallFailuresEndTheLoopWithTheRunnersCode) {
  {
    Rig rig;
    // A failed call isn't repaired: the loop stops at attempt 1 and passes on the runner's code
    // and text.
    rig.script.push_back(Triple{false, "Claude did not answer within 300 s.", "timeout"});
    const json r = rig.run();
    EXPECT_EQ(r["code"], "timeout");
    EXPECT_EQ(r["error"], "Claude did not answer within 300 s.");
    EXPECT_EQ(r["attempts"], 1);
    EXPECT_EQ(r["repairs"], 0);
    ASSERT_EQ(rig.audits.size(), 1u);
    EXPECT_EQ(rig.audits[0]["ok"], false);
    EXPECT_EQ(rig.audits[0]["payload"]["error"], "Claude did not answer within 300 s.");
    EXPECT_EQ(rig.audits[0]["payload"]["attempts"], 1);
  }
  {
    // A failure on a repair after a gap: the runner's code, not the remembered gap;
    // the last answer's reply and problems stay.
    Rig rig;
    rig.answers({gap_text(faulty())});
    // The first answer is a faulty gap, so a repair follows, and that call returns nothing. It
    // still counts, which makes 2 attempts.
    rig.script.push_back(std::nullopt);
    const json r = rig.run();
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["code"], "cli");
    EXPECT_EQ(r["error"], NO_RUNNER_ANSWER);
    EXPECT_EQ(r["attempts"], 2);
    EXPECT_EQ(r["reply"], "No Ichimoku here.");
    EXPECT_EQ(r["stats"]["errors"], 1);
  }
  {
    Rig rig;
    // A failure without text or code gets defaults, so the result never has an empty error for a
    // failed call.
    rig.script.push_back(Triple{false, "", ""});
    const json r = rig.run();
    EXPECT_EQ(r["code"], "cli");
    EXPECT_EQ(r["error"], "Claude failed.");
  }
}

TEST(BuildLoop, ThePlanStep) {
  Rig rig;
  const json plan_answer = {{"status", "plan"},
                            {"summary", "Price against 21000, then an alert."},
                            {"blocks", json::array({{{"type", "price"}, {"why", "the price"}},
                                                    {{"type", "compare"}, {"why", "above"}},
                                                    {{"type", "alert"}, {"why", "ring"}}})}};
  rig.answers({answer("", plan_answer)});
  BuildRequest q = rig.request();
  q.step = "plan";
  q.plan = json{{"blocks", json::array({{{"type", "price"}, {"why", "x"}}})}};  // checked, then set aside
  const json r = rig.run(std::move(q));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["status"], "plan");
  EXPECT_EQ(r["step"], "plan");
  EXPECT_TRUE(r["plan"].is_object());
  EXPECT_EQ(rig.phases().front(), "planning");
  // The plan in the request must not show in the prompt of a planning call, though it has to be
  // valid to get this far.
  EXPECT_EQ(rig.prompts[0].find(H_PLAN), std::string::npos);
  EXPECT_EQ(rig.audits.at(0)["payload"]["step"], "plan");
  // The build step follows a confirmed plan.
  Rig build;
  build.answers({strategy_text(price_alert())});
  BuildRequest b = build.request();
  // Feeds the first run's cleaned plan back in, which also proves that a plan the builder hands
  // out passes its own check.
  b.plan = r["plan"];
  const json done = build.run(std::move(b));
  EXPECT_NE(build.prompts[0].find(H_PLAN), std::string::npos);
  EXPECT_EQ(done["ok"], true) << done.dump();
}

TEST(BuildLoop, AFailingAuditLeavesTheResultAndIsLogged) {
  LogCapture logs("qzv.builder_claude");
  Rig rig;
  rig.answers({strategy_text(price_alert())});
  BuildDeps d = rig.deps();
  d.audit = [](const json&) -> int64_t { throw std::runtime_error("database is locked"); };
  // Calls run_build directly because rig.run() would make new callbacks and lose the failing
  // audit.
  const json r = run_task(rig.io, run_build(rig.settings, rig.request(), d));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["status"], "strategy");
  EXPECT_NE(logs.text().find("warning builder_claude: audit of a build failed"), std::string::npos) << logs.text();
  // A failing progress callback changes nothing either.
  Rig quiet;
  quiet.answers({strategy_text(price_alert())});
  BuildDeps q = quiet.deps();
  q.progress = [](const json&) { throw std::runtime_error("window gone"); };
  EXPECT_EQ(run_task(quiet.io, run_build(quiet.settings, quiet.request(), q))["ok"], true);
}

TEST(BuildLoop, ACancelDuringTheSecondCallLeavesACancelledRecord) {
  Rig rig;
  rig.answers({strategy_text(faulty()), strategy_text(price_alert())});
  std::promise<void> second;
  // Holds the second call open until the cancel arrives, so the test cancels at a known point: the
  // first answer was faulty, and its repair is under way.
  rig.during_call = [&second](int call, const process::CancelToken& token) {
    if (call != 2) return;
    second.set_value();
    // Ends early once the token is cancelled. The 20 seconds only keep a broken cancel from
    // hanging the worker forever.
    token.wait_for(std::chrono::seconds(20));
    throw ai_bridge::Cancelled();
  };
  BuildJobs jobs({.loop = rig.io.get_executor(), .pool = &rig.pool});
  json ended;
  const json started = rig.start_job(jobs);
  ASSERT_EQ(started["ok"], true);
  const std::string id = started["job"].get<std::string>();
  auto called = second.get_future();
  // The future is polled while the loop runs. A plain wait would block the thread that has to
  // drive the build to its second call.
  ASSERT_TRUE(run_until(rig.io, [&] { return called.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ((*jobs.view("trader1", id))["phase"], "repairing");
  EXPECT_EQ(jobs.cancel("trader1", id), std::optional<bool>(true));
  // Waits for the task to finish rather than for the view's state, so the audit entry is checked
  // only after the build has wound up.
  ASSERT_TRUE(run_until(rig.io, [&] { return jobs.table().jobs()[0]->task_done; }));
  ASSERT_EQ(rig.audits.size(), 1u);
  EXPECT_EQ(rig.audits[0]["ok"], false);
  EXPECT_EQ(rig.audits[0]["payload"]["error"], "cancelled");
  EXPECT_EQ(rig.audits[0]["payload"]["attempts"], 2);
  const json view = *jobs.view("trader1", id);
  EXPECT_EQ(view["state"], "cancelled");
  EXPECT_EQ(view["code"], "cancelled");
  EXPECT_TRUE(view["result"].is_null());
}

// The cancel lands while the final answer is judged in a worker (the worker still
// finishes it): the record says cancelled, never the verdict.
TEST(BuildLoop, ACancelWhileTheFinalAnswerIsJudgedLeavesACancelledRecord) {
  Rig rig;
  rig.answers({strategy_text(price_alert())});
  BuildJobs jobs({.loop = rig.io.get_executor(), .pool = &rig.pool});
  std::string id;
  // The answer comes back; the window's cancel reaches the loop right after it.
  rig.during_call = [&](int, const process::CancelToken&) {
    // Posted to the loop instead of called here, so the registry and id are used on the loop's
    // thread only. The handler can't run before run_until below drives the loop, and by then id is
    // set.
    boost::asio::post(rig.io, [&] { jobs.cancel("trader1", id); });
  };
  const json started = rig.start_job(jobs);
  ASSERT_EQ(started["ok"], true);
  id = started["job"].get<std::string>();
  ASSERT_TRUE(run_until(rig.io, [&] { return jobs.table().jobs()[0]->task_done; }));
  ASSERT_EQ(rig.audits.size(), 1u);
  EXPECT_EQ(rig.audits[0]["ok"], false);
  EXPECT_EQ(rig.audits[0]["payload"]["error"], "cancelled");
  // The answer would have passed as "strategy"; the empty status shows that its verdict didn't
  // reach the record.
  EXPECT_EQ(rig.audits[0]["payload"]["status"], "");
  EXPECT_EQ((*jobs.view("trader1", id))["state"], "cancelled");
}

TEST(BuildLoop, AnUnexpectedFailureLeavesAFailedRecordAndGoesOn) {
  Rig rig;
  // Not one of the failures the loop turns into a result: the exception must reach the audit entry
  // and then the registry as well.
  rig.during_call = [](int, const process::CancelToken&) { throw std::out_of_range("bad index"); };
  BuildJobs jobs({.loop = rig.io.get_executor(), .pool = &rig.pool});
  const json started =
      jobs.start("trader1", BuildJobs::Work([&rig](BuildJobs::Progress progress) {
                   BuildDeps d = rig.deps();
                   d.progress = std::move(progress);
                   return run_build(rig.settings, rig.request(), std::move(d));
                 }));
  const std::string id = started["job"].get<std::string>();
  // The job passes through "queued" and "running"; anything else is a final state.
  ASSERT_TRUE(run_until(rig.io, [&] { return (*jobs.view("trader1", id))["state"] != "running" &&
                                             (*jobs.view("trader1", id))["state"] != "queued"; }));
  const json view = *jobs.view("trader1", id);
  EXPECT_EQ(view["state"], "error");
  // Only the kind of exception is shown. Its message, "bad index", appears neither in the job's
  // error nor in the audit entry.
  EXPECT_EQ(view["error"], "the build failed (out_of_range)");
  ASSERT_EQ(rig.audits.size(), 1u);
  EXPECT_EQ(rig.audits[0]["payload"]["error"], "failed (out_of_range)");
}

// Tests the collecting step alone, with pictures given as a list matched by position or as a map
// looked up by id.
TEST(BuildLoop, CollectingPictures) {
  const std::vector<std::string> ids = {std::string(24, 'a'), std::string(24, 'b')};
  // A list of the same length goes in order; of another length every picture is missing.
  Collected c = _collect_images(ids, std::vector<std::optional<Image>>{Image{PNG, ""}, Image{PNG, "image/png"}});
  EXPECT_EQ(c.code, "");
  ASSERT_EQ(c.images.size(), 2u);
  // The first picture came without a type and got it from its signature.
  EXPECT_EQ(c.images[0].mime, "image/png");
  c = _collect_images(ids, std::vector<std::optional<Image>>{Image{PNG, ""}});
  EXPECT_EQ(c.text, "Picture 1 is no longer available - attach it again.");
  // With matching lengths an empty slot names its own position, here picture 2.
  c = _collect_images(ids, std::vector<std::optional<Image>>{Image{PNG, ""}, std::nullopt});
  EXPECT_EQ(c.text, "Picture 2 is no longer available - attach it again.");
  EXPECT_TRUE(_collect_images({}, std::map<std::string, Image>{}).images.empty());
  // Exactly 4 MiB and 6 MiB together pass.
  std::string four = PNG;
  // Exactly 4194304 bytes, the largest single picture allowed; the limit itself still passes.
  four.resize(4 * MIB, 'x');
  std::string two = PNG;
  two.resize(2 * MIB, 'x');
  c = _collect_images(ids, std::vector<std::optional<Image>>{Image{four, ""}, Image{two, ""}});
  EXPECT_EQ(c.code, "");
  // One byte more makes 6291457 together. Each picture is still within its own limit, so the
  // refusal comes from the sum.
  two += 'x';
  c = _collect_images(ids, std::vector<std::optional<Image>>{Image{four, ""}, Image{two, ""}});
  EXPECT_EQ(c.text, "The pictures of one message may hold at most 6 MB together.");
}

}  // namespace
}  // namespace qzv::builder_claude
