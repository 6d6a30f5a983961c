/*
 * Exercises pairing, lockout, token expiry and storage against a real store in a temporary
 * directory. Most tests use a clock that reads a plain number, so they reach the end of a window
 * by moving it instead of waiting. Building a second PhoneAccess on the same store plays the part
 * of a restart, because only the stored map carries over. Writes run inline except in the last
 * test, which puts a strand over a thread pool and checks their order.
 */
#include "app/phone/phone_access.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>

#include "core/store.hpp"
#include "testing/run_loop.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::phone {
namespace {

// The store is declared after the directory and so is destroyed before it. The clock captures the
// fixture, not the value of t, so an access object already built sees each change of t.
struct PhoneAccessTest : ::testing::Test {
  qzv::testing::TempDir dir{"qzv-phone-access"};
  std::unique_ptr<store::Store> store = std::make_unique<store::Store>(dir / "ostrel.sqlite");
  double t = 1'700'000'000.0;
  Clock clock = [this] { return t; };

  std::unique_ptr<PhoneAccess> make() { return std::make_unique<PhoneAccess>(store.get(), clock); }
  // The null default tells a map that was never written from one written empty.
  json stored() { return store->get_kv(KV_KEY, nullptr); }
};

// The code written with full-width digits: six digits of another script.
std::string full_width(const std::string& code) {
  std::string out;
  for (char c : code) {
    // U+FF10 is the full-width zero, and these code points take three bytes in UTF-8: '7' becomes
    // U+FF17, the bytes EF BC 97.
    const int cp = 0xFF10 + (c - '0');
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

TEST_F(PhoneAccessTest, CodesPairOnlyInTheirExactFormWhileFreshAndOnce) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> given;
    double later_s;
    bool pairs;
  };
  const std::vector<Case> cases = {
      {"blanks around", [](const std::string& c) { return "  " + c + "\t\n"; }, 0, true},
      {"just before expiry", [](const std::string& c) { return c; }, 599.9, true},
      {"five digits", [](const std::string& c) { return c.substr(0, 5); }, 0, false},
      {"seven digits", [](const std::string& c) { return c + "7"; }, 0, false},
      {"a letter", [](const std::string& c) { return c.substr(0, 5) + "a"; }, 0, false},
      {"other digits", [](const std::string& c) { return full_width(c); }, 0, false},
      {"expired", [](const std::string& c) { return c; }, 600, false},
      {"empty", [](const std::string&) { return std::string(); }, 0, false},
  };
  for (const Case& c : cases) {
    // A new object for each case, as failures live in memory and would otherwise add up under the
    // shared address.
    auto access = make();
    const std::string code = access->fresh_code();
    ASSERT_EQ(code.size(), 6u);
    for (char d : code) ASSERT_TRUE(d >= '0' && d <= '9') << code;
    // The shift is never undone between cases; each code is rolled at the current t, so only the
    // time since then matters.
    t += c.later_s;
    auto token = access->pair(c.given(code), "10.0.0.5");
    EXPECT_EQ(token.has_value(), c.pairs) << c.name;
    EXPECT_EQ(access->failures("10.0.0.5"), c.pairs ? 0 : 1) << c.name;
    if (c.pairs) {
      EXPECT_TRUE(access->valid(*token)) << c.name;
      EXPECT_TRUE(access->code_used()) << c.name;
      EXPECT_FALSE(access->code_valid()) << c.name;
      // The code works once.
      EXPECT_FALSE(access->pair(code, "10.0.0.6")) << c.name;
    }
  }
}

TEST_F(PhoneAccessTest, TheBrakeLocksAnAddressAfterFiveFailuresInsideTheWindow) {
  auto access = make();
  const std::string code = access->fresh_code();
  const double first = t;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(access->locked_for("A"), 0);
    // Seven characters with a letter can never match, whatever random code was rolled.
    EXPECT_FALSE(access->pair("000000x", "A"));
    t += 1;
  }
  t = first + 10.5;
  // The oldest failure is 10.5 seconds old: 300 - 10.5 = 289.5, cut to 289, plus 1.
  EXPECT_EQ(access->locked_for("A"), 290);
  // Locked: even the right code is refused, and the attempt is not recorded.
  EXPECT_FALSE(access->pair(code, "A"));
  EXPECT_EQ(access->failures("A"), 5);
  t = first + 20.5;
  EXPECT_EQ(access->locked_for("A"), 280);
  // Other addresses go on; "" and "?" are addresses like any other.
  EXPECT_EQ(access->locked_for(""), 0);
  EXPECT_FALSE(access->pair("1", "?"));
  EXPECT_EQ(access->failures("?"), 1);
  // Once the oldest failure leaves the window the lock goes with it.
  t = first + 300;
  // At an age of exactly 300 the first failure is out, which leaves those made 1 to 4 seconds
  // after it: four, one short of the lock.
  EXPECT_EQ(access->locked_for("A"), 0);
  EXPECT_EQ(access->failures("A"), 4);

