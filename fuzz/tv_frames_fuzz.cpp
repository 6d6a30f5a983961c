// The chart-data feed's frames: each line of the input is one websocket message
// of the candle client's connection. Frames are taken as the receive loop takes
// them, every payload is read by both readers of a series update (the one without
// a document and the one over the parsed message), and the candles are built from
// what arrived. The two readers agree row for row; the candles have equal-length
// columns in strictly ascending whole-second time; no price kept is infinite (a
// null or non-number entry is the only gap, not-a-number).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/tvdata.hpp"
#include "fuzz/fuzz_check.hpp"
#include "platform/json_out.hpp"

using namespace qzv;

namespace {

constexpr size_t MAX_MESSAGES = 64;

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tvdata::FrameReader reader;
  std::vector<tvdata::Row> rows;
  bool refused = false;
  fuzz::each_line(std::string_view(reinterpret_cast<const char*>(data), size), MAX_MESSAGES, [&](std::string_view msg) {
    if (refused) return;
    std::vector<std::string> payloads, beats;
    try {
      reader.feed(msg, payloads, beats);
    } catch (const tvdata::TradingViewError&) {
      refused = true;  // a frame that cannot fit: the documented refusal
      return;
    }
    for (const auto& p : payloads) {
      std::string kind;
      std::vector<tvdata::Row> fast, slow;
      const bool is_json = tvdata::read_payload(p, kind, fast);
      // Strict JSON, as the receive loop reads an error message's parameters.
      const json doc = json_out::parse_or_discarded(p, false);
      QZV_FUZZ_CHECK(is_json == !doc.is_discarded(), "the readers disagree on whether a payload is JSON");
      if (doc.is_discarded()) continue;
      if (doc.is_object() && doc.contains("m") && doc["m"].is_string()) {
        const std::string m = doc["m"].get<std::string>();
        QZV_FUZZ_CHECK(kind == m, "kind '" + kind + "' for a message of '" + m + "'");
        if (m == "timescale_update" || m == "du") tvdata::parse_series_update(doc, slow);
      }
      QZV_FUZZ_CHECK(fast.size() == slow.size(), "the readers found " + std::to_string(fast.size()) + " and " +
                                                     std::to_string(slow.size()) + " rows");
      for (size_t i = 0; i < fast.size(); ++i) {
        QZV_FUZZ_CHECK(same(fast[i].t, slow[i].t), "the readers disagree on a row's time");
        for (int k = 0; k < 5; ++k) QZV_FUZZ_CHECK(same(fast[i].v[k], slow[i].v[k]), "the readers disagree on a row");
      }
      rows.insert(rows.end(), fast.begin(), fast.end());
    }
  });
  const tvdata::Candles c = tvdata::build_candles("CME_MINI:NQ1!", "1m", rows);
  const size_t n = c.ts.size();
  QZV_FUZZ_CHECK(c.open.size() == n && c.high.size() == n && c.low.size() == n && c.close.size() == n &&
                     c.volume.size() == n,
                 "candle columns of different lengths");
  for (size_t i = 0; i < n; ++i) {
    if (i) QZV_FUZZ_CHECK(c.ts[i - 1] < c.ts[i], "candle times out of order or repeated");
    for (double v : {c.open[i], c.high[i], c.low[i], c.close[i], c.volume[i]})
      QZV_FUZZ_CHECK(!std::isinf(v), "an infinite value was kept");
  }
  return 0;
}
