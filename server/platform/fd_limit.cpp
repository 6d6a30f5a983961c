#include "platform/fd_limit.hpp"

#ifndef _WIN32
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#endif

namespace qzv::fd_limit {

#ifdef _WIN32

std::optional<Limits> current() { return std::nullopt; }

Raised raise_to_hard() { return {}; }

bool set_soft(uint64_t) { return false; }

#else

namespace {
uint64_t as_u64(rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(v); }
}  // namespace

std::optional<Limits> current() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return std::nullopt;
  return Limits{as_u64(r.rlim_cur), as_u64(r.rlim_max)};
}

Raised raise_to_hard() {
  Raised out;
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) {
    out.error = std::strerror(errno);
    return out;
  }
  out.applies = true;
  out.before = as_u64(r.rlim_cur);
  out.after = out.before;
  if (r.rlim_cur == r.rlim_max) return out;
  rlimit wanted = r;
  wanted.rlim_cur = r.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    out.error = std::strerror(errno);
    return out;
  }
  out.after = as_u64(wanted.rlim_cur);
  return out;
}

bool set_soft(uint64_t soft) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  const rlim_t wanted = soft == UINT64_MAX ? RLIM_INFINITY : static_cast<rlim_t>(soft);
  if (r.rlim_max != RLIM_INFINITY && wanted > r.rlim_max) return false;
  r.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

#endif

}  // namespace qzv::fd_limit
