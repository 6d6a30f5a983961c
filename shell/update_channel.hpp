#pragma once
// The update channel the user chose in the station's setup. The server writes
// the file; the shell reads it once per start, before it asks the hub. The
// shell links none of the server's code, so the reading rule lives here again
// and must stay the same as the server's reader.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qzv::shell {

namespace fs = std::filesystem;

inline constexpr const char* CHANNEL_STABLE = "stable";
inline constexpr const char* CHANNEL_LATEST = "latest";
inline constexpr const char* LOCALAPPDATA_VAR = "LOCALAPPDATA";
inline constexpr const char* CHANNEL_FOLDER = "MorvaneTradingStation";
inline constexpr const char* CHANNEL_FILE = "update_channel";
// A real file holds six bytes; anything longer than this is not a choice.
inline constexpr size_t UPDATE_CHANNEL_MAX = 64;

// "stable" when the bytes, without a leading UTF-8 byte-order mark and with
// blanks, tabs, CR and LF stripped at both ends, are the word stable in any
// ASCII case; "latest" for everything else, more than 64 bytes included.
std::string parse_update_channel(std::string_view bytes);

// <LOCALAPPDATA>/MorvaneTradingStation/update_channel; nullopt when the
// variable is missing or empty.
std::optional<fs::path> update_channel_file();

// Reads at most 65 bytes of the file and applies the rule; a missing or
// unreadable file gives "latest".
std::string read_update_channel(const fs::path& file);
// The reader at the file above ("latest" without LOCALAPPDATA).
std::string read_update_channel();

}  // namespace qzv::shell
