#pragma once
// The bookkeeping of the download messages: the progress callback, the finish
// callback and the 100 ms timer share one record behind one lock. A changed
// percentage goes out at most once per 100 ms, an unchanged state at most once
// per 500 ms; while nothing arrives, the timer repeats the last state about
// every half second so that a window that (re)loads shows the overlay again.
//
// The record only decides; the caller sends the message it gets back after the
// lock is released. Durations are measured from the start instant taken by
// reset(); a clock reading earlier than that counts as the start itself.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace qzv::shell {

struct DownloadProgress {
  uint64_t got = 0;
  std::optional<uint64_t> total;  // the length header when above 0
  std::optional<uint64_t> pct;    // got * 100 / total, at most 100
  bool operator==(const DownloadProgress&) const = default;
};

inline constexpr std::chrono::nanoseconds CHANGED_PCT_GAP = std::chrono::milliseconds(100);
inline constexpr std::chrono::nanoseconds SAME_STATE_GAP = std::chrono::milliseconds(500);

// Saturating arithmetic of the byte counts.
uint64_t saturating_add(uint64_t a, uint64_t b);
uint64_t saturating_mul(uint64_t a, uint64_t b);
// min(100, got * 100 / total), the product saturating; none without a size.
std::optional<uint64_t> percentage(uint64_t got, std::optional<uint64_t> total);

class ProgressThrottle {
 public:
  // A monotonic reading (any epoch).
  using Clock = std::function<std::chrono::nanoseconds()>;
  explicit ProgressThrottle(Clock clock);

  // Takes the start instant: nothing received, no size, last sent at 0
  // without a percentage, not finished.
  void reset();
  // A piece of the given length, with the length header when the answer has one.
  std::optional<DownloadProgress> on_piece(uint64_t length, std::optional<uint64_t> header);
  // The timer fired.
  std::optional<DownloadProgress> on_heartbeat();
  void on_finish();

 private:
  std::chrono::nanoseconds elapsed() const;  // since the start, never negative
  DownloadProgress state() const;
  void mark_sent(const std::optional<uint64_t>& pct, std::chrono::nanoseconds at);

  Clock clock_;
  mutable std::mutex m_;
  std::chrono::nanoseconds start_{0};
  uint64_t received_ = 0;
  bool size_known_ = false;
  uint64_t size_ = 0;
  bool sent_has_pct_ = false;
  uint64_t sent_pct_ = 0;
  std::chrono::nanoseconds sent_at_{0};
  bool finished_ = false;
};

}  // namespace qzv::shell
