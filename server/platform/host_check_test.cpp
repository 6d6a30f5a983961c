#include "platform/host_check.hpp"

#include <gtest/gtest.h>

#include "platform/env.hpp"

namespace qzv::host_check {
namespace {

struct Case {
  const char* header;
  bool safe;
};

TEST(HostCheck, TableWithKnownComputerName) {
  const std::vector<std::string> own = {"Station.Example"};
  const Case cases[] = {
      {"127.0.0.1:7020", true},
      {"127.0.0.1", true},
      {"  127.0.0.1:7020 \t", true},
      {"192.168.1.20:7030", true},
      {"[::1]:7020", true},
      {"[::1]", true},
      {"[fe80::1%eth0]:7020", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"::1", false},  // unbracketed: the part before the last colon is ":"
      {"localhost:7020", true},
      {"LOCALHOST:7020", true},
      {"localhost.localdomain", true},
      {"deskbox:7020", true},          // the computer's first label
      {"DeskBox.lan:7020", true},      // its full name, any case
      {"deskbox.other:7020", false},   // another domain under the same label
      {"station.example:7020", true},  // in the given list, compared in lower case
      {"evil.example:7020", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example", false},
      {"01.2.3.4", false},  // not a dotted-quad literal
      {"127.1", false},
      {"", false},
      {"   ", false},
      {":7020", false},
      {"[]:7020", false},
      {"[::1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host_is_safe_for(c.header, "DeskBox.lan", own), c.safe) << "Host: '" << c.header << "'";
}

TEST(HostCheck, OwnNamesOnlyWhenGivenAndUnknownComputerName) {
  EXPECT_FALSE(host_is_safe_for("station.example", "", {}));
  EXPECT_TRUE(host_is_safe_for("station.example", "", {"station.example"}));
  EXPECT_FALSE(host_is_safe_for("deskbox", "", {}));  // no computer name read: no label passes
  EXPECT_TRUE(host_is_safe_for("127.0.0.1:7020", "", {}));
}

TEST(HostCheck, ReadsThisComputersName) {
  std::string name = env::host_name();
  if (name.empty()) GTEST_SKIP() << "no host name on this machine";
  EXPECT_TRUE(host_is_safe(name + ":7020"));
  EXPECT_TRUE(host_is_safe(name.substr(0, name.find('.'))));
  EXPECT_FALSE(host_is_safe("not-" + name + ".invalid:7020"));
  EXPECT_TRUE(host_is_safe("10.0.0.5:7020", {"10.0.0.5"}));
}

}  // namespace
}  // namespace qzv::host_check
