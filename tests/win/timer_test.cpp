// The 1 ms timer resolution: Windows grants it (unlike the stand-in elsewhere)
// and the system's timer runs at 1 ms at most while it is held.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>

#include "platform/timer_resolution.hpp"

namespace qzv::wintest {
namespace {

// The system's current timer period in 100-ns units (ntdll's query).
std::optional<unsigned long> current_period() {
  using Query = LONG(NTAPI*)(PULONG, PULONG, PULONG);
  auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryTimerResolution")));
  ULONG coarsest = 0, finest = 0, current = 0;
  if (!query || query(&coarsest, &finest, &current) != 0) return std::nullopt;
  return current;
}

constexpr unsigned long ONE_MS = 10000;  // in 100-ns units

TEST(TimerResolution, GrantedOnWindowsAndHeldWhileAsked) {
  ASSERT_TRUE(timer_resolution::begin_1ms());
  const auto held = current_period();
  ASSERT_TRUE(held);
  EXPECT_LE(*held, ONE_MS);
  timer_resolution::end_1ms();
}

}  // namespace
}  // namespace qzv::wintest
