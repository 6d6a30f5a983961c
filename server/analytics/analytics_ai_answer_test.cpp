/*
 * Checks the two steps of reading a model's reply: finding and decoding a JSON object in free text
 * (parse_answer, _span_end, raw_decode), and turning such an object into checked levels, zones and
 * scenarios (validate_markings). The mark tests start from answers that are already parsed, so the
 * two steps are tested apart. Expected output is written as exact text, including the order of
 * keys and problems, so a reworded problem or a moved field fails a test. The rule table uses
 * small packets with round numbers, while the first test takes a full packet from the fixtures at
 * their fixed clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "analytics/analytics_ai.hpp"
#include "analytics/analytics_ai_fixtures.hpp"
#include "platform/json_out.hpp"

namespace qzv::analytics_ai {
namespace {

// ---------------------------------------------------------------------------
// Marks against the NQ-8 packet

TEST(AiMarks, AnswerAgainstTheEightDayPacket) {
  const json packet = build_context(fixtures::nq8_answer(), nullptr, nullptr, nullptr, "1d", fixtures::NOW_MS);
  // Good and bad marks are mixed on purpose. With a tick of 0.25 the price 21030.13 becomes
  // 21030.25, which leaves 21030.5 only one tick away and so a duplicate. Zone 1 is 15.00 wide
  // against a limit of 2 x 7.25 = 14.50, and the long scenario fails because its invalidation
  // equals its trigger.
  const json answer = json::parse(R"({
    "bias": "Bullish", "confidence": 75, "summary": "Above value.", "analysis": "Regime & context\n\nbody",
    "levels": [{"price": 21030.13, "kind": "sup", "label": "A", "why": "PDC", "source": "levels PDC"},
               {"price": 21030.5, "kind": "resistance"},
               {"price": 21050, "kind": "magnet", "label": "X"},
               {"price": "21,040.75", "kind": "pivot"}],
    "zones": [{"low": 21020, "high": 21035, "kind": "demand"},
              {"low": 21025, "high": 21028, "kind": "poc"},
              {"low": 21026, "high": 21030, "kind": "balance", "label": "Value"}],
    "scenarios": [{"side": "long", "trigger": 21035, "target": 21040, "invalidation": 21035},
                  {"side": "short", "trigger": 21030, "target": 21026, "invalidation": 21034, "note": "fade"}]})");
  const json m = validate_markings(answer, packet);
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  // The order is part of the expectation, and it is not alphabetical, so the json type has to keep
  // keys as they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"valid", "problems", "marks", "bias", "confidence", "summary", "analysis"}));
  // One problem of any kind makes the whole answer invalid, yet the marks that passed are still
  // returned below. Even the confidence that could be read as a percentage counts as a problem.
  EXPECT_EQ(m["valid"], false);
  EXPECT_EQ(m["bias"], "long");
  EXPECT_EQ(m["confidence"], 0.75);
  EXPECT_EQ(m["summary"], "Above value.");
  EXPECT_EQ(m["analysis"], "Regime & context\n\nbody");
  EXPECT_EQ(m["problems"],
            json::parse(R"x([
    "confidence 75 read as a percentage",
    "level 2: 21030.50 duplicates a level within 2 ticks",
    "level 'X': price 21050.00 is outside the allowed range 20999.00-21045.75",
    "zone 1: width 15.00 exceeds 2x the median day range (7.25)",
    "zone 2: kind 'poc' is not one of demand, supply, balance, target",
    "long scenario: needs invalidation < trigger < target, got trigger 21035.00 target 21040.00 invalidation 21035.00"
  ])x"));
  // Ids count accepted marks only, so the fourth level of the answer becomes ai-l2 and the third
  // zone ai-z1. A level without a label takes its kind as the label, and absent texts come out as
  // empty strings.
  EXPECT_EQ(json_out::compact(m["marks"]),
            R"({"levels":[{"id":"ai-l1","price":21030.25,"kind":"support","label":"A","why":"PDC","source":"levels PDC"},)"
            R"({"id":"ai-l2","price":21040.75,"kind":"pivot","label":"pivot","why":"","source":""}],)"
            R"("zones":[{"id":"ai-z1","low":21026.0,"high":21030.0,"kind":"balance","label":"Value","why":""}],)"
            R"("scenarios":[{"id":"ai-s1","side":"short","trigger":21030.0,"target":21026.0,"invalidation":21034.0,"note":"fade"}]})");
}

// ---------------------------------------------------------------------------
// The rules of the check, one table over a small packet.

const json SMALL = json::parse(R"({"tick":0.25,"decimals":2,"bounds":[90,110],"derived":{"medRange":4}})");

// One row of the rule table. The problems must match in full and in order; an empty list also
// means that the answer is expected to be valid. The optional check looks at the marks themselves.
struct MarkCase {
  const char* name;
  json packet;
  std::string answer;
  std::vector<std::string> problems;
  std::function<void(const json&)> check = {};
};

TEST(AiMarks, Rules) {
  const std::vector<MarkCase> cases = {
      {"two ticks apart are two levels, one tick apart one",
       SMALL,
       R"({"bias":"short","confidence":0.5,"levels":[{"price":100,"kind":"support"},{"price":100.25,"kind":"support"},
          {"price":100.5,"kind":"support"}]})",
       {"level 2: 100.25 duplicates a level within 2 ticks"},
       [](const json& m) {
         // The size is asserted, not just expected, because the next lines index the second level.
         ASSERT_EQ(m["marks"]["levels"].size(), 2u);
         EXPECT_EQ(m["marks"]["levels"][1]["id"], "ai-l2");  // no gap after the refused one
         // 100.5 is one tick from the refused 100.25 but two from the accepted 100, so only
         // accepted levels count in the duplicate test.
         EXPECT_EQ(m["marks"]["levels"][1]["price"], 100.5);
       }},
      {"level kind synonyms; no synonyms for zones",
       SMALL,
       R"({"bias":" NEUTRAL ","confidence":"0.456","levels":[{"price":95,"kind":"poc"},{"price":97,"kind":"HVN"},
          {"price":99,"kind":"target"},{"price":101,"kind":"Res"},{"price":103,"kind":"wall"}],
          "zones":[{"low":95,"high":96,"kind":"poc"},{"low":97,"high":98,"kind":"Target"}]})",
       {"level 5: kind 'wall' is not one of support, resistance, magnet, pivot",
        "zone 1: kind 'poc' is not one of demand, supply, balance, target"},
       [](const json& m) {
         EXPECT_EQ(m["bias"], "neutral");
         // A confidence given as text is read as a number and rounded to two decimals: "0.456"
         // gives 0.46.
         EXPECT_EQ(m["confidence"], 0.46);
         std::vector<std::string> kinds;
         for (const json& l : m["marks"]["levels"]) kinds.push_back(l["kind"]);
         // The fifth kind, 'wall', has no synonym and its level is dropped. The other four show
         // poc and target both ending as magnet, and upper case being folded.
         EXPECT_EQ(kinds, (std::vector<std::string>{"magnet", "support", "magnet", "resistance"}));
         // Index 0 is the second zone of the answer, since the first was refused for its kind.
         EXPECT_EQ(m["marks"]["zones"][0]["kind"], "target");
       }},
      {"eleven levels: only the first ten are read",
       SMALL,
       [] {
         // Prices run from 91 to 101, one point apart and inside the bounds, so the cut to ten is
         // the only problem this answer can raise.
         json a = {{"bias", "long"}, {"confidence", 0.3}, {"levels", json::array()}};
         for (int i = 0; i < 11; ++i) a["levels"].push_back({{"price", 91 + i}, {"kind", "pivot"}});
         return a.dump();
       }(),
       {"11 levels, kept the first 10"},
       [](const json& m) { EXPECT_EQ(m["marks"]["levels"].size(), 10u); }},
      {"confidence out of range, bias unknown, texts shown as literals",
       SMALL,
       R"({"bias":"it's","confidence":150})",
       {"bias \"it's\" is not long, short or neutral", "confidence '150' is not a number between 0 and 1"},
       [](const json& m) {
         // Unlike 75 in the first test, 150 is too large even as a percentage, so no value is
         // kept.
         EXPECT_TRUE(m["confidence"].is_null());
         // An unknown bias stays empty and is not turned into "neutral", which would look like an
         // opinion the model gave.
         EXPECT_EQ(m["bias"], "");
       }},
      {"a missing bias and confidence; a no-break space written as an escape",
       SMALL,
       "{\"summary\":\"s\",\"levels\":[{\"price\":\"x\\u00a0y\",\"kind\":\"pivot\"}]}",
       {"bias '' is not long, short or neutral", "confidence '' is not a number between 0 and 1",
        "level 1: price 'x\\xa0y' is not a number"}},
      {"without bounds or meta, last 100 allows 92 to 108",
       json::parse(R"({"last":100})"),
       R"({"bias":"long","confidence":1,"levels":[{"price":92,"kind":"pivot"},{"price":108,"kind":"pivot"},
          {"price":91.99,"kind":"pivot"},{"price":108.01,"kind":"pivot"}]})",
       {"level 3: price 91.99 is outside the allowed range 92.00-108.00",
        "level 4: price 108.01 is outside the allowed range 92.00-108.00"}},
      {"values come from meta when the packet lacks them",
       json::parse(R"({"_meta":{"tick":0.5,"decimals":1,"bounds":[90,110],"medRange":2}})"),
       R"({"bias":"long","confidence":0,"levels":[{"price":100.3,"kind":"pivot"}],
          "zones":[{"low":100,"high":105,"kind":"supply"}]})",
       {"zone 1: width 5.0 exceeds 2x the median day range (2.0)"},
       [](const json& m) { EXPECT_EQ(m["marks"]["levels"][0]["price"], 100.5); }},
      {"zones: both prices read, inverted, duplicate, unlimited width without a median range",
       json::parse(R"({"tick":0.25,"decimals":2,"bounds":[90,110]})"),
       R"({"bias":"long","confidence":0.5,"zones":[{"low":"a","high":"b","kind":"demand"},
          {"low":99,"high":98,"kind":"demand","label":"Inv"},{"low":91,"high":109,"kind":"balance"},
          {"low":91.25,"high":108.75,"kind":"supply"},[1,2]]})",
       {"zone 1 low: price 'a' is not a number", "zone 1 high: price 'b' is not a number",
        "zone 'Inv': low 99.00 is not below high 98.00", "zone 4 duplicates another zone", "zone 5 is not an object"},
       [](const json& m) { EXPECT_EQ(m["marks"]["zones"].size(), 1u); }},
      {"scenarios: side, order, duplicate trigger per side",
       SMALL,
       R"({"bias":"short","confidence":0.5,"scenarios":[{"side":"up","trigger":100,"target":101,"invalidation":99},
          {"side":"short","trigger":100,"target":101,"invalidation":102},
          {"side":"Long","trigger":100,"target":"abc","invalidation":"x"}],"levels":"none"})",
       {"levels is not a list", "scenario 1: side 'up' is not long or short",
        "short scenario: needs target < trigger < invalidation, got trigger 100.00 target 101.00 invalidation 102.00",
        "long scenario target: price 'abc' is not a number", "long scenario invalidation: price 'x' is not a number"}},
      {"a duplicate trigger is refused only on the same side",
       SMALL,
       R"({"bias":"short","confidence":0.5,"scenarios":[{"side":"long","trigger":100,"target":102,"invalidation":99},
          {"side":"short","trigger":100.25,"target":98,"invalidation":101},
          {"side":"long","trigger":100.25,"target":103,"invalidation":98}]})",
       {"long scenario: trigger 100.25 duplicates another one"},
       [](const json& m) {
         // The short at 100.25 stands next to the long at 100, while the second long at 100.25 is
         // one tick from the first and is refused.
         ASSERT_EQ(m["marks"]["scenarios"].size(), 2u);
         EXPECT_EQ(m["marks"]["scenarios"][1]["id"], "ai-s2");
       }},
      {"outside text of a mark is cleaned and capped",
       SMALL,
       "{\"bias\":\"long\",\"confidence\":0.5,\"levels\":[{\"price\":100,\"kind\":\"pivot\",\"label\":\"L\\u202e1 "
       "\",\"why\":\"" + std::string(300, 'w') + "\",\"source\":\"a\\u0000b\"}]}",
       {},
       [](const json& m) {
         const json& l = m["marks"]["levels"][0];
         // Both the direction override U+202E and the trailing space are gone.
         EXPECT_EQ(l["label"], "L1");
         // The 300 characters sent are cut to the cap without a problem being reported.
         EXPECT_EQ(l["why"].get<std::string>().size(), WHY_MAX);
         EXPECT_EQ(l["source"], "ab");
         // Cleaning and capping are silent, so they do not cost the answer its validity.
         EXPECT_EQ(m["valid"], true);
       }},
  };
  for (const MarkCase& c : cases) {
    // Names the row in each failure message, as all rows share the same expectations.
    SCOPED_TRACE(c.name);
    const json m = validate_markings(json::parse(c.answer), c.packet);
    EXPECT_EQ(m["problems"], json(c.problems));
    // Ties the flag to the list: valid is true exactly when there are no problems.
    EXPECT_EQ(m["valid"], c.problems.empty());
    if (c.check) c.check(m);
  }
}

// Text, null and a list all give the complete result shape, with empty lists and a null
// confidence, so a reader needs no separate path for an unusable answer.
TEST(AiMarks, NoObjectGivesTheEmptyResult) {
  for (const json& a : {json("text"), json(nullptr), json::array({1})}) {
    const json m = validate_markings(a, SMALL);
    EXPECT_EQ(json_out::compact(m),
              R"({"valid":false,"problems":["the answer holds no JSON object"],)"
              R"("marks":{"levels":[],"zones":[],"scenarios":[]},"bias":"","confidence":null,"summary":"","analysis":""})");
  }
}

// ---------------------------------------------------------------------------
// Answer search

std::string broken(int n) {
  // Each copy is a closed pair of braces that lacks a value, so dropping the trailing comma does
  // not mend it. It still uses up one repair attempt in the search.
  std::string s;
  for (int i = 0; i < n; ++i) s += " {\"x\": ,}";
  return s;
}

// The rows fix which object wins and where the search gives up. The last fitting object is taken,
// an envelope is opened, and at most 50 candidates are tried for repair: with 49 broken ones
// behind it the answer is the 50th and is found, with 50 it is the 51st and is not.
TEST(AiAnswer, SearchTable) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> want;  // compact form of the object found
  };
  // Has a trailing comma in the list and another in the object, so one repair must remove both.
  const std::string repaired = R"({"bias":"long","levels":[1,],})";
  // The two length rows sit on either side of the limit: the object has 15 characters, so 199985
  // spaces make exactly 200000 and keep it whole, while 200000 spaces push it out of the searched
  // part.
  const std::vector<Row> rows = {
      {"empty", "", std::nullopt},
      {"a first and a final object give the final",
       R"(Draft: {"bias":"long","summary":"a"} Final: {"bias":"short","summary":"b"})",
       R"({"bias":"short","summary":"b"})"},
      {"an envelope gives the inner object", R"({"answer": {"bias":"long","levels":[]}})",
       R"({"bias":"long","levels":[]})"},
      {"levels and zones count", R"(x {"levels":[],"zones":[]} y)", R"({"levels":[],"zones":[]})"},
      {"levels alone do not", R"({"levels":[{"price":1}]})", std::nullopt},
      {"a brace in prose before the answer", R"(I think { this } holds. {"confidence":0.2,"scenarios":[]})",
       R"({"confidence":0.2,"scenarios":[]})"},
      {"a trailing comma is repaired", "```json\n{\"bias\":\"long\",\"levels\":[{\"price\":1,},\n],}\n```",
       R"({"bias":"long","levels":[{"price":1}]})"},
      {"fifty broken braces after it still leave a repair", repaired + broken(49), R"({"bias":"long","levels":[1]})"},
      {"the 51st broken brace is not repaired", repaired + broken(50), std::nullopt},
      {"control characters inside a string", "{\"summary\":\"line1\nline2\tend\x01\"}",
       "{\"summary\":\"line1\\nline2\\tend\\u0001\"}"},
      {"byte-order marks in front", "\xEF\xBB\xBF\xEF\xBB\xBF{\"bias\":\"long\"}", R"({"bias":"long"})"},
      {"only the last 200000 characters are searched", R"({"bias":"long"})" + std::string(200000, ' '),
       std::nullopt},
      {"an answer inside the last 200000 characters", R"({"bias":"long"})" + std::string(199985, ' '),
       R"({"bias":"long"})"},
      {"nesting too deep is skipped, the search goes on",
       [] {
         std::string t = R"({"bias":"long"} )";
         // Opens 600 objects inside each other after a usable one, so the search meets the deep
         // nesting first and has to carry on past it.
         for (int i = 0; i < 600; ++i) t += "{\"a\":";
         return t + "1" + std::string(600, '}');
       }(),
       R"({"bias":"long"})"},
  };
  for (const Row& r : rows) {
    const auto got = parse_answer(r.text);
    if (!r.want) {
      EXPECT_FALSE(got.has_value()) << r.name << ": " << (got ? got->dump() : "");
    } else {
      // Stops the test here, since the next line dereferences the optional.
      ASSERT_TRUE(got.has_value()) << r.name;
      EXPECT_EQ(json_out::compact(*got), *r.want) << r.name;
    }
  }
}

TEST(AiAnswer, SpanEnd) {
  // The result is the index just past the closing brace: the object starts at 1 and its last brace
  // is at 18. Braces inside a string do not count, an escaped quote does not end the string, and
  // the unquoted key shows that only nesting is followed.
  EXPECT_EQ(_span_end(R"(x{"a":"}{\"}",b:{}}yz)", 1), 19);
  // The inner pair closes but the outer brace does not, which gives -1.
  EXPECT_EQ(_span_end("{ {}", 0), -1);
  EXPECT_EQ(_span_end("{}", 0), 2);
}

TEST(AiAnswer, LenientDecoderKeepsLoneSurrogatesForTheCleaning) {
  const std::string text = R"(xx {"t":"a\ud800b\ud83d\ude00c\u00e9"} tail)";
  const auto d = raw_decode(text, 3);
  ASSERT_TRUE(d.has_value());
  // Decoding stops at the closing brace, so text after the object is no error.
  EXPECT_EQ(d->end, text.find(" tail"));
  // The lone surrogate is kept as three bytes, while the pair joins into one character of four
  // bytes. The literals are split because a hex escape would otherwise swallow the following b or
  // c as another digit.
  EXPECT_EQ(d->value["t"].get<std::string>(), "a\xED\xA0\x80" "b\xF0\x9F\x98\x80" "c\xC3\xA9");
  EXPECT_EQ(clean_text(d->value["t"], 100), "ab\xF0\x9F\x98\x80" "c\xC3\xA9");
  // Numbers, literals, duplicate keys (the last wins) and what does not decode.
  EXPECT_EQ(json_out::compact(raw_decode(R"({"a":-1.5e2,"b":[true,false,null],"a":7,"c":12345678901234567890})")->value),
            R"({"a":7,"b":[true,false,null],"c":1.2345678901234567e+19})");
  // The decoder itself is strict: the trailing comma in "[1,]" is refused here and mended only by
  // the repair in the search.
  for (const char* bad : {"{\"a\":}", "{\"a\" 1}", "{'a':1}", "[1,]", "{\"a\":\"\\x\"}", "{\"a\":01}", "\"open"})
    EXPECT_FALSE(raw_decode(bad).has_value()) << bad;
}

// Commas are accepted only as separators of full groups of three, so "24,512.25" is read but
// "12,34" and "1234,567" are not. Exponents in text, booleans and sizes from 1e12 upwards are
// refused, with 999999999999 as the largest value tried that passes.
TEST(AiAnswer, AnswerNumbers) {
  struct Row {
    json in;
    std::optional<double> out;
  };
  const std::vector<Row> rows = {
      {"24,512.25", 24512.25}, {" 1,000 ", 1000.0},  {"-3.5", -3.5},     {"21040", 21040.0},
      {7, 7.0},                {2.5, 2.5},           {999999999999.0, 999999999999.0},
      {"24.512,25", {}},       {"1e5", {}},          {true, {}},       {1e12, {}},
      {-1e12, {}},             {"12,34", {}},        {"1234,567", {}}, {".5", {}},
      {"5.", {}},              {"1,2345", {}},       {nullptr, {}},    {"abc", {}},
      {json::array({1}), {}},  {"", {}},             {"- 5", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(_answer_number(r.in), r.out) << r.in.dump();
  // A double can hold NaN although JSON text cannot express it, so it is built directly.
  EXPECT_FALSE(_answer_number(json(std::nan(""))).has_value());
}

}  // namespace
}  // namespace qzv::analytics_ai
