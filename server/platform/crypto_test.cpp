// Base64 as the station reads and writes it.
#include <gtest/gtest.h>

#include "platform/crypto.hpp"

namespace qzv::crypto {
namespace {

TEST(Base64, TheStrictReaderTakesOnlyTheAlphabetAndWholePadding) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", std::string()},
      {"TWFu", std::string("Man")},
      {"TWE=", std::string("Ma")},
      {"TQ==", std::string("M")},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"TWFuTWE=", std::string("ManMa")},
      {"TWF", std::nullopt},        // not a multiple of 4
      {"TQ", std::nullopt},         // padding left out
      {"TW=u", std::nullopt},       // "=" inside
      {"T===", std::nullopt},       // three pads
      {"TWE=TWFu", std::nullopt},   // padding before the end
      {"TW!u", std::nullopt},       // outside the alphabet
      {"TW u", std::nullopt},       // white space is the caller's to remove
      {"TWF-", std::nullopt},       // the URL-safe alphabet is not this one
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode_strict(c.in), c.want) << c.in;
  // The lenient reader skips what the strict one refuses.
  EXPECT_EQ(base64_decode("TW!Fu"), std::optional<std::string>("Man"));
  // Round trips of every length.
  std::string bytes;
  for (int n = 0; n < 40; ++n) {
    EXPECT_EQ(base64_decode_strict(base64_encode(bytes)), bytes) << n;
    EXPECT_EQ(base64_encode(bytes).size(), base64_size(bytes.size())) << n;
    // Appended in place: what was there stays, the text follows it whole.
    std::string framed = "{\"body\":\"";
    base64_append(framed, bytes);
    EXPECT_EQ(framed, "{\"body\":\"" + base64_encode(bytes)) << n;
    bytes += static_cast<char>(n * 37);
  }
}

}  // namespace
}  // namespace qzv::crypto
