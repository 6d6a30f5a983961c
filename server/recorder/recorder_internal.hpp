#pragma once
// Internals shared by the recorder's files: little-endian field access, record
// packing into a caller's buffer, compression and narrowing.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "recorder/recorder.hpp"

namespace qzv::recorder::detail {

template <typename T>
inline void put(char* p, T v) {
  static_assert(std::is_trivially_copyable_v<T>);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    char b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    for (size_t i = 0; i < sizeof v; ++i) p[i] = b[sizeof v - 1 - i];
  }
}

template <typename T>
inline T get(const char* p) {
  T v;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    char b[sizeof v];
    for (size_t i = 0; i < sizeof v; ++i) b[i] = p[sizeof v - 1 - i];
    std::memcpy(&v, b, sizeof v);
  }
  return v;
}

void pack_print(char* p, const PrintRow& r);
void pack_quote(char* p, const QuoteRow& r);
void pack_depth(char* p, const DepthRow& r);
void pack_marker(char* p, const MarkerRow& r);

// One zlib stream (RFC 1950) at COMPRESSION_LEVEL. Throws std::runtime_error.
std::string compress_records(std::string_view data);

// The value within the signed 32-bit range; *clamped set when it had to be cut.
int32_t narrow32(int64_t v, bool* clamped);

}  // namespace qzv::recorder::detail
