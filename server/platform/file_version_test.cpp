#include "platform/file_version.hpp"

#include <gtest/gtest.h>

using namespace qzv::file_version;

namespace {

// A VS_FIXEDFILEINFO record with the given dwFileVersionMS.
std::string record(uint32_t ms, size_t size = FIXED_INFO_SIZE) {
  std::string r(size, '\0');
  r[0] = '\xBD', r[1] = '\x04', r[2] = '\xEF', r[3] = '\xFE';
  for (int i = 0; i < 4 && 8 + i < static_cast<int>(size); ++i) r[8 + i] = static_cast<char>((ms >> (8 * i)) & 0xFF);
  return r;
}

class FakeSource : public VersionSource {
 public:
  std::optional<std::string> answer;
  std::optional<std::string> fixed_info(const fs::path&) override { return answer; }
};

}  // namespace

TEST(FileVersion, MajorMinorFromTheFixedRecord) {
  EXPECT_EQ(version_of_fixed_info(record((1u << 16) | 4u)), "1.4");
  EXPECT_EQ(version_of_fixed_info(record((65535u << 16) | 65535u)), "65535.65535");
  EXPECT_EQ(version_of_fixed_info(record(2u << 16)), "2.0");
  EXPECT_EQ(version_of_fixed_info(record(1u << 16, FIXED_INFO_SIZE - 1)), "");
  EXPECT_EQ(version_of_fixed_info(""), "");
}

TEST(FileVersion, ThroughTheSourceAndEmptyWithoutOne) {
  auto fake = std::make_shared<FakeSource>();
  set_source(fake);
  fake->answer = record((3u << 16) | 12u);
  EXPECT_EQ(file_version("/x/OstrelBridge.dll"), "3.12");
  fake->answer = std::nullopt;  // no version block
  EXPECT_EQ(file_version("/x/OstrelBridge.dll"), "");
  fake->answer = std::string(10, '\0');  // shorter than the record
  EXPECT_EQ(file_version("/x/OstrelBridge.dll"), "");
  set_source(nullptr);
#ifndef _WIN32
  EXPECT_EQ(file_version("/bin/sh"), "");  // no version service off Windows
#endif
}