  // A fresh code frees every address.
  for (int i = 0; i < 5; ++i) access->pair("x", "B");
  EXPECT_GT(access->locked_for("B"), 0);
  const std::string next = access->fresh_code();
  EXPECT_EQ(access->locked_for("B"), 0);
  EXPECT_TRUE(access->pair(next, "B"));
}

TEST_F(PhoneAccessTest, AFailureOlderThanTheWindowNoLongerCounts) {
  auto access = make();
  access->fresh_code();
  const double first = t;
  access->pair("x", "A");
  for (double at : {100.0, 200.0, 250.0}) {
    t = first + at;
    access->pair("x", "A");
  }
  t = first + 301;
  access->pair("x", "A");
  // Five attempts were made, at 0, 100, 200, 250 and 301 seconds, but the first is 301 seconds old
  // by now and drops out.
  EXPECT_EQ(access->locked_for("A"), 0);
  EXPECT_EQ(access->failures("A"), 4);
}

TEST_F(PhoneAccessTest, TwentyFailuresFromAllAddressesClearTheCode) {
  auto access = make();
  const std::string code = access->fresh_code();
  // Each failure comes from its own address, so no address gets locked and only the count on the
  // code grows, to 19.
  for (int i = 0; i < CODE_FAIL_CAP - 1; ++i) access->pair("x", "10.0.0." + std::to_string(i));
  EXPECT_TRUE(access->code_valid());
  access->pair("x", "10.0.1.1");
  EXPECT_FALSE(access->code_valid());
  EXPECT_FALSE(access->code_used());  // cleared, not consumed
  // This address has no failures yet, so the right code is refused because the code is gone, not
  // because of a lock.
  EXPECT_FALSE(access->pair(code, "10.0.2.2"));
  // A new code starts a new count.
  const std::string next = access->fresh_code();
  EXPECT_TRUE(access->pair(next, "10.0.2.2"));
}

TEST_F(PhoneAccessTest, TokensAreStoredOnlyAsHashesAndOutliveARestart) {
  std::string token;
  {
    auto access = make();
    token = *access->pair(access->fresh_code(), "A");
  }
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(token.size(), 43u);
  for (char c : token)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << token;
  const json s = stored();
  ASSERT_TRUE(s.is_object());
  ASSERT_EQ(s.size(), 1u);
  const std::string name = s.begin().key();
  EXPECT_EQ(name, token_hash(token));
  EXPECT_EQ(name.size(), 64u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s.dump().find(token), std::string::npos);
  EXPECT_DOUBLE_EQ(s.begin().value().get<double>(), t + TOKEN_TTL_S);

  auto again = make();
  EXPECT_EQ(again->paired(), 1);
  EXPECT_TRUE(again->valid(token));
  // Whatever is presented gets hashed before the lookup, so a stored name turns into a different
  // name and finds nothing.
  EXPECT_FALSE(again->valid(name));  // the stored name is no token
  EXPECT_FALSE(again->valid(""));
}

