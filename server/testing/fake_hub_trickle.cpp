/*
 * Sits between a client and a hub on loopback and forwards each request, then slows or withholds
 * the answer for chosen routes. One thread accepts connections and gives each its own session
 * thread, which reads one request, relays it to the backend, collects the whole answer and only
 * then looks up the route's mode to decide how to deliver it. Sessions, the accept loop and the
 * public methods share the modes, the counters and the thread list under one mutex. The port is
 * known once start() has run, and stop() ends and joins the threads.
 */
#include "testing/fake_hub_trickle.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <optional>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qzv::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The request's bytes with "Connection: close" in place of any Connection header.
std::string closing(const std::string& head, const std::string& body) {
  // The forwarded "Connection: close" makes the backend end the connection after its answer, which
  // is how serve() finds the answer's end without parsing it.
  std::string out;
  size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    at = end + 2;
    if (line.empty()) continue;
    if (!first && lower(line).rfind("connection:", 0) == 0) continue;
    out += line + "\r\n";
    first = false;
  }
  out += "Connection: close\r\n\r\n";
  return out + body;
}

}  // namespace

struct HubFront::Impl {
  // `every` matters only when `silent` is false; a route without an entry passes through at full
  // speed.
  struct Mode {
    bool silent = false;
    std::chrono::milliseconds every{0};
  };

  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::thread accepting;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Mode> modes;
  std::map<std::string, size_t> counts;
  std::vector<std::thread> sessions;

  // Returns a copy, so the lock is not held during a slow delivery, and a later mode change leaves
  // that delivery as it is.
  std::optional<Mode> mode_of(const std::string& route) const {
    std::lock_guard lk(mu);
    auto it = modes.find(route);
    return it == modes.end() ? std::nullopt : std::optional<Mode>(it->second);
  }

  // Waits up to d; false once the front stops.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return !cv.wait_for(lk, d, [this] { return stopping.load(); });
  }

  void serve(tcp::socket client, uint16_t backend, const std::string& prefix) {
    boost::system::error_code ec;
    // The request: its head, then as many body bytes as it declares.
    std::string data;
    size_t head_end = std::string::npos;
    char buf[4096];
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      size_t n = client.read_some(asio::buffer(buf), ec);
      if (ec) return;
      data.append(buf, n);
    }
    // The head keeps the CRLF of its last header; body bytes that arrived in the same read go to
    // `body`.
    std::string head = data.substr(0, head_end + 2);
    std::string body = data.substr(head_end + 4);
    size_t length = 0;
    {
      const std::string low = lower(head);
      size_t cl = low.find("\r\ncontent-length:");
      // 17 is the length of "\r\ncontent-length:", and strtoul skips the blank after it.
      // Lowercasing keeps offsets, so `cl` fits `head` too. Without the header, length stays 0.
      if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
    }
    while (body.size() < length) {
      size_t n = client.read_some(asio::buffer(buf), ec);
      if (ec) return;
      body.append(buf, n);
    }
    std::string path;
    {
      size_t sp = head.find(' ');
      size_t sp2 = sp == std::string::npos ? sp : head.find(' ', sp + 1);
      if (sp2 != std::string::npos) path = head.substr(sp + 1, sp2 - sp - 1);
    }
    const std::string root = prefix + "/api/v1/";
    // With prefix "/qzv", "/qzv/api/v1/sync/key" becomes "sync/key"; a path outside the root is
    // its own key in full.
    const std::string route = path.rfind(root, 0) == 0 ? path.substr(root.size()) : path;
    {
      std::lock_guard lk(mu);
      // Counted before the backend is contacted, so silent routes count as well.
      ++counts[route];
    }

    // The hub's own answer, read whole.
    std::string answer;
    {
      tcp::socket hub(client.get_executor());
      hub.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend), ec);
      if (ec) return;
      asio::write(hub, asio::buffer(closing(head, body)), ec);
      if (ec) return;
      for (;;) {
        // End of stream arrives as an error with n = 0, so appending before the check is harmless.
        size_t n = hub.read_some(asio::buffer(buf), ec);
        answer.append(buf, n);
        if (ec) break;
      }
    }

    // By now the hub has handled the call, so its effects there stand even if the client never
    // sees the answer.
    const std::optional<Mode> mode = mode_of(route);
    if (!mode) {
      asio::write(client, asio::buffer(answer), ec);
    } else if (mode->silent) {
      // Nothing is sent; the client's own time-out (or the front's stop) ends it.
      client.non_blocking(true, ec);
      while (pause(std::chrono::milliseconds(50))) {
        client.read_some(asio::buffer(buf), ec);
        // would_block means the client is still connected and waiting; another error, such as end
        // of stream, ends the session.
        if (ec && ec != asio::error::would_block) break;
      }
    } else {
      for (char c : answer) {
        // One byte per write: at 20 ms each, a 100-byte answer takes about 2 seconds.
        asio::write(client, asio::buffer(&c, 1), ec);
        if (ec || !pause(mode->every)) break;
      }
    }
    client.shutdown(tcp::socket::shutdown_both, ec);
    client.close(ec);
  }
};

