// The updater's steps one by one: endpoints, versions, the manifest walk, the
// client hook, the minisign check against the minisign tool's own signatures,
// and the download with its bounds against the fake hub.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "testing/fake_hub.hpp"
#include "testing/shell_fixtures.hpp"
#include "testing/signing.hpp"
#include "updater.hpp"

namespace qzv::shell {
namespace {

using namespace testing;

// Binary mode keeps the bytes as given on each platform, and truncation lets a test rewrite the
// same package in place. The stream closes on return, so the content is flushed before a later
// step signs, serves or reads the file.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A fixed seed gives the same bytes in each run, so a failing case can be repeated. Another seed
// gives another body of the same kind.
std::string random_bytes(size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

TEST(UpdaterEndpoints, TheServersHubAddressesAndTheChannelRoutes) {
  // The shell cannot include the server's headers: the same two addresses
  // must stand in its sources.
  const fs::path root = QZV_SHELL_SOURCE_ROOT;
  // Both headers are joined into one text, so an address may stand in either of them.
  const std::string server_text =
      read_text(root / "server" / "core" / "config.hpp") + read_text(root / "server" / "setup" / "hub_address.hpp");
  ASSERT_FALSE(server_text.empty());
  for (const char* base : UPDATE_HUB_URLS) {
    // The quotes are part of the search: the address has to be a whole string literal there, and a
    // longer address that merely begins the same way does not count.
    EXPECT_NE(server_text.find(std::string("\"") + base + "\""), std::string::npos) << base;
    EXPECT_TRUE(std::string_view(base).ends_with("/qzv")) << base;
  }
  // The std::string on the left makes this compare characters; two const char* would compare
  // pointers.
  EXPECT_NE(std::string(UPDATE_HUB_URLS[0]), UPDATE_HUB_URLS[1]);
  std::vector<std::string> hubs(UPDATE_HUB_URLS.begin(), UPDATE_HUB_URLS.end());
  EXPECT_EQ(update_endpoints(hubs, "latest"),
            (std::vector<std::string>{hubs[0] + "/api/v1/version", hubs[1] + "/api/v1/version"}));
  EXPECT_EQ(update_endpoints(hubs, "stable"),
            (std::vector<std::string>{hubs[0] + "/api/v1/version/stable", hubs[1] + "/api/v1/version/stable"}));
}

TEST(UpdaterVersions, ComparedNumberByNumber) {
  struct Case {
    const char* candidate;
    const char* running;
    bool newer;
  };
  const Case cases[] = {
      {"1.9.113", "1.9.112", true},  {"1.10.0", "1.9.999", true},   {"1.9.112", "1.9.112", false},
      {"1.9.111", "1.9.112", false}, {"2", "1.9.112", true},        {"1.9.112.1", "1.9.112", true},
      {"1.9.112.0", "1.9.112", false}, {"01.09.113", "1.9.112", true}, {"1.9.99999999999999999999", "1.9.112", true},
      {"1.9.113-beta", "1.9.112", false}, {"v1.9.113", "1.9.112", false}, {"1..113", "1.9.112", false},
      {"", "1.9.112", false}, {"../../1.9.113", "1.9.112", false}, {"1.9.113 ", "1.9.112", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_newer(c.candidate, c.running), c.newer) << c.candidate;
}

TEST(UpdaterUrls, HttpsOrThisComputer) {
  EXPECT_TRUE(acceptable_update_url("https://hub.morvane.example/qzv/api/v1/version"));
  EXPECT_TRUE(acceptable_update_url("http://127.0.0.1:4000/qzv"));
  EXPECT_TRUE(acceptable_update_url("http://localhost/x"));
  EXPECT_TRUE(acceptable_update_url("http://[::1]:80/x"));
  EXPECT_FALSE(acceptable_update_url("http://hub.morvane.example/qzv"));
  // The whole host has to match: this one starts with the loopback address but is a name under
  // another domain.
  EXPECT_FALSE(acceptable_update_url("http://127.0.0.1.evil.example/x"));
  // A user part before the host is refused even when the host itself is this computer.
  EXPECT_FALSE(acceptable_update_url("http://user@127.0.0.1/x"));
  EXPECT_FALSE(acceptable_update_url("file:///etc/passwd"));
  EXPECT_FALSE(acceptable_update_url("ftp://hub/x"));
}

TEST(UpdaterClient, ReadTimeOutOfSixtySeconds) {
  UpdateClientSettings s;
  // Values unlike the defaults, so a hook that reset the other settings instead of passing them
  // through would show.
  s.total_timeout = std::chrono::milliseconds(5);
  s.max_bytes = 9;
  UpdateClientSettings c = configure_update_client(s);
  EXPECT_EQ(c.low_speed_limit, 1);
  EXPECT_EQ(c.low_speed_time_s, 60);
  EXPECT_EQ(c.total_timeout, std::chrono::milliseconds(5));  // the rest stays
  EXPECT_EQ(c.max_bytes, 9u);
}

// Builds the smallest manifest the walk accepts, with one platform entry. The default platform is
// the key of a non-Windows build, which is also what check_manifests looks up there when no
// platform is passed; another name yields a manifest without a matching entry.
std::string manifest(const std::string& version, const std::string& platform = "linux-x86_64") {
  return R"({"version":")" + version + R"(","platforms":{")" + platform +
         R"(":{"url":"https://cdn.example/p","signature":"sig"}}})";
}

