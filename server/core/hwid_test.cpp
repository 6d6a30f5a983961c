#include "core/hwid.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "platform/crypto.hpp"
#include "platform/env.hpp"

namespace qzv::hwid {
namespace {

class FakeRegistry : public env::Registry {
 public:
  std::optional<std::string> guid;
  struct Read {
    env::Hive hive;
    std::string key, value;
    env::View view;
  };
  std::vector<Read> reads;
  std::optional<std::string> read_string(env::Hive hive, const std::string& key, const std::string& value,
                                         env::View view) override {
    reads.push_back({hive, key, value, view});
    return guid;
  }
  bool write_string(env::Hive, const std::string&, const std::string&, const std::string&) override {
    return false;
  }
};

bool is_hex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct HwidTest : ::testing::Test {
  std::shared_ptr<FakeRegistry> reg = std::make_shared<FakeRegistry>();
  void SetUp() override { env::set_registry(reg); }
  void TearDown() override { env::set_registry(nullptr); }
};

TEST_F(HwidTest, MachineGuidIsReadFromTheMachineRootIn64BitViewAndTrimmed) {
  reg->guid = "  4c4c4544-0033-4310-8052-b4c04f4a3732 \n";
  std::string id = detail::compute();
  EXPECT_EQ(id, detail::id_of("guid:4c4c4544-0033-4310-8052-b4c04f4a3732"));
  EXPECT_TRUE(is_hex32(id));
  ASSERT_EQ(reg->reads.size(), 1u);
  EXPECT_EQ(reg->reads[0].hive, env::Hive::local_machine);
  EXPECT_EQ(reg->reads[0].key, "SOFTWARE\\Microsoft\\Cryptography");
  EXPECT_EQ(reg->reads[0].value, "MachineGuid");
  EXPECT_EQ(reg->reads[0].view, env::View::wow64_64);
  // Another machine GUID is another identifier.
  reg->guid = "5c4c4544-0033-4310-8052-b4c04f4a3732";
  EXPECT_NE(detail::compute(), id);
}

TEST_F(HwidTest, BlankOrMissingGuidFallsBackToAdapterAndHost) {
  for (std::optional<std::string> guid : {std::optional<std::string>("   "), std::optional<std::string>()}) {
    reg->guid = guid;
    std::string id = detail::compute();
    EXPECT_TRUE(is_hex32(id));
    EXPECT_NE(id, detail::id_of("guid:"));
    EXPECT_NE(id, detail::id_of("guid:   "));
  }
}

TEST_F(HwidTest, IdentifierIsCachedForTheProcess) {
  reg->guid = "first-guid";
  std::string a = machine_id();
  reg->guid = "second-guid";
  std::string b = machine_id();
  EXPECT_EQ(a, b);
  EXPECT_TRUE(is_hex32(a));
}

TEST(HwidPrefix, FixedPrefixIsMixedIntoTheHash) {
  std::string id = detail::id_of("guid:x");
  EXPECT_TRUE(is_hex32(id));
  EXPECT_NE(id, crypto::sha256_hex("guid:x").substr(0, 32));
  EXPECT_NE(id, detail::id_of("guid:y"));
}

}  // namespace
}  // namespace qzv::hwid
