#include "app/loop_guard.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>

#include "core/config.hpp"
#include "market/hub.hpp"
#include "market/hub_state.hpp"

namespace qzv::loop_guard {
namespace {

namespace asio = boost::asio;

// A market state posts its work (the replay of parked prints among it) through the
// guarded submit: a task that throws is reported and the loop goes on.
TEST(LoopGuard, AThrowingTaskIsReportedAndTheLoopRunsOn) {
  asio::io_context io;
  config::Settings settings;
  hub::StateEnv env;
  hub::Hub* hub_ptr = nullptr;
  env.exec.loop = submit(io, [&](std::string_view what) { report(hub_ptr, "qzv.market", what); });
  hub::Hub hub(settings, env);
  hub_ptr = &hub;

  std::vector<std::string> ran;
  env.exec.to_loop([&] { ran.push_back("before"); });
  env.exec.to_loop([] { throw std::runtime_error("parked print broke"); });
  env.exec.to_loop([&] { ran.push_back("after"); });
  // A handler posted around the guard: the loop's run catches it the same way.
  asio::post(io, [] { throw std::logic_error("bare handler broke"); });
  asio::post(io, [&] { ran.push_back("last"); });
  std::vector<std::string> reported;
  run(io, [&](std::string_view what) {
    reported.emplace_back(what);
    report(&hub, "qzv.server", what);
  });
  EXPECT_EQ(ran, (std::vector<std::string>{"before", "after", "last"}));
  EXPECT_EQ(reported, (std::vector<std::string>{"bare handler broke"}));
  EXPECT_EQ(hub.feed["message"], "event loop error: bare handler broke");
}

TEST(LoopGuard, TheMarketStatesPathSetsTheFeedMessage) {
  asio::io_context io;
  config::Settings settings;
  hub::Hub* hub_ptr = nullptr;
  hub::StateEnv env;
  env.exec.loop = submit(io, [&](std::string_view what) { report(hub_ptr, "qzv.market", what); });
  hub::Hub hub(settings, env);
  hub_ptr = &hub;
  env.exec.to_loop([] { throw std::out_of_range("time out of range: 1800000000000000"); });
  bool later = false;
  env.exec.to_loop([&] { later = true; });
  run(io, {});
  EXPECT_TRUE(later);
  EXPECT_EQ(hub.feed["message"], "event loop error: time out of range: 1800000000000000");
}

}  // namespace
}  // namespace qzv::loop_guard
