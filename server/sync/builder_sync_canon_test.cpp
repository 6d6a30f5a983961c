// The canonical body text, its hashes, the reading of hub versions and the
// examination: byte-exact goldens on a small body with umlauts, an emoji, controls
// and every float form.
#include <gtest/gtest.h>

#include <cmath>

#include "builder/engine/builder.hpp"
#include "platform/json_out.hpp"
#include "sync/builder_sync.hpp"

namespace qzv::builder_sync {
namespace {

// The golden body in one key order ...
const char* GOLDEN_SOURCE = R"({"name": "Grüße 🚀", "root": "NQ", "tf": "5m", "share": true,
  "nodes": [{"id": "n2", "type": "alert", "x": 10, "y": 20.5, "params": {"phone": false, "title": "a\tb\u0001", "level": 2.0}},
            {"id": "n1", "type": "number", "x": 0, "y": 0, "params": {"value": 0.1, "tiny": 1e-05, "big": 1e16, "int": 2}}],
  "links": [{"id": "l1", "from": "n1", "to": "n2"}], "note": null, "z": [1e+16, -0.0, 3]})";

// ... and in another, as a stored payload with the station's own keys.
const char* GOLDEN_PAYLOAD = R"({"view": {"zoom": 1.5}, "z": [1e+16, -0.0, 3], "updated": 1700000000000, "note": null,
  "links": [{"to": "n2", "from": "n1", "id": "l1"}], "armed": true, "tf": "5m", "id": "s_0123456789",
  "nodes": [{"params": {"level": 2.0, "title": "a\tb\u0001", "phone": false}, "y": 20.5, "x": 10, "type": "alert", "id": "n2"},
            {"y": 0, "x": 0, "params": {"int": 2, "big": 1e16, "tiny": 1e-05, "value": 0.1}, "type": "number", "id": "n1"}],
  "created": 1600000000000, "share": true, "root": "NQ", "name": "Grüße 🚀"})";

// Keys are sorted at each level, but lists keep their order, so n2 stays before n1. The number
// type shows in the text: x is the integer 10, level the float 2.0, and 1e16 is written as 1e+16.
const std::string GOLDEN_TEXT =
    R"({"links":[{"from":"n1","id":"l1","to":"n2"}],"name":"Grüße 🚀","nodes":[{"id":"n2","params":{"level":2.0,"phone":false,"title":"a\tb\u0001"},"type":"alert","x":10,"y":20.5},{"id":"n1","params":{"big":1e+16,"int":2,"tiny":1e-05,"value":0.1},"type":"number","x":0,"y":0}],"note":null,"root":"NQ","share":true,"tf":"5m","z":[1e+16,-0.0,3]})";

// SHA-256 of GOLDEN_TEXT in hex. The twin below hashes a different text, with n1 before n2 and
// without x and y in the nodes, so a change to the golden body needs both values renewed.
const std::string GOLDEN_HASH = "b19f8c364352ad42cef2bc60736b06ea1520dd45023f0f0a899b6fb229ccf1b8";
const std::string GOLDEN_TWIN = "82831ebfca44170a6ddfbaac6179ebfeff75a56247d112c114e9d906930512da";

// Parses anew on each call, so a test can edit its copy without touching the others.
json golden() { return json_out::parse(GOLDEN_SOURCE); }

// Returns the message of the CanonError that f throws. Another exception type passes through and
// fails the test, and a missing refusal shows up as "(no error)" in the comparison.
std::string canon_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const CanonError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(CanonicalBody, GoldenTextAndHashesInAnyKeyOrder) {
  // The size counts bytes, with two each for ü and ß and four for the emoji, so a wrongly encoded
  // source file shows up here before the hashes differ.
  ASSERT_EQ(GOLDEN_TEXT.size(), 340u);
  // Read as an integer, 1e16 would be written as 10000000000000000 and the golden text could not
  // match.
  EXPECT_TRUE(golden()["nodes"][1]["params"]["big"].is_number_float());
  EXPECT_EQ(canonical_text(golden()), GOLDEN_TEXT);
  const json payload = json_out::parse(GOLDEN_PAYLOAD);
  // Two routes to one text: canonical() skips the station's keys while writing, body_of() copies
  // the payload without them first.
  EXPECT_EQ(canonical(payload), GOLDEN_TEXT);
  EXPECT_EQ(canonical_text(body_of(payload)), GOLDEN_TEXT);
  EXPECT_EQ(body_hash(golden()), GOLDEN_HASH);
  EXPECT_EQ(body_hash(payload), GOLDEN_HASH);
  EXPECT_EQ(text_hash(GOLDEN_TEXT), GOLDEN_HASH);
  EXPECT_EQ(twin(golden()), GOLDEN_TWIN);
  EXPECT_EQ(twin(payload), GOLDEN_TWIN);
  // The landed hash writer agrees byte for byte on a body it can reach.
  EXPECT_EQ(json_out::canonical(golden()), GOLDEN_TEXT);
}

