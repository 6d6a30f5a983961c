#include "testing/fake_cboe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace qzv::testing {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

bool send_all(int fd, const char* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FakeCboe::FakeCboe() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake Cboe: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake Cboe: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeCboe::~FakeCboe() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void FakeCboe::on_request(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

void FakeCboe::set_chain(const std::string& path, std::string body, std::string etag, std::string last_modified) {
  std::lock_guard lock(mu_);
  chains_[path] = Canned{std::move(body), std::move(etag), std::move(last_modified)};
}

std::vector<FakeCboe::Request> FakeCboe::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeCboe::Request> FakeCboe::requests(const std::string& host) const {
  std::vector<Request> out;
  for (auto& r : requests())
    if (r.host == host) out.push_back(r);
  return out;
}

int FakeCboe::hung_closed() const {
  std::lock_guard lock(mu_);
  return hung_closed_;
}

int FakeCboe::hung_open() const {
  std::lock_guard lock(mu_);
  return hung_open_;
}

FakeCboe::Reply FakeCboe::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  if (!location.empty()) r.headers.emplace_back("Location", std::move(location));
  return r;
}

void FakeCboe::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

FakeCboe::Reply FakeCboe::dispatch(const Request& r) {
  Handler h;
  {
    std::lock_guard lock(mu_);
    h = handler_;
    if (!h) {
      auto it = chains_.find(r.path);
      if (it == chains_.end()) return Reply{404, "not found", {}, false};
      const Canned& c = it->second;
      auto inm = r.headers.find("if-none-match");
      auto ims = r.headers.find("if-modified-since");
      Reply out;
      if ((!c.etag.empty() && inm != r.headers.end() && inm->second == c.etag) ||
          (!c.last_modified.empty() && ims != r.headers.end() && ims->second == c.last_modified)) {
        out.status = 304;
      } else {
        out.body = c.body;
      }
      if (!c.etag.empty()) out.headers.emplace_back("ETag", c.etag);
      if (!c.last_modified.empty()) out.headers.emplace_back("Last-Modified", c.last_modified);
      return out;
    }
  }
  return h(r);
}

void FakeCboe::serve(int fd) {
  std::string data;
  char buf[65536];
  size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  auto finish = [&] {
    std::lock_guard lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  };
  if (head_end == std::string::npos) return finish();

  Request req;
  const std::string head = data.substr(0, head_end);
  const size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.find(' ', sp1 + 1);
  req.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    const size_t e = head.find("\r\n", pos);
    const std::string field = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    pos = e == std::string::npos ? head.size() : e + 2;
    const size_t colon = field.find(':');
    if (colon == std::string::npos) continue;
    req.headers[lower(field.substr(0, colon))] = trim(field.substr(colon + 1));
  }
  std::string host = req.headers["host"];
  if (auto c = host.rfind(':'); c != std::string::npos) host = host.substr(0, c);
  req.host = lower(host);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }

  Reply reply = dispatch(req);
  if (reply.hang) {
    {
      std::lock_guard lock(mu_);
      ++hung_open_;
    }
    // Wait until the client closes the connection (or the fake stops).
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int rc = ::poll(&p, 1, 50);
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
      }
      if (rc > 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          std::lock_guard lock(mu_);
          ++hung_closed_;
          break;
        }
      }
    }
    return finish();
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
  out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (send_all(fd, out.data(), out.size())) send_all(fd, reply.body.data(), reply.body.size());
  ::shutdown(fd, SHUT_WR);
  finish();
}

}  // namespace qzv::testing
