/*
 * A small HTTP server in which one thread accepts and each connection gets a thread that reads one
 * request head, takes the next scripted answer for its path, sends it and closes. The mutex guards
 * the scripts, their counters, the request log and the thread list. Sending happens outside it, so
 * a slow answer does not hold up other connections. Delays and stalls check the stop flag at short
 * intervals and end soon after destruction begins.
 */
#include "testing/fake_hub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace qzv::shell::testing {

FakeHub::FakeHub() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the system picks a free one on bind; getsockname() below reads it
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the descriptor and the port it depends on are set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHub::~FakeHub() {
  stop_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  // Closed only after the acceptor has ended, so that thread cannot poll a descriptor number that
  // has been reused.
  close(listen_fd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(m_);
    // No thread is added any more at this point. The joins run without the lock, because a
    // connection may still need it in next().
    conns.swap(connections_);
  }
  for (std::thread& t : conns)
    if (t.joinable()) t.join();
}

std::string FakeHub::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

void FakeHub::set(const std::string& path, std::vector<HubAnswer> answers) {
  std::lock_guard lock(m_);
  answers_[path] = std::move(answers);
  // Setting a path again restarts its script from the first answer.
  served_[path] = 0;
}

std::vector<std::string> FakeHub::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

HubAnswer FakeHub::next(const std::string& path) {
  std::lock_guard lock(m_);
  requests_.push_back(path);
  auto it = answers_.find(path);
  if (it == answers_.end() || it->second.empty()) {
    HubAnswer a;
    a.status = 404;
    a.body = "not found";
    a.type = "text/plain";
    return a;
  }
  size_t& n = served_[path];
  // The index is clamped to the last answer: with two answers, the third request has n = 2 and
  // gets index 1.
  HubAnswer a = it->second[std::min(n, it->second.size() - 1)];
  ++n;
  return a;
}

void FakeHub::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(m_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {

bool send_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    // send() may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a departed
    // client into an error instead of a SIGPIPE that would end the process.
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

void FakeHub::serve(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (stop_ || poll(&p, 1, 50) < 0) {
      close(fd);
      return;
    }
    // After a timeout revents is zero and the loop goes round to check the stop flag. A hang-up
    // goes on to recv(), which reports the end.
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      close(fd);
      return;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  std::string first = head.substr(0, head.find("\r\n"));
  size_t sp = first.find(' ');
  // The target lies between the first and the last space: "GET /qzv/a?x=1 HTTP/1.1" gives
  // "/qzv/a?x=1", and the path looked up is "/qzv/a".
  std::string target = first.substr(sp + 1, first.rfind(' ') - sp - 1);
  std::string path = target.substr(0, target.find('?'));
  HubAnswer a = next(path);

  std::string body = a.body;
  if (a.file) {
    std::ifstream in(*a.file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    body = ss.str();
  }
  auto sleep_or_stop = [&](std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (!stop_ && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, std::chrono::milliseconds(10)));
  };
  sleep_or_stop(a.head_delay);
  // These two statuses never carry a body, so neither a length nor a chunked header is sent for
  // them.
  const bool no_body = a.status == 204 || a.status == 304;
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\nContent-Type: " + a.type +
                    "\r\nConnection: close\r\n";
  if (!no_body) {
    if (a.length_header) out += "Content-Length: " + std::to_string(a.announced.value_or(body.size())) + "\r\n";
    else out += "Transfer-Encoding: chunked\r\n";
  }
  out += "\r\n";
  bool ok = send_all(fd, out.data(), out.size());
  uint64_t sent = 0;
  while (ok && !no_body && sent < body.size() && !stop_) {
    uint64_t limit = body.size();
    if (a.break_after) limit = std::min<uint64_t>(limit, *a.break_after);
    if (a.stall_after) limit = std::min<uint64_t>(limit, *a.stall_after);
    // With a body of 100000 bytes, pieces of 65536 and break_after at 70000, the loop sends 65536,
    // then 4464, and stops here.
    if (sent >= limit) break;
    size_t n = static_cast<size_t>(std::min<uint64_t>(a.piece, limit - sent));
    if (a.length_header) {
      ok = send_all(fd, body.data() + sent, n);
    } else {
      char size_line[32];
      // Chunk sizes are written in hexadecimal: a piece of 65536 bytes is announced as "10000".
      int k = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      ok = send_all(fd, size_line, static_cast<size_t>(k)) && send_all(fd, body.data() + sent, n) &&
           send_all(fd, "\r\n", 2);
    }
    sent += n;
    if (a.piece_delay.count() > 0) sleep_or_stop(a.piece_delay);
  }
  // A break point at or past the end of the body does not count as a cut, so the answer then
  // finishes normally.
  const bool cut = (a.break_after && sent >= *a.break_after && sent < body.size());
  const bool stalled = (a.stall_after && sent >= *a.stall_after && sent < body.size());
  if (ok && stalled) {
    // Nothing more is sent: wait for the peer to give up (or the hub to stop).
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        // Bytes from the peer are read and thrown away; zero or an error means it has left.
        if (recv(fd, buf, sizeof buf, 0) <= 0) break;
      }
    }
  } else if (ok && !cut && !no_body && !a.length_header) {
    // The empty chunk marks a complete body. It is left out after a cut, so the client can tell
    // that the transfer was broken off.
    send_all(fd, "0\r\n\r\n", 5);
  }
  close(fd);
}

}  // namespace qzv::shell::testing
