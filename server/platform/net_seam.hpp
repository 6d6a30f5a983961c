#pragma once
// The one place where test runs bend the station's outside connections: an extra
// trusted CA, a host map that sends a connection for a named host to a loopback
// port, and the fakes' addresses of the feeds. Only the test seam library
// (server/testing/seam, linked into the unit tests and qzv-server-test) installs
// overrides; qzv-server never does, so no switch of the product binary can add a
// trust anchor or redirect a host. The clients keep checking the real host name
// (SNI, Host header, certificate name, allow-lists) whatever is installed here.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace qzv::net_seam {

class Overrides {
 public:
  virtual ~Overrides() = default;
  // The loopback address (ip, port) a connection to host:port goes to instead;
  // nullopt: the host itself.
  virtual std::optional<std::pair<std::string, std::string>> connect_to(std::string_view host,
                                                                        std::string_view port) const = 0;
  // Every mapping as libcurl's CURLOPT_CONNECT_TO entries "host:port:ip:port".
  virtual std::vector<std::string> curl_connect_to() const = 0;
  // Adds the extra trust anchors to a TLS client context (the system's stay).
  virtual void add_trust(SSL_CTX* ctx) const = 0;
  // The extra trust anchors as PEM ("" without any): for clients that load a file.
  virtual std::string extra_ca_pem() const = 0;
  // A feed's test address by its variable name (QZV_CRYPTO_STREAM_URL, ...).
  virtual std::optional<std::string> address(std::string_view name) const = 0;
};

// The installed overrides; nullptr unless the test seam installed some.
std::shared_ptr<const Overrides> current();
// Installs (or with nullptr removes) the overrides of this process.
void install(std::shared_ptr<const Overrides> overrides);

// The process's start-up hook, called once by the server's entry: a no-op in
// qzv-server, the environment reader (QZV_TEST_CA, QZV_TEST_HOSTS and the feeds'
// address variables) in qzv-server-test. Defined by exactly one of the two.
void install_from_environment();

}  // namespace qzv::net_seam
