// The check of an AI Creator answer and the verdict that ends a run or asks for a
// repair.
#include <gtest/gtest.h>

#include <thread>

#include "builder/creator/builder_claude.hpp"
#include "builder/creator/builder_claude_fixtures.hpp"
#include "core/config.hpp"

namespace qzv::builder_claude {
namespace {

using namespace testing;

// Takes the strategy by value, so the caller's fixture stays unchanged and can be used for further
// cases.
json with_nodes(json s, std::initializer_list<json> nodes, std::initializer_list<json> links = {}) {
  for (const auto& n : nodes) s["nodes"].push_back(n);
  for (const auto& l : links) s["links"].push_back(l);
  return s;
}

json strategy_answer(const json& s, const std::string& expl = "Rings above 21000.") {
  return answer("", {{"status", "strategy"}, {"explanation", expl}, {"strategy", s}});
}

bool has(const std::vector<std::string>& v, const std::string& code) {
  return std::find(v.begin(), v.end(), code) != v.end();
}

// The dry run evaluates at now_ms; a fixed value keeps the wall clock out of the results.
CheckOptions fixed_clock() {
  CheckOptions o;
  o.now_ms = 1765000000000;
  return o;
}

// Runs check_strategy over strategies that each break one rule, then calls alert_reachable,
// _locked_ids and _follow_up directly, so that a failure shows whether the helper or its use in
// the check is at fault.
TEST(Check, Strategies) {
  const json rights = full_rights();
  const CheckOptions opts = fixed_clock();

  // The passing strategy: no problems, counts, no id or armed flag.
  const json ok = check_strategy(price_alert(), rights, opts);
  EXPECT_EQ(ok["errors"], 0) << ok["problems"].dump();
  // price, cmp and alert make 3 nodes, l1 and l2 the 2 links.
  EXPECT_EQ(ok["stats"], (json{{"nodes", 3}, {"links", 2}, {"alerts", 1}, {"errors", 0}, {"warnings", 0}}));
  EXPECT_FALSE(ok["strategy"].contains("id"));
  EXPECT_FALSE(ok["strategy"].contains("armed"));
  EXPECT_EQ(ok["unknownTypes"], json::array());

  // Not an object.
  const json none = check_strategy("x", rights, opts);
  // A string is not an object, so the check stops before normalising and returns the fixed failure
  // result, with its one error counted.
  EXPECT_TRUE(none["strategy"].is_null());
  EXPECT_EQ(codes(none["problems"]), std::vector<std::string>{"no_json"});
  EXPECT_EQ(none["problems"][0]["message"], std::string(NO_JSON_TEXT));
  EXPECT_EQ(none["stats"], (json{{"nodes", 0}, {"links", 0}, {"alerts", 0}, {"errors", 1}, {"warnings", 0}}));

  // An invented type wired into the alert: no follow-ups of its dropped links.
  json ichimoku = strategy(json::array({node("ichi", " Ichimoku "), node("alert", "alert")}),
                           json::array({link("l1", "ichi", "bull", "alert", "when")}));
  const json unknown = check_strategy(ichimoku, rights, opts);
  // The type was written with spaces around it and is reported trimmed, with the id of its node.
  EXPECT_EQ(unknown["unknownTypes"], (json::array({{{"node", "ichi"}, {"type", "Ichimoku"}}})));
  const auto uc = codes(unknown["problems"]);
  EXPECT_TRUE(has(uc, "unknown_type"));
  // l1 starts at the dropped node. The complaint about the link and the one about the unfed When
  // input are both filtered out, and the search for a reachable alert is skipped while a type is
  // unknown.
  EXPECT_FALSE(has(uc, "bad_link"));
  EXPECT_FALSE(has(uc, "missing_input"));
  EXPECT_FALSE(has(uc, "no_alert"));

  // A retired type is dropped as unknown, never accepted.
  const json retired = check_strategy(with_nodes(price_alert(), {node("r", "research")}), rights, opts);
  EXPECT_EQ(retired["unknownTypes"], (json::array({{{"node", "r"}, {"type", "research"}}})));
  // The strategy went in with four nodes; the retired one is dropped by the validation, and price,
  // cmp and alert remain.
  EXPECT_EQ(retired["stats"]["nodes"], 3);

  // An alert fed only by a locked node cannot ring.
  const json no_dom = {{"dom", false}};
  // pulse is the sole source of the alert's "when" and has no inputs of its own, so once it is
  // locked the backward walk has nowhere left to go.
  json pulse_only = strategy(json::array({node("pulse", "pulse"), node("alert", "alert")}),
                             json::array({link("l1", "pulse", "hot", "alert", "when")}));
  const json blocked = check_strategy(pulse_only, no_dom, opts);
  const auto bc = codes(blocked["problems"]);
  EXPECT_TRUE(has(bc, "no_alert")) << blocked["problems"].dump();
  EXPECT_TRUE(has(bc, "alert_blocked")) << blocked["problems"].dump();
  // Both codes must be errors: no_alert is created as one, while alert_blocked is raised to that
  // level by the check.
  for (const auto& p : blocked["problems"]) {
    if (p["code"] == "alert_blocked" || p["code"] == "no_alert") {
      EXPECT_EQ(p["level"], "error");
    }
    if (p["code"] == "no_alert") {
      EXPECT_EQ(p["message"], std::string(NO_ALERT_TEXT));
    }
  }
  EXPECT_FALSE(alert_reachable(blocked["strategy"], no_dom));
  // The same strategy with null rights: the locked set is empty, so pulse counts as a working
  // source.
  EXPECT_TRUE(alert_reachable(blocked["strategy"], nullptr));  // no rights, no locks
  EXPECT_EQ(_locked_ids(blocked["strategy"], no_dom), std::vector<std::string>{"pulse"});
  const json no_book = {{"book", false}};

  // An AND of a locked and an unlocked node reaches the alert.
  json mixed = strategy(json::array({node("book", "book"), node("c1", "compare", {{"b", 0.5}}), node("price", "price"),
                                     node("c2", "compare", {{"b", 1}}), node("both", "and"), node("alert", "alert")}),
                        json::array({link("l1", "book", "imbalance", "c1", "a"), link("l2", "price", "value", "c2", "a"),
                                     link("l3", "c1", "result", "both", "a"), link("l4", "c2", "result", "both", "b"),
                                     link("l5", "both", "result", "alert", "when")}));
  // The walk starts at "both", the one source of "when"; the locked book lies two links further
  // back, behind l3 and l1.
  const json reach = check_strategy(mixed, no_book, opts);
  EXPECT_TRUE(alert_reachable(reach["strategy"], no_book));
  EXPECT_FALSE(has(codes(reach["problems"]), "no_alert"));
  // alert_blocked and unknown_param are left out because the check raises them to errors whatever
  // level they had. No other problem may be an error here.
  for (const auto& p : reach["problems"])
    if (p["code"] != "alert_blocked" && p["code"] != "unknown_param") {
      EXPECT_NE(p["level"], "error") << p.dump();
    }

  // An alert with its when unwired never counts.
  EXPECT_TRUE(has(codes(check_strategy(strategy(json::array({node("alert", "alert")})), rights, opts)["problems"]),
                  "no_alert"));

  // A stray top-level key is an unknown parameter, raised to an error.
  json stray = price_alert();
  // The period stands beside "params" instead of inside it.
  stray["nodes"].push_back(json{{"id", "ma"}, {"type", "ma"}, {"period", 9}});
  const json sc = check_strategy(stray, rights, opts);
  // The flag is needed because the loop would pass without testing anything if the code did not
  // turn up.
  bool found = false;
  for (const auto& p : sc["problems"])
    if (p["code"] == "unknown_param") {
      found = true;
      EXPECT_EQ(p["level"], "error");
    }
  EXPECT_TRUE(found) << sc["problems"].dump();
  // The raised level has to reach the count as well, as _judge decides by the number of errors.
  EXPECT_GT(sc["errors"], 0);

  // The follow-up rule on its own.
  Dropped d;
  // Filled by hand as if link l3 into the alert's When input had been dropped, so the rule is
  // tested without the validation.
  d.links = {"l3"};
  d.labels["alert"] = {"When"};
  EXPECT_TRUE(_follow_up(builder::_problem("error", "bad_link", "x", nullptr, "l3"), d));
  // l4 was not dropped, so its problem is genuine and has to stay.
  EXPECT_FALSE(_follow_up(builder::_problem("error", "bad_link", "x", nullptr, "l4"), d));
  EXPECT_TRUE(_follow_up(builder::_problem("error", "missing_input", "Input When of 'Alert' is not connected.", "alert"), d));
  // The message names no input; the dropped link into this node is enough to match it.
  EXPECT_TRUE(_follow_up(builder::_problem("error", "missing_input", "'AND' needs at least 2 wired inputs.", "alert"), d));
  // Same node but another input: Text did not lose a link, so this stays a problem of its own.
  EXPECT_FALSE(_follow_up(builder::_problem("error", "missing_input", "Input Text of 'Alert' is not connected.", "alert"), d));
  // The message matches, but node x has no dropped link; the node is looked up before the text.
  EXPECT_FALSE(_follow_up(builder::_problem("error", "missing_input", "Input When of 'Alert' is not connected.", "x"), d));
}

// A table of answers, each judged without a plan, followed by the cases that do need one and by
// the length limit of the dropped-partial reply.
TEST(Judge, Verdicts) {
  const json rights = full_rights();
  const CheckOptions opts = fixed_clock();
  const json good = price_alert();
  // The alert of the fixture keeps its link, so the fault lies in the added node and not in the
  // lack of an alert that can ring.
  const json faulty = with_nodes(price_alert(), {node("a2", "alert")});  // an alert without its when
  const json ichimoku = strategy(json::array({node("ichi", "Ichimoku"), node("alert", "alert")}),
                                 json::array({link("l1", "ichi", "bull", "alert", "when")}));
  // Names rsi, which price_alert does not contain; the deviation case further down depends on
  // that.
  const json plan = clean_plan({{"blocks", {"price", "compare", "rsi", "alert"}}}, rights);
  // Spelled out in full rather than built from the constants, so a change to the wording or to the
  // list of statuses fails here.
  const std::string wrong_build = "Answer with exactly ONE JSON object whose status is one of: strategy, gap or refused.";
  const std::string wrong_plan = "Answer with exactly ONE JSON object whose status is one of: plan, gap or refused.";
  // "text" is the raw answer as the model would send it, and "more" holds the checks that apply to
  // one row alone.
  struct Row {
    const char* name;
    std::string text;
    std::string step;
    bool final;
    std::string status;
    std::vector<std::string> codes;  // of the problems, in order; empty: not checked
    std::function<void(const json&)> more;
  };
  const std::vector<Row> rows = {
      {"a strategy that passes", strategy_answer(good), "build", true, "strategy", {},
       [&](const json& v) {
         EXPECT_EQ(v["strategy"], v["checked"]);
         EXPECT_EQ(v["reply"], "Rings above 21000.");
         EXPECT_EQ(v["errors"], 0);
       }},
      {"an invented type is a final gap", strategy_answer(ichimoku), "build", true, "gap", {"unknown_type"},
       [&](const json& v) {
         // "nearest" is expected as an empty array, not as a missing key.
         EXPECT_EQ(v["missing"], (json::array({{{"what", "Ichimoku"},
                                                {"why", "Claude wanted to use the block 'Ichimoku' - QZV has no such block."},
                                                {"nearest", json::array()}}})));
         EXPECT_TRUE(v["strategy"].is_null());
       }},
      {"a faulty strategy goes to a repair", strategy_answer(faulty), "build", false, "", {},
       [&](const json& v) {
         // A failed strategy is found under "checked" but not under "strategy", so it cannot be
         // mistaken for an accepted one.
         EXPECT_GT(v["errors"], 0);
         EXPECT_TRUE(v["strategy"].is_null());
         EXPECT_FALSE(v["checked"].is_null());
       }},
      {"status plan in the build step", answer("", {{"status", "plan"}, {"blocks", {"rsi"}}}), "build", false, "",
       {"wrong_status"}, [&](const json& v) { EXPECT_EQ(v["problems"][0]["message"], wrong_build); }},
      {"status strategy in the plan step", strategy_answer(good), "plan", false, "", {"wrong_status"},
       [&](const json& v) { EXPECT_EQ(v["problems"][0]["message"], wrong_plan); }},
      {"no object at all", "I would use an RSI.", "build", false, "", {"no_json"},
       [&](const json& v) {
         // One problem, two readers: the verdict keeps the text meant for the model, and
         // _for_operator replaces it by code with the one shown to the user.
         EXPECT_EQ(v["problems"][0]["message"], std::string(NO_JSON_TEXT));
         EXPECT_EQ(_for_operator(v["problems"])[0]["message"],
                   "Claude answered without a strategy - press Try again or describe the strategy in other words.");
         EXPECT_EQ(v["stats"]["errors"], 1);
         // With no object to take an explanation from, the prose itself becomes the reply.
         EXPECT_EQ(v["reply"], "I would use an RSI.");
       }},
      {"no object in the plan step", "hm", "plan", false, "", {"no_json"},
       [&](const json& v) { EXPECT_EQ(v["problems"][0]["message"], wrong_plan); }},
      {"a refusal ends the run", answer("", {{"status", "refused"}, {"explanation", "No orders."}, {"strategy", good}}),
       "build", true, "refused", {}, [&](const json& v) { EXPECT_EQ(v["reply"], "No orders."); }},
      {"a plan", answer("", {{"status", "plan"}, {"summary", "Price over 21000."}, {"blocks", {"price", "alert"}}, {"assumptions", {"NQ"}}}),
       "plan", true, "plan", {},
       [&](const json& v) {
         EXPECT_EQ(v["plan"]["blocks"].size(), 2u);
         EXPECT_EQ(v["assumptions"], json{"NQ"});
         // The answer has no explanation, so the plan's summary takes its place.
         EXPECT_EQ(v["reply"], "Price over 21000.");
       }},
      {"a plan with one invented block is a gap naming only it",
       answer("", {{"status", "plan"}, {"blocks", {"price", "Ichimoku", "alert"}}}), "plan", true, "gap", {},
       [&](const json& v) {
         ASSERT_EQ(v["missing"].size(), 1u);
         EXPECT_EQ(v["missing"][0]["what"], "Ichimoku");
         EXPECT_TRUE(v["plan"].is_null());
       }},
      {"a plan whose blocks are all malformed", answer("", {{"status", "plan"}, {"blocks", {5, {{"type", 1}}}}}), "plan",
       false, "", {"wrong_status"},
       [&](const json& v) { EXPECT_EQ(v["problems"][0]["message"], wrong_plan + " " + std::string(PLAN_EMPTY_TEXT)); }},
      {"a gap in the plan step ignores its partial",
       answer("", {{"status", "gap"}, {"missing", {"Telegram"}}, {"partial", good}}), "plan", true, "gap", {},
       [&](const json& v) {
         // The partial is the passing strategy, so a null here shows that the plan step ignored it
         // and not that it failed the check.
         EXPECT_TRUE(v["strategy"].is_null());
         EXPECT_EQ(v["partial"], false);
         EXPECT_EQ(v["missing"][0]["what"], "Telegram");
       }},
      {"a gap with a good partial", answer("", {{"status", "gap"}, {"missing", {"Telegram"}}, {"partial", good}}),
       "build", true, "gap", {},
       [&](const json& v) {
         EXPECT_EQ(v["partial"], true);
         EXPECT_FALSE(v["strategy"].is_null());
       }},
      {"a gap with a faulty partial asks for its repair",
       answer("", {{"status", "gap"}, {"explanation", "No Telegram."}, {"missing", {"Telegram"}}, {"partial", faulty}}),
       "build", false, "", {},
       [&](const json& v) {
         // The gap itself is stored for after the repair; what goes back to the model is the
         // faulty partial.
         EXPECT_EQ(v["repair_partial"], true);
         EXPECT_EQ(v["gap"]["reply"], "No Telegram.");
         EXPECT_EQ(v["gap"]["missing"][0]["what"], "Telegram");
         EXPECT_TRUE(v["strategy"].is_null());
       }},
      {"a gap whose partial uses an invented type drops the partial",
       answer("", {{"status", "gap"}, {"explanation", "No Telegram."}, {"missing", {"Telegram"}}, {"partial", ichimoku}}),
       "build", true, "gap", {},
       [&](const json& v) {
         // The reply keeps its text and gains the note, joined by the one space the note starts
         // with.
         EXPECT_EQ(v["reply"], "No Telegram. (The partial solution did not pass the check and was dropped.)");
         ASSERT_EQ(v["missing"].size(), 2u);
         // The item the answer named comes first, the type found by the check is added behind it.
         EXPECT_EQ(v["missing"][1]["what"], "Ichimoku");
         EXPECT_TRUE(v["strategy"].is_null());
       }},
  };
  // The plan is null here, so no row can pick up a deviation warning.
  for (const Row& r : rows) {
    const json v = _judge(r.text, r.step, nullptr, rights, opts);
    EXPECT_EQ(v["final"], r.final) << r.name << ": " << v["problems"].dump();
    EXPECT_EQ(v["status"], r.status) << r.name;
    if (!r.codes.empty()) {
      EXPECT_EQ(codes(v["problems"]), r.codes) << r.name;
    }
    if (r.more) r.more(v);
  }

  // A strategy that deviates from the confirmed plan is accepted with warnings.
  const json dev = _judge(strategy_answer(good), "build", plan, rights, opts);
  // Final although a problem is listed: a deviation is a warning, the error count stays 0 and the
  // strategy is accepted.
  EXPECT_EQ(dev["final"], true);
  EXPECT_EQ(dev["status"], "strategy");
  EXPECT_EQ(codes(dev["problems"]), std::vector<std::string>{"plan_missing"});
  EXPECT_EQ(dev["stats"]["warnings"], 1);
  const json extra = _judge(strategy_answer(with_nodes(good, {node("r", "rsi")})), "build",
                            clean_plan({{"blocks", {"price", "compare", "alert"}}}, rights), rights, opts);
  // The reverse case: the strategy has an rsi node that the plan does not name. The exact list
  // also shows that leaving this node unwired raises nothing else.
  EXPECT_EQ(codes(extra["problems"]), std::vector<std::string>{"plan_extra"});
  EXPECT_EQ(extra["problems"][0]["node"], "r");

  // The dropped-partial note keeps the reply within 600 characters.
  const std::string reply600(600, 'r');
  const std::string dropped = _dropped_reply(reply600);
  // The reply already fills the limit, so it is cut by the length of the note. Bytes can be
  // compared here because the text is plain ASCII.
  EXPECT_EQ(dropped.size(), 600u);
  EXPECT_EQ(dropped.substr(600 - PARTIAL_DROPPED.size()), std::string(PARTIAL_DROPPED));
  // Nothing stands before the note, so its leading space is stripped.
  EXPECT_EQ(_dropped_reply(""), "(The partial solution did not pass the check and was dropped.)");
}

// Takes one prompt and one verdict on a single thread as the reference, then repeats both three
// times on four threads. State shared between calls that leaked into a result would show up as a
// different string.
TEST(Concurrency, SystemPromptAndJudgeOnFourThreads) {
  config::Settings settings;
  const PromptScope scope = station_scope(settings, full_rights());
  const CheckOptions opts = fixed_clock();
  json big = price_alert();
  const std::string text = strategy_answer(big);
  const std::string prompt = build_system_prompt(scope);
  const std::string verdict = _judge(text, "build", nullptr, full_rights(), opts).dump();
  // Sized before the threads start: each one writes its own slot, and the vectors must not
  // reallocate meanwhile.
  std::vector<std::string> prompts(4), verdicts(4);
  std::vector<std::thread> threads;
  // The threads take t by value, since the counter moves on while they run; the rest is captured
  // by reference and outlives them thanks to the join.
  for (size_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        prompts[t] = build_system_prompt(scope);
        verdicts[t] = _judge(text, "build", nullptr, full_rights(), opts).dump();
      }
    });
  // The results may be read only after every thread has been joined; the comparisons therefore run
  // on the main thread.
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < 4; ++t) {
    EXPECT_EQ(prompts[t], prompt);
    EXPECT_EQ(verdicts[t], verdict);
  }
}

}  // namespace
}  // namespace qzv::builder_claude
