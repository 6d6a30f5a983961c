#include "core/hwid.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::hwid {
namespace {

// Answers each read with the current guid, whatever path was asked, and logs the request. A wrong
// path therefore shows up in reads and not in the returned value.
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
  // The registry is process-wide, so it is reset here; otherwise later tests would still read from
  // this test's fake.
  void TearDown() override { env::set_registry(nullptr); }
};

TEST_F(HwidTest, MachineGuidIsReadFromTheMachineRootIn64BitViewAndTrimmed) {
  reg->guid = "  4c4c4544-0033-4310-8052-b4c04f4a3732 \n";
  std::string id = detail::compute();
  // compute() puts "guid:" before the stripped value, so the expected text has neither the two
  // leading spaces nor the trailing space and newline.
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
  // A value of three spaces is empty after stripping and must take the same path as a missing one.
  // The two inequalities below show that no blank GUID was hashed.
  for (std::optional<std::string> guid : {std::optional<std::string>("   "), std::optional<std::string>()}) {
    reg->guid = guid;
    std::string id = detail::compute();
    EXPECT_TRUE(is_hex32(id));
    EXPECT_NE(id, detail::id_of("guid:"));
    EXPECT_NE(id, detail::id_of("guid:   "));
  }
}

// Compares two machine_id() answers with each other and not with id_of("guid:first-guid"): the
// cache lasts for the whole process, so an earlier call elsewhere may already have filled it.
TEST_F(HwidTest, IdentifierIsCachedForTheProcess) {
  reg->guid = "first-guid";
  std::string a = machine_id();
  reg->guid = "second-guid";
  std::string b = machine_id();
  EXPECT_EQ(a, b);
  EXPECT_TRUE(is_hex32(a));
}

// Off Windows the registry's stand-in answers the machine identifier from the
// operating system's own: two processes (two computes without the cache) agree
// whether or not an adapter address exists; the random node is the last resort.
TEST(HwidStandIn, TheOperatingSystemsMachineIdKeepsTheIdentifierAcrossStarts) {
  qzv::testing::TempDir dir("qzv-hwid");
  qzv::testing::write_file(dir / "etc-machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  qzv::testing::write_file(dir / "dbus-machine-id", "9d1219c7c4c5404aaa1f6d2a48adfda4\n");
  const std::string etc_id = detail::id_of("guid:3d1219c7c4c5404aaa1f6d2a48adfda4");
  const std::string dbus_id = detail::id_of("guid:9d1219c7c4c5404aaa1f6d2a48adfda4");
  struct Case {
    std::vector<std::filesystem::path> files;
    std::optional<uint64_t> adapter;
    std::optional<std::string> same;  // the identifier both starts give; nullopt: they differ
  } cases[] = {
      {{dir / "etc-machine-id", dir / "dbus-machine-id"}, std::nullopt, etc_id},
      {{dir / "etc-machine-id"}, 0x0242ac110002ULL, etc_id},
      {{dir / "missing", dir / "dbus-machine-id"}, std::nullopt, dbus_id},
      {{dir / "missing"}, 0x0242ac110002ULL, std::optional<std::string>()},  // filled below
      {{dir / "missing"}, std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    env::set_registry(env::stand_in_registry(c.files));
    env::set_adapter_lookup([a = c.adapter] { return a; });
    const std::string first = detail::compute();
    const std::string second = detail::compute();
    EXPECT_TRUE(is_hex32(first));
    // An adapter address without an expected identifier is the fourth case: its value depends on
    // this computer's host name, so only equality between the two starts can be checked.
    if (c.adapter && !c.same) {
      EXPECT_EQ(first, second) << "an adapter address is stable";
      EXPECT_NE(first, etc_id);
    } else if (c.same) {
      EXPECT_EQ(first, *c.same);
      EXPECT_EQ(second, *c.same);
    } else {
      // random_node() forces one of its 48 bits, which leaves 47 random ones, so two equal draws
      // are practically excluded.
      EXPECT_NE(first, second) << "without either, each start draws its own node";
    }
  }
  // The stand-in answers that one value only, and stores nothing.
  auto reg = env::stand_in_registry({dir / "etc-machine-id"});
  // Key and value name are written in other letter case than in the file on purpose: the lookup
  // must ignore case, as the Windows registry does.
  EXPECT_EQ(reg->read_string(env::Hive::local_machine, "software\\MICROSOFT\\Cryptography", "machineguid",
                             env::View::wow64_64),
            "3d1219c7c4c5404aaa1f6d2a48adfda4");
  EXPECT_FALSE(reg->read_string(env::Hive::current_user, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"));
  EXPECT_FALSE(reg->read_string(env::Hive::local_machine, "SOFTWARE\\Microsoft\\Other", "MachineGuid"));
  EXPECT_FALSE(reg->write_string(env::Hive::local_machine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", "x"));
  env::set_adapter_lookup(nullptr);
  env::set_registry(nullptr);
}

TEST(HwidPrefix, FixedPrefixIsMixedIntoTheHash) {
  std::string id = detail::id_of("guid:x");
  EXPECT_TRUE(is_hex32(id));
  // Without the prefix, id_of would equal the plain hash of the same text, cut to 32 digits.
  EXPECT_NE(id, crypto::sha256_hex("guid:x").substr(0, 32));
  EXPECT_NE(id, detail::id_of("guid:y"));
}

}  // namespace
}  // namespace qzv::hwid
