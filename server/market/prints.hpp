#pragma once
// Columnar print arrays: time (epoch ms), price, quantity, side (+1 buy, -1 sell,
// 0 unknown). The loop appends while workers read what was already published, so a
// buffer is allocated once at its capacity and never moves: a reader keeps the
// shared buffer and the length it saw, and the prefix it saw never changes. Only a
// swap or a cut (under the market state's lock) replaces the buffer as a whole.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qzv::market {

constexpr int8_t BUY = 1;
constexpr int8_t SELL = -1;
constexpr int8_t UNKNOWN = 0;

// A read-only window onto n prints. Cheap to copy; valid while its owner lives.
struct PrintView {
  std::span<const int64_t> t;
  std::span<const double> p;
  std::span<const int32_t> q;
  std::span<const int8_t> s;

  size_t size() const { return t.size(); }
  bool empty() const { return t.empty(); }
  PrintView sub(size_t from, size_t to) const {
    return {t.subspan(from, to - from), p.subspan(from, to - from), q.subspan(from, to - from),
            s.subspan(from, to - from)};
  }
};

class PrintBuffer {
 public:
  explicit PrintBuffer(size_t capacity)
      : cap_(capacity),
        t_(new int64_t[capacity]),
        p_(new double[capacity]),
        q_(new int32_t[capacity]),
        s_(new int8_t[capacity]) {}
  PrintBuffer(const PrintBuffer&) = delete;
  PrintBuffer& operator=(const PrintBuffer&) = delete;

  size_t capacity() const { return cap_; }
  // The published length; everything below it is immutable.
  size_t size() const { return n_.load(std::memory_order_acquire); }
  bool full() const { return size() >= cap_; }

  // Appends one print; single writer only. Answers false when full.
  bool push(int64_t t, double p, int32_t q, int8_t s) {
    size_t n = n_.load(std::memory_order_relaxed);
    if (n >= cap_) return false;
    t_[n] = t;
    p_[n] = p;
    q_[n] = q;
    s_[n] = s;
    n_.store(n + 1, std::memory_order_release);
    return true;
  }

  // Empties the buffer for a new owner, keeping its arrays. Only for a buffer that
  // nobody holds any more (a pool of the fuzz rig hands buffers back this way).
  void clear() { n_.store(0, std::memory_order_release); }

  // The first n published prints (n is clamped to the published length).
  PrintView view(size_t n = static_cast<size_t>(-1)) const {
    size_t have = size();
    if (n > have) n = have;
    return {{t_.get(), n}, {p_.get(), n}, {q_.get(), n}, {s_.get(), n}};
  }

 private:
  size_t cap_;
  std::unique_ptr<int64_t[]> t_;
  std::unique_ptr<double[]> p_;
  std::unique_ptr<int32_t[]> q_;
  std::unique_ptr<int8_t[]> s_;
  std::atomic<size_t> n_{0};
};

// What a reader holds: the buffer and the length it saw.
struct PrintSnapshot {
  std::shared_ptr<const PrintBuffer> buffer;
  size_t n = 0;
  PrintView view() const { return buffer ? buffer->view(n) : PrintView{}; }
};

}  // namespace qzv::market
