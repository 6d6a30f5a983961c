// Hostile bodies: validation never throws and its result is a fixed point.
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "builder/engine/builder.hpp"
#include "platform/json_out.hpp"

namespace qzv::builder {
namespace {

// Pseudo-random source of strategy bodies that are partly well formed and partly junk. The whole
// sequence follows from the seed s, so a failing body can be made again by running the same seed
// up to its number. Adding or reordering draws changes the bodies that follow.
struct Gen {
  uint64_t s;
  uint64_t next() {
    // Unsigned overflow wraps, which the generator relies on. The shift drops the low 33 bits,
    // which repeat in short cycles and would spoil the modulo in pick; 31 bits remain, so results
    // lie in 0 to 2147483647.
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s >> 33;
  }
  // n must not be 0, as it is the divisor. The result lies in 0 to n - 1, so a bare pick(10) used
  // as a condition is true nine times in ten.
  size_t pick(size_t n) { return static_cast<size_t>(next() % n); }

  // Joins 0 to 11 parts at random, among them control characters, multi-byte characters and bytes
  // that are not valid UTF-8.
  std::string text() {
    static const char* parts[] = {"a", " ", "\t", "\r\n", "\n", "\x01", "\x7f", "\xc3\xa9", "\xe2\x98\x95",
                                  "\xf0\x9f\x98\x80", "\xed\xa0\x80", "\xed\xbf\xbf", "\xff", "5m", "NQ", "-",
                                  "\xe2\x80\x83", "08:30", "s_", "{", "'"};
    std::string out;
    size_t n = pick(12);
    for (size_t i = 0; i < n; ++i) out += parts[pick(sizeof parts / sizeof *parts)];
    return out;
  }

  json scalar() {
    switch (pick(14)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      // Shifts the 31-bit draw to be centred on zero: -1073741824 to 1073741823.
      case 2: return static_cast<int64_t>(next()) - (1LL << 30);
      case 3: return std::numeric_limits<int64_t>::min();
      case 4: return std::numeric_limits<uint64_t>::max();
      case 5: return 1e308;
      case 6: return std::nan("");
      case 7: return -HUGE_VAL;
      // Fractions from -5000 up to about 9285.57, since 99999 / 7 is about 14285.57.
      case 8: return static_cast<double>(next() % 100000) / 7.0 - 5000.0;
      case 9: return 0;
      case 10: return 1;
      // Well-formed as a number but too large for a double, so it tests numeric text that
      // overflows.
      case 11: return std::string("1e999");
      default: return text();
    }
  }

  // Each level passes depth - 1 and depth 0 gives a scalar, so the recursion ends. Two draws in
  // six build a container with up to three children.
  json value(int depth) {
    if (depth <= 0) return scalar();
    switch (pick(6)) {
      case 0: {
        json a = json::array();
        for (size_t i = pick(4); i > 0; --i) a.push_back(value(depth - 1));
        return a;
      }
      case 1: {
        json o = json::object();
        for (size_t i = pick(4); i > 0; --i) o[text()] = value(depth - 1);
        return o;
      }
      default: return scalar();
    }
  }

  // Ids come from only 40 names, so a body with up to 29 nodes often holds duplicates and link
  // ends often meet a real node.
  json node(const std::vector<std::string>& types, size_t i) {
    json n = json::object();
    if (pick(10)) n["id"] = pick(8) ? json("n" + std::to_string(pick(40))) : value(1);
    if (pick(10)) n["type"] = pick(6) ? json(types[pick(types.size())]) : value(1);
    if (pick(3) == 0) n["x"] = scalar();
    if (pick(3) == 0) n["y"] = scalar();
    if (pick(8)) {
      json p = json::object();
      // The parameters come from the catalog entry chosen by i, not from the type drawn above, so
      // many nodes carry parameters of another type.
      const json& entry = engine().catalog[i % engine().catalog.size()];
      for (const auto& spec : entry["params"])
        if (pick(2)) p[spec["id"].get<std::string>()] = pick(3) ? value(1) : spec["default"];
      if (pick(4) == 0) p[text()] = value(2);
      n["params"] = pick(10) ? p : value(1);
    }
    return pick(20) ? n : value(1);
  }

  // Each part of a link, and then the link as a whole, has its own small chance of being junk, so
  // broken pieces mostly sit inside an otherwise usable shape.
  json link(const std::vector<std::string>& ports) {
    json l = json::object();
    l["id"] = pick(8) ? json("l" + std::to_string(pick(60))) : value(1);
    auto end = [&] {
      json e = json::object();
      e["node"] = pick(8) ? json("n" + std::to_string(pick(40))) : value(1);
      e["port"] = pick(8) ? json(ports[pick(ports.size())]) : value(1);
      return e;
    };
    l["from"] = pick(12) ? end() : value(1);
    l["to"] = pick(12) ? end() : value(1);
    return pick(20) ? l : value(1);
  }

