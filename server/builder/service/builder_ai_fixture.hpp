/*
 * Builds evaluation contexts in layers around one fixed time. golden_ai_packet supplies the source
 * JSON, golden_ctx wraps it in a CtxBuilder with the same quote and bar times, and full_packet
 * refills the JSON's lists up to or past the packet limits. full_ctx joins the two and adds
 * analytics. golden_ctx returns the builder unbuilt, so a caller can still add parts and must call
 * build itself.
 */
#pragma once
// Header only. The evaluation contexts of the Custom AI packet's tests and its
// benchmark: the documented NQ context (two measured 5-minute bars and one
// without order flow) and a full one (40 bars, 25 big trades, 14 news rows and
// analytics once built into a packet).
#include <cstdint>
#include <string>

#include "testing/builder_ctx.hpp"

namespace qzv::testing {

inline constexpr int64_t AI_CTX_NOW = 1772634600000;  // Wednesday 2026-03-04 08:30 CST

inline builder::BarRow ai_flow_row(int64_t ts, int flow) {
  auto r = bar_row(ts, 1, 2, 0.5, 1.5);
  r.flow = flow;
  return r;
}

// Some values exercise the number and price rules: a volume written 800.0, a prevOpen of 0, a vwap
// with seven decimals. The first two bars lie on the day before AI_CTX_NOW, the third starts five
// minutes before it.
inline json golden_ai_packet() {
  return json::parse(R"({
    "instrument": {"root": "NQ", "symbol": "NQ 03-26", "label": "E-mini Nasdaq-100", "tickSize": 0.25,
                   "decimals": 2, "pointValue": 20.0, "exchange": "CME", "rth": ["08:30", "15:00"]},
    "timeframe": "5m",
    "quote": {"last": 21000.25, "bid": 21000.0, "ask": 21000.5, "bidSize": 12, "askSize": 0},
    "bars": [
      {"t": 1772574600000, "o": 20990.0, "h": 20995.5, "l": 20988.25, "c": 20994.0, "v": 1200, "delta": 35,
       "cvd": 1500, "buy": 617.5, "sell": 582.5, "vwap": 20992.123456},
      {"t": 1772574900000, "o": 20994.0, "h": 20996.0, "l": 20993.25, "c": 20995.75, "v": 800.0, "delta": -12,
       "cvd": 1488, "buy": 394, "sell": 406, "vwap": 20993.0},
      {"t": 1772634300000, "o": 20998.5, "h": 21001.0, "l": 20998.0, "c": 21000.25, "v": 950, "delta": 20,
       "cvd": 1508, "buy": 485, "sell": 465, "vwap": 20999.6666666}],
    "sessionProfile": {"poc": 20995.0, "vah": 21001.25, "val": 20989.5, "total": 45000.0,
                       "topLevels": [{"price": 20995.0, "bid": 300, "ask": 420, "total": 720}]},
    "dailyLevels": {"open": 20991.0, "high": 21002.0, "low": 20987.25, "prevOpen": 0, "prevHigh": 21010.5,
                    "prevLow": 20980.0, "prevClose": 20990.75}
  })");
}

inline CtxBuilder golden_ctx(json packet = golden_ai_packet()) {
  CtxBuilder b("NQ");
  b.symbol("NQ 03-26").tick(0.25).decimals(2).point_value(20.0).live(21000.25, 21000.0, 21000.5);
  // The times repeat those of the golden packet's bars. The flow argument is what sets the last
  // row apart as the one without order flow.
  b.bars("5m", {ai_flow_row(1772574600000, 1), ai_flow_row(1772574900000, 1), ai_flow_row(1772634300000, 0)});
  b.part("aiPacket", std::move(packet));
  return b;
}

// A full packet: 40 bars, 25 big trades, 14 news rows and analytics.
inline json full_packet() {
  json pk = golden_ai_packet();
  pk["bars"] = json::array();
  pk["bigTrades"] = json::array();
  pk["news"] = json::array();
  // Five more than MAX_BARS, so the cut to 40 is exercised. The last bar starts five minutes
  // before AI_CTX_NOW.
  for (int i = 0; i < 45; ++i)
    pk["bars"].push_back({{"t", AI_CTX_NOW - (45 - i) * 300000}, {"o", 21000.25 + i}, {"h", 21010.5 + i}, {"l", 20990.75 + i},
                          {"c", 21005.5 + i}, {"v", 1000 + i}, {"delta", i - 20}, {"cvd", 100 * i}, {"buy", 500 + i},
                          {"sell", 480 + i}, {"vwap", 21001.123 + i}});
  // Five more than MAX_BIG, 20 seconds apart, with alternating sides.
  for (int i = 0; i < 30; ++i)
    pk["bigTrades"].push_back({{"ts", AI_CTX_NOW - (30 - i) * 20000}, {"p", 21000.25 + i}, {"q", 30 + i}, {"s", i % 2 ? 1 : -1},
                               {"k", "abs"}});
  // Rows 0 to 5 lie in the past and 6 to 13 ahead, exactly MAX_NEWS_PAST and MAX_NEWS_NEXT. The
  // extra millisecond puts row 6 just after AI_CTX_NOW instead of on it.
  for (int i = 0; i < 14; ++i)
    pk["news"].push_back({{"ts", AI_CTX_NOW + (i - 6) * 1800000 + 1}, {"currency", "USD"}, {"impact", "high"},
                          {"title", "Release number " + std::to_string(i)}, {"forecast", "1.0%"}, {"previous", "0.9%"}});
  pk["minsToNextNews"] = 30;
  return pk;
}

inline builder::ContextPtr full_ctx() {
  auto b = golden_ctx(full_packet());
  b.part("analytics", json{{"ok", true},
                           {"levels", {{"PDH", 21010.0}, {"PDL", 20950.0}, {"ONH", 21020.0}}},
                           {"derived", {{"position", "above PDH"}, {"atr", 180.5}}},
                           {"priceSpaceOk", true},
                           {"asOf", AI_CTX_NOW - 600000}});
  return b.build();
}

}  // namespace qzv::testing
