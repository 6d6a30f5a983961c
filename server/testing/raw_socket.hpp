#pragma once
// The BSD socket calls of the fakes that speak raw TCP (bridge add-ons, the
// local model server, the option chains), on both systems. On Windows these are
// Winsock's, started once per process; a socket is kept in an int as on POSIX
// (Winsock's handles fit), and closing one is close_socket, never close().
// Header-only, so that the shell's tests, which link no server library, share it.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif
#ifndef SOCK_CLOEXEC
#define SOCK_CLOEXEC 0
#endif
#ifndef SHUT_RDWR
#define SHUT_RDWR SD_BOTH
#define SHUT_WR SD_SEND
#define SHUT_RD SD_RECEIVE
#endif

namespace qzv::testing::raw_socket {

struct Winsock {
  Winsock() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
};
inline const Winsock started;

inline int close_socket(int fd) { return ::closesocket(static_cast<SOCKET>(fd)); }
// A connection taken from a listening socket (Winsock's are never inherited).
inline int accept_socket(int fd) { return static_cast<int>(::accept(static_cast<SOCKET>(fd), nullptr, nullptr)); }
inline int poll(pollfd* fds, unsigned long n, int timeout_ms) { return ::WSAPoll(fds, n, timeout_ms); }
// Both systems' socket options take the value as bytes.
template <class T>
int set_option(int fd, int level, int name, const T& value) {
  return ::setsockopt(static_cast<SOCKET>(fd), level, name, reinterpret_cast<const char*>(&value), sizeof value);
}
// Calls on the socket return at once instead of waiting (WSAEWOULDBLOCK).
inline int set_nonblocking(int fd, bool on = true) {
  u_long v = on ? 1 : 0;
  return ::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &v);
}
// The errno value of the last failed call: Winsock keeps its own.
inline int last_error() {
  switch (::WSAGetLastError()) {
    case WSAEINTR: return EINTR;
    case WSAEWOULDBLOCK: return EAGAIN;
    case WSAECONNABORTED: return ECONNABORTED;
    default: return EIO;
  }
}

}  // namespace qzv::testing::raw_socket
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qzv::testing::raw_socket {

inline int close_socket(int fd) { return ::close(fd); }
// A connection taken from a listening socket, not inherited by children.
inline int accept_socket(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
inline int poll(pollfd* fds, nfds_t n, int timeout_ms) { return ::poll(fds, n, timeout_ms); }
template <class T>
int set_option(int fd, int level, int name, const T& value) {
  return ::setsockopt(fd, level, name, &value, sizeof value);
}
inline int set_nonblocking(int fd, bool on = true) {
  const int flags = ::fcntl(fd, F_GETFL);
  return ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}
inline int last_error() { return errno; }

}  // namespace qzv::testing::raw_socket
#endif

#include <algorithm>
#include <chrono>

namespace qzv::testing::raw_socket {

// Waits until the socket has what events asks for (or its peer closed), in
// short polls with stopping() asked between them: a reader must not sit in a
// blocking receive, since Winsock does not wake one when another thread shuts
// the socket down. False when stopping() turned true or timeout passed first.
template <class Stopping>
bool wait_ready(int fd, Stopping&& stopping, std::chrono::milliseconds timeout, short events = POLLIN) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (stopping()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{};
    p.fd = static_cast<decltype(p.fd)>(fd);
    p.events = events;
    const int rc = raw_socket::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    if (rc > 0) return true;
    if (rc < 0 && last_error() != EINTR) return true;  // the call that follows reports it
  }
}

// The next connection on a listening socket made non-blocking, taken once
// one waits; -1 once stopping() turned true. The acceptor polls rather than
// waiting in accept: neither a shutdown nor a connection made to wake it ends
// a waiting accept on Windows for certain. The connection comes back blocking.
template <class Stopping>
int accept_until(int listen_fd, Stopping&& stopping) {
  for (;;) {
    if (!wait_ready(listen_fd, stopping, std::chrono::hours(1))) {
      if (stopping()) return -1;
      continue;
    }
    const int fd = accept_socket(listen_fd);
    if (fd >= 0) {
      set_nonblocking(fd, false);
      return fd;
    }
    const int e = last_error();
    if (e != EAGAIN && e != EINTR && e != ECONNABORTED) return -1;
  }
}

}  // namespace qzv::testing::raw_socket
