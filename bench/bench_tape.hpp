#pragma once
// The synthetic tape the benchmarks feed: a random walk on a 0.25 tick grid,
// prints 0-40 ms apart, mostly small lots with a tail of large ones, a few prints
// of unknown side. The same seed gives the same tape.
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace qzv::bench {

// 2026-01-15 14:00 Chicago: a tape from here runs across the 17:00 open of the
// next trading day, so session resets are part of the cost.
constexpr int64_t TAPE_START_MS = 1768507200000;
constexpr double TICK = 0.25;

struct Tape {
  std::vector<int64_t> t;
  std::vector<double> p;
  std::vector<int32_t> q;
  std::vector<int8_t> s;
  size_t size() const { return t.size(); }
};

inline Tape make_tape(size_t n, int64_t start, uint64_t seed, int64_t start_tick) {
  Tape out;
  out.t.reserve(n);
  out.p.reserve(n);
  out.q.reserve(n);
  out.s.reserve(n);
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> gap(0, 40);
  std::uniform_int_distribution<int> step(-1, 1);
  std::uniform_int_distribution<int> pct(0, 99);
  std::geometric_distribution<int> lot(0.35);
  int64_t t = start;
  int64_t tick = start_tick;
  for (size_t i = 0; i < n; ++i) {
    t += gap(rng);
    if (pct(rng) < 30) tick += step(rng);
    const int side_draw = pct(rng);
    out.t.push_back(t);
    out.p.push_back(static_cast<double>(tick) * TICK);
    out.q.push_back(1 + lot(rng) + (pct(rng) == 0 ? 50 : 0));
    out.s.push_back(static_cast<int8_t>(side_draw < 48 ? 1 : side_draw < 96 ? -1 : 0));
  }
  return out;
}

}  // namespace qzv::bench
