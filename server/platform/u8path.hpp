#pragma once
// Paths and texts without the narrow code page. Inside the station every path
// text is UTF-8; on Windows std::filesystem converts a narrow string through the
// ANSI code page (fs::path(std::string), path.string()), which garbles a user or
// folder name outside it. Every path that becomes text (a log line, a JSON field,
// a name handed to SQLite or curl) and every text that becomes a path goes
// through these two. Elsewhere they are exactly fs::path(std::string) and
// path.string(): the bytes stay as they are.
#include <filesystem>
#include <string>
#include <string_view>

namespace qzv::u8path {

// The path a UTF-8 text names.
std::filesystem::path from_utf8(std::string_view text);
// The path as UTF-8 text, in the host's own separators.
std::string to_utf8(const std::filesystem::path& path);

}  // namespace qzv::u8path
