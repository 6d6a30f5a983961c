#pragma once
// A fake Cboe on a loopback ephemeral port. It speaks HTTPS with a certificate of the
// test CA for Cboe's two hosts (and a foreign third one): the test seam's host map
// sends the connections for all three here, the client still checks the real name,
// and the fake records the requests per host from their Host header. Answers are
// scripted per request.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_ca.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace qzv::testing {

class FakeCboe {
 public:
  struct Request {
    std::string host;  // without the port
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool hang = false;  // never answers; the connection stays open until the client leaves
  };
  using Handler = std::function<Reply(const Request&)>;

  // `cert` names the hosts the fake answers for (normally issued by the test CA).
  explicit FakeCboe(const IssuedCert& cert);
  ~FakeCboe();
  FakeCboe(const FakeCboe&) = delete;
  FakeCboe& operator=(const FakeCboe&) = delete;

  uint16_t port() const { return port_; }
  void on_request(Handler h);

  // Canned chains: the path's answer with its validators; a request that carries a
  // matching If-None-Match or If-Modified-Since gets a 304.
  void set_chain(const std::string& path, std::string body, std::string etag = {}, std::string last_modified = {});

  std::vector<Request> requests() const;
  std::vector<Request> requests(const std::string& host) const;
  // Connections whose client closed them while a hung answer was pending.
  int hung_closed() const;
  int hung_open() const;

  static Reply redirect(int status, std::string location);

 private:
  struct Canned {
    std::string body, etag, last_modified;
  };
  void accept_loop();
  void serve(int fd);
  void serve_tls(int fd, SSL* ssl);
  bool stopping() const;
  int tls_call(int fd, SSL* ssl, int (*op)(SSL*, void*, int), void* buf, int size);
  bool send_all(int fd, SSL* ssl, const char* data, size_t size);
  Reply dispatch(const Request& r);

  SSL_CTX* tls_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Handler handler_;
  std::map<std::string, Canned> chains_;
  std::vector<Request> requests_;
  int hung_open_ = 0;
  int hung_closed_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace qzv::testing
