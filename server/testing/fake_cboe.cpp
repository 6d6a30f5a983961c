/*
 * Plays an HTTPS server on a loopback port for tests, with one thread accepting connections and
 * one worker thread per connection. A worker does the TLS handshake, reads one request head,
 * records it, gets a reply from the test's handler or the canned chains, writes it and closes.
 * Sockets are non-blocking and the waits watch the stopping flag, so the destructor can end a
 * worker in the middle of an exchange. The mutex guards the flag, the scripts, the recorded
 * requests, the counters and the lists of workers and open sockets.
 */
#include "testing/fake_cboe.hpp"

#include "testing/raw_socket.hpp"
#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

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

// A server context holding the issued chain (leaf first) and its key.
SSL_CTX* server_context(const IssuedCert& cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error("fake Cboe: no TLS context");
  std::unique_ptr<BIO, decltype(&BIO_free)> chain(BIO_new_mem_buf(cert.cert_pem.data(), int(cert.cert_pem.size())),
                                                  &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key(BIO_new_mem_buf(cert.key_pem.data(), int(cert.key_pem.size())),
                                                &BIO_free);
  bool ok = chain && key;
  X509* leaf = ok ? PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr) : nullptr;
  ok = leaf && SSL_CTX_use_certificate(ctx, leaf) == 1;
  X509_free(leaf);
  while (ok) {
    X509* extra = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr);
    if (!extra) break;
    if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) {  // takes ownership on success
      X509_free(extra);
      ok = false;
    }
  }
  ERR_clear_error();  // the end of the chain reads as an error
  EVP_PKEY* pkey = ok ? PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr) : nullptr;
  ok = pkey && SSL_CTX_use_PrivateKey(ctx, pkey) == 1;
  EVP_PKEY_free(pkey);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("fake Cboe: the certificate or key cannot be used");
  }
  return ctx;
}

}  // namespace

