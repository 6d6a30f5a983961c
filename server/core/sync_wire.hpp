#pragma once
// The byte-level helpers of the strategy-sync wire format that the account hub
// client and the sign-in manager share: base64url, the request encoding and the
// derivation of the wrap key K. No error text ever names a key.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/json_out.hpp"

namespace qzv::sync_wire {

// The error of a value that does not fit; what() is one of the fixed texts below.
struct WrapError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

inline constexpr std::string_view ERR_NOT_B64 = "not base64url";
inline constexpr std::string_view ERR_NOT_CANONICAL = "not canonical base64url";
inline constexpr std::string_view ERR_WRONG_LENGTH = "wrong length";
inline constexpr std::string_view ERR_DERIVED_MISSING = "derived key missing";
inline constexpr std::string_view ERR_IDS_NEEDED = "account and machine id are needed";
inline constexpr std::string_view ERR_IDS_NOT_TEXT = "account or machine id is not valid text";

// The label at the start of the message K is derived from. Fixed for every
// version: a key wrapped by one version is unwrapped by the next.
inline constexpr std::string_view WRAP_INFO = "qzv-sync-wrap-v1|";
static_assert(WRAP_INFO.size() == 17);

// Base64url (RFC 4648 URL-safe alphabet) without "=" padding.
std::string b64(std::string_view bytes);

// Lenient decoding as the hub's fields are read: the missing padding is added and
// only the base64url alphabet is accepted (no canonical-form test). Throws
// WrapError("not base64url").
std::string b64_decode(std::string_view text);

// Strict decoding: a non-empty text of the base64url alphabet only, no padding,
// the canonical form (encoding again gives the same text) and, when a size is
// given, exactly that many bytes. Throws WrapError with "not base64url",
// "not canonical base64url" or "wrong length".
std::string unb64(std::string_view text, std::optional<size_t> size = std::nullopt);

// The compact form of a sync request: no blanks, keys in the object's order,
// characters outside ASCII written as UTF-8. Non-finite numbers are refused with
// json_out::NonFiniteError.
std::string wire_bytes(const json& request);

// K = HMAC-SHA256 under the password key over WRAP_INFO, the account key, "|" and
// the device identifier (UTF-8): 32 bytes. Throws WrapError when the key, the
// account key or the device identifier is empty, or when a text is not valid UTF-8.
std::string wrap_secret(std::string_view derived_key, std::string_view account_key,
                        std::string_view machine_id);

}  // namespace qzv::sync_wire
