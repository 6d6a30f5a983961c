#include "testing/builder_ctx.hpp"

#include <algorithm>
#include <memory>

namespace qzv::testing {

using builder::BarRow;
using builder::RowPtr;

BarRow bar_row(int64_t ts, double o, double h, double l, double c, double v, double buy) {
  BarRow r;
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

CtxBuilder::CtxBuilder(std::string root) {
  ctx_.root = root;
  ctx_.symbol = root;
}

CtxBuilder& CtxBuilder::symbol(std::string s) {
  ctx_.symbol = std::move(s);
  return *this;
}
CtxBuilder& CtxBuilder::tick(std::optional<double> t) {
  ctx_.tick = t;
  return *this;
}
CtxBuilder& CtxBuilder::decimals(std::optional<double> d) {
  ctx_.decimals = d;
  return *this;
}
CtxBuilder& CtxBuilder::data_now(int64_t ms) {
  ctx_.dataNow = static_cast<double>(ms);
  return *this;
}
CtxBuilder& CtxBuilder::simulated(bool on) {
  ctx_.simulated = on;
  return *this;
}
CtxBuilder& CtxBuilder::note(std::string n) {
  ctx_.notes.push_back(std::move(n));
  return *this;
}
CtxBuilder& CtxBuilder::live(std::optional<double> last, std::optional<double> bid, std::optional<double> ask) {
  auto j = [](const std::optional<double>& x) { return x ? json(*x) : json(nullptr); };
  ctx_.live = std::make_shared<const json>(json{{"last", j(last)}, {"bid", j(bid)}, {"ask", j(ask)}, {"fresh", true}});
  return *this;
}
CtxBuilder& CtxBuilder::rights(json r) {
  ctx_.rights = std::make_shared<const json>(std::move(r));
  return *this;
}
CtxBuilder& CtxBuilder::clock(std::optional<std::pair<int, int>> ct, std::optional<std::pair<int, int>> berlin) {
  json tz = json::object();
  if (ct) tz["ct"] = json{{"wd", ct->first}, {"min", ct->second}};
  if (berlin) tz["berlin"] = json{{"wd", berlin->first}, {"min", berlin->second}};
  ctx_.tz = std::make_shared<const json>(std::move(tz));
  return *this;
}
CtxBuilder& CtxBuilder::part(const std::string& key, json value) {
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
  else ctx_.extra[key] = p;
  return *this;
}
CtxBuilder& CtxBuilder::bars(const std::string& tf, std::vector<RowPtr> rows, RowPtr live_bar, const std::string& kind) {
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
CtxBuilder& CtxBuilder::bars(const std::string& tf, const std::vector<BarRow>& rows, std::optional<BarRow> live_bar) {
  std::vector<RowPtr> shared;
  for (const auto& r : rows) shared.push_back(std::make_shared<const BarRow>(r));
  return bars(tf, std::move(shared), live_bar ? std::make_shared<const BarRow>(*live_bar) : nullptr);
}

builder::ContextPtr CtxBuilder::build() const {
  auto c = std::make_shared<builder::EvalContext>(ctx_);
  if (!bars_.empty()) c->bars = std::make_shared<const builder::BarsMap>(bars_);
  return c;
}

builder::CtxView CtxBuilder::view() const { return view_of(build()); }

builder::CtxView CtxBuilder::view_of(builder::ContextPtr ctx) {
  builder::CtxView v;
  v.base = std::move(ctx);
  return v;
}

}  // namespace qzv::testing
