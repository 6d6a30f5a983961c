#include "platform/net_seam.hpp"

#include <mutex>

namespace qzv::net_seam {

namespace {
std::mutex mu;
std::shared_ptr<const Overrides>& slot() {
  static std::shared_ptr<const Overrides> s;
  return s;
}
}  // namespace

std::shared_ptr<const Overrides> current() {
  std::lock_guard lk(mu);
  return slot();
}

void install(std::shared_ptr<const Overrides> overrides) {
  std::lock_guard lk(mu);
  slot() = std::move(overrides);
}

}  // namespace qzv::net_seam
