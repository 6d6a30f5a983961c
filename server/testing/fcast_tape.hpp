#pragma once
// The deterministic print tape of the range-feature tests and benchmark: 134,000
// NQ prints from 2026-03-02 14:00 Chicago on, a 64-bit LCG stepping the price by
// one tick within 60 ticks of 21000.0, with the quote that stood before each print.
#include <cstdint>
#include <optional>
#include <vector>

namespace qzv::testing {

struct TapePrint {
  int64_t t = 0;
  double price = 0.0;
  int64_t qty = 0;
  bool has_quote = false;  // none before the first print
  double bid = 0.0, ask = 0.0;
  int64_t bid_size = 0, ask_size = 0;
};

const std::vector<TapePrint>& golden_tape();

}  // namespace qzv::testing