TEST(CanonicalBody, LayoutChangesKeepTheTwinAndChangeTheHash) {
  json moved = golden();
  // The twin leaves out x and y of nodes and sorts nodes by id, so neither this move nor the swap
  // below reaches it.
  moved["nodes"][0]["x"] = 99;
  std::swap(moved["nodes"][0], moved["nodes"][1]);
  EXPECT_EQ(twin(moved), GOLDEN_TWIN);
  // The body hash sees positions and list order, so the same edits do change it.
  EXPECT_EQ(body_hash(moved), "26d9542607f6c1dc5092495d150e8d8997bba5f98dd803c1990648d839476ce2");
  // Links in another order, too; a changed parameter is not layout.
  json links = golden();
  // l0 sorts before l1 although it is appended last, so the twin really has to reorder one of the
  // two lists.
  links["links"].push_back(json{{"id", "l0"}, {"from", "n2"}, {"to", "n1"}});
  json links2 = links;
  std::swap(links2["links"][0], links2["links"][1]);
  EXPECT_EQ(twin(links), twin(links2));
  EXPECT_NE(body_hash(links), body_hash(links2));
  json changed = golden();
  changed["nodes"][1]["params"]["int"] = 3;
  EXPECT_NE(twin(changed), GOLDEN_TWIN);
}

TEST(CanonicalBody, TwinSortsTextIdsFirstThenTheRestByText) {
  // Equal ids fall back to the text, elements without a text id follow by text:
  // any input order gives one twin.
  json a = json_out::parse(R"({"nodes": [7, {"id": 3, "v": 1}, {"id": "b"}, {"id": "a", "v": 2}, {"id": "a", "v": 1}, "x"],
                               "links": {"not": "a list"}})");
  json b = json_out::parse(R"({"nodes": [{"id": "a", "v": 1}, "x", {"id": "b"}, 7, {"id": "a", "v": 2}, {"id": 3, "v": 1}],
                               "links": {"not": "a list"}})");
  EXPECT_EQ(twin(a), twin(b));
  // The order the twin must produce: a with v 1, a with v 2, b, then the rest by the first byte of
  // their text, which is the quote of "x", then 7, then the brace. The id 3 is a number and does
  // not count as a text id. links is an object here and is written like an ordinary value.
  json sorted = json_out::parse(R"({"links": {"not": "a list"},
      "nodes": [{"id": "a", "v": 1}, {"id": "a", "v": 2}, {"id": "b"}, "x", 7, {"id": 3, "v": 1}]})");
  // No node has x or y, so the twin's text equals the plain canonical text of the sorted body.
  EXPECT_EQ(twin(a), text_hash(canonical_text(sorted)));
}

TEST(CanonicalBody, EscapesAndNumberForms) {
  json b = json::object();
  b["s"] = "\"\\\b\f\n\r\x1f/\xC3\xA9\x7f";
  // Covers the borders of the exponent form: 1e-4 and 1e15 are written out, 1e-5 is not. The large
  // integer is the highest uint64_t and needs the unsigned branch of the writer.
  b["n"] = json::array({1e-4, 1e15, 1e-5, 1.5e300, -2.5, 18446744073709551615ull, -5, 0.0, 123456789.125});
  // An empty key is allowed and sorts before the others.
  b[""] = json::object();
  EXPECT_EQ(canonical_text(b),
            "{\"\":{},\"n\":[0.0001,1000000000000000.0,1e-05,1.5e+300,-2.5,18446744073709551615,-5,0.0,123456789.125],"
            "\"s\":\"\\\"\\\\\\b\\f\\n\\r\\u001f/\xC3\xA9\x7f\"}");
  // Keys sort by code point (UTF-8 byte order), not by UTF-16 units.
  json keys = json::object();
  // In UTF-16 the emoji would start with the surrogate D83D and sort before FF41. As UTF-8 its
  // first byte F0 comes after EF.
  keys["\xEF\xBD\x81"] = 1;      // U+FF41
  keys["\xF0\x9F\x9A\x80"] = 2;  // U+1F680
  keys["z"] = 3;
  EXPECT_EQ(canonical_text(keys), "{\"z\":3,\"\xEF\xBD\x81\":1,\"\xF0\x9F\x9A\x80\":2}");
}

