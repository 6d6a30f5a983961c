#pragma once
// Header only, so that a test or benchmark of the engine links nothing but the engine.
// Builds frozen evaluation contexts for tests of the strategy engine, its families
// and the builder service: the shared market parts and the per-strategy view.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "builder/engine/builder_node.hpp"

namespace qzv::testing {

// A closed bar row with measured order flow (delta = buy - sell).
inline builder::BarRow bar_row(int64_t ts, double o, double h, double l, double c, double v = 100, double buy = 60);

class CtxBuilder {
 public:
  explicit CtxBuilder(std::string root = "NQ");

  CtxBuilder& symbol(std::string s);
  CtxBuilder& tick(std::optional<double> t);
  CtxBuilder& decimals(std::optional<double> d);
  CtxBuilder& point_value(std::optional<double> v);
  CtxBuilder& data_now(int64_t ms);
  CtxBuilder& simulated(bool on = true);
  CtxBuilder& note(std::string n);
  // {last, bid, ask, fresh}; fresh true.
  CtxBuilder& live(std::optional<double> last, std::optional<double> bid = std::nullopt,
                   std::optional<double> ask = std::nullopt);
  CtxBuilder& rights(json r);
  // The exchange (ct) and Berlin clocks: weekday Monday 0, minute of the day.
  CtxBuilder& clock(std::optional<std::pair<int, int>> ct, std::optional<std::pair<int, int>> berlin = std::nullopt);
  // Any JSON part by its context key (levels, book, dom, profile, a family key, ...).
  CtxBuilder& part(const std::string& key, json value);
  // A typed payload for the ports (the tape slice, ...) by its context key.
  CtxBuilder& payload(const std::string& key, builder::PayloadPtr p);
  // A bars entry: the rows oldest first (shared as given), the forming bar or none.
  CtxBuilder& bars(const std::string& tf, std::vector<builder::RowPtr> rows, builder::RowPtr live_bar = nullptr,
                   const std::string& kind = "time");
  CtxBuilder& bars(const std::string& tf, const std::vector<builder::BarRow>& rows,
                   std::optional<builder::BarRow> live_bar = std::nullopt);

  builder::ContextPtr build() const;
  // The per-strategy view of a new context (or of a given shared one).
  builder::CtxView view() const;
  static builder::CtxView view_of(builder::ContextPtr ctx);

