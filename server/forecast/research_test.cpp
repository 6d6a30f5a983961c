#include "forecast/research.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using qzv::research::true_range;

TEST(TrueRange, FirstBarIsItsRangeAndGapsWidenLaterBars) {
  auto tr = true_range({10, 12, 11}, {8, 11, 9}, {9, 11.5, 10});
  ASSERT_EQ(tr.size(), 3u);
  EXPECT_DOUBLE_EQ(tr[0], 2);
  EXPECT_DOUBLE_EQ(tr[1], 3);  // |12 - 9|
  EXPECT_DOUBLE_EQ(tr[2], 2.5);  // |9 - 11.5|
  auto one = true_range({10}, {8}, {9});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_DOUBLE_EQ(one[0], 2);
}

TEST(TrueRange, MissingCloseSpoilsOnlyTheNextBar) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> h{10, 12, 11}, l{8, 11, 9}, c{9, nan, 10};
  auto tr = true_range(h, l, c);
  EXPECT_DOUBLE_EQ(tr[0], 2);
  EXPECT_DOUBLE_EQ(tr[1], 3);  // its own close does not matter
  EXPECT_TRUE(std::isnan(tr[2]));
  EXPECT_TRUE(std::isnan(c[1]));  // inputs unchanged
  auto bad_high = true_range({nan, 12}, {8, 11}, {9, 11.5});
  EXPECT_TRUE(std::isnan(bad_high[0]));
  EXPECT_DOUBLE_EQ(bad_high[1], 3);
}