TEST(CanonicalBody, TheTextIsAFixedPoint) {
  auto read = read_body(GOLDEN_TEXT);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(canonical_text(*read), GOLDEN_TEXT);
  EXPECT_TRUE((*read)["nodes"][0]["params"]["level"].is_number_float());  // 2.0 stays 2.0
  EXPECT_TRUE((*read)["nodes"][1]["params"]["int"].is_number_integer());  // 2 stays 2

  // Shortest round-trip floats read back to the same value and text.
  json floats = json::object();
  // The extremes of double: the smallest subnormal, the largest finite value, a sum that needs 17
  // digits, and 9999999999999998.0, the last double before 1e16, where the exponent form starts.
  floats["f"] = json::array({5e-324, 1.7976931348623157e308, 0.1 + 0.2, -1e-7, 1e16, 9999999999999998.0, 1e22, 0.5});
  const std::string text = canonical_text(floats);
  EXPECT_EQ(text, "{\"f\":[5e-324,1.7976931348623157e+308,0.30000000000000004,-1e-07,1e+16,9999999999999998.0,1e+22,0.5]}");
  auto again = read_body(text);
  ASSERT_TRUE(again.has_value());
  // Compares the values themselves, so a digit lost in writing would show here.
  EXPECT_EQ(*again, floats);
}

TEST(CanonicalBody, BodiesWithoutCanonicalFormAreRefused) {
  // Edits a fresh golden body, so each case has exactly one defect.
  auto with = [](const std::function<void(json&)>& edit) {
    json b = golden();
    edit(b);
    return b;
  };
  const json nan_deep = with([](json& b) { b["nodes"][1]["params"]["value"] = std::nan(""); });
  const json inf_list = with([](json& b) { b["z"].push_back(HUGE_VAL); });
  // These bytes are U+D800 in UTF-8 form. The writer decodes surrogates on purpose, so that they
  // get their own error instead of "invalid UTF-8".
  const json surrogate = with([](json& b) { b["name"] = "bad \xED\xA0\x80 name"; });
  // U+DC00 in a key: keys go through the same string writer as values.
  const json surrogate_key = with([](json& b) { b["nodes"][0]["params"]["\xED\xB0\x80"] = 1; });
  const json tolerant = json_out::parse_keep_surrogates(R"({"name": "x\ud800y"})");
  // No UTF-8 sequence can start with 0xFF.
  const json broken_bytes = with([](json& b) { b["tf"] = "\xFF"; });
  json deep = json::array();
  // Moving the inner array avoids copying the whole nesting in each round.
  for (int i = 0; i < 10000; ++i) deep = json::array({std::move(deep)});
  const json too_deep = json{{"name", "deep"}, {"z", std::move(deep)}};
  json at_limit = json::array();
  // One array plus CANON_MAX_DEPTH - 2 wraps gives CANON_MAX_DEPTH - 1 levels. The object around
  // it, added below, brings the nesting exactly to the limit.
  for (int i = 1; i < CANON_MAX_DEPTH - 1; ++i) at_limit = json::array({std::move(at_limit)});

  struct Case {
    const char* what;
    const json* body;
    std::string error;
  };
  const Case cases[] = {
      {"NaN in a node", &nan_deep, "not canonical JSON (NaN or infinity)"},
      {"infinity in a list", &inf_list, "not canonical JSON (NaN or infinity)"},
      {"lone surrogate", &surrogate, std::string(ERR_LONE_SURROGATE)},
      {"lone surrogate in a key", &surrogate_key, std::string(ERR_LONE_SURROGATE)},
      {"surrogate from the tolerant reader", &tolerant, std::string(ERR_LONE_SURROGATE)},
      {"broken UTF-8", &broken_bytes, "not canonical JSON (invalid UTF-8)"},
      {"10000 levels", &too_deep, "not canonical JSON (nesting too deep)"},
  };
  // The three functions must give the same message. twin() does so because it runs canonical() on
  // the payload before it sorts.
  for (const auto& c : cases) {
    EXPECT_EQ(canon_error([&] { canonical_text(*c.body); }), c.error) << c.what;
    EXPECT_EQ(canon_error([&] { body_hash(*c.body); }), c.error) << c.what;
    EXPECT_EQ(canon_error([&] { twin(*c.body); }), c.error) << c.what;
  }
  // Nesting up to the limit is written.
  EXPECT_NO_THROW(canonical_text(json{{"z", at_limit}}));
  // One more array makes CANON_MAX_DEPTH + 1 levels, the first depth to be refused.
  EXPECT_EQ(canon_error([&] { canonical_text(json{{"z", json::array({at_limit})}}); }),
            "not canonical JSON (nesting too deep)");

  for (const json& not_object : {json::array({1}), json("text"), json(nullptr), json(3)}) {
    EXPECT_EQ(canon_error([&] { canonical_text(not_object); }), ERR_NOT_OBJECT);
    EXPECT_EQ(canon_error([&] { canonical(not_object); }), ERR_NOT_OBJECT);
    EXPECT_EQ(canon_error([&] { body_of(not_object); }), ERR_NOT_OBJECT);
    EXPECT_EQ(canon_error([&] { twin(not_object); }), ERR_NOT_OBJECT);
  }
  // Parsed JSON always has text keys, so "a key is not text" cannot be built here.
}

