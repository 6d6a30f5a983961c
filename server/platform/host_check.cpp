#include "platform/host_check.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cctype>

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

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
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

UrlParts split_url(std::string_view url) {
  UrlParts out;
  std::string_view rest = url;
  size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    bool valid = true;
    for (size_t i = 0; i < colon; ++i) valid = valid && is_scheme_char(url[i]);
    if (valid) {
      out.scheme = pyfmt::lower_ascii(url.substr(0, colon));
      rest = url.substr(colon + 1);
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    out.netloc = std::string(rest.substr(0, end));
    out.has_netloc = true;
  }
  return out;
}

// The host of an authority: without user part and port, brackets removed, lower case.
std::string host_of(std::string_view netloc) {
  size_t at = netloc.rfind('@');
  if (at != std::string_view::npos) netloc.remove_prefix(at + 1);
  if (!netloc.empty() && netloc.front() == '[') {
    size_t close = netloc.find(']');
    if (close == std::string_view::npos) return pyfmt::lower_ascii(netloc.substr(1));
    return pyfmt::lower_ascii(netloc.substr(1, close - 1));
  }
  size_t colon = netloc.find(':');
  return pyfmt::lower_ascii(netloc.substr(0, colon));
}


bool is_loopback_host(std::string_view host) {
  std::string h = pyfmt::lower_ascii(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "::1") return true;
  // A dotted quad whose first number is 127.
  int parts = 0;
  size_t i = 0;
  int first = -1;
  while (i <= h.size()) {
    size_t dot = h.find('.', i);
    std::string_view part = std::string_view(h).substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    if (part.empty() || part.size() > 3) return false;
    int n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    if (n > 255) return false;
    if (parts == 0) first = n;
    ++parts;
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return parts == 4 && first == 127;
}

bool plain_http_elsewhere(std::string_view url) {
  UrlParts parts = split_url(pyfmt::strip(url));
  if (parts.scheme != "http") return false;
  return parts.netloc.find('@') != std::string::npos || !is_loopback_host(host_of(parts.netloc));
}

}  // namespace qzv::host_check
