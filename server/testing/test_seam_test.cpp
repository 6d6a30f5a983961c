// The test seam itself: its environment form, and libcurl reaching a loopback TLS
// fake under the real host name only with both the host map and the test CA.
#include "testing/seam/test_seam.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/net_seam_curl.hpp"
#include "testing/fake_charting.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace qzv::testing {
namespace {

constexpr const char* HOST = "candles.example.test";

TEST(TestSeamEnvironment, HostMapCaAndAddresses) {
  TempDir dir;
  TestCa ca;
  std::ofstream(dir / "ca.pem", std::ios::binary) << ca.pem();
  ::setenv(TEST_CA_ENV, (dir / "ca.pem").string().c_str(), 1);
  ::setenv(TEST_HOSTS_ENV, " a.example=127.0.0.1:4001, b.example=127.0.0.1:4002 ,", 1);
  ::setenv(CRYPTO_REST_URL_ENV, "http://127.0.0.1:9", 1);
  auto seam = TestSeam::from_environment();
  EXPECT_EQ(seam->extra_ca_pem(), ca.pem());
  EXPECT_EQ(seam->connect_to("a.example", "443"), std::make_optional(std::make_pair(std::string("127.0.0.1"), std::string("4001"))));
  EXPECT_EQ(seam->connect_to("c.example", "443"), std::nullopt);
  EXPECT_EQ(seam->curl_connect_to(),
            (std::vector<std::string>{"a.example::127.0.0.1:4001", "b.example::127.0.0.1:4002"}));
  EXPECT_EQ(seam->address(CRYPTO_REST_URL_ENV), "http://127.0.0.1:9");
  EXPECT_EQ(seam->address(CRYPTO_STREAM_URL_ENV), std::nullopt);
  for (const char* bad : {"a.example", "a.example=127.0.0.1", "=127.0.0.1:1", "a.example=127.0.0.1:99999"}) {
    ::setenv(TEST_HOSTS_ENV, bad, 1);
    EXPECT_THROW(TestSeam::from_environment(), std::runtime_error) << bad;
  }
  ::setenv(TEST_HOSTS_ENV, "", 1);
  ::setenv(TEST_CA_ENV, (dir / "missing.pem").string().c_str(), 1);
  EXPECT_THROW(TestSeam::from_environment(), std::runtime_error);
  ::unsetenv(TEST_CA_ENV);
  ::unsetenv(TEST_HOSTS_ENV);
  ::unsetenv(CRYPTO_REST_URL_ENV);
}

TEST(TestSeamEnvironment, ThePhoneHostIsTakenOnlyAsALoopbackLiteral) {
  for (const auto& [value, taken] : std::vector<std::pair<const char*, bool>>{
           {"127.0.0.1", true}, {" ::1 ", true}, {"0.0.0.0", false}, {"10.0.0.8", false}, {"localhost", false}}) {
    ::setenv(TEST_PHONE_HOST_ENV, value, 1);
    auto seam = TestSeam::from_environment();
    EXPECT_EQ(seam->address(TEST_PHONE_HOST_ENV).has_value(), taken) << value;
  }
  ::unsetenv(TEST_PHONE_HOST_ENV);
  EXPECT_EQ(TestSeam::from_environment()->address(TEST_PHONE_HOST_ENV), std::nullopt);
}

// One GET over libcurl with whatever seam is installed: curl's result code.
CURLcode curl_get(const std::string& url) {
  CURL* h = curl_easy_init();
  net_seam::CurlOverrides seam;
  seam.apply(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  return rc;
}

TEST(TestSeamCurl, RealNameThroughTheHostMapAndTheTestCa) {
  TestCa ca;
  FakeCharting fake(ca.issue({HOST}));
  fake.start();
  const std::string url = std::string("https://") + HOST + "/socket.io/websocket";
  {
    ScopedSeam seam;
    seam->map_host(HOST, "127.0.0.1", fake.port());
    seam->trust_pem(ca.pem());
    EXPECT_EQ(curl_get(url), CURLE_OK);  // the fake answers a plain GET with an error status
    ASSERT_TRUE(fake.wait_finished(1, std::chrono::seconds(5)));
    ASSERT_EQ(fake.connections().size(), 1u);
    EXPECT_EQ(fake.connections()[0].headers.at("Host"), HOST);
    EXPECT_EQ(fake.connections()[0].target, "/socket.io/websocket");
  }
  {
    // The map without the CA: the certificate is refused.
    ScopedSeam seam;
    seam->map_host(HOST, "127.0.0.1", fake.port());
    EXPECT_NE(curl_get(url), CURLE_OK);
  }
  {
    // A certificate for another name, though signed by the trusted CA.
    FakeCharting other(ca.issue({"elsewhere.example.test"}));
    other.start();
    ScopedSeam seam;
    seam->map_host(HOST, "127.0.0.1", other.port());
    seam->trust_pem(ca.pem());
    EXPECT_NE(curl_get(url), CURLE_OK);
    EXPECT_TRUE(other.connections().empty());
  }
  // No seam: the name is not redirected at all.
  EXPECT_NE(curl_get(url), CURLE_OK);
  EXPECT_EQ(fake.connections().size(), 1u);
}

}  // namespace
}  // namespace qzv::testing
