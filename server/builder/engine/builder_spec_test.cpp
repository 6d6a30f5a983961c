/*
 * Pins the exact answers of the builder's small shared helpers: reading and formatting numbers,
 * spotting new items, matching port types, recognising market data and building catalog entries.
 * The helpers that take many kinds of input are checked from tables of input and wanted result,
 * and a failing row prints its input. The tests share nothing with each other. Only the seen-step
 * test depends on the order of its calls, because each one reads the state that the one before
 * left behind.
 */
#include "builder/engine/builder_spec.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qzv::builder_spec {
namespace {

// Text counts as a number only when all of it, after trimming Unicode spaces such as U+00A0 too,
// is a finite decimal. So "1 2" and "0x10" give nothing, and so does "1e400", which is too large
// for a double.
TEST(BuilderSpecNumbers, FReadsNumbersAndNumericTextOnly) {
  struct Case {
    json v;
    std::optional<double> want;
  } cases[] = {
      {true, std::nullopt},          {nullptr, std::nullopt},       {" 12.5 ", 12.5},
      {"\u00a012\u2003", 12.0},      {"abc", std::nullopt},         {"inf", std::nullopt},
      {"1e400", std::nullopt},       {"0x10", std::nullopt},        {"-3e2", -300.0},
      {".5", 0.5},                   {"5.", 5.0},                   {"", std::nullopt},
      {7, 7.0},                      {2.5, 2.5},                    {std::nan(""), std::nullopt},
      {HUGE_VAL, std::nullopt},      {json::array(), std::nullopt}, {"1 2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = _f(c.v);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.v.dump();
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.v.dump();
    }
  }
  // An integer stays an integer, while numeric text becomes a float even when it is whole, as with
  // " 3 ".
  json seven = _fnum(7);
  EXPECT_TRUE(seven.is_number_integer());
  EXPECT_EQ(seven.get<int64_t>(), 7);
  EXPECT_TRUE(_fnum(2.5).is_number_float());
  EXPECT_TRUE(_fnum(" 3 ").is_number_float());
  EXPECT_TRUE(_fnum("x").is_null());
  // Zero means no price, as a number or as text, but a negative price is a real one.
  EXPECT_FALSE(_price(0));
  EXPECT_FALSE(_price("0"));
  EXPECT_EQ(*_price(-1.5), -1.5);
}

TEST(BuilderSpecNumbers, EqUsesRelativeTolerance) {
  EXPECT_TRUE(_eq(100.0, 100.0000000001));
  // Near zero a relative tolerance alone would shrink to nothing, so a small absolute one applies
  // as well: 1e-10 passes and 2e-9 does not.
  EXPECT_TRUE(_eq(0, 1e-10));
  EXPECT_FALSE(_eq(1, 1.00001));
  EXPECT_FALSE(_eq(0, 2e-9));
}

TEST(BuilderSpecNumbers, FmtValueFormats) {
  // Ties go to the even neighbour: 2.5 becomes "2" and 3.5 becomes "4". For a price, 12 decimals
  // are held to 8, and a decimals value that is not a number counts as 2. The int format drops the
  // sign of a rounded zero, while num keeps "-0".
  struct Case {
    json v;
    const char* fmt;
    json dec;
    std::optional<std::string> want;
  } cases[] = {
      {1.5, "num", 2, "1.5"},
      {2.0, "num", 2, "2"},
      {21450.25, "price", 2, "21450.25"},
      {1.5, "price", 12, "1.50000000"},
      {1.5, "price", "x", "1.50"},
      {0.125, "price", 2, "0.12"},
      {2.5, "int", 2, "2"},
      {3.5, "int", 2, "4"},
      {-0.4, "int", 2, "0"},
      {0.4567, "ratio", 2, "0.46"},
      {3.26, "ticks", 2, "3.3"},
      {12.0, "min", 2, "12.0"},
      {-0.00001, "num", 2, "-0"},
      {"text", "num", 2, "text"},
      {true, "bool", 2, "true"},
      {false, "num", 2, "false"},
      {std::nan(""), "num", 2, std::nullopt},
      {nullptr, "num", 2, std::nullopt},
      {json::array(), "num", 2, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_fmt_value(c.v, c.fmt, c.dec), c.want) << c.v.dump() << " " << c.fmt;
}

TEST(BuilderSpecNumbers, RoundDec) {
  EXPECT_EQ(*_round_dec(1.23456, 2), 1.23);
  EXPECT_EQ(*_round_dec(1.23456, "x"), 1.23);
  // The same ceiling of 8 decimals holds here, so asking for 12 still rounds at the eighth.
  EXPECT_EQ(*_round_dec(1.234567891234, 12), 1.23456789);
  EXPECT_EQ(*_round_dec(2.675, 2), 2.67);  // the binary value lies below the tie
  EXPECT_FALSE(_round_dec(nullptr, 2));
}

TEST(BuilderSpecSeenStep, SeedsThenReportsEachNewItemOnce) {
  json state = json::object();
  std::vector<SeenItem> items = {{5, "a", 1}, {7, "b", 2}};
  // The first call only seeds the state and reports nothing. The watermark becomes the highest
  // position, 7, and just the keys at that position are kept.
  EXPECT_FALSE(_seen_step(state, items).has_value());
  EXPECT_EQ(state["wm"], 7);
  EXPECT_EQ(state["keys"], json::array({"b"}));

  // This item shares the watermark's position, so only the kept keys can tell that it is new.
  items.push_back({7, "c", 3});
  auto fresh = _seen_step(state, items);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ((*fresh)[0].key, "c");

  // The same items again, and one older than the watermark: nothing new.
  items.push_back({6, "old", 4});
  fresh = _seen_step(state, items);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->empty());

  items.push_back({9, "d", 5});
  fresh = _seen_step(state, items);
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ(state["wm"], 9);
  EXPECT_TRUE(_seen_step(state, items)->empty());

  // An empty first list seeds too, with the watermark at 0.
  json empty_state = json::object();
  EXPECT_FALSE(_seen_step(empty_state, {}).has_value());
  EXPECT_EQ(empty_state["wm"], 0);
}

TEST(BuilderSpecPorts, Compatibility) {
  // The any input takes numbers, flags and known enum sets, but not text or the unknown set
  // enum:nope.
  json enums = {{"bias", {"long", "short", "neutral"}}, {"side", {"long", "short", "none"}}};
  struct Case {
    const char* out;
    const char* in;
    bool ok;
  } cases[] = {
      {"num", "any", true},           {"bool", "any", true},          {"enum:bias", "any", true},
      {"text", "any", false},         {"enum:nope", "any", false},    {"enum:bias", "enum:*", true},
      {"num", "enum:*", false},       {"enum:bias", "enum:bias", true}, {"enum:side", "enum:bias", false},
      {"text", "text", true},         {"bool", "num", false},         {"num", "num", true},
  };
  for (const auto& c : cases) EXPECT_EQ(_compatible(c.out, c.in, enums), c.ok) << c.out << " -> " << c.in;
  EXPECT_EQ(_enum_set("enum:bias"), "bias");
  EXPECT_EQ(_enum_set("num"), "");
}

TEST(BuilderSpecContext, CarriesMarket) {
  // A full set of sections is not enough: zero prices, nulls and empty lists all count as no data.
  EXPECT_FALSE(_carries_market(json{{"live", {{"last", 0}, {"bid", nullptr}}},
                                    {"bars", {{"5m", {{"rows", json::array()}, {"liveBar", nullptr}}}}},
                                    {"book", {{"bids", json::array()}, {"asks", json::array()}}},
                                    {"dom", {{"cols", json::array()}}},
                                    {"levels", {{"open", 0}}}}));
  EXPECT_TRUE(_carries_market(json{{"bars", {{"5m", {{"rows", json::array({json::object()})}}}}}}));
  EXPECT_TRUE(_carries_market(json{{"live", {{"ask", 101.25}}}}));
  EXPECT_TRUE(_carries_market(json{{"book", {{"asks", json::array({json::array({1.0, 2})})}}}}));
  EXPECT_TRUE(_carries_market(json{{"dom", {{"cols", json::array({json::array()})}}}}));
  EXPECT_TRUE(_carries_market(json{{"levels", {{"prevClose", 20000.5}}}}));
  EXPECT_FALSE(_carries_market(json::array()));
}

TEST(BuilderSpecConstructors, FieldOrderAndExtras) {
  // Comparing the dumped text also fixes the key order, with extra fields last.
  json p = _int("length", "Length", 21, 1, 500, json{{"group", "Main"}});
  EXPECT_EQ(p.dump(), R"({"id":"length","label":"Length","kind":"int","default":21,"min":1,"max":500,"group":"Main"})");
  EXPECT_EQ(_out("x", "X", "bool", "bool").dump(), R"({"id":"x","label":"X","type":"bool","fmt":"bool"})");
  EXPECT_EQ(_out("x", "X", "bool", "bool", true).dump(),
            R"({"id":"x","label":"X","type":"bool","fmt":"bool","event":true})");
  EXPECT_EQ(_in("b", "B", "num", true, "b").dump(), R"({"id":"b","label":"B","type":"num","optional":true,"param":"b"})");
  json n = _node("t", "logic", "T", "d", json::array(), json::array(), json::array(), json::array(), json{{"minWired", 2}});
  EXPECT_EQ(n.dump(), R"({"type":"t","cat":"logic","label":"T","desc":"d","inputs":[],"outputs":[],"params":[],"needs":[],"minWired":2})");
}

}  // namespace
}  // namespace qzv::builder_spec
