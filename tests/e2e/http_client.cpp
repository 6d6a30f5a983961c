#include "http_client.hpp"
#include "testing/wine_run.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace qzv::e2e {

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

int connect_loopback(int port, int recv_timeout_s) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // A Windows server under Wine answers later than the Linux one when the
  // machine is busy (every socket call goes through the wineserver): the same
  // answers, with three times the bound to read them in.
  if (qzv::testing::wine_run()) recv_timeout_s *= 3;
  timeval tv{recv_timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool send_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string read_to_end(int fd) {
  std::string raw;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return raw;
}

namespace {
std::string dechunk(const std::string& raw) {
  std::string out;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t n = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    out += raw.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  return out;
}
}  // namespace

bool wait_for_port(int port, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  HttpReply reply;
  int fd = connect_loopback(port);
  if (fd < 0) return reply;
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), "host") == 0) has_host = true;
    req += k + ": " + v + "\r\n";
  }
  if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  req += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  send_all(fd, req);
  const std::string raw = read_to_end(fd);
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.size() < 12) return reply;
  reply.status = std::atoi(raw.c_str() + 9);
  size_t line = raw.find("\r\n") + 2;
  while (line < head_end) {
    size_t eol = raw.find("\r\n", line);
    std::string h = raw.substr(line, eol - line);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::string v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      reply.headers.emplace_back(h.substr(0, colon), v);
    }
    line = eol + 2;
  }
  std::string rest = raw.substr(head_end + 4);
  reply.body = strcasecmp(reply.header("Transfer-Encoding").c_str(), "chunked") == 0 ? dechunk(rest) : rest;
  return reply;
}

KeptAliveClient::~KeptAliveClient() { drop(); }

void KeptAliveClient::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
}

HttpReply KeptAliveClient::request(const std::string& method, const std::string& target,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   const std::string& body) {
  HttpReply reply;
  if (fd_ < 0) {
    fd_ = connect_loopback(port_, timeout_s_);
    if (fd_ < 0) return reply;
    ++connects_;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), "host") == 0) has_host = true;
    req += k + ": " + v + "\r\n";
  }
  if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!send_all(fd_, req)) {
    drop();
    return reply;
  }
  char chunk[16384];
  auto fill = [&]() {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  };
  size_t head_end;
  while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) {
      drop();
      return reply;
    }
  if (buf_.size() < 12 || buf_.compare(0, 5, "HTTP/") != 0) {
    drop();
    return reply;
  }
  const int status = std::atoi(buf_.c_str() + 9);
  size_t line = buf_.find("\r\n") + 2;
  while (line < head_end) {
    const size_t eol = buf_.find("\r\n", line);
    const std::string h = buf_.substr(line, eol - line);
    const size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::string v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      reply.headers.emplace_back(h.substr(0, colon), v);
    }
    line = eol + 2;
  }
  // A HEAD answer and the bodiless statuses carry no body whatever they declare.
  const bool bodiless = method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
  const std::string length = bodiless ? std::string("0") : reply.header("Content-Length");
  const bool closes = strcasecmp(reply.header("Connection").c_str(), "close") == 0;
  if (length.empty()) {
    // No length (this server always sends one): the body runs to the close.
    while (fill()) {
    }
    reply.body = buf_.substr(head_end + 4);
    drop();
    reply.status = status;
    return reply;
  }
  const size_t want = head_end + 4 + std::stoul(length);
  while (buf_.size() < want)
    if (!fill()) {
      drop();
      return reply;
    }
  reply.body = buf_.substr(head_end + 4, want - head_end - 4);
  buf_.erase(0, want);
  reply.status = status;
  if (closes) drop();
  return reply;
}

json get_json(int port, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers) {
  auto r = http_get(port, target, headers);
  if (r.status != 200) return json();
  json j = json::parse(r.body, nullptr, false);
  return j.is_discarded() ? json() : j;
}

bool wait_recorder_queue(int port, int64_t below, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const json models = get_json(port, "/api/forecast/models");
    if (models.is_object() && models.contains("recorder") && models["recorder"].is_object()) {
      const json& rec = models["recorder"];
      if (rec.value("pending", below) < below) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool poll_status(int port, const std::function<bool(const json&)>& pred, json& last,
                 std::chrono::milliseconds timeout,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    last = get_json(port, "/api/status", headers);
    if (last.is_object() && pred(last)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::pair<int, std::string> post_chunked(int port, const std::string& target, const std::string& content_type,
                                         const std::string& body) {
  const int fd = connect_loopback(port, 30);
  if (fd < 0) return {0, ""};
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: " + content_type +
                     "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  bool sent = send_all(fd, head);
  const size_t CHUNK = 1 << 20;
  for (size_t pos = 0; sent && pos < body.size(); pos += CHUNK) {
    std::string piece = body.substr(pos, CHUNK);
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    sent = send_all(fd, size_line + piece + "\r\n");
  }
  if (sent) send_all(fd, "0\r\n\r\n");
  const std::string raw = read_to_end(fd);
  if (raw.size() < 12) return {0, ""};
  const size_t head_end = raw.find("\r\n\r\n");
  return {std::atoi(raw.c_str() + 9), head_end == std::string::npos ? "" : raw.substr(head_end + 4)};
}

SignIn sign_in(int port, const std::string& user, const std::string& password) {
  SignIn out;
  out.reply = http_request(port, "POST", "/api/qzv/login", JSON_TYPE,
                           json{{"user", user}, {"password", password}, {"accept_legal", true}}.dump());
  const std::string set_cookie = out.reply.header("Set-Cookie");
  out.cookie = set_cookie.substr(0, set_cookie.find(';'));
  return out;
}

HttpReply grant_tradingview(int port, const std::string& cookie, const std::string& user) {
  const HttpReply question = http_get(port, "/api/qzv/tradingview-consent", {{"Cookie", cookie}});
  const json q = json::parse(question.body, nullptr, false);
  if (!q.is_object()) return HttpReply{0, {}, "no consent question: " + question.body};
  json answer = {{"grant", true}, {"user", user}, {"rev", q.value("rev", json(0))}};
  if (q.contains("version")) answer["version"] = q["version"];
  auto headers = JSON_TYPE;
  headers.push_back({"Cookie", cookie});
  return http_request(port, "POST", "/api/qzv/tradingview-consent", headers, answer.dump());
}

}  // namespace qzv::e2e
