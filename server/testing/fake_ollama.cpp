#include "testing/fake_ollama.hpp"

#include "testing/raw_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qzv::testing {

namespace {

std::string reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && raw_socket::last_error() == EINTR) continue;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FakeOllama::FakeOllama() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake model server: socket failed");
  int one = 1;
  raw_socket::set_option(listen_fd_, SOL_SOCKET, SO_REUSEADDR, one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    raw_socket::close_socket(listen_fd_);
    throw std::runtime_error("fake model server: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  raw_socket::set_nonblocking(listen_fd_);

  chat_ = [](const Request&) { return chat_answer("bias: long"); };
  show_ = [this](const Request& r) {
    std::string model = r.body.is_object() && r.body.contains("model") && r.body["model"].is_string()
                            ? r.body["model"].get<std::string>()
                            : std::string();
    std::lock_guard lock(mu_);
    auto it = caps_.find(model);
    if (it == caps_.end()) return error_reply(404, "model '" + model + "' not found");
    return json_reply(200, json{{"modelfile", ""}, {"capabilities", it->second}});
  };
  tags_ = [this](const Request&) {
    std::lock_guard lock(mu_);
    json models = json::array();
    for (const auto& m : models_) models.push_back({{"name", m}, {"model", m}, {"size", 1}});
    return json_reply(200, json{{"models", models}});
  };
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeOllama::~FakeOllama() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  acceptor_.join();
  raw_socket::close_socket(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string FakeOllama::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeOllama::on_chat(Handler h) {
  std::lock_guard lock(mu_);
  chat_ = std::move(h);
}
void FakeOllama::on_show(Handler h) {
  std::lock_guard lock(mu_);
  show_ = std::move(h);
}
void FakeOllama::on_tags(Handler h) {
  std::lock_guard lock(mu_);
  tags_ = std::move(h);
}
void FakeOllama::set_capabilities(const std::string& model, std::vector<std::string> caps) {
  std::lock_guard lock(mu_);
  caps_[model] = std::move(caps);
}
void FakeOllama::set_models(std::vector<std::string> names) {
  std::lock_guard lock(mu_);
  models_ = std::move(names);
}
void FakeOllama::reject_format(bool on) {
  std::lock_guard lock(mu_);
  reject_format_ = on;
}

std::vector<FakeOllama::Request> FakeOllama::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeOllama::Request> FakeOllama::requests(const std::string& path) const {
  std::vector<Request> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

FakeOllama::Reply FakeOllama::json_reply(int status, const json& body) {
  Reply r;
  r.status = status;
  r.body = json_out::compact(body);
  return r;
}

FakeOllama::Reply FakeOllama::chat_answer(const std::string& content, std::optional<int64_t> prompt_eval_count,
                                          std::optional<int64_t> eval_count) {
  json body = {{"model", "fake"},
               {"created_at", "2026-01-01T00:00:00Z"},
               {"message", {{"role", "assistant"}, {"content", content}}},
               {"done", true}};
  if (prompt_eval_count) body["prompt_eval_count"] = *prompt_eval_count;
  if (eval_count) body["eval_count"] = *eval_count;
  return json_reply(200, body);
}

FakeOllama::Reply FakeOllama::error_reply(int status, const std::string& error) {
  return json_reply(status, json{{"error", error}});
}

void FakeOllama::accept_loop() {
  for (;;) {
    const int fd = raw_socket::accept_until(listen_fd_, [this] { return stopping(); });
    if (fd < 0) return;  // stopping
    std::lock_guard lock(mu_);
    if (stopping_) {
      raw_socket::close_socket(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

FakeOllama::Reply FakeOllama::dispatch(const Request& r) {
  Handler h;
  {
    std::lock_guard lock(mu_);
    if (r.path == "/api/chat") {
      if (reject_format_ && r.body.is_object() && r.body.contains("format"))
        return error_reply(400, "format is not supported by this model");
      h = chat_;
    } else if (r.path == "/api/show") {
      h = show_;
    } else if (r.path == "/api/tags") {
      h = tags_;
    }
  }
  if (!h) return error_reply(404, "404 page not found");
  return h(r);
}

bool FakeOllama::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void FakeOllama::serve(int fd) {
  // Each receive waits for data first, at most 10 s, in short polls that see
  // the fake stopping (Winsock does not end a waiting receive on a shutdown).
  const auto receive = [&](char* buf, size_t size) -> ssize_t {
    if (!raw_socket::wait_ready(fd, [this] { return stopping(); }, std::chrono::seconds(10))) return -1;
    return ::recv(fd, buf, static_cast<int>(size), 0);
  };
  std::string data;
  char buf[65536];
  size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = receive(buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  auto finish = [&] {
    std::lock_guard lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    raw_socket::close_socket(fd);
  };
  if (head_end == std::string::npos) return finish();

  Request req;
  std::string head = data.substr(0, head_end);
  auto line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.find(' ', sp1 + 1);
  req.method = request_line.substr(0, sp1);
  req.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t content_length = 0;
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    std::string field = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    pos = e == std::string::npos ? head.size() : e + 2;
    auto colon = field.find(':');
    if (colon == std::string::npos) continue;
    if (lower(field.substr(0, colon)) == "content-length")
      content_length = static_cast<size_t>(std::stoull(field.substr(colon + 1)));
  }
  std::string body = data.substr(head_end + 4);
  while (body.size() < content_length) {
    ssize_t n = receive(buf, sizeof buf);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  req.raw_body = body;
  req.body = json_out::parse_or_discarded(body);
  const bool chat = req.path == "/api/chat";
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    if (chat) max_chats_open_ = std::max(max_chats_open_, ++chats_open_);
  }

  Reply reply = dispatch(req);
  if (reply.delay.count() > 0) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, reply.delay, [&] { return stopping_; });
  }
  // A chat stops counting as open before its answer goes out: the client can
  // start its next chat as soon as the answer arrives, and counted after sending,
  // a thread that lost the processor right after the send would count two.
  if (chat) {
    std::lock_guard lock(mu_);
    --chats_open_;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    (reply.reason.empty() ? reason_of(reply.status) : reply.reason) + "\r\n";
  out += "Content-Type: " + reply.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += reply.body;
  send_all(fd, out);
  ::shutdown(fd, SHUT_WR);
  finish();
}

int FakeOllama::chats_open() const {
  std::lock_guard lock(mu_);
  return chats_open_;
}

int FakeOllama::max_chats_open() const {
  std::lock_guard lock(mu_);
  return max_chats_open_;
}

}  // namespace qzv::testing
