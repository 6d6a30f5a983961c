#pragma once
// A small blocking HTTP/1.1 client for the end-to-end tests: one request per
// connection on loopback.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_out.hpp"

namespace qzv::e2e {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // first of that name, case ignored
};

HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = {});
inline HttpReply http_get(int port, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return http_request(port, "GET", target, headers);
}
inline const std::vector<std::pair<std::string, std::string>> JSON_TYPE = {{"Content-Type", "application/json"}};

// One kept-alive HTTP/1.1 connection for a client that sends many requests one
// after another, as a browser does: the requests carry no "Connection: close", an
// answer is read by its Content-Length, and the next request goes on the same
// connection. A connection that the server closed (or that failed) is opened
// again for the next request; a request is never sent twice.
class KeptAliveClient {
 public:
  explicit KeptAliveClient(int port, int recv_timeout_s = 10) : port_(port), timeout_s_(recv_timeout_s) {}
  ~KeptAliveClient();
  KeptAliveClient(const KeptAliveClient&) = delete;
  KeptAliveClient& operator=(const KeptAliveClient&) = delete;

  HttpReply request(const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    const std::string& body = {});
  // Connections opened so far (1 when every answer kept the connection).
  int connects() const { return connects_; }

 private:
  void drop();
  int port_;
  int timeout_s_;
  int fd_ = -1;
  int connects_ = 0;
  std::string buf_;  // bytes read past the last answer
};

// A sign-in through /api/qzv/login with the legal terms accepted: the answer and
// the session cookie it set ("name=value"; empty when it set none).
struct SignIn {
  HttpReply reply;
  std::string cookie;
};
SignIn sign_in(int port, const std::string& user, const std::string& password);
// Answers the station's TradingView dialog as the signed-in account: reads the
// question and grants it. The grant's answer; status 0 with the question in the
// body when there was no question to answer.
HttpReply grant_tradingview(int port, const std::string& cookie, const std::string& user);

// Waits until something accepts connections on the port.
bool wait_for_port(int port, int timeout_ms = 20000);

// The body of a 200 answer as JSON; null for any other answer or a body that is
// not JSON.
json get_json(int port, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers = {});
// Reads /api/status until pred holds on it; the last status read stays in `last`
// (null when that read failed).
bool poll_status(int port, const std::function<bool(const json&)>& pred, json& last,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10),
                 const std::vector<std::pair<std::string, std::string>>& headers = {});

// Waits until the tape recorder's queue holds fewer than `below` records, read
// from the recorder block of the forecast models route: a burst such as the
// simulator's seeded history has been worked off, so live records are no longer
// dropped at the queue's cap and a shutdown has little left to write.
bool wait_recorder_queue(int port, int64_t below, std::chrono::milliseconds timeout);

// For tests that write the request by hand. A connected socket to the loopback
// port with a receive timeout, or -1.
int connect_loopback(int port, int recv_timeout_s = 10);
bool send_all(int fd, const std::string& data);
// Everything the peer sends until it closes (or the receive timeout); closes fd.
std::string read_to_end(int fd);
// POSTs the body in 1 MiB chunks without any Content-Length; the answer's status
// and body (0 and empty when none came).
std::pair<int, std::string> post_chunked(int port, const std::string& target, const std::string& content_type,
                                         const std::string& body);

}  // namespace qzv::e2e
