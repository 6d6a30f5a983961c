// The station's listening ports on Windows: no other socket binds them while the
// station listens, not even one that asks for SO_REUSEADDR, and a second station
// is told that the port is in use. Windows lets a socket share a port whose
// listener asked for SO_REUSEADDR itself, so the station must not ask for it
// there.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "bridge/line_link.hpp"
#include "http/http_router.hpp"
#include "http/http_server.hpp"
#include "win_test_util.hpp"

namespace qzv::wintest {
namespace {

// Whether a fresh socket binds 127.0.0.1:port (with or without SO_REUSEADDR);
// the Winsock error of its bind through `error`.
bool binds(uint16_t port, bool reuse, int& error) {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    error = ::WSAGetLastError();
    return false;
  }
  const BOOL one = TRUE;
  if (reuse) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  error = bound ? 0 : ::WSAGetLastError();
  ::closesocket(s);
  return bound;
}

struct Winsock {
  Winsock() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() { ::WSACleanup(); }
};

TEST(ListenAddress, NoOtherSocketSharesTheStationsPorts) {
  Winsock winsock;
  boost::asio::io_context loop;
  http::Router router;
  http::Server server(loop, router);
  ASSERT_TRUE(server.listen().ok);
  bridge::LineListener lines(loop.get_executor(), "NinjaTrader", {});
  const bridge::ListenResult listened = lines.listen("127.0.0.1", 0);
  ASSERT_TRUE(listened.ok) << listened.error;

  for (const uint16_t port : {server.port(), lines.port()}) {
    for (const bool reuse : {false, true}) {
      int error = 0;
      EXPECT_FALSE(binds(port, reuse, error)) << "port " << port << (reuse ? " with" : " without") << " SO_REUSEADDR: error " << error;
    }
  }

  // A second station on the same ports hears that they are taken.
  boost::asio::io_context other;
  http::ServerOptions same;
  same.port = server.port();
  http::Server second(other, router, same);
  const http::ListenResult busy = second.listen();
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.reason, "address_in_use") << busy.message;
  bridge::LineListener second_lines(other.get_executor(), "NinjaTrader", {});
  const bridge::ListenResult busy_lines = second_lines.listen("127.0.0.1", lines.port());
  EXPECT_FALSE(busy_lines.ok);
  EXPECT_TRUE(busy_lines.socket_error) << busy_lines.error;
}

}  // namespace
}  // namespace qzv::wintest
