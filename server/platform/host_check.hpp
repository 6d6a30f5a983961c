#pragma once
// The Host-header check against DNS rebinding: a foreign page whose own name
// resolves to this machine reaches our servers with its name in Host, while the
// station's own pages use an address literal or this computer's name.
#include <string>
#include <string_view>
#include <vector>

namespace qzv::host_check {

// Whether the Host header names this machine: after trimming and lower-casing, the
// name inside brackets (an IPv6 literal) or the part before the last ':' (the port
// goes); an empty name fails; IPv4 and IPv6 literals pass; "localhost" and
// "localhost.localdomain" pass; this computer's host name or its first label
// passes; a name in own_names (compared in lower case) passes; all else fails.
bool host_is_safe(std::string_view host_header, const std::vector<std::string>& own_names = {});

// The same with the computer's host name given (tests; host_is_safe reads it from
// the operating system).
bool host_is_safe_for(std::string_view host_header, std::string_view computer_name,
                      const std::vector<std::string>& own_names = {});

// localhost, 127.0.0.0/8 or ::1 (brackets allowed), compared without case.
bool is_loopback_host(std::string_view host);

// The parts of an address, split the way URL splitting does it: the scheme (lower
// case, empty when there is none) and the authority after "//".
struct UrlParts {
  std::string scheme;
  std::string netloc;
  bool has_netloc = false;
};
UrlParts split_url(std::string_view url);
// The host of an authority: without user part and port, brackets removed, lower case.
std::string host_of(std::string_view netloc);
// Plain http to a host that is not this computer. An address with a user part is
// read differently by different URL parsers, so it never counts as local.
bool plain_http_elsewhere(std::string_view url);

}  // namespace qzv::host_check
