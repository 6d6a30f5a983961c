// A program of the sanitizer build's tests that makes one finding on purpose, so
// that a harness which loses the reports of the processes it starts fails a test.
//   sanitizer_probe overflow    writes one byte past a heap block
//   sanitizer_probe undefined   overflows a signed integer
//   sanitizer_probe leak        prints "ready", waits for SIGTERM, leaks a block and ends with 0
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

std::atomic<bool> stop{false};

[[gnu::noinline]] void leak_block() {
  char* volatile block = new char[48];  // probe: leak
  block[0] = 1;
  block = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "overflow") == 0) {
    char* volatile block = new char[16];
    block[16] = 1;  // probe: overflow
    delete[] block;
    return 0;
  }
  if (std::strcmp(mode, "undefined") == 0) {
    volatile int big = INT_MAX;
    int sum = big + argc;  // probe: undefined
    return sum == 0 ? 0 : 2;
  }
  if (std::strcmp(mode, "leak") == 0) {
    std::signal(SIGTERM, [](int) { stop = true; });
    std::printf("ready\n");
    std::fflush(stdout);
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    leak_block();
    return 0;
  }
  std::fprintf(stderr, "usage: sanitizer_probe overflow|undefined|leak\n");
  return 2;
}
