#include "core/hwid.hpp"

#include <cstdio>
#include <mutex>
#include <optional>

#include "platform/crypto.hpp"
#include "platform/net_seam.hpp"
#include "platform/env.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::hwid {

namespace {

// Mixed in only here; fixed for every installation and version, since a change
// would change every device's identifier and with it the sync wrap key.
constexpr std::string_view PREFIX = "QZV1";
constexpr std::string_view GUID_KEY = "SOFTWARE\\Microsoft\\Cryptography";
constexpr std::string_view GUID_VALUE = "MachineGuid";

std::optional<std::string> machine_guid() {
  try {
    auto value = env::registry().read_string(env::Hive::local_machine, std::string(GUID_KEY),
                                             std::string(GUID_VALUE), env::View::wow64_64);
    if (!value) return std::nullopt;
    std::string trimmed = pyfmt::strip(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  } catch (...) {
    return std::nullopt;
  }
}

// As the platform's hardware-address query does without an adapter: a random
// 48-bit number with the multicast bit set, so it cannot clash with a real one.
uint64_t random_node() {
  uint64_t v = 0;
  try {
    std::string bytes = crypto::random_bytes(6);
    for (unsigned char c : bytes) v = (v << 8) | c;
  } catch (...) {
    v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&v));
  }
  return (v & 0xFFFFFFFFFFFFULL) | 0x010000000000ULL;
}

std::string fallback_raw() {
  uint64_t node = env::adapter_address().value_or(0);
  if (node == 0) node = random_node();
  char hex[24];
  std::snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(node));
  std::string host;
  try {
    host = env::host_name();
  } catch (...) {
  }
  return "mac:" + std::string(hex) + "|host:" + host;
}

}  // namespace

namespace detail {

std::string id_of(std::string_view raw) {
  std::string text(PREFIX);
  text.append(raw);
  return crypto::sha256_hex(text).substr(0, 32);
}

std::string compute() {
  if (auto guid = machine_guid()) return id_of("guid:" + *guid);
  return id_of(fallback_raw());
}

}  // namespace detail

namespace {
// 32 lower-case hex digits, else no override.
bool id_form(const std::string& v) {
  if (v.size() != 32) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
}  // namespace

std::string machine_id() {
  // Test runs only: the seam may give each station process its own identifier
  // (qzv-server installs no overrides).
  if (auto seam = net_seam::current()) {
    if (auto v = seam->address(TEST_HWID_NAME); v && id_form(*v)) return *v;
  }
  static std::once_flag once;
  static std::string cached;
  std::call_once(once, [] { cached = detail::compute(); });
  return cached;
}

}  // namespace qzv::hwid
