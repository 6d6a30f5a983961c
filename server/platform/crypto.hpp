#pragma once
// Hashing, MACs, key derivation and secure random over OpenSSL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qzv::crypto {

std::string sha256(std::string_view data);       // 32 raw bytes
std::string sha256_hex(std::string_view data);   // 64 lower-case hex digits
std::string sha1(std::string_view data);         // 20 raw bytes
std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 raw bytes
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations,
                          size_t length = 32);
// Cryptographically secure random bytes; throws std::runtime_error when the source fails.
std::string random_bytes(size_t n);
// Constant-time comparison (lengths compared first).
bool ct_equal(std::string_view a, std::string_view b);

std::string hex(std::string_view bytes);

// Standard Base64 as the lenient decoders read it: characters outside the
// alphabet are skipped, a complete pad sequence ends the data, and a last group
// that is cut short without its padding is an error (none).
std::optional<std::string> base64_decode(std::string_view in);
// Standard Base64 read strictly: only the alphabet, a length that is a multiple
// of 4, and "=" only as the last one or two characters (none when anything else
// appears). White space is not skipped: callers remove it first.
std::optional<std::string> base64_decode_strict(std::string_view in);
// Standard Base64 with "=" padding.
std::string base64_encode(std::string_view bytes);
// The same appended to `out`, written in place (a large body is not copied twice).
void base64_append(std::string& out, std::string_view bytes);
// The length of the Base64 text of `bytes` bytes.
constexpr size_t base64_size(size_t bytes) { return 4 * ((bytes + 2) / 3); }

}  // namespace qzv::crypto
