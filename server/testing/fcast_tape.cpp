#include "testing/fcast_tape.hpp"

#include <cstdlib>

namespace qzv::testing {

const std::vector<TapePrint>& golden_tape() {
  static const std::vector<TapePrint> prints = [] {
    std::vector<TapePrint> out;
    out.reserve(134000);
    uint64_t x = 20260302;
    int64_t k = 84000, t = 1772481600000;
    for (int n = 1; n <= 134000; ++n) {
      x = 6364136223846793005ull * x + 1442695040888963407ull;
      int64_t step = static_cast<int64_t>((x >> 33) % 3) - 1;
      if (std::llabs(k + step - 84000) > 60) step = -step;
      const int64_t prev_k = k;
      k += step;
      t += 200 + static_cast<int64_t>((x >> 20) % 600);
      int64_t qty = 3 + static_cast<int64_t>((x >> 45) % 4);
      if (k == 84000) qty += 20;  // a high-volume node
      if (k == 84030) qty = 1;    // a low-volume node
      TapePrint p;
      p.t = t;
      p.price = static_cast<double>(k) * 0.25;
      p.qty = qty;
      if (n > 1) {
        p.has_quote = true;
        p.bid = static_cast<double>(prev_k - 1) * 0.25;
        p.ask = static_cast<double>(prev_k + 1) * 0.25;
        p.bid_size = 5 + static_cast<int64_t>((x >> 50) % 10);
        p.ask_size = 5 + static_cast<int64_t>((x >> 56) % 10);
      }
      out.push_back(p);
    }
    return out;
  }();
  return prints;
}

}  // namespace qzv::testing
