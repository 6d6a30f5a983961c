#include "platform/env.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "platform/win32.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <iphlpapi.h>
#include <vector>
#pragma comment(lib, "iphlpapi.lib")
#else
#include <unistd.h>
#if defined(__linux__)
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#endif
#endif

#include "platform/pyfmt.hpp"

namespace qzv::env {

std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> get_nonblank(const char* name) {
  auto v = get(name);
  if (!v || pyfmt::strip(*v).empty()) return std::nullopt;
  return v;
}

fs::path executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return exe.parent_path();
}

fs::path home_dir() {
  if (auto v = get_nonblank("USERPROFILE")) return fs::path(*v);
  if (auto v = get_nonblank("HOME")) return fs::path(*v);
  return fs::current_path();
}

fs::path desktop_dir() {
  auto home = home_dir();
  std::error_code ec;
  if (fs::is_directory(home / "Desktop", ec)) return home / "Desktop";
  return home;
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

namespace {
std::mutex adapter_mutex;
std::function<std::optional<uint64_t>()> adapter_override;
}  // namespace

void set_adapter_lookup(std::function<std::optional<uint64_t>()> lookup) {
  std::lock_guard lock(adapter_mutex);
  adapter_override = std::move(lookup);
}

std::optional<uint64_t> adapter_address() {
  {
    std::lock_guard lock(adapter_mutex);
    if (adapter_override) return adapter_override();
  }
  std::map<std::string, uint64_t> found;
  auto keep = [&](std::string name, const unsigned char* bytes) {
    uint64_t v = 0;
    for (int i = 0; i < 6; ++i) v = (v << 8) | bytes[i];
    if (v != 0) found.emplace(std::move(name), v);
  };
#if defined(_WIN32)
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return std::nullopt;
  for (auto* it = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); it; it = it->Next) {
    if (it->IfType == IF_TYPE_SOFTWARE_LOOPBACK || it->PhysicalAddressLength != 6) continue;
    keep(it->AdapterName ? it->AdapterName : "", it->PhysicalAddress);
  }
#elif defined(__linux__)
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET) continue;
    if (it->ifa_flags & IFF_LOOPBACK) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_halen != 6) continue;
    keep(it->ifa_name ? it->ifa_name : "", ll->sll_addr);
  }
  freeifaddrs(list);
#endif
  if (found.empty()) return std::nullopt;
  return found.begin()->second;
}

namespace {

// Nothing is found and nothing is stored.
class NoRegistry : public Registry {
 public:
  std::optional<std::string> read_string(Hive, const std::string&, const std::string&, View) override {
    return std::nullopt;
  }
  bool write_string(Hive, const std::string&, const std::string&, const std::string&) override {
    return false;
  }
};

// Off Windows: the machine identifier that Windows keeps in the registry comes
// from the operating system's own (stable across starts, like the GUID); every
// other value is missing and nothing is stored.
class StandInRegistry : public NoRegistry {
 public:
  explicit StandInRegistry(std::vector<fs::path> files) : files_(std::move(files)) {}
  std::optional<std::string> read_string(Hive hive, const std::string& key, const std::string& value,
                                         View) override {
    // Registry names compare without regard to case.
    if (hive != Hive::local_machine || pyfmt::lower_ascii(key) != "software\\microsoft\\cryptography" ||
        pyfmt::lower_ascii(value) != "machineguid")
      return std::nullopt;
    for (const auto& file : files_) {
      std::ifstream in(file, std::ios::binary);
      if (!in) continue;
      std::string text(MACHINE_ID_LIMIT, '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<size_t>(in.gcount()));
      text = pyfmt::strip(text);
      if (!text.empty()) return text;
    }
    return std::nullopt;
  }

 private:
  static constexpr size_t MACHINE_ID_LIMIT = 256;
  std::vector<fs::path> files_;
};

std::mutex reg_mutex;
std::shared_ptr<Registry> current;

}  // namespace

std::shared_ptr<Registry> stand_in_registry(std::vector<fs::path> machine_id_files) {
  return std::make_shared<StandInRegistry>(std::move(machine_id_files));
}

Registry& registry() {
  std::lock_guard lock(reg_mutex);
#ifdef _WIN32
  if (!current) current = std::make_shared<NoRegistry>();
#else
  if (!current) current = stand_in_registry();
#endif
  return *current;
}

void set_registry(std::shared_ptr<Registry> r) {
  std::lock_guard lock(reg_mutex);
  current = std::move(r);
}

}  // namespace qzv::env
