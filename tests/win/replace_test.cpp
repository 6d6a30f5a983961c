// The atomic replace under Windows' sharing rules: while another program holds
// the file open (a scanner, the indexer, an editor), Windows refuses to rename
// over it; a short hold only delays the replace, a long one fails it, and a
// replace that cannot happen leaves the old file whole and no side file.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/fsutil.hpp"
#include "win_test_util.hpp"

namespace qzv::wintest {
namespace {

const std::string OLD = "{\"version\": 1, \"text\": \"the old file, whole\"}";
const std::string NEW = "{\"version\": 2}";

// What an editor or a scanner does: the file open for reading, others allowed
// to read (and write) it but not to delete or rename over it.
HANDLE open_reader(const fs::path& file, DWORD share) {
  return ::CreateFileW(file.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string read_all(HANDLE h) {
  std::string out(4096, '\0');
  DWORD got = 0;
  ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  if (!::ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &got, nullptr)) return {};
  out.resize(got);
  return out;
}

bool only_target_in(const fs::path& folder) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    (void)e;
    ++n;
  }
  return n == 1;
}

struct Fixture : ::testing::Test {
  TempDir dir{"qzv-replace"};
  fs::path target = dir / "config.json";
  fs::path side = dir / "config.json.77.tmp";
  void SetUp() override {
    ASSERT_TRUE(fsutil::replace_file(target, OLD, side).ok);
  }
};

TEST_F(Fixture, AShortHoldOnlyDelaysTheReplace) {
  HANDLE reader = open_reader(target, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  std::thread closer([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    ::CloseHandle(reader);
  });
  const fsutil::IoResult r = fsutil::replace_file(target, NEW, side);
  closer.join();
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(slurp(target), NEW);
  EXPECT_TRUE(only_target_in(dir.path()));
}

TEST_F(Fixture, AReplaceThatCannotHappenLeavesTheOldFileWholeAndNoSideFile) {
  HANDLE reader = open_reader(target, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_EQ(read_all(reader), OLD);
  const fsutil::IoResult r = fsutil::replace_file(target, NEW, side);
  const fsutil::IoResult unsynced = fsutil::replace_file_unsynced(target, NEW, side);
  ::CloseHandle(reader);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(unsynced.ok);
  EXPECT_NE(r.error.find("cannot replace"), std::string::npos) << r.error;
  EXPECT_EQ(slurp(target), OLD);
  EXPECT_FALSE(fs::exists(side));
  EXPECT_TRUE(only_target_in(dir.path()));
}

TEST_F(Fixture, AReadOnlyTargetIsNotReplacedAndStaysWhole) {
  // Windows refuses to rename over a read-only file (ERROR_ACCESS_DENIED);
  // Wine 8 replaces it.
  if (running_under_wine()) GTEST_SKIP() << "Wine renames over a read-only file, which Windows refuses";
  ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
  const fsutil::IoResult r = fsutil::replace_file(target, NEW, side);
  ::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(slurp(target), OLD);
  EXPECT_FALSE(fs::exists(side));
}

// A folder that holds a file another program keeps open: the tree's removal
// stops there with the error and leaves the held file, and nothing crashes (the
// MinGW build's own std::filesystem::remove_all can).
TEST_F(Fixture, ATreeWithAHeldFileIsRemovedUpToItWithTheError) {
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "sub");
  ASSERT_TRUE(fsutil::replace_file(tree / "sub" / "held.json", OLD, tree / "sub" / "held.tmp").ok);
  HANDLE reader = open_reader(tree / "sub" / "held.json", FILE_SHARE_READ);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  std::error_code ec;
  fsutil::remove_tree(tree, ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(fs::exists(tree / "sub" / "held.json"));
  EXPECT_EQ(read_all(reader), OLD);
  ::CloseHandle(reader);
  EXPECT_EQ(fsutil::remove_tree(tree, ec), 3u);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(tree));
}

}  // namespace
}  // namespace qzv::wintest
