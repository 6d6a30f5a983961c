/*
 * Holds what a test redirects in the program's network access: extra certificates to trust, hosts
 * sent to another ip and port, and named addresses. from_environment fills a seam from environment
 * variables, and only a completely read one is installed, since a malformed value throws first.
 * Setters and readers share one mutex, and readers return copies, so no caller holds a reference
 * into the maps.
 */
#include "testing/seam/test_seam.hpp"

#include <boost/asio/ip/address.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qzv::testing {

namespace {

// Unset and blank values both count as absent; otherwise the outer whitespace is removed.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

void TestSeam::trust_pem(const std::string& pem) {
  std::lock_guard lk(mu_);
  pems_ += pem;
  // Keeps the next certificate's BEGIN line from being joined to this text's last line.
  if (!pem.empty() && pem.back() != '\n') pems_ += '\n';
}

void TestSeam::map_host(const std::string& host, const std::string& ip, uint16_t port) {
  std::lock_guard lk(mu_);
  hosts_[host] = {ip, std::to_string(port)};
}

void TestSeam::set_address(const std::string& name, const std::string& value) {
  std::lock_guard lk(mu_);
  addresses_[name] = value;
}

// The port asked for is ignored: a mapped host leads to its one target from every port.
std::optional<std::pair<std::string, std::string>> TestSeam::connect_to(std::string_view host,
                                                                        std::string_view) const {
  std::lock_guard lk(mu_);
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> TestSeam::curl_connect_to() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [host, to] : hosts_) out.push_back(host + "::" + to.first + ":" + to.second);
  return out;
}

void TestSeam::add_trust(SSL_CTX* ctx) const {
  // Takes a copy, so the lock is not held while OpenSSL parses.
  std::string pems = extra_ca_pem();
  if (pems.empty() || !ctx) return;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  BIO* bio = BIO_new_mem_buf(pems.data(), static_cast<int>(pems.size()));
  // Each call reads the next certificate of the text, until none is left. The store takes its own
  // reference, so this one is freed either way.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
}

std::string TestSeam::extra_ca_pem() const {
  std::lock_guard lk(mu_);
  return pems_;
}

std::optional<std::string> TestSeam::address(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = addresses_.find(name);
  if (it == addresses_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<TestSeam> TestSeam::from_environment() {
  auto seam = std::make_shared<TestSeam>();
  if (auto path = env_value(TEST_CA_ENV)) {
    std::ifstream in(*path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string(TEST_CA_ENV) + ": cannot read " + *path);
    std::stringstream ss;
    ss << in.rdbuf();
    seam->trust_pem(ss.str());
  }
  if (auto hosts = env_value(TEST_HOSTS_ENV)) {
    std::stringstream ss(*hosts);
    std::string item;
    while (std::getline(ss, item, ',')) {
      item = trimmed(item);
      if (item.empty()) continue;
      const auto eq = item.find('=');
      // The last colon separates the port, which lets the ip hold colons: a.test=::1:8443 gives
      // ::1 and 8443.
      const auto colon = item.rfind(':');
      if (eq == std::string::npos || colon == std::string::npos || colon < eq)
        throw std::runtime_error(std::string(TEST_HOSTS_ENV) + ": not host=ip:port: " + item);
      const std::string host = trimmed(item.substr(0, eq));
      const std::string ip = item.substr(eq + 1, colon - eq - 1);
      // Text that is no number becomes 0, which the range check below refuses.
      const int port = std::atoi(item.c_str() + colon + 1);
      if (host.empty() || ip.empty() || port <= 0 || port > 65535)
        throw std::runtime_error(std::string(TEST_HOSTS_ENV) + ": not host=ip:port: " + item);
      seam->map_host(host, ip, static_cast<uint16_t>(port));
    }
  }
  for (const char* name : {CRYPTO_STREAM_URL_ENV, CRYPTO_REST_URL_ENV, UPDATE_HUBS_ENV, TEST_HWID_ENV})
    if (auto v = env_value(name)) seam->set_address(name, *v);
  if (auto v = env_value(TEST_PHONE_HOST_ENV)) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(*v, ec);
    if (!ec && address.is_loopback()) seam->set_address(TEST_PHONE_HOST_ENV, *v);
  }
  return seam;
}

}  // namespace qzv::testing

namespace qzv::net_seam {

void install_from_environment() { install(testing::TestSeam::from_environment()); }

}  // namespace qzv::net_seam
