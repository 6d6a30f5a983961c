// The shipped templates at work: scripted markets on each template's root evaluated
// second by second with the real ports and one shared memo per tick, as the builder
// service runs them; each setup alert rings and its paper companion places and fills.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "builder/engine/builder.hpp"
#include "builder/families/builder_flow.hpp"
#include "builder/service/builder_library.hpp"
#include "builder/service/builder_service_ports.hpp"
#include "builder/service/builder_templates_fixture.hpp"

namespace qzv::builder {
namespace {

using namespace template_fixture;

// The zigzag setups: each template over the bars its setup is made of.
TEST(TemplateRun, ZigzagSetupsRingAndTheirCompanionsFill) {
  struct Case {
    const char* lid;
    ZzScript script;
  } cases[] = {
      {"qzv01-a", zz_setup_a()},
      {"qzv01-b", zz_setup_b()},
      {"qzv01-c", zz_setup_c()},
      {"qzv01-d", zz_setup_d()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lid);
    Desk desk(shipped(c.lid));
    const Outcome out = desk.run_zz(c.script);
    EXPECT_GE(out.rang("alOrder"), 1) << out.summary();
    EXPECT_TRUE(out.placed) << out.summary();
    EXPECT_TRUE(out.filled) << out.summary();
    EXPECT_EQ(out.bad_notes, std::vector<std::string>{}) << out.summary();
  }
}

// Bubbles, absorption and imbalance zones over an hour of prints.
TEST(TemplateRun, OrderFlowSetupsRingAndTheirCompanionsFill) {
  for (const char* lid : {"qzv03-b", "qzv03-c", "qzv03-d"}) {
    SCOPED_TRACE(lid);
    Desk desk(shipped(lid));
    FlowHour hour(MIDDAY);
    const Outcome out = desk.run_flow(hour);
    EXPECT_GE(out.rang("alOrder"), 1) << out.summary();
    // Market entries: the placement is the fill.
    EXPECT_TRUE(out.filled) << out.summary();
    EXPECT_EQ(out.bad_notes, std::vector<std::string>{}) << out.summary();
  }
}

// Walls and levels, and the old band: each template over its scripted book (tick 0.25,
// trading at 100.00 / 100.25 until its event), evaluated from the tenth minute (the
// earlier minutes are heatmap history). Nothing rings before the play's event; then
// the order alert rings and the market entry fills at the prices worked out by hand:
// - the ask wall at 101.50 goes at 660 s: long at 100.25, stop 8 ticks under the
//   wall's near edge (99.50), target 16 over it (105.50);
// - the bid wall 99.00..98.50 is sold through from 640 s: short at 98.50 where the
//   last of it goes, stop 101.00, target 95.00;
// - the price tests the thick bid at 99.50 from 650 s (99.75 is within a tick): long at
//   99.75, stop 98.50, and the session POC 103.00 is the first candidate with a ratio
//   of 1.5 (2.6);
// - the band 99.00..98.75 (from 360 s, old from 660 s) is reached at 680 s: long at
//   99.50, stop 4 ticks under its far edge (97.75), target 103.50.
TEST(TemplateRun, BookSetupsRingAndTheirCompanionsFill) {
  struct Case {
    const char* lid;
    BookPlay play;
    int64_t quiet_to;  // the last second before the event
    const char* fill;
  } cases[] = {
      {"qzv02-a", BookPlay::wall_pulled, 659, "LONG filled 100.25 | SL 99.50 | T1 105.50 | "},
      {"qzv02-b", BookPlay::wall_consumed, 639, "SHORT filled 98.50 | SL 101.00 | T1 95.00 | "},
      {"qzv02-c", BookPlay::level_held, 649, "LONG filled 99.75 | SL 98.50 | T1 103.00 | "},
      {"qzv03-a", BookPlay::old_band, 679, "LONG filled 99.50 | SL 97.75 | T1 103.50 | "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lid);
    {
      Desk quiet(shipped(c.lid));
      BookHour hour(c.play, MIDDAY);
      const Outcome out = quiet.run_book(hour, 600, c.quiet_to);
      EXPECT_EQ(out.rang("alOrder"), 0) << out.summary();
      EXPECT_FALSE(out.filled) << out.summary();
    }
    Desk desk(shipped(c.lid));
    BookHour hour(c.play, MIDDAY);
    const Outcome out = desk.run_book(hour, 600, 780);
    EXPECT_GE(out.rang("alOrder"), 1) << out.summary();
    EXPECT_TRUE(out.filled) << out.summary();
    ASSERT_FALSE(out.msgs.empty()) << out.summary();
    EXPECT_EQ(out.msgs.front().rfind(c.fill, 0), 0u) << out.summary();
    EXPECT_EQ(out.bad_notes, std::vector<std::string>{}) << out.summary();
  }
}

// The whole tick of an account's armed strategies on one and on two worker threads:
// the same alerts, and every root rings.
TEST(Concurrency, WholeTickOnOneAndTwoThreads) {
  constexpr int64_t STEPS = 1400;  // the imbalance-zone retest comes at 1330 s
  std::vector<std::vector<std::string>> runs;
  for (int threads : {1, 2}) {
    WholeTick tick;
    for (int64_t i = 0; i < STEPS; ++i) {
      tick.prepare(i);
      tick.step(i, threads);
    }
    std::vector<std::string> all;
    for (const auto& r : tick.roots) {
      EXPECT_FALSE(r.fired.empty()) << r.root << " never rang on " << threads << " thread(s)";
      for (const auto& f : r.fired) all.push_back(r.root + " " + f);
    }
    // 6E rings for the old bid band at the euro's tick (the band 1.07980..1.07975, mid
    // 1.08005): the print at 1.07990 of 680.1 s is in the context of 681 s; stop 4 ticks
    // under the far edge, target 16 over the entry.
    const std::string band = "6E 681 qzv03-a alOrder Builder: Old bid band - long at the band | "
                             "LONG filled 1.07990 | SL 1.07955 | T1 1.08070 | ";
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&band](const std::string& f) { return f.rfind(band, 0) == 0; }))
        << threads << " thread(s)";
    runs.push_back(all);
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_GE(runs[0].size(), 8u);
}

}  // namespace
}  // namespace qzv::builder