FakeCboe::FakeCboe(const IssuedCert& cert) : tls_(server_context(cert)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake Cboe: socket failed");
  int one = 1;
  raw_socket::set_option(listen_fd_, SOL_SOCKET, SO_REUSEADDR, one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    // A constructor that throws gets no destructor call, so the socket and the context are
    // released by hand.
    raw_socket::close_socket(listen_fd_);
    SSL_CTX_free(tls_);
    throw std::runtime_error("fake Cboe: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  raw_socket::set_nonblocking(listen_fd_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Shutting the sockets down wakes workers waiting on a client. The acceptor is joined before the
// worker list is taken, so the list can no longer grow, and the workers are joined without the
// lock because serve() needs it to finish. The context goes last since workers create their
// sessions from it.
FakeCboe::~FakeCboe() {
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
  SSL_CTX_free(tls_);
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

// Takes the lock itself, so code that already holds mu_ must read stopping_ directly, as
// accept_loop() does; std::mutex is not recursive.
bool FakeCboe::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

// One TLS call on the connection's non-blocking socket, tried again whenever
// the socket is ready for what it waits on: a worker never sits in a blocking
// receive, which Winsock would not end when the fake stops. At most 30 s of
// waiting, then the call's own failure.
int FakeCboe::tls_call(int fd, SSL* ssl, int (*op)(SSL*, void*, int), void* buf, int size) {
  for (;;) {
    const int rc = op(ssl, buf, size);
    if (rc > 0) return rc;
    const int err = SSL_get_error(ssl, rc);
    // Either direction can be wanted whatever the call: a TLS read may first have to write, and
    // the reverse. Any other error gives 0 and ends the call.
    const short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    // A return of 0 from OpenSSL, as on an orderly close, comes back as -1, so a failure is always
    // negative.
    if (events == 0 || !raw_socket::wait_ready(fd, [this] { return stopping(); }, std::chrono::seconds(30), events))
      return rc < 0 ? rc : -1;
  }
}

bool FakeCboe::send_all(int fd, SSL* ssl, const char* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    // A 150000-byte body goes out as 65536, 65536 and 18928 bytes if each write takes its whole
    // chunk. tls_call() repeats a blocked write with the same buffer and size, as SSL_write
    // requires.
    const int chunk = static_cast<int>(std::min<size_t>(size - sent, 64 * 1024));
    const int n = tls_call(
        fd, ssl, [](SSL* s, void* b, int len) { return SSL_write(s, b, len); },
        const_cast<char*>(data + sent), chunk);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

FakeCboe::Reply FakeCboe::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  if (!location.empty()) r.headers.emplace_back("Location", std::move(location));
  return r;
}

void FakeCboe::accept_loop() {
  for (;;) {
    const int fd = raw_socket::accept_until(listen_fd_, [this] { return stopping(); });
    if (fd < 0) return;  // stopping
    std::lock_guard lock(mu_);
    // The stop may have come between the accept and this lock; the destructor has then already
    // gone through open_fds_ and would not shut this socket down.
    if (stopping_) {
      raw_socket::close_socket(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// A handler, once set, replaces the canned chains altogether. It is copied under the lock but
// called outside it, so it may block or call the fake's own methods, such as requests(), without
// deadlock.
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
      // One matching validator is enough. They are compared as plain strings, so a list of ETags
      // or a weak form of the same tag does not match, and a chain's empty validator never does.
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
#ifndef _WIN32
  // TLS writes to a client that has left must fail with EPIPE, not end the test
  // run (Windows has no such signal).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
#endif
  raw_socket::set_nonblocking(fd);
  SSL* ssl = SSL_new(tls_);
  const auto accept = [](SSL* s, void*, int) { return SSL_accept(s); };
  if (ssl && SSL_set_fd(ssl, fd) == 1 && tls_call(fd, ssl, accept, nullptr, 0) == 1) serve_tls(fd, ssl);
  if (ssl) SSL_free(ssl);
  ERR_clear_error();
  std::lock_guard lock(mu_);
  // Removed and closed under one lock, so the destructor cannot shut down a descriptor number that
  // the system has since given to something else.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  raw_socket::close_socket(fd);
}

void FakeCboe::serve_tls(int fd, SSL* ssl) {
  std::string data;
  char buf[65536];
  size_t head_end = std::string::npos;
  const auto read = [](SSL* s, void* b, int len) { return SSL_read(s, b, len); };
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const int n = tls_call(fd, ssl, read, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (head_end == std::string::npos) return;
  Request req;
  const std::string head = data.substr(0, head_end);
  const size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.find(' ', sp1 + 1);
  // For "GET /a.json HTTP/1.1", sp1 is 3 and sp2 is 11, so 7 characters from index 4 give
  // "/a.json".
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
    // Recorded before the reply goes out, so a test that has its answer already finds the request
    // in requests().
    requests_.push_back(req);
  }

  Reply reply = dispatch(req);
  if (reply.hang) {
    {
      std::lock_guard lock(mu_);
      // Counts up only; a client that leaves later raises hung_closed_ and does not lower this.
      ++hung_open_;
    }
    // Wait until the client closes the connection (or the fake stops).
    for (;;) {
      // Bytes already decrypted inside the SSL object do not make the socket readable, so they are
      // checked before waiting on it.
      if (SSL_pending(ssl) == 0 && !raw_socket::wait_ready(fd, [this] { return stopping(); }, std::chrono::hours(1)))
        break;
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) continue;
      const int err = SSL_get_error(ssl, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
      std::lock_guard lock(mu_);
      ++hung_closed_;
      break;
    }
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
  out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n\r\n";
  // The TLS close notice goes out only after the full reply was written, so a cut reply does not
  // look complete.
  if (send_all(fd, ssl, out.data(), out.size()) && send_all(fd, ssl, reply.body.data(), reply.body.size()))
    SSL_shutdown(ssl);
}

}  // namespace qzv::testing
