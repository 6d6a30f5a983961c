#pragma once
// A certificate authority made at test time (nothing of it is stored in the
// repository): it issues server certificates for the host names a loopback fake
// plays, and its certificate is what the test seam adds to the clients' trust.
#include <memory>
#include <string>
#include <vector>

namespace qzv::testing {

struct IssuedCert {
  std::string cert_pem;  // the server certificate, then the CA's
  std::string key_pem;   // the server's private key
};

class TestCa {
 public:
  explicit TestCa(std::string common_name = "QZV Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA certificate in PEM.
  const std::string& pem() const { return pem_; }
  // A server certificate for these DNS names (and 127.0.0.1), valid for a day.
  IssuedCert issue(const std::vector<std::string>& host_names) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string pem_;
};

}  // namespace qzv::testing