  json body() {
    // Filled once from the catalog and shared by later calls. Input and output ports go into one
    // list, so links also run in the wrong direction; "nope" adds a type meant to be unknown.
    static std::vector<std::string> types, ports;
    if (types.empty()) {
      for (const auto& e : engine().catalog) {
        types.push_back(e["type"]);
        for (const auto& p : e["inputs"]) ports.push_back(p["id"]);
        for (const auto& p : e["outputs"]) ports.push_back(p["id"]);
      }
      types.push_back("nope");
    }
    if (pick(25) == 0) return value(3);
    json b = json::object();
    for (const char* k : {"v", "id", "name", "root", "tf", "armed", "share", "view", "notes", "created", "updated", "extra"})
      if (pick(3)) b[k] = pick(3) ? scalar() : value(2);
    // Half of the bodies get a plausible root here, and the next line does the same for tf,
    // replacing whatever the loop above stored.
    if (pick(2)) b["root"] = pick(2) ? "NQ" : " es ";
    if (pick(2)) b["tf"] = pick(2) ? "5m" : "R12";
    json nodes = json::array();
    for (size_t i = pick(30); i > 0; --i) nodes.push_back(node(types, next()));
    b["nodes"] = pick(15) ? nodes : value(1);
    json links = json::array();
    for (size_t i = pick(50); i > 0; --i) links.push_back(link(ports));
    b["links"] = pick(15) ? links : value(1);
    return b;
  }
};

// Validates a body, then validates the result, and demands the same text and graph hash. The first
// pass runs with the services and consent off and the second with the defaults, so the stored form
// must not depend on them.
void expect_fixed_point(const json& body, const std::string& what) {
  Validated v;
  ASSERT_NO_THROW(v = validate_strategy(body, json{{"tv", false}, {"calendar", false}}, {.consent = false})) << what;
  Validated again;
  ASSERT_NO_THROW(again = validate_strategy(v.strategy)) << what;
  EXPECT_EQ(json_out::compact(again.strategy), json_out::compact(v.strategy)) << what;
  EXPECT_EQ(graph_hash(again.strategy), graph_hash(v.strategy)) << what;
  EXPECT_TRUE(v.problems.is_array());
}

TEST(Robustness, GeneratedHostileBodies) {
  Gen g{20261217};
  for (int i = 0; i < 3000; ++i) {
    json b = g.body();
    expect_fixed_point(b, "body #" + std::to_string(i));
    // A failed ASSERT only leaves the helper, not this test, so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
}

TEST(Robustness, LargeBodies) {
  // Texts of 100000 code points everywhere a text goes.
  std::string big;
  // One x and then two two-byte characters in turn: 100000 code points but 166666 bytes, so a
  // limit counted in bytes would differ from one counted in characters.
  for (int i = 0; i < 100000; ++i) big += (i % 3) ? "\xc3\xa9" : "x";
  json b = {{"name", big}, {"notes", big}, {"root", big}, {"tf", big}};
  b["nodes"] = json::array({json{{"id", "a"}, {"type", "aicustom"}, {"params", {{"prompt", big}, {"model", big}}}},
                            json{{"id", "n"}, {"type", "note"}, {"params", {{"text", big}, {big, 1}}}}});
  expect_fixed_point(b, "big texts");

  // 10000 nodes and links.
  json many = {{"root", "NQ"}, {"tf", "5m"}, {"nodes", json::array()}, {"links", json::array()}};
  // Links 0 to 119 close a ring of 120 nodes. The later ones land on the same 120 inputs, so each
  // input port gets 83 or 84 links.
  for (int i = 0; i < 10000; ++i) {
    many["nodes"].push_back(json{{"id", "n" + std::to_string(i)}, {"type", "math"}});
    many["links"].push_back(json{{"id", "l" + std::to_string(i)},
                                 {"from", {{"node", "n" + std::to_string(i)}, {"port", "value"}}},
                                 {"to", {{"node", "n" + std::to_string((i + 1) % 120)}, {"port", "a"}}}});
  }
  expect_fixed_point(many, "many");

  // Deep nesting inside params and the view.
  json deep = json::array();
  // Wraps the empty array 400 times, giving 401 nested levels.
  for (int i = 0; i < 400; ++i) deep = json::array({deep});
  json d = {{"view", deep}, {"nodes", json::array({json{{"id", "p"}, {"type", "price"}, {"params", {{"field", deep}}}}})}};
  expect_fixed_point(d, "deep");
}

TEST(Robustness, LoneSurrogatesFromTheWire) {
  const char* text = R"({"name":"a\ud800b\udc00c\ud83d\ude00","root":"NQ","tf":"5m",)"
                     R"("nodes":[{"id":"n","type":"note","params":{"text":"x\udfffy"}}]})";
  EXPECT_ANY_THROW(json_out::parse(text));
  json body = json_out::parse_keep_surrogates(text);
  Validated v = validate_strategy(body);
  EXPECT_EQ(v.strategy["name"], "abc\xf0\x9f\x98\x80");
  EXPECT_EQ(v.strategy["nodes"][0]["params"]["text"], "xy");
  EXPECT_EQ(v.problems, json::array());
  // The depth limit still holds for the tolerant reader.
  std::string nested(json_out::MAX_DEPTH + 1, '[');
  nested += "\"\\ud800\"" + std::string(json_out::MAX_DEPTH + 1, ']');
  EXPECT_THROW(json_out::parse_keep_surrogates(nested), json::parse_error);
  // Proper pairs and other escapes pass unchanged.
  EXPECT_EQ(json_out::parse_keep_surrogates(R"(["\ud83d\ude00","\\ud800","\"","\u00e9"])"),
            json::array({"\xf0\x9f\x98\x80", "\\ud800", "\"", "\xc3\xa9"}));
}

}  // namespace
}  // namespace qzv::builder
