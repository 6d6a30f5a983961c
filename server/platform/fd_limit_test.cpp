#include "platform/fd_limit.hpp"

#include <gtest/gtest.h>

namespace qzv::fd_limit {
namespace {

TEST(FdLimit, RaisingLiftsALoweredSoftLimitToTheHardOne) {
  const auto before = current();
  if (!before) GTEST_SKIP() << "this platform counts no descriptors against a limit";
  if (before->hard < 64) GTEST_SKIP() << "a hard limit of " << before->hard << " leaves nothing to lower";
  ASSERT_TRUE(set_soft(before->hard / 2));
  EXPECT_EQ(current()->soft, before->hard / 2);
  const Raised r = raise_to_hard();
  EXPECT_TRUE(r.applies);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.before, before->hard / 2);
  EXPECT_EQ(r.after, before->hard);
  EXPECT_EQ(current()->soft, before->hard);
  // At the hard limit already: nothing changes, nothing fails.
  const Raised again = raise_to_hard();
  EXPECT_EQ(again.before, again.after);
  EXPECT_EQ(again.error, "");
  // Never above the hard limit.
  if (before->hard != UINT64_MAX) EXPECT_FALSE(set_soft(before->hard + 1));
  ASSERT_TRUE(set_soft(before->soft));
}

}  // namespace
}  // namespace qzv::fd_limit