TEST(UpdaterCheck, WalkOverTheEndpoints) {
  struct Case {
    const char* name;
    std::vector<HttpAnswer> answers;  // per endpoint, in order
    CheckKind want;
    // How many endpoints were requested. It tells a walk that stopped from one that moved on:
    // after the 204 the second endpoint would offer an update, yet only one request may be made.
    size_t asked;
  };
  const HttpAnswer down{false, 0, ""};
  // The 500 carries a good newer manifest, so the status must be judged before the body. A numeric
  // version counts as no version and moves on, so that case ends as an error only after the 404 of
  // the second endpoint, with two requests.
  const Case cases[] = {
      {"update", {{true, 200, manifest("1.9.113")}}, CheckKind::update, 1},
      {"204 is no update", {{true, 204, ""}, {true, 200, manifest("1.9.113")}}, CheckKind::none, 1},
      {"not newer", {{true, 200, manifest("1.9.112")}}, CheckKind::none, 1},
      {"no entry for the platform", {{true, 200, manifest("1.9.113", "windows-x86_64")}}, CheckKind::none, 1},
      {"404 moves on", {{true, 404, "nope"}, {true, 200, manifest("1.9.113")}}, CheckKind::update, 2},
      {"down moves on", {down, {true, 200, manifest("1.9.113")}}, CheckKind::update, 2},
      {"500 moves on", {{true, 500, manifest("1.9.113")}, {true, 204, ""}}, CheckKind::none, 2},
      {"no version moves on", {{true, 200, R"({"platforms":{}})"}, {true, 200, manifest("1.9.113")}}, CheckKind::update, 2},
      {"not JSON stops", {{true, 200, "<html>"}, {true, 200, manifest("1.9.113")}}, CheckKind::error, 1},
      {"deep nesting is not JSON", {{true, 200, std::string(5000, '[') + std::string(5000, ']')}}, CheckKind::error, 1},
      {"all fail", {{true, 404, ""}, down}, CheckKind::error, 2},
      {"version not a text", {{true, 200, R"({"version":113})"}, {true, 404, ""}}, CheckKind::error, 2},
  };
  const std::vector<std::string> endpoints{"https://a/v", "https://b/v"};
  for (const auto& c : cases) {
    size_t asked = 0;
    // Stands in for HTTP: it hands out the answers in order and checks that the endpoints are
    // asked in theirs. It indexes without a bound, so a case with a single answer must be one that
    // ends at the first endpoint; a case that moves on needs two.
    CheckResult r = check_manifests(endpoints, [&](const std::string& url) {
      EXPECT_EQ(url, endpoints[asked]);
      return c.answers[asked++];
    }, "1.9.112");
    EXPECT_EQ(r.kind, c.want) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
    if (r.kind == CheckKind::update) {
      EXPECT_EQ(r.info.version, "1.9.113");
      EXPECT_EQ(r.info.url, "https://cdn.example/p");
      EXPECT_EQ(r.info.signature, "sig");
    }
  }
}

