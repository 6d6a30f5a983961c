#pragma once
// Cboe answers built as bytes for the option tests and the benchmark: compact
// objects of the fields the chain reader looks at.
#include <string>
#include <utility>
#include <vector>

#include "platform/pyfmt.hpp"

namespace qzv::options_flow::fixtures {

struct Opt {
  std::string symbol;
  double oi = 0;
  double iv = 0;
  double volume = 0;
  double bid = 0;
  double ask = 0;
  double last = 0;
  std::string last_time;  // empty: null
  double delta = 0.5;
};

// A contract with only open interest and volatility: no volume, quote or last trade.
inline Opt opt(std::string symbol, double oi, double iv) {
  Opt o;
  o.symbol = std::move(symbol);
  o.oi = oi;
  o.iv = iv;
  return o;
}

inline std::string option_json(const Opt& o) {
  auto n = [](double v) { return pyfmt::float_repr(v); };
  std::string s = "{\"option\":\"" + o.symbol + "\",\"bid\":" + n(o.bid) + ",\"ask\":" + n(o.ask) +
                  ",\"iv\":" + n(o.iv) + ",\"open_interest\":" + n(o.oi) + ",\"volume\":" + n(o.volume) +
                  ",\"delta\":" + n(o.delta) + ",\"last_trade_price\":" + n(o.last) + ",\"last_trade_time\":";
  s += o.last_time.empty() ? "null" : "\"" + o.last_time + "\"";
  s += "}";
  return s;
}

// The whole answer; `items` are option objects already written as JSON.
inline std::string answer_of(const std::vector<std::string>& items,
                             const std::string& timestamp = "2026-03-02 15:15:02",
                             const std::string& last_trade_time = "2026-03-02T10:00:00",
                             const std::string& price = "5000.0", const std::string& symbol = "_SPX") {
  std::string s = "{\"timestamp\":\"" + timestamp + "\",\"symbol\":\"" + symbol +
                  "\",\"data\":{\"current_price\":" + price;
  if (!last_trade_time.empty()) s += ",\"last_trade_time\":\"" + last_trade_time + "\"";
  s += ",\"options\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ",";
    s += items[i];
  }
  s += "]}}";
  return s;
}

inline std::vector<std::string> objects_of(const std::vector<Opt>& opts) {
  std::vector<std::string> out;
  for (const auto& o : opts) out.push_back(option_json(o));
  return out;
}

// Fixture A: spot 5000 at 10:00 New York on Monday 2026-03-02.
inline std::string fixture_a() {
  const std::vector<Opt> opts = {
      {"SPXW260320C05000000", 1000, 0.15, 0, 0, 0, 0, "", 0.5},
      {"SPXW260320P05000000", 1200, 0.16, 0, 0, 0, 0, "", 0.5},
      {"SPXW260320C05100000", 2000, 0.14, 0, 0, 0, 0, "", 0.5},
      {"SPXW260320P04900000", 1800, 0.18, 0, 0, 0, 0, "", 0.5},
      {"SPXW260320C05200000", 500, 0.13, 0, 0, 0, 0, "", 0.5},
      {"SPXW260320P04800000", 900, 0.20, 0, 0, 0, 0, "", 0.5},
      {"SPXW260320C06000000", 3000, 0.12, 0, 0, 0, 0, "", 0.5},  // outside the strike window
      {"SPX260320P04950000", 700, 0.17, 0, 0, 0, 0, "", 0.5},    // an AM root
      {"260320C05000000", 10, 0.2, 0, 0, 0, 0, "", 0.5},         // 15 characters
      {"SPXW261320C05000000", 10, 0.2, 0, 0, 0, 0, "", 0.5},     // month 13
      {"SPXW260320C05050000", 0, 0.15, 0, 0, 0, 0, "", 0.5},     // no open interest
      {"SPXW260227C05000000", 400, 0.15, 0, 0, 0, 0, "", 0.5},   // expired
  };
  std::vector<std::string> items = objects_of(opts);
  items.push_back("{\"option\":\"SPXW260320C05000000\",\"nest\":{\"a\":1}}");
  return answer_of(items);
}

}  // namespace qzv::options_flow::fixtures
