#include "update_channel.hpp"

#include <cstdlib>
#include <fstream>

namespace qzv::shell {

std::string parse_update_channel(std::string_view bytes) {
  if (bytes.size() > UPDATE_CHANNEL_MAX) return CHANNEL_LATEST;
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  // Decoding with U+FFFD for invalid sequences never consumes an ASCII byte, so
  // the stripped word is the same whether it is taken from the bytes or from
  // the decoded text: any byte from 0x80 up makes it something other than
  // six ASCII letters.
  auto is_trim = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0, e = bytes.size();
  while (b < e && is_trim(bytes[b])) ++b;
  while (e > b && is_trim(bytes[e - 1])) --e;
  std::string_view word = bytes.substr(b, e - b);
  if (word.size() != 6) return CHANNEL_LATEST;
  static constexpr std::string_view WANT = "stable";
  for (size_t i = 0; i < 6; ++i) {
    unsigned char c = static_cast<unsigned char>(word[i]);
    if (c >= 0x80) return CHANNEL_LATEST;
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    if (lower != WANT[i]) return CHANNEL_LATEST;
  }
  return CHANNEL_STABLE;
}

std::optional<fs::path> update_channel_file() {
  const char* base = std::getenv(LOCALAPPDATA_VAR);
  if (!base || !*base) return std::nullopt;
  return fs::path(base) / CHANNEL_FOLDER / CHANNEL_FILE;
}

std::string read_update_channel(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return CHANNEL_LATEST;
  std::string bytes(UPDATE_CHANNEL_MAX + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return CHANNEL_LATEST;
  bytes.resize(static_cast<size_t>(in.gcount()));
  return parse_update_channel(bytes);
}

std::string read_update_channel() {
  std::optional<fs::path> file = update_channel_file();
  return file ? read_update_channel(*file) : std::string(CHANNEL_LATEST);
}

}  // namespace qzv::shell