TEST(UpdaterCheck, StableChannelAsksTheFirstHubsStableAddressThenTheSecond) {
  FakeHub hub;
  SigningKey key;  // not needed for the check, but the updater needs a key to exist
  TempDir dir;
  if (!minisign_available()) GTEST_SKIP() << "minisign is needed (scripts/install-deps installs it)";
  key = make_signing_key(dir.path(), "k");
  ASSERT_TRUE(key.ok);
  // Nothing is set for the first hub, so its 404 sends the walk on to this one. The plain route
  // below offers 1.9.200, so asking the wrong channel would show up as the wrong version.
  hub.set("/second/qzv/api/v1/version/stable", {HubAnswer::with(200, manifest("1.9.113"))});
  hub.set("/second/qzv/api/v1/version", {HubAnswer::with(200, manifest("1.9.200"))});
  UpdaterConfig cfg;
  cfg.endpoints = update_endpoints({hub.url("/qzv"), hub.url("/second/qzv")}, "stable");
  cfg.public_key = key.pubkey_text;
  cfg.running_version = "1.9.112";
  cfg.temp_root = dir.path();
  auto updater = Updater::build(cfg);
  ASSERT_TRUE(updater);
  CheckResult r = updater->check();
  ASSERT_EQ(r.kind, CheckKind::update) << r.error;
  EXPECT_EQ(r.info.version, "1.9.113");
  EXPECT_EQ(hub.requests(), (std::vector<std::string>{"/qzv/api/v1/version/stable", "/second/qzv/api/v1/version/stable"}));
}

TEST(UpdaterBuild, NeedsAKeyAndAcceptableEndpoints) {
  UpdaterConfig cfg;
  cfg.endpoints = {"https://hub.example/qzv/api/v1/version"};
  cfg.running_version = "1.9.112";
  EXPECT_FALSE(Updater::build(cfg));  // a build without a key has no updater
  // Right length and only base64 characters, so the refusal has to come from the decoded content
  // and not from the size check.
  cfg.public_key = std::string(152, 'A');
  EXPECT_FALSE(Updater::build(cfg));  // not a key file
  if (!minisign_available()) GTEST_SKIP() << "minisign is needed";
  TempDir dir;
  SigningKey key = make_signing_key(dir.path(), "k");
  ASSERT_TRUE(key.ok);
  ASSERT_EQ(key.pubkey_text.size(), 152u);
  cfg.public_key = key.pubkey_text;
  EXPECT_TRUE(Updater::build(cfg));
  // One unacceptable endpoint refuses the whole configuration, even beside a good one. The config
  // is passed by value, so each build gets its own copy and the test can go on changing cfg.
  cfg.endpoints.push_back("http://hub.example/qzv/api/v1/version");
  EXPECT_FALSE(Updater::build(cfg));
  cfg.endpoints.clear();
  EXPECT_FALSE(Updater::build(cfg));
}

class Signatures : public ::testing::Test {
 protected:
  // Makes two key pairs, the package and the decoded form of the first key. gtest builds a fresh
  // fixture for each test, so a test may alter the package freely; a skip here also skips the test
  // body.
  void SetUp() override {
    if (!minisign_available()) GTEST_SKIP() << "minisign is needed (scripts/install-deps installs it)";
    key_ = make_signing_key(dir_.path(), "right");
    other_ = make_signing_key(dir_.path(), "other");
    ASSERT_TRUE(key_.ok && other_.ok);
    auto k = decode_public_key(key_.pubkey_text);
    ASSERT_TRUE(k);
    pk_ = *k;
    file_ = dir_.path() / "package";
    write_file(file_, random_bytes(300000));
  }
  TempDir dir_;
  SigningKey key_, other_;
  PublicKey pk_;
  fs::path file_;
};

TEST_F(Signatures, PrehashedAndLegacySignaturesOfTheRightKeyPass) {
  std::string hashed = sign_file(key_, file_, false);
  std::string legacy = sign_file(key_, file_, true);
  ASSERT_FALSE(hashed.empty());
  ASSERT_FALSE(legacy.empty());
  // "ED" and "Ed" in base64 at the start of the second line.
  EXPECT_NE(hashed.find("\nRU"), std::string::npos) << "expected an ED signature line";
  // The bytes 'E' 'd' are 0x45 0x64, whose first two groups of six bits are 010001 and 010110,
  // hence "RW"; with 'D' (0x44) the second group is 010100, hence "RU". The newline ties the match
  // to the start of a line.
  EXPECT_NE(legacy.find("\nRW"), std::string::npos) << "expected an Ed signature line";
  EXPECT_TRUE(verify_minisign(pk_, file_, hashed).ok) << verify_minisign(pk_, file_, hashed).error;
  EXPECT_TRUE(verify_minisign(pk_, file_, legacy).ok) << verify_minisign(pk_, file_, legacy).error;
  // CR LF line ends of a signature copied through a manifest still read.
  std::string crlf;
  for (char c : hashed) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verify_minisign(pk_, file_, crlf).ok);
}