 private:
  builder::EvalContext ctx_;
  builder::BarsMap bars_;
};

// ---------------------------------------------------------------------------


inline builder::BarRow bar_row(int64_t ts, double o, double h, double l, double c, double v, double buy) {
  builder::BarRow r;
  r.ts = ts;
  r.ets = ts + 1;
  r.o = o;
  r.h = h;
  r.l = l;
  r.c = c;
  r.v = v;
  r.bv = buy;
  r.sv = v - buy;
  r.d = buy - (v - buy);
  r.cd = r.d;
  r.maxd = std::max(0.0, *r.d);
  r.mind = std::min(0.0, *r.d);
  r.nt = v / 2;
  r.bnt = r.nt / 2;
  r.snt = r.nt / 2;
  r.dh = r.maxd;
  r.dl = r.mind;
  r.vwap = (h + l + c) / 3;
  r.vwsd = 0;
  r.vwap2 = r.vwap;
  r.vwsd2 = 0;
  return r;
}

inline CtxBuilder::CtxBuilder(std::string root) {
  ctx_.root = root;
  ctx_.symbol = root;
}

inline CtxBuilder& CtxBuilder::symbol(std::string s) {
  ctx_.symbol = std::move(s);
  return *this;
}
inline CtxBuilder& CtxBuilder::tick(std::optional<double> t) {
  ctx_.tick = t;
  return *this;
}
inline CtxBuilder& CtxBuilder::decimals(std::optional<double> d) {
  ctx_.decimals = d;
  return *this;
}
inline CtxBuilder& CtxBuilder::point_value(std::optional<double> v) {
  ctx_.pointValue = v;
  return *this;
}
inline CtxBuilder& CtxBuilder::data_now(int64_t ms) {
  ctx_.dataNow = static_cast<double>(ms);
  return *this;
}
inline CtxBuilder& CtxBuilder::simulated(bool on) {
  ctx_.simulated = on;
  return *this;
}
inline CtxBuilder& CtxBuilder::note(std::string n) {
  ctx_.notes.push_back(std::move(n));
  return *this;
}
inline CtxBuilder& CtxBuilder::live(std::optional<double> last, std::optional<double> bid, std::optional<double> ask) {
  auto j = [](const std::optional<double>& x) { return x ? json(*x) : json(nullptr); };
  ctx_.live = std::make_shared<const json>(json{{"last", j(last)}, {"bid", j(bid)}, {"ask", j(ask)}, {"fresh", true}});
  return *this;
}
inline CtxBuilder& CtxBuilder::rights(json r) {
  ctx_.rights = std::make_shared<const json>(std::move(r));
  return *this;
}
inline CtxBuilder& CtxBuilder::clock(std::optional<std::pair<int, int>> ct, std::optional<std::pair<int, int>> berlin) {
  json tz = json::object();
  if (ct) tz["ct"] = json{{"wd", ct->first}, {"min", ct->second}};
  if (berlin) tz["berlin"] = json{{"wd", berlin->first}, {"min", berlin->second}};
  ctx_.tz = std::make_shared<const json>(std::move(tz));
  return *this;
}
inline CtxBuilder& CtxBuilder::part(const std::string& key, json value) {
  auto p = std::make_shared<const json>(std::move(value));
  if (key == "levels") ctx_.levels = p;
  else if (key == "book") ctx_.book = p;
  else if (key == "dom") ctx_.dom = p;
  else if (key == "profile") ctx_.profile = p;
  else if (key == "big") ctx_.big = p;
  else if (key == "bigMax") ctx_.bigMax = p;
  else if (key == "speed") ctx_.speed = p;
  else if (key == "forecast") ctx_.forecast = p;
  else if (key == "tape") ctx_.tape = p;
  else if (key == "meta") ctx_.meta = p;
  else if (key == "analytics") ctx_.analytics = p;
  else if (key == "gex") ctx_.gex = p;
  else if (key == "news") ctx_.news = p;
  else if (key == "live") ctx_.live = p;
  else if (key == "tz") ctx_.tz = p;
  else if (key == "rights") ctx_.rights = p;
  else if (key == "aiPacket") ctx_.aiPacket = p;
  else if (key == "bigThreshold") ctx_.bigThreshold = p;
  else ctx_.extra[key] = p;
  return *this;
}
inline CtxBuilder& CtxBuilder::payload(const std::string& key, builder::PayloadPtr p) {
  ctx_.payloads[key] = std::move(p);
  return *this;
}
inline CtxBuilder& CtxBuilder::bars(const std::string& tf, std::vector<builder::RowPtr> rows, builder::RowPtr live_bar, const std::string& kind) {
  auto e = std::make_shared<builder::BarsEntry>();
  e->tf = tf;
  e->kind = kind;
  e->tick = ctx_.tick.value_or(0);
  if (!rows.empty()) e->lastClosedTs = rows.back()->ts;
  e->rows = std::move(rows);
  e->liveBar = std::move(live_bar);
  bars_[tf] = std::move(e);
  return *this;
}
inline CtxBuilder& CtxBuilder::bars(const std::string& tf, const std::vector<builder::BarRow>& rows, std::optional<builder::BarRow> live_bar) {
  std::vector<builder::RowPtr> shared;
  for (const auto& r : rows) shared.push_back(std::make_shared<const builder::BarRow>(r));
  return bars(tf, std::move(shared), live_bar ? std::make_shared<const builder::BarRow>(*live_bar) : nullptr);
}

inline builder::ContextPtr CtxBuilder::build() const {
  auto c = std::make_shared<builder::EvalContext>(ctx_);
  if (!bars_.empty()) c->bars = std::make_shared<const builder::BarsMap>(bars_);
  return c;
}

inline builder::CtxView CtxBuilder::view() const { return view_of(build()); }

inline builder::CtxView CtxBuilder::view_of(builder::ContextPtr ctx) {
  builder::CtxView v;
  v.base = std::move(ctx);
  return v;
}

}  // namespace qzv::testing
