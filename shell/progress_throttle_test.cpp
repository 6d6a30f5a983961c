// The throttle of the download messages on an injected clock.
#include <gtest/gtest.h>

#include <limits>

#include "progress_throttle.hpp"

namespace qzv::shell {
namespace {

using namespace std::chrono_literals;
using ns = std::chrono::nanoseconds;

struct FakeClock {
  ns t{5s};  // any epoch: the throttle measures from its reset
  ProgressThrottle::Clock fn() {
    return [this] { return t; };
  }
};

struct Sent {
  ns at;
  DownloadProgress p;
};

TEST(ProgressThrottle, RisingPercentageGoesOutAtMostOncePer100ms) {
  FakeClock clock;
  ProgressThrottle th(clock.fn());
  const ns start = clock.t;
  std::vector<Sent> sent;
  for (int i = 1; i <= 100; ++i) {  // 1 % more every 10 ms
    clock.t += 10ms;
    if (auto p = th.on_piece(100, 10000)) sent.push_back({clock.t - start, *p});
  }
  ASSERT_GE(sent.size(), 9u);
  ASSERT_LE(sent.size(), 10u);
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i].at - sent[i - 1].at, 100ms);
  EXPECT_GE(sent[0].at, 100ms);  // the first "download" message counts as sent at the start
  EXPECT_EQ(sent[0].p, (DownloadProgress{1000, 10000, 10}));
  EXPECT_EQ(sent.back().p.total, 10000u);
  for (const Sent& s : sent) EXPECT_EQ(s.p.pct, s.p.got / 100);
}

TEST(ProgressThrottle, WithoutASizeEveryMessageHasNeitherTotalNorPctAndComesAtMostEvery500ms) {
  for (std::optional<uint64_t> header : {std::optional<uint64_t>{}, std::optional<uint64_t>{0}}) {
    FakeClock clock;
    ProgressThrottle th(clock.fn());
    std::vector<Sent> sent;
    for (int i = 0; i < 300; ++i) {  // 3 s of pieces 10 ms apart, with heartbeats between
      clock.t += 10ms;
      if (auto p = th.on_piece(4096, header)) sent.push_back({clock.t, *p});
      if (i % 10 == 0) {
        if (auto p = th.on_heartbeat()) sent.push_back({clock.t, *p});
      }
    }
    ASSERT_GE(sent.size(), 5u);
    ASSERT_LE(sent.size(), 6u);
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_FALSE(sent[i].p.total);
      EXPECT_FALSE(sent[i].p.pct);
      if (i > 0) {
        EXPECT_GE(sent[i].at - sent[i - 1].at, 500ms);
      }
    }
  }
}

TEST(ProgressThrottle, MoreBytesThanAnnouncedKeepPctAt100) {
  FakeClock clock;
  ProgressThrottle th(clock.fn());
  std::vector<DownloadProgress> sent;
  for (int i = 0; i < 5; ++i) {
    clock.t += 600ms;
    if (auto p = th.on_piece(600, 1000)) sent.push_back(*p);
  }
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].pct, 60u);
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].pct, 100u);
    EXPECT_EQ(sent[i].total, 1000u);
  }
  EXPECT_EQ(sent.back().got, 3000u);
}

TEST(ProgressThrottle, AStalledTransferRepeatsTheSameStateAboutEveryHalfSecondUntilFinished) {
  FakeClock clock;
  ProgressThrottle th(clock.fn());
  clock.t += 150ms;
  auto first = th.on_piece(5000, 10000);
  ASSERT_TRUE(first);
  std::vector<Sent> beats;
  for (int i = 0; i < 30; ++i) {  // 3 s of the 100 ms timer, no new bytes
    clock.t += 100ms;
    if (auto p = th.on_heartbeat()) beats.push_back({clock.t, *p});
  }
  ASSERT_EQ(beats.size(), 6u);
  for (const Sent& b : beats) EXPECT_EQ(b.p, *first);
  for (size_t i = 1; i < beats.size(); ++i) EXPECT_EQ(beats[i].at - beats[i - 1].at, 500ms);
  th.on_finish();
  clock.t += 2s;
  EXPECT_FALSE(th.on_heartbeat());
}

TEST(ProgressThrottle, SaturatingCountsAndAClockBeforeTheStart) {
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(saturating_add(MAX - 1, 5), MAX);
  EXPECT_EQ(saturating_mul(MAX / 50, 100), MAX);
  EXPECT_EQ(percentage(MAX, 10), 100u);
  EXPECT_EQ(percentage(MAX / 2, MAX), 1u);  // the product saturates first
  EXPECT_EQ(percentage(5, 0), std::nullopt);
  EXPECT_EQ(percentage(5, std::nullopt), std::nullopt);

  FakeClock clock;
  ProgressThrottle th(clock.fn());
  clock.t += 1s;
  auto a = th.on_piece(MAX - 1, MAX);
  ASSERT_TRUE(a);
  clock.t += 1s;
  auto b = th.on_piece(5, MAX);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->got, MAX);
  EXPECT_EQ(b->pct, 1u);  // MAX * 100 saturates to MAX before the division

  // A clock that reads earlier than the start instant counts as the start.
  th.reset();
  clock.t -= 10s;
  EXPECT_FALSE(th.on_piece(10, 100));  // 0 ms since the start: nothing goes out
  EXPECT_FALSE(th.on_heartbeat());
  clock.t += 10s + 100ms;  // back past the start
  auto c = th.on_piece(10, 100);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->got, 20u);
  EXPECT_EQ(c->pct, 20u);
}

}  // namespace
}  // namespace qzv::shell
