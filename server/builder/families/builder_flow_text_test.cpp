// Paper sizing, partial exits, trade results and the companion's message texts.
#include <gtest/gtest.h>

#include "builder/families/builder_flow.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_flow {
namespace {

// The expected sizes follow from risk money over stop money, rounded down. 0.5 % of 50000 is 250,
// and a 4 point stop at 50 a point costs 200, so one ES fits. With half risk, 125 buys no ES, so
// auto moves to MES at 5 a point: 125 / 20 = 6.25, hence 6. Mode main stays with the root and
// reports 0 instead of switching.
TEST(FlowSize, ContractsAndTheMicroTwin) {
  struct Case {
    std::optional<double> account;
    double ref, stop;
    bool half;
    std::string root, mode;
    std::optional<double> cap;
    double cap_pct;
    std::optional<int64_t> size;
    std::string contract;
    std::optional<double> pv;
    std::string note;
  };
  // Size 0 and no size are different answers: 0 means the risk buys no contract, while nullopt
  // means the size can't be worked out, as with a stop at the entry price or a missing account.
  const Case cases[] = {
      {50000, 5000, 4996, false, "ES", "auto", std::nullopt, 100, 1, "ES", 50, ""},
      {50000, 5000, 4996, true, "ES", "auto", std::nullopt, 100, 6, "MES", 5, ""},
      {50000, 5000, 4996, true, "ES", "main", std::nullopt, 100, 0, "ES", 50, ""},
      {50000, 5000, 4996, false, "es", "micro", std::nullopt, 100, 12, "MES", 5, ""},
      // The cap counts root contracts: 2 at 50 % is one ES, ten MES.
      {50000, 5000, 4996, false, "ES", "micro", 2, 50, 10, "MES", 5, ""},
      {50000, 5000, 4996, false, "FESX", "micro", std::nullopt, 100, 6, "FESX", 10, "no micro contract for FESX"},
      {10000, 5012.25, 5008.00, false, "ES", "auto", std::nullopt, 100, 2, "MES", 5, ""},
      {50000, 5000, 5000, false, "ES", "auto", std::nullopt, 100, std::nullopt, "ES", 50, ""},
      {std::nullopt, 5000, 4996, false, "ES", "auto", std::nullopt, 100, std::nullopt, "ES", 50,
       "no paper account size - size unknown"},
      {0, 5000, 4996, false, "FESX", "micro", std::nullopt, 100, std::nullopt, "FESX", 10, "no micro contract for FESX"},
  };
  for (const auto& c : cases) {
    // The lower-case "es" row gets the ES point value too, and its expected MES shows that the
    // root is matched without regard to case.
    const std::optional<double> root_pv = c.root == "FESX" ? 10.0 : 50.0;
    PaperSize s = paper_size(c.account, 0.5, c.ref, c.stop, c.half, c.root, root_pv, c.mode, c.cap, c.cap_pct);
    const std::string what = c.root + " " + c.mode + (c.half ? " half" : "");
    EXPECT_EQ(s.size, c.size) << what;
    EXPECT_EQ(s.contract, c.contract) << what;
    EXPECT_EQ(s.pv, c.pv) << what;
    EXPECT_EQ(s.note, c.note) << what;
  }
  // An unknown point value gives no size either.
  EXPECT_EQ(paper_size(50000, 0.5, 100, 99, false, "ZZ", std::nullopt).size, std::nullopt);
}

// In each whole-number case the three parts add up to the size, so no contract is left over or
// closed twice.
TEST(FlowSize, PartialExits) {
  using P = std::array<double, 3>;
  struct Case {
    std::string mode;
    int64_t size;
    double t1, t2;
    P want;
  };
  // The pct rows fit a first part rounded down, a second rounded half up and a third that takes
  // the rest: 7 at 40/30 is 2.8 and 2.1, so 2, 2 and 3. Shares outside 0 to 100 are clamped, so
  // 150 and -5 close all 4 at target 1.
  const Case cases[] = {
      {"pct", 1, 50, 25, {0, 0, 1}},     {"pct", 2, 50, 25, {1, 1, 0}},      {"pct", 5, 50, 25, {2, 1, 2}},
      {"pct", 10, 50, 25, {5, 3, 2}},    {"q502525", 5, 50, 25, {3, 1, 1}},  {"q502525", 6, 50, 25, {3, 2, 1}},
      {"q503020", 3, 50, 25, {1, 1, 1}}, {"q503020", 5, 50, 25, {2, 2, 1}},  {"q503020", 9, 50, 25, {4, 3, 2}},
      {"pct", 7, 40, 30, {2, 2, 3}},     {"q502525", 1, 50, 25, {0, 1, 0}},  {"q503020", 2, 50, 25, {1, 0, 1}},
      {"pct", 4, 150, -5, {4, 0, 0}},    {"pct", 0, 50, 25, {0, 0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(paper_parts(c.mode, c.size, false, c.t1, c.t2), c.want) << c.mode << " " << c.size;
  // The flag alone changes the split of 3 contracts: set, nothing is left for the third part.
  EXPECT_EQ(paper_parts("q502525", 3, true, 50, 25), (P{2, 1, 0}));
  EXPECT_EQ(paper_parts("q502525", 3, false, 50, 25), (P{1, 1, 1}));
  // A part below the smallest partial: target 1 closes everything.
  EXPECT_EQ(paper_parts("pct", 10, false, 50, 25, 3), (P{10, 0, 0}));
  // The limit is inclusive: the smallest part here is 2, which a minimum of 2 still accepts.
  EXPECT_EQ(paper_parts("pct", 10, false, 50, 25, 2), (P{5, 3, 2}));
  // Unknown size: shares that add up to 1, no smallest part.
  const P shares = paper_parts("pct", std::nullopt, false, 70, 50, 5);
  // Target 1 keeps its 70 % and target 2 is cut from 50 % to the 30 % that remain; the minimum of
  // 5 has no effect on shares.
  EXPECT_EQ(shares[0], 0.7);
  EXPECT_NEAR(shares[1], 0.3, 1e-12);
  EXPECT_EQ(shares[2], 0.0);
  // The mode's own 50/30/20 wins over the 25 passed for target 2.
  EXPECT_EQ(paper_parts("q503020", std::nullopt, false, 50, 25), (P{0.5, 0.3, 0.2}));
  const P p = paper_parts("pct", std::nullopt, false, 50, 25);
  EXPECT_DOUBLE_EQ(p[2], 0.25);
}

// Builds an open position whose current stop still equals the initial one. Each entry of closed is
// a quantity, a price and a reason; the quantity is a share of the position when size is null.
json position(const std::string& side, json size, double fill, double stop0, double tick, json pv, json closed) {
  return json{{"state", "open"}, {"side", side}, {"tick", tick}, {"fill", fill}, {"stop0", stop0}, {"stop", stop0},
              {"size", size},    {"pv", pv},     {"riskPct", 0.5}, {"half", false}, {"closed", closed}};
}

TEST(FlowSize, TradeResults) {
  // One contract gains 4 ticks and the other none. R divides by the whole initial risk, 2
  // contracts x 4 ticks, so 4 / 8 = 0.5, and the exit is the quantity-weighted mean price.
  auto r = paper_result(position("long", 2, 100.0, 99.0, 0.25, 20.0, {{1, 101.0, "t1"}, {1, 100.0, "stop"}}), 50000.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tl, 4);
  EXPECT_EQ(r->R, 0.5);
  EXPECT_EQ(r->exit, 100.5);
  EXPECT_EQ(r->usd, 20.0);  // 4 ticks x 0.25 x 20

  // For a short, falling prices count as gains: 2 x 16 - 1 x 2 = 30 ticks. The risk is 3 x 8 = 24
  // ticks, so R is 1.25, and 37.5 on an account of 10000 is 0.375 %.
  r = paper_result(position("short", 3, 5012.25, 5014.25, 0.25, 5.0, {{2, 5008.25, "t1"}, {1, 5012.75, "stop"}}), 10000.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tl, 30);
  EXPECT_EQ(r->R, 1.25);
  EXPECT_EQ(r->usd, 37.5);
  EXPECT_EQ(r->pct, 0.375);
  EXPECT_EQ(r->exit, 5009.75);

  // Unknown size: the closes are shares, the percent is R x the risk percent.
  r = paper_result(position("long", nullptr, 100.0, 99.0, 0.25, 20.0, {{0.5, 102.0, "t1"}, {0.5, 99.0, "stop"}}), 50000.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tl, 2);
  EXPECT_EQ(r->R, 0.5);
  EXPECT_EQ(r->usd, std::nullopt);
  EXPECT_EQ(r->pct, 0.25);
  json half = position("long", nullptr, 100.0, 99.0, 0.25, nullptr, {{0.5, 102.0, "t1"}, {0.5, 99.0, "stop"}});
  // Half risk halves the percent as well: R 0.5 x 0.25 = 0.125, with neither a point value nor an
  // account needed.
  half["half"] = true;
  EXPECT_EQ(paper_result(half, std::nullopt)->pct, 0.125);

  // Nothing closed: one unit at the fill; an unknown fill gives no result at all.
  r = paper_result(position("long", 1, 100.0, 99.0, 0.25, 20.0, json::array()), 50000.0);
  EXPECT_EQ(r->tl, 0);
  EXPECT_EQ(r->exit, 100.0);
  json broken = position("long", 1, 100.0, 99.0, 0.25, 20.0, 5);
  broken["fill"] = "abc";
  EXPECT_EQ(paper_result(broken, 50000.0), std::nullopt);
}

TEST(FlowText, RoundingAndNumbers) {
  // Ties go towards plus infinity, not away from zero, so -2.5 becomes -2.
  EXPECT_EQ(_rhu(2.5), 3);
  EXPECT_EQ(_rhu(1.4999999999), 2);  // within the tolerance
  EXPECT_EQ(_rhu(-2.5), -2);
  EXPECT_EQ(_num_text(12.0), "12");
  EXPECT_EQ(_num_text(12.5), "12.5");
  // Two decimals at most, with trailing zeros dropped: the exact tie 0.125 goes to the even digit,
  // and 1.005 prints as 1.00 before it is shortened.
  EXPECT_EQ(_num_text(0.125), "0.12");
  EXPECT_EQ(_num_text(1.005), "1");
  EXPECT_EQ(_qty_text(0.5, false), "50 %");
  EXPECT_EQ(_qty_text(0.25, false), "25 %");
  EXPECT_EQ(_qty_text(3, true), "3");
  EXPECT_EQ(_price_text(5012.25, 2), "5012.25");
  EXPECT_EQ(_price_text(std::nullopt, 2), "n/a");
  // A null level is left out of the text, while the whole number 101 is still padded to the price
  // decimals.
  json pos = {{"stop", 99.5}, {"t1", 101}, {"t2", nullptr}, {"size", 2}, {"contract", "MES"}};
  EXPECT_EQ(_levels_text(pos, false, 2), " | SL 99.50 | T1 101.00");
  EXPECT_EQ(_size_text(pos), " | 2 MES");
  pos["size"] = nullptr;
  EXPECT_EQ(_size_text(pos), "");
}

// The flag picks German, and the sign picks the side, so past the entry reads "unter" for a short.
// A count of "1" takes the singular. Placeholders without a value stay in the text as they are.
// The last literal is split before "en" because a hex escape would otherwise swallow the e.
TEST(FlowText, TemplatesAndReasons) {
  EXPECT_EQ(_why_text("chase", false, 1, {{"n", "1"}}), "1 tick past entry");
  EXPECT_EQ(_why_text("chase", true, -1, {{"n", "1"}}), "1 Tick unter dem Einstieg");
  EXPECT_EQ(_why_text("chase", true, 1, {{"n", "3"}}), "3 Ticks über dem Einstieg");
  EXPECT_EQ(_why_text("ranaway", false, -1, {{"n", "2.5"}}), "price ran 2.5 ticks past entry");
  EXPECT_EQ(_why_text("rr", true, 1, {{"a", "1.2"}, {"b", "2"}}), "CRV 1.2 < 2");
  EXPECT_EQ(_why_text("half", true, 1), "halbe Größe unbekannt");
  EXPECT_EQ(_word("filled", true, {{"side", "LONG"}, {"px", "100.25"}}), "LONG gefüllt 100.25");
  EXPECT_EQ(_word("t1", true, {{"px", "101"}, {"q", "1"}}), "T1 101 erreicht: 1 schließen");
  EXPECT_EQ(_word("placed", false, {{"side", "SHORT"}, {"mode", _mode_word("stop", false)}, {"px", "5"}}),
            "SHORT stop 5 placed");
  EXPECT_EQ(_mode_word("limit", true), "Limit");
  // The German texts are UTF-8 as given (ü, ß).
  EXPECT_EQ(_word("behind", true), "{t} {px} hinter der F\xC3\xBCllung: {q} zu {at} schlie\xC3\x9F" "en");
}

TEST(FlowText, JoinDropsTheOldestFirst) {
  // Each item is a rank, a sequence number and a text. Two texts with the separator take 143
  // characters and fit; three would take 216.
  const std::string a(70, 'a'), b(70, 'b'), c(70, 'c');
  // The oldest (sequence 1) goes first even though it is the most important.
  std::string j = _join({{0, 1, a}, {5, 2, b}, {3, 3, c}});
  EXPECT_EQ(j, c + " | " + b + " ...");
  // The lower rank comes first even though it arrived later.
  EXPECT_EQ(_join({{7, 2, "fill"}, {0, 3, "close"}}), "close | fill");
  EXPECT_EQ(_join({}), "");
  // One text too long: cut to limit - 4, then " ...".
  j = _join({{1, 1, std::string(200, 'x')}});
  EXPECT_EQ(j, std::string(156, 'x') + " ...");
  // German texts: the cut counts code points and never splits a sequence.
  std::string de;
  // 200 code points in 400 bytes, so a limit counted in bytes would give a different length.
  for (int i = 0; i < 100; ++i) de += "\xC3\xBC\xC3\x9F";  // üß
  j = _join({{1, 1, de}});
  EXPECT_EQ(pyfmt::cp_len(j), 160u);
  EXPECT_TRUE(pyfmt::is_valid_utf8(j));
  // Trailing blanks of the cut go.
  j = _join({{1, 1, std::string(155, 'y') + "      tail"}});
  EXPECT_EQ(j, std::string(155, 'y') + " ...");
}

}  // namespace
}  // namespace qzv::builder_flow
