// The chart-method nodes over scripted and real ports, and a whole market's
// evaluation second by second through the shared port table.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "builder/engine/builder_payloads.hpp"
#include "builder/engine/builder.hpp"
#include "builder/engine/builder_chartnodes.hpp"
#include "builder/ports/builder_ports2.hpp"
#include "builder/service/builder_service_ports.hpp"
#include "builder/engine/builder_testfam.hpp"
#include "platform/log.hpp"
#include "testing/log_capture.hpp"
#include "testing/builder_ctx.hpp"

namespace qzv::builder {
namespace {

using namespace testfam;
using qzv::testing::CtxBuilder;

// Fixed start time for the rows, in epoch milliseconds, so every expected ts in the tests follows
// from a row index.
constexpr int64_t T0 = 1767618000000;
// One bar in milliseconds; it must agree with the "1m" key under which ctx_of files the rows.
constexpr int64_t M1 = 60000;

using qzv::testing::LogCapture;

// Rows differ only in their times: row i starts at t0 + i * 60000 and its ets equals the ts of row
// i + 1, so the series has no gaps. Prices, volume and cd stay constant, which leaves the scripted
// answers as the only source of signals.
std::vector<RowPtr> flat_rows(size_t n, int64_t t0 = T0) {
  std::vector<RowPtr> out;
  for (size_t i = 0; i < n; ++i) {
    auto r = std::make_shared<BarRow>();
    r->ts = t0 + static_cast<int64_t>(i) * M1;
    r->ets = r->ts + M1;
    r->o = 100, r->h = 100.25, r->l = 99.75, r->c = 100, r->v = 100;
    r->d = 0;
    r->cd = 500;
    r->ss = t0;
    out.push_back(r);
  }
  return out;
}

// The built context is copied into a fresh EvalContext because dom is set after the build. With
// the default null dom the market has bars but no heatmap, which is the case the pulse node
// reports with a note.
CtxView ctx_of(const std::vector<RowPtr>& rows, JsonPtr dom = nullptr) {
  CtxBuilder b("NQ");
  b.tick(0.25);
  b.bars("1m", rows);
  auto c = std::make_shared<EvalContext>(*b.build());
  c->dom = std::move(dom);
  return CtxBuilder::view_of(c);
}

// The single node has the id "x", so results are read with value("x", ...) and its notes carry
// "(x)" after the label.
json one(const std::string& type, json params = json::object()) {
  return strategy("C", J({node("x", type, std::move(params))}), json::array(), "NQ", "1m");
}

// Compares whole notes, not parts of them, so a changed label, id or failure kind makes the check
// fail.
bool noted(const ResultPtr& r, const std::string& text) {
  return std::find(r->notes.begin(), r->notes.end(), text) != r->notes.end();
}

// Each type gets enough rows and a heatmap, even one without columns, so that the missing port is
// the only thing left to report. Without the dom the pulse node would stop earlier with its own
// note about heatmap history.
TEST(ChartNodes, WithoutPortsEveryNodeIsUnknown) {
  const auto rows = flat_rows(20);
  auto dom = std::make_shared<const json>(json{{"cols", json::array()}});
  for (const auto& [type, label] : std::vector<std::pair<std::string, std::string>>{
           {"playbook", "Strategy playbook"}, {"swing", "Swing"}, {"fastcandle", "Fast candle"},
           {"signals", "Signals"}, {"pulse", "Morvane AI Tracker"}}) {
    Runtime rt;
    ResultPtr r = evaluate(one(type), ctx_of(rows, dom), rt, T0);
    EXPECT_TRUE(noted(r, label + " (x): port_missing")) << type;
    // Goes over all output slots of the node, so an output that defaults to false or zero would be
    // caught as well.
    for (const auto& v : r->values[0].second.out->vals) EXPECT_TRUE(is_null(v)) << type;
  }
}

// A scripted port: answers the current value of *answer and counts its calls.
struct Script {
  // Answer and counter are held by shared pointer because the port function is copied into the
  // Ports table; a test that assigns *answer later still changes what the copied function returns.
  std::shared_ptr<json> answer = std::make_shared<json>(nullptr);
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  PortFn fn() const {
    auto a = answer;
    auto c = calls;
    return [a, c](const PortCall&) {
      ++*c;
      // The string "throw" is a reserved answer: it makes the port fail with a runtime_error,
      // whose type name then shows up in the node's note.
      if (a->is_string() && *a == "throw") throw std::runtime_error("boom");
      return builder::port_json(*a);
    };
  }
};

// Dates the signal by the ts of row i, which is how the node can place it on a bar and count
// barsAgo.
json sig(const std::vector<RowPtr>& rows, size_t i, const char* side) {
  return json{{"ts", rows[i]->ts}, {"price", rows[i]->l}, {"side", side}, {"label", "CVD"}};
}

// One Runtime is carried through the main sequence because the once-only behaviour lives in its
// state. The later cases take a fresh Runtime each, so the port is asked again and the case starts
// unseeded.
TEST(ChartNodes, PlaybookReportsNewSignalsOnce) {
  Script s;
  Ports ports{{"playbook", s.fn()}};
  const auto all = flat_rows(13);
  // Prefixes of one row list imitate bars closing: upto(11) is upto(10) plus row 10, with the
  // earlier rows being the same objects.
  auto upto = [&](size_t n) { return std::vector<RowPtr>(all.begin(), all.begin() + static_cast<long>(n)); };
  const json doc = one("playbook", {{"engine", "orderflowTricks"}});
  Runtime rt;
  // First evaluation: three old signals only seed.
  *s.answer = J({sig(all, 2, "long"), sig(all, 5, "short"), sig(all, 7, "long")});
  // Ten rows end at row 9 and the latest signal sits on row 7, hence barsAgo 9 - 7 = 2. The sides
  // stay false although signals exist, since the first look only records them.
  ResultPtr r = evaluate(doc, ctx_of(upto(10)), rt, T0, &ports);
  EXPECT_EQ(r->value("x", "long"), Value(false));
  EXPECT_EQ(r->value("x", "short"), Value(false));
  EXPECT_EQ(r->value("x", "lastSide"), Value(std::string("long")));
  EXPECT_EQ(r->value("x", "barsAgo"), Value(2.0));
  // A long on the bar that closed since: once.
  s.answer->push_back(sig(all, 10, "long"));
  // Row 10 is now the newest row and carries the signal, so barsAgo is 10 - 10 = 0 and long is
  // true for this evaluation.
  r = evaluate(doc, ctx_of(upto(11)), rt, T0 + 1000, &ports);
  EXPECT_EQ(r->value("x", "long"), Value(true));
  EXPECT_EQ(r->value("x", "barsAgo"), Value(0.0));
  // Same rows one second later: long drops back to false, so the flag lasts for one evaluation and
  // not for the whole bar.
  r = evaluate(doc, ctx_of(upto(11)), rt, T0 + 2000, &ports);
  EXPECT_EQ(r->value("x", "long"), Value(false));
  EXPECT_EQ(*s.calls, 2);  // no bar close, no port call
  // A rebuild places a short on an older bar: not reported.
  s.answer->push_back(sig(all, 8, "short"));
  // The short is last in the list but dated on row 8, so lastSide still follows the long on row 10
  // and barsAgo is 11 - 10 = 1. The choice goes by time, not by list position.
  r = evaluate(doc, ctx_of(upto(12)), rt, T0 + 3000, &ports);
  EXPECT_EQ(r->value("x", "short"), Value(false));
  EXPECT_EQ(r->value("x", "lastSide"), Value(std::string("long")));
  EXPECT_EQ(r->value("x", "barsAgo"), Value(1.0));
  // A quiet bar moves lc on; the next bar's signal still rings.
  r = evaluate(doc, ctx_of(upto(12)), rt, T0 + 4000, &ports);
  s.answer->push_back(sig(all, 12, "short"));
  r = evaluate(doc, ctx_of(upto(13)), rt, T0 + 5000, &ports);
  EXPECT_EQ(r->value("x", "short"), Value(true));
  EXPECT_EQ(r->value("x", "long"), Value(false));
  // No signals at all: lastSide none; not a list: unknown.
  Runtime rt2;
  *s.answer = json::array();
  r = evaluate(doc, ctx_of(upto(10)), rt2, T0, &ports);
  EXPECT_EQ(r->value("x", "lastSide"), Value(std::string("none")));
  EXPECT_TRUE(is_null(r->value("x", "barsAgo")));
  Runtime rt3;
  *s.answer = json{{"x", 1}};
  r = evaluate(doc, ctx_of(upto(10)), rt3, T0, &ports);
  EXPECT_TRUE(is_null(r->value("x", "long")));
  // A failing port: the note with the failure's kind.
  Runtime rt4;
  *s.answer = "throw";
  r = evaluate(doc, ctx_of(upto(10)), rt4, T0, &ports);
  EXPECT_TRUE(noted(r, "Strategy playbook (x): port_error runtime_error"));
  EXPECT_TRUE(is_null(r->value("x", "lastSide")));
}

TEST(ChartNodes, PlaybookUnknownEngineIsAPortError) {
  Ports ports = builder_service::default_ports();
  // Validation restores a bad engine parameter; an engine the port does not know still
  // reaches the node as the failure's kind.
  PortFn real = ports["playbook"];
  // The call arrives const, so it is copied before its first argument, the engine name, is
  // replaced. Everything else goes to the real port unchanged.
  ports["playbook"] = [real](const PortCall& c) {
    PortCall odd = c;
    odd.args[0] = json("bogus");
    return real(odd);
  };
  Runtime rt;
  ResultPtr r = evaluate(one("playbook"), ctx_of(flat_rows(10)), rt, T0, &ports);
  EXPECT_TRUE(noted(r, "Strategy playbook (x): port_error invalid_argument")) << r->to_json().dump();
  EXPECT_TRUE(is_null(r->value("x", "long")));
  Runtime rt2;
  // The altered port is still in the table, yet the note is about the bars: with one row the node
  // stops at its minimum of two closed bars instead of reporting invalid_argument.
  r = evaluate(one("playbook"), ctx_of(flat_rows(1)), rt2, T0, &ports);
  EXPECT_TRUE(noted(r, "Strategy playbook (x): not enough closed bars (1 of 2)"));
}

// One script serves both ports, since each evaluation holds a single node and so asks only one of
// them.
TEST(ChartNodes, SwingAndFastCandleAnswers) {
  Script s;
  Ports ports{{"swing", s.fn()}, {"fast", s.fn()}};
  const auto rows = flat_rows(10);
  auto eval = [&](const std::string& type, json answer) {
    *s.answer = std::move(answer);
    // A new Runtime per answer keeps an earlier result for the same bars from standing in for the
    // one under test.
    Runtime rt;
    return evaluate(one(type), ctx_of(rows), rt, T0, &ports);
  };
  // A low of 0 is not a usable price and "sideways" is not a known direction, so both become
  // unknown while the valid high survives. One bad field does not void the others.
  ResultPtr r = eval("swing", json{{"lastHigh", 101.5}, {"lastLow", 0}, {"direction", "sideways"}});
  EXPECT_EQ(r->value("x", "lastHigh"), Value(101.5));
  EXPECT_TRUE(is_null(r->value("x", "lastLow")));
  EXPECT_TRUE(is_null(r->value("x", "direction")));
  // "none" is a real direction and differs from unknown.
  r = eval("swing", json{{"lastHigh", nullptr}, {"lastLow", 99.0}, {"direction", "none"}});
  EXPECT_EQ(r->value("x", "direction"), Value(std::string("none")));
  // A null fast stays unknown, but the integer percentile next to it is still delivered, as the
  // double 40.0.
  r = eval("fastcandle", json{{"fast", nullptr}, {"percentile", 40}});
  EXPECT_TRUE(is_null(r->value("x", "fast")));
  EXPECT_EQ(r->value("x", "percentile"), Value(40.0));
  // Marks name bars by their time, and the node asks whether the newest bar is among them. The
  // cases below give the times as strings in a list, as object keys and as plain numbers.
  const std::string newest = std::to_string(rows.back()->ts);
  r = eval("fastcandle", json{{"marks", json::array({newest})}});
  EXPECT_EQ(r->value("x", "fast"), Value(true));
  r = eval("fastcandle", json{{"marks", json{{newest, 1}}}});
  EXPECT_EQ(r->value("x", "fast"), Value(true));
  // Only the oldest bar is marked, so the answer is a definite false; marks of an unusable type,
  // as in the next case, give unknown instead.
  r = eval("fastcandle", json{{"marks", json::array({rows.front()->ts})}});
  EXPECT_EQ(r->value("x", "fast"), Value(false));
  r = eval("fastcandle", json{{"marks", "x"}});
  EXPECT_TRUE(is_null(r->value("x", "fast")));
  // Without a tick size the swing node is unknown without a note.
  CtxBuilder b("ZZZ");
  b.bars("1m", rows);
  Runtime rt;
  ResultPtr nt = evaluate(one("swing"), b.view(), rt, T0, &ports);
  EXPECT_TRUE(is_null(nt->value("x", "direction")));
}

// Closes climb from 100 to 114 over rows 0 to 14, hold 114 on row 15 and fall back to 100 on row
// 29. Highs and lows lie 0.25 outside the open and close, which gives the expected 114.25 and
// 99.75.
TEST(ChartNodes, SwingOverTheRealPort) {
  Ports ports = builder_service::default_ports();
  // Rising then falling closes: an up leg then a running down leg.
  std::vector<RowPtr> rows;
  double prev = 100;
  for (int i = 0; i < 30; ++i) {
    const double c = i < 15 ? 100 + i : 114 - (i - 15);
    auto r = std::make_shared<BarRow>();
    r->ts = T0 + i * M1;
    r->o = prev, r->c = c, r->h = std::max(prev, c) + 0.25, r->l = std::min(prev, c) - 0.25, r->v = 100;
    prev = c;
    rows.push_back(r);
  }
  Runtime rt;
  // Twelve ticks of 0.25 make a reversal size of 3 points, far below the 14-point legs, so both
  // turns count.
  ResultPtr r = evaluate(one("swing", {{"mode", "ticks"}, {"ticks", 12}}), ctx_of(rows), rt, T0, &ports);
  EXPECT_EQ(r->value("x", "direction"), Value(std::string("down")));
  EXPECT_EQ(r->value("x", "lastHigh"), Value(114.25));
  EXPECT_EQ(r->value("x", "lastLow"), Value(99.75));
}

// ts is the time of the event itself and confirmTs the later time at which it is confirmed; the
// tests vary the second to decide whether an event is new. The key identifies it in the memory's
// seen set.
json event(int64_t ts, int64_t confirm, bool bear, const std::string& key) {
  return json{{"kind", "cvd-divergence"}, {"bear", bear}, {"ts", ts}, {"confirmTs", confirm}, {"key", key},
              {"pair", key}};
}

TEST(ChartNodes, SignalsThroughTheMemory) {
  Script s;
  Ports ports{{"signals", s.fn()}};
  const auto all = flat_rows(12);
  auto upto = [&](size_t n) { return std::vector<RowPtr>(all.begin(), all.begin() + static_cast<long>(n)); };
  Runtime rt;
  *s.answer = J({event(all[3]->ts, all[6]->ts, true, "B1:2")});
  // Nine rows put the newest at row 8, after the confirmation on row 6. The event is therefore old
  // news at the first scan and only its key is stored.
  ResultPtr r = evaluate(one("signals"), ctx_of(upto(9)), rt, T0, &ports);
  EXPECT_EQ(r->value("x", "bear"), Value(false));  // the first evaluation only seeds
  EXPECT_TRUE(rt.state["x"]["sig"]["seen"].contains("B1:2"));
  s.answer->push_back(event(all[6]->ts, all[9]->ts, false, "U3:4"));
  s.answer->push_back(event(all[4]->ts, all[8]->ts, true, "B5:6"));  // confirmed before the last scan
  // Row 9 is the newest, so U3:4 confirms exactly now and rings. B5:6 has an unseen key too, but
  // its confirmation on row 8 was already covered by the first scan.
  r = evaluate(one("signals"), ctx_of(upto(10)), rt, T0 + 1000, &ports);
  EXPECT_EQ(r->value("x", "bull"), Value(true));
  EXPECT_EQ(r->value("x", "bear"), Value(false));
  // The same three events come back on a new bar and stay silent, because a new bar alone does not
  // make a known event new.
  r = evaluate(one("signals"), ctx_of(upto(11)), rt, T0 + 2000, &ports);
  EXPECT_EQ(r->value("x", "bull"), Value(false));
  // A scan that cannot run: unknown, not false.
  *s.answer = nullptr;
  r = evaluate(one("signals"), ctx_of(upto(12)), rt, T0 + 3000, &ports);
  EXPECT_TRUE(is_null(r->value("x", "bull")));
  // The scan time moves on to row 11 even though the scan gave no events.
  EXPECT_EQ(rt.state["x"]["sig"]["lastScanTs"], all[11]->ts);
}

TEST(ChartNodes, SignalsWithoutTheMemoryUseTheWatermark) {
  // The capture has to exist before the bind, since the bind itself writes the log line being
  // checked.
  LogCapture log;
  _bind_note_signals([]() -> NoteSignalsFn { throw std::runtime_error("no memory module"); });
  EXPECT_NE(log.text().find("error builder signal memory is not available (runtime_error: no memory module)"),
            std::string::npos)
      << log.text();
  Script s;
  Ports ports{{"signals", s.fn()}};
  const auto all = flat_rows(11);
  auto upto = [&](size_t n) { return std::vector<RowPtr>(all.begin(), all.begin() + static_cast<long>(n)); };
  Runtime rt;
  *s.answer = J({event(all[3]->ts, all[6]->ts, true, "B1:2")});
  ResultPtr r = evaluate(one("signals"), ctx_of(upto(9)), rt, T0, &ports);
  EXPECT_EQ(r->value("x", "bear"), Value(false));
  // Which state key exists shows the path taken: "wm" for the watermark, "sig" for the memory.
  EXPECT_FALSE(rt.state["x"].contains("sig"));
  EXPECT_TRUE(rt.state["x"].contains("wm"));
  // Confirmed at the time of row 10, later than all that was there at the first scan, so the
  // watermark lets it through.
  s.answer->push_back(event(all[7]->ts, all[10]->ts, true, "B3:4"));
  r = evaluate(one("signals"), ctx_of(upto(10)), rt, T0 + 1000, &ports);
  EXPECT_EQ(r->value("x", "bear"), Value(true));
  // The binding is shared by the whole process. Left unbound, later tests with a signals node
  // would run on the watermark instead of the memory.
  _bind_note_signals(default_note_signals);
  EXPECT_TRUE(static_cast<bool>(_note_signals()));
}

TEST(ChartNodes, PulseAnswers) {
  Script s;
  Ports ports{{"pulse", s.fn()}};
  auto dom = std::make_shared<const json>(json{{"cols", json::array()}});
  auto eval = [&](json answer, JsonPtr d, json params = json::object()) {
    *s.answer = std::move(answer);
    Runtime rt;
    return evaluate(one("pulse", std::move(params)), ctx_of(flat_rows(2), d), rt, T0, &ports);
  };
  // No hot field in the answer, so the node derives it from the size of the value regardless of
  // sign: -72 counts as 72 against the default threshold.
  ResultPtr r = eval(json{{"value", -72.0}}, dom);
  EXPECT_EQ(r->value("x", "value"), Value(-72.0));
  EXPECT_EQ(r->value("x", "hot"), Value(true));
  // An explicit hot from the port wins over the derived one, which would be true for the same
  // value.
  r = eval(json{{"value", -72.0}, {"hot", false}}, dom);
  EXPECT_EQ(r->value("x", "hot"), Value(false));
  r = eval(json{{"value", 50.0}}, dom, {{"threshold", 40}});
  EXPECT_EQ(r->value("x", "hot"), Value(true));
  // Without a value there is nothing to be hot about, so even an explicit true is turned into
  // unknown.
  r = eval(json{{"value", nullptr}, {"hot", true}}, dom);
  EXPECT_TRUE(is_null(r->value("x", "hot")));
  // The script would answer 1.0, but without a heatmap the value stays unknown.
  r = eval(json{{"value", 1.0}}, nullptr);
  EXPECT_TRUE(noted(r, "Morvane AI Tracker (x): no heatmap history for this market"));
  EXPECT_TRUE(is_null(r->value("x", "value")));
}

// The station hands the heatmap only as a typed payload: the node and the contract
// gate read it first and answer as over the heatmap's JSON form.
TEST(ChartNodes, PulseAndTheContractGateReadTheTypedHeatmap) {
  std::vector<PortArg> seen;
  Ports ports{{"pulse", [&](const PortCall& c) {
                 seen.push_back(c.args.at(0));
                 return builder::port_json(json{{"value", 75.0}});
               }}};
  auto typed = std::make_shared<builder::DomPayload>();
  typed->tick = 0.25;
  typed->cols.resize(3);
  // The payload is added to a copy of the built context, and its dom stays unset, so the typed
  // form is the only heatmap available here.
  auto c = std::make_shared<EvalContext>(*CtxBuilder("NQ").tick(0.25).bars("1m", flat_rows(2)).build());
  c->payloads["dom"] = typed;
  Runtime rt;
  ResultPtr r = evaluate(one("pulse"), CtxBuilder::view_of(c), rt, T0, &ports);
  EXPECT_EQ(r->value("x", "value"), Value(75.0));
  ASSERT_EQ(seen.size(), 1u);
  // Comparing addresses proves that the port receives the same object, not a copy or a converted
  // form.
  EXPECT_EQ(seen[0].payload(), typed.get()) << "the port gets the typed heatmap itself";
  Runtime rt2;
  r = evaluate(one("pulse"), ctx_of(flat_rows(2), std::make_shared<const json>(json{{"cols", json::array({1, 2})}})), rt2, T0,
               &ports);
  EXPECT_EQ(r->value("x", "value"), Value(75.0));

  // The contract gate: a typed heatmap or book carries market data like its JSON form.
  auto bare = std::make_shared<EvalContext>(*CtxBuilder("NQ").build());
  EXPECT_FALSE(_ctx_carries_market(CtxBuilder::view_of(bare)));
  // Each case starts from its own copy of the bare context, so one part alone has to satisfy the
  // gate.
  auto d = std::make_shared<EvalContext>(*bare);
  d->payloads["dom"] = typed;
  EXPECT_TRUE(_ctx_carries_market(CtxBuilder::view_of(d)));
  auto book = std::make_shared<builder::LiveBook>();
  book->bids = {{100.0, 5.0}};
  auto b = std::make_shared<EvalContext>(*bare);
  b->payloads["book"] = book;
  EXPECT_TRUE(_ctx_carries_market(CtxBuilder::view_of(b)));
  EXPECT_TRUE(_ctx_carries_market(CtxBuilder("NQ").part("dom", json{{"cols", json::array({1})}}).view()));
}

// ---------------------------------------------------------------------------
// A whole market second by second

struct Counted {
  // Wraps each port of a table with a call counter. The wrappers keep pointers into calls, so the
  // object has to stay where it was built and outlive the table's use.
  std::map<std::string, int> calls;
  Ports table;
  explicit Counted(const Ports& base) {
    for (const auto& [k, fn] : base) {
      // Indexing creates the entry at zero, and std::map does not move its nodes on later inserts,
      // so the pointer stays valid as the loop goes on.
      auto* n = &calls[k];
      table[k] = [fn = fn, n](const PortCall& c) {
        ++*n;
        return fn(c);
      };
    }
  }
  // Sums the ports that should run once per closed bar. The pulse is left out because it runs on
  // each tick.
  int total_bar_ports() const {
    int t = 0;
    for (const char* k : {"playbook", "swing", "fast", "signals"}) t += calls.count(k) ? calls.at(k) : 0;
    return t;
  }
};

// 6000 quiet one-minute rows whose last 15 rows are the start of a CVD divergence;
// row 6000 completes it and is an order-flow long.
std::vector<RowPtr> market_rows() {
  // 5985 flat rows plus the 16 below make 6001, so the index i = 15 lands on row 6000.
  std::vector<RowPtr> rows = flat_rows(5985);
  // The high peaks at 105 for i = 5 and again at 106 for i = 12, while cd at those rows falls from
  // 1000 to 900. Higher price on lower cd is the bearish divergence the signals node must report.
  const double highs[16] = {100.0, 100.5, 101.0, 101.5, 102.0, 105.0, 104.0, 103.5,
                            103.0, 103.25, 104.0, 105.25, 106.0, 105.5, 105.0, 105.75};
  const double cds[16] = {500, 520, 560, 600, 700, 1000, 980, 950, 900, 870, 860, 880, 900, 890, 880, 870};
  for (int i = 0; i < 16; ++i) {
    // Starts from a copy of the previous row so the fields not set below, such as volume, carry
    // over. The time comes from the current row count, which keeps the one-minute spacing across
    // the join.
    auto r = std::make_shared<BarRow>(*rows.back());
    r->ts = T0 + static_cast<int64_t>(rows.size()) * M1;
    r->ets = r->ts + M1;
    r->h = highs[i];
    r->l = 99.0 + 0.25 * i;
    r->o = r->l + 0.25;
    r->c = r->h - 0.25;
    r->cd = cds[i];
    if (i == 15) r->o = 103.0, r->c = 105.5;
    rows.push_back(r);
  }
  return rows;
}

// Builds 7200 columns 500 ms apart, one hour in all, oldest first and ending at newest. The price
// steps through five levels from 100 to 101, holding each for 40 columns or 20 seconds.
JsonPtr heatmap(int64_t newest) {
  json cols = json::array();
  for (int k = 7199; k >= 0; --k) {
    const int64_t ts = newest - k * 500;
    const double px = 100 + 0.25 * ((k / 40) % 5);
    cols.push_back(json::array({ts, px - 0.25, px, 6, 4, 1, 0, 0, 0, json::array(), json::array(), 10 * px, px, 10}));
  }
  return std::make_shared<const json>(json{{"cols", std::move(cols)}, {"colMs", 500}});
}

// The nodes are not linked, so each is evaluated on its own. Five playbooks differ only in their
// engine, which makes them five distinct port calls.
json market_strategy() {
  json nodes = json::array();
  for (const char* e : {"valueArea", "entryZones", "orderflowTricks", "effortModel", "initialBalance"})
    nodes.push_back(node(std::string("pb_") + e, "playbook", {{"engine", e}}));
  nodes.push_back(node("sw", "swing"));
  nodes.push_back(node("fc", "fastcandle"));
  nodes.push_back(node("sg", "signals"));
  nodes.push_back(node("pu", "pulse"));
  return strategy("Market", std::move(nodes), json::array(), "NQ", "1m");
}

TEST(ChartNodes, WholeMarketSecondBySecond) {
  Counted ports(builder_service::default_ports());
  const auto all = market_rows();
  ASSERT_EQ(all.size(), 6001u);
  const std::vector<RowPtr> before(all.begin(), all.end() - 1);
  const json doc = market_strategy();
  Runtime a, b;
  int64_t now = all.back()->ts;  // the data clock runs in the forming bar after row 5999
  auto tick = [&](const std::vector<RowPtr>& rows, bool both) {
    // The heatmap is rebuilt to end at the current second, so the pulse has new input on each tick
    // while the bars may stand still.
    const CtxView ctx = ctx_of(rows, heatmap(now));
    // A new memo per tick limits sharing to evaluations within the same second; both runtimes use
    // this one table, so the second finds the answers of the first.
    Ports shared = builder_service::_shared_ports(ports.table, std::make_shared<builder_service::PortMemo>());
    ResultPtr ra = evaluate(doc, ctx, a, now, &shared);
    if (both) evaluate(doc, ctx, b, now, &shared);
    now += 1000;
    return ra;
  };
  // Collects the one-shot outputs, two per playbook and two for the signals node, so a quiet tick
  // can be checked as all false.
  auto events = [](const ResultPtr& r) {
    std::vector<Value> v;
    for (const char* n : {"pb_valueArea", "pb_entryZones", "pb_orderflowTricks", "pb_effortModel",
                          "pb_initialBalance"})
      v.push_back(r->value(n, "long")), v.push_back(r->value(n, "short"));
    v.push_back(r->value("sg", "bull"));
    v.push_back(r->value("sg", "bear"));
    return v;
  };
  // First tick, two strategies: each distinct call once.
  ResultPtr r = tick(before, true);
  for (const auto& v : events(r)) EXPECT_EQ(v, Value(false));
  EXPECT_EQ(ports.calls["playbook"], 5);  // one per engine
  EXPECT_EQ(ports.calls["swing"], 1);
  EXPECT_EQ(ports.calls["fast"], 1);
  EXPECT_EQ(ports.calls["signals"], 1);
  EXPECT_EQ(ports.calls["pulse"], 1);
  EXPECT_FALSE(is_null(r->value("sw", "direction")));
  EXPECT_FALSE(is_null(r->value("pu", "value"))) << r->to_json().dump();
  EXPECT_EQ(r->value("pb_valueArea", "lastSide"), Value(std::string("none")));
  // Seconds inside the forming bar: only the pulse runs.
  for (int s = 0; s < 5; ++s) {
    r = tick(before, false);
    for (const auto& v : events(r)) EXPECT_EQ(v, Value(false));
  }
  // Still the eight calls of the first tick: five playbooks, swing, fast and signals.
  EXPECT_EQ(ports.total_bar_ports(), 8);
  // One from the first tick plus five from the seconds since.
  EXPECT_EQ(ports.calls["pulse"], 6);
  // The bar closes: the order-flow long and the bearish divergence ring once.
  r = tick(all, true);
  EXPECT_EQ(ports.total_bar_ports(), 16);
  EXPECT_EQ(r->value("pb_orderflowTricks", "long"), Value(true));
  EXPECT_EQ(r->value("pb_orderflowTricks", "barsAgo"), Value(0.0));
  EXPECT_EQ(r->value("sg", "bear"), Value(true));
  EXPECT_EQ(r->value("sg", "bull"), Value(false));
  EXPECT_EQ(r->value("pb_valueArea", "long"), Value(false));
  for (int s = 0; s < 3; ++s) {
    r = tick(all, false);
    for (const auto& v : events(r)) EXPECT_EQ(v, Value(false));
  }
  EXPECT_EQ(ports.total_bar_ports(), 16);
  // Six so far, one for the closing tick shared by both strategies and three for the seconds after
  // it.
  EXPECT_EQ(ports.calls["pulse"], 10);
}

}  // namespace
}  // namespace qzv::builder
