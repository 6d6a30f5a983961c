#include "testing/day_candles.hpp"

#include <algorithm>

#include "core/sessions.hpp"

namespace qzv::testing {

namespace {

int64_t days_from_civil(int y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

void push(tvdata::Candles& c, int64_t t, double o, double h, double l, double cl, double v) {
  c.ts.push_back(t);
  c.open.push_back(o);
  c.high.push_back(h);
  c.low.push_back(l);
  c.close.push_back(cl);
  c.volume.push_back(v);
}

}  // namespace

DayCandles day_candles(const DayCandlesOptions& opt) {
  DayCandles out;
  out.daily.symbol = out.m15.symbol = out.m5.symbol = "CME_MINI:NQ1!";
  out.daily.interval = "1d";
  out.m15.interval = "15m";
  out.m5.interval = "5m";
  const sessions::Zone& ct = sessions::Zone::fallback();
  const double tk = opt.tick;
  int64_t date = days_from_civil(opt.year, opt.month, opt.day);  // days since 1970
  for (int i = 0; i < opt.days; ++i) {
    while ((date + 3) % 7 >= 5) ++date;  // Monday 0: skip Saturday and Sunday
    // The session opens at 17:00 CT on the evening before (Sunday for a Monday).
    const int64_t eve = date - 1;
    const int64_t open_s = ct.local_to_utc_ms(eve * 86400000 + 17 * 3600000) / 1000;
    double d_o = 0, d_h = -1e300, d_l = 1e300, d_c = 0, d_v = 0;
    for (int k = 0; k < 92; ++k) {
      const int64_t s = open_s + 900 * k;
      if (opt.cutoff_s != 0 && s >= opt.cutoff_s) break;
      const int64_t m = 84000 + 20 * i + ((7 * k + 3 * i) % 23) - 11;
      const double o = (m - 1) * tk, c = (m + 1) * tk, l = (m - 2 - k % 3) * tk, h = (m + 2 + k % 2) * tk;
      const double v = 2520.0 * (1 + (13 * k + i) % 20) * (1 + i % 3);
      if (k == 0) d_o = o;
      d_h = std::max(d_h, h);
      d_l = std::min(d_l, l);
      d_c = c;
      d_v += v;
      if (i >= opt.m15_from) push(out.m15, s, o, h, l, c, v);
      if (i >= opt.five_from) {
        const double lo = i == opt.five_low_day ? opt.five_low * tk : 0.0;
        const double mm = m * tk;
        push(out.m5, s, o - lo, h - lo, mm - lo, mm - lo, v / 3);
        push(out.m5, s + 300, mm - lo, mm + tk - lo, l - lo, mm - lo, v / 3);
        push(out.m5, s + 600, mm - lo, mm + tk - lo, mm - tk - lo, c - lo, v / 3);
      }
    }
    const double adj = i == opt.adjusted_day ? opt.adjust_by : 0.0;
    push(out.daily, open_s, d_o + adj, d_h + adj, d_l + adj, d_c + adj, d_v + 1000);
    ++date;
  }
  return out;
}

}  // namespace qzv::testing