TEST(CanonicalBody, TwinOfANanPayloadFailsBeforeSorting) {
  // The NaN sits outside nodes and links: sorting alone would never see it.
  json b = golden();
  b["share"] = std::nan("");
  // The id is not text, so this node would belong to the group that is sorted by text.
  b["nodes"].push_back(json{{"id", 5}});
  EXPECT_EQ(canon_error([&] { twin(b); }), "not canonical JSON (NaN or infinity)");
}

TEST(CanonicalBody, BodyOfDropsTheStationKeysOnly) {
  json payload = json_out::parse(GOLDEN_PAYLOAD);
  // Keys are dropped by list, so one that this code does not know must survive.
  payload["future_key"] = json{{"x", 1}};
  const json before = payload;
  const json body = body_of(payload);
  for (auto key : STRIP_KEYS) EXPECT_FALSE(body.contains(key)) << key;
  EXPECT_EQ(body["future_key"], payload["future_key"]);
  // The loop above also passes for a key the payload never had. The size proves that each station
  // key was present and that nothing else was dropped.
  EXPECT_EQ(body.size(), payload.size() - STRIP_KEYS.size());
  // body_of() works on a copy; the caller's payload stays as it was.
  EXPECT_EQ(payload, before);
}

TEST(ReadBody, OnlyTheExactCanonicalTextReads) {
  auto read = read_body(GOLDEN_TEXT);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(body_hash(*read), GOLDEN_HASH);
  // The overload for a JSON value reads its string, here with a hash that matches.
  EXPECT_TRUE(read_body(json(GOLDEN_TEXT), GOLDEN_HASH).has_value());

  // Replaces the first occurrence only, and reports a pattern that no longer occurs in the golden
  // text.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Several of these are valid JSON and fail later. The escaped umlaut parses to the same value
  // but differs in bytes. The id key is in sorted order, yet canonical() leaves it out, so the
  // texts differ. Swapped or repeated keys already break the strictly ascending order checked
  // during the parse.
  const struct {
    const char* what;
    std::string text;
  } unreadable[] = {
      {"blank after a colon", replaced(GOLDEN_TEXT, "\"root\":", "\"root\": ")},
      {"keys out of order", replaced(GOLDEN_TEXT, R"({"from":"n1","id":"l1")", R"({"id":"l1","from":"n1")")},
      {"escaped umlaut", replaced(GOLDEN_TEXT, "ü", "\\u00fc")},
      {"an id key", replaced(GOLDEN_TEXT, "{\"links\"", "{\"id\":\"s_0123456789\",\"links\"")},
      {"duplicate keys", replaced(GOLDEN_TEXT, "\"note\":null,", "\"note\":null,\"note\":null,")},
      {"NaN literal", replaced(GOLDEN_TEXT, "-0.0", "NaN")},
      {"lone surrogate escape", replaced(GOLDEN_TEXT, "Grüße", "Gr\\ud800e")},
      {"not JSON", GOLDEN_TEXT.substr(0, 100)},
      {"not an object", "[1,2]"},
      {"trailing line end", GOLDEN_TEXT + "\n"},
      {"too deep", std::string(10000, '[') + std::string(10000, ']')},
      {"too deep in an object", "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}"},
  };
  for (const auto& c : unreadable) EXPECT_FALSE(read_body(c.text).has_value()) << c.what;
  // The text itself reads; the expected hash alone makes the result empty.
  EXPECT_FALSE(read_body(GOLDEN_TEXT, std::string(64, '0')).has_value());
  EXPECT_FALSE(read_body(json(42)).has_value());
  EXPECT_FALSE(read_body(json(nullptr)).has_value());
  // An empty object is a complete body.
  EXPECT_TRUE(read_body("{}").has_value());
}

