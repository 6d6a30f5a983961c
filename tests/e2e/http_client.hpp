#pragma once
// A small blocking HTTP/1.1 client for the end-to-end tests: one request per
// connection on loopback.
#include <map>
#include <string>
#include <vector>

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
// Waits until something accepts connections on the port.
bool wait_for_port(int port, int timeout_ms = 20000);

}  // namespace qzv::e2e
