#include "win_test_util.hpp"

#include <windows.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/fsutil.hpp"

namespace qzv::wintest {

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

fs::path u8(const std::string& utf8) { return fs::path(wide(utf8)); }

TempDir::TempDir(const std::string& tag) {
  std::random_device rd;
  for (int i = 0; i < 100 && path_.empty(); ++i) {
    fs::path candidate = fs::temp_directory_path() / u8(tag + "-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directories(candidate, ec)) path_ = candidate;
  }
  if (path_.empty()) throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  fsutil::remove_tree(path_, ec);
}

fs::path TempDir::operator/(const std::string& utf8_name) const { return path_ / u8(utf8_name); }

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool process_ended(unsigned long pid, unsigned wait_ms) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return true;  // no such process any more
  const DWORD rc = ::WaitForSingleObject(h, wait_ms);
  ::CloseHandle(h);
  return rc == WAIT_OBJECT_0;
}

bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace qzv::wintest
