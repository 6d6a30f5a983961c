#include "core/sync_wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/crypto.hpp"

namespace qzv::sync_wire {
namespace {

TEST(SyncWire, Base64urlRoundTripsEveryLengthWithoutPadding) {
  std::string bytes;
  for (int n = 0; n < 40; ++n) {
    std::string text = b64(bytes);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(text.find('+'), std::string::npos);
    EXPECT_EQ(text.find('/'), std::string::npos);
    EXPECT_EQ(b64_decode(text), bytes);
    if (!bytes.empty()) {
      EXPECT_EQ(unb64(text, bytes.size()), bytes);
    }
    bytes.push_back(static_cast<char>(0xF0 + n * 37));
  }
  // Known vectors (RFC 4648 with the URL-safe alphabet).
  EXPECT_EQ(b64("\xfb\xff"), "-_8");
  EXPECT_EQ(b64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(b64("fo"), "Zm8");
}

TEST(SyncWire, StrictDecodingRefusesAllButTheCanonicalForm) {
  struct Case {
    std::string text;
    std::optional<size_t> size;
    std::string_view error;
  };
  std::string tag15 = b64(std::string(15, 'x'));
  const Case cases[] = {
      {"", std::nullopt, ERR_NOT_B64},
      {"Zm8=", std::nullopt, ERR_NOT_B64},        // padding
      {"ab+c", std::nullopt, ERR_NOT_B64},        // standard alphabet
      {"ab/c", std::nullopt, ERR_NOT_B64},
      {"Zm 8", std::nullopt, ERR_NOT_B64},
      {"Z", std::nullopt, ERR_NOT_B64},           // no byte can end there
      {"Zm9", std::nullopt, ERR_NOT_CANONICAL},   // unused bits set in the last character
      {"Zm-", std::nullopt, ERR_NOT_CANONICAL},
      {tag15, 16, ERR_WRONG_LENGTH},
  };
  for (const auto& c : cases) {
    try {
      unb64(c.text, c.size);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const WrapError& e) {
      EXPECT_EQ(e.what(), c.error) << c.text;
    }
  }
  // The lenient reader of the hub's fields takes what the strict one refuses for form.
  EXPECT_EQ(b64_decode("Zm9"), "fo");
  EXPECT_THROW(b64_decode("Zm8="), WrapError);
}

TEST(SyncWire, WireBytesAreCompactUtf8InObjectOrder) {
  json req = json::object();
  req["user"] = "J\xc3\xbcrgen";
  req["a"] = 1.0;
  req["items"] = json::array({json{{"z", 1}, {"b", "\xf0\x9f\x98\x80"}}});
  EXPECT_EQ(wire_bytes(req),
            "{\"user\":\"J\xc3\xbcrgen\",\"a\":1.0,\"items\":[{\"z\":1,\"b\":\"\xf0\x9f\x98\x80\"}]}");
  json bad = json{{"x", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_THROW(wire_bytes(bad), json_out::NonFiniteError);
  json inf = json{{"x", std::numeric_limits<double>::infinity()}};
  EXPECT_THROW(wire_bytes(inf), json_out::NonFiniteError);
}

TEST(SyncWire, WrapSecretIsHmacOverLabelAccountAndDevice) {
  std::string key(32, '\x11');
  std::string k = wrap_secret(key, "anna", "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(k.size(), 32u);
  EXPECT_EQ(k, crypto::hmac_sha256(key, std::string(WRAP_INFO) + "anna|0123456789abcdef0123456789abcdef"));
  // Per account, per device and per password.
  EXPECT_NE(k, wrap_secret(key, "Anna", "0123456789abcdef0123456789abcdef"));
  EXPECT_NE(k, wrap_secret(key, "anna", "ffffffffffffffffffffffffffffffff"));
  EXPECT_NE(k, wrap_secret(std::string(32, '\x12'), "anna", "0123456789abcdef0123456789abcdef"));

  auto error_of = [](auto fn) {
    try {
      fn();
    } catch (const WrapError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(error_of([&] { wrap_secret("", "anna", "id"); }), ERR_DERIVED_MISSING);
  EXPECT_EQ(error_of([&] { wrap_secret(key, "", "id"); }), ERR_IDS_NEEDED);
  EXPECT_EQ(error_of([&] { wrap_secret(key, "anna", ""); }), ERR_IDS_NEEDED);
  EXPECT_EQ(error_of([&] { wrap_secret(key, "an\xff", "id"); }), ERR_IDS_NOT_TEXT);
}

}  // namespace
}  // namespace qzv::sync_wire
