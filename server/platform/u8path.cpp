#include "platform/u8path.hpp"

#include "platform/win32.hpp"

namespace qzv::u8path {

#ifdef _WIN32

std::filesystem::path from_utf8(std::string_view text) { return std::filesystem::path(win32::wide(text)); }

std::string to_utf8(const std::filesystem::path& path) { return win32::narrow(path.native()); }

#else

std::filesystem::path from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string to_utf8(const std::filesystem::path& path) { return path.string(); }

#endif

}  // namespace qzv::u8path
