// A program that crashes on a thread of its own, as a faulty test program or
// server would: the Wine runs' prefixes must let it end with the exception's
// code (scripts/wine-crash-exit), never with 0.
#include <cstdio>
#include <thread>

int main() {
  std::printf("faulting now\n");
  std::fflush(stdout);
  std::thread t([] {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  });
  t.join();
  return 0;
}
