#pragma once
// A plain HTTPS origin on a loopback port for clients that speak ordinary GET
// requests: it presents a certificate (normally one of the test CA), records
// every request it read and answers each from a handler. One request per
// connection ("Connection: close"). Every method may be called from the test
// thread while the fake runs.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/test_ca.hpp"

namespace qzv::testing {

class FakeHttps {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query
    std::map<std::string, std::string> headers;  // names in lower case
  };
  struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  using Handler = std::function<Response(const Request&)>;

  explicit FakeHttps(IssuedCert cert);
  ~FakeHttps();
  FakeHttps(const FakeHttps&) = delete;
  FakeHttps& operator=(const FakeHttps&) = delete;

  void start();  // an ephemeral loopback port
  void stop();
  uint16_t port() const { return port_; }

  void handle(Handler h);
  std::vector<Request> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace qzv::testing
