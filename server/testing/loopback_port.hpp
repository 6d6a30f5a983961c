#pragma once
// A loopback TCP port for a test's server or peer to listen on later.
//
// Asking the kernel for port 0 and closing the socket hands out a port of the
// ephemeral range, and any outgoing connection of a test running beside may
// take that port before the listener binds it ("Address already in use" on a
// busy machine). The pick therefore comes from below the ephemeral range, where
// the kernel never places a connection, each process starting at its own place
// and walking on, and a port is only handed out once a bind to it succeeds.
// Header-only, so that the shell's tests, which link no server library, share it.
// Beside this header: the shell's tests include it by its path.
#include "raw_socket.hpp"

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace qzv::testing {

namespace loopback_detail {

inline constexpr int LOWEST = 10000;

// The first port of the kernel's ephemeral range (32768 unless set otherwise).
inline int ephemeral_start() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 0, hi = 0;
  if (in >> lo >> hi && lo > LOWEST + 1000) return lo;
  return 32768;
}

inline long process_id() {
#ifdef _WIN32
  return static_cast<long>(::GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

inline bool bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  raw_socket::close_socket(fd);
  return ok;
}

}  // namespace loopback_detail

inline int loopback_port() {
  static const unsigned span = static_cast<unsigned>(loopback_detail::ephemeral_start() - loopback_detail::LOWEST);
  // Spread the processes of a parallel test run over the range.
  static std::atomic<unsigned> next{static_cast<unsigned>(loopback_detail::process_id()) * 2654435761u};
  for (unsigned tries = 0; tries < span; ++tries) {
    const int port = loopback_detail::LOWEST + static_cast<int>(next.fetch_add(1) % span);
    if (loopback_detail::bindable(port)) return port;
  }
  throw std::runtime_error("no free loopback port below the ephemeral range");
}

}  // namespace qzv::testing
