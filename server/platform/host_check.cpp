#include "platform/host_check.hpp"

#include <arpa/inet.h>

#include "platform/env.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::host_check {

namespace {

// An IPv4 address in dotted-quad form or an IPv6 address, optionally with a
// non-empty zone ("fe80::1%eth0").
bool is_ip_literal(const std::string& name) {
  unsigned char buf[16];
  if (::inet_pton(AF_INET, name.c_str(), buf) == 1) return true;
  std::string addr = name;
  size_t pct = name.find('%');
  if (pct != std::string::npos) {
    std::string zone = name.substr(pct + 1);
    if (zone.empty() || zone.find('%') != std::string::npos) return false;
    addr = name.substr(0, pct);
  }
  return ::inet_pton(AF_INET6, addr.c_str(), buf) == 1;
}

}  // namespace

bool host_is_safe_for(std::string_view host_header, std::string_view computer_name,
                      const std::vector<std::string>& own_names) {
  std::string h = pyfmt::lower_ascii(pyfmt::strip(host_header));
  std::string name;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string::npos) return false;  // an unterminated literal names nothing
    name = h.substr(1, close - 1);
  } else {
    size_t colon = h.rfind(':');
    name = colon == std::string::npos ? h : h.substr(0, colon);
  }
  if (name.empty()) return false;
  if (is_ip_literal(name)) return true;
  if (name == "localhost" || name == "localhost.localdomain") return true;
  std::string own = pyfmt::lower_ascii(computer_name);
  if (!own.empty()) {
    if (name == own) return true;
    std::string first_label = own.substr(0, own.find('.'));
    if (!first_label.empty() && name == first_label) return true;
  }
  for (const auto& entry : own_names)
    if (name == pyfmt::lower_ascii(entry)) return true;
  return false;
}

bool host_is_safe(std::string_view host_header, const std::vector<std::string>& own_names) {
  return host_is_safe_for(host_header, env::host_name(), own_names);
}

}  // namespace qzv::host_check
