#pragma once
// Builds frozen evaluation contexts for tests of the strategy engine, its families
// and the builder service: the shared market parts and the per-strategy view.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "builder/builder_node.hpp"

namespace qzv::testing {

// A closed bar row with measured order flow (delta = buy - sell).
builder::BarRow bar_row(int64_t ts, double o, double h, double l, double c, double v = 100, double buy = 60);

class CtxBuilder {
 public:
  explicit CtxBuilder(std::string root = "NQ");

  CtxBuilder& symbol(std::string s);
  CtxBuilder& tick(std::optional<double> t);
  CtxBuilder& decimals(std::optional<double> d);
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

}  // namespace qzv::testing
