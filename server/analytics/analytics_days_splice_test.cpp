/*
 * Checks how one contract's station prints are compared with the public candles and spliced into
 * the days answer. One public answer is rendered from fixed candles, and station feeds are derived
 * from those same candles by adding a known price difference, so the expected offset follows from
 * the test's own input. The first tests call compare_bars on hand-made bars; the next ones run
 * splice_inplace on copies of the answer and read back its notes, prices, sources and memo
 * decision. The last test goes through finish_payload, where bytes, logging and the contract's
 * stored memo come into play.
 */
#include "analytics/analytics_days_splice.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "analytics/tvdata.hpp"
#include "core/config.hpp"
#include "market/hub_state.hpp"
#include "platform/log.hpp"
#include "testing/day_candles.hpp"

namespace qzv::analytics_days {
namespace {

constexpr int64_t NOW_S = 1772640000;  // 2026-03-04 10:00 CT, the running day's cutoff
// The same instant in milliseconds, the unit of the splice calls; render takes its cutoff in
// seconds.
constexpr int64_t NOW = NOW_S * 1000;
constexpr int64_t MIN = 60000;

// The NQ-8 answer (five completed days and the running day) and its candles.
struct Nq8 {
  // The members initialise in declaration order, so c has to stay above the three cleaned series
  // that are built from it.
  Spec spec = spec_for("NQ");
  testing::DayCandles c = testing::day_candles();
  CandleSeries daily = clean_series(c.daily), m15 = clean_series(c.m15), m5 = clean_series(c.m5);
  // Renders anew on each call and returns a new pointer, so a test that checks for "the very same
  // bytes" must hold on to one result.
  Bytes bytes(std::string_view tf = "1d") const {
    return std::make_shared<const std::string>(
        render(spec, daily, m15, m5, 5, 0, 70, NOW_S, NOW - 10000, nullptr, tf).body);
  }
  json answer(std::string_view tf = "1d") const { return json_out::parse(*bytes(tf)); }
};

// Built on first use and then shared by the tests of this program. It is const, and answer()
// parses a fresh json, so a test may change its own answer without touching the next one's.
const Nq8& nq8() {
  static const Nq8 f;
  return f;
}

// Three parallel columns in the layout of StationSnapshot. Going through add keeps them the same
// length; prints are expected in ascending time, since snapshot_of takes the front one as the
// start of coverage.
struct Prints {
  std::vector<int64_t> ts;
  std::vector<double> px;
  std::vector<int32_t> qty;
  void add(int64_t t, double p, int32_t q = 2) {
    ts.push_back(t);
    px.push_back(p);
    qty.push_back(q);
  }
};

// Station prints that trace every public 15-minute candle of [from, to) moved by
// `by` (its close moved by close_by(bar start) instead, where given).
Prints trace(int64_t from, int64_t to, double by, const std::function<double(int64_t)>& close_by = {}) {
  // The four prints lie at minutes 1, 7, 10 and 14, with the open first and the close last, so a
  // 15-minute bar built from them has the candle's own open, high, low and close. They also reach
  // all three five-minute slots: minute 1 the first, 7 the second, 10 and 14 the third. The
  // five-minute test depends on that.
  Prints p;
  const CandleSeries& m = nq8().m15;
  for (size_t i = 0; i < m.size(); ++i) {
    const int64_t t = m.ts[i] * 1000;
    // The range tests the candle's start, not the print times. With `to` at 09:25 the 09:15 candle
    // is still traced whole, and its last print falls at 09:29.
    if (t < from || t >= to) continue;
    p.add(t + 1 * MIN, m.open[i] + by);
    p.add(t + 7 * MIN, m.high[i] + by);
    p.add(t + 10 * MIN, m.low[i] + by);
    p.add(t + 14 * MIN, m.close[i] + (close_by ? close_by(t) : by));
  }
  return p;
}

// Fills the plain vectors and leaves `held` empty, so prints() reads from them. Coverage begins at
// `from` when the prints start earlier, otherwise at the first print; 0 stands for no prints, as
// the header defines it.
StationSnapshot snapshot_of(const Prints& p, int64_t from, std::string symbol = "NQ 12-26") {
  StationSnapshot s;
  s.ts = p.ts;
  s.px = p.px;
  s.qty = p.qty;
  s.from = from;
  s.cov_from = p.ts.empty() ? 0 : std::max(from, p.ts.front());
  s.symbol = std::move(symbol);
  return s;
}

const json& running(const json& a) { return a["days"].back(); }
int64_t s0_of(const json& a) { return running(a)["s0"].get<int64_t>(); }
// The start of the snapshot window, two hours ahead of the running session. Many tests begin their
// trace another 15 minutes earlier, so that coverage starts at the window itself.
int64_t from_of(const json& a) { return s0_of(a) - SPLICE_LEAD_MS; }

// Compares the whole note text, so any change of wording or number formatting in a note fails the
// tests that look for it.
bool has_note(const json& a, const std::string& text) {
  for (const json& n : a["notes"])
    if (n == text) return true;
  return false;
}

// The pointer leads into `a` and holds only while its levels stay unchanged. An unknown label
// gives nullptr, so callers assert before they dereference.
const json* level(const json& a, const std::string& label) {
  for (const json& l : a["levels"])
    if (l["label"] == label) return &l;
  return nullptr;
}

TEST(SpliceCompare, TableOfTwelveCommonBars) {
  // Public closes 21000.00 ... 21002.75; station close minus public close per bar.
  struct Case {
    std::string name;
    std::vector<double> diffs;
    std::string outcome;
    // Expected offset in ticks of 0.25, so 296.00 is 1184; it is 0 for rejected and short
    // comparisons.
    int64_t k;
    std::string reason;
  };
  // Expands pairs of count and difference: {9, 296.0}, {2, 296.25}, {1, 297.0} becomes twelve
  // values, one per bar.
  auto rep = [](std::initializer_list<std::pair<int, double>> parts) {
    std::vector<double> v;
    for (auto [n, d] : parts) v.insert(v.end(), n, d);
    return v;
  };
  // The median difference decides first. Nine at 296.00 give 296 / 0.25 = 1184 ticks, with 11 of
  // 12 bars within two ticks. Four bars at 297.00 are four ticks away, and 8 / 12 = 0.67 misses
  // the 0.75 share. In the scatter case all bars are within two ticks, so it is the spread that
  // rejects it. Half at 0 and half at 0.25 have the median 0.125, which must come out as 0. 840 on
  // 21000 is 4%, above the 3% limit. Two bars are below the minimum of three.
  const std::vector<Case> cases = {
      {"steady roll gap", rep({{9, 296.0}, {2, 296.25}, {1, 297.0}}), "ok", 1184, ""},
      {"too few near", rep({{8, 296.0}, {4, 297.0}}), "mismatch", 0, "only 8 of 12 bars within 2 ticks of it"},
      {"scatter", rep({{4, 296.0}, {4, 296.5}, {4, 295.5}}), "mismatch", 0, "the bars scatter by 0.50 around it"},
      {"same contract within half a tick", rep({{6, 0.0}, {6, 0.25}}), "ok", 0, ""},
      {"far", rep({{12, 840.0}}), "mismatch", 0, "more than 3% of the price"},
      {"two bars only", rep({{2, 296.0}}), "few", 0, ""},
  };
  const int64_t t0 = 1772600000000;
  for (const Case& c : cases) {
    std::vector<StationBar> station;
    json tail = {{"t", json::array()}, {"o", json::array()}, {"h", json::array()},
                 {"l", json::array()}, {"c", json::array()}, {"v", json::array()}};
    for (size_t i = 0; i < c.diffs.size(); ++i) {
      const int64_t t = t0 + static_cast<int64_t>(i) * 900000;
      const double pub = 21000.0 + 0.25 * static_cast<double>(i);
      for (const char* k : {"o", "h", "l", "c"}) tail[k].push_back(pub);
      tail["t"].push_back(t);
      tail["v"].push_back(100.0);
      // rows = 0 marks pure print bars, and only the close differs from the public bar.
      station.push_back({t, pub, pub, pub, pub + c.diffs[i], 1.0, 0});
    }
    // The coverage start of 0 and the two end limits 100 bars ahead leave no bar out by time, so
    // the differences alone decide the result.
    const Comparison r = compare_bars(station, tail, 0, t0 + 100 * 900000, t0 + 100 * 900000, 0.25, 2);
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.k, c.k) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
  }
}

TEST(SpliceCompare, PurePrintBarsWinAndOpenBarsWait) {
  // Three pure print bars agree; two bars with minute rows lie far off and are
  // left out. A station bar still open at its last data, and a public bar not yet
  // final, do not count.
  const int64_t t0 = 1772600000000;
  std::vector<StationBar> station;
  json tail = {{"t", json::array()}, {"o", json::array()}, {"h", json::array()},
               {"l", json::array()}, {"c", json::array()}, {"v", json::array()}};
  for (int i = 0; i < 7; ++i) {
    const int64_t t = t0 + i * 900000;
    for (const char* k : {"o", "h", "l", "c", "v"}) tail[k].push_back(100.0);
    tail["t"].push_back(t);
    const bool rows = i < 2;
    station.push_back({t, 0, 0, 0, rows ? 150.0 : 101.0, 1.0, rows ? 1 : 0});
  }
  // Bars 0 to 4 have ended by then. Without the two minute-row bars, 2, 3 and 4 remain, exactly
  // the minimum of three, each 1.00 above the public close: four ticks.
  const int64_t last_ts = t0 + 5 * 900000;  // bars 5 and 6 are still open
  Comparison r = compare_bars(station, tail, 0, t0 + 100 * 900000, last_ts, 0.25, 2);
  EXPECT_EQ(r.outcome, "ok");
  EXPECT_EQ(r.k, 4);
  // Only public bars 0..3 are final: two pure bars are too few to stand alone, so
  // the minute-row bars count as well and pull the median far off.
  r = compare_bars(station, tail, 0, t0 + 4 * 900000, last_ts, 0.25, 2);
  EXPECT_EQ(r.outcome, "mismatch");
  EXPECT_EQ(r.reason, WHY_FAR);
}

TEST(SpliceSplice, RollGapShiftsTheWholeAnswerIntoTheStationSpace) {
  const json before = nq8().answer();
  const int64_t from = from_of(before);
  Prints p = trace(from - 15 * MIN, NOW, 296.0);
  StationSnapshot snap = snapshot_of(p, from);
  // The splice works in place, so `before` stays behind as the public reference for the checks
  // below.
  json a = before;
  SpaceDecision d;
  ASSERT_TRUE(splice_inplace(a, snap, NOW, &d));

  const json& days = a["days"];
  EXPECT_EQ(days[4]["c"], 21326.25);  // the last completed day, 21030.25 before
  EXPECT_EQ(before["days"][4]["c"], 21030.25);
  // The running day is left out of this loop: it is rebuilt from the station's prints and not
  // merely moved.
  for (size_t i = 0; i + 1 < days.size(); ++i) {
    for (const char* k : {"o", "h", "l", "c"})
      EXPECT_DOUBLE_EQ(days[i][k].get<double>(), before["days"][i][k].get<double>() + 296.0) << i << k;
    // Profile prices are tick indexes, so they move by 1184 where the plain prices move by 296.00.
    EXPECT_EQ(days[i]["tpo"]["poc"].get<int64_t>(), before["days"][i]["tpo"]["poc"].get<int64_t>() + 1184);
    EXPECT_EQ(days[i]["vp"]["rows"][0][0].get<int64_t>(), before["days"][i]["vp"]["rows"][0][0].get<int64_t>() + 1184);
  }
  EXPECT_EQ(a["priceSpace"], (json{{"symbol", "NQ 12-26"}, {"offsetTicks", 1184}, {"confirmedAt", NOW}}));
  EXPECT_TRUE(has_note(a, "history shifted by +296.00 to the station's NQ 12-26 (TradingView is still on the "
                          "previous contract)"));
  ASSERT_TRUE(level(a, "PDH"));
  EXPECT_EQ((*level(a, "PDH"))["price"], 21329.5);

  // The running day is the station's, whole: coverage from before the session.
  const json& sp = a["splice"];
  EXPECT_EQ(sp["source"], "station");
  EXPECT_EQ(sp["symbol"], "NQ 12-26");
  // Coverage reaches back before the session, so the station's part starts at the session start
  // itself and counts as "full".
  EXPECT_EQ(sp["from"], s0_of(before));
  EXPECT_EQ(sp["offsetTicks"], 1184);
  EXPECT_EQ(sp["coverage"], "full");
  EXPECT_EQ(sp["tail"], "station");
  EXPECT_EQ(sp["lastTs"], p.ts.back());
  EXPECT_EQ(sp["last"], p.px.back());
  EXPECT_EQ(running(a)["c"], p.px.back());
  EXPECT_EQ(running(a)["vp"]["approx"], "ticks");
  EXPECT_TRUE(has_note(a, "running day from the station's NQ 12-26 feed (tick data)"));
  EXPECT_TRUE(has_note(a, std::string(NOTE_VP_EARLIER)));
  EXPECT_FALSE(has_note(a, std::string(NOTE_VP)));
  EXPECT_FALSE(has_note(a, "the public feed runs about 10 minutes behind for this market - so does the running day"));
  // Every tail15 row of the running day is the station's.
  const json& tail = a["tail15"];
  for (size_t i = 0; i < tail["t"].size(); ++i)
    EXPECT_EQ(tail["src"][i], tail["t"][i].get<int64_t>() >= s0_of(before) ? 1 : 0) << i;

  // Asserted before the optional memo is dereferenced below.
  ASSERT_EQ(d.action, "set");
  EXPECT_EQ(d.memo->symbol, "NQ 12-26");
  EXPECT_EQ(d.memo->k, 1184);
  EXPECT_EQ(d.memo->at, NOW);
  ASSERT_EQ(d.memo->ref.size(), 3u);
  EXPECT_EQ(d.memo->ref.back().first, before["days"][4]["t"].get<int64_t>());
  // The remembered open is the public one from before the shift. A later public answer is held
  // against it to notice that TradingView has rolled, so storing the shifted price would break
  // that test.
  EXPECT_EQ(d.memo->ref.back().second, before["days"][4]["o"].get<double>());
}

SpaceMemo memo_of(const json& answer, int64_t k, int64_t at) {
  SpaceMemo m{"NQ 12-26", k, {}, at};
  const json& days = answer["days"];
  // Takes the last three completed days and skips the running one; with six days these are indexes
  // 2, 3 and 4. The subtraction is unsigned, so the answer needs at least four days.
  for (size_t i = days.size() - 4; i + 1 < days.size(); ++i)
    m.ref.emplace_back(days[i]["t"].get<int64_t>(), days[i]["o"].get<double>());
  return m;
}

TEST(SpliceSplice, RememberedPairAgainstFreshMeasurements) {
  const json before = nq8().answer();
  const int64_t from = from_of(before);
  const int64_t earlier = NOW - 86400000;
  struct Case {
    double by;
    int64_t want_k;
  };
  // 1190 is the same pair as 1184 (within a quarter of it): one steady space stays.
  for (const Case c : {Case{297.5, 1184}, Case{-296.0, -1184}}) {
    StationSnapshot snap = snapshot_of(trace(from - 15 * MIN, NOW, c.by), from);
    snap.space = memo_of(before, 1184, earlier);
    json a = before;
    SpaceDecision d;
    ASSERT_TRUE(splice_inplace(a, snap, NOW, &d));
    EXPECT_EQ(a["priceSpace"]["offsetTicks"], c.want_k) << c.by;
    EXPECT_EQ(a["priceSpace"]["confirmedAt"], NOW) << c.by;
    ASSERT_EQ(d.action, "set");
    EXPECT_EQ(d.memo->k, c.want_k);
  }
}

TEST(SpliceSplice, WeekendKeepsTheRememberedOffset) {
  const json before = nq8().answer();
  const int64_t earlier = NOW - 86400000;
  StationSnapshot snap;
  snap.from = from_of(before);
  snap.symbol = "NQ 12-26";
  // No prints and no measuring, as for a disconnected contract: the memo is the sole source of the
  // offset. Hence confirmedAt keeps the earlier time and no running day is spliced in.
  snap.measure = false;
  snap.space = memo_of(before, 1184, earlier);
  json a = before;
  SpaceDecision d;
  ASSERT_TRUE(splice_inplace(a, snap, NOW, &d));
  EXPECT_EQ(a["days"][4]["c"], 21326.25);
  EXPECT_EQ(a["priceSpace"], (json{{"symbol", "NQ 12-26"}, {"offsetTicks", 1184}, {"confirmedAt", earlier}}));
  EXPECT_TRUE(has_note(a, "history shifted by +296.00 to the station's NQ 12-26 (TradingView is still on the "
                          "previous contract)"));
  EXPECT_TRUE(has_note(a, "offset kept from an earlier comparison with the station's NQ 12-26 feed - it stays until "
                          "TradingView rolls as well"));
  EXPECT_TRUE(a["splice"].is_null());
  ASSERT_EQ(d.action, "set");
  EXPECT_EQ(d.memo->at, earlier);

  // TradingView rolled as well: the remembered days' opens moved; the memo goes.
  json rolled = before;
  // Moving the public opens by the gap imitates the roll. They no longer match the opens in the
  // memo, so applying 1184 again would shift the history twice.
  for (json& day : rolled["days"]) day["o"] = day["o"].get<double>() + 296.0;
  SpaceDecision d2;
  splice_inplace(rolled, snap, NOW, &d2);
  EXPECT_EQ(d2.action, "clear");
  EXPECT_TRUE(rolled["priceSpace"].is_null());
}

TEST(SpliceSplice, RejectedOrShortComparisonsLeaveTheRunningDayPublic) {
  const json before = nq8().answer();
  const int64_t from = from_of(before);
  // Four of the newest twelve closed bars 297.00 above, the others 296.00.
  const int64_t last_final = NOW - 30 * MIN;  // 09:30, the newest final public bar
  // Picks the bars starting at 08:45, 09:00, 09:15 and 09:30, a third of the twelve newest final
  // ones.
  auto close_by = [&](int64_t t) { return t > last_final - 4 * 15 * MIN && t <= last_final ? 297.0 : 296.0; };
  json a = before;
  ASSERT_TRUE(splice_inplace(a, snapshot_of(trace(from - 15 * MIN, NOW, 296.0, close_by), from), NOW));
  EXPECT_TRUE(has_note(a, "station price does not match TradingView (median gap +296.00, only 8 of 12 bars within 2 "
                          "ticks of it) - showing TradingView only"));
  EXPECT_TRUE(a["splice"].is_null());
  EXPECT_EQ(a["days"], before["days"]);

  json b = before;
  // The trace holds the bars of 09:15, 09:30 and 09:45. The last is not final on the public side,
  // so at most two can be compared where three are needed.
  ASSERT_TRUE(splice_inplace(b, snapshot_of(trace(NOW - 45 * MIN, NOW, 0.0), from), NOW));
  EXPECT_TRUE(has_note(b, "station feed not used yet - too few closed bars to compare with TradingView"));
  EXPECT_EQ(b["days"], before["days"]);
}

TEST(SpliceSplice, StalledAndReconnectedStations) {
  const json before = nq8().answer();
  const int64_t from = from_of(before);
  const int64_t s0 = s0_of(before);
  {
    // The last print 20 minutes before the public feed's last bar with volume.
    json a = before;
    // The last traced candle starts at 09:15, so the station falls silent at 09:29 while the
    // public feed goes on. The later bars must then come from the public side.
    const Prints p = trace(from - 15 * MIN, NOW - 35 * MIN, 0.0);
    ASSERT_TRUE(splice_inplace(a, snapshot_of(p, from), NOW));
    EXPECT_EQ(a["splice"]["tail"], "tradingview");
    EXPECT_EQ(a["splice"]["coverage"], "partial");
    const std::string stall = a["notes"].back();
    EXPECT_TRUE(stall.starts_with("station's NQ 12-26 feed stalled at 09:")) << stall;
    EXPECT_TRUE(stall.ends_with("- later bars and the profiles are TradingView")) << stall;
    EXPECT_TRUE(has_note(a, "the public feed runs about 10 minutes behind for this market - so does the running day"));
  }
  {
    // Reconnected 40 minutes into the session, without history minutes.
    json a = before;
    Prints p;
    // The first print falls inside the quarter hour that began at minute 30. That bar is covered
    // in part only, so the station takes over at the next full one, minute 45, which is 17:45.
    p.add(s0 + 40 * MIN + 30000, nq8().m15.close[0]);
    const Prints rest = trace(s0 + 45 * MIN, NOW, 0.0);
    for (size_t i = 0; i < rest.ts.size(); ++i) p.add(rest.ts[i], rest.px[i]);
    ASSERT_TRUE(splice_inplace(a, snapshot_of(p, from), NOW));
    EXPECT_EQ(a["splice"]["coverage"], "partial");
    EXPECT_EQ(a["splice"]["from"], s0 + 45 * MIN);
    EXPECT_EQ(a["splice"]["tail"], "station");
    EXPECT_TRUE(has_note(a, "running day from the station's NQ 12-26 feed since 17:45 CST - earlier bars and the "
                            "profiles are TradingView"));
    EXPECT_EQ(running(a)["tpo"], running(before)["tpo"]);  // profiles stay public
  }
}

TEST(SpliceSplice, CryptoVolumesInThePublicUnit) {
  const json before = nq8().answer();
  const int64_t from = from_of(before);
  StationSnapshot snap = snapshot_of(trace(from - 15 * MIN, NOW, 0.0), from);
  // 1500 station units at a scale of 1000 are 1.5 public units per print. Multiples of 1.5 are
  // exact in a double, so the sum below gathers no rounding error. Prints before the session start
  // serve the comparison and stay out of the profile total.
  for (int32_t& q : snap.qty) q = 1500;
  snap.qty_scale = 1000;
  json a = before;
  ASSERT_TRUE(splice_inplace(a, snap, NOW));
  double want = 0;
  for (int64_t t : snap.ts)
    if (t >= s0_of(before)) want += 1.5;
  EXPECT_DOUBLE_EQ(running(a)["vp"]["total"].get<double>(), want);
}

TEST(SpliceSplice, FiveMinuteBarsOfTheRunningDay) {
  const json before = nq8().answer("5m");
  const int64_t from = from_of(before);
  json a = before;
  ASSERT_TRUE(splice_inplace(a, snapshot_of(trace(from - 15 * MIN, NOW, 0.0), from), NOW));
  const json& bars = a["bars"];
  const int64_t di = static_cast<int64_t>(a["days"].size()) - 1;
  size_t station = 0;
  for (size_t i = 0; i < bars["t"].size(); ++i) {
    // `d` is the index of the bar's day; bars of completed days are skipped because they stay
    // public.
    if (bars["d"][i] != di) continue;
    EXPECT_EQ(bars["src"][i], 1);
    ++station;
  }
  // Every five minutes of the session up to the last station bar (17:00 to 10:00).
  EXPECT_EQ(station, 17u * 12u);
}

// Collects the bare message text of the analytics logger while the object lives. The sink refers
// to out_, so out_ is declared first and the destructor takes the sink off the logger before the
// stream goes away. The logger's sink list is changed without a lock, so no other thread may log
// through it at that moment.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%v");
    log::get("qzv.analytics_days")->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& s = log::get("qzv.analytics_days")->sinks();
    s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST(SpliceFinish, SameBytesWhenNothingChangesOrTheSpliceFails) {
  const Bytes in = nq8().bytes();
  const json a = json_out::parse(*in);
  // Bytes are shared pointers, so this compares identity: an equal copy would fail.
  EXPECT_EQ(finish_payload(in, nullptr, NOW), in);
  // A snapshot without prints in the window and without a memo changes nothing.
  StationSnapshot empty;
  empty.from = from_of(a);
  empty.symbol = "NQ 12-26";
  EXPECT_EQ(finish_payload(in, &empty, NOW), in);

  // A spliced answer is new bytes.
  const StationSnapshot good = snapshot_of(trace(from_of(a) - 15 * MIN, NOW, 0.0), from_of(a));
  const Bytes out = finish_payload(in, &good, NOW);
  EXPECT_NE(out, in);
  EXPECT_EQ(json_out::parse(*out)["splice"]["coverage"], "full");

  // A splice that throws: the same bytes, nothing remembered, one log line.
  config::Settings settings;
  auto state = hub::SymbolState::create("NQ 12-26", *config::find_instrument("NQ"), settings);
  json broken = a;
  // Text where a bar time is expected makes the splice throw while it reads the answer.
  broken["tail15"]["t"][0] = "soon";
  const Bytes bad = std::make_shared<const std::string>(json_out::compact(broken));
  StationSnapshot snap = good;
  // With the key set, a decision could reach the state, so an empty space_of below shows that the
  // failed splice stored nothing.
  snap.space_key = state;
  LogCapture logs;
  EXPECT_EQ(finish_payload(bad, &snap, NOW), bad);
  EXPECT_NE(logs.text().find("analytics: station splice failed - TradingView only"), std::string::npos);
  EXPECT_FALSE(space_of(state));
  // The same snapshot on a sound answer remembers (k = 0 clears: nothing stored).
  snap.space = memo_of(a, 1184, NOW - 1000);
  finish_payload(in, &snap, NOW);
  EXPECT_FALSE(space_of(state));
}

}  // namespace
}  // namespace qzv::analytics_days
