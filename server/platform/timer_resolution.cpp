#include "platform/timer_resolution.hpp"

#include "platform/win32.hpp"

namespace qzv::timer_resolution {

#ifdef _WIN32

namespace {
// The multimedia timer service of winmm, bound at run time (TIMERR_NOERROR is 0).
using PeriodCall = UINT(WINAPI*)(UINT);
constexpr UINT ONE_MS = 1;
}  // namespace

bool begin_1ms() {
  static const auto begin = win32::system_fn<PeriodCall>(L"winmm.dll", "timeBeginPeriod");
  return begin && begin(ONE_MS) == 0;
}

// Every granted timeBeginPeriod is matched by one timeEndPeriod with the same
// value: the system keeps the finest period any process still holds.
void end_1ms() {
  static const auto end = win32::system_fn<PeriodCall>(L"winmm.dll", "timeEndPeriod");
  if (end) end(ONE_MS);
}

#else

bool begin_1ms() { return false; }
void end_1ms() {}

#endif

}  // namespace qzv::timer_resolution
