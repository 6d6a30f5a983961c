// A Custom AI run: the model and effort check.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "builder/service/builder_ai.hpp"
#include "builder/service/builder_ai_run.hpp"
#include "testing/run_loop.hpp"

namespace qzv::builder_ai {
namespace {

// Pins down the text checks and the waiting behaviour of a Custom AI run. Most tests are tables: a
// row holds an input and the wanted result, and one loop feeds it to the function under test, so a
// new rule usually means a new row. The checks on arguments, answers and time limits are plain
// calls that share no state. Only the last test drives an event loop and a worker pool, and there
// the order of steps matters: hold the gate, start the run, cancel or not, release.
constexpr const char* BAD_MODEL =
    "The model name may only use letters, digits and . _ : / @ + - [ ] (at most 80 characters).";
constexpr const char* BAD_EFFORT = "The effort must be a single word of letters.";
constexpr const char* LEADING_DASH = "The model name may not start with '-'.";

// An empty result means that the arguments pass; otherwise the exact message is compared, so
// rewording one in check_model_args breaks this table.
TEST(CheckModelArgs, Table) {
  struct Case {
    json model, effort;
    std::string want;
  };
  // Rows sit on both sides of each limit: 80 characters pass and 81 fail for the model, 12 and 13
  // for the effort. Rows with two faults fix the order of the checks: model before effort, and
  // characters before the leading dash.
  const std::vector<Case> cases = {
      {nullptr, nullptr, ""},
      {"", "", ""},
      {"claude-sonnet-5-5[1m]", "high", ""},
      {"  org/model:tag@v1+x  ", " High ", ""},  // trimmed first
      {std::string(80, 'a'), std::string(12, 'x'), ""},
      {std::string(81, 'a'), "", BAD_MODEL},
      {"a&b", "", BAD_MODEL},
      {"a b", "", BAD_MODEL},
      {"modèle", "", BAD_MODEL},
      {"--x", "", LEADING_DASH},
      {"-", "", LEADING_DASH},
      {"  -x", "", LEADING_DASH},
      {"-a&b", "", BAD_MODEL},  // the characters are named before the dash
      {"gpt-5", std::string(13, 'x'), BAD_EFFORT},
      {"gpt-5", "very high", BAD_EFFORT},
      {"gpt-5", "high1", BAD_EFFORT},
      {"--x", std::string(13, 'x'), LEADING_DASH},  // the model comes first
      {5, "high", "The model name must be text."},
      {"m", true, "The effort must be text."},
      {json::array(), json::object(), "The model name must be text."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model.dump() + " / " + c.effort.dump());
    EXPECT_EQ(check_model_args(c.model, c.effort), c.want);
  }
}

}  // namespace
}  // namespace qzv::builder_ai

namespace qzv::builder_ai {
namespace {

// The draft object in the prose also has an alert, but no bias. The wanted bias, confidence and
// levels can therefore only come from the later, fenced object.
const char* const GOLDEN_ANSWER =
    "draft {\"alert\":true} \xE2\x80\xA6 ```json {\"bias\":\"Bullish\",\"confidence\":\"70 %\",\"alert\":\"yes\","
    "\"summary\":\"Above VWAP\",\"levels\":[{\"price\":21000.13,\"label\":\"A\"},{\"price\":\"21,000.3\","
    "\"label\":\"B\"},{\"price\":23000,\"label\":\"L\"},{\"price\":\"x\"}]} ```";

TEST(AiAnswer, GoldenAnswer) {
  // With a tick of 0.25, 21000.13 is 84000.52 ticks, rounds to 84001 and becomes 21000.25. The
  // text price 21,000.3 is 84001.2 ticks and lands on the same price, so B is dropped as a
  // duplicate. L is 1999.75 away, while 8% of the last price is about 1680.
  const json a = parse_ai_answer(GOLDEN_ANSWER, 0.25, 21000.25, 2);
  EXPECT_EQ(a["bias"], "long");
  EXPECT_EQ(a["confidence"], 0.7);
  EXPECT_EQ(a["alert"], true);
  EXPECT_EQ(a["summary"], "Above VWAP");
  // Comparing the serialised text checks the order of the keys and the number format along with
  // the values.
  EXPECT_EQ(json_out::compact(a["levels"]), R"([{"price":21000.25,"label":"A"}])");
  EXPECT_EQ(a["found"], true);
  EXPECT_EQ(a["valid"], false);
  EXPECT_EQ(a["problems"], json::array({"level 'B': 21000.25 duplicates another level",
                                        "level 'L': price 23000.0 is more than 8% away from the last price 21000.25",
                                        "level 4: price 'x' is not a number"}));
  // The wanted order is not alphabetical, so this also fails if the json type stops keeping
  // insertion order.
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bias", "confidence", "alert", "summary", "levels", "valid", "problems",
                                            "found"}));
}

