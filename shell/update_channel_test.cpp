// The channel file as the shell reads it: the server's table of the rule, the
// cases of the shell's own, and the file under LOCALAPPDATA.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "testing/shell_fixtures.hpp"
#include "update_channel.hpp"

namespace qzv::shell {
namespace {

using namespace testing;

TEST(UpdateChannel, ReadingRuleMatchesTheServersTable) {
  const std::string blanks(60, ' ');
  struct Case {
    std::string bytes;
    const char* want;
  };
  const Case cases[] = {
      // The server's reader table (server/core/config_test.cpp).
      {"stable", "stable"},
      {"latest", "latest"},
      {"\xEF\xBB\xBFStAbLe\r\n", "stable"},
      {" \t stable \n", "stable"},
      {blanks + "stable", "latest"},
      {std::string(58, ' ') + "stable", "stable"},
      {"stable.", "latest"},
      {"", "latest"},
      {std::string("st\0able", 7), "latest"},
      {std::string("stable\0", 7), "latest"},
      {"sta\xC2\xAD" "ble", "latest"},
      {"\xC2\xA0stable", "latest"},
      {"stable\xFF", "latest"},
      {"\xEF\xBB\xBF", "latest"},
      {"STABLE\f", "latest"},
      // The shell's own cases.
      {"\xEF\xBB\xBFSTABLE\r\n", "stable"},
      {"stable" + std::string(58, ' '), "stable"},  // 64 bytes
      {"stable" + std::string(59, ' '), "latest"},  // 65 bytes
      {"stable\v", "latest"},
      {"stable\xC2\xA0", "latest"},
      {"sta ble", "latest"},
      {"\xFF" "stable", "latest"},  // an invalid byte is not stripped
      {"\xEF\xBB\xBF\xEF\xBB\xBFstable", "latest"},  // one mark only
      {"stablestable", "latest"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_update_channel(c.bytes), c.want) << "'" << c.bytes << "'";
}

class ChannelFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv(LOCALAPPDATA_VAR);
    if (old) saved_ = old;
    setenv(LOCALAPPDATA_VAR, dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) setenv(LOCALAPPDATA_VAR, saved_->c_str(), 1);
    else unsetenv(LOCALAPPDATA_VAR);
  }
  void write(const std::string& bytes) {
    fs::create_directories(dir_.path() / CHANNEL_FOLDER);
    std::ofstream out(dir_.path() / CHANNEL_FOLDER / CHANNEL_FILE, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(ChannelFile, ReadOnceFromTheFolderUnderLocalAppData) {
  EXPECT_EQ(read_update_channel(), "latest");  // missing file
  write("\xEF\xBB\xBFSTABLE\r\n");
  EXPECT_EQ(update_channel_file(), dir_.path() / "MorvaneTradingStation" / "update_channel");
  EXPECT_EQ(read_update_channel(), "stable");
  write("stable" + std::string(58, ' '));
  EXPECT_EQ(read_update_channel(), "stable");
  write("stable" + std::string(59, ' '));
  EXPECT_EQ(read_update_channel(), "latest");
  write("stable" + std::string(5000, ' '));  // only 65 bytes are read, and that is too many
  EXPECT_EQ(read_update_channel(), "latest");
  // A folder where the file should be.
  fs::remove(dir_.path() / CHANNEL_FOLDER / CHANNEL_FILE);
  fs::create_directories(dir_.path() / CHANNEL_FOLDER / CHANNEL_FILE);
  EXPECT_EQ(read_update_channel(), "latest");

  fs::remove(dir_.path() / CHANNEL_FOLDER / CHANNEL_FILE);
  write("stable");
  setenv(LOCALAPPDATA_VAR, "", 1);
  EXPECT_EQ(read_update_channel(), "latest");
  unsetenv(LOCALAPPDATA_VAR);
  EXPECT_FALSE(update_channel_file());
  EXPECT_EQ(read_update_channel(), "latest");
}

}  // namespace
}  // namespace qzv::shell
