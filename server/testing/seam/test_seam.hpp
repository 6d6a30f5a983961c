#pragma once
// The test seam: the only implementation of the network overrides
// (platform/net_seam.hpp). Linked into the unit tests and into qzv-server-test,
// never into qzv-server. It trusts an extra CA, sends a connection for a named
// host to a loopback port (the clients still see and check the real name) and
// hands the feeds their fakes' addresses.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net_seam.hpp"

namespace qzv::testing {

// The variables qzv-server-test reads at start-up (only this library reads them).
inline constexpr const char* TEST_CA_ENV = "QZV_TEST_CA";        // a PEM file
inline constexpr const char* TEST_HOSTS_ENV = "QZV_TEST_HOSTS";  // "host=127.0.0.1:port,..."
// The feeds' test addresses, by their variable names.
inline constexpr const char* CRYPTO_STREAM_URL_ENV = "QZV_CRYPTO_STREAM_URL";
inline constexpr const char* CRYPTO_REST_URL_ENV = "QZV_CRYPTO_REST_URL";
inline constexpr const char* UPDATE_HUBS_ENV = "QZV_UPDATE_HUBS";
// The station's device identifier, so that two test stations differ.
inline constexpr const char* TEST_HWID_ENV = "QZV_TEST_HWID";
// The phone server's listen address of a test run: a loopback literal only.
inline constexpr const char* TEST_PHONE_HOST_ENV = "QZV_TEST_PHONE_HOST";

class TestSeam : public net_seam::Overrides {
 public:
  void trust_pem(const std::string& pem);
  // Every connection to `host` (any port) goes to ip:port.
  void map_host(const std::string& host, const std::string& ip, uint16_t port);
  void set_address(const std::string& name, const std::string& value);

  std::optional<std::pair<std::string, std::string>> connect_to(std::string_view host,
                                                                std::string_view port) const override;
  std::vector<std::string> curl_connect_to() const override;
  void add_trust(SSL_CTX* ctx) const override;
  std::string extra_ca_pem() const override;
  std::optional<std::string> address(std::string_view name) const override;

  // The seam of the environment: QZV_TEST_CA, QZV_TEST_HOSTS, the feeds'
  // address variables and QZV_TEST_PHONE_HOST (ignored unless a loopback literal). Throws std::runtime_error for a CA file that cannot be
  // read or a host map entry that is not "host=ip:port".
  static std::shared_ptr<TestSeam> from_environment();

 private:
  mutable std::mutex mu_;
  std::string pems_;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> hosts_;
  std::map<std::string, std::string, std::less<>> addresses_;
};

// Installs a seam for the life of a test and puts the previous one back.
class ScopedSeam {
 public:
  ScopedSeam() : seam_(std::make_shared<TestSeam>()), old_(net_seam::current()) { net_seam::install(seam_); }
  ~ScopedSeam() { net_seam::install(old_); }
  ScopedSeam(const ScopedSeam&) = delete;
  ScopedSeam& operator=(const ScopedSeam&) = delete;
  TestSeam* operator->() { return seam_.get(); }
  TestSeam& operator*() { return *seam_; }

 private:
  std::shared_ptr<TestSeam> seam_;
  std::shared_ptr<const net_seam::Overrides> old_;
};

}  // namespace qzv::testing
