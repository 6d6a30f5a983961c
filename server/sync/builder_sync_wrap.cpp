// The device sync key at rest: encrypt-then-MAC under K (derived at sign-in from
// the password key, the account key and the device id). The tag is checked in
// constant time before anything is decrypted, so a wrong K or a changed byte
// gives the mismatch error and never a wrong key. No error text names a key.
#include <openssl/crypto.h>

#include "core/sync_wire.hpp"
#include "platform/crypto.hpp"
#include "sync/builder_sync.hpp"

namespace qzv::builder_sync {

using sync_wire::WrapError;

namespace {

[[noreturn]] void fail(std::string_view text) { throw WrapError(std::string(text)); }

std::string xor_bytes(std::string_view a, std::string_view b) {
  std::string out(a.size(), '\0');
  for (size_t i = 0; i < a.size(); ++i) out[i] = static_cast<char>(a[i] ^ b[i]);
  return out;
}

// One HMAC block of key stream is the whole 32-byte device key.
std::string key_stream(const Subkeys& keys, std::string_view nonce) { return crypto::hmac_sha256(keys.enc, nonce); }

}  // namespace

Subkeys derive_subkeys(std::string_view k, std::string_view enc_label, std::string_view mac_label) {
  if (k.size() != 32) fail(ERR_K_SIZE);
  return {crypto::hmac_sha256(k, enc_label), crypto::hmac_sha256(k, mac_label)};
}

std::string seal_tag(std::string_view mac_key, std::string_view nonce, std::string_view cipher) {
  std::string message;
  message.reserve(nonce.size() + cipher.size());
  message.append(nonce).append(cipher);
  return crypto::hmac_sha256(mac_key, message).substr(0, TAG_BYTES);
}

void check_tag(std::string_view mac_key, std::string_view nonce, std::string_view cipher, std::string_view tag) {
  const std::string want = seal_tag(mac_key, nonce, cipher);
  if (tag.size() != want.size() || CRYPTO_memcmp(want.data(), tag.data(), want.size()) != 0) fail(ERR_MISMATCH);
}

json WrappedKey::to_json() const {
  json out = json::object();
  out["v"] = WRAP_VERSION;
  out["n"] = n;
  out["c"] = c;
  out["t"] = t;
  return out;
}

WrappedKey wrap_key(std::string_view device_key, std::string_view k, std::optional<std::string_view> nonce) {
  if (device_key.size() != KEY_BYTES) fail(ERR_DEVICE_KEY_SIZE);
  const Subkeys keys = derive_subkeys(k, ENC_LABEL, MAC_LABEL);
  std::string n;
  if (nonce) {
    if (nonce->size() != NONCE_BYTES) fail(ERR_NONCE_SIZE);
    n = std::string(*nonce);
  } else {
    n = crypto::random_bytes(NONCE_BYTES);
  }
  const std::string cipher = xor_bytes(device_key, key_stream(keys, n));
  const std::string tag = seal_tag(keys.mac, n, cipher);
  return {sync_wire::b64(n), sync_wire::b64(cipher), sync_wire::b64(tag)};
}

std::string unwrap_key(const json& stored, std::string_view k) {
  if (!stored.is_object() || stored.size() != 4) fail(ERR_UNKNOWN_FORMAT);
  for (const char* key : {"c", "n", "t", "v"})
    if (!stored.contains(key)) fail(ERR_UNKNOWN_FORMAT);
  const json& v = stored["v"];
  if (!(v.is_number_integer() || v.is_number_unsigned()) || v.get<int64_t>() != WRAP_VERSION) fail(ERR_UNKNOWN_FORMAT);
  for (const char* key : {"n", "c", "t"})
    if (!stored[key].is_string()) fail(sync_wire::ERR_NOT_B64);
  const std::string n = sync_wire::unb64(stored["n"].get_ref<const std::string&>(), NONCE_BYTES);
  const std::string c = sync_wire::unb64(stored["c"].get_ref<const std::string&>(), KEY_BYTES);
  const std::string t = sync_wire::unb64(stored["t"].get_ref<const std::string&>(), TAG_BYTES);
  const Subkeys keys = derive_subkeys(k, ENC_LABEL, MAC_LABEL);
  check_tag(keys.mac, n, c, t);
  return xor_bytes(c, key_stream(keys, n));
}

}  // namespace qzv::builder_sync
