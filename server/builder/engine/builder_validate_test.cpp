// Normal form and validation.
#include <gtest/gtest.h>

#include "builder/engine/builder.hpp"
#include "platform/json_out.hpp"

namespace qzv::builder {
namespace {

// Checks how strategy documents are normalised, which problems are reported and in what order, and
// the lock, text and matcher helpers the validator relies on. Small builders assemble a JSON body
// with a valid market and timeframe, a test adds one oddity, and validate_strategy or _analyze
// returns the repaired document or the link verdicts together with a problem list. Table tests run
// that path once per row and compare both the stored value and the exact messages, so a surplus
// problem fails as surely as a missing one. The tests share no mutable state, so their order does
// not matter.
std::vector<std::string> codes(const json& problems) {
  std::vector<std::string> out;
  for (const auto& p : problems) out.push_back(p["code"].get<std::string>());
  return out;
}

// Keeps the messages in the order the validator reported them. Comparing the whole vector
// therefore pins count, wording and sequence at once.
std::vector<std::string> messages(const json& problems) {
  std::vector<std::string> out;
  for (const auto& p : problems) out.push_back(p["message"].get<std::string>());
  return out;
}

// The root and tf given here are valid, so a body built from this alone raises no market or
// timeframe problem. Tests with exact problem lists depend on that: changing either value to
// something invalid would add messages to nearly every expectation below.
json base(json nodes = json::array(), json links = json::array()) {
  return json{{"root", "NQ"}, {"tf", "5m"}, {"nodes", std::move(nodes)}, {"links", std::move(links)}};
}

// Leaves out label, x and y, so messages fall back to the type's own title, such as 'Math'. The
// params argument need not be an object: passing the text "oops" is how the handling of malformed
// settings is reached.
json node(const char* id, const char* type, json params = json::object()) {
  return json{{"id", id}, {"type", type}, {"params", std::move(params)}};
}

// Arguments run in the direction of flow: source node and its output port, then target node and
// its input port. They are all plain strings, so a swapped pair still compiles and only shows up
// as a port or missing node problem.
json link(const char* id, const char* from, const char* out, const char* to, const char* in) {
  return json{{"id", id}, {"from", {{"node", from}, {"port", out}}}, {"to", {{"node", to}, {"port", in}}}};
}

// Returns a reference into v.strategy, so the Validated must outlive its use. When validation
// dropped the node, the throw fails the test with the id in the text instead of letting a later
// comparison run on the wrong data.
const json& params_of(const Validated& v, const std::string& id) {
  for (const auto& n : v.strategy["nodes"])
    if (n["id"] == id) return n["params"];
  throw std::runtime_error("no node " + id);
}

TEST(Validate, BodyThatIsNotARecord) {
  // Each text is valid JSON, so parsing succeeds and it is the validator that has to cope with an
  // array, a string, null and a number.
  for (const char* text : {"[]", "\"x\"", "null", "5"}) {
    Validated v = validate_strategy(json_out::parse(text));
    // Comparing the dump rather than the fields also pins key order and number form: zoom has to
    // print as 1.0, not 1. The expected text holds every default, showing that a body that is no
    // object still yields a complete document.
    EXPECT_EQ(v.strategy.dump(),
              R"({"v":1,"id":"","name":"New strategy","root":"NQ","tf":"5m","armed":false,"share":true,"nodes":[],"links":[],"view":{"x":0,"y":0,"zoom":1.0},"notes":"","created":0,"updated":0})")
        << text;
    // Three problems arise because checking goes on after the wrong shape is noticed. The absent
    // root and tf are then judged as empty, hence the '' quoted in the timeframe message, although
    // the result carries NQ and 5m.
    ASSERT_EQ(v.problems.size(), 3u) << text;
    EXPECT_EQ(messages(v.problems), (std::vector<std::string>{"The strategy must be an object.", "Pick a market.",
                                                              "Timeframe '' is not valid."}));
    for (const auto& p : v.problems) {
      EXPECT_EQ(p["level"], "error");
      EXPECT_EQ(p["code"], "bad_value");
      // Problems about the document as a whole carry both keys with null, so a reader can look up
      // node and link without testing that they exist.
      EXPECT_TRUE(p["node"].is_null());
      EXPECT_TRUE(p["link"].is_null());
    }
  }
}

TEST(Validate, DocumentFieldsTable) {
  // One row is one change to a valid body. In the first, 59 letters plus " bc" make 62 characters;
  // the cut at 60 leaves 59 letters and a blank, and the blank is trimmed, so 59 remain. Some
  // repairs are silent, such as zoom 5 becoming 2.0, while others report, such as share 1.0, which
  // is refused although the integer 1 is accepted.
  struct Case {
    const char* what;
    // Merged over base() by top-level key only. A nested object such as view goes in whole, so a
    // row that sets just zoom also shows x and y being filled with 0.
    json patch;
    const char* key;
    json want;
    // The complete expected list, not a subset. An empty one states that the value was accepted or
    // repaired without telling the user.
    std::vector<std::string> msgs;
  } cases[] = {
      {"61 chars", {{"name", std::string(59, 'a') + " bc"}}, "name", std::string(59, 'a'), {"The name was cut to 60 characters."}},
      {"blank name", {{"name", "   "}}, "name", "New strategy", {}},
      {"name line break", {{"name", "a\nb"}}, "name", "a b", {}},
      {"name lone surrogate", json_out::parse_keep_surrogates(R"({"name":"a\ud800b"})"), "name", "ab", {}},
      {"root es", {{"root", " es "}}, "root", "ES", {}},
      {"root nq-1", {{"root", "nq-1"}}, "root", "NQ1", {"Unknown market 'NQ1'."}},
      {"root empty", {{"root", ""}}, "root", "NQ", {"Pick a market."}},
      {"tf 5M", {{"tf", "5M"}}, "tf", "5m", {}},
      {"tf 300s", {{"tf", "300s"}}, "tf", "5m", {}},
      {"tf 90m", {{"tf", "90m"}}, "tf", "90m", {}},
      {"tf number", {{"tf", 5}}, "tf", "5m", {"Timeframe '5' is not valid."}},
      {"tf long", {{"tf", std::string(30, 'x')}}, "tf", "5m", {"Timeframe '" + std::string(24, 'x') + "' is not valid."}},
      {"share 0", {{"share", 0}}, "share", false, {}},
      {"share 1", {{"share", 1}}, "share", true, {}},
      {"share 1.0", {{"share", 1.0}}, "share", true, {"Share Signals must be on or off - it was switched on."}},
      {"share word", {{"share", "off"}}, "share", true, {"Share Signals must be on or off - it was switched on."}},
      {"share null", {{"share", nullptr}}, "share", true, {}},
      {"share false", {{"share", false}}, "share", false, {}},
      {"zoom 5", {{"view", {{"zoom", 5}}}}, "view", {{"x", 0}, {"y", 0}, {"zoom", 2.0}}, {}},
      {"zoom 0.1", {{"view", {{"zoom", 0.1}}}}, "view", {{"x", 0}, {"y", 0}, {"zoom", 0.3}}, {}},
      {"zoom x", {{"view", {{"zoom", "x"}, {"x", 150000}, {"y", "-2.5"}}}}, "view", {{"x", 100000}, {"y", -2}, {"zoom", 1.0}}, {}},
      {"zoom rounds", {{"view", {{"zoom", 0.12345e1}}}}, "view", {{"x", 0}, {"y", 0}, {"zoom", 1.234}}, {}},
      {"created negative", {{"created", -5}}, "created", 0, {}},
      {"created text", {{"created", "1700000000000"}}, "created", 1700000000000, {}},
      {"created huge", {{"created", 1e300}}, "created", 9007199254740992, {}},
      {"created bool", {{"created", true}}, "created", 0, {}},
      {"armed", {{"armed", true}}, "armed", false, {}},
      {"v", {{"v", 7}}, "v", 1, {}},
      {"sid", {{"id", "s_0123456789"}}, "id", "s_0123456789", {}},
      {"sid upper", {{"id", "s_0123456789ABCDEF"}}, "id", "", {}},
      {"sid upper 10", {{"id", "s_01234567AB"}}, "id", "", {}},
      {"sid line break", {{"id", "s_0123456789\n"}}, "id", "", {}},
      {"notes tab crlf", {{"notes", "a\tb\r\nc\rd\x01"}}, "notes", "a b\nc\nd", {}},
      {"notes cut", {{"notes", std::string(501, 'n')}}, "notes", std::string(500, 'n'), {"The notes were cut to 500 characters."}},
  };
  for (const auto& c : cases) {
    json body = base();
    // Assignment replaces a key base() already set and adds one it did not, so the same loop
    // serves rows that override root and rows that introduce notes.
    for (const auto& [k, val] : c.patch.items()) body[k] = val;
    Validated v = validate_strategy(body);
    EXPECT_EQ(v.strategy[c.key], c.want) << c.what;
    EXPECT_EQ(messages(v.problems), c.msgs) << c.what;
  }
}

TEST(Validate, DocumentKeepsOnlyItsFields) {
  // Mixes three cases in one node: x lies beyond the limit and comes back as 20000, y is halfway
  // and rounds to 2, and extra is a key the normal form does not have.
  json body = base(json::array({json{{"id", "p"}, {"type", "price"}, {"x", 30000}, {"y", 2.5}, {"extra", 1}, {"params", {{"field", "bid"}}}}}));
  body["extra"] = 1;
  Validated v = validate_strategy(body);
  EXPECT_EQ(v.strategy["nodes"].dump(), R"([{"id":"p","type":"price","x":20000,"y":2,"params":{"field":"bid"}}])");
  EXPECT_FALSE(v.strategy.contains("extra"));
  // Clamping a position and dropping unknown keys on the node or document are silent. That differs
  // from unknown keys inside params, which are reported.
  EXPECT_EQ(v.problems, json::array());
}

TEST(Validate, ParameterCoercionTable) {
  // One row is one setting on a lone node of the given type. Halves round to the even neighbour:
  // length 2.5 gives 2 and 3.5 gives 4. A number outside its range is moved to the nearest limit,
  // while a value of the wrong kind falls back to the default, as length true does with 21. Lists
  // come back in catalog order without repeats, so fri, mon, mon becomes mon, fri.
  struct Case {
    const char* what;
    const char* type;
    json params;
    const char* pid;
    json want;
    std::vector<std::string> msgs;
    // Smallest automatic interval handed to the validator, overridden by a single row. With 5, an
    // interval of 3 becomes 5; with 30, an interval of 10 becomes 30. Zero stays 0 because it
    // means manual, and -2 is raised to 0 rather than to the minimum.
    json opts_min = 5;
  } cases[] = {
      {"ma length text", "ma", {{"length", "21"}}, "length", 21, {}},
      {"ma length 0", "ma", {{"length", 0}}, "length", 1, {"Length was set to 1 (allowed range)."}},
      {"ma length 2.5", "ma", {{"length", 2.5}}, "length", 2, {}},
      {"ma length 3.5", "ma", {{"length", 3.5}}, "length", 4, {}},
      {"ma length true", "ma", {{"length", true}}, "length", 21, {"Length must be a number."}},
      {"vwap bands int", "vwap", {{"bands", 2}}, "bands", 2.0, {}},
      {"vwap bands 9", "vwap", {{"bands", 9}}, "bands", 4.0, {"Band (sd) was set to 4 (allowed range)."}},
      {"swing atrMult", "swing", {{"atrMult", 0.1}}, "atrMult", 0.2, {"ATR multiple was set to 0.2 (allowed range)."}},
      {"every 3", "aicustom", {{"every", 3}}, "every", 5, {"Every (min, 0 = manual) was set to 5 (allowed range)."}},
      {"every -2", "aicustom", {{"every", -2}}, "every", 0, {"Every (min, 0 = manual) was set to 0 (allowed range)."}},
      {"every 0", "aicustom", {{"every", 0}}, "every", 0, {}},
      {"every 5000", "aicustom", {{"every", 5000}}, "every", 1440, {"Every (min, 0 = manual) was set to 1440 (allowed range)."}},
      {"every min 30", "aicustom", {{"every", 10}}, "every", 30, {"Every (min, 0 = manual) was set to 30 (allowed range)."}, 30},
      {"cooldown 2", "aicustom", {{"cooldownMin", 2}}, "cooldownMin", 5, {"Trigger cooldown (min) was set to 5 (allowed range)."}},
      {"enum bad", "price", {{"field", "close"}}, "field", "last", {"Field is not a valid choice."}},
      {"enum number", "price", {{"field", 1}}, "field", "last", {"Field is not a valid choice."}},
      {"enumis empty", "enumis", {{"value", ""}}, "value", "", {}},
      {"enumis bad", "enumis", {{"value", "sideways"}}, "value", "", {"Value is not a valid choice."}},
      {"level", "anlevel", {{"level", "onh"}}, "level", "onh", {}},
      {"voice bad", "alert", {{"voice", "horn"}}, "voice", "builder", {"Sound is not a valid choice."}},
      {"provider", "aicustom", {{"provider", "codex"}}, "provider", "codex", {}},
      {"bool 0", "signals", {{"needsAbsorption", 1}}, "needsAbsorption", true, {}},
      {"bool 1.0", "signals", {{"needsAbsorption", 1.0}}, "needsAbsorption", false, {"Needs absorption must be on or off."}},
      {"bool text", "signals", {{"needsAbsorption", "yes"}}, "needsAbsorption", false, {"Needs absorption must be on or off."}},
      {"text list", "alert", {{"title", json::array()}}, "title", "{name}", {"Title must be text."}},
      {"text number", "alert", {{"title", 5}}, "title", "5", {}},
      {"text cut", "alert", {{"title", std::string(61, 't')}}, "title", std::string(60, 't'), {"Title was cut to 60 characters."}},
      {"text one line", "alert", {{"title", "a\r\nb\tc"}}, "title", "a b c", {}},
      {"span ok", "fastcandle", {{"s1", " 01:00-02:00 "}}, "s1", "01:00-02:00", {}},
      {"span bad", "fastcandle", {{"s1", "25:00-02:00"}}, "s1", "02:00-08:30", {"Session A must look like 08:30-14:30."}},
      {"textarea", "note", {{"text", "a\r\n\tb\x01"}}, "text", "a\n b", {}},
      {"time trimmed", "timewin", {{"from", " 09:15 "}}, "from", "09:15", {}},
      {"time bad", "timewin", {{"from", "9:15"}}, "from", "08:30", {"From must be a time like 08:30."}},
      {"time line break", "timewin", {{"to", "09:15\n"}}, "to", "09:15", {}},
      {"tf 60M", "ma", {{"tf", "60M"}}, "tf", "60m", {}},
      {"tf 7x", "ma", {{"tf", "7x"}}, "tf", "", {"Timeframe '7x' is not valid."}},
      {"tf number", "ma", {{"tf", 5}}, "tf", "", {"Timeframe is not a timeframe."}},
      {"model ok", "aicustom", {{"model", " gpt-5.1:latest "}}, "model", "gpt-5.1:latest", {}},
      {"model dash", "aicustom", {{"model", "-rf"}}, "model", "",
       {"Model may only use letters, digits and . _ : / @ + - [ ] and must not start with '-'."}},
      {"model space", "aicustom", {{"model", "a b"}}, "model", "",
       {"Model may only use letters, digits and . _ : / @ + - [ ] and must not start with '-'."}},
      {"model long", "aicustom", {{"model", std::string(81, 'm')}}, "model", "",
       {"Model may only use letters, digits and . _ : / @ + - [ ] and must not start with '-'."}},
      {"model number", "aicustom", {{"model", 5}}, "model", "", {"Model must be text."}},
      {"effort ok", "aicustom", {{"effort", "high"}}, "effort", "high", {}},
      {"effort two words", "aicustom", {{"effort", "very high"}}, "effort", "", {"Effort must be a single word of letters."}},
      {"effort 13", "aicustom", {{"effort", std::string(13, 'e')}}, "effort", "", {"Effort must be a single word of letters."}},
      {"effort dash", "aicustom", {{"effort", "-x"}}, "effort", "", {"Effort must be a single word of letters."}},
      {"days order", "timewin", {{"days", {"fri", "mon", "mon"}}}, "days", {"mon", "fri"}, {}},
      {"days bad", "timewin", {{"days", {"fri", "xyz"}}}, "days", {"mon", "tue", "wed", "thu", "fri"}, {"Days holds an unknown entry."}},
      {"days not list", "timewin", {{"days", "mon"}}, "days", {"mon", "tue", "wed", "thu", "fri"}, {"Days must be a list."}},
      {"multi retired kept", "aicustom", {{"include", {"research", "bars"}}}, "include", {"bars", "research"}, {}},
  };
  for (const auto& c : cases) {
    // Rights are passed as null so that lock and consent problems stay out of the list and only
    // the coercion of the setting is observed.
    Validated v = validate_strategy(base(json::array({node("n", c.type, c.params)})), nullptr,
                                    {.min_ai_every_min = c.opts_min});
    // Dumps are compared because the text tells 2 from 2.0. The bands row needs this: an integer 2
    // given for a fractional setting must be stored as 2.0.
    EXPECT_EQ(params_of(v, "n")[c.pid].dump(), c.want.dump()) << c.what;
    // A node standing alone may have inputs that nothing feeds. Those missing_input reports come
    // from the wiring check, not from the setting under test, so they are filtered out before
    // comparing.
    std::vector<std::string> got;
    for (const auto& p : v.problems)
      if (p["code"] != "missing_input") got.push_back(p["message"].get<std::string>());
    EXPECT_EQ(got, c.msgs) << c.what;
    for (const auto& p : v.problems)
      if (p["code"] != "missing_input") {
        // Whatever remains after the filter came from a setting, and such a problem has to name
        // its node so that it can be shown there.
        EXPECT_EQ(p["node"], "n") << c.what;
      }
  }
}

TEST(Validate, DaysWithNoneSelectedWarns) {
  // An empty list is a legal value, unlike a list with an unknown day, which falls back to all
  // five weekdays. It therefore survives coercion and is flagged afterwards, as a warning rather
  // than an error.
  Validated v = validate_strategy(base(json::array({node("tw", "timewin", {{"days", json::array()}})})));
  EXPECT_EQ(v.problems.size(), 1u);
  EXPECT_EQ(v.problems[0]["code"], "no_days");
  EXPECT_EQ(v.problems[0]["level"], "warn");
  EXPECT_EQ(v.problems[0]["message"], "'Time window' has no weekday selected - it is never inside.");
}

TEST(Validate, UnknownSettingsAndDefaults) {
  json params = json::object();
  for (const char* k : {"k1", "k2", "k3", "k4", "k5", "k6", "k7"}) params[k] = 1;
  // The eighth unknown key. Five are named one by one and the other three, k6, k7 and this one,
  // are folded into a summary line, which gives the six problems expected below.
  params[std::string(50, 'z')] = 1;
  Validated v = validate_strategy(base(json::array({node("p", "price", params)})));
  ASSERT_EQ(v.problems.size(), 6u);
  EXPECT_EQ(v.problems[0]["message"], "Unknown setting 'k1' was dropped.");
  EXPECT_EQ(v.problems[4]["message"], "Unknown setting 'k5' was dropped.");
  EXPECT_EQ(v.problems[5]["message"], "3 more unknown settings were dropped.");
  // None of the unknown keys may leak into the result; what remains is the one setting of the
  // type, filled with its default.
  EXPECT_EQ(params_of(v, "p"), json({{"field", "last"}}));

  Validated v2 = validate_strategy(base(json::array({node("p", "price", "oops")})));
  // Unusable params do not cost the node its place. It is kept with default settings, so this is a
  // warning and not an error.
  EXPECT_EQ(messages(v2.problems), std::vector<std::string>{"Settings were not an object - defaults were used."});
  EXPECT_EQ(v2.problems[0]["level"], "warn");

  // A long key is quoted cut to 40 characters.
  json one = {{std::string(50, 'q'), 1}};
  Validated v3 = validate_strategy(base(json::array({node("p", "price", one)})));
  EXPECT_EQ(v3.problems[0]["message"], "Unknown setting '" + std::string(40, 'q') + "' was dropped.");

  // defaultBy: the research max age follows its mode.
  Validated r1 = validate_strategy(base(json::array({node("r", "research", {{"mode", "scalp"}})})));
  // The default is looked up after mode is known: scalp gives 30, the default mode gives 180, and
  // an explicit 99 wins over both. Filling defaults without regard to mode would break the first
  // of these.
  EXPECT_EQ(params_of(r1, "r")["maxAgeMin"], 30);
  Validated r2 = validate_strategy(base(json::array({node("r", "research")})));
  EXPECT_EQ(params_of(r2, "r")["maxAgeMin"], 180);
  Validated r3 = validate_strategy(base(json::array({node("r", "research", {{"mode", "scalp"}, {"maxAgeMin", 99}})})));
  EXPECT_EQ(params_of(r3, "r")["maxAgeMin"], 99);

  // Defaults are fresh copies in catalog order, floats as floats.
  Validated v4 = validate_strategy(base(json::array({node("c", "cross")})));
  // The dump pins the sequence dir, hystTicks, b, and shows b as 0.0 so that a fractional setting
  // keeps its type even when its default is a whole number.
  EXPECT_EQ(params_of(v4, "c").dump(), R"({"dir":"any","hystTicks":4,"b":0.0})");
}

TEST(Validate, NodeRecordsTable) {
  // Eight entries of which one survives, the first p. Entries without a usable id are named by
  // position counted from 1, so the 25-letter id is Node #7, while those with a valid id are named
  // by it. A type of 7 is quoted as text, and a type of 30 letters is quoted cut to 24.
  json nodes = json::array({5, node("bad id!", "price"), node("p", "price"), node("p", "price"),
                            node("q", "nope"), json{{"id", "r"}, {"type", 7}}, node(std::string(25, 'a').c_str(), "price"),
                            node("t", std::string(30, 'T').c_str())});
  Validated v = validate_strategy(base(nodes));
  EXPECT_EQ(messages(v.problems),
            (std::vector<std::string>{"Node #1 is not an object.", "Node #2 has an invalid id.", "Node id 'p' is used twice.",
                                      "Node 'q' has an unknown type 'nope'.", "Node 'r' has an unknown type '7'.",
                                      "Node #7 has an invalid id.",
                                      "Node 't' has an unknown type '" + std::string(24, 'T') + "'."}));
  EXPECT_EQ(v.strategy["nodes"].size(), 1u);
  EXPECT_EQ(v.problems[2]["node"], "p");
  // With no valid id there is nothing for the problem to point at, so node is null. The repeated
  // id two entries later does name p.
  EXPECT_TRUE(v.problems[0]["node"].is_null());
}

TEST(Validate, ListsAndLimits) {
  json body = base();
  // A wrong kind of list is reported once and treated as empty; no follow-up problems about its
  // contents may appear.
  body["nodes"] = "x";
  body["links"] = 5;
  EXPECT_EQ(messages(validate_strategy(body).problems),
            (std::vector<std::string>{"Nodes must be a list.", "Links must be a list."}));

  json many = json::array();
  for (int i = 0; i < 125; ++i) many.push_back(node(("n" + std::to_string(i)).c_str(), "number"));
  json links = json::array();
  // Bare numbers are the cheapest bad links: every one that gets past the cap yields exactly one
  // problem, so the count below reveals how many were looked at.
  for (int i = 0; i < 241; ++i) links.push_back(5);
  Validated v = validate_strategy(base(many, links));
  EXPECT_EQ(v.strategy["nodes"].size(), 120u);
  EXPECT_EQ(v.problems[0]["message"], "A strategy holds at most 120 nodes - the rest were dropped.");
  EXPECT_EQ(v.problems[1]["message"], "A strategy holds at most 240 links - the rest were dropped.");
  // Two limit messages plus one report for each of the 240 links kept. The 241st must add nothing,
  // which shows that the cut happens before the entries are examined.
  EXPECT_EQ(v.problems.size(), 2u + 240u);

  // Each group is one over its own limit: 5 against 4, 9 against 8 and 7 against 6.
  json caps = json::array();
  for (int i = 0; i < 5; ++i) caps.push_back(node(("ai" + std::to_string(i)).c_str(), "aicustom"));
  for (int i = 0; i < 9; ++i) caps.push_back(node(("al" + std::to_string(i)).c_str(), "alert"));
  for (int i = 0; i < 7; ++i) caps.push_back(node(("cl" + std::to_string(i)).c_str(), "chartlevel"));
  Validated c = validate_strategy(base(caps));
  // Only the limit code is collected, since nodes placed without any links also raise wiring
  // problems that do not matter here.
  std::vector<std::string> limits;
  for (const auto& p : c.problems)
    if (p["code"] == "limit") limits.push_back(p["message"].get<std::string>());
  EXPECT_EQ(limits, (std::vector<std::string>{"At most 4 AI nodes per strategy.", "At most 8 alert nodes per strategy.",
                                              "At most 6 Chart level nodes per strategy."}));
  // Limits per type are reported but remove nothing, so all 5 + 9 + 7 = 21 nodes stay. The overall
  // cap of 120 behaves differently and drops the surplus.
  EXPECT_EQ(c.strategy["nodes"].size(), 21u);
}

TEST(Validate, LinkRecordsTable) {
  json nodes = json::array({node("p", "price"), node("c", "compare"), node("m", "math")});
  json links = json::array({
      7,                                                  // #1 not a record
      link("bad id", "p", "value", "c", "a"),             // #2 invalid id
      link("l1", "zz", "value", "c", "a"),                // missing node: dropped, id stays free
      link("l1", "p", "value", "c", "a"),                 // kept
      link("l1", "p", "value", "m", "a"),                 // #5 repeated id
      link("l2", "p", "nope", "m", "a"),                  // bad port
      json{{"id", "l3"}, {"from", 5}, {"to", {{"node", "m"}, {"port", "a"}}}},  // from not a record
      link("l4", "c", "result", "c", "b"),                // self link
  });
  Validated v = validate_strategy(base(nodes, links));
  // The last message follows from the others: #5, l2 and l3 all aimed at input a of the math node,
  // and none of them was accepted, so that input counts as unconnected.
  EXPECT_EQ(messages(v.problems),
            (std::vector<std::string>{"Link #1 is not an object.", "Link #2 has an invalid or repeated id.",
                                      "Link 'l1' points to a missing node.", "Link #5 has an invalid or repeated id.",
                                      "Link 'l2' uses a port the node does not have.", "Link 'l3' points to a missing node.",
                                      "Link 'l4' connects a node with itself.", "Input A of 'Math' is not connected."}));
  EXPECT_EQ(v.problems[2]["link"], "l1");
  // The link is named but the node is null, because the end it refers to does not exist in the
  // document.
  EXPECT_TRUE(v.problems[2]["node"].is_null());
  EXPECT_EQ(v.problems[6]["node"], "c");
  EXPECT_EQ(v.problems[6]["link"], "l4");
  // Two of the eight entries survive. The first is the fourth entry, whose l1 was not treated as a
  // repeat of the dropped third one.
  ASSERT_EQ(v.strategy["links"].size(), 2u);
  EXPECT_EQ(v.strategy["links"][0].dump(), R"({"id":"l1","from":{"node":"p","port":"value"},"to":{"node":"c","port":"a"}})");
}

TEST(Validate, TypeMismatchCountsAsTheInputsLink) {
  json nodes = json::array({node("p", "price"), node("c", "compare"), node("m", "math")});
  json links = json::array({link("l1", "p", "value", "c", "a"), link("l2", "c", "result", "m", "a"),
                            link("l3", "p", "value", "m", "a")});
  // Calls _analyze directly to reach the verdict for each link and the link recorded for an input,
  // not just the messages.
  Analysis an = _analyze(base(nodes, links));
  // No third problem may appear. Input a of m has only refused links, yet it is not called
  // unconnected, because the mismatched l2 already occupies it.
  ASSERT_EQ(an.problems.size(), 2u);
  EXPECT_EQ(an.problems[0]["code"], "type_mismatch");
  EXPECT_EQ(an.problems[0]["message"], "Result of 'Compare' (bool) cannot feed A of 'Math' (num).");
  EXPECT_EQ(an.problems[0]["node"], "m");
  EXPECT_EQ(an.problems[0]["link"], "l2");
  EXPECT_EQ(an.problems[1]["code"], "duplicate_input");
  EXPECT_EQ(an.problems[1]["message"], "Input A of 'Math' already has a link.");
  EXPECT_TRUE(an.good.at("l1"));
  EXPECT_FALSE(an.good.at("l2"));
  // l3 has the right type and still loses, since it comes after l2 in the list. The first link to
  // reach an input claims it, even when that link is itself refused.
  EXPECT_FALSE(an.good.at("l3"));
  EXPECT_EQ(*an.link_into("m", "a"), "l2");
}

TEST(Validate, LoopsAreReportedOnEveryLinkOfTheLoop) {
  json nodes = json::array({node("p", "price"), node("a", "math"), node("b", "math"), node("c", "math")});
  // The loop runs a to b to c and back to a. The link in feeds the loop from outside without being
  // part of it, so it has to stay good while the three others are reported.
  json links = json::array({link("in", "p", "value", "a", "b"), link("ab", "a", "value", "b", "a"),
                            link("bc", "b", "value", "c", "a"), link("ca", "c", "value", "a", "a")});
  Analysis an = _analyze(base(nodes, links));
  std::vector<std::string> cyc;
  for (const auto& p : an.problems)
    if (p["code"] == "cycle") cyc.push_back(p["link"].get<std::string>());
  EXPECT_EQ(cyc, (std::vector<std::string>{"ab", "bc", "ca"}));
  EXPECT_EQ(an.problems[0]["message"], "Link 'ab' closes a loop - rules must flow one way.");
  // The node attached to a loop problem is the receiving end of the link: ab runs from a to b and
  // names b.
  EXPECT_EQ(an.problems[0]["node"], "b");
  EXPECT_TRUE(an.good.at("in"));
  EXPECT_FALSE(an.good.at("ab"));
  EXPECT_FALSE(an.good.at("ca"));
}

TEST(Validate, WiringRules) {
  // AND with one wired input; AND with a and c wired is fine.
  json n1 = json::array({node("t", "timewin"), node("g", "and"), node("h", "and")});
  // The third link leaves input b of h empty on purpose: what counts is the number of wired
  // inputs, not that they are filled without a gap.
  json l1 = json::array({link("l1", "t", "inside", "g", "a"), link("l2", "t", "inside", "h", "a"),
                         link("l3", "t", "inside", "h", "c")});
  Validated v = validate_strategy(base(n1, l1));
  EXPECT_EQ(messages(v.problems), std::vector<std::string>{"'AND' needs at least 2 wired inputs."});
  EXPECT_EQ(v.problems[0]["node"], "g");

  // The label of a gate is what messages quote.
  json n2 = json::array({node("g", "or", {{"label", "  my gate  "}})});
  EXPECT_EQ(messages(validate_strategy(base(n2)).problems), std::vector<std::string>{"'my gate' needs at least 2 wired inputs."});

  // Enum comparison against a forecast direction.
  auto enumis = [](const char* value) {
    // The value up passes the check of the setting itself, unlike sideways in the coercion table.
    // Whether it fits is decided only against the output wired to input a, here the direction with
    // long, short and neutral.
    json n = json::array({node("f", "forecast"), node("e", "enumis", {{"value", value}})});
    return validate_strategy(base(n, json::array({link("l1", "f", "dir", "e", "a")}))).problems;
  };
  EXPECT_EQ(messages(enumis("")), std::vector<std::string>{"'Is' needs one of long, short, neutral."});
  EXPECT_EQ(messages(enumis("up")), std::vector<std::string>{"'up' is not a value of bias (long, short, neutral)."});
  EXPECT_EQ(enumis("short"), json::array());
  json unwired = json::array({node("e", "enumis", {{"value", "up"}})});
  // Without a link there is no set of values to judge up against, so the missing input is the only
  // complaint.
  EXPECT_EQ(messages(validate_strategy(base(unwired)).problems), std::vector<std::string>{"Input A of 'Is' is not connected."});
}

TEST(Validate, RightsProblems) {
  // The calendar switched off warns once, on the first news node.
  json news = json::array({node("n1", "news"), node("n2", "news")});
  Validated v = validate_strategy(base(news), json{{"calendar", false}, {"tv", true}, {"cboe", true}});
  ASSERT_EQ(v.problems.size(), 1u);
  EXPECT_EQ(v.problems[0]["code"], "news_off");
  EXPECT_EQ(v.problems[0]["node"], "n1");
  EXPECT_EQ(v.problems[0]["message"], NEWS_OFF_TEXT);
  // A right that is absent is not the same as one set to false; just the explicit false raises the
  // warning.
  EXPECT_EQ(validate_strategy(base(news), json{{"tv", true}}).problems, json::array());

  // Automatic AI runs need the consent; an unknown consent says nothing.
  json ai = json::array({node("ai", "aicustom", {{"every", 15}})});
  Validated c = validate_strategy(base(ai), json{{"tv", true}}, {.consent = json{{"schedule", false}}});
  EXPECT_EQ(codes(c.problems), std::vector<std::string>{"schedule_needs_consent"});
  EXPECT_EQ(c.problems[0]["message"],
            "'Custom AI' runs automatically only after you allow automatic AI runs (consent banner in the inspector).");
  EXPECT_EQ(validate_strategy(base(ai), json{{"tv", true}}).problems, json::array());
  // The same consent can arrive inside the rights instead of the options, and under the key
  // granted instead of schedule.
  EXPECT_EQ(codes(validate_strategy(base(ai), json{{"tv", true}, {"consent", {{"granted", false}}}}).problems),
            std::vector<std::string>{"schedule_needs_consent"});
  json manual = json::array({node("ai", "aicustom", {{"every", 0}})});
  // An interval of 0 means manual runs, so a refused consent has nothing to object to.
  EXPECT_EQ(validate_strategy(base(manual), json{{"tv", true}}, {.consent = false}).problems, json::array());

  // Analytics data without the TradingView consent.
  json inc = json::array({node("ai", "aicustom", {{"include", {"bars", "analytics"}}})});
  Validated i = validate_strategy(base(inc), json{{"tv", false}});
  EXPECT_EQ(codes(i.problems), std::vector<std::string>{"locked_include"});
  EXPECT_EQ(i.problems[0]["message"],
            "'Custom AI' cannot send analytics data: Open Analytics from the dashboard once and accept the TradingView notice.");

  // Without rights none of these appear.
  for (const json& nodes : {news, ai, inc})
    for (const auto& p : validate_strategy(base(nodes), nullptr, {.consent = false}).problems)
      ADD_FAILURE() << p.dump();
}

TEST(Validate, ConsentLookup) {
  EXPECT_EQ(_consent_granted(true, nullptr), std::optional<bool>(true));
  // The first argument is consulted first and its false stands, even though the rights say true.
  EXPECT_EQ(_consent_granted(json{{"granted", false}}, json{{"consent", true}}), std::optional<bool>(false));
  // An object without a known key decides nothing, so the search moves on: the first argument is
  // skipped, the empty consent object is skipped, and the schedule entry of the rights gives true.
  EXPECT_EQ(_consent_granted(json{{"x", 1}}, json{{"consent", json::object()}, {"schedule", true}}), std::optional<bool>(true));
  // Where both keys are present, schedule takes precedence over granted.
  EXPECT_EQ(_consent_granted(nullptr, json{{"consent", {{"schedule", false}, {"granted", true}}}}), std::optional<bool>(false));
  // Unknown is a third result beside true and false. Merging it with false would make the
  // validator warn about consent when nobody has stated any.
  EXPECT_EQ(_consent_granted(nullptr, nullptr), std::nullopt);
}

TEST(Validate, BlockedAlerts) {
  json rights = {{"tv", true}, {"cboe", false}};
  json nodes = json::array({node("g", "gex"), node("cmp", "compare"), node("al", "alert", {{"title", "GEX flip"}})});
  // The lock is on g, two links away from the alert, so the block has to travel through the
  // comparison to reach it.
  json links = json::array({link("l1", "g", "flip", "cmp", "a"), link("l2", "cmp", "result", "al", "when")});
  Validated v = validate_strategy(base(nodes, links), rights);
  ASSERT_EQ(codes(v.problems), (std::vector<std::string>{"locked_node", "alert_blocked"}));
  EXPECT_EQ(v.problems[0]["message"], "'Options GEX' is locked: Accept the CBOE options notice and switch options on in Settings.");
  // The alert is quoted by its title setting, while the locked node is quoted by its display name.
  EXPECT_EQ(v.problems[1]["message"], "Alert 'GEX flip' can never ring: it depends on locked node 'Options GEX'");
  EXPECT_EQ(v.problems[1]["node"], "al");

  // OR with an unlocked branch can still ring; AND cannot; NOT of a blocked value stays blocked.
  auto gate = [&](const char* type) {
    json n = json::array({node("g", "gex"), node("c1", "compare"), node("p", "price"), node("c2", "compare"),
                          node("gate", type), node("al", "alert")});
    // Input a of the gate depends on the locked node through c1, and input b depends on the price
    // through c2. For OR the open branch is enough to ring; for AND one blocked input settles it.
    json l = json::array({link("l1", "g", "flip", "c1", "a"), link("l2", "p", "value", "c2", "a"),
                          link("l3", "c1", "result", "gate", "a"), link("l4", "c2", "result", "gate", "b"),
                          link("l5", "gate", "result", "al", "when")});
    return codes(validate_strategy(base(n, l), rights).problems);
  };
  EXPECT_EQ(gate("or"), std::vector<std::string>{"locked_node"});
  EXPECT_EQ(gate("and"), (std::vector<std::string>{"locked_node", "alert_blocked"}));
  // The title is a single blank, which trims to nothing, so the message falls back to the name
  // Alert instead of quoting an empty string.
  json n3 = json::array({node("g", "gex"), node("c1", "compare"), node("no", "not"), node("al", "alert", {{"title", " "}})});
  json l3 = json::array({link("l1", "g", "flip", "c1", "a"), link("l2", "c1", "result", "no", "a"),
                         link("l3", "no", "result", "al", "when")});
  Validated nv = validate_strategy(base(n3, l3), rights);
  EXPECT_EQ(codes(nv.problems), (std::vector<std::string>{"locked_node", "alert_blocked"}));
  EXPECT_EQ(nv.problems[1]["message"], "Alert 'Alert' can never ring: it depends on locked node 'Options GEX'");

  // An unwired alert gets the missing input only.
  json n4 = json::array({node("g", "gex"), node("al", "alert")});
  // Nothing leads from the locked node to the alert, so no block is reported. The order also
  // matters: wiring problems come before those about rights.
  EXPECT_EQ(codes(validate_strategy(base(n4), rights).problems), (std::vector<std::string>{"missing_input", "locked_node"}));
}

TEST(Validate, TopoOrder) {
  // Maps a node to its inputs, and each input port to the source node and source port that feed
  // it. C therefore waits for both A and B.
  InputsMap m = {{"C", {{"a", {"A", "value"}}, {"b", {"B", "value"}}}}};
  EXPECT_EQ(_topo_order({"A", "B", "C"}, m), (std::vector<std::string>{"A", "B", "C"}));
  // Nodes that are ready keep their given order: C is passed over, B and A follow as listed, and C
  // comes once both are placed.
  EXPECT_EQ(_topo_order({"C", "B", "A"}, m), (std::vector<std::string>{"B", "A", "C"}));
  InputsMap loop = {{"X", {{"a", {"Y", "v"}}}}, {"Y", {{"a", {"X", "v"}}}}, {"Z", {{"a", {"Y", "v"}}}}};
  // X and Y wait for each other and Z waits for Y, so none of them ever becomes ready. They are
  // left out of the result instead of stalling it, and callers cannot assume that every node comes
  // back.
  EXPECT_EQ(_topo_order({"X", "Y", "Z", "W"}, loop), std::vector<std::string>{"W"});
}

TEST(Locks, NodeLockRules) {
  json tv_only = {{"tv", true}, {"cboe", false}};
  EXPECT_EQ(node_lock("gex", nullptr, &tv_only).reason, "Accept the CBOE options notice and switch options on in Settings.");
  EXPECT_EQ(node_lock("gex", nullptr, &tv_only).need, "cboe");
  EXPECT_FALSE(node_lock("anlevel", nullptr, &tv_only).locked);
  // Research is locked although neither right in the object mentions it. It takes a rights object
  // to trigger this, as the null cases further down show.
  Lock r = node_lock("research", nullptr, &tv_only);
  EXPECT_TRUE(r.locked);
  EXPECT_EQ(r.reason, RESEARCH_RETIRED_TEXT);
  EXPECT_NE(r.reason.find("removed \xE2\x80\x93 this"), std::string::npos);  // the en dash
  // The book right is absent here rather than false, and absence does not lock.
  EXPECT_FALSE(node_lock("book", nullptr, &tv_only).locked);
  EXPECT_FALSE(node_lock("pulse", nullptr, &tv_only).locked);
  json no_book = {{"book", false}};
  EXPECT_EQ(node_lock("book", nullptr, &no_book).need, "book");
  EXPECT_EQ(node_lock("book", nullptr, &no_book).reason, "Needs live depth (Level 2) for this market.");
  json no_dom = {{"dom", false}};
  EXPECT_EQ(node_lock("pulse", nullptr, &no_dom).reason, "Needs heatmap history for this market.");
  // The two depth rights are independent: losing dom locks pulse but leaves book open.
  EXPECT_FALSE(node_lock("book", nullptr, &no_dom).locked);
  json null_rights = nullptr;
  // JSON null counts as no rights given, the same as a null pointer, and then even the retired
  // type is not locked.
  EXPECT_FALSE(node_lock("research", nullptr, &null_rights).locked);
  EXPECT_FALSE(node_lock("gex", nullptr, nullptr).locked);
  EXPECT_FALSE(node_lock("nope", nullptr, &tv_only).locked);

  json s = base(json::array({node("g", "gex"), node("r", "research"), node("p", "price")}));
  // The result is keyed by node id and holds locked nodes only, so p does not appear. Comparing
  // dumps also pins that g precedes r, as in the strategy.
  EXPECT_EQ(node_locks(validate_strategy(s).strategy, tv_only).dump(),
            json({{"g", {{"need", "cboe"}, {"reason", "Accept the CBOE options notice and switch options on in Settings."}}},
                  {"r", {{"need", "research"}, {"reason", RESEARCH_RETIRED_TEXT}}}})
                .dump());
  EXPECT_EQ(node_locks(s, nullptr), json::object());
  // A strategy that is not an object gives an empty result instead of throwing.
  EXPECT_EQ(node_locks("x", tv_only), json::object());
}

TEST(Texts, MinEveryAndPrefixedTitle) {
  struct Case {
    json v;
    // Expected minutes after reading and limiting to 1 through 1440. Zero becomes 1 here, unlike
    // the node setting where 0 means manual. A fractional number is truncated, 7.9 to 7, but the
    // text "7.5" is not a whole number and falls back to 5, as do words, null and booleans.
    int64_t want;
  } cases[] = {{30, 30}, {0, 1}, {"x", 5}, {nullptr, 5}, {2000, 1440}, {" 7 ", 7}, {7.9, 7}, {"7.5", 5}, {true, 5}};
  for (const auto& c : cases) EXPECT_EQ(_min_every(c.v), c.want) << c.v.dump();
  EXPECT_EQ(prefixed_title("Alert"), "Builder: Alert");
  EXPECT_EQ(prefixed_title(""), "Builder: ");
  // Text that already starts with the prefix is trimmed and returned without a second prefix, so
  // applying the function twice does no harm.
  EXPECT_EQ(prefixed_title("  Builder: x  "), "Builder: x");
}

TEST(Texts, CleanText) {
  EXPECT_EQ(_clean_text("  a\tb  ", 10, false).text, "a b");
  // The last argument permits line breaks. With it, a CRLF pair becomes one line feed; without it,
  // breaks turn into blanks.
  EXPECT_EQ(_clean_text("a\r\nb", 10, true).text, "a\nb");
  EXPECT_EQ(_clean_text(nullptr, 10, false).text, "");
  EXPECT_EQ(_clean_text(5.0, 10, false).text, "5.0");
  // The first four characters are "abc " and the blank left at the end is trimmed after the cut,
  // so the result is shorter than the cap.
  Cleaned cut = _clean_text("abc def", 4, false);
  EXPECT_EQ(cut.text, "abc");
  EXPECT_TRUE(cut.cut);
  EXPECT_EQ(_clean_text("\xc3\xa9\xc3\xa9\xc3\xa9", 2, false).text, "\xc3\xa9\xc3\xa9");  // code points, not bytes
  // The literal is split in two because a hex escape takes as many hex digits as follow, and the b
  // would otherwise be read as part of \x80.
  EXPECT_EQ(_clean_text("a\xed\xa0\x80" "b\xed\xbf\xbf", 10, false).text, "ab");          // surrogates removed
  EXPECT_EQ(_clean_text("\xe2\x80\x83x\xe3\x80\x80", 10, false).text, "x");               // Unicode blanks
  // At the edges of plain printable ASCII, which comes back as it is.
  struct Case {
    std::string in;
    size_t cap;
    std::string out;
    // True only when the cap removed something. Trimming blanks or dropping control characters, as
    // in the rows with " ab" and \x7f, shortens the text but leaves this false.
    bool cut;
  };
  const Case cases[] = {
      {"abcd", 4, "abcd", false}, {"abcde", 4, "abcd", true}, {"a  b~", 10, "a  b~", false}, {" ab", 10, "ab", false},
      {"ab ", 10, "ab", false},   {"a\x7f", 10, "a", false},   {"\x1f" "a", 10, "a", false},   {"", 10, "", false},
      {"abc d", 4, "abc", true},
  };
  for (const auto& c : cases) {
    const Cleaned got = _clean_text(c.in, c.cap, false);
    EXPECT_EQ(got.text, c.out) << c.in;
    EXPECT_EQ(got.cut, c.cut) << c.in;
  }
}

TEST(Texts, FailureKind) {
  EXPECT_EQ(failure_kind(std::out_of_range("x")), "out_of_range");
  EXPECT_EQ(failure_kind(std::invalid_argument("x")), "invalid_argument");
  EXPECT_EQ(failure_kind(std::runtime_error("x")), "runtime_error");
  try {
    json(5).get<std::string>();
  } catch (const std::exception& e) {
    EXPECT_EQ(failure_kind(e), "type_error");
  }
  try {
    // The JSON library has its own out_of_range class, distinct from the standard one, and both
    // must give the same short name without a namespace.
    json::object().at("k");
  } catch (const std::exception& e) {
    EXPECT_EQ(failure_kind(e), "out_of_range");
  }
  // A thrown value need not derive from std::exception. An int offers no type name to report here,
  // so the pointer form answers with a fixed word.
  EXPECT_EQ(failure_kind(std::make_exception_ptr(42)), "unknown");
}

TEST(Matchers, WholeText) {
  EXPECT_TRUE(ID_RE("a-_Z9"));
  EXPECT_FALSE(ID_RE(""));
  EXPECT_FALSE(ID_RE(std::string(25, 'a')));
  // The matchers must cover the whole text, including a trailing line break. Callers that want to
  // tolerate one have to trim first, which is why a time setting of "09:15\n" is accepted in the
  // table above.
  EXPECT_FALSE(ID_RE("a\n"));
  EXPECT_TRUE(TIME_RE("23:59"));
  EXPECT_FALSE(TIME_RE("24:00"));
  EXPECT_FALSE(TIME_RE("08:60"));
  EXPECT_FALSE(TIME_RE("08:30\n"));
  EXPECT_TRUE(SPAN_RE("02:00-08:30"));
  EXPECT_FALSE(SPAN_RE("02:00-08:30\n"));
  EXPECT_FALSE(SPAN_RE("02:00_08:30"));
  EXPECT_TRUE(SID_RE("s_abcdef0123"));
  // Nine characters after the prefix are one too few; the accepted id above has ten.
  EXPECT_FALSE(SID_RE("s_abcdef012"));
}

}  // namespace
}  // namespace qzv::builder