TEST(ReadBody, TakenVersionKeepsTheLocalView) {
  const json body = *read_body(GOLDEN_TEXT);
  const json local = json_out::parse(GOLDEN_PAYLOAD);
  const json stored = with_local_view(body, &local);
  // The view comes from the local payload, since a hub body carries none; the other station keys,
  // such as id, are not taken over.
  EXPECT_EQ(stored["view"], local["view"]);
  EXPECT_FALSE(stored.contains("id"));
  // The view is stripped again when writing, so the stored version still has the text, and with it
  // the hash, of the hub's version.
  EXPECT_EQ(canonical(stored), GOLDEN_TEXT);
  EXPECT_FALSE(with_local_view(body, nullptr).contains("view"));
  json odd_view = local;
  // A view that is not an object is left out instead of being stored.
  odd_view["view"] = "not an object";
  EXPECT_FALSE(with_local_view(body, &odd_view).contains("view"));
  EXPECT_THROW(with_local_view(json::array(), &local), CanonError);
}

// A valid strategy with an alert node and a note node.
json strategy() {
  // share is on and the phone off, so that the cases below can flip each of them. The note node
  // gives them something to move or reword without touching the logic.
  json s = builder::example_strategy("simple");
  s["share"] = true;
  for (auto& n : s["nodes"])
    if (n["type"] == "alert") n["params"]["phone"] = false;
  s["nodes"].push_back(json{{"id", "memo"}, {"type", "note"}, {"x", 5}, {"y", 5}, {"params", {{"text", "first"}}}});
  return s;
}

// Gives the first node of the type as a reference into s, valid until the nodes list changes. It
// throws when there is none, so a case cannot pass without its edit.
json& node(json& s, std::string_view type) {
  for (auto& n : s["nodes"])
    if (n["type"] == type) return n;
  throw std::runtime_error("no node");
}

TEST(Examine, LosslessAndRepeatedIds) {
  const Exam exam = examine(strategy());
  EXPECT_TRUE(exam.lossless);
  EXPECT_TRUE(exam.errors.empty()) << exam.errors.dump();
  // The body goes in without armed, and the examined strategy has it. Such an added field does not
  // cost losslessness, because only the fields of the body are looked up in the result.
  EXPECT_EQ(exam.strategy["armed"], false);

  json repeated = strategy();
  // Lists whose elements all have text ids are matched by id, which is ambiguous with a repeated
  // one, so the comparison gives up.
  repeated["nodes"].push_back(repeated["nodes"][0]);
  EXPECT_FALSE(examine(repeated).lossless);

  // 1 equals 1.0, but a boolean only equals a boolean.
  json whole = strategy();
  // An integer and a float count as equal when the float holds exactly that integer.
  node(whole, "note")["x"] = 5.0;
  EXPECT_TRUE(examine(whole).lossless);
  json flag = strategy();
  flag["share"] = 1;
  EXPECT_FALSE(examine(flag).lossless);
}

TEST(Examine, LogicNew) {
  const json local = strategy();
  auto hub_with = [&](const std::function<void(json&)>& edit) {
    json h = local;
    edit(h);
    return h;
  };
  struct Case {
    const char* what;
    json hub;
    bool expected;
  };
  // A hub version with an error or one that is not lossless counts as new logic before any
  // comparison. A moved node and a changed note text leave the graph hash alone.
  const Case cases[] = {
      {"same version", local, false},
      {"phone switched on", hub_with([](json& h) { node(h, "alert")["params"]["phone"] = true; }), true},
      {"a node moved", hub_with([](json& h) { node(h, "note")["x"] = 400; }), false},
      {"note text changed", hub_with([](json& h) { node(h, "note")["params"]["text"] = "second"; }), false},
      {"share switched off", hub_with([](json& h) { h["share"] = false; }), false},
      {"hub not lossless", hub_with([](json& h) { h["nodes"].push_back(h["nodes"][0]); }), true},
      {"hub with an error", hub_with([](json& h) { h["links"].push_back(json{{"id", "bad"}, {"from", "ghost"}, {"fromPort", "x"}, {"to", "ghost2"}, {"toPort", "y"}}); }), true},
  };
  for (const auto& c : cases) EXPECT_EQ(logic_new(local, c.hub), c.expected) << c.what;

  // Only the change from off to on counts: the table has local on and hub off, which is not new
  // logic.
  json off = local;
  off["share"] = false;
  EXPECT_TRUE(logic_new(off, local));  // share switched on
  // A given examination is used as it is.
  Exam broken = examine(local);
  // Both versions are the same, so a fresh examination would give false. Only the error added here
  // can make the answer true.
  broken.errors.push_back(json{{"level", "error"}});
  EXPECT_TRUE(logic_new(local, local, nullptr, &broken));
}

}  // namespace
}  // namespace qzv::builder_sync