TEST_F(Signatures, AnotherKeyAChangedByteOrABadGlobalSignatureIsRefused) {
  // The package is intact and this signature is valid for it; only the key differs.
  std::string by_other = sign_file(other_, file_);
  EXPECT_FALSE(verify_minisign(pk_, file_, by_other).ok);

  std::string good = sign_file(key_, file_);
  std::string legacy = sign_file(key_, file_, true);
  std::string bytes = read_text(file_);
  // Flips the lowest bit of one byte in the middle, leaving the size alone. The same XOR further
  // down restores it, and the check passing again shows that the refusals came from this bit.
  bytes[123456] = static_cast<char>(bytes[123456] ^ 1);
  write_file(file_, bytes);
  EXPECT_FALSE(verify_minisign(pk_, file_, good).ok);
  EXPECT_FALSE(verify_minisign(pk_, file_, legacy).ok);
  bytes[123456] = static_cast<char>(bytes[123456] ^ 1);
  write_file(file_, bytes);
  EXPECT_TRUE(verify_minisign(pk_, file_, good).ok);

  // The trusted comment is covered by the global signature.
  std::string changed = good;
  // The leading newline keeps the search from matching inside "untrusted comment: " on the first
  // line. The pattern is 18 characters long, so the insertion lands on the first character of the
  // comment's own text.
  size_t at = changed.find("\ntrusted comment: ");
  ASSERT_NE(at, std::string::npos);
  changed.insert(at + 18, "x");
  EXPECT_FALSE(verify_minisign(pk_, file_, changed).ok);
  // A global signature of the right length but wrong bytes.
  std::vector<std::string> lines;
  // Splits into lines without their newline; a final newline adds no empty line, and a last line
  // without one is still taken.
  for (size_t s = 0, e; s < good.size(); s = e + 1) {
    e = good.find('\n', s);
    if (e == std::string::npos) e = good.size();
    lines.push_back(good.substr(s, e - s));
  }
  ASSERT_GE(lines.size(), 4u);
  // Swapping one letter for another keeps the base64 valid and its length unchanged, so the
  // failure comes from the signature check and not from decoding. The other three lines stay as
  // signed.
  lines[3][5] = lines[3][5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verify_minisign(pk_, file_, lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n").ok);
  // Not a signature at all.
  EXPECT_FALSE(verify_minisign(pk_, file_, "").ok);
  EXPECT_FALSE(verify_minisign(pk_, file_, "a\nb\nc\nd\n").ok);
  // A file that cannot be read is a failed result, not an exception.
  EXPECT_FALSE(verify_minisign(pk_, dir_.path() / "missing", good).ok);
}

TEST_F(Signatures, PublicKeyText) {
  EXPECT_EQ(key_.pubkey_text.size(), 152u);
  EXPECT_FALSE(decode_public_key(key_.pubkey_text.substr(0, 151)));
  EXPECT_FALSE(decode_public_key(key_.pubkey_text + "A"));
  std::string broken = key_.pubkey_text;
  // Outside the base64 alphabet, with the length still 152.
  broken[10] = '*';
  EXPECT_FALSE(decode_public_key(broken));
}

// ---------------------------------------------------------------------------
// Download

struct Pieces {
  // Guards the counters while the callbacks run; the tests read them without it, after
  // download_to_file has returned.
  std::mutex m;
  uint64_t got = 0;
  size_t calls = 0;
  std::optional<uint64_t> header;
  bool finished = false;
};

// The callbacks keep a reference to p, so p has to outlive the download. cancelled stays unset,
// which the download must accept as "do not abort".
DownloadCallbacks count_into(Pieces& p) {
  DownloadCallbacks cb;
  cb.progress = [&p](uint64_t len, std::optional<uint64_t> h) {
    std::lock_guard lock(p.m);
    p.got += len;
    ++p.calls;
    p.header = h;
  };
  cb.finish = [&p] {
    std::lock_guard lock(p.m);
    p.finished = true;
  };
  return cb;
}

TEST(UpdaterDownload, StreamsToTheFileWithOrWithoutALengthHeader) {
  FakeHub hub;
  TempDir dir;
  const std::string body = random_bytes(700000, 3);
  write_file(dir.path() / "src", body);
  HubAnswer with;
  with.file = dir.path() / "src";
  with.piece = 100000;
  HubAnswer without = with;
  without.length_header = false;
  hub.set("/p1", {with});
  hub.set("/p2", {without});
  UpdateClientSettings s = configure_update_client({});
  for (const char* path : {"/p1", "/p2"}) {
    Pieces p;
    fs::path out = dir.path() / (std::string("out") + (path + 1));
    DownloadResult r = download_to_file(hub.url(path), s, out, count_into(p));
    ASSERT_TRUE(r.ok) << path << ": " << r.error;
    EXPECT_EQ(read_text(out), body);
    EXPECT_EQ(p.got, body.size());
    // Only a lower bound: the transport may split or join the hub's pieces, so the exact count is
    // not fixed.
    EXPECT_GE(p.calls, 2u);
    EXPECT_TRUE(p.finished);
    if (std::string(path) == "/p1") {
      EXPECT_EQ(p.header, body.size());
    } else {
      EXPECT_FALSE(p.header);
    }
  }
}

TEST(UpdaterDownload, FailuresAndBounds) {
  FakeHub hub;
  TempDir dir;
  const std::string body = random_bytes(400000, 5);
  write_file(dir.path() / "src", body);
  HubAnswer broken;
  broken.file = dir.path() / "src";
  broken.break_after = 150000;
  broken.piece = 50000;
  HubAnswer stalled = broken;
  // Copied from the broken answer, so the break is removed to leave the stall as the only failure.
  stalled.break_after.reset();
  stalled.stall_after = 100000;
  // Announces one byte over the cap but holds three, which tests the limit without a body of 1
  // GiB.
  HubAnswer announced_big;
  announced_big.body = "abc";
  announced_big.announced = PACKAGE_MAX_BYTES + 1;
  // Without a length header only counting the received bytes can catch the excess: 400000 bytes
  // against a cap of 399999.
  HubAnswer counted_big;
  counted_big.file = dir.path() / "src";
  counted_big.length_header = false;
  // 400000 bytes in pieces of 20000 are 20 pieces, 100 ms apart. Data keeps flowing, so the
  // low-speed rule stays quiet and the total time-out of 500 ms has to end it.
  HubAnswer slow;
  slow.file = dir.path() / "src";
  slow.piece = 20000;
  slow.piece_delay = std::chrono::milliseconds(100);  // 2 s in all
  hub.set("/broken", {broken});
  hub.set("/stalled", {stalled});
  hub.set("/big", {announced_big});
  hub.set("/counted", {counted_big});
  hub.set("/slow", {slow});
  struct Case {
    const char* path;
    UpdateClientSettings settings;
  };
  UpdateClientSettings base = configure_update_client({});
  base.max_bytes = PACKAGE_MAX_BYTES;
  UpdateClientSettings stall_s = base;
  stall_s.low_speed_time_s = 1;  // the 60 s read time-out, shortened
  UpdateClientSettings counted_s = base;
  counted_s.max_bytes = body.size() - 1;  // counted beyond the cap, without a header
  UpdateClientSettings slow_s = base;
  slow_s.total_timeout = std::chrono::milliseconds(500);
  const Case cases[] = {{"/missing", base}, {"/broken", base}, {"/stalled", stall_s},
                        {"/big", base},     {"/counted", counted_s}, {"/slow", slow_s}};
  for (const auto& c : cases) {
    Pieces p;
    const auto t0 = std::chrono::steady_clock::now();
    DownloadResult r = download_to_file(hub.url(c.path), c.settings, dir.path() / (std::string("o") + (c.path + 1)),
                                        count_into(p));
    EXPECT_FALSE(r.ok) << c.path;
    EXPECT_FALSE(r.error.empty()) << c.path;
    EXPECT_FALSE(p.finished) << c.path;
    // Far below the 60 s read time-out and the 30 minute total, so the shortened limits must be
    // what ended the stalled and slow cases.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << c.path;
    if (std::string(c.path) == "/missing") {
      EXPECT_EQ(p.calls, 0u);  // a 404's body is no package piece
    }
    if (std::string(c.path) == "/counted") {
      // The piece that would cross the cap must not be reported as progress.
      EXPECT_LE(p.got, counted_s.max_bytes);
    }
  }
  // Only http and https, and plain http only to this computer.
  Pieces p;
  EXPECT_FALSE(download_to_file("file:///etc/hostname", base, dir.path() / "f", count_into(p)).ok);
  EXPECT_FALSE(download_to_file("http://example.invalid/p", base, dir.path() / "g", count_into(p)).ok);
}

}  // namespace
}  // namespace qzv::shell
