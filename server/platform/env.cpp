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
#include <shlobj.h>
#include <vector>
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
#include "platform/u8path.hpp"

namespace qzv::env {

std::optional<std::string> get(const char* name) {
#ifdef _WIN32
  // The CRT's narrow environment is in the ANSI code page: ask in UTF-16.
  const std::wstring wname = win32::wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(0);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, and empty
    }
    if (n < value.size()) {
      value.resize(n);
      return win32::narrow(value);
    }
    value.resize(n);  // n counts the terminating NUL when the buffer was short
  }
#else
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
#endif
}

std::optional<std::string> get_nonblank(const char* name) {
  auto v = get(name);
  if (!v || pyfmt::strip(*v).empty()) return std::nullopt;
  return v;
}

fs::path executable_dir() {
#ifdef _WIN32
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fs::current_path();
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf).parent_path();
    }
    buf.resize(buf.size() * 2);  // cut short: the path is longer than the buffer
  }
#else
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return exe.parent_path();
#endif
}

fs::path home_dir() {
  if (auto v = get_nonblank("USERPROFILE")) return u8path::from_utf8(*v);
  if (auto v = get_nonblank("HOME")) return u8path::from_utf8(*v);
  return fs::current_path();
}

#ifdef _WIN32
namespace {

// The shell's known folder, which follows a folder moved by a cloud client or by
// group policy: no flags (nothing is created, no redirection set up), no user
// token. nullopt when the shell does not answer.
std::optional<fs::path> known_folder(const KNOWNFOLDERID& id) {
  using Free = void(WINAPI*)(LPVOID);
  static const auto task_mem_free = win32::system_fn<Free>(L"ole32.dll", "CoTaskMemFree");
  PWSTR found = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &found);
  std::optional<fs::path> out;
  if (SUCCEEDED(hr) && found && *found) out = fs::path(found);
  if (found && task_mem_free) task_mem_free(found);  // the shell's buffer goes back to the shell's allocator
  return out;
}

// FOLDERID_Desktop {B4BFCC3A-DB2C-424C-B029-7FE99A87C641}, spelt out so that no
// GUID library has to be linked.
constexpr KNOWNFOLDERID DESKTOP_FOLDER = {0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};

}  // namespace
#endif

namespace {
std::mutex desktop_mutex;
std::optional<fs::path> desktop_override;
}  // namespace

void set_desktop_dir(std::optional<fs::path> dir) {
  std::lock_guard lock(desktop_mutex);
  desktop_override = std::move(dir);
}

fs::path desktop_dir() {
  {
    std::lock_guard lock(desktop_mutex);
    if (desktop_override) return *desktop_override;
  }
#ifdef _WIN32
  if (auto found = known_folder(DESKTOP_FOLDER)) return *found;
  // Without the shell: "Desktop" under the profile, or under the home folder.
  if (auto v = get_nonblank("USERPROFILE")) return u8path::from_utf8(*v) / "Desktop";
  return home_dir() / "Desktop";
#else
  return home_dir() / "Desktop";
#endif
}

std::string host_name() {
#ifdef _WIN32
  // The DNS host name (what the machine answers to on the network), in UTF-16.
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return "";
  std::wstring buf(size, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &size)) return "";
  buf.resize(size);
  return win32::narrow(buf);
#else
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
#endif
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
  // iphlpapi is bound at run time: the one call the station makes of it.
  using Query = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
  static const auto query = win32::system_fn<Query>(L"iphlpapi.dll", "GetAdaptersAddresses");
  if (!query) return std::nullopt;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = query(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
               reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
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

#ifdef _WIN32
HKEY root_of(Hive hive) { return hive == Hive::local_machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

REGSAM view_flag(View view) {
  switch (view) {
    case View::wow64_32:
      return KEY_WOW64_32KEY;
    case View::wow64_64:
      return KEY_WOW64_64KEY;
    case View::native:
      break;
  }
  return 0;
}

// The registry of Windows: string values (REG_SZ, and REG_EXPAND_SZ as stored,
// unexpanded), read in the view asked for, written as REG_SZ under the current
// user's root or the local machine's.
class SystemRegistry : public Registry {
 public:
  std::optional<std::string> read_string(Hive hive, const std::string& key, const std::string& value,
                                         View view) override {
    HKEY opened = nullptr;
    if (::RegOpenKeyExW(root_of(hive), win32::wide(key).c_str(), 0, KEY_QUERY_VALUE | view_flag(view), &opened) !=
        ERROR_SUCCESS)
      return std::nullopt;
    const std::wstring name = win32::wide(value);
    std::optional<std::string> out;
    for (int attempt = 0; attempt < 3; ++attempt) {
      DWORD type = 0, bytes = 0;
      if (::RegQueryValueExW(opened, name.c_str(), nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) break;
      if (type != REG_SZ && type != REG_EXPAND_SZ) break;
      std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
      DWORD got = static_cast<DWORD>(data.size() * sizeof(wchar_t));
      const LSTATUS rc =
          ::RegQueryValueExW(opened, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got);
      if (rc == ERROR_MORE_DATA) continue;  // the value grew in between
      if (rc != ERROR_SUCCESS) break;
      data.resize(got / sizeof(wchar_t));
      // A stored string need not end in NUL, and may end in several.
      while (!data.empty() && data.back() == L'\0') data.pop_back();
      out = win32::narrow(data);
      break;
    }
    ::RegCloseKey(opened);
    return out;
  }

  bool write_string(Hive hive, const std::string& key, const std::string& value, const std::string& data) override {
    HKEY opened = nullptr;
    if (::RegCreateKeyExW(root_of(hive), win32::wide(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                          nullptr, &opened, nullptr) != ERROR_SUCCESS)
      return false;
    const std::wstring text = win32::wide(data);
    const LSTATUS rc =
        ::RegSetValueExW(opened, win32::wide(value).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(opened);
    return rc == ERROR_SUCCESS;
  }
};
#endif

// Nothing is found and nothing is stored (the stand-in below adds the machine
// identifier off Windows).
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
  if (!current) current = std::make_shared<SystemRegistry>();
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
