/*
 * Runs http_get against two local HTTPS servers that stand in for the wiki and the feed host. The
 * seam points the real host names at their ports and trusts a test authority, so addresses,
 * certificates and Host headers are the real ones. Each path on the servers triggers one
 * behaviour, such as a redirect, an oversized body or a stall. The tests check the returned status
 * and text, and count the requests each server received to prove that a refused address was never
 * contacted.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "analytics/news_events.hpp"
#include "core/config.hpp"
#include "testing/fake_https.hpp"
#include "testing/seam/test_seam.hpp"
#include "testing/test_ca.hpp"

namespace ne = qzv::news_events;
using qzv::testing::FakeHttps;
using qzv::testing::ScopedSeam;
using qzv::testing::TestCa;

namespace {

// Built on first use and shared by the tests, so the servers' certificates all chain to one
// authority.
TestCa& test_ca() {
  static TestCa ca;
  return ca;
}

const std::string WIKI = "https://" + std::string{ne::WIKI_HOST};
const std::string WH = "https://" + std::string{ne::WH_HOST};

FakeHttps::Response redirect(int status, std::string location) {
  return {status, {{"Location", std::move(location)}}, ""};
}

// Gives each test fresh servers, so request counts start at zero.
class GuardedFetch : public ::testing::Test {
 protected:
  // The servers must be started before map_host, which needs their ports. Each certificate names
  // only its own host.
  void SetUp() override {
    wiki_ = std::make_unique<FakeHttps>(test_ca().issue({std::string{ne::WIKI_HOST}}));
    wh_ = std::make_unique<FakeHttps>(test_ca().issue({std::string{ne::WH_HOST}}));
    wiki_->start();
    wh_->start();
    seam_->trust_pem(test_ca().pem());
    seam_->map_host(std::string{ne::WIKI_HOST}, "127.0.0.1", wiki_->port());
    seam_->map_host(std::string{ne::WH_HOST}, "127.0.0.1", wh_->port());
    wh_->handle([](const FakeHttps::Request& r) -> FakeHttps::Response {
      if (r.target == "/to-wiki") return redirect(302, WIKI + "/w/api.php");
      return {200, {{"Content-Type", "application/rss+xml; charset=UTF-8"}}, "<rss/>"};
    });
    wiki_->handle([](const FakeHttps::Request& r) -> FakeHttps::Response {
      const std::string& t = r.target;
      if (t == "/to-wh") return redirect(301, WH + "/presidential-actions/feed/");
      if (t == "/to-http") return redirect(308, "http://" + std::string{ne::WIKI_HOST} + "/ok");
      // A relative target with a query, to show that resolution keeps the host and the "?x=1".
      if (t == "/hop") return redirect(301, "/wiki/next?x=1");
      if (t == "/wiki/next?x=1") return {200, {{"Content-Type", "text/plain"}}, "followed"};
      // An endless chain: /chain1 leads to /chain2 and so on, so only the request limit can end
      // it.
      if (t.rfind("/chain", 0) == 0) return redirect(307, "/chain" + std::to_string(std::stoi(t.substr(6)) + 1));
      if (t == "/no-location") return {301, {}, "moved"};
      if (t == "/stall") {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return {200, {}, "late"};
      }
      if (t == "/blank-location") return redirect(302, "   ");
      if (t == "/not-modified") return {304, {}, ""};
      if (t == "/choices") return {300, {{"Content-Type", "text/plain"}}, "pick one"};
      // One byte over the limit; the next path serves exactly the limit, so the pair pins the
      // boundary.
      if (t == "/big") return {200, {}, std::string(ne::MAX_BODY_BYTES + 1, 'a')};
      if (t == "/exact") return {200, {}, std::string(ne::MAX_BODY_BYTES, 'a')};
      if (t == "/latin1") return {200, {{"Content-Type", "text/plain; charset=ISO-8859-1"}}, "caf\xE9"};
      // The literal is split because "\xFFb" would be read as one longer hex escape.
      if (t == "/bad-utf8") return {200, {{"Content-Type", "text/plain"}}, "a\xFF" "b"};
      return {200, {{"Content-Type", "application/json; charset=utf-8"}}, "{}"};
    });
  }
  void TearDown() override {
    wiki_->stop();
    wh_->stop();
  }

  ScopedSeam seam_;
  std::unique_ptr<FakeHttps> wiki_, wh_;
};

// Wrong scheme, unknown host and unparsable text all give status 0, and neither server sees a
// request.
TEST_F(GuardedFetch, RefusedAddressesSendNothing) {
  EXPECT_EQ(ne::http_get("http://" + std::string{ne::WIKI_HOST} + "/w/api.php"), (ne::HttpResult{0, ""}));
  EXPECT_EQ(ne::http_get("https://elsewhere.example/"), (ne::HttpResult{0, ""}));
  EXPECT_EQ(ne::http_get("not an address"), (ne::HttpResult{0, ""}));
  EXPECT_TRUE(wiki_->requests().empty());
  EXPECT_TRUE(wh_->requests().empty());
}

// A redirect to the other service or to plain http returns its own status with no text, while one
// within the service is followed.
TEST_F(GuardedFetch, RedirectsStayWithTheirService) {
  EXPECT_EQ(ne::http_get(WIKI + "/to-wh"), (ne::HttpResult{301, ""}));
  EXPECT_TRUE(wh_->requests().empty());
  EXPECT_EQ(ne::http_get(WH + "/to-wiki"), (ne::HttpResult{302, ""}));
  EXPECT_EQ(wiki_->requests().size(), 1u);  // only the first request above
  EXPECT_EQ(ne::http_get(WIKI + "/to-http"), (ne::HttpResult{308, ""}));
  EXPECT_EQ(ne::http_get(WIKI + "/hop"), (ne::HttpResult{200, "followed"}));
}

// The chain costs four requests and then yields 310. A redirect with a missing or blank Location
// ends with its own status. The text returned for 300 shows that this code is not treated as a
// redirect, since a redirect's body is dropped.
TEST_F(GuardedFetch, RedirectChainsAndOddStatuses) {
  const size_t before = wiki_->requests().size();
  EXPECT_EQ(ne::http_get(WIKI + "/chain1"), (ne::HttpResult{310, ""}));
  EXPECT_EQ(wiki_->requests().size() - before, 4u);
  EXPECT_EQ(ne::http_get(WIKI + "/no-location"), (ne::HttpResult{301, ""}));
  EXPECT_EQ(ne::http_get(WIKI + "/blank-location"), (ne::HttpResult{302, ""}));
  EXPECT_EQ(ne::http_get(WIKI + "/not-modified").status, 304);
  EXPECT_EQ(ne::http_get(WIKI + "/choices"), (ne::HttpResult{300, "pick one"}));
}

// A Latin-1 E9 comes out as the two UTF-8 bytes C3 A9, and the stray FF as one replacement
// character with its neighbours intact.
TEST_F(GuardedFetch, BodyLimitAndDecoding) {
  EXPECT_EQ(ne::http_get(WIKI + "/big"), (ne::HttpResult{413, ""}));
  const auto exact = ne::http_get(WIKI + "/exact");
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.text.size(), ne::MAX_BODY_BYTES);
  EXPECT_EQ(ne::http_get(WIKI + "/latin1").text, "caf\xC3\xA9");
  EXPECT_EQ(ne::http_get(WIKI + "/bad-utf8").text, "a\xEF\xBF\xBD" "b");
}

// The Host header must carry the real name, although the connection goes to a local port.
TEST_F(GuardedFetch, UserAgent) {
  ASSERT_EQ(ne::http_get(WH + "/presidential-actions/feed/").status, 200);
  const auto reqs = wh_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.at("user-agent"),
            "QZV/" + std::string{qzv::config::QZV_VERSION} + " (Morvane Trading Station)");
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].headers.at("host"), std::string{ne::WH_HOST});
}

// A source that stops answering costs its time-out and no more, and the caller hears of it.
TEST_F(GuardedFetch, AStalledSourceIsATransportErrorAfterItsTimeOut) {
  // Without the time-out the answer would come, late, after 1.5 s.
  EXPECT_THROW(ne::http_get(WIKI + "/stall", 0.3), ne::TransportError);
}

// The rogue server holds a certificate for the right name, but from an authority the client does
// not trust. The handshake fails, so no HTTP request reaches it; remapping the host is what sends
// the client there.
TEST_F(GuardedFetch, CertificateOfAnotherCaIsRefused) {
  TestCa other("Other CA");
  FakeHttps rogue(other.issue({std::string{ne::WIKI_HOST}}));
  rogue.start();
  seam_->map_host(std::string{ne::WIKI_HOST}, "127.0.0.1", rogue.port());
  EXPECT_THROW(ne::http_get(WIKI + "/w/api.php", 5.0), ne::TransportError);
  rogue.stop();
  EXPECT_TRUE(rogue.requests().empty());
}

}  // namespace
