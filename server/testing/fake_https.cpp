/*
 * Serves HTTPS on one background thread that accepts a connection, handles it to the end and then
 * accepts the next, so requests don't overlap. The handler and the recorded requests are shared
 * with the test thread under `mu`. stop() has to interrupt a blocking accept, which it does by
 * connecting to its own port.
 */
#include "testing/fake_https.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <istream>
#include <mutex>
#include <thread>

namespace qzv::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct FakeHttps::Impl {
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  Handler handler;
  std::vector<Request> requests;

  // Does the handshake, reads the head of one request, answers and shuts down. A request body
  // isn't parsed. A standard exception ends this connection alone, so the accept loop goes on.
  void serve(tcp::socket sock) {
    try {
      ssl::stream<tcp::socket> s{std::move(sock), tls};
      s.handshake(ssl::stream_base::server);
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n");
      std::istream in{&buf};
      Request req;
      std::string line;
      std::getline(in, line);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, giving the method "GET" and the
      // target "/a?b=1".
      const auto sp1 = line.find(' ');
      const auto sp2 = line.find(' ', sp1 + 1);
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      while (std::getline(in, line) && line != "\r" && !line.empty()) {
        if (line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[name] = value;
      }
      // The handler is copied and called without the lock, so it may itself call requests() or
      // handle(). The request is already recorded when it runs.
      Handler h;
      {
        std::lock_guard lock{mu};
        requests.push_back(req);
        h = handler;
      }
      Response res = h ? h(req) : Response{404, {}, "not found"};
      std::string head = "HTTP/1.1 " + std::to_string(res.status) + " Fake\r\n";
      for (const auto& [k, v] : res.headers) head += k + ": " + v + "\r\n";
      head += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
      asio::write(s, asio::buffer(head));
      // In pieces, so that a client that stops reading early is seen as such.
      size_t off = 0;
      while (off < res.body.size()) {
        const size_t n = std::min<size_t>(64 * 1024, res.body.size() - off);
        asio::write(s, asio::buffer(res.body.data() + off, n));
        off += n;
      }
      // A client that has already gone can make shutdown fail; the error is dropped because the
      // response is written by now.
      boost::system::error_code ec;
      s.shutdown(ec);
    } catch (const std::exception&) {
      // A refused handshake or a client that hung up: nothing to answer.
    }
  }
};

FakeHttps::FakeHttps(IssuedCert cert) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain(asio::buffer(cert.cert_pem));
  impl_->tls.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
}

FakeHttps::~FakeHttps() { stop(); }

void FakeHttps::start() {
  // Port 0 lets the system choose a free one, which is read back after bind().
  const tcp::endpoint ep{asio::ip::make_address("127.0.0.1"), 0};
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->thread = std::thread([this] {
    while (!impl_->stopping) {
      boost::system::error_code ec;
      tcp::socket sock{impl_->ioc};
      impl_->acceptor.accept(sock, ec);
      if (ec || impl_->stopping) break;
      impl_->serve(std::move(sock));
    }
  });
}

void FakeHttps::stop() {
  if (!impl_->thread.joinable()) return;
  // Set before the wake-up connection, so that the accept it completes sees the flag and leaves
  // the loop. join() still waits for a request being served.
  impl_->stopping = true;
  // Wake the blocking accept.
  try {
    asio::io_context io;
    tcp::socket s{io};
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
  } catch (const std::exception&) {
  }
  impl_->thread.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

// Takes effect from the next request that reaches the copy in serve().
void FakeHttps::handle(Handler h) {
  std::lock_guard lock{impl_->mu};
  impl_->handler = std::move(h);
}

std::vector<FakeHttps::Request> FakeHttps::requests() const {
  std::lock_guard lock{impl_->mu};
  return impl_->requests;
}

}  // namespace qzv::testing
