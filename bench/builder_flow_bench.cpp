// The paper companion and the risk gate: a companion run with a standing position over a
// 3600-second tape after one second of new prints, and a risk gate over a book of 300
// trades. Each calls the node function directly, as the engine does once per evaluation.
// Target on one core: under 20 microseconds and under 50 microseconds.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "builder/engine/builder.hpp"
#include "builder/families/builder_flow.hpp"
#include "testing/builder_ctx.hpp"

namespace {

using qzv::json;
using namespace qzv::builder;
using namespace qzv::builder_flow;

constexpr int64_t T0 = 1797436800000;  // Wednesday 10:00 exchange time
// One hour after T0, so 11:00 on the same Wednesday. The tape fills the span between the two, and
// both the context and the node's Ev take NOW as their current time.
constexpr int64_t NOW = T0 + 3600 * 1000;

json strategy_of(const std::string& type, json params) {
  json n = {{"id", "x"}, {"type", type}, {"x", 0}, {"y", 0}, {"params", std::move(params)}};
  return json{{"name", "B"}, {"root", "ES"}, {"tf", "5m"}, {"nodes", json::array({n})}, {"links", json::array()}};
}

// Holds what a node function needs when it is called without the engine: a plan of one node, a
// runtime, a context and the paper books. ev points at the frame's own rt and view, so a Frame
// must stay where it was built; a copy would still point into the first one.
struct Frame {
  json doc;
  Runtime rt;
  PlanPtr plan;
  CtxView view;
  std::shared_ptr<PaperBooks> books = std::make_shared<PaperBooks>();
  Ev ev;
  Inputs in;

  Frame(const std::string& type, json params, json tape) {
    doc = strategy_of(type, std::move(params));
    plan = _plan_for(rt, doc);
    qzv::testing::CtxBuilder cb("ES");
    cb.tick(0.25).decimals(2).data_now(NOW);
    // A null tape adds no tape part to the context at all, which is how the risk gate runs.
    if (!tape.is_null()) cb.part("tape", std::move(tape));
    view = cb.view();
    view.paper = std::make_shared<PaperView>(books->view("B"));
    ev.plan = plan.get();
    ev.rt = &rt;
    ev.ctx = &view;
    ev.now = NOW;
    ev.data_now = NOW;
    ev.root = "ES";
    ev.tick = 0.25;
    ev.decimals = 2;
    in.node = plan->node("x");
    // The strategy has no links, so every slot keeps its default value; the resize gives the node
    // one slot per input to index.
    in.vals.resize(in.node->in.size());
  }
  json& book(const std::string& name) { return books->_book(book_key("B", name), NOW); }
};

void BM_CompanionStandingPosition(benchmark::State& state) {
  // Ten prints a second for an hour, wandering around 5000.
  json ts = json::array(), px = json::array();
  // 7 and 40 share no factor, so each run of 40 prints visits every quarter step once, from
  // 5000.00 to 5009.75. The last print falls at T0 + 3599900, 100 ms before NOW.
  for (int i = 0; i < 36000; ++i) {
    ts.push_back(T0 + i * 100);
    px.push_back(5000.0 + ((i * 7) % 40) * 0.25);
  }
  Frame f("papertrade", json{{"msgGapSec", 10}},
          json{{"ts", ts}, {"px", px}, {"from", T0}, {"cover", T0}});
  // Held to the end because references into the book live across the loop. The mutex is recursive,
  // so locking it again on this thread cannot deadlock.
  std::lock_guard<std::recursive_mutex> g(f.books->lock);
  const PNode& node = *f.in.node;
  f.ev.state(node)["seeded"] = true;
  // The stop at 4980 lies 20 points below the lowest print and t1 at 5050 lies 40.25 above the
  // highest, so the tape reaches neither. The parts 1 + 1 + 0 add up to the size of 2, and rem is
  // still the full 2.0.
  json pos = {{"state", "open"}, {"side", "long"}, {"mode", "market"}, {"root", "ES"}, {"symbol", nullptr},
              {"contractMode", "auto"}, {"contract", "ES"}, {"pv", 50}, {"size", 2}, {"tick", 0.25},
              {"fill", 5004.0}, {"fillTs", T0}, {"stop", 4980.0}, {"stop0", 4980.0}, {"t1", 5050.0},
              {"t2", nullptr}, {"t3", nullptr}, {"parts", json::array({1, 1, 0})}, {"rem", 2.0},
              {"closed", json::array()}, {"riskPct", 0.5}, {"half", false}, {"t1Hit", false}, {"t2Hit", false},
              {"beDone", false}, {"lastTs", NOW - 1000}, {"lastPx", 5004.0}, {"best", 5004.0}, {"exitArm", true}};
  json& book = f.book("");
  book["positions"]["B:x"] = pos;
  // The loop writes through this reference, so the entry must stay in the book while it runs.
  json& stored = book["positions"]["B:x"];
  for (auto _ : state) {
    stored["lastTs"] = NOW - 1000;  // one second of new prints at every run
    benchmark::DoNotOptimize(_n_papertrade(f.ev, node, f.in));
    // ev is reused by every run, so notes left in it would pile up and be counted in later
    // timings.
    f.ev.notes.clear();
  }
  if (!book["positions"].contains("B:x")) state.SkipWithError("the position did not stand");
}
BENCHMARK(BM_CompanionStandingPosition);

void BM_RiskGate300Trades(benchmark::State& state) {
  Frame f("riskgate", json{{"book", "main"}, {"dayLoss", 2}, {"weekLoss", 5}, {"streakN", 3}, {"streakPause", 30},
                          {"maxTrades", 50}, {"pauseAfter", 1}, {"maxOpen", 2}},
          nullptr);
  std::lock_guard<std::recursive_mutex> g(f.books->lock);
  f.books->_book(book_key("B", "main"), NOW, "main");
  json& book = f.book("main");
  book["account"] = 50000;
  json trades = json::array();
  // Exits are 10 minutes apart: i = 0 lies 3000 minutes back, on Monday at 09:00, and i = 299 lies
  // 10 minutes back, so all fall in one week. Every third trade is a stop, giving 100 losses and
  // 200 wins, and no two losses follow each other, which keeps the losing run below streakN.
  for (int i = 0; i < 300; ++i) {
    const int64_t exit = NOW - (300 - i) * 600000;
    trades.push_back(json{{"owner", "B:y"}, {"root", "ES"}, {"fillTs", exit - 60000}, {"exitTs", exit},
                          {"reason", i % 3 ? "target" : "stop"}, {"R", i % 3 ? 1.2 : -1.0},
                          {"pct", i % 3 ? 0.6 : -0.5}});
  }
  book["trades"] = trades;
  for (auto _ : state) {
    benchmark::DoNotOptimize(_n_riskgate(f.ev, *f.in.node, f.in));
    f.ev.notes.clear();
  }
}
BENCHMARK(BM_RiskGate300Trades);

}  // namespace
