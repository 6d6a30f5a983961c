#include "platform/fsutil.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace fsu = qzv::fsutil;

TEST(Fsutil, ReplaceFileWritesAtomicallyAndKeepsOldContentOnFailure) {
  qzv::testing::TempDir dir;
  auto target = dir / "sub" / "state.json";
  auto side = dir / "sub" / "state.json.tmp";
  ASSERT_TRUE(fsu::replace_file(target, "one", side).ok);
  EXPECT_EQ(qzv::testing::read_file(target), "one");
  EXPECT_FALSE(std::filesystem::exists(side));

  for (const char* step : {"open", "write", "sync", "rename"}) {
    fsu::set_fault_hook([step](std::string_view s, const std::filesystem::path&) { return s != step; });
    auto r = fsu::replace_file(target, "two", side);
    fsu::set_fault_hook(nullptr);
    EXPECT_FALSE(r.ok) << step;
    EXPECT_FALSE(r.error.empty()) << step;
    EXPECT_EQ(qzv::testing::read_file(target), "one") << step;
    EXPECT_FALSE(std::filesystem::exists(side)) << step;
  }
}

TEST(Fsutil, RemoveFileTakesTheFaultHook) {
  qzv::testing::TempDir dir;
  const auto file = dir / "a.json";
  qzv::testing::write_file(file, "x");
  fsu::set_fault_hook([](std::string_view s, const std::filesystem::path&) { return s != "remove"; });
  std::string err;
  EXPECT_FALSE(fsu::remove_file(file, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(std::filesystem::exists(file));
  fsu::set_fault_hook(nullptr);
  EXPECT_TRUE(fsu::remove_file(file));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(fsu::remove_file(file));  // a missing file is no error
}

TEST(Fsutil, ReadFileReportsMissingAndHonoursLimit) {
  qzv::testing::TempDir dir;
  std::string err;
  EXPECT_FALSE(fsu::read_file(dir / "missing", &err).has_value());
  EXPECT_NE(err.find("missing"), std::string::npos);
  qzv::testing::write_file(dir / "f", "abcdef");
  EXPECT_EQ(fsu::read_file(dir / "f", nullptr, 4).value(), "abcd");
  EXPECT_EQ(fsu::read_file(dir / "f").value(), "abcdef");
}

TEST(Fsutil, RemoveTreeTakesAFolderWithAllItHoldsButNotWhatALinkNames) {
  qzv::testing::TempDir dir;
  const auto tree = dir.path() / "tree";
  qzv::testing::write_file(tree / "a.txt", "a");
  qzv::testing::write_file(tree / "sub" / "deeper" / "b.txt", "b");
  std::filesystem::create_directories(tree / "empty");
  qzv::testing::write_file(dir.path() / "kept" / "c.txt", "c");
  std::error_code ec;
  // A link inside the tree goes; the folder it names stays (where links can be made).
  std::filesystem::create_directory_symlink(dir.path() / "kept", tree / "link", ec);
  const bool linked = !ec;
  EXPECT_EQ(fsu::remove_tree(tree, ec), linked ? 7u : 6u);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(std::filesystem::exists(tree));
  EXPECT_EQ(qzv::testing::read_file(dir.path() / "kept" / "c.txt"), "c");
  // A missing path is no error; a single file goes too.
  EXPECT_EQ(fsu::remove_tree(tree, ec), 0u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(fsu::remove_tree(dir.path() / "kept" / "c.txt", ec), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "kept" / "c.txt"));
}
