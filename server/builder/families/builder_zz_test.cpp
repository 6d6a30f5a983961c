// The zigzag node family: catalog and registration, the leg node on the real port,
// the trend node's change event over a scripted port, refusal notes, rows asked
// for, validation, and one scan per bar close shared by the strategies of a market.
#include <gtest/gtest.h>

#include "builder/engine/builder.hpp"
#include "builder/ports/builder_ports3.hpp"
#include "builder/service/builder_service_ports.hpp"
#include "builder/engine/builder_testfam.hpp"
#include "builder/families/builder_zz.hpp"
#include "testing/builder_ctx.hpp"
#include "builder/ports/swing_rows.hpp"

namespace qzv::builder {
namespace {

using namespace testfam;
using qzv::testing::CtxBuilder;

constexpr int64_t T0 = 1767618000000;  // 14:00 Berlin on 2026-01-05
constexpr int64_t M1 = 60000;

std::vector<RowPtr> swing_rows() { return qzv::testing::swing_rows(T0, 30000); }

// The rows are filed under tf alone, so a strategy on another timeframe finds no bars; StartNotes
// relies on this for its "no 5m bars yet" note. Passing nullopt as tick builds a market without a
// tick size.
CtxView ctx_of(const std::vector<RowPtr>& rows, const std::string& tf = "1m", std::optional<double> tick = 0.25) {
  CtxBuilder b("NQ");
  b.tick(tick);
  b.bars(tf, rows);
  return b.view();
}

// Builds a strategy that holds a single node with the id "x" and nothing else. The id is fixed on
// purpose: the tests read outputs through value("x", ...) and expect "(x)" in the note texts.
json one(const std::string& type, json params = json::object(), const std::string& tf = "1m") {
  return strategy("Z", J({node("x", type, std::move(params))}), json::array(), "NQ", tf);
}

// Compares the whole note, not a part of it, so a changed label, count or clock time in the text
// fails the test.
bool noted(const ResultPtr& r, const std::string& text) {
  return std::find(r->notes.begin(), r->notes.end(), text) != r->notes.end();
}

// The key has to equal the port key the node types are registered under, or the nodes report
// port_missing. The map is static because the tests hand its address to evaluate.
const Ports& real_ports() {
  static const Ports p{{"zzx", builder_ports3::zz_port}};
  return p;
}

TEST(ZzFamily, CatalogAndRegistration) {
  const Engine& e = engine();
  std::vector<std::string> types;
  for (const auto& n : e.catalog) types.push_back(n["type"]);
  // The position matters here, not just the presence: the four zigzag types must follow "pulse"
  // directly and in this order. The two ASSERTs stop the test before the offsets below could read
  // past the end of the vector.
  auto at = std::find(types.begin(), types.end(), "pulse");
  ASSERT_NE(at, types.end());
  ASSERT_LT(at + 4, types.end());
  EXPECT_EQ(*(at + 1), "zzleg");
  EXPECT_EQ(*(at + 2), "zztrend");
  EXPECT_EQ(*(at + 3), "zzclimax");
  EXPECT_EQ(*(at + 4), "zzdiv");
  EXPECT_EQ(e.enums["qual"], J({"A", "B", "none"}));
  EXPECT_EQ(e.enums["zzphase"], J({"night", "europe", "midday", "data", "main", "late"}));
  EXPECT_TRUE(e.event_type_set.count("zztrend"));
  EXPECT_EQ(e.port_map.at("zzleg"), "zzx");
  for (const char* t : {"zzleg", "zztrend", "zzclimax", "zzdiv"}) EXPECT_EQ(e.port_map.at(t), "zzx") << t;
  const json& trend = *std::find_if(e.catalog.begin(), e.catalog.end(), [](const json& n) { return n["type"] == "zztrend"; });
  EXPECT_EQ(trend["outputs"].size(), 36u);
  EXPECT_EQ(trend["outputs"][2], (json{{"id", "change"}, {"label", "Trend change"}, {"type", "bool"}, {"fmt", "bool"},
                                       {"event", true}}));
  EXPECT_EQ(trend["params"].size(), 28u);
  EXPECT_EQ(trend["params"][7]["group"], "Trend");
  bool has_zzx = false;
  // The engine knows only the port key of a node type. This checks the other half of the link,
  // that the service's table leads the same key to builder_ports3.
  for (const auto& r : builder_service::PORT_FUNCS()) has_zzx |= r.key == "zzx" && r.module == "builder_ports3";
  EXPECT_TRUE(has_zzx);
}

TEST(ZzFamily, RowsAskedFor) {
  using builder_zz::_rows_scope;
  const json phase = {{"scope", "phase"}}, session = {{"scope", "session"}}, time = {{"scope", "time"}};
  // The expected rows are the span divided by the bar length, plus ZZ_WARM, capped at ZZ_ROWS_MAX.
  // For the phase scope on 1m that is 32400000 / 60000 = 540, plus 120 = 660; the other scopes get
  // 90000000 / 60000 = 1500, plus 120 = 1620. On 10s the longer span would need 9000 + 120 = 9120
  // rows, so the cap of 5000 applies.
  struct Case {
    const char* tf;
    int64_t phase, other;
  } cases[] = {{"1m", 660, 1620}, {"2m", 390, 870}, {"5m", 228, 420}, {"15m", 156, 220}, {"10s", 3360, 5000}};
  for (const auto& c : cases) {
    EXPECT_EQ(_rows_scope(phase, c.tf), c.phase) << c.tf;
    EXPECT_EQ(_rows_scope(session, c.tf), c.other) << c.tf;
    EXPECT_EQ(_rows_scope(time, c.tf), c.other) << c.tf;
  }
  // Without a scope the phase span is used: 32400000 / 120000 = 270, plus 120 = 390.
  EXPECT_EQ(_rows_scope(json::object(), "2m"), 390);
  EXPECT_EQ(_rows_scope(phase, "r10"), 5000);  // range bars
  EXPECT_EQ(_bars_needed("zztrend", json{{"scope", "phase"}}, "2m"), 390);
  // The leg node has no scope to cover, so it asks for the fixed ZZ_TAIL, while the three
  // trend-based types get the same numbers as _rows_scope.
  EXPECT_EQ(_bars_needed("zzleg", json::object(), "1m"), 600);
  EXPECT_EQ(_bars_needed("zzclimax", json{{"scope", "session"}}, "5m"), 420);
  EXPECT_EQ(_bars_needed("zzdiv", json::object(), "15m"), 156);
}

TEST(ZzFamily, LegNodeGoldens) {
  const auto rows = swing_rows();
  // The expected values can be checked by hand with the tick of 0.25. The newest leg runs from
  // 107.5 down to 103.5, which is 4.0 points or 16 ticks, and signed carries the direction as -16.
  // The up leg before it covers 3.5 points or 14 ticks. The first id lies 32 minutes after T0, at
  // 14:32, which is why its phase is "data".
  struct Case {
    json params;
    json want;
  } cases[] = {
      {{{"ticks", 8}, {"index", 0}, {"side", "any"}},
       {{"dir", "down"}, {"ticks", 16}, {"signed", -16}, {"vol", 2250}, {"delta", -100}, {"start", 107.5},
        {"end", 103.5}, {"bars", 5}, {"ageBars", 2}, {"minutes", 5.5}, {"confirmed", false}, {"phase", "data"},
        {"id", 1767619920000}}},
      {{{"ticks", 8}, {"side", "up"}},
       {{"dir", "up"}, {"ticks", 14}, {"vol", 1620}, {"start", 104.0}, {"end", 107.5}, {"ageBars", 7},
        {"minutes", 4.5}, {"confirmed", true}, {"id", 1767619680000}}},
  };
  for (const auto& c : cases) {
    Runtime rt;
    ResultPtr r = evaluate(one("zzleg", c.params), ctx_of(rows), rt, T0 + 40 * M1, &real_ports());
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(value_json(r->value("x", k)), v) << k << " " << c.params;
  }
  // The index counts from 0, so asking for number 4 fails when there are exactly 4 down legs. With
  // a side given, the count in the note covers that side alone.
  struct Miss {
    json params;
    const char* note;
  } misses[] = {{{{"ticks", 8}, {"index", 9}}, "ZigZag leg (x): only 8 legs in the last 40 bars"},
                {{{"ticks", 8}, {"index", 4}, {"side", "down"}}, "ZigZag leg (x): only 4 down legs in the last 40 bars"}};
  for (const auto& m : misses) {
    Runtime rt;
    ResultPtr r = evaluate(one("zzleg", m.params), ctx_of(rows), rt, T0 + 40 * M1, &real_ports());
    EXPECT_TRUE(noted(r, m.note)) << m.note;
    EXPECT_TRUE(is_null(r->value("x", "dir")));
  }
}

TEST(ZzFamily, StartNotes) {
  const auto rows = swing_rows();
  Runtime rt;
  // No ports are passed here, so the node has nothing to call and has to say so instead of failing
  // the evaluation.
  ResultPtr r = evaluate(one("zztrend"), ctx_of(rows), rt, T0);
  EXPECT_TRUE(noted(r, "ZigZag trend (x): port_missing"));
  // The context still holds 1m rows only; the strategy asks for 5m.
  r = evaluate(one("zztrend", json::object(), "5m"), ctx_of(rows), rt, T0, &real_ports());
  EXPECT_TRUE(noted(r, "ZigZag trend (x): no 5m bars yet"));
  {
    // A market outside the instrument table without a tick size of its own.
    CtxBuilder b("QQX");
    b.tick(std::nullopt);
    b.bars("1m", rows);
    Runtime rt2;
    r = evaluate(strategy("Z", J({node("x", "zzleg")}), json::array(), "QQX", "1m"), b.view(), rt2, T0, &real_ports());
    EXPECT_TRUE(noted(r, "ZigZag leg (x): no tick size")) << r->notes.size();
  }
  // An op the port does not know becomes a port error.
  Ports boom{{"zzx", [](const PortCall& c) -> PortArg { return builder_ports3::zz_port(PortCall{"LEGS", c.args, c.kw}); }}};
  // The lambda above swaps the op for "LEGS" but passes the arguments on unchanged, so the real
  // port throws because of the op alone. The expected note shows that the exception ends up as
  // text on the node and does not leave evaluate.
  Runtime rt3;
  r = evaluate(one("zzleg"), ctx_of(rows), rt3, T0, &boom);
  EXPECT_TRUE(noted(r, "ZigZag leg (x): port_error out_of_range"));
}

TEST(ZzFamily, RefusalNotes) {
  // 2-minute rows from 06:00 Berlin; the newest bar lies in "europe" (from 08:00).
  const int64_t six = T0 - 8 * 3600000;
  std::vector<RowPtr> rows;
  for (int i = 0; i < 70; ++i) {
    auto r = std::make_shared<BarRow>();
    r->ts = six + i * 2 * M1;
    r->o = r->c = 100 + (i % 5) * 0.25, r->h = r->o + 0.25, r->l = r->o - 0.25, r->v = 10;
    rows.push_back(r);
  }
  Runtime rt;
  // The evaluation time is 14:00, yet the note speaks of the phase start at 08:00: the phase
  // follows the newest bar and not the clock.
  ResultPtr r = evaluate(one("zztrend", json::object(), "2m"), ctx_of(rows, "2m"), rt, T0, &real_ports());
  EXPECT_TRUE(noted(r, "ZigZag trend (x): only 60 bars before the phase start 08:00 (120 needed) - trend unknown"));
  EXPECT_TRUE(is_null(r->value("x", "change")));
  Runtime rt2;
  r = evaluate(one("zztrend", json{{"scope", "time"}, {"scopeFrom", "07:00"}}, "2m"), ctx_of(rows, "2m"), rt2, T0,
               &real_ports());
  EXPECT_TRUE(noted(r, "ZigZag trend (x): only 30 bars before the session start 07:00 (120 needed) - trend unknown"));
  Runtime rt3;
  // Dropping 61 rows makes 08:02 the first bar, so the phase start itself is not covered. That is
  // a different refusal from too little warm-up and has its own note.
  const std::vector<RowPtr> late(rows.begin() + 61, rows.end());
  r = evaluate(one("zztrend", json::object(), "2m"), ctx_of(late, "2m"), rt3, T0, &real_ports());
  EXPECT_TRUE(noted(r, "ZigZag trend (x): bars start after the phase start 08:00 - trend unknown"));
}

// A scripted trend port: answers the current chgKey and counts calls.
struct TrendScript {
  // Key and counter sit behind shared pointers because the lambda in ports() keeps copies of the
  // pointers. A test can therefore change the answer between evaluations and read the count, even
  // though the Ports map was built once at the start.
  std::shared_ptr<json> key = std::make_shared<json>(nullptr);
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  Ports ports() const {
    auto k = key;
    auto c = calls;
    return Ports{{"zzx", [k, c](const PortCall&) {
                    ++*c;
                    // Starting from the port's own empty answer fills in the outputs the test
                    // doesn't care about, so only regime and guard are scripted.
                    json out = builder_ports3::_trend_none();
                    out["regime"] = "up";
                    out["guard"] = 101.123456;
                    return port_json(json{{"error", nullptr},
                                          {"anchor", 1},
                                          {"anchorText", "10:00"},
                                          {"state", {{"chgKey", *k}, {"regime", "up"}}},
                                          {"out", out},
                                          {"notes", J({"a note"})}});
                  }}};
  }
};

TEST(ZzFamily, TrendChangeRingsOnce) {
  TrendScript s;
  const Ports ports = s.ports();
  const auto all = swing_rows();
  auto upto = [&](size_t n) { return std::vector<RowPtr>(all.begin(), all.begin() + static_cast<long>(n)); };
  const json doc = one("zztrend");
  // One Runtime runs through all the steps, since the last known key has to survive from one
  // evaluation to the next. A fresh one per step would make each step a first evaluation, which
  // only seeds and never rings.
  Runtime rt;
  struct Step {
    size_t rows;
    json key;
    Value change;
  } steps[] = {
      {30, J({"open", 5}), Value(false)},     // the first evaluation only seeds
      {30, J({"open", 5}), Value(false)},     // same bar
      {31, J({"change", 9}), Value(true)},    // a bar close confirmed a change
      {31, J({"change", 9}), Value(false)},   // later seconds of the same bar
      {32, nullptr, Value()},                 // unknown machine: state kept
      {33, J({"change", 9}), Value(false)},   // compared with the last known key
      {34, J({"start", 77}), Value(false)},   // a new scope never rings
      {35, J({"revert", 12}), Value(true)},
  };
  int64_t now = T0;
  for (const auto& st : steps) {
    *s.key = st.key;
    // The context is rebuilt for each step with the first st.rows bars; a larger count stands for
    // a newly closed bar, an equal count for a later second of the same bar.
    ResultPtr r = evaluate(doc, ctx_of(upto(st.rows)), rt, now += 1000, &ports);
    EXPECT_EQ(r->value("x", "change"), st.change) << st.rows << " " << st.key;
    EXPECT_EQ(r->value("x", "regime"), Value(std::string("up")));
    EXPECT_EQ(r->value("x", "guard"), Value(101.12));  // market decimals
    EXPECT_TRUE(noted(r, "ZigZag trend (x): a note"));
  }
  // The eight steps show six different row counts (30 to 35); the repeats at 30 and 31 must not
  // reach the port.
  EXPECT_EQ(*s.calls, 6);  // once per bar close
}

TEST(ZzFamily, ClimaxAndDivergenceNodes) {
  const auto rows = swing_rows();
  // A refusal of the port becomes the node's note, every output null.
  for (const char* type : {"zzclimax", "zzdiv"}) {
    Runtime rt;
    ResultPtr r = evaluate(one(type), ctx_of(rows), rt, T0 + 40 * M1, &real_ports());
    const std::string label = std::string(type) == "zzclimax" ? "ZigZag climax" : "ZigZag divergence";
    // The newest bar lies in "data" (from 14:30), with 30 rows before it.
    EXPECT_TRUE(noted(r, label + " (x): only 30 bars before the phase start 14:30 (120 needed) - trend unknown"))
        << type;
    // Walks the outputs of the only node by position, so an output added later is covered too.
    for (const auto& v : r->values[0].second.out->vals) EXPECT_TRUE(is_null(v)) << type;
  }
  // The node hands on the port's values, prices on the market's decimals, with the
  // climax arguments read from its parameters.
  auto seen = std::make_shared<PortCall>();
  // The lambda stores a copy of the last call. The second evaluation below overwrites it, so the
  // checks on the climax arguments have to come before the zzdiv run.
  Ports ports{{"zzx", [seen](const PortCall& c) {
                 *seen = c;
                 json out = json::object();
                 out["climax"] = true;
                 out["extreme"] = 106.256;
                 out["volX"] = 3.756;
                 out["dir"] = "up";
                 return port_json(json{{"error", nullptr}, {"anchor", 1}, {"anchorText", "14:30"}, {"out", out},
                                       {"notes", J({"no volume on the previous legs"})}});
               }}};
  Runtime rt;
  ResultPtr r = evaluate(one("zzclimax", json{{"climaxN", 4}, {"rev", "twoBars"}}), ctx_of(rows), rt, T0, &ports);
  EXPECT_EQ(r->value("x", "climax"), Value(true));
  // A price output is rounded to the two decimals of the market, while the ratio volX passes
  // through with all three.
  EXPECT_EQ(r->value("x", "extreme"), Value(106.26));
  EXPECT_EQ(r->value("x", "volX"), Value(3.756));
  EXPECT_EQ(r->value("x", "dir"), Value(std::string("up")));
  // The scripted answer has no "setup" at all; an output the port leaves out reads as null.
  EXPECT_TRUE(is_null(r->value("x", "setup")));
  EXPECT_TRUE(noted(r, "ZigZag climax (x): no volume on the previous legs"));
  EXPECT_EQ(*seen->op, "climax");
  EXPECT_EQ(seen->named_json("n_prev"), 4);
  EXPECT_EQ(seen->named_json("rev"), "twoBars");
  // This parameter was not set above, so the value shows that defaults are filled in before the
  // port is called.
  EXPECT_EQ(seen->named_json("target_pct"), 50);
  Runtime rt2;
  evaluate(one("zzdiv", json{{"basis", "legs"}, {"dslN", 5}}), ctx_of(rows), rt2, T0, &ports);
  EXPECT_EQ(*seen->op, "div");
  EXPECT_EQ(seen->named_json("basis"), "legs");
  // The trend keys of the divergence, from the normalised parameters.
  EXPECT_EQ(seen->named_json("P"), (json{{"halfDsl", 0.5}, {"dslN", 5}, {"tolTicks", 0}, {"voidRatio", 1.0}}));
  EXPECT_EQ(seen->named_json("div_pct"), 70);
}

TEST(ZzFamily, QualityValidator) {
  // The rule is strict: 0.9 above 0.8 is refused, while equal limits, tried further down, pass.
  // Both loops search the whole list because other problems may be reported next to this one.
  Validated v = validate_strategy(one("zztrend", json{{"qualA", 0.9}, {"qualB", 0.8}}));
  bool found = false;
  for (const auto& p : v.problems)
    if (p["code"] == "bad_value" && p["message"] == "'ZigZag trend': A below must not be above B up to.") found = true;
  EXPECT_TRUE(found) << v.problems.dump();
  v = validate_strategy(one("zztrend", json{{"qualA", 0.8}, {"qualB", 0.8}}));
  for (const auto& p : v.problems) EXPECT_NE(p["message"], "'ZigZag trend': A below must not be above B up to.");
}

TEST(Concurrency, ZigzagStrategiesShareOneScanPerBarClose) {
  // Midday of 2026-01-05 with 120 rows of warm-up before 10:00 Berlin.
  const int64_t A = T0 - 4 * 3600000;
  std::vector<RowPtr> rows;
  for (int i = 0; i < 200; ++i) {
    auto r = std::make_shared<BarRow>();
    r->ts = A - 120 * M1 + i * M1;
    // The price climbs for 12 bars and falls for 12, between 0 and 12 steps of 0.25, and each full
    // cycle starts 0.5 higher. The swings of about 12 ticks are larger than the 8-tick threshold
    // of both strategies, so legs do form.
    const double p = 100 + ((i / 12) % 2 ? 12 - i % 12 : i % 12) * 0.25 + (i / 24) * 0.5;
    r->o = r->c = p, r->h = p + 0.25, r->l = p - 0.25, r->v = 100 + i;
    rows.push_back(r);
  }
  auto ctx_upto = [&](size_t n) {
    CtxBuilder b("NQ");
    b.tick(0.25);
    b.bars("1m", std::vector<RowPtr>(rows.begin(), rows.begin() + static_cast<long>(n)));
    return b.build();
  };
  // Both strategies use the same leg size on the same market and differ only in trend parameters.
  // That is what allows one scan to serve both.
  const json d1 = one("zztrend", json{{"ticks", 8}, {"dslN", 2}});
  const json d2 = one("zztrend", json{{"ticks", 8}, {"qualA", 0.3}});
  // Legs cached by an earlier test could hide a scan, so the cache is emptied first. The counter
  // is read before the loop and only the difference is compared.
  builder_ports3::_clear_legs_cache();
  const uint64_t before = builder_ports3::_scan_count();
  Runtime r1, r2;
  int64_t now = A + 80 * M1;
  for (size_t n : {199u, 199u, 200u}) {
    // One context per tick, shared by both strategies, with the service's call sharing.
    const ContextPtr ctx = ctx_upto(n);
    // The memo is new on each tick, so it can share a call between the two strategies within a
    // tick but cannot answer for the tick before.
    const Ports shared = builder_service::_shared_ports(real_ports(), std::make_shared<builder_service::PortMemo>());
    ResultPtr a = evaluate(d1, CtxBuilder::view_of(ctx), r1, now, &shared);
    ResultPtr c = evaluate(d2, CtxBuilder::view_of(ctx), r2, now, &shared);
    now += 1000;
    EXPECT_TRUE(a->value("x", "regime") == c->value("x", "regime"));
  }
  // Two bar closes (the second tick of the first bar is answered by the bar memo).
  EXPECT_EQ(builder_ports3::_scan_count() - before, 2u);
}

}  // namespace
}  // namespace qzv::builder
