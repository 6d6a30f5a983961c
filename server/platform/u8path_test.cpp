#include "platform/u8path.hpp"

#include <gtest/gtest.h>

#include "platform/fsutil.hpp"
#include "platform/winpath.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace qzv;

namespace {
// A user and folder name outside every ANSI code page at once: German, Greek, Japanese.
const std::string FOREIGN =
    "Gr\xC3\xBC\xC3\x9F"
    "e \xCE\xB1\xCE\xB2 \xE6\x97\xA5\xE6\x9C\xAC";
}  // namespace

TEST(U8Path, ANonAsciiFolderNameSurvivesTheFileSystemBothWays) {
  qzv::testing::TempDir dir("qzv-u8");
  const fs::path folder = dir.path() / u8path::from_utf8(FOREIGN);
  fs::create_directories(folder);
  ASSERT_TRUE(fsutil::replace_file(folder / "c.json", "{}", folder / "c.json.tmp").ok);

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(u8path::to_utf8(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{FOREIGN});
  // The text of the whole path ends in the name as written, and names the same file again.
  const std::string text = u8path::to_utf8(folder / "c.json");
  EXPECT_NE(text.find(FOREIGN), std::string::npos);
  EXPECT_EQ(fsutil::read_file(u8path::from_utf8(text)), std::optional<std::string>("{}"));
}

TEST(U8Path, TextsRoundTripUnchanged) {
  for (const std::string& t : {std::string(), std::string("data/ostrel.sqlite"), FOREIGN, "C:" + FOREIGN + "\\x"})
    EXPECT_EQ(u8path::to_utf8(u8path::from_utf8(t)), t) << t;
  if constexpr (!winpath::HOST_IS_WINDOWS) {
    // Off Windows a path is bytes: a name that is no UTF-8 stays exactly as it was.
    const std::string stray =
        "a\xFF"
        "b";
    EXPECT_EQ(u8path::from_utf8(stray).native(), stray);
    EXPECT_EQ(u8path::to_utf8(fs::path(stray)), stray);
  }
}
