// The clean-up of earlier updates' temporary folders.
#include <gtest/gtest.h>

#include <fstream>

#include "stale_dirs.hpp"
#include "testing/shell_fixtures.hpp"

namespace qzv::shell {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The rule compares case and position exactly: a lower-case product name or one leading character
// is enough to fail.
TEST(StaleUpdateDirs, NameRule) {
  EXPECT_TRUE(is_updater_dir_name("Morvane Trading Station-1.9.112-updater-x"));
  // The prefix takes the first dash and the rest is exactly "-updater-", so both the version and
  // the random part are empty here.
  EXPECT_TRUE(is_updater_dir_name("Morvane Trading Station--updater-"));
  EXPECT_TRUE(is_updater_dir_name("Morvane Trading Station-a-updater-"));
  EXPECT_FALSE(is_updater_dir_name("Morvane Trading Station-updater-"));  // the dash before is the prefix's
  EXPECT_FALSE(is_updater_dir_name("Morvane Trading Station-1.9.112"));
  EXPECT_FALSE(is_updater_dir_name("morvane trading station-1-updater-x"));
  EXPECT_FALSE(is_updater_dir_name("xMorvane Trading Station-1-updater-x"));
}

// The ages lie on both sides of the 24-hour limit: 25 hours goes, 23 hours stays.
TEST(StaleUpdateDirs, OnlyRealFoldersOlderThanADay) {
  TempDir tmp;
  const fs::path& d = tmp.path();
  // The same instant stamps the folders and is passed to the clean-up, so the ages do not depend
  // on how long the test runs.
  const auto now = fs::file_time_type::clock::now();
  auto folder = [&](const std::string& name, std::chrono::hours age) {
    fs::path p = d / name;
    fs::create_directories(p / "inner");
    std::ofstream(p / "inner" / "package") << "bytes";
    // Stamped last, because creating "inner" updates the parent folder's own write time.
    fs::last_write_time(p, now - age);
    return p;
  };
  const fs::path old_dir = folder("Morvane Trading Station-1.9.112-updater-x", 25h);
  const fs::path young = folder("Morvane Trading Station-1.9.112-updater-y", 23h);
  const fs::path empty_parts = folder("Morvane Trading Station--updater-", 25h);
  const fs::path future = folder("Morvane Trading Station-1.9.113-updater-f", -2h);
  // Old enough and carrying the mark, so only the missing product prefix keeps it.
  const fs::path other = folder("something-else-updater-x", 48h);
  // A link with a matching name, to an old folder outside the pattern.
  const fs::path target = folder("link-target", 48h);
  // is_directory() follows the link and its target is 48 hours old, so the symlink check alone
  // spares it.
  const fs::path link = d / "Morvane Trading Station-1.9.112-updater-link";
  fs::create_directory_symlink(target, link);
  // A file with a matching name.
  const fs::path file = d / "Morvane Trading Station-1.9.112-updater-file";
  std::ofstream(file) << "x";
  // Age and name both match, which leaves the type test as the reason the file survives.
  fs::last_write_time(file, now - 48h);

  cleanup_stale_update_dirs(d, now);

  EXPECT_FALSE(fs::exists(old_dir));
  EXPECT_TRUE(fs::exists(young / "inner" / "package"));
  EXPECT_FALSE(fs::exists(empty_parts));
  EXPECT_TRUE(fs::exists(future));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target / "inner" / "package"));
  EXPECT_TRUE(fs::is_regular_file(file));

  // A folder that cannot be listed ends the pass quietly.
  cleanup_stale_update_dirs(d / "missing", now);
}

}  // namespace
}  // namespace qzv::shell
