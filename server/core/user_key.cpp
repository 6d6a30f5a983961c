#include "core/user_key.hpp"

#include <cstdlib>
#include <memory>
#include <utf8proc.h>

#include "platform/pyfmt.hpp"

namespace qzv::user_key {

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string user_key(std::string_view name) {
  std::string text = pyfmt::utf8_sanitize(name);
  if (text.empty()) return text;
  // The length form, so that a NUL inside the name does not cut it.
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t mapped_len =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
  std::string normal = mapped_len >= 0 && mapped
                           ? std::string(reinterpret_cast<const char*>(mapped), static_cast<size_t>(mapped_len))
                           : text;

  // Strip by code points, from both ends.
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(normal.data());
  const auto size = static_cast<utf8proc_ssize_t>(normal.size());
  utf8proc_ssize_t begin = size, end = 0, pos = 0;
  while (pos < size) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &cp);
    if (n <= 0) {  // cannot happen after sanitising; keep the byte
      n = 1;
      cp = 0xFFFD;
    }
    if (!is_white_space(static_cast<char32_t>(cp))) {
      if (begin == size) begin = pos;
      end = pos + n;
    }
    pos += n;
  }
  if (begin == size) return {};
  return normal.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace qzv::user_key
