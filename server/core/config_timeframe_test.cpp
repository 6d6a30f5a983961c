/*
 * Checks how timeframe text is parsed, rejected and reported, and what the instrument table holds.
 * Accepted text is compared both as a whole Timeframe and as its canonical key. Rejected text has
 * to end in a TimeframeError whose wording is compared, so a changed word in the parser's messages
 * fails here. The last tests tie the syntax help to TIMEFRAME_LIMITS and pin the order, the
 * lookups and sample values of the instrument table.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/config.hpp"
#include "platform/json_out.hpp"

namespace qzv::config {
namespace {

// For time bars param is the length in seconds; range and volume bars keep the typed number. Whole
// minutes are written in minutes whatever unit was typed: 3600s and 1h both give 60m with 3600,
// while 90s is no whole minute and stays 90s.
TEST(Timeframe, ParsesToTheCanonicalKey) {
  struct Case {
    const char* text;
    const char* key;
    const char* kind;
    int64_t param;
  };
  const Case cases[] = {
      {"45S", "45s", "time", 45},
      {"  r16 ", "R16", "range", 16},
      {"R 16", "R16", "range", 16},
      {"v250", "V250", "volume", 250},
      {"1h", "60m", "time", 3600},
      {"24h", "1440m", "time", 86400},
      {"3600s", "60m", "time", 3600},
      {"120s", "2m", "time", 120},
      {"90s", "90s", "time", 90},
      {"90m", "90m", "time", 5400},
      {"1440m", "1440m", "time", 86400},
      {"R0016", "R16", "range", 16},
      {"0005m", "5m", "time", 300},
      {"V200000", "V200000", "volume", 200000},
      {"R2000", "R2000", "range", 2000},
      {"1\t5 m\n", "15m", "time", 900},
      {"5\xC2\xA0m", "5m", "time", 300},  // no-break space is white space too
  };
  for (const auto& c : cases) {
    Timeframe tf = parse_timeframe(c.text);
    EXPECT_EQ(tf, (Timeframe{c.key, c.kind, c.param})) << c.text;
    EXPECT_EQ(canonical_timeframe(c.text), c.key) << c.text;
    // The same text inside a JSON string has to give an equal value, so both ways into the parser
    // stay in step.
    EXPECT_EQ(parse_timeframe(json(c.text)), tf) << c.text;
  }
  // A preset has to be its own canonical key: "1h" as a preset would fail here, because it turns
  // into 60m.
  for (auto preset : TIMEFRAME_PRESETS) EXPECT_EQ(canonical_timeframe(preset), preset);
}

// The bounds apply to the typed number in its typed unit, not to the resulting length: 5400s is
// refused although 90m, the same 5400 seconds, is accepted above. The message quotes the text with
// its blanks, and a number too long for 64 bits still counts as out of range.
TEST(Timeframe, OutOfRangeNamesTheUnitAndItsBounds) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"0m", "timeframe '0m' is out of range - minutes have to be 1-1440"},
      {"V5", "timeframe 'V5' is out of range - volume contracts have to be 10-200000"},
      {"25h", "timeframe '25h' is out of range - hours have to be 1-24"},
      {"5400s", "timeframe '5400s' is out of range - seconds have to be 1-3600"},
      {"R0", "timeframe 'R0' is out of range - range ticks have to be 1-2000"},
      {"R2001", "timeframe 'R2001' is out of range - range ticks have to be 1-2000"},
      {" 1441m", "timeframe ' 1441m' is out of range - minutes have to be 1-1440"},
      {"99999999999999999999999m", "timeframe '99999999999999999999999m' is out of range - minutes have to be 1-1440"},
  };
  for (const auto& c : cases) {
    try {
      parse_timeframe(c.text);
      // Without this a call that returns would skip the catch block and the case would pass
      // unseen. ADD_FAILURE lets the loop go on to the remaining cases.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const TimeframeError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(Timeframe, MalformedInputGetsTheWholeSyntaxHelp) {
  const std::string help(TIMEFRAME_SYNTAX);
  // White space inside is dropped, so "V 2 5 0x" fails on its trailing x and not on its blanks.
  // The last entry is a full-width digit five, which does not count as a digit.
  const char* bad[] = {"2d", "1.5m", "m5", "", "   ", "R", "5", "R-5", "5mm", "V 2 5 0x", "\xEF\xBC\x95m"};
  for (const char* text : bad) {
    try {
      parse_timeframe(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const TimeframeError& e) {
      EXPECT_EQ(std::string(e.what()), "unknown timeframe '" + std::string(text) + "' - " + help);
    }
  }
  EXPECT_THROW(canonical_timeframe("2d"), std::invalid_argument);
}

TEST(Timeframe, LongAndNonTextInputIsShownShort) {
  const std::string thirty = "abcdefghijklmnopqrstuvwxyz1234";  // 30 characters
  try {
    parse_timeframe(thirty);
    ADD_FAILURE();
  } catch (const TimeframeError& e) {
    // 47 is 19 characters up to the opening quote, 24 kept letters, three dots and the closing
    // quote.
    EXPECT_EQ(std::string(e.what()).substr(0, 47), "unknown timeframe 'abcdefghijklmnopqrstuvwx...'");
  }
  // Characters, not bytes, are counted: 25 two-byte letters.
  std::string umlauts;
  for (int i = 0; i < 25; ++i) umlauts += "\xC3\xBC";
  try {
    parse_timeframe(umlauts);
    ADD_FAILURE();
  } catch (const TimeframeError& e) {
    // 24 kept letters of two bytes are 48 bytes, and the 4 covers the dots and the closing quote.
    // A cut after 24 bytes would leave only 12 letters.
    EXPECT_EQ(std::string(e.what()).substr(0, 19 + 48 + 4), "unknown timeframe '" + umlauts.substr(0, 48) + "...'");
  }
  // Values that are no text: null reads as the empty text, others as their literal.
  auto message = [](const json& v) {
    try {
      parse_timeframe(v);
    } catch (const TimeframeError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  // rfind from position 0 can match only at the start, so a result of 0 means the message begins
  // with this text.
  EXPECT_EQ(message(json()).rfind("unknown timeframe '' - ", 0), 0u);
  EXPECT_EQ(message(json(5)).rfind("unknown timeframe '5' - ", 0), 0u);
  EXPECT_EQ(message(json(true)).rfind("unknown timeframe 'True' - ", 0), 0u);
  EXPECT_EQ(message(json::array({1, 2})).rfind("unknown timeframe '[1, 2]' - ", 0), 0u);
}

TEST(Timeframe, SyntaxHelpAndLimitsFollowTheTable) {
  std::string built = "use <n>s, <n>m or <n>h for time bars, R<n> for range bars and V<n> for volume bars (";
  const char* words[] = {"seconds %d-%d", "minutes %d-%d", "hours %d-%d", "range %d-%d ticks", "volume %d-%d contracts"};
  // words has to follow the order of TIMEFRAME_LIMITS and needs one entry for each limit, since
  // both are read with the same index.
  for (size_t i = 0; i < TIMEFRAME_LIMITS.size(); ++i) {
    std::string w = words[i];
    // Each replace fills the first %d still left, so lo goes in before hi: "hours %d-%d" becomes
    // "hours 1-%d", then "hours 1-24".
    w.replace(w.find("%d"), 2, std::to_string(TIMEFRAME_LIMITS[i].lo));
    w.replace(w.find("%d"), 2, std::to_string(TIMEFRAME_LIMITS[i].hi));
    built += (i ? ", " : "") + w;
  }
  EXPECT_EQ(built + ")", TIMEFRAME_SYNTAX);
  EXPECT_EQ(json_out::compact(timeframe_limits()),
            R"({"s":[1,3600],"m":[1,1440],"h":[1,24],"R":[1,2000],"V":[10,200000]})");
}

TEST(Instruments, TableOrderLookupsAndTickValues) {
  const auto& table = INSTRUMENTS();
  // Stops the test on a wrong size, before table[15] could read past a shorter table.
  ASSERT_EQ(table.size(), 30u);
  EXPECT_EQ(table.front().root, "NQ");
  EXPECT_EQ(table[15].root, "6E");
  EXPECT_EQ(table.back().root, "AVAX");
  std::set<std::string> roots;
  for (const auto& inst : table) {
    EXPECT_TRUE(roots.insert(inst.root).second) << inst.root;
    // Compares addresses: the lookup has to return the table's own entry, not a copy.
    EXPECT_EQ(find_instrument(inst.root), &inst);
    EXPECT_GT(inst.tick_size, 0.0) << inst.root;
    EXPECT_FALSE(inst.group.empty()) << inst.root;
  }
  EXPECT_DOUBLE_EQ(find_instrument("ES")->tick_value(), 12.5);
  EXPECT_DOUBLE_EQ(find_instrument("MNQ")->tick_value(), 0.5);
  const InstrumentSpec* e6 = find_instrument("6E");
  ASSERT_NE(e6, nullptr);
  EXPECT_DOUBLE_EQ(e6->tick_size, 0.00005);
  EXPECT_EQ(e6->price_decimals, 5);
  EXPECT_EQ(find_instrument("FDAX")->exchange, "EUREX");
  EXPECT_EQ(find_instrument("FDAX")->rth_start, "02:00");
  EXPECT_EQ(find_instrument("BTC")->exchange, "BINANCE");
  EXPECT_EQ(find_instrument("BTC")->rth_end, "23:59");
  EXPECT_EQ(find_instrument("SIL")->default_range_ticks, 40);
  // Lookups are case-sensitive, and an unknown or empty root gives a null pointer instead of an
  // exception.
  EXPECT_EQ(find_instrument("es"), nullptr);
  EXPECT_EQ(find_instrument("ZZ"), nullptr);
  EXPECT_EQ(find_instrument(""), nullptr);
}

}  // namespace
}  // namespace qzv::config
