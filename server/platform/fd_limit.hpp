#pragma once
// The process's limit of open descriptors. Every socket of the station (the desk's
// server, the bridge listeners, the phone server and their connections) counts
// against it here; the usual soft limit of 1024 is far below what the hard limit
// allows, so the station raises its own soft limit to the hard one at start.
// Windows counts no sockets against a C runtime descriptor limit: there these
// calls change nothing and answer that there is no such limit.
#include <cstdint>
#include <optional>
#include <string>

namespace qzv::fd_limit {

struct Limits {
  uint64_t soft = 0;
  uint64_t hard = 0;  // UINT64_MAX: unlimited
};

// The current limits; nullopt where the platform has none.
std::optional<Limits> current();

struct Raised {
  bool applies = false;  // the platform has such a limit
  uint64_t before = 0;
  uint64_t after = 0;
  std::string error;  // the system's reason when raising failed
};
// Raises the soft limit to the hard one (never lowers it).
Raised raise_to_hard();

// Sets the soft limit (not above the hard one); false where there is no such
// limit or the system refused. For tests that exhaust descriptors on purpose.
bool set_soft(uint64_t soft);

}  // namespace qzv::fd_limit
