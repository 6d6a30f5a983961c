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
// A receive that waits at most ms milliseconds.
inline int set_receive_timeout(int fd, int ms) {
  const DWORD v = static_cast<DWORD>(ms);
  return set_option(fd, SOL_SOCKET, SO_RCVTIMEO, v);
}
// Wakes the thread waiting in accept_socket on this listening socket, which then
// finds its owner stopping. Winsock refuses to shut a listening socket down, so
// a connection to it is made and dropped instead.
inline void wake_accept(int fd) {
  sockaddr_in self{};
  int len = sizeof self;
  if (::getsockname(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&self), &len) != 0) return;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const SOCKET c = ::socket(AF_INET, SOCK_STREAM, 0);
  if (c == INVALID_SOCKET) return;
  ::connect(c, reinterpret_cast<sockaddr*>(&self), sizeof self);
  ::closesocket(c);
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
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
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
inline int set_receive_timeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return set_option(fd, SOL_SOCKET, SO_RCVTIMEO, tv);
}
inline int last_error() { return errno; }
// Wakes the thread waiting in accept_socket on this listening socket, which then
// finds its owner stopping.
inline void wake_accept(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace qzv::testing::raw_socket
#endif
