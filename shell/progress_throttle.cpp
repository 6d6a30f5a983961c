/*
 * Counts the bytes of a download and decides, for each piece or timer tick, whether a progress
 * message is due. Both paths build the current state, compare the time since the last message with
 * the gaps, and record what they hand back. The public methods take the lock, which is not
 * recursive, and the private helpers expect it to be held, so a helper must not call a public
 * method.
 */
#include "progress_throttle.hpp"

#include <limits>

namespace qzv::shell {

namespace {
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();
}

// Compares against the room left, because a + b itself could wrap around before the test.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > U64_MAX - b ? U64_MAX : a + b; }

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > U64_MAX / b ? U64_MAX : a * b;
}

std::optional<uint64_t> percentage(uint64_t got, std::optional<uint64_t> total) {
  if (!total || *total == 0) return std::nullopt;
  uint64_t p = saturating_mul(got, 100) / *total;
  return p > 100 ? 100 : p;
}

ProgressThrottle::ProgressThrottle(Clock clock) : clock_(std::move(clock)) { reset(); }

void ProgressThrottle::reset() {
  std::lock_guard lock(m_);
  start_ = clock_();
  received_ = 0;
  size_known_ = false;
  size_ = 0;
  sent_has_pct_ = false;
  sent_pct_ = 0;
  sent_at_ = std::chrono::nanoseconds(0);
  finished_ = false;
}

std::chrono::nanoseconds ProgressThrottle::elapsed() const {
  std::chrono::nanoseconds now = clock_();
  return now < start_ ? std::chrono::nanoseconds(0) : now - start_;
}

DownloadProgress ProgressThrottle::state() const {
  DownloadProgress p;
  p.got = received_;
  if (size_known_) p.total = size_;
  p.pct = percentage(received_, p.total);
  return p;
}

void ProgressThrottle::mark_sent(const std::optional<uint64_t>& pct, std::chrono::nanoseconds at) {
  sent_has_pct_ = pct.has_value();
  sent_pct_ = pct.value_or(0);
  sent_at_ = at;
}

std::optional<DownloadProgress> ProgressThrottle::on_piece(uint64_t length, std::optional<uint64_t> header) {
  std::lock_guard lock(m_);
  received_ = saturating_add(received_, length);
  // The latest header replaces the earlier one, so a piece without a header makes the size unknown
  // again.
  size_known_ = header && *header > 0;
  size_ = size_known_ ? *header : 0;
  DownloadProgress p = state();
  const std::chrono::nanoseconds at = elapsed();
  const std::chrono::nanoseconds since = at > sent_at_ ? at - sent_at_ : std::chrono::nanoseconds(0);
  // Compared with the percentage last sent, not last seen, so a change held back stays due: after
  // 10 is sent, an 11 that comes 50 ms later waits, and the next piece past 100 ms sends it.
  const bool changed = p.pct.has_value() != sent_has_pct_ || (p.pct && *p.pct != sent_pct_);
  if (!((changed && since >= CHANGED_PCT_GAP) || since >= SAME_STATE_GAP)) return std::nullopt;
  mark_sent(p.pct, at);
  return p;
}

std::optional<DownloadProgress> ProgressThrottle::on_heartbeat() {
  std::lock_guard lock(m_);
  if (finished_) return std::nullopt;
  const std::chrono::nanoseconds at = elapsed();
  const std::chrono::nanoseconds since = at > sent_at_ ? at - sent_at_ : std::chrono::nanoseconds(0);
  if (since < SAME_STATE_GAP) return std::nullopt;
  DownloadProgress p = state();
  mark_sent(p.pct, at);
  return p;
}

void ProgressThrottle::on_finish() {
  std::lock_guard lock(m_);
  finished_ = true;
}

}  // namespace qzv::shell
