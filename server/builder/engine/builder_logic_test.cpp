// The logic, math and time nodes, the crossing detector, and the market-hours helpers.
#include <gtest/gtest.h>

#include <cmath>

#include "builder/engine/builder.hpp"
#include "builder/engine/builder_ai_clock.hpp"
#include "builder/engine/builder_testfam.hpp"
#include "testing/builder_ctx.hpp"

namespace qzv::builder {
namespace {

using namespace testfam;
using qzv::testing::CtxBuilder;

// Base instant in milliseconds for the evaluations; tests add whole seconds times 1000 to it.
constexpr int64_t T0 = 1766000000000;

// One letter per result, so a run of samples can be compared as a string. A known value that is
// not a bool shows as x and cannot pass for unknown.
std::string b3(const Value& v) {
  if (auto b = bool_of(v)) return *b ? "T" : "F";
  return is_null(v) ? "?" : "x";
}

// Evaluates `type` with A (and B, when given) fed by number nodes, once.
Value one(const std::string& type, json params, std::optional<double> a, std::optional<double> b,
          const std::string& out, std::optional<double> tick = 0.25) {
  // The node under test is always "x". Omitting a or b leaves that input unwired, which lets the
  // same helper drive nodes without inputs, such as ticks.
  json nodes = J({node("x", type, std::move(params))});
  json links = json::array();
  if (a) {
    nodes.push_back(node("na", "number", {{"value", *a}}));
    links.push_back(link("la", "na", "value", "x", "a"));
  }
  if (b) {
    nodes.push_back(node("nb", "number", {{"value", *b}}));
    links.push_back(link("lb", "nb", "value", "x", "b"));
  }
  // A new runtime per call keeps stateful nodes from carrying anything over between checks.
  Runtime rt;
  return evaluate(strategy("L", nodes, links), CtxBuilder("ZZ").tick(tick).view(), rt, T0)->value("x", out);
}

TEST(Logic, MathAndRoundingToASteps) {
  EXPECT_TRUE(is_null(one("math", {{"op", "div"}}, 1.0, 0.0, "value")));
  struct Case {
    const char* op;
    double a, b, want;
  };
  // Besides plain arithmetic, the cases cover halves away from zero (-2.5 to -3), quotients just
  // under a half (0.35 / 0.1 to 0.4), and steps of 0 and -1, which count as 1.
  for (const Case& c : {Case{"floor", 7588.1, 0.25, 7588.0}, Case{"round", -2.5, 1, -3}, Case{"round", 2.5, 1, 3},
                        Case{"round", 0.35, 0.1, 0.4}, Case{"ceil", 0.3, 0.1, 0.3}, Case{"round", 2.4, 0, 2},
                        Case{"floor", -2.5, -1, -3}, Case{"add", 0.1, 0.2, 0.1 + 0.2}, Case{"absdiff", 1, 4, 3},
                        Case{"min", 1, 4, 1}, Case{"div", 1, 4, 0.25}}) {
    Value v = one("math", {{"op", c.op}}, c.a, c.b, "value");
    // Must be an ASSERT: reading a double out of an unset value on the next line would throw.
    ASSERT_TRUE(std::holds_alternative<double>(v)) << c.op;
    // Exact equality is intended. It would fail for ceil of 0.3 by 0.1 if the result were left as
    // 0.30000000000000004.
    EXPECT_EQ(std::get<double>(v), c.want) << c.op << " " << c.a << " " << c.b;
  }
  // 1.005 / 0.01 comes out just under 100.5, so without the slack in the rounding this would give
  // 1.0.
  EXPECT_EQ(_round_step("round", 1.005, 0.01), 1.01);
}

TEST(Logic, CompareWithTolerance) {
  Runtime rt;
  // The sum 0.1 + 0.2 is made by a math node so that real float error reaches the three compare
  // nodes. Their b is not wired and comes from the parameter 0.3.
  json s = strategy("C",
                    J({node("a", "number", {{"value", 0.1}}), node("b", "number", {{"value", 0.2}}),
                       node("m", "math", {{"op", "add"}}), node("gt", "compare", {{"op", "gt"}, {"b", 0.3}}),
                       node("ge", "compare", {{"op", "ge"}, {"b", 0.3}}), node("eq", "compare", {{"op", "eq"}, {"b", 0.3}})}),
                    J({link("1", "a", "value", "m", "a"), link("2", "b", "value", "m", "b"),
                       link("3", "m", "value", "gt", "a"), link("4", "m", "value", "ge", "a"),
                       link("5", "m", "value", "eq", "a")}));
  ResultPtr r = evaluate(s, CtxBuilder("NQ").view(), rt, T0);
  EXPECT_EQ(b3(r->value("gt", "result")), "F");
  EXPECT_EQ(b3(r->value("ge", "result")), "T");
  EXPECT_EQ(b3(r->value("eq", "result")), "T");
  EXPECT_EQ(b3(one("compare", {{"op", "lt"}}, 1.0, 2.0, "result")), "T");
  EXPECT_EQ(b3(one("compare", {{"op", "le"}}, 2.0, 2.0, "result")), "T");
  // A gap of 1e-12 is within the tolerance, so the two numbers do not count as different.
  EXPECT_EQ(b3(one("compare", {{"op", "ne"}}, 2.0, 2.0 + 1e-12, "result")), "F");
}

// Runs a cross node fed by scripted A and B over a list of samples; "FT?" per sample.
std::string cross_run(const std::vector<std::pair<std::optional<double>, double>>& samples, json params) {
  // Samples are scripted one second apart, and the loop below evaluates at exactly those times. A
  // nullopt makes A unknown at that sample.
  auto script = std::make_shared<Script>();
  for (size_t i = 0; i < samples.size(); ++i) {
    script->num["a"][T0 + static_cast<int64_t>(i) * 1000] = samples[i].first;
    script->num["b"][T0 + static_cast<int64_t>(i) * 1000] = samples[i].second;
  }
  auto eng = build_engine({scripted_family(script)});
  json s = strategy("X", J({node("a", "tsrc"), node("b", "tsrc"), node("c", "cross", std::move(params))}),
                    J({link("1", "a", "value", "c", "a"), link("2", "b", "value", "c", "b")}));
  // One runtime serves the whole run, because the cross node's side, level and block have to carry
  // from sample to sample.
  Runtime rt;
  const CtxView ctx = CtxBuilder("NQ").tick(0.25).view();
  std::string out;
  for (size_t i = 0; i < samples.size(); ++i)
    out += b3(evaluate(s, ctx, rt, T0 + static_cast<int64_t>(i) * 1000, nullptr, eng.get())->value("c", "cross"));
  return out;
}

TEST(Logic, CrossHysteresisSeedsAndLevelJumps) {
  // Four ticks of 0.25 make a hysteresis distance of 1.0, the unit the expectations below are
  // built on.
  const json h4 = {{"hystTicks", 4}};
  // seed, up through (fires), back 0.5 below (blocked), jump 1.0 above (re-arms and fires)
  EXPECT_EQ(cross_run({{99, 100}, {101, 100}, {99.5, 100}, {101, 100}}, h4), "FTFT");
  // 0.5 below to 1.0 below re-arms without firing; the next sample above fires
  EXPECT_EQ(cross_run({{99, 100}, {101, 100}, {99.5, 100}, {99, 100}, {100.5, 100}}, h4), "FTFFT");
  // B stepping by 1.0 re-seeds, even with A now on the other side
  EXPECT_EQ(cross_run({{99, 100}, {99.5, 99}, {98, 99}}, h4), "FFT");
  // "above" only: a downward cross does not fire but blocks
  EXPECT_EQ(cross_run({{101, 100}, {99, 100}, {99.5, 100}, {101, 100}}, {{"hystTicks", 4}, {"dir", "above"}}), "FFFT");
  // The upward cross is silent but still sets the block. The fall to 1.0 below is far enough to
  // lift it and fires in the same sample.
  EXPECT_EQ(cross_run({{99, 100}, {101, 100}, {99, 100}}, {{"hystTicks", 4}, {"dir", "below"}}), "FFT");
  // hysteresis 0: B moves freely, the block lifts at the first A != B
  EXPECT_EQ(cross_run({{99, 100}, {101, 90}, {95, 100}, {100, 100}, {100.25, 100}, {99.75, 100}}, {{"hystTicks", 0}}),
            "FTTFFT");
  // a seed on the level starts blocked
  EXPECT_EQ(cross_run({{100, 100}, {100.5, 100}, {99.5, 100}, {101, 100}}, h4), "FFFT");
  // a slowly drifting B never re-seeds however far it moves
  EXPECT_EQ(cross_run({{99, 100}, {99.5, 100.75}, {100, 101.5}, {100.5, 102.25}, {103, 102.25}}, h4), "FFFFT");
  // A unknown while it passes B: reported at the first known pair
  EXPECT_EQ(cross_run({{99, 100}, {std::nullopt, 100}, {std::nullopt, 100}, {101, 100}}, h4), "F??T");
}

TEST(Logic, CrossStepDrivenDirectly) {
  json st = json::object();
  // The same threshold the cross node computes for 4 ticks of 0.25, so a distance of exactly 1.0
  // re-arms.
  const double h = 1.0 - 0.25e-9;
  std::string out;
  // In order: seed below, cross up, two samples inside the band that stay blocked although the
  // side changes, 1.1 below to re-arm, then a touch of the level. The touch fires while "above" is
  // false, since equal is not above.
  for (auto [a, b] : std::vector<std::pair<double, double>>{
           {99, 100}, {101, 100}, {100.5, 100}, {99.5, 100}, {98.9, 100}, {100, 100}}) {
    auto [c, above] = cross_step(st, a, b, h);
    out += b3(c) + b3(above) + " ";
  }
  EXPECT_EQ(out, "FF TT FT FF FF TF ");
  EXPECT_EQ(st["d"], 0.0);
  EXPECT_EQ(st["block"], true);
  // An unknown value must return two unknowns and leave the state as the touch left it.
  auto [c, above] = cross_step(st, std::nullopt, 100.0, h);
  EXPECT_TRUE(is_null(c) && is_null(above));
  EXPECT_EQ(st["d"], 0.0);  // untouched
  // A default json is null, not an object, so this also checks that the function creates its own
  // state. With "below", the seed and the upward cross stay quiet and only the way back down
  // fires.
  json fresh;
  EXPECT_EQ(b3(cross_step(fresh, 1.0, 2.0, 0, "below").first), "F");
  EXPECT_EQ(b3(cross_step(fresh, 3.0, 2.0, 0, "below").first), "F");
  EXPECT_EQ(b3(cross_step(fresh, 1.0, 2.0, 0, "below").first), "T");
}

TEST(Logic, GatesNearBetweenEnumAndTicks) {
  // 1.0 is exactly 4 ticks of 0.25, which pins the limit as inclusive; 1.1 is 4.4 ticks and falls
  // outside.
  EXPECT_EQ(b3(one("near", {{"ticks", 4}}, 100.0, 101.0, "near")), "T");
  EXPECT_EQ(std::get<double>(one("near", {{"ticks", 4}}, 100.0, 101.1, "dist")), 4.4);
  EXPECT_EQ(b3(one("near", {{"ticks", 4}}, 100.0, 101.1, "near")), "F");
  EXPECT_TRUE(is_null(one("near", {{"ticks", 4}}, 100.0, 101.0, "near", std::nullopt)));
  EXPECT_EQ(std::get<double>(one("ticks", {{"ticks", -3}}, std::nullopt, std::nullopt, "value")), -0.75);
  EXPECT_TRUE(is_null(one("ticks", {{"ticks", 3}}, std::nullopt, std::nullopt, "value", std::nullopt)));

  auto script = std::make_shared<Script>();
  // Source "u" has no samples at all, so it stands for an unknown input. "t" also carries a text
  // for the enumis checks.
  script->flag = {{"t", {{T0, true}}}, {"f", {{T0, false}}}, {"u", {}}};
  script->txt = {{"t", {{T0, "short"}}}};
  auto eng = build_engine({scripted_family(script)});
  // Wires only the listed sources, in order, to inputs a to d. The rest stay unwired and must not
  // influence the gate. For enumis, "t" is linked through its text output instead of its flag.
  auto gate = [&](const std::string& type, std::vector<std::string> srcs, json params = json::object()) {
    json nodes = J({node("t", "tflag"), node("f", "tflag"), node("u", "tflag"), node("g", type, std::move(params))});
    json links = json::array();
    const char* ins[] = {"a", "b", "c", "d"};
    for (size_t i = 0; i < srcs.size(); ++i)
      links.push_back(link("l" + std::to_string(i), srcs[i], srcs[i] == "t" && type == "enumis" ? "bias" : "flag", "g",
                           ins[i]));
    Runtime rt;
    return b3(evaluate(strategy("G", nodes, links), CtxBuilder("NQ").view(), rt, T0, nullptr, eng.get())
                  ->value("g", type == "enumis" ? "result" : "result"));
  };
  // A single false settles "and" even beside an unknown, while true beside an unknown stays open.
  // The "or" checks below mirror this with the roles swapped.
  EXPECT_EQ(gate("and", {"f", "u"}), "F");
  EXPECT_EQ(gate("and", {"t", "u"}), "?");
  EXPECT_EQ(gate("and", {"t", "t", "t"}), "T");
  // With nothing wired the gate has no opinion; it must not default to true.
  EXPECT_EQ(gate("and", {}), "?");
  EXPECT_EQ(gate("or", {"t", "u"}), "T");
  EXPECT_EQ(gate("or", {"f", "u"}), "?");
  EXPECT_EQ(gate("or", {"f", "f"}), "F");
  EXPECT_EQ(gate("not", {"f"}), "T");
  EXPECT_EQ(gate("not", {"u"}), "?");
  EXPECT_EQ(gate("enumis", {"t"}, {{"value", "short"}}), "T");
  EXPECT_EQ(gate("enumis", {"t"}, {{"value", "long"}}), "F");
  // An unknown input must stay unknown here, not turn into "does not match".
  EXPECT_EQ(gate("enumis", {"u"}, {{"value", "long"}}), "?");

  auto between = [&](double a, double lo, double hi) {
    json nodes = J({node("a", "number", {{"value", a}}), node("lo", "number", {{"value", lo}}),
                    node("hi", "number", {{"value", hi}}), node("x", "between")});
    json links = J({link("1", "a", "value", "x", "a"), link("2", "lo", "value", "x", "lo"), link("3", "hi", "value", "x", "hi")});
    Runtime rt;
    return b3(evaluate(strategy("B", nodes, links), CtxBuilder("NQ").view(), rt, T0)->value("x", "inside"));
  };
  // The upper bound itself is inside, and the next check passes the bounds in reverse order with
  // the same outcome.
  EXPECT_EQ(between(5, 1, 5), "T");
  EXPECT_EQ(between(5, 9, 1), "T");
  EXPECT_EQ(between(5.0001, 1, 5), "F");
}

TEST(Logic, HoldAndChangedOverTime) {
  auto script = std::make_shared<Script>();
  auto eng = build_engine({scripted_family(script)});
  // hold 60 s: true at 0 and 59 s false, 60 s true; an unknown at 30 s restarts the count
  script->flag["f"] = {{T0, true}, {T0 + 59000, true}, {T0 + 60000, true}};
  // The gap at 30 s clears the start time, so the count begins again at 31 s. At 60 s only 29 s
  // have passed, and 91 s is the first moment with a full 60.
  script->flag["g"] = {{T0, true}, {T0 + 30000, std::nullopt}, {T0 + 31000, true}, {T0 + 60000, true}, {T0 + 91000, true}};
  json s = strategy("H", J({node("f", "tflag"), node("g", "tflag"), node("h1", "hold", {{"seconds", 60}}),
                            node("h2", "hold", {{"seconds", 60}})}),
                    J({link("1", "f", "flag", "h1", "a"), link("2", "g", "flag", "h2", "a")}));
  Runtime rt;
  std::string h1, h2;
  for (int64_t t : {0, 59, 60}) {
    ResultPtr r = evaluate(s, CtxBuilder("NQ").view(), rt, T0 + t * 1000, nullptr, eng.get());
    h1 += b3(r->value("h1", "result"));
  }
  // Time goes back to T0 for the second series, so it gets its own runtime instead of the start
  // times left by the first loop.
  Runtime rtg;
  for (int64_t t : {0, 30, 31, 60, 91}) {
    ResultPtr r = evaluate(s, CtxBuilder("NQ").view(), rtg, T0 + t * 1000, nullptr, eng.get());
    h2 += b3(r->value("h2", "result"));
  }
  EXPECT_EQ(h1, "FFT");
  EXPECT_EQ(h2, "F?FFT");
  // changed: long -> unknown -> short reports at short; 1.0 then 1.0000000001 is no change
  script->txt["c"] = {{T0, "long"}, {T0 + 2000, "short"}, {T0 + 3000, "short"}};
  // There is no sample at 3 s, which makes the last evaluation unknown and gives the final ? in
  // the expected string.
  script->num["c"] = {{T0, 1.0}, {T0 + 1000, 1.0000000001}, {T0 + 2000, 2.0}};
  json c = strategy("C", J({node("c", "tflag"), node("ch", "changed"), node("cv", "changed")}),
                    J({link("1", "c", "bias", "ch", "a"), link("2", "c", "vol", "cv", "a")}));
  Runtime rt2;
  std::string ch, cv;
  for (int64_t t : {0, 1, 2, 3}) {
    ResultPtr r = evaluate(c, CtxBuilder("NQ").view(), rt2, T0 + t * 1000, nullptr, eng.get());
    ch += b3(r->value("ch", "changed"));
    cv += b3(r->value("cv", "changed"));
  }
  // The unknown at 1 s does not erase the stored "long", so "short" at 2 s is reported as a
  // change.
  EXPECT_EQ(ch, "F?TF");
  EXPECT_EQ(cv, "FFT?");
}

TEST(Logic, TimeWindowOvernightAndBerlinByRule) {
  // Evaluates a time window with a clock placed in the context. The first argument of clock is the
  // ct clock and the second the Berlin one, so T0 itself has no bearing on the result.
  auto at = [](json params, int wd, int minute, const char* tz = "ct") {
    params["tz"] = tz;
    json s = strategy("T", J({node("w", "timewin", std::move(params))}), json::array());
    Runtime rt;
    CtxBuilder b("NQ");
    if (std::string(tz) == "ct")
      b.clock(std::make_pair(wd, minute));
    else
      b.clock(std::nullopt, std::make_pair(wd, minute));
    return b3(evaluate(s, b.view(), rt, T0)->value("w", "inside"));
  };
  const json night = {{"from", "22:00"}, {"to", "06:00"}, {"days", J({"mon"})}};
  // With only Monday chosen: Monday 23:00 is inside, Tuesday 05:59 still belongs to Monday's
  // window, 06:00 is already out because the end is exclusive, and Monday 05:00 would belong to
  // Sunday.
  EXPECT_EQ(at(night, 0, 23 * 60), "T");
  EXPECT_EQ(at(night, 1, 5 * 60 + 59), "T");
  EXPECT_EQ(at(night, 1, 6 * 60), "F");
  EXPECT_EQ(at(night, 0, 5 * 60), "F");
  // Equal start and end mean the whole day, so even 00:01 is inside.
  EXPECT_EQ(at({{"from", "09:00"}, {"to", "09:00"}, {"days", J({"mon"})}}, 0, 1), "T");
  EXPECT_EQ(at({{"from", "08:30"}, {"to", "15:00"}, {"days", J({"mon"})}}, 0, 15 * 60, "berlin"), "F");
  EXPECT_EQ(at({{"from", "08:30"}, {"to", "15:00"}, {"days", J({"mon"})}}, 0, 8 * 60 + 30, "berlin"), "T");

  // Without the context's clock the node reads now; Berlin by the EU rule when forced.
  force_berlin_rule(true);
  auto berlin_min = [](int64_t utc_ms) {
    // Inside a one-minute window at the expected minute tells the minute.
    for (int m = 0; m < 1440; ++m) {
      char from[6], to[6];
      std::snprintf(from, sizeof from, "%02d:%02d", m / 60, m % 60);
      // The end wraps to 00:00 for the last minute of the day. The window 23:59 to 00:00 then
      // takes the overnight path and still covers just that one minute.
      std::snprintf(to, sizeof to, "%02d:%02d", (m + 1) % 1440 / 60, (m + 1) % 60);
      // All seven days are chosen so that the weekday cannot affect the search for the minute.
      json s = strategy("T", J({node("w", "timewin",
                                     {{"from", from}, {"to", to}, {"tz", "berlin"},
                                      {"days", J({"mon", "tue", "wed", "thu", "fri", "sat", "sun"})}})}),
                        json::array());
      Runtime rt;
      if (b3(evaluate(s, CtxBuilder("NQ").view(), rt, utc_ms)->value("w", "inside")) == "T") return m;
    }
    return -1;
  };
  const int64_t mar30 = builder_ai::days_from_civil(2025, 3, 30) * 86400000LL;
  const int64_t oct26 = builder_ai::days_from_civil(2025, 10, 26) * 86400000LL;
  // Both changes happen at 01:00 UTC. In March the local clock goes from 01:59 to 03:00, in
  // October from 02:59 back to 02:00.
  EXPECT_EQ(berlin_min(mar30 + 59 * 60000), 60 + 59);
  EXPECT_EQ(berlin_min(mar30 + 60 * 60000), 180);
  EXPECT_EQ(berlin_min(oct26 + 59 * 60000), 120 + 59);
  EXPECT_EQ(berlin_min(oct26 + 60 * 60000), 120);
  // The switch is shared by the whole process, so it has to be put back or later tests would run
  // on the forced rule too.
  force_berlin_rule(false);
}

TEST(BuilderAi, BerlinRuleTimeframesAndMarketHours) {
  const int64_t mar30 = builder_ai::days_from_civil(2025, 3, 30) * 86400000LL;
  builder_ai::WallTime b = builder_ai::_berlin(mar30 + 60 * 60000);
  EXPECT_EQ(b.hour, 3);
  EXPECT_EQ(b.weekday, 6);
  EXPECT_EQ(builder_ai::_berlin(mar30 + 59 * 60000).hour, 1);
  // Converting the wall time back must return the same instant, here the first minute after the
  // spring change.
  EXPECT_EQ(builder_ai::berlin_to_utc_ms(b), mar30 + 60 * 60000);
  const int64_t oct26 = builder_ai::days_from_civil(2025, 10, 26) * 86400000LL;
  EXPECT_EQ(builder_ai::_berlin(oct26 + 59 * 60000).hour, 2);
  // One hour apart in UTC, yet both read 2 o'clock locally, because that hour is repeated when the
  // clocks go back.
  EXPECT_EQ(builder_ai::_berlin(oct26 + 60 * 60000).hour, 2);

  EXPECT_EQ(builder_ai::timeframe_ms("5m"), 300000);
  EXPECT_EQ(builder_ai::timeframe_ms("30s"), 30000);
  // Names that are not a fixed span of time give 0.
  EXPECT_EQ(builder_ai::timeframe_ms("R16"), 0);
  EXPECT_EQ(builder_ai::timeframe_ms("x"), 0);

  // 2025-12-19 is a Friday; Chicago is UTC-6 in December, Berlin UTC+1.
  const int64_t fri = builder_ai::days_from_civil(2025, 12, 19) * 86400000LL;
  // Turns local wall time into UTC milliseconds, with day counted from that Friday: -2 is
  // Wednesday, 1 Saturday, 2 Sunday and 3 Monday. The fixed offsets hold because these days all
  // lie in winter time.
  auto ct = [&](int day, int h, int m) { return fri + day * 86400000LL + (h + 6) * 3600000LL + m * 60000LL; };
  auto berlin = [&](int day, int h, int m) { return fri + day * 86400000LL + (h - 1) * 3600000LL + m * 60000LL; };
  struct Case {
    const char* root;
    int64_t t;
    const char* mode;
    bool open;
  };
  // Most cases sit in pairs on either side of an edge: Friday's close at 16:00, Sunday's opening
  // at 17:00, the Berlin session from 01:10 to 22:00, and rth from 08:30 to 15:00 with the end
  // excluded. BTC is open on Saturday in both modes. The unknown root XX is closed except under
  // "always", while "nq " shows that case and a trailing space are tolerated.
  for (const Case& c : {Case{"NQ", ct(0, 15, 59), "market", true}, Case{"NQ", ct(0, 16, 0), "market", false},
                        Case{"ES", ct(2, 16, 59), "market", false}, Case{"ES", ct(2, 17, 0), "market", true},
                        Case{"NQ", ct(-2, 16, 30), "market", false}, Case{"NQ", ct(-2, 15, 30), "market", true},
                        Case{"NQ", ct(1, 12, 0), "market", false},
                        Case{"FDAX", berlin(3, 1, 9), "market", false}, Case{"FDAX", berlin(3, 1, 10), "market", true},
                        Case{"FDAX", berlin(3, 21, 59), "market", true}, Case{"FDAX", berlin(3, 22, 0), "market", false},
                        Case{"NQ", ct(0, 8, 30), "rth", true}, Case{"NQ", ct(0, 8, 29), "rth", false},
                        Case{"NQ", ct(0, 15, 0), "rth", false}, Case{"NQ", ct(0, 14, 59), "rth", true},
                        Case{"NQ", ct(1, 10, 0), "rth", false}, Case{"nq ", ct(0, 10, 0), "bogus", true},
                        Case{"BTC", ct(1, 3, 0), "rth", true}, Case{"BTC", ct(1, 3, 0), "market", true},
                        Case{"XX", ct(0, 10, 0), "market", false}, Case{"XX", ct(0, 10, 0), "rth", false},
                        Case{"XX", ct(0, 10, 0), "always", true}})
    EXPECT_EQ(builder_ai::market_hours_ok(c.root, c.t, c.mode), c.open) << c.root << " " << c.mode << " " << c.t;
}

}  // namespace
}  // namespace qzv::builder
