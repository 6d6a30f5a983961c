// The paper price path: tape prints after the watermark, bars in the worst order for
// the stretch the tape misses, the forming bar's new extremes, and the gap count.
#include <gtest/gtest.h>

#include "builder/families/builder_flow.hpp"

namespace qzv::builder {
namespace {

using namespace builder_flow;

constexpr int64_t T0 = 1797436800000;  // Wednesday 10:00 exchange time, a multiple of 5 minutes
constexpr int64_t M = 60000;

RowPtr bar(int64_t ts, double o, double h, double l, double c, int64_t len = 5 * M) {
  auto r = std::make_shared<BarRow>();
  r->ts = ts;
  r->ets = ts + len - 1000;
  r->o = o, r->h = h, r->l = l, r->c = c;
  return r;
}

struct PathRig {
  BarsEntry entry;
  json tape;
  json st = json::object();
  PathSrc src(int64_t now, int d, std::optional<double> last, bool with_tape = false) {
    return PathSrc{now, d, with_tape ? &tape : nullptr, &entry, last};
  }
};

TEST(FlowPath, ClosedBarInTheWorstOrderThenLivePrice) {
  PathRig r;
  r.entry.rows = {bar(T0 - 5 * M, 99.0, 99.5, 98.5, 99.25), bar(T0, 99.50, 101.00, 99.00, 100.50)};
  const int64_t end = T0 + 5 * M - 1000, now = T0 + 5 * M + 2000;
  PathOut lng = path(r.src(now, 1, 100.75), r.st, T0 - 1000);
  EXPECT_EQ(lng.obs, (std::vector<Obs>{{T0, 99.50, true}, {end, 99.00, false}, {end, 101.00, false},
                                       {end, 100.50, false}, {now, 100.75, true}}));
  EXPECT_TRUE(lng.bars_used);
  EXPECT_FALSE(lng.cover);
  PathOut sht = path(r.src(now, -1, 100.75), r.st, T0 - 1000);
  EXPECT_EQ(sht.obs[1].px, 101.00);
  EXPECT_EQ(sht.obs[2].px, 99.00);
  // No bars entry: only the live price; nothing at all without one.
  PathSrc none{now, 1, nullptr, nullptr, 100.0};
  bool used = false;
  EXPECT_EQ(bar_points(none, r.st, T0, std::nullopt, used), (std::vector<Obs>{{now, 100.0, true}}));
  none.last.reset();
  EXPECT_TRUE(bar_points(none, r.st, T0, std::nullopt, used).empty());
  EXPECT_FALSE(used);
}

TEST(FlowPath, FormingBarAddsOnlyItsNewExtremes) {
  PathRig r;
  r.entry.rows = {bar(T0 - 5 * M, 99.0, 99.5, 98.5, 99.25)};
  r.entry.liveBar = bar(T0, 100.0, 101.00, 99.00, 100.0);
  // Seen at the last run with 101.00 / 99.00; it now shows a high of 101.25.
  store_live_bar(&r.entry, r.st);
  EXPECT_EQ(r.st["lb"], json::array({T0, 101.0, 99.0}));
  r.entry.liveBar = bar(T0, 100.0, 101.25, 99.00, 100.5);
  const int64_t now = T0 + 2 * M;
  PathOut p = path(r.src(now, 1, 101.0), r.st, T0 + M);
  EXPECT_EQ(p.obs, (std::vector<Obs>{{now, 101.25, false}, {now, 101.0, true}}));
  EXPECT_FALSE(p.bars_used);
  // Closed by the next run with a high of 101.50: its new extreme and close at its end,
  // without its open.
  r.entry.rows.push_back(bar(T0, 100.0, 101.50, 99.00, 101.0));
  r.entry.liveBar.reset();
  p = path(r.src(T0 + 5 * M, 1, std::nullopt), r.st, now);
  const int64_t end = T0 + 5 * M - 1000;
  EXPECT_EQ(p.obs, (std::vector<Obs>{{end, 101.50, false}, {end, 101.0, false}}));
  store_live_bar(&r.entry, r.st);
  EXPECT_FALSE(r.st.contains("lb"));
  // An untracked forming bar that began before the watermark is left out; one after it
  // counts whole (open, then the worst order at now).
  r.entry.liveBar = bar(T0 + 5 * M, 101.0, 102.0, 100.5, 101.5);
  EXPECT_TRUE(path(r.src(T0 + 7 * M, 1, std::nullopt), r.st, T0 + 6 * M).obs.empty());
  p = path(r.src(T0 + 7 * M, -1, std::nullopt), r.st, T0 + 5 * M - 1);
  EXPECT_EQ(p.obs, (std::vector<Obs>{{T0 + 5 * M, 101.0, true}, {T0 + 7 * M, 102.0, false}, {T0 + 7 * M, 100.5, false}}));
}

TEST(FlowPath, TapePrintsAfterTheWatermarkAndBarsBeforeItsCover) {
  PathRig r;
  r.entry.rows = {bar(T0, 100.0, 100.75, 99.75, 100.25), bar(T0 + 5 * M, 100.25, 100.5, 100.0, 100.5)};
  const int64_t now = T0 + 10 * M;
  r.tape = {{"ts", {T0 + 6 * M, T0 + 7 * M, T0 + 8 * M, T0 + 9 * M, T0 + 11 * M}},
            {"px", {100.5, 0, 101.0, 100.75, 99.0}},
            {"from", T0 + 5 * M},
            {"cover", T0 + 5 * M + 30000}};
  // Cover before the watermark: exactly the prints after it up to now, zero skipped.
  PathOut p = path(r.src(now, 1, 100.6, true), r.st, T0 + 6 * M);
  EXPECT_EQ(p.obs, (std::vector<Obs>{{T0 + 8 * M, 101.0, true}, {T0 + 9 * M, 100.75, true}}));
  EXPECT_EQ(p.cover, T0 + 5 * M + 30000);
  EXPECT_FALSE(p.bars_used);
  // The tape starts after the watermark: bars up to the cover, cut at it, then prints.
  p = path(r.src(now, 1, 100.6, true), r.st, T0 + 30000);
  const int64_t cover = T0 + 5 * M + 30000, end0 = T0 + 5 * M - 1000;
  EXPECT_EQ(p.obs, (std::vector<Obs>{{T0, 100.0, true}, {end0, 99.75, false}, {end0, 100.75, false},
                                     {end0, 100.25, false}, {T0 + 5 * M, 100.25, true}, {cover, 100.0, false},
                                     {cover, 100.5, false}, {cover, 100.5, false}, {T0 + 6 * M, 100.5, true},
                                     {T0 + 8 * M, 101.0, true}, {T0 + 9 * M, 100.75, true}}));
  EXPECT_TRUE(p.bars_used);
  // ts and px of different lengths: no tape, so bars and the live price.
  r.tape["px"].push_back(1.0);
  EXPECT_EQ(_tape(&r.tape), nullptr);
  EXPECT_FALSE(path(r.src(now, 1, 100.6, true), r.st, T0 + 6 * M).cover);
}

// The station hands the tape only as a typed slice: the same prints give the same path.
TEST(FlowPath, TypedTapeWalksTheSamePathAsItsJsonForm) {
  PathRig r;
  r.entry.rows = {bar(T0, 100.0, 100.75, 99.75, 100.25), bar(T0 + 5 * M, 100.25, 100.5, 100.0, 100.5)};
  const int64_t now = T0 + 10 * M;
  const std::vector<int64_t> ts = {T0 + 6 * M, T0 + 7 * M, T0 + 8 * M, T0 + 9 * M, T0 + 11 * M};
  const std::vector<double> px = {100.5, 0, 101.0, 100.75, 99.0};
  r.tape = {{"ts", ts}, {"px", px}, {"from", T0 + 5 * M}, {"cover", T0 + 5 * M + 30000}};
  builder::TapeSlice typed;
  typed.ts = ts;
  typed.px = px;
  typed.qty = {1, 1, 1, 1, 1};
  typed.from = T0 + 5 * M;
  typed.cover = T0 + 5 * M + 30000;
  for (int64_t wm : {T0 + 6 * M, T0 + 30000, T0 - M}) {
    PathSrc by_json = r.src(now, -1, 100.6, true);
    PathSrc by_type = r.src(now, -1, 100.6, false);
    by_type.typed_tape = &typed;
    const PathOut a = path(by_json, r.st, wm), b = path(by_type, r.st, wm);
    EXPECT_EQ(a.obs, b.obs) << wm;
    EXPECT_EQ(a.cover, b.cover);
    EXPECT_EQ(a.bars_used, b.bars_used);
  }
}

TEST(FlowPath, GapCountsOnlyOpenMinutesBeyondTen) {
  // Wednesday 10:00 CT; 15:55 CT is 21:55 UTC in winter.
  const int64_t close = 1797458100000;
  struct Case {
    int64_t start, end, want;
  } cases[] = {
      {T0, T0 + 15 * M, 11},         // counting stops after 11
      {close, close + 15 * M, 5},    // the daily break does not count
      {T0, T0 + 10 * M, 0},          // exactly 10 minutes is never walked
      {T0, T0 + 10 * M + 1, 11},
  };
  for (const auto& c : cases) EXPECT_EQ(gap_open_min("ES", c.start, c.end), c.want) << c.start << " " << c.end;
}

}  // namespace
}  // namespace qzv::builder
