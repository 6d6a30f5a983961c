/*
 * Builds a one-node strategy whose inputs come from scripted sources, evaluates it against a
 * hand-made market context and returns chosen outputs as text. A test fills the script through
 * flag and num, then calls at with a context; out and noted read the result of that call. The
 * document and runtime stay in the rig, so several at calls can follow one node through time.
 */
#pragma once
// Shared pieces of the order-book family's tests: a rig that evaluates one node "x"
// fed by scripted sources, a market context and a tape made of prints.
#include <gtest/gtest.h>


#include "builder/engine/builder.hpp"
#include "builder/families/builder_book.hpp"
#include "builder/families/builder_book_util.hpp"
#include "builder/engine/builder_testfam.hpp"
#include "testing/builder_ctx.hpp"

namespace qzv::builder_book::testrig {

using namespace builder::testfam;
using builder::ContextPtr;
using builder::EvalContext;
using builder::Runtime;
using qzv::testing::CtxBuilder;

constexpr int64_t T0 = 1767618000000;

// One node "x" under test, fed by scripted sources named after the inputs they feed.
struct Rig {
  // Shared with the scripted family inside the engine, and declared before eng because that
  // member's initializer reads it.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::unique_ptr<builder::Engine> eng = builder::build_engine({scripted_family(script), book_family()});
  builder::Ports ports{{"bookx", builder_ports4::book_port}};
  json doc;
  Runtime rt;
  builder::ResultPtr last;

  Rig(const std::string& type, json params, const std::vector<std::string>& bools = {},
      const std::vector<std::string>& nums = {}, const std::string& tf = "1m") {
    json nodes = J({node("x", type, std::move(params))});
    json links = json::array();
    feed_flags(nodes, links, bools);
    feed_numbers(nodes, links, nums);
    doc = strategy("B", nodes, links, "NQ", tf);
  }
  void flag(const std::string& in, int64_t t, std::optional<bool> v) { script->flag["in_" + in][t] = v; }
  void num(const std::string& in, int64_t t, std::optional<double> v) { script->num["in_" + in][t] = v; }
  std::string at(const ContextPtr& ctx, const std::vector<std::string>& outs) {
    // A context without a data time is evaluated at time 0.
    const int64_t now = static_cast<int64_t>(ctx->dataNow.value_or(0));
    last = builder::evaluate(doc, CtxBuilder::view_of(ctx), rt, now, &ports, eng.get());
    return out(outs);
  }
  // Outputs of the last evaluation.
  std::string out(const std::vector<std::string>& outs) const { return outs_text(*last, "x", outs); }
  // Dereferences last, so at must have run first.
  bool noted(const std::string& text) const { return noted_in(*last, text); }
};

inline CtxBuilder market(int64_t now) {
  CtxBuilder c("NQ");
  c.tick(0.25).decimals(2).data_now(now);
  return c;
}

// A levels key already present in extra is overwritten by the rows.
inline json profile_rows(const std::vector<std::array<int64_t, 3>>& rows, json extra = json::object()) {
  json lv = json::array();
  for (const auto& r : rows) lv.push_back(json::array({r[0], r[1], r[2]}));
  extra["levels"] = lv;
  return extra;
}

struct Print {
  int64_t ts;
  double px;
  int64_t q;
  int side;
};

inline std::shared_ptr<TapeSlice> tape_of(const std::vector<Print>& prints, int64_t from, int64_t gen = 1) {
  auto t = std::make_shared<TapeSlice>();
  for (const auto& p : prints) {
    t->ts.push_back(p.ts);
    t->px.push_back(p.px);
    t->qty.push_back(p.q);
    t->side.push_back(p.side);
  }
  t->from = from;
  t->cover = from;
  t->gen = gen;
  // An empty tape ends where it starts; otherwise the last print given sets the end, so prints
  // must be listed in time order.
  t->to = prints.empty() ? from : prints.back().ts;
  return t;
}

}  // namespace qzv::builder_book::testrig
