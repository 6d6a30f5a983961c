/*
 * Checks the days answer from end to end: made-up candle series go through clean_series into
 * build_payload or render, and the resulting JSON is compared with fixed numbers. Most cases share
 * a fixture of the NQ market with a running day; others build small series by hand for
 * calendar-day venues, row limits and odd input. The clock is passed in as a number, so a day runs
 * or ends by the chosen time and not by the real one. The expected values depend on the fixture
 * generator, so changing its candles means working them out anew.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "analytics/analytics_days.hpp"
#include "analytics/tvdata.hpp"
#include "testing/day_candles.hpp"
#include "testing/tz_database.hpp"

namespace qzv::analytics_days {
namespace {

constexpr int64_t NOW_S = 1772640000;  // 2026-03-04 10:00 CT
// Ten seconds before NOW_S, in milliseconds; the builder passes it on without using it in a
// calculation.
constexpr int64_t FETCHED = 1772639990000;

// Holds one market's three series, cleaned as real candles would be. The members are open to
// change, so a test can add or spoil a candle after the cleaning.
struct Fixture {
  Spec spec = spec_for("NQ");
  CandleSeries daily, m15, m5;
  explicit Fixture(const testing::DayCandlesOptions& o = {}) {
    const testing::DayCandles c = testing::day_candles(o);
    daily = clean_series(c.daily);
    m15 = clean_series(c.m15);
    m5 = clean_series(c.m5);
  }
  // The defaults ask for the daily timeframe, automatic rows and five days; 70 is the value area
  // in percent. It changes nothing in the fixture, so one fixture can build many answers.
  json build(std::string_view tf = "1d", int64_t row_ticks = 0, int days = 5, int64_t now = NOW_S) const {
    return build_payload(spec, daily, m15, m5, days, row_ticks, 70, now, FETCHED, tf);
  }
};

std::vector<double> ohlc(const json& d) { return {d["o"], d["h"], d["l"], d["c"]}; }
// Kept as JSON values because an empty profile has null in these places.
std::vector<json> pvv(const json& p) { return {p["poc"], p["vah"], p["val"]}; }

// Runs the callable and returns the AnalyticsError it throws. An exception of another type passes
// through.
template <typename F>
AnalyticsError error_of(F&& f) {
  try {
    f();
  } catch (const AnalyticsError& e) {
    return e;
  }
  // Records the failure without ending the test; the blank error below then lets the caller's
  // comparisons go on.
  ADD_FAILURE() << "no AnalyticsError";
  return AnalyticsError(0, "", "");
}

TEST(DaysAnswer, HeadOfTheEightDayFixture) {
  const json a = Fixture().build();
  std::vector<std::string> keys;
  // Collects the keys in the order they are stored, so the comparison fixes the order of the
  // fields as well as their names.
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "root", "label", "source", "tvSymbol", "adjusted", "tick",
                                            "priceDecimals", "rowTicks", "periodMin", "valueAreaPct", "tz",
                                            "sessionNote", "volUnit", "delayMin", "daysAsked", "live", "fetchedAt",
                                            "asOf", "asOfBarMin", "stale", "error", "notes", "days", "tf", "tfMs",
                                            "bars", "tail15", "splice", "priceSpace", "axis", "levels"}));
  // The finished days shown here span 7.25 points, which is 30 ticks with both ends counted, so
  // automatic sizing stays at its finest row.
  EXPECT_EQ(a["rowTicks"], 1);
  EXPECT_EQ(a["live"], true);
  // The stamp of the newest 5-minute candle, 09:55 CT, five minutes before NOW_S. It is later than
  // the newest 15-minute stamp, hence the 5 below.
  EXPECT_EQ(a["asOf"], 1772639700000);
  EXPECT_EQ(a["asOfBarMin"], 5);
  EXPECT_EQ(a["tvSymbol"], "CME_MINI:NQ1!");
  EXPECT_EQ(a["adjusted"], true);
  EXPECT_EQ(a["delayMin"], 10);
  EXPECT_EQ(a["volUnit"], "contracts");
  EXPECT_EQ(a["sessionNote"], SESSION_NOTE_CME);
  EXPECT_TRUE(a["splice"].is_null());
  EXPECT_TRUE(a["priceSpace"].is_null());
  // The daily timeframe has no step, so both the bars and their length are null.
  EXPECT_TRUE(a["bars"].is_null());
  EXPECT_TRUE(a["tfMs"].is_null());
  // Compares the whole list, so the order counts too: delay, adjustment, volume, profile.
  EXPECT_EQ(a["notes"], (json{"the public feed runs about 10 minutes behind for this market - so does the running day",
                              NOTE_ADJUSTED, NOTE_VOLUME, NOTE_VP}));
}

TEST(DaysAnswer, DaysOnTheBasisOfTheirIntradayCandles) {
  const json a = Fixture().build();
  const json& days = a["days"];
  // Five finished days and the running one.
  ASSERT_EQ(days.size(), 6u);
  struct Want {
    std::string date;
    std::vector<double> ohlc;
    std::string approx;
    std::vector<json> vp;
    std::vector<json> vp_prices;
  };
  // Profile values are the lowest ticks of rows, prices are what profile_prices makes of them. In
  // the first row 84048 x 0.25 = 21012.0, the upper edge is (84050 + 1) x 0.25 = 21012.75 and the
  // lower 84033 x 0.25 = 21008.25. From 03-02 on the volume profile is built from 5-minute
  // candles.
  const std::vector<Want> want = {
      {"2026-02-25", {21008.5, 21013.5, 21006.25, 21013.0}, "15m", {84048, 84050, 84033}, {21012.0, 21012.75, 21008.25}},
      {"2026-02-26", {21014.25, 21018.5, 21011.25, 21013.0}, "15m", {84052, 84067, 84050}, {21013.0, 21017.0, 21012.5}},
      {"2026-02-27", {21020.0, 21023.5, 21016.25, 21018.75}, "15m", {84071, 84086, 84069}, {21017.75, 21021.75, 21017.25}},
      {"2026-03-02", {21025.75, 21028.5, 21021.25, 21024.5}, "5m", {84093, 84106, 84089}, {21023.25, 21026.75, 21022.25}},
      {"2026-03-03", {21031.5, 21033.5, 21026.25, 21030.25}, "5m", {84112, 84126, 84110}, {21028.0, 21031.75, 21027.5}},
      {"2026-03-04", {21037.25, 21038.5, 21031.25, 21034.25}, "5m", {84133, 84146, 84129}, {}},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].date);
    const json& d = days[i];
    EXPECT_EQ(d["date"], want[i].date);
    EXPECT_EQ(ohlc(d), want[i].ohlc);
    EXPECT_EQ(d["vp"]["approx"], want[i].approx);
    EXPECT_EQ(pvv(d["vp"]), want[i].vp);
    EXPECT_EQ(d["partial"], i == 5);
    // The running day has no expected prices in the table.
    if (!want[i].vp_prices.empty()) {
      const ProfilePrices p = profile_prices(d["vp"], 1, 0.25, 2);
      EXPECT_EQ((std::vector<json>{*p.poc, *p.vah, *p.val}), want[i].vp_prices);
    }
  }
  // The volume is the daily candle's own; the shift to the 15-minute basis touches prices alone.
  EXPECT_EQ(days[0]["v"], 7213240.0);
  EXPECT_EQ(days[1]["v"], 2384920.0);
  EXPECT_EQ(days[2]["v"], 4829320.0);
  EXPECT_EQ(pvv(days[0]["tpo"]), (std::vector<json>{84040, 84046, 84032}));
  EXPECT_EQ(pvv(days[1]["tpo"]), (std::vector<json>{84059, 84067, 84053}));
  EXPECT_EQ(pvv(days[2]["tpo"]), (std::vector<json>{84079, 84087, 84073}));
  EXPECT_EQ(pvv(days[4]["tpo"]), (std::vector<json>{84120, 84126, 84112}));
  EXPECT_EQ(pvv(days[5]["tpo"]), (std::vector<json>{84140, 84146, 84132}));
  // From 17:00 to 10:00 CT are 17 hours, which make 34 half-hour periods.
  EXPECT_EQ(days[5]["tpo"]["periods"], 34);
  // In this market the daily stamp, the first 15-minute candle and the window's start fall
  // together.
  for (const char* k : {"t", "start", "s0"}) EXPECT_EQ(days[0][k], 1771974000000) << k;
  // 23 hours after the start, that is 16:00 CT: a finished day's window ends with its last candle.
  for (const char* k : {"end", "s1"}) EXPECT_EQ(days[0][k], 1772056800000) << k;
  EXPECT_EQ(days[5]["last"], 21034.25);
  // The running day's window already reaches to 16:00 CT, six hours past NOW_S.
  EXPECT_EQ(days[5]["s1"], 1772661600000);
}

// With 4 ticks per row the POC row 84120 has its middle at floor(84120 + 1.5 + 0.5) = 84122 ticks,
// or 21030.5.
TEST(DaysAnswer, CoarserRowsPutThePocAtTheRowMiddleRoundedUp) {
  const json a = Fixture().build("1d", 4);
  EXPECT_EQ(a["rowTicks"], 4);
  const json& tpo = a["days"][4]["tpo"];
  EXPECT_EQ(tpo["poc"], 84120);
  const ProfilePrices p = profile_prices(tpo, 4, 0.25, 2);
  EXPECT_EQ(*p.poc, 21030.5);
  // The top of the upper value row: 84132 ticks.
  EXPECT_EQ(*p.vah, 21033.0);
  EXPECT_EQ(*p.val, 21028.0);
}

TEST(DaysAnswer, ProfilePricesRules) {
  const ProfilePrices p = profile_prices(json{{"poc", 100}, {"vah", 108}, {"val", 96}}, 4, 0.25, 2);
  EXPECT_EQ(*p.poc, 25.5);
  EXPECT_EQ(*p.vah, 28.0);
  EXPECT_EQ(*p.val, 24.0);
  // Without a POC the other two prices are not worked out either; the next two lines reach the
  // same early return through a zero tick and a null profile.
  EXPECT_FALSE(profile_prices(json{{"poc", nullptr}}, 4, 0.25, 2).poc);
  EXPECT_FALSE(profile_prices(json{{"poc", 100}}, 4, 0.0, 2).poc);
  EXPECT_FALSE(profile_prices(json(nullptr), 4, 0.25, 2).poc);
  EXPECT_EQ(*profile_prices(json{{"poc", 100}}, 0, 0.25, 2).poc, 25.0);  // row size below 1 counts as 1
}

TEST(DaysAnswer, TimeframesTailAxisAndPrintWindow) {
  const Fixture f;
  const json m15 = f.build("15m");
  EXPECT_EQ(m15["tfMs"], 900000);
  // Five complete days of 92 candles and the running day's 68 (17:00 to 10:00 CT):
  // the running day's close 21034.25 and the newest stamp of 09:55 need its 09:45 candle.
  EXPECT_EQ(m15["bars"]["t"].size(), 5u * 92 + 68);
  // The tail holds the last two shown days, here one finished and the running one.
  EXPECT_EQ(m15["tail15"]["t"].size(), 92u + 68);
  // The tail is built without a list of days, so the column d is missing.
  EXPECT_FALSE(m15["tail15"].contains("d"));
  // Daily stamp, window start and window end of the running day: 17:00 CT twice, then 16:00 CT.
  EXPECT_EQ(m15["axis"].back(), (json{1772578800000, 1772578800000, 1772661600000}));
  // Two hours before the running day's start: 1772578800000 - 7200000.
  EXPECT_EQ(splice_from(m15), 1772571600000);

  const json m5 = f.build("5m");
  // Three 5-minute candles for each 15-minute one, over two finished days and the running day.
  EXPECT_EQ(m5["bars"]["t"].size(), 3u * (2 * 92 + 68));  // Monday to the running day
  EXPECT_EQ(m5["notes"].back(), "the feed holds 5-minute bars only since 2026-03-02 - older days show their profiles");
  // The Tuesday's 5-minute bars sit on the 15-minute basis, 5 ticks up.
  const json& bars = m5["bars"];
  // Looks for the first bar whose day is place 4 in the answer, the Tuesday.
  size_t first_tuesday = 0;
  while (first_tuesday < bars["d"].size() && bars["d"][first_tuesday] != 4) ++first_tuesday;
  // Ends the test if no such bar exists, since the lines below would read past the array.
  ASSERT_LT(first_tuesday, bars["d"].size());
  EXPECT_EQ(bars["t"][first_tuesday], m5["days"][4]["start"]);
  // Equal only because the 5-minute prices were moved by the day's offset; raw, they would lie 5
  // ticks lower.
  EXPECT_EQ(bars["o"][first_tuesday], m5["days"][4]["o"]);
  EXPECT_EQ(bars["d"][0], 3);  // nothing before the Monday

  const json h4 = f.build("4h");
  // The CME's 4-hour buckets: 17, 21, 01, 05, 09 and 13 CT.
  EXPECT_EQ(h4["bars"]["t"][0], m15["days"][0]["s0"]);
  EXPECT_EQ(h4["bars"]["t"][1].get<int64_t>() - h4["bars"]["t"][0].get<int64_t>(), 14400000);
  // A finished day of 23 hours fills six buckets, the last one with three hours.
  EXPECT_EQ(h4["bars"]["t"].size(), 5u * 6 + 5);  // the running day to 10:00 CT: 17, 21, 01, 05, 09

  const Rendered r = render(f.spec, f.daily, f.m15, f.m5, 5, 0, 70, NOW_S, FETCHED, nullptr, "15m");
  EXPECT_TRUE(r.live);
  EXPECT_EQ(r.splice_from, 1772571600000);
  // Rendering without a stale error adds nothing: the parsed body equals the built answer.
  EXPECT_EQ(json_out::parse(r.body), m15);
  EXPECT_EQ(r.body.rfind("{\"ok\":true,\"root\":\"NQ\",", 0), 0u);  // compact
}

// raw_levels gives each level by itself, while the answer's levels are the merged list; both are
// checked on the same data.
TEST(DaysAnswer, KeyLevelsOfTheFixture) {
  const json a = Fixture().build();
  const json raw = raw_levels(a);
  std::vector<std::string> ids;
  std::vector<double> prices;
  for (const json& l : raw) {
    ids.push_back(l["id"]);
    prices.push_back(l["price"]);
  }
  // 02-25 is missing among the untouched POCs: its POC 21012.0 lies within the next day's range of
  // 21011.25 to 21018.5. The later four lie below the lows of the days that follow.
  EXPECT_EQ(ids, (std::vector<std::string>{"pdh", "pdl", "pdc", "pdpoc", "pdvah", "pdval", "onh", "onl", "ibh", "ibl",
                                           "npoc:2026-03-03", "npoc:2026-03-02", "npoc:2026-02-27",
                                           "npoc:2026-02-26", "hvn:84110", "hvn:84091"}));
  // Runs parallel to the ids above. The first six come from 03-03, the last finished day.
  EXPECT_EQ(prices, (std::vector<double>{21033.5, 21026.25, 21030.25, 21028.0, 21031.75, 21027.5, 21038.5, 21031.25,
                                         21037.25, 21032.25, 21028.0, 21023.25, 21017.75, 21013.0, 21027.5,
                                         21022.75}));
  // Levels of the previous day begin at that day's start, overnight levels at the running day's
  // start, and the ib levels at 08:30 CT.
  EXPECT_EQ(raw[0]["t0"], 1772492400000);
  EXPECT_EQ(raw[6]["t0"], 1772578800000);
  EXPECT_EQ(raw[8]["t0"], 1772634600000);
  // A node's zone is its row from edge to edge: tick 84110 is 21027.5, and one tick more is
  // 21027.75.
  EXPECT_EQ(raw[14]["zone"], (json{21027.5, 21027.75}));
  EXPECT_EQ(raw[15]["zone"], (json{21022.75, 21023.0}));

  const json& levels = a["levels"];
  std::vector<std::string> labels;
  // The same vector is used again for the merged levels, so it must be emptied first.
  prices.clear();
  for (const json& l : levels) {
    labels.push_back(l["label"]);
    prices.push_back(l["price"]);
  }
  // Sixteen raw levels become ten, sorted by price. Neighbours share one label: 21031.25, 21031.75
  // and 21032.25 become a single level at 21031.75.
  EXPECT_EQ(labels, (std::vector<std::string>{"nPOC 02-26", "nPOC 02-27", "nPOC 03-02/HVN", "PDL",
                                              "PD POC/PD VAL/nPOC 03-03/HVN", "PDC", "PD VAH/ONL/IBL", "PDH", "IBH",
                                              "ONH"}));
  EXPECT_EQ(prices, (std::vector<double>{21013.0, 21017.75, 21023.25, 21026.25, 21028.0, 21030.25, 21031.75, 21033.5,
                                         21037.25, 21038.5}));
  EXPECT_EQ(levels[2]["id"], "npoc:2026-03-02");
  // A merged level takes the zone of the HVN in it, though its id and price come from the POC.
  EXPECT_EQ(levels[2]["zone"], (json{21022.75, 21023.0}));
  EXPECT_EQ(levels[4]["id"], "pdpoc");
  EXPECT_EQ(levels[4]["zone"], (json{21027.5, 21027.75}));
  EXPECT_EQ(levels[6]["id"], "pdvah");
}

// Builds the few fields raw_levels needs by hand, so the peaks and troughs of the volume are known
// exactly.
TEST(DaysAnswer, VolumeNodesOfAHandMadeAnswer) {
  json rows = json::array();
  for (int64_t t = 84000; t <= 84070; ++t) {
    double v = 20;
    // Three peaks and four troughs stand out from a flat volume of 20.
    if (t == 84010 || t == 84020 || t == 84060) v = 100;
    if (t == 84005 || t == 84015 || t == 84025 || t == 84035) v = 1;
    rows.push_back(json::array({t, v}));
  }
  // The POCs are null so that the profiles add no POC levels. The last price 21005.0 is tick
  // 84020, right on a peak.
  const json answer = {
      {"tick", 0.25},
      {"rowTicks", 1},
      {"tz", "UTC"},
      {"days",
       {{{"date", "2026-03-03"}, {"l", 21017.0}, {"h", 21018.5}, {"c", 21017.75},
         {"vp", {{"rows", rows}, {"poc", nullptr}}}, {"tpo", {{"poc", nullptr}}}},
        {{"date", "2026-03-04"}, {"partial", true}, {"last", 21005.0}, {"l", 21004.0}, {"h", 21006.0}}}}};
  std::vector<std::pair<std::string, double>> nodes;
  json hvn_zones = json::array();
  for (const json& l : raw_levels(answer)) {
    // Other groups, such as the previous day's high and low, are left aside here.
    if (l["group"] != "node") continue;
    nodes.emplace_back(l["id"], l["price"]);
    if (l["kind"] == "hvn") hvn_zones.push_back(l["zone"]);
    if (l["kind"] == "lvn") EXPECT_TRUE(l["zone"].is_null());
  }
  // Within each kind the nodes nearest to the last price come first. The peak at 84060 and the
  // trough at 84035 are not in the expected list.
  EXPECT_EQ(nodes, (std::vector<std::pair<std::string, double>>{{"hvn:84020", 21005.0},
                                                                {"hvn:84010", 21002.5},
                                                                {"lvn:84015", 21003.75},
                                                                {"lvn:84025", 21006.25},
                                                                {"lvn:84005", 21001.25}}));
  EXPECT_EQ(hvn_zones, (json{{21005.0, 21005.25}, {21002.5, 21002.75}}));
}

TEST(DaysAnswer, RunningDayEndsAfterTheGraceAndTheDelayedClose) {
  testing::DayCandlesOptions whole;
  whole.cutoff_s = 0;  // the last candle ends 16:00 CT on 2026-03-04
  const Fixture f(whole);
  // The delayed close, 16:10, is already past; the grace after the last candle still keeps the day
  // running.
  EXPECT_EQ(f.build("1d", 0, 5, 1772662500)["live"], true);   // 16:15 CT
  const json done = f.build("1d", 0, 5, 1772663100);         // 16:25 CT
  EXPECT_EQ(done["live"], false);
  // The finished day now counts among the five asked for, so there is no sixth.
  EXPECT_EQ(done["days"].size(), 5u);
  EXPECT_EQ(done["days"].back()["date"], "2026-03-04");
  EXPECT_EQ(done["days"].back()["partial"], false);
  EXPECT_EQ(done["days"].back()["s1"], 1772661600000);
  // For a finished day the window is taken from its end, not from its start as for a running day.
  EXPECT_EQ(splice_from(done), 1772661600000 - 7200000);

  testing::DayCandlesOptions stopped;
  // The last candle ends two hours before the close, so the grace is long over and the delayed
  // close alone decides.
  stopped.cutoff_s = 1772654400;  // 14:00 CT
  EXPECT_EQ(Fixture(stopped).build("1d", 0, 5, 1772661900)["live"], true);  // 16:05 CT, before 16:10
  EXPECT_EQ(Fixture(stopped).build("1d", 0, 5, 1772662300)["live"], false);  // 16:11 CT
}

TEST(DaysAnswer, FewerCompleteDaysThanAskedAreShownWithANote) {
  testing::DayCandlesOptions o;
  o.days = 21;
  o.cutoff_s = 0;
  // The clock is set far past the data, so the newest day is finished; asking for 30 goes beyond
  // what the series holds.
  const json a = Fixture(o).build("1d", 0, 30, 1800000000);
  EXPECT_EQ(a["live"], false);
  // The first of the 21 days is left out because its 15-minute candles may be incomplete.
  EXPECT_EQ(a["days"].size(), 20u);
  EXPECT_EQ(a["daysAsked"], 30);
  EXPECT_EQ(a["notes"].back(), "the feed holds only 20 complete days for this market");
  EXPECT_EQ(a["axis"].size(), 20u);
}

TEST(DaysAnswer, RefusalsOfTheBuilder) {
  const Fixture f;
  const CandleSeries none;
  struct Case {
    std::function<void()> build;
    int status;
    std::string message;
  };
  // With a single daily candle, all later 15-minute candles fall to it. It is then both the first
  // covered day, which is not shown, and the last, so nothing remains.
  CandleSeries two;  // one daily candle with intraday candles and nothing after it
  for (size_t i = 0; i < 1; ++i) two.push(f.daily.ts[i], f.daily.open[i], f.daily.high[i], f.daily.low[i],
                                          f.daily.close[i], f.daily.volume[i]);
  // The cases fail at four different checks; the timeframe names are case-sensitive, so 1H is
  // refused.
  const std::vector<Case> cases = {
      {[&] { f.build("1H"); }, 400, "tf must be one of 1d, 4h, 1h, 15m, 5m"},
      {[&] { build_payload(f.spec, none, f.m15, f.m5, 5, 0, 70, NOW_S, 0); }, 502,
       "TradingView sent no daily candles for CME_MINI:NQ1!"},
      {[&] { build_payload(f.spec, f.daily, none, f.m5, 5, 0, 70, NOW_S, 0); }, 502,
       "TradingView sent no intraday candles for CME_MINI:NQ1!"},
      {[&] { build_payload(f.spec, two, f.m15, f.m5, 5, 0, 70, NOW_S, 0); }, 502,
       "not enough history for CME_MINI:NQ1!"},
  };
  // Each refusal also carries the market's root and a code that follows from its status.
  for (const Case& c : cases) {
    const AnalyticsError e = error_of(c.build);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.root, "NQ");
    EXPECT_EQ(e.code, c.status == 400 ? "bad_request" : "no_data");
  }
}

TEST(DaysAnswer, TooFineARowSizeNamesAStepThatFits) {
  // 47 days, each one 15-minute candle spanning 2222 ticks.
  CandleSeries daily, m15;
  const int64_t first = 1761001200;  // 2025-10-20 23:00 UTC
  for (int i = 0; i < 47; ++i) {
    const int64_t t = first + int64_t{86400} * i;
    // From low to high are 2221 steps of 0.25, which makes 2222 ticks with both ends.
    const double lo = 20000.0 + i, hi = lo + 2221 * 0.25;
    daily.push(t, lo, hi, lo, hi, 1000);
    m15.push(t, lo, hi, lo, hi, 100);
  }
  const Spec nq = spec_for("NQ");
  // Of the 46 days after the first, 45 are shown. At one tick per row they need (2222 + 2) x 45 =
  // 100080 rows.
  const AnalyticsError e = error_of([&] { build_payload(nq, daily, m15, {}, 45, 1, 70, 1800000000, 0); });
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.message, "row size too fine - try row_ticks 8 or more");
  // 5 ticks per row still need (444 + 2) x 45 = 20070 rows, so the advice is the same; 8 need (277
  // + 2) x 45 = 12555 and pass.
  EXPECT_EQ(error_of([&] { build_payload(nq, daily, m15, {}, 45, 5, 70, 1800000000, 0); }).message, e.message);
  const json ok = build_payload(nq, daily, m15, {}, 45, 8, 70, 1800000000, 0);
  EXPECT_EQ(ok["days"].size(), 45u);
  EXPECT_EQ(ok["rowTicks"], 8);
  // Automatic sizing never trips it: 2222 / 80 gives 40.
  EXPECT_EQ(build_payload(nq, daily, m15, {}, 45, 0, 70, 1800000000, 0)["rowTicks"], 40);
}

TEST(DaysAnswer, RenderMarksStaleAnswersAndRefusesNonFiniteNumbers) {
  Fixture f;
  const AnalyticsError fail(503, "tv_unreachable", "TradingView is not reachable - check the internet connection");
  const Rendered r = render(f.spec, f.daily, f.m15, f.m5, 5, 0, 70, NOW_S, FETCHED, &fail);
  const json a = json_out::parse(r.body);
  EXPECT_EQ(a["stale"], true);
  EXPECT_EQ(a["error"], fail.message);
  // The stale note is appended after the builder's own notes.
  EXPECT_EQ(a["notes"].back(), "showing the last good data - " + fail.message);

  // Put in after clean_series, which would have dropped the candle. A bad close is not turned into
  // ticks, so it travels as far as the encoding and fails there.
  f.m15.close.back() = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(render(f.spec, f.daily, f.m15, f.m5, 5, 0, 70, NOW_S, FETCHED), json_out::NonFiniteError);
  // A bad low fails sooner, when the periods of the day are turned into ticks, so the type of the
  // exception is left open.
  f.m15.low.back() = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(render(f.spec, f.daily, f.m15, f.m5, 5, 0, 70, NOW_S, FETCHED), std::exception);
}

TEST(DaysAnswer, AHiddenZoneDatabaseLeavesCmeAnswersAlone) {
  const Fixture f;
  const json with_db = f.build();
  // The switch is global to the process, so it is set back before the last checks and does not
  // carry over into later tests.
  hide_zone_database(true);
  // The same fixture without the database must give an identical answer, field by field.
  EXPECT_EQ(f.build(), with_db);
  Spec fdax = spec_for("FDAX");
  const AnalyticsError e = error_of([&] { build_payload(fdax, f.daily, f.m15, f.m5, 5, 0, 70, NOW_S, 0); });
  hide_zone_database(false);
  EXPECT_EQ(e.status, 500);
  EXPECT_EQ(e.message, "timezone data missing (tzdata) for Europe/Berlin");
}

TEST(DaysAnswer, CleanSeriesDropsCandlesWithoutFourPrices) {
  tvdata::Candles c;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  c.ts = {1, 2, 3};
  // The missing open removes the second candle from all columns, not just from this one.
  c.open = {1, nan, 3};
  c.high = {1, 2, 2};
  // The first and third candles have high and low the wrong way round; cleaning swaps them and
  // keeps the candle.
  c.low = {2, 2, 4};
  c.close = {1, 2, 3};
  // A missing volume becomes 0, since the prices of that candle are complete.
  c.volume = {nan, 5, 6};
  const CandleSeries s = clean_series(c);
  EXPECT_EQ(s.ts, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(s.high, (std::vector<double>{2, 4}));
  EXPECT_EQ(s.low, (std::vector<double>{1, 2}));
  EXPECT_EQ(s.volume, (std::vector<double>{0, 6}));
}

// Calendar-day venues: daily candles at 00:00 UTC, 15-minute candles from first_s
// (relative to each day's midnight UTC) for n candles.
struct CalendarSeries {
  // There is no 5-minute series; the callers pass an empty one instead.
  CandleSeries daily, m15;
  CalendarSeries(int64_t day0_s, int days, int64_t first_s, int n, double base) {
    for (int d = 0; d < days; ++d) {
      const int64_t t = day0_s + int64_t{86400} * d;
      // Each day lies one point above the day before, so the days can be told apart.
      const double p = base + d;
      daily.push(t, p, p + 10, p - 10, p + 1, 500);
      // first_s may be negative, which starts a day's candles on the evening before its daily
      // stamp.
      for (int k = 0; k < n; ++k) m15.push(t + first_s + 900 * k, p, p + 10, p - 10, p + 1, 5);
    }
  }
};

TEST(DaysAnswer, CalendarDayVenues) {
  // 96 candles of 15 minutes cover the full 24 hours.
  const CalendarSeries btc(1772323200, 7, 0, 96, 60000);  // from 2026-03-01 00:00 UTC
  const json a = build_payload(spec_for("BTC"), btc.daily, btc.m15, {}, 5, 0, 70, 1800000000, 0, "1h");
  EXPECT_EQ(a["volUnit"], "BTC");
  EXPECT_EQ(a["tz"], "UTC");
  EXPECT_EQ(a["live"], false);
  // Neither a delay nor an adjustment applies here, so the profile note stands alone.
  EXPECT_EQ(a["notes"], (json{NOTE_VP}));
  ASSERT_EQ(a["days"].size(), 5u);
  EXPECT_EQ(a["days"][0]["date"], "2026-03-03");  // Saturday and Sunday are days too
  EXPECT_EQ(a["days"][4]["date"], "2026-03-07");
  EXPECT_EQ(a["days"][4]["s1"], 1772928000000);  // the next midnight UTC
  EXPECT_EQ(a["bars"]["t"].size(), 5u * 24);
  // A market around the clock must not get overnight or ib levels.
  for (const json& l : a["levels"]) EXPECT_TRUE(l["group"] != "overnight" && l["group"] != "ib") << l.dump();

  // EUREX in summer: the first candle at 01:00 Berlin lies at 23:00 UTC the evening before.
  QZV_SKIP_WITHOUT_TZ_DATABASE();
  // The first candle comes an hour before midnight UTC, and 88 candles make 22 hours.
  const CalendarSeries fdax(1782864000, 7, -3600, 88, 24000);  // from 2026-07-01 00:00 UTC
  const json e = build_payload(spec_for("FDAX"), fdax.daily, fdax.m15, {}, 5, 0, 70, 1800000000, 0);
  ASSERT_EQ(e["days"].size(), 5u);
  const json& d = e["days"][0];
  // The day is dated by its Berlin date although its first candle has the UTC date before. Seven
  // days less the first leave six, of which the last five start on 07-03.
  EXPECT_EQ(d["date"], "2026-07-03");
  // The window starts at the earlier of daily stamp and first candle, here the candle, one hour
  // ahead.
  EXPECT_EQ(d["s0"], d["start"]);
  EXPECT_EQ(d["t"].get<int64_t>() - d["s0"].get<int64_t>(), 3600000);
  EXPECT_EQ(e["notes"][0], "the public feed runs about 15 minutes behind for this market - so does the running day");
}

TEST(DaysAnswer, ARunningDayWithoutIntradayCandlesShowsItsDailyCandle) {
  Fixture f;
  f.daily.push(1772665200, 21040.0, 21041.0, 21039.0, 21040.5, 10);  // 2026-03-04 17:00 CT: Thursday's session
  // Five minutes into the new session, which has a daily candle but no 15-minute ones.
  const json a = f.build("1h", 0, 5, 1772665500);
  EXPECT_EQ(a["live"], true);
  const json& d = a["days"].back();
  EXPECT_EQ(d["date"], "2026-03-05");
  EXPECT_EQ(d["partial"], true);
  // Without 15-minute candles there is no second basis, so the daily prices appear unshifted and
  // last is the daily close.
  EXPECT_EQ(ohlc(d), (std::vector<double>{21040.0, 21041.0, 21039.0, 21040.5}));
  EXPECT_EQ(d["last"], 21040.5);
  // 0 tells readers of the answer that the day has no intraday candles.
  EXPECT_EQ(d["start"], 0);
  // The window falls back on the daily stamp and runs to the session's close.
  EXPECT_EQ(d["s0"], 1772665200000);
  EXPECT_EQ(d["s1"], 1772748000000);  // 16:00 CT on 03-05
  EXPECT_EQ(d["tpo"]["periods"], 0);
  // Pins the form of an empty profile: the keys are present, the rows empty and the prices null.
  EXPECT_EQ(d["vp"].dump(), R"({"approx":"15m","total":0.0,"rows":[],"poc":null,"vah":null,"val":null})");
  EXPECT_EQ(a["days"][4]["date"], "2026-03-04");
  // A newer day exists, so 03-04 counts as finished even though its candles stop at 10:00 CT.
  EXPECT_EQ(a["days"][4]["partial"], false);
  // The empty day is place 5 and must not own a bar.
  for (const json& di : a["bars"]["d"]) EXPECT_LT(di.get<int>(), 5);
  EXPECT_EQ(a["tail15"]["t"].size(), 68u);  // the last two shown days: 03-04 and the empty 03-05
}

TEST(DaysAnswer, AggregateAndColumns) {
  // With an anchor of 0 and one-hour steps the first two candles fall into the bucket 3600 and the
  // last two into 7200.
  const std::vector<Bar> candles = {{3600, 10, 12, 9, 11, 1, 0},
                                    {4500, 11, 13, 10, 12, 2, 1},
                                    {7200, 12, 12.3, 11.9, 12.1, 0.33333, 0},
                                    {9000, 12, 14, 8, 13, 4, 0}};
  const std::vector<Bar> bars = aggregate(candles, 0, 3600);
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[0].t, 3600);
  EXPECT_EQ(bars[0].src, 1);  // one station candle marks the bar
  EXPECT_EQ(bars[1].l, 8);
  // The close comes from the bucket's last candle, while the low above is the smallest of both.
  EXPECT_EQ(bars[1].c, 13);
  const std::vector<size_t> days = {0, 1};
  // Volumes are added and then cut to four decimals: 0.33333 + 4 is written as 4.3333.
  EXPECT_EQ(columns(bars, 0.25, 2, &days).dump(),
            R"({"t":[3600000,7200000],"o":[10.0,12.0],"h":[13.0,14.0],"l":[9.0,8.0],"c":[12.0,13.0],)"
            R"("v":[3.0,4.3333],"d":[0,1],"src":[1,0]})");
  // Prices go to the nearest tick: 12.3 is 49.2 ticks and becomes 12.25, 12.12 is 48.48 ticks and
  // becomes 12.0. Without a list of days there is no d.
  EXPECT_EQ(columns(std::vector<Bar>{{0, 12.3, 12.38, 12.1, 12.12, 1, 0}}, 0.25, 2).dump(),
            R"({"t":[0],"o":[12.25],"h":[12.5],"l":[12.0],"c":[12.0],"v":[1.0],"src":[0]})");
}

}  // namespace
}  // namespace qzv::analytics_days
