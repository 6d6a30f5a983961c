// The AI run schedule: interval and daily slots in exchange time, clock changes,
// lateness, the order of due nodes and the trigger cooldown, against the
// time-zone database and the rule-based zone alike.
#include <gtest/gtest.h>

#include "builder/service/builder_ai.hpp"

namespace qzv::builder_ai {
namespace {

using sessions::Zone;

// One minute in milliseconds; the instants in these tests are epoch milliseconds, so offsets add
// directly.
constexpr int64_t MIN = 60000;
// 14:00 UTC, four days before the spring clock change. Sums that cross Sunday 2026-03-08 must
// therefore take off an hour to land on a given wall-clock time.
constexpr int64_t WED_0800 = 1772632800000;  // Wednesday 2026-03-04 08:00 CST

// The rule-based zone is always in the list. The database zone goes in front of it when it can be
// loaded, so on a machine without the time-zone database the loops still run once.
std::vector<const Zone*> zones() {
  // Static because the returned pointers refer into this optional; a local would leave them
  // dangling after the return.
  static std::optional<Zone> db = Zone::from_database("America/Chicago");
  std::vector<const Zone*> out{&Zone::fallback()};
  if (db) out.insert(out.begin(), &*db);
  return out;
}

// Runs the node at each of its slots: the first n slots from now.
std::vector<int64_t> chain(const json& params, int64_t now, int n, const Zone& zone, int64_t bar_ms = 0,
                           std::string_view root = "NQ") {
  std::vector<int64_t> out;
  std::optional<int64_t> last;
  for (int i = 0; i < n; ++i) {
    // The 5 is the minimum interval in minutes, the floor below which "every" is raised.
    auto slot = next_due(params, last, now, root, 5, bar_ms, zone);
    // With no further slot the result is shorter than n, so callers that index into it check the
    // size first.
    if (!slot) break;
    out.push_back(*slot);
    // The slot counts as run at its exact due time. Without moving last, the same slot would still
    // be due on the next pass and the chain would repeat it.
    last = now = *slot;
  }
  return out;
}

// Slots fall 20 seconds after their grid point. From 08:30 to 14:45 there are 26 of them, so the
// 27th has to come from the next day.
TEST(Schedule, RegularHoursEveryFifteenMinutes) {
  const json p = {{"every", 15}, {"hours", "rth"}};
  for (const Zone* z : zones()) {
    SCOPED_TRACE(z->name());
    auto slots = chain(p, WED_0800, 27, *z);
    ASSERT_EQ(slots.size(), 27u);
    EXPECT_EQ(slots[0], 1772634620000);  // 08:30:20
    for (size_t i = 1; i < 26; ++i) EXPECT_EQ(slots[i] - slots[i - 1], 15 * MIN);
    EXPECT_EQ(slots[25], 1772657120000);  // 14:45:20; 15:00:20 lies outside
    EXPECT_EQ(slots[26], 1772721020000);  // Thursday 08:30:20
  }
}

// With 2-minute bars, 08:30 and 08:40 are bar closes and stay, while 08:35 moves to 08:36 and
// 08:45 to 08:46. The gaps are therefore 6, 4 and 6 minutes.
TEST(Schedule, BarShiftMovesGridPointsToTheNextBarClose) {
  const json p = {{"every", 5}, {"hours", "rth"}};
  for (const Zone* z : zones()) {
    SCOPED_TRACE(z->name());
    EXPECT_EQ(chain(p, WED_0800 + 29 * MIN, 4, *z, 2 * MIN),
              (std::vector<int64_t>{1772634620000, 1772634980000, 1772635220000, 1772635580000}));
    // A bar length that divides the interval moves nothing.
    EXPECT_EQ(chain(p, WED_0800 + 29 * MIN, 2, *z, MIN), (std::vector<int64_t>{1772634620000, 1772634920000}));
  }
}

// On both days the slots stay 30 real minutes apart. In autumn 01:00:20 and 01:30:20 each come
// once in CDT and again in CST; in spring 01:30:20 is followed by 03:00:20. The start at 00:50
// also shows that the 00:30:20 slot, 19 min 40 s late, is still taken.
TEST(Schedule, ClockChangeDaysGiveEachSlotOnce) {
  const json p = {{"every", 30}, {"hours", "always"}};
  for (const Zone* z : zones()) {
    SCOPED_TRACE(z->name());
    // Autumn: 01:00 and 01:30 occur twice.
    const int64_t autumn = 1793511020000 + 19 * MIN + 40000;  // Sunday 2026-11-01 00:50 CDT
    EXPECT_EQ(chain(p, autumn, 6, *z), (std::vector<int64_t>{1793511020000, 1793512820000, 1793514620000,
                                                             1793516420000, 1793518220000, 1793520020000}));
    // Spring: 02:00 and 02:30 do not occur.
    const int64_t spring = 1772951420000 + 19 * MIN + 40000;  // Sunday 2026-03-08 00:50 CST
    EXPECT_EQ(chain(p, spring, 6, *z), (std::vector<int64_t>{1772951420000, 1772953220000, 1772955020000,
                                                             1772956820000, 1772958620000, 1772960420000}));
  }
}

// At 10:20:30 the 10:00:20 slot is 20 min 10 s late and still returned. At 10:40:20 it is 40
// minutes late and dropped for 11:00:20, so the allowance ends before the hourly interval does.
TEST(Schedule, ASlotStaysDueForOneIntervalAtMost) {
  const json p = {{"every", 60}, {"hours", "always"}};
  const int64_t slot = WED_0800 + 2 * 60 * MIN + 20000;  // 10:00:20
  EXPECT_EQ(next_due(p, std::nullopt, slot + 20 * MIN + 10000, "NQ"), slot);
  EXPECT_EQ(next_due(p, std::nullopt, slot + 40 * MIN, "NQ"), slot + 60 * MIN);
}

TEST(Schedule, EdgeCases) {
  const int64_t slot = WED_0800 + 2 * 60 * MIN + 20000;  // Wednesday 10:00:20
  const int64_t now = slot + 20 * MIN + 10000;
  const int64_t fri_0840 = WED_0800 + 2 * 86400000 + 40 * MIN;  // the 08:00:20 slot has lapsed
  // Five full days would be 09:00:20 on the new clock, so one hour comes off to keep 08:00:20.
  const int64_t mon_0800_20 = WED_0800 + 5 * 86400000 - 3600000 + 20000;  // CDT from Sunday
  struct Case {
    const char* name;
    json params;
    std::optional<int64_t> last;
    int64_t now;
    std::optional<int64_t> want;
  };
  const json always60 = {{"every", 60}, {"hours", "always"}};
  // A last run slightly in the future is still believed: 3 minutes ahead uses up the 10:00:20 slot
  // and gives 11:00:20, while 6 minutes ahead counts as no run at all. Intervals are bounded at
  // both ends: 3 becomes 5, so a run at 08:00:20 leads to 08:05:20, and 2000 becomes daily at
  // 08:00:20. Zero, a missing value or text gives no slot.
  const Case cases[] = {
      {"daily 08:00 rth skips the weekend", {{"every", 1440}, {"hours", "rth"}}, std::nullopt, fri_0840, mon_0800_20},
      {"daily at a given time", {{"every", 1440}, {"atTime", " 9:05 "}}, std::nullopt, WED_0800, WED_0800 + 65 * MIN + 20000},
      {"daily with an unreadable time runs at 08:00", {{"every", 1440}, {"atTime", "25:00"}}, std::nullopt, WED_0800 - MIN,
       WED_0800 + 20000},
      {"a last run 3 minutes ahead blocks the slot", always60, now + 3 * MIN, now, slot + 60 * MIN},
      {"a last run 6 minutes ahead is ignored", always60, now + 6 * MIN, now, slot},
      {"every 3 with a minimum of 5 runs every 5", {{"every", 3}, {"hours", "always"}}, WED_0800 + 20000,
       WED_0800 + 20000, WED_0800 + 5 * MIN + 20000},
      {"every 2000 runs daily", {{"every", 2000}, {"hours", "always"}}, std::nullopt, WED_0800 - MIN, WED_0800 + 20000},
      {"every 0 is never scheduled", {{"every", 0}, {"hours", "always"}}, std::nullopt, WED_0800, std::nullopt},
      {"no every is manual", {{"hours", "always"}}, std::nullopt, WED_0800, std::nullopt},
      {"a text every is manual", {{"every", "15"}}, std::nullopt, WED_0800, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing optionals checks both the instant and the cases that must give none.
    EXPECT_EQ(next_due(c.params, c.last, c.now, "NQ"), c.want);
  }
  EXPECT_EQ(next_due(always60, std::nullopt, now, "ZZZ"), std::nullopt);  // unknown market
}

TEST(Schedule, MarketModeOpeningsAndGates) {
  // CME: Friday 15:59 open, 16:00 closed; the next opening is Sunday 17:00.
  const int64_t fri = WED_0800 + 2 * 86400000 - 8 * 60 * MIN;  // Friday 00:00 CST
  EXPECT_TRUE(market_hours_ok("NQ", fri + (15 * 60 + 59) * MIN, "market"));
  EXPECT_FALSE(market_hours_ok("NQ", fri + 16 * 60 * MIN, "market"));
  // Offsets below count from Friday midnight in CST, and the night to Sunday is an hour short, so
  // this is subtracted to reach Sunday 17:00 and Monday 08:30 in CDT.
  const int64_t cdt = 3600000;  // daylight time from Sunday 2026-03-08
  EXPECT_EQ(next_opening("NQ", fri + 16 * 60 * MIN, "market"), fri + 2 * 86400000 + 17 * 60 * MIN - cdt);
  // When the market is already open, the given instant itself comes back, not the following
  // opening.
  EXPECT_EQ(next_opening("NQ", fri + 10 * 60 * MIN, "market"), fri + 10 * 60 * MIN);
  // rth: the regular window of the next weekday.
  EXPECT_EQ(next_opening("NQ", fri + 16 * 60 * MIN, "rth"), fri + 3 * 86400000 + (8 * 60 + 30) * MIN - cdt);
  // Crypto is always open; an unknown root opens only in "always".
  EXPECT_TRUE(daily_gate("BTC", fri + 86400000, "rth"));
  EXPECT_FALSE(daily_gate("ZZZ", fri, "rth"));
  EXPECT_TRUE(daily_gate("ZZZ", fri, "always"));
  EXPECT_EQ(next_opening("ZZZ", fri, "rth"), std::nullopt);
  // EUREX opens at 01:10 Berlin on a weekday.
  const auto fdax = next_opening("FDAX", fri + 16 * 60 * MIN, "market");
  // Stops the test here if there is no opening, since the next line dereferences it.
  ASSERT_TRUE(fdax);
  const WallTime b = _berlin(*fdax);
  // Weekdays count from Monday as 0. Friday 16:00 in Chicago is 23:00 in Berlin, so the next
  // weekday opening is Monday's.
  EXPECT_EQ(b.weekday, 0);
  EXPECT_EQ(b.hour * 60 + b.minute, EUREX_OPEN_MIN);
}

TEST(Schedule, DueNodesStartInTheirOrderWithinTheirHours) {
  auto strat = [](const std::string& id, json nodes, bool armed = true) {
    return json{{"id", id}, {"armed", armed}, {"root", "NQ"}, {"tf", "5m"}, {"nodes", std::move(nodes)}};
  };
  auto ai = [](const std::string& id, json params) {
    return json{{"id", id}, {"type", "aicustom"}, {"params", std::move(params)}};
  };
  const json p = {{"every", 60}, {"hours", "always"}};
  const int64_t slot = WED_0800 + 2 * 60 * MIN + 20000;
  const int64_t now = slot + 20 * MIN + 10000;
  std::vector<json> strategies = {
      strat("s_a", json::array({ai("n3", p), ai("n2", p), json{{"id", "x"}, {"type", "alert"}}})),
      strat("s_c", json::array({ai("n0", p)})),
      strat("s_b", json::array({ai("n1", p)})),
      strat("s_off", json::array({ai("n9", p)}), false),
  };
  // A last run may be a bare timestamp or an object with "ts"; both forms must be read.
  const json last = {{"s_a:n2", slot - 60 * MIN}, {"s_a:n3", json{{"ts", slot - 30 * MIN}}}};
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Nodes that never ran come first, by strategy id, which puts s_b before s_c although its node
  // id is higher and it is listed later. Then the longest-waiting go first: n2 ran at 09:00:20, n3
  // at 09:30:20. The unarmed strategy and the alert node are left out.
  EXPECT_EQ(due_ai_nodes(strategies, last, now), (Pairs{{"s_b", "n1"}, {"s_c", "n0"}, {"s_a", "n2"}, {"s_a", "n3"}}));
  EXPECT_EQ(last_run_of(last, "s_a", "n3"), slot - 30 * MIN);
  EXPECT_EQ(last_run_of(last, "s_a", "zz"), std::nullopt);

  // A daily slot caught up after the market closed is not taken.
  const int64_t fri = WED_0800 + 2 * 86400000 - 8 * 60 * MIN;
  const json daily = {{"every", 1440}, {"atTime", "15:50"}, {"hours", "market"}};
  std::vector<json> late = {strat("s_d", json::array({ai("n", daily)}))};
  EXPECT_EQ(due_ai_nodes(late, json::object(), fri + (15 * 60 + 55) * MIN), (Pairs{{"s_d", "n"}}));
  // The 15:50:20 slot lies inside market hours, so it is the current time, 16:05, that rules it
  // out: the gate is checked at the moment of starting too.
  EXPECT_TRUE(due_ai_nodes(late, json::object(), fri + (16 * 60 + 5) * MIN).empty());
}

// The wait is the larger of cooldownMin and the minimum interval: 5 with a minimum of 10 blocks at
// 8 minutes and allows at exactly 10.
TEST(Schedule, TriggerCooldown) {
  const int64_t t = WED_0800;
  struct Case {
    json params;
    int64_t min_every;
    int64_t after;
    bool allowed;
  };
  const Case cases[] = {
      {{{"cooldownMin", 15}, {"hours", "always"}}, 5, 10 * MIN, false},
      {{{"cooldownMin", 5}, {"hours", "always"}}, 10, 8 * MIN, false},
      {{{"cooldownMin", 5}, {"hours", "always"}}, 10, 10 * MIN, true},
      {{{"hours", "always"}}, 5, 14 * MIN, false},  // 15 when missing
      {{{"hours", "always"}}, 5, 15 * MIN, true},
  };
  for (const auto& c : cases) EXPECT_EQ(trigger_allowed(c.params, t, t + c.after, "NQ", c.min_every), c.allowed);
  // Without an earlier run there is no cooldown to wait for, but the hours setting still applies,
  // as the next check shows.
  EXPECT_TRUE(trigger_allowed({{"hours", "always"}}, std::nullopt, t, "NQ"));
  EXPECT_FALSE(trigger_allowed({{"hours", "rth"}}, std::nullopt, t, "NQ"));  // 08:00, before regular hours
}

}  // namespace
}  // namespace qzv::builder_ai
