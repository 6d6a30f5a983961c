/*
 * Checks the chain reader on small hand-made answers, from the head and its errors to filtering,
 * number reading and settlement. The chain tests run twice, with the fallback time zone rules
 * forced on and off, and must give the same figures both ways. Most of them build an answer with
 * the fixture helpers, pass it to read_head or parse_chain and compare columns and counters. Two
 * plain tests cover the underlying tables and the pacer, whose pause counter is shared by the
 * process and so is compared as a difference.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "analytics/options_flow.hpp"
#include "analytics/options_flow_fixtures.hpp"

namespace qzv::options_flow {
namespace {

using fixtures::answer_of;
using fixtures::fixture_a;
using fixtures::Opt;
using fixtures::opt;
using fixtures::option_json;

class ChainReading : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { force_fallback_zone(GetParam()); }
  // The forced zone outlives the fixture object, so it is switched off again for whatever test
  // runs next.
  void TearDown() override { force_fallback_zone(false); }
};

INSTANTIATE_TEST_SUITE_P(Zones, ChainReading, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "fallback" : "database"); });

// Returns the text of the OptionsError. If nothing is thrown the result is "(no error)", so an
// answer that wrongly passes shows up as a plain mismatch.
std::string error_of(const std::string& raw) {
  try {
    (void)parse_chain(raw, "_SPX");
  } catch (const OptionsError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_P(ChainReading, FixtureA) {
  const std::string raw = fixture_a();
  // An empty key makes read_head take the symbol from the answer.
  const Head h = read_head(raw, "");
  EXPECT_EQ(h.key, "_SPX");  // from the answer's own symbol
  EXPECT_EQ(h.label, "SPX");
  EXPECT_EQ(h.spot, 5000.0);
  // 10:00 in New York on 2026-03-02, which is 15:00 UTC; the answer time below is 15:15:02 UTC.
  EXPECT_EQ(h.quote_ts, 1772463600000);
  EXPECT_EQ(h.cboe_ts, 1772464502000);
  EXPECT_EQ(h.day, "2026-03-02");
  // The two offsets enclose the list without its brackets.
  EXPECT_EQ(raw[h.start - 1], '[');
  EXPECT_EQ(raw[h.end], ']');

  const Chain c = parse_chain(raw, "_SPX", 90, 12.0, nullptr, &h);
  const std::vector<std::string> want = {"SPXW260320C05000000", "SPXW260320P05000000", "SPXW260320C05100000",
                                         "SPXW260320P04900000", "SPXW260320C05200000", "SPXW260320P04800000",
                                         "SPX260320P04950000",  "SPXW260320C05050000"};
  EXPECT_EQ(c.symbols, want);
  // The three counters account for each object: 8 rows, 2 skipped and 4 unparsed make 14.
  EXPECT_EQ(c.raw_count, 14);
  EXPECT_EQ(c.skipped, 2);
  EXPECT_EQ(c.unparsed, 4);
  ASSERT_EQ(c.size(), 8u);
  for (size_t i = 0; i < c.size(); ++i) {
    EXPECT_EQ(c.dte[i], 18);
    EXPECT_EQ(c.expiry[i], "2026-03-20");
    EXPECT_FALSE(c.last_time[i].has_value());
    EXPECT_EQ(c.delta[i], 0.5);
    // Row 6 has the AM root SPX. From 10:00 on March 2 to 9:30 on March 20 is 430.5 hours, as the
    // clocks go forward in between, and 430.5 / 8760 = 0.04914. The PM rows run to 16:00, 437
    // hours, or 0.04989.
    EXPECT_DOUBLE_EQ(c.years[i], i == 6 ? 0.049143835616438356 : 0.049885844748858446) << c.symbols[i];
  }
  EXPECT_EQ(c.strike[3], 4900.0);
  EXPECT_FALSE(c.is_call[3]);
  EXPECT_TRUE(c.is_call[2]);
  EXPECT_EQ(c.oi[2], 2000.0);
  EXPECT_EQ(c.iv[5], 0.20);
  EXPECT_EQ(c.oi[7], 0.0);
  // Reading the head inside gives the same chain.
  const Chain again = parse_chain(raw, "_SPX");
  EXPECT_EQ(again.symbols, c.symbols);
  EXPECT_EQ(again.years, c.years);
}

// Each case breaks one step of read_head, reached through parse_chain without a head. Price 0, a
// quoted "5000" and true all read as 0 and give the same message, and text that is no time counts
// as no time.
TEST_P(ChainReading, HeadErrors) {
  const std::string obj = option_json(opt("SPXW260320C05000000", 1000, 0.15));
  struct Case {
    std::string raw, error;
  };
  const Case cases[] = {
      {R"({"note":"options","data":{"current_price":5000.0,"options":[]}})",
       "the Cboe answer carries no option list"},
      {R"({"timestamp":"2026-03-02 15:15:02","data":{"current_price":5000.0,"options" [], "x":{"options":[]}}})",
       "the Cboe answer carries no option list"},
      {"{\"data\":{\"current_price\":5000.0,\"options\":[" + obj, "the option list of the Cboe answer is not closed"},
      {R"({"timestamp":"2026-03-02 15:15:02","options":[],"data":{"current_price":5000.0}})",
       "the Cboe answer is not the expected JSON (no data block)"},
      {R"({"timestamp":"2026-03-02 15:15:02","data":[{"options":[]}]})",
       "the Cboe answer is not the expected JSON (no data block)"},
      {R"({"timestamp":"2026-03-02 15:15:02","data":{"current_price":5000.0,"options":[]},})",
       "the Cboe answer is not the expected JSON (parse_error)"},
      {R"(garbage "options":[] )", "the Cboe answer is not the expected JSON (parse_error)"},
      {answer_of({obj}, "2026-03-02 15:15:02", "2026-03-02T10:00:00", "0"), "the Cboe answer carries no index price"},
      {answer_of({obj}, "2026-03-02 15:15:02", "2026-03-02T10:00:00", "\"5000\""),
       "the Cboe answer carries no index price"},
      {answer_of({obj}, "2026-03-02 15:15:02", "2026-03-02T10:00:00", "true"), "the Cboe answer carries no index price"},
      {answer_of({obj}, "", ""), "the Cboe answer carries no time"},
      {answer_of({obj}, "not a time", "nor this"), "the Cboe answer carries no time"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.raw), c.error) << c.raw;

  // An empty list is a valid answer and gives an empty chain, not an error.
  const Chain empty = parse_chain(answer_of({}), "_SPX");
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.raw_count, 0);
  EXPECT_EQ(empty.unparsed, 0);

  // Without the index time, Cboe's delay stands in; a later index time is pulled
  // back to the answer time; without the answer time, the index time serves both.
  EXPECT_EQ(read_head(answer_of({}, "2026-03-02 15:15:02", ""), "").quote_ts, 1772464502000 - 900000);
  // 10:30 in New York is 15:30 UTC, later than the answer time of 15:15:02, so the answer time is
  // used.
  const Head late = read_head(answer_of({}, "2026-03-02 15:15:02", "2026-03-02T10:30:00"), "");
  EXPECT_EQ(late.quote_ts, 1772464502000);
  const Head only_index = read_head(answer_of({}, "", "2026-03-02T10:00:00"), "");
  EXPECT_EQ(only_index.quote_ts, 1772463600000);
  EXPECT_EQ(only_index.cboe_ts, 1772463600000);
  // The given key wins; an unknown one is labelled without its underscores.
  EXPECT_EQ(read_head(answer_of({}), "__VIX").label, "VIX");
  EXPECT_EQ(read_head(answer_of({}, "2026-03-02 15:15:02", "2026-03-02T10:00:00", "100.0", "_DJX"), "").label, "DJX");
}

// Sixteen objects, each with its own twist, read with and without a keep set. Rows appear in list
// order, so the indexes below count the objects that survive.
TEST_P(ChainReading, SymbolsAndNumbers) {
  const std::vector<std::string> items = {
      option_json(opt("SPXW260320C06000000", 10, 0.2)),  // outside the window
      option_json(opt("SPXW270320C05000000", 10, 0.2)),  // beyond 90 days
      option_json(opt("SPXW260227C05000000", 10, 0.2)),  // settled
      R"({"option":"SPXW260320C05000000","volume":true,"iv":"0.2","open_interest":null,"bid":-Infinity,"ask":NaN,"last_trade_time":""})",
      R"({"option":"SPXW260320P05000000","volume":null})",
      R"({"option":"SPXW260320P05000000","volume":7,"volume":"12"})",  // the later duplicate wins
      R"({ "option" : "SPXW260320X05000000"})",                          // right X
      R"({"option":"SPXW260320C050000x0"})",                             // strike digits
      R"({"option":"SPXW260320C05000000","bid":})",                      // not JSON
      R"({"option":"SPXW260320C05000000","bid":[1,2})",                   // no closing bracket in an object
      R"({"option":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA260320C05000000"})",  // symbol over 40
      "{\"option\":\"SP\xC3\xA9W260320C05000000\",\"open_interest\":3}",  // bytes outside ASCII
      R"({"option":"SPXW260320C05000000","last_trade_time":"2026-03-02T09:59:00","last_trade_price":12.5})",
      // Escapes, white space and exponents read as the full reader reads them.
      "{\"option\":\"SPXW260320C05000000\" ,\n\t\"last_trade_time\" : \"2026-03-02T09:59:0\\u0030\", \"bid\":-0, \"ask\":2.5E1 }",
      R"({"option":"SPXW260320C05000000","open_interest":01})",         // a leading zero is not JSON
      R"({"option":"SPXW260320C05000000","iv":false,"delta":-25e-2})",
  };
  const std::string raw = answer_of(items);
  // Names the first three objects. The strike of 6000 and the far expiry get in because of it; the
  // February one has settled and is dropped all the same.
  const std::unordered_set<std::string> keep = {"SPXW260320C06000000", "SPXW270320C05000000",
                                                "SPXW260227C05000000"};
  const Chain c = parse_chain(raw, "_SPX", 90, 12.0, &keep);
  ASSERT_EQ(c.size(), 9u);
  EXPECT_EQ(c.symbols[0], "SPXW260320C06000000");
  EXPECT_EQ(c.symbols[1], "SPXW270320C05000000");
  // From 2026-03-02 to 2027-03-20 is 365 + 18 days, far over the limit of 90.
  EXPECT_EQ(c.dte[1], 383);
  EXPECT_EQ(c.skipped, 1);
  // Five matched objects fail: right X, the strike digit, the empty bid, the open bracket and the
  // leading zero. The sixth has a symbol over 40 bytes and is never matched.
  EXPECT_EQ(c.unparsed, 6);
  EXPECT_EQ(c.raw_count, 16);
  EXPECT_EQ(c.volume[2], 0.0);
  EXPECT_EQ(c.iv[2], 0.0);
  EXPECT_EQ(c.oi[2], 0.0);
  // Infinity and NaN are refused by the first two readers and accepted by the last, so the object
  // survives with zeros.
  EXPECT_EQ(c.bid[2], 0.0);
  EXPECT_EQ(c.ask[2], 0.0);
  EXPECT_FALSE(c.last_time[2].has_value());
  EXPECT_EQ(c.volume[3], 0.0);
  EXPECT_EQ(c.volume[4], 0.0);
  // The two bytes of the one accented letter are replaced separately.
  EXPECT_EQ(c.symbols[5], "SP\xEF\xBF\xBD\xEF\xBF\xBDW260320C05000000");
  EXPECT_EQ(c.oi[5], 3.0);
  EXPECT_EQ(c.last_time[6], "2026-03-02T09:59:00");
  EXPECT_EQ(c.last[6], 12.5);
  EXPECT_EQ(c.last_time[7], "2026-03-02T09:59:00");
  EXPECT_EQ(c.bid[7], 0.0);
  // 0.0 and -0.0 compare equal, so the sign needs a check of its own.
  EXPECT_FALSE(std::signbit(c.bid[7]));
  EXPECT_EQ(c.ask[7], 25.0);
  EXPECT_EQ(c.iv[8], 0.0);
  EXPECT_EQ(c.delta[8], -0.25);

  // Without keep the filter applies to the first three.
  const Chain plain = parse_chain(raw, "_SPX");
  EXPECT_EQ(plain.size(), 7u);
  EXPECT_EQ(plain.skipped, 3);
  // A window of 0 % keeps only strikes at the spot; a negative one counts as 0.
  EXPECT_EQ(parse_chain(raw, "_SPX", 90, -5.0).size(), 7u);
  // The remaining contracts are 18 days out, one more than the limit.
  EXPECT_EQ(parse_chain(raw, "_SPX", 17, 12.0).size(), 0u);
}

// The quotes are from 15:59 on the expiry day. SPX settled at 9:30 and is skipped, while SPXW has
// one minute left.
TEST_P(ChainReading, OnTheExpiryDateSettlementDecides) {
  const std::string raw =
      answer_of({option_json(opt("SPXW260320C05000000", 10, 0.2)), option_json(opt("SPX260320C05000000", 10, 0.2))},
                "2026-03-20 20:14:00", "2026-03-20T15:59:00");
  const Chain c = parse_chain(raw, "_SPX");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c.symbols[0], "SPXW260320C05000000");
  EXPECT_EQ(c.dte[0], 0);
  // One minute is raised to the smallest allowed life, half a day.
  EXPECT_EQ(c.years[0], 0.5 / 365);
  EXPECT_EQ(c.skipped, 1);
  // At 16:00 the PM contract has settled too.
  EXPECT_EQ(parse_chain(answer_of({option_json(opt("SPXW260320C05000000", 10, 0.2))}, "2026-03-20 20:14:00",
                                  "2026-03-20T16:00:00"),
                        "_SPX")
                .size(),
            0u);
}

TEST(Underlyings, TablesAgree) {
  EXPECT_EQ(UNDERLYINGS[0].key, "_SPX");
  EXPECT_EQ(UNDERLYINGS[3].mult, 100.0);
  // Each root listed under an underlying must lead back to that underlying's key, since the two
  // tables are written separately.
  for (const auto& u : UNDERLYINGS)
    for (auto root : u.roots) EXPECT_EQ(root_key(root), u.key) << root;
  EXPECT_FALSE(root_key("CL").has_value());
  EXPECT_EQ(underlying("_RUT")->label, "RUT");
  EXPECT_EQ(underlying("_VIX"), nullptr);
}

// Both halves spin for 10 ms, which has to be longer than the pacing interval for the worker to
// pause at least once.
TEST(Pacer, PausesOnlyOffTheLoopThread) {
  auto busy = [](Pacer& p) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    while (std::chrono::steady_clock::now() < until) p();
  };
  // Makes the test's own thread the loop thread. It has to come before the first Pacer, which
  // compares thread ids when it is built.
  mark_loop_thread();
  const uint64_t before = pacer_pauses();
  Pacer on_loop;
  EXPECT_FALSE(on_loop.active());
  busy(on_loop);
  EXPECT_EQ(pacer_pauses(), before);

  bool active = false;
  std::thread worker([&] {
    Pacer p;
    active = p.active();
    busy(p);
  });
  // The join also makes it sound to read active, a plain bool written by the worker.
  worker.join();
  EXPECT_TRUE(active);
  EXPECT_GE(pacer_pauses(), before + 1);
}

}  // namespace
}  // namespace qzv::options_flow
