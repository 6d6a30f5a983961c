// A helper of the store's fault tests: opens the store at argv[1] through a VFS
// that slows its writes down, queues 5,000 forecast events, says "queued", then
// says "write" before each write of its writer thread and waits to be killed.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/store.hpp"
#include "testing/fault_vfs.hpp"

int main(int argc, char** argv) {
  using namespace qzv;
  if (argc != 2) {
    std::fprintf(stderr, "usage: store_kill_helper <store file>\n");
    return 2;
  }
  testing::FaultVfs vfs("qzv-kill-helper");
  vfs.set_write_delay(std::chrono::milliseconds(3));
  std::atomic<bool> queued{false};
  vfs.on_write([&](const std::string&) {
    if (!queued) return;
    static const char line[] = "write\n";
    (void)!::write(1, line, sizeof line - 1);
  });
  store::Options options;
  options.vfs = vfs.name();
  store::Store s(argv[1], options);
  s.hold_writer_for_test(true);  // every row queued before the writer takes any
  for (int i = 0; i < 5000; ++i) {
    store::ForecastEvent e;
    e.ts = i;
    e.symbol = "S" + std::to_string(i);
    e.root = "S";
    e.tf = "1m";
    e.key = json::array({e.symbol, "1m", 1000 * i, 1000 * i, 1.5, 3});
    e.features = std::vector<uint8_t>(16, static_cast<uint8_t>('a' + i % 26));
    e.members = json{{"n", i}};
    s.log_forecast_event(e);
  }
  queued = true;
  static const char line[] = "queued\n";
  (void)!::write(1, line, sizeof line - 1);
  s.hold_writer_for_test(false);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 1;  // never killed: the test fails on the exit code
}
