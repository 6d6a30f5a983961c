// The station's start-up asks for the 1 ms timer resolution once and its
// shutdown gives it back once, however often shutdown runs: on Windows the grant
// is real, so a start that did not ask, or a stop that did not give it back,
// shows here (elsewhere nothing is granted and the record stays empty).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/lifespan.hpp"
#include "win_test_util.hpp"

namespace qzv::wintest {
namespace {

namespace asio = boost::asio;

void run(asio::io_context& io, app::Task<void> task) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  fut.get();
}

TEST(TimerResolution, TheStationAsksOnceAtStartAndGivesItBackOnceAtStop) {
  TempDir dir("qzv-timer");
  store::Store store(dir / "ostrel.sqlite");
  config::Settings settings;
  asio::io_context io;
  asio::thread_pool pool(2);
  app::Lifespan life(io.get_executor(), pool, store, dir.path(), settings);
  EXPECT_FALSE(life.timer_granted());
  run(io, life.startup());
  EXPECT_TRUE(life.timer_granted());
  run(io, life.shutdown());
  EXPECT_FALSE(life.timer_granted());
  // A second stop gives nothing back: the grant was returned once.
  run(io, life.shutdown());
  EXPECT_FALSE(life.timer_granted());
  pool.join();
}

}  // namespace
}  // namespace qzv::wintest
