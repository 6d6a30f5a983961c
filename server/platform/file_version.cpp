#include "platform/file_version.hpp"

#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/win32.hpp"

#ifdef _WIN32
#include <vector>
#endif

namespace qzv::file_version {

namespace {

#ifdef _WIN32
// The version service of version.dll, bound at run time.
using InfoSize = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
using InfoRead = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
using InfoQuery = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);

class WindowsSource : public VersionSource {
 public:
  std::optional<std::string> fixed_info(const fs::path& file) override {
    static const auto info_size = win32::system_fn<InfoSize>(L"version.dll", "GetFileVersionInfoSizeW");
    static const auto info_read = win32::system_fn<InfoRead>(L"version.dll", "GetFileVersionInfoW");
    static const auto info_query = win32::system_fn<InfoQuery>(L"version.dll", "VerQueryValueW");
    if (!info_size || !info_read || !info_query) return std::nullopt;
    DWORD handle = 0;
    const DWORD size = info_size(file.c_str(), &handle);
    if (size == 0) return std::nullopt;
    std::vector<char> block(size);
    if (!info_read(file.c_str(), 0, size, block.data())) return std::nullopt;
    void* info = nullptr;
    UINT len = 0;
    if (!info_query(block.data(), L"\\", &info, &len) || !info || len == 0) return std::nullopt;
    return std::string(static_cast<const char*>(info), len);
  }
};
using PlatformSource = WindowsSource;
#else
// No version service off Windows.
class NoSource : public VersionSource {
 public:
  std::optional<std::string> fixed_info(const fs::path&) override { return std::nullopt; }
};
using PlatformSource = NoSource;
#endif

std::mutex source_mutex;
std::shared_ptr<VersionSource> current;

std::shared_ptr<VersionSource> source() {
  std::lock_guard lock(source_mutex);
  if (!current) current = std::make_shared<PlatformSource>();
  return current;
}

// Offset of dwFileVersionMS: after dwSignature and dwStrucVersion.
constexpr size_t FILE_VERSION_MS_OFFSET = 8;

}  // namespace

std::string version_of_fixed_info(std::string_view record) {
  if (record.size() < FIXED_INFO_SIZE) return "";
  uint32_t ms = 0;
  for (int i = 3; i >= 0; --i)  // little-endian DWORD
    ms = (ms << 8) | static_cast<unsigned char>(record[FILE_VERSION_MS_OFFSET + static_cast<size_t>(i)]);
  return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFFu);
}

std::string file_version(const fs::path& file) {
  try {
    auto record = source()->fixed_info(file);
    if (!record) return "";
    return version_of_fixed_info(*record);
  } catch (...) {
    return "";
  }
}

void set_source(std::shared_ptr<VersionSource> s) {
  std::lock_guard lock(source_mutex);
  current = std::move(s);
}

}  // namespace qzv::file_version