HubFront::HubFront(uint16_t backend_port, std::string prefix)
    : prefix_(std::move(prefix)), backend_(backend_port), impl_(std::make_shared<Impl>()) {}

HubFront::~HubFront() { stop(); }

void HubFront::start() {
  if (impl_->acceptor) return;
  impl_->acceptor.emplace(impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = impl_->acceptor->local_endpoint().port();
  // The threads hold a plain pointer, which stays valid because stop() joins them before the
  // destructor releases impl_.
  Impl* impl = impl_.get();
  const uint16_t backend = backend_;
  const std::string prefix = prefix_;
  impl_->accepting = std::thread([impl, backend, prefix] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(impl->io);
      impl->acceptor->accept(s, ec);
      // Tested before `ec`, so the connection stop() makes to wake accept is dropped and not
      // served.
      if (impl->stopping.load()) return;
      if (ec) continue;
      std::lock_guard lk(impl->mu);
      impl->sessions.emplace_back(
          [impl, backend, prefix, sock = std::make_shared<tcp::socket>(std::move(s))]() mutable {
            impl->serve(std::move(*sock), backend, prefix);
          });
    }
  });
}

void HubFront::stop() {
  if (!impl_->acceptor) return;
  {
    // Trickling and silent answers wake from their pause and end.
    std::lock_guard lk(impl_->mu);
    // Set under the mutex so that a session between testing the flag and going to sleep cannot
    // miss the notify.
    impl_->stopping.store(true);
  }
  impl_->cv.notify_all();
  boost::system::error_code ec;
  // Wakes the blocking accept.
  {
    tcp::socket poke(impl_->io);
    poke.connect(impl_->acceptor->local_endpoint(), ec);
  }
  // Joined before the sessions are collected, since this thread is the one that adds to the list.
  if (impl_->accepting.joinable()) impl_->accepting.join();
  std::vector<std::thread> sessions;
  {
    std::lock_guard lk(impl_->mu);
    // Moved out so the joins run without the lock; sessions take it in pause() and mode_of() and
    // could otherwise never finish.
    sessions.swap(impl_->sessions);
  }
  for (auto& t : sessions)
    if (t.joinable()) t.join();
  impl_->acceptor->close(ec);
  // An empty acceptor marks the front as stopped, so the destructor's second stop() returns at
  // once.
  impl_->acceptor.reset();
}

std::string HubFront::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + prefix_; }

void HubFront::trickle(const std::string& route, std::chrono::milliseconds every) {
  std::lock_guard lk(impl_->mu);
  impl_->modes[route] = Impl::Mode{false, every};
}

void HubFront::silent(const std::string& route) {
  std::lock_guard lk(impl_->mu);
  impl_->modes[route] = Impl::Mode{true, std::chrono::milliseconds(0)};
}

void HubFront::pass(const std::string& route) {
  std::lock_guard lk(impl_->mu);
  impl_->modes.erase(route);
}

size_t HubFront::count(const std::string& route) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->counts.find(route);
  return it == impl_->counts.end() ? 0 : it->second;
}

}  // namespace qzv::testing
