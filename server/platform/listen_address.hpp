#pragma once
// How the station's listening sockets claim their address.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace qzv::listen_address {

// Called between open and bind. On POSIX it asks for SO_REUSEADDR, so that a
// restarted station binds its ports at once while the connections of the run
// before linger in TIME_WAIT. On Windows it asks for nothing: there SO_REUSEADDR
// lets a second socket bind a port that another one already listens on (a
// second station, or any program asking for the same, would share the first
// one's connections, and the port-in-use error would never come), and a plain
// bind already passes over connections in TIME_WAIT.
inline void prepare(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
#ifdef _WIN32
  (void)acceptor;
  ec.clear();
#else
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
#endif
}

}  // namespace qzv::listen_address
