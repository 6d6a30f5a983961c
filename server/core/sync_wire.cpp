#include "core/sync_wire.hpp"

#include <array>

#include "platform/crypto.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::sync_wire {

namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Decodes base64url text without padding; a length of 1 mod 4 cannot be decoded.
std::string decode_unpadded(std::string_view text) {
  if (text.size() % 4 == 1) throw WrapError(std::string(ERR_NOT_B64));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value_of(c);
    if (v < 0) throw WrapError(std::string(ERR_NOT_B64));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::string b64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(ALPHABET[(n >> 18) & 63]);
    out.push_back(ALPHABET[(n >> 12) & 63]);
    out.push_back(ALPHABET[(n >> 6) & 63]);
    out.push_back(ALPHABET[n & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = byte(i) << 16;
    out.push_back(ALPHABET[(n >> 18) & 63]);
    out.push_back(ALPHABET[(n >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(ALPHABET[(n >> 18) & 63]);
    out.push_back(ALPHABET[(n >> 12) & 63]);
    out.push_back(ALPHABET[(n >> 6) & 63]);
  }
  return out;
}

std::string b64_decode(std::string_view text) { return decode_unpadded(text); }

std::string unb64(std::string_view text, std::optional<size_t> size) {
  if (text.empty()) throw WrapError(std::string(ERR_NOT_B64));
  std::string bytes = decode_unpadded(text);
  if (b64(bytes) != text) throw WrapError(std::string(ERR_NOT_CANONICAL));
  if (size && bytes.size() != *size) throw WrapError(std::string(ERR_WRONG_LENGTH));
  return bytes;
}

std::string wire_bytes(const json& request) {
  json_out::Style style;
  style.ensure_ascii = false;
  style.allow_nan = false;
  return json_out::dump(request, style);
}

std::string wrap_secret(std::string_view derived_key, std::string_view account_key,
                        std::string_view machine_id) {
  if (derived_key.empty()) throw WrapError(std::string(ERR_DERIVED_MISSING));
  if (account_key.empty() || machine_id.empty()) throw WrapError(std::string(ERR_IDS_NEEDED));
  if (!pyfmt::is_valid_utf8(account_key) || !pyfmt::is_valid_utf8(machine_id))
    throw WrapError(std::string(ERR_IDS_NOT_TEXT));
  std::string message;
  message.reserve(WRAP_INFO.size() + account_key.size() + 1 + machine_id.size());
  message.append(WRAP_INFO).append(account_key).append("|").append(machine_id);
  return crypto::hmac_sha256(derived_key, message);
}

}  // namespace qzv::sync_wire
