#include "testing/fake_bookmap.hpp"

#include "testing/raw_socket.hpp"
#include <cerrno>
#include <thread>

namespace qzv::testing {

FakeBookmap::~FakeBookmap() { close(); }

bool FakeBookmap::connect(uint16_t port, std::chrono::milliseconds timeout) {
  close();
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      int one = 1;
      raw_socket::set_option(fd, IPPROTO_TCP, TCP_NODELAY, one);
      fd_ = fd;
      return true;
    }
    raw_socket::close_socket(fd);
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void FakeBookmap::close() {
  if (fd_ >= 0) raw_socket::close_socket(fd_);
  fd_ = -1;
}

bool FakeBookmap::send_line(const std::string& line) {
  if (fd_ < 0) return false;
  std::string out = line;
  out.push_back('\n');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0 && raw_socket::last_error() == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool FakeBookmap::send(const json& message) { return send_line(json_out::compact(message)); }

bool FakeBookmap::instrument(const std::string& alias, const std::string& full_name, double pips, double size_mult,
                             std::optional<double> instrument_mult) {
  json m = json::object();
  m["type"] = "instrument";
  m["alias"] = alias;
  m["full_name"] = full_name;
  m["pips"] = pips;
  m["size_mult"] = size_mult;
  if (instrument_mult) m["instrument_mult"] = *instrument_mult;
  return send(m);
}

bool FakeBookmap::trade(const std::string& alias, double price_level, double size_level, bool bid, const json& ts) {
  json m = json::object();
  m["type"] = "trade";
  m["alias"] = alias;
  m["price_level"] = price_level;
  m["size_level"] = size_level;
  m["bid"] = bid;
  m["ts"] = ts;
  return send(m);
}

bool FakeBookmap::depth_batch(const std::string& alias, const std::vector<Level>& updates, const json& ts) {
  json list = json::array();
  for (const auto& u : updates) {
    json e = json::object();
    e["bid"] = u.bid;
    e["price_level"] = u.price_level;
    if (u.size_level) e["size_level"] = *u.size_level;
    list.push_back(std::move(e));
  }
  json m = json::object();
  m["type"] = "depth_batch";
  m["alias"] = alias;
  m["updates"] = std::move(list);
  m["ts"] = ts;
  return send(m);
}

bool FakeBookmap::heartbeat(const json& ts) { return send(json{{"type", "heartbeat"}, {"ts", ts}}); }

bool FakeBookmap::hello(const std::string& version, const std::string& stamp) {
  return send(json{{"type", "hello"}, {"version", version}, {"stamp", stamp}});
}

bool FakeBookmap::wait_closed(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  const auto end = std::chrono::steady_clock::now() + timeout;
  char buf[256];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = raw_socket::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && raw_socket::last_error() == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && raw_socket::last_error() != EINTR && raw_socket::last_error() != EAGAIN)) {
      close();
      return true;
    }
  }
}

}  // namespace qzv::testing
