#pragma once
// The Windows build ships no time-zone database (README, Windows): the exchange
// clock takes its fixed US Central rules there, and other zones answer their
// "timezone data missing" error. A case that checks the database's own zones
// skips there with this reason; elsewhere it runs, and a missing tzdata fails it.
#include <gtest/gtest.h>

#ifdef _WIN32
#define QZV_SKIP_WITHOUT_TZ_DATABASE() \
  GTEST_SKIP() << "the Windows build ships no time-zone database; its rule-based zones are checked instead"
#else
#define QZV_SKIP_WITHOUT_TZ_DATABASE() static_cast<void>(0)
#endif