TEST_F(PhoneAccessTest, ExpiredTokensAreRefusedRemovedAndNeverCounted) {
  // A stored map as it may be found: one live, one expired, one unreadable, one
  // member that is no hash.
  const std::string live = "live-token", old = "old-token";
  // The old token's expiry is written as text, which takes the constructor through its string
  // parsing as well.
  store->set_kv(KV_KEY, json{{token_hash(live), t + 100},
                             {token_hash(old), std::to_string(t + 10)},
                             {token_hash("bad"), "soon"},
                             {"a-clear-token", t + 100}});
  auto access = make();
  EXPECT_EQ(access->paired(), 2);
  t += 10;  // the old one expires now
  // An expiry equal to the current time already counts as expired.
  EXPECT_EQ(access->paired(), 1);
  EXPECT_EQ(stored().size(), 4u);  // counting writes nothing
  EXPECT_FALSE(access->valid(old));
  // Refusing the old token rewrites the whole map from memory, so the two members skipped at
  // loading vanish from the store too. The live expiry has not moved: t advanced by 10, so t + 100
  // is now t + 90.
  EXPECT_EQ(stored(), json({{token_hash(live), t + 90}}));
  EXPECT_TRUE(access->valid(live));
  EXPECT_FALSE(access->valid("a-clear-token"));

  store->set_kv(KV_KEY, json::array({1, 2}));
  EXPECT_EQ(make()->paired(), 0);
}

TEST_F(PhoneAccessTest, ForgetAllCountsEveryTokenAndAlwaysWrites) {
  auto access = make();
  // Nothing was paired, yet the write still happens and turns the missing value into an empty
  // object.
  EXPECT_EQ(access->forget_all(), 0);
  EXPECT_EQ(stored(), json::object());
  access->pair(access->fresh_code(), "A");
  access->pair(access->fresh_code(), "B");
  t += TOKEN_TTL_S;  // both expired: still counted as signed off
  // No call since the clock moved has pruned the map, so both expired tokens are still in it.
  EXPECT_EQ(access->forget_all(), 2);
  EXPECT_EQ(stored(), json::object());
}

TEST_F(PhoneAccessTest, WithoutAStoreTokensLiveInMemory) {
  PhoneAccess access(nullptr, clock);
  auto token = access.pair(access.fresh_code(), "A");
  ASSERT_TRUE(token);
  EXPECT_TRUE(access.valid(*token));
  EXPECT_EQ(access.forget_all(), 1);
}

TEST(PhoneConcurrency, TokenWritesLandInTheOrderTheyWereMade) {
  qzv::testing::TempDir dir("qzv-phone-order");
  store::Store store(dir / "ostrel.sqlite");
  // With three threads the writes could overlap or change places if the strand did not run them
  // one after another.
  boost::asio::thread_pool pool(3);
  auto writer = boost::asio::make_strand(pool.get_executor());
  boost::asio::io_context loop;
  PhoneAccess access(&store, {}, boost::asio::any_io_executor(writer));
  const std::string first = *access.pair(access.fresh_code(), "A");

  // Hold the writer, queue a sign-off and a pairing behind it, then let go.
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  // Occupies the strand until the promise is set, so both later writes are certain to be waiting
  // in its queue together.
  boost::asio::post(writer, [held] { held.wait(); });
  EXPECT_EQ(access.forget_all(), 1);
  const std::string second = *access.pair(access.fresh_code(), "B");
  release.set_value();
  // Has to come after the release: saved waits behind the held handler and would otherwise never
  // finish.
  qzv::testing::run_task(loop, access.saved());

  // The queued maps hold the first token, then nothing, then the second. Had the sign-off landed
  // last, the stored map would be empty.
  EXPECT_EQ(store.get_kv(KV_KEY).size(), 1u);
  EXPECT_TRUE(store.get_kv(KV_KEY).contains(token_hash(second)));
  // Neither object was given a clock, so both judge expiry by the system time.
  PhoneAccess reread(&store);
  EXPECT_FALSE(reread.valid(first));
  EXPECT_TRUE(reread.valid(second));
  pool.join();
}

}  // namespace
}  // namespace qzv::phone
