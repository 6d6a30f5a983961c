// The shipped templates at work: scripted markets on each template's root evaluated
// second by second with the real ports and one shared memo per tick, as the builder
// service runs them; each setup alert rings and its paper companion places and fills.
#include <gtest/gtest.h>

#include <map>

#include "builder/builder.hpp"
#include "builder/builder_flow.hpp"
#include "builder/builder_library.hpp"
#include "builder/builder_service_ports.hpp"
#include "builder/builder_templates_fixture.hpp"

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

// The whole tick of an account's armed strategies on one and on two worker threads:
// the same alerts, and every scripted root rings.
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
      const bool scripted = r.root != "6E";  // its band and example carry no scripted data
      if (scripted) EXPECT_FALSE(r.fired.empty()) << r.root << " never rang on " << threads << " thread(s)";
      for (const auto& f : r.fired) all.push_back(r.root + " " + f);
    }
    runs.push_back(all);
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_GE(runs[0].size(), 7u);
}

}  // namespace
}  // namespace qzv::builder
