#pragma once
// A phone snapshot record of a chosen size for the phone benchmarks: up to 600
// one-minute bars and a 220-level profile (fewer for a small record), padded to
// the size.
#include <algorithm>
#include <cstddef>
#include <string>

#include "platform/json_out.hpp"

namespace qzv::bench {

inline json phone_snapshot_of(size_t bytes) {
  const int bars_n = static_cast<int>(std::min<size_t>(600, bytes / 200));
  const int rows_n = static_cast<int>(std::min<size_t>(220, bytes / 1000));
  json bars = json::array();
  for (int i = 0; i < bars_n; ++i)
    bars.push_back({{"t", 1772640000000 + i * 60000LL}, {"o", 21500.25 + i}, {"h", 21510.5 + i}, {"l", 21490.75 + i},
                    {"c", 21505.0 + i}, {"v", 1200 + i}, {"d", -35 + i % 70}, {"poc", 21502.25 + i},
                    {"note", "regular bar"}});
  json profile = json::array();
  for (int i = 0; i < rows_n; ++i) profile.push_back({{"p", 21400.0 + i * 0.25}, {"b", 40 + i}, {"a", 50 + i}});
  json snap = {{"symbol", "NQZ6"}, {"tf", "1m"}, {"bars", bars}, {"profile", profile}};
  const size_t used = json_out::compact(snap).size();
  snap["pad"] = std::string(bytes > used ? bytes - used : 0, 'x');
  return snap;
}

}  // namespace qzv::bench