TEST(AiAnswer, Table) {
  struct Case {
    std::string name, text;
    json tick, last;
    std::function<void(const json&)> check;
  };
  // Prices 100 to 106 all lie on the tick of 1 and within 8% of the last price 103, so the count
  // is the only thing left to complain about.
  auto levels7 = [] {
    json l = json::array();
    for (int i = 0; i < 7; ++i) l.push_back({{"price", 100 + i}, {"label", "L" + std::to_string(i)}});
    return json{{"bias", "long"}, {"confidence", 0.5}, {"alert", false}, {"summary", "s"}, {"levels", l}}.dump();
  };
  const std::vector<Case> cases = {
      {"envelope", R"({"reply": {"bias": "short", "summary": "down"}, "meta": 1})", 0.25, 100.0,
       [](const json& a) {
         EXPECT_EQ(a["bias"], "short");
         EXPECT_EQ(a["summary"], "down");
       }},
      {"enclosing answer wins", R"({"alert": false, "bias": "long", "inner": {"alert": true}})", 0.25, 100.0,
       [](const json& a) { EXPECT_EQ(a["alert"], false); }},
      {"earlier version ends the walk", R"({"alert": true, "bias": "short"} then {"alert": false, "bias": "long"})",
       0.25, 100.0,
       [](const json& a) {
         // Two complete answers stand side by side here, and the later one wins; in the row
         // before, the outer object wins over the one nested in it.
         EXPECT_EQ(a["alert"], false);
         EXPECT_EQ(a["bias"], "long");
       }},
      {"trailing comma", "{\"bias\": \"neutral\", \"confidence\": 1, \"alert\": 0,}", 0.25, 100.0,
       [](const json& a) {
         EXPECT_EQ(a["bias"], "neutral");
         EXPECT_EQ(a["confidence"], 1.0);
         // The answer holds the integer 1, but the result has to be a float whichever way the
         // number was written.
         EXPECT_TRUE(a["confidence"].is_number_float());
         EXPECT_EQ(a["alert"], false);
         EXPECT_EQ(a["valid"], true);
       }},
      {"sideways", R"({"bias": "sideways", "confidence": 70, "alert": true})", 0.25, 100.0,
       [](const json& a) {
         // An unknown bias becomes null instead of a guess, and a bare 70 is read as a percentage.
         EXPECT_TRUE(a["bias"].is_null());
         EXPECT_EQ(a["confidence"], 0.7);
         EXPECT_EQ(a["problems"], json::array({"bias 'sideways' is not long, short or neutral"}));
       }},
      {"confidence 150, alert 2", R"({"bias": "flat", "confidence": 150, "alert": 2})", 0.25, 100.0,
       [](const json& a) {
         // 150 is too large even as a percentage, and the message quotes the number as it was
         // given.
         EXPECT_EQ(a["bias"], "neutral");
         EXPECT_EQ(a["problems"],
                   json::array({"confidence 150 is not between 0 and 1", "alert '2' is not true or false"}));
       }},
      {"missing values", R"({"alert": "No", "confidence": "lots"})", 0.25, 100.0,
       [](const json& a) {
         EXPECT_EQ(a["alert"], false);
         EXPECT_EQ(a["problems"], json::array({"bias '' is not long, short or neutral",
                                               "confidence 'lots' is not a number"}));
       }},
      {"percent out of range", R"({"alert": true, "bias": "Bearish", "confidence": "101%"})", 0.25, 100.0,
       [](const json& a) {
         EXPECT_EQ(a["bias"], "short");
         EXPECT_EQ(a["problems"], json::array({"confidence 101% is not between 0 and 1"}));
       }},
      {"seven levels", levels7(), 1.0, 103.0,
       [](const json& a) {
         EXPECT_EQ(a["levels"].size(), 6u);
         EXPECT_EQ(a["problems"], json::array({"7 levels, kept the first 6"}));
         EXPECT_EQ(a["valid"], false);
       }},
      {"band with last 21000", R"({"alert": true, "bias": "long", "confidence": 1, "levels": [{"price": 23000, "label": "L"}]})",
       0.25, 21000.0,
       [](const json& a) {
         EXPECT_EQ(a["problems"],
                   json::array({"level 'L': price 23000.0 is more than 8% away from the last price 21000.0"}));
       }},
      {"snapped to the tick", R"({"alert": true, "bias": "long", "confidence": 1, "levels": [100.13, 100.12, {"price": 100.3}]})",
       0.25, 100.0,
       [](const json& a) {
         // 100.13 is 400.52 ticks and rounds up to 100.25, 100.12 is 400.48 ticks and rounds down
         // to 100.0, and 100.3 meets 100.25 again. Bare numbers are accepted as levels with an
         // empty label, and a level without a label is named by its position.
         EXPECT_EQ(json_out::compact(a["levels"]), R"([{"price":100.25,"label":""},{"price":100.0,"label":""}])");
         EXPECT_EQ(a["problems"], json::array({"level 3: 100.25 duplicates another level"}));
       }},
      {"no last price", R"({"alert": true, "bias": "long", "confidence": 1, "levels": [100.13]})", 0.25, nullptr,
       [](const json& a) {
         // The distance check needs a last price, so without one no level is kept, not even a
         // plausible one.
         EXPECT_EQ(a["levels"], json::array());
         EXPECT_EQ(a["problems"], json::array({"levels dropped: no last price to check them against"}));
       }},
      {"levels not a list", R"({"alert": true, "bias": "long", "confidence": 1, "levels": 5})", 0.25, 100.0,
       [](const json& a) { EXPECT_EQ(a["problems"], json::array({"levels is not a list"})); }},
      {"no object", "I think it goes up.", 0.25, 100.0,
       [](const json& a) {
         EXPECT_EQ(a["found"], false);
         EXPECT_EQ(a["problems"], json::array({"the answer holds no JSON object"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(parse_ai_answer(c.text, c.tick, c.last));
  }
}

TEST(AiRun, Timeout) {
  config::Settings s;
  EXPECT_EQ(s.get("ai_timeout_s"), 300);
  // The setting of 300 is cut to the cap of 180. The optional limit can only shorten that: 60 is
  // taken, 500 changes nothing, and 0 counts as no limit.
  EXPECT_EQ(run_timeout(s), 180);
  EXPECT_EQ(run_timeout(s, 60), 60);
  EXPECT_EQ(run_timeout(s, 0), 180);
  EXPECT_EQ(run_timeout(s, 500), 180);
  s.set("ai_timeout_s", 0);
  EXPECT_EQ(run_timeout(s), 180);
  s.set("ai_timeout_s", 45);
  EXPECT_EQ(run_timeout(s, 90), 45);
  // Fractions of a second are raised to one second, so a run never gets a zero limit.
  EXPECT_EQ(run_timeout(s, 0.2), 1);
}

// A run cancelled while it waits for the shared local-model gate asks nothing and
// says so (nothing was asked, so the job records nothing); one whose gate comes
// free uncancelled asks once.
TEST(AiRun, ACancelWhileWaitingForTheLocalModelGateAsksNothing) {
  namespace asio = boost::asio;
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "not cancelled");
    asio::io_context io;
    asio::thread_pool pool(1);
    auto gate = std::make_shared<job_table::LoopGate>(io.get_executor());
    // The test holds the permit itself, which forces the run to queue.
    auto permit = testing::run_task(io, gate->acquire());
    int asked = 0;
    RunOptions o;
    o.pool = &pool;
    o.gate = [gate](const asio::any_io_executor&) { return gate; };
    o.ask = [&asked](const Settings&, const AskRequest&, const process::CancelToken*) -> std::optional<AskAnswer> {
      ++asked;
      return AskAnswer{true, "{}", json::object()};
    };
    // The options are copied into the run, so this works only because copies of a token share one
    // cancel state.
    const process::CancelToken token = o.token;
    config::Settings settings;
    auto run = asio::co_spawn(io, run_custom_ai(settings, "ollama", "", "", "Bias?", json::object(), o), asio::use_future);
    // Cancelling before the run has reached the gate would test a different path, hence the wait
    // for one queued entry.
    ASSERT_TRUE(testing::run_until(io, [&] { return gate->waiting() == 1; }));
    if (cancel) token.cancel();
    // Released in both passes: the cancelled run must stay silent even though the gate is now
    // free.
    permit.release();
    // Nothing else runs the loop, so a get() on an unfinished future would block for good; the
    // loop is driven until the result is there.
    ASSERT_TRUE(testing::run_until(io, [&] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    if (cancel) {
      EXPECT_THROW(run.get(), CancelledUnasked);
      EXPECT_EQ(asked, 0);
    } else {
      EXPECT_NO_THROW(run.get());
      EXPECT_EQ(asked, 1);
    }
    pool.join();
  }
}

}  // namespace
}  // namespace qzv::builder_ai
