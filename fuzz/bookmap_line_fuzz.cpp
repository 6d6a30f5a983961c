// Bookmap lines: each line of the input through the Bookmap feed's apply_line,
// which never throws; the print arrays of its " BMAP" contracts stay whole.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bridge/bookmap.hpp"
#include "fuzz/market_checks.hpp"

using namespace qzv;

namespace {
constexpr int64_t NOW = 1'765'000'000'000;
constexpr size_t MAX_LINES = 64;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context io;
  config::Settings settings;
  hub::StateEnv env;
  env.clock = [] { return NOW; };
  hub::Hub hub(settings, env);
  bookmap::BookmapFeed feed(hub, settings, io.get_executor(), [] { return NOW; });
  int64_t now = NOW;
  fuzz::each_line(std::string_view(reinterpret_cast<const char*>(data), size), MAX_LINES, [&](std::string_view line) {
    try {
      feed.apply_line(line, now);
    } catch (const std::exception& e) {
      QZV_FUZZ_CHECK(false, std::string("apply_line threw: ") + e.what());
    }
    now += 250;
    io.restart();
    io.poll();
    fuzz::check_states(hub);
  });
  return 0;
}
