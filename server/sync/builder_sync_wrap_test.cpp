// The device sync key's wrap under K: a known answer that pins the labels and the
// construction, and a table of refusals.
#include <gtest/gtest.h>

#include "core/sync_wire.hpp"
#include "core/user_key.hpp"
#include "platform/crypto.hpp"
#include "sync/builder_sync.hpp"

namespace qzv::builder_sync {
namespace {

using sync_wire::WrapError;

// Pins the stored form of a wrapped device key and the error for each kind of bad input. Fixed
// byte runs serve as derived key, device key and nonce, and k_for turns them with an account and a
// device id into K, so wrap_key gives the same record every time. The refusal table starts from
// one good record and spoils one thing per row. The last tests leave the nonce out and vary the
// spelling of the account name.
const std::string DEVICE_ID = "0123456789abcdef0123456789abcdef";

// Consecutive byte values: first 1 and n 32 give 0x01 to 0x20.
std::string bytes_from(int first, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(first + i));
  return out;
}

// The account passes through user_key first, so spellings that it folds together lead to the same
// K.
std::string k_for(const std::string& derived, std::string_view account, const std::string& device = DEVICE_ID) {
  return sync_wire::wrap_secret(derived, user_key::user_key(account), device);
}

const std::string DERIVED = bytes_from(1, 32);
const std::string DEVICE_KEY(32, '\x42');
const std::string NONCE = bytes_from(0, 16);

// Catches WrapError only; an exception of another type escapes and fails the test.
std::string wrap_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const WrapError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(WrapKey, KnownAnswer) {
  const std::string k = k_for(DERIVED, "anna");
  EXPECT_EQ(crypto::hex(k), "dda816542732f361288503978684ee8b92009540e077684a3270f03bb7393b5d");
  const json stored = wrap_key(DEVICE_KEY, k, NONCE).to_json();
  // Any change to the labels, the tag length, the key order or the unpadded base64url form breaks
  // this text, and records already stored would no longer open.
  EXPECT_EQ(stored.dump(),
            R"({"v":1,"n":"AAECAwQFBgcICQoLDA0ODw","c":"reyKYG71UF0wXRFwQ19TXbpsQp0D5Grmwz_RRZruP98","t":"XNdvUNxhv81u6O_WeNy-Iw"})");
  EXPECT_EQ(unwrap_key(stored, k), DEVICE_KEY);
  // The pieces the phone tunnel will share: the same subkeys and tag.
  const Subkeys keys = derive_subkeys(k, "enc", "mac");
  EXPECT_EQ(keys.enc, crypto::hmac_sha256(k, "enc"));
  EXPECT_EQ(sync_wire::b64(seal_tag(keys.mac, NONCE, sync_wire::unb64(stored["c"].get<std::string>()))),
            stored["t"].get<std::string>());
}

// Flips the lowest bit of one decoded byte and encodes again. The length stays the same, so the
// record passes the format checks and is refused by the tag. The index must lie within the decoded
// bytes.
std::string flip_bit(const std::string& b64, size_t byte) {
  std::string raw = sync_wire::unb64(b64);
  raw[byte] = static_cast<char>(raw[byte] ^ 0x01);
  return sync_wire::b64(raw);
}

TEST(WrapKey, Refusals) {
  const std::string k = k_for(DERIVED, "anna");
  const json good = wrap_key(DEVICE_KEY, k, NONCE).to_json();
  // Edits a copy, so the rows do not affect each other.
  auto with = [&](const std::function<void(json&)>& edit) {
    json v = good;
    edit(v);
    return v;
  };
  std::string tag15 = sync_wire::b64(std::string(15, 'x'));
  struct Case {
    const char* what;
    json stored;
    std::string k;
    std::string error;
  };
  const std::string mismatch(ERR_MISMATCH);
  const std::string unknown(ERR_UNKNOWN_FORMAT);
  // The expected texts also fix the order of the checks: shape and version, then base64url and
  // lengths, then the size of K, and the tag last. So a 15-byte tag reports its length and not a
  // mismatch.
  const Case cases[] = {
      {"another password", good, k_for(bytes_from(2, 32), "anna"), mismatch},
      {"another account", good, k_for(DERIVED, "bob"), mismatch},
      {"another device", good, k_for(DERIVED, "anna", "fedcba9876543210fedcba9876543210"), mismatch},
      {"flipped nonce bit", with([](json& v) { v["n"] = flip_bit(v["n"], 3); }), k, mismatch},
      {"flipped cipher bit", with([](json& v) { v["c"] = flip_bit(v["c"], 31); }), k, mismatch},
      {"flipped tag bit", with([](json& v) { v["t"] = flip_bit(v["t"], 0); }), k, mismatch},
      {"a fifth key", with([](json& v) { v["x"] = 1; }), k, unknown},
      {"a key missing", with([](json& v) { v.erase("t"); }), k, unknown},
      {"v true", with([](json& v) { v["v"] = true; }), k, unknown},
      {"v 2", with([](json& v) { v["v"] = 2; }), k, unknown},
      {"v text", with([](json& v) { v["v"] = "1"; }), k, unknown},
      {"v float", with([](json& v) { v["v"] = 1.0; }), k, unknown},
      {"not an object", json::array({1, 2, 3, 4}), k, unknown},
      {"15-byte tag", with([&](json& v) { v["t"] = tag15; }), k, "wrong length"},
      {"padded tag", with([](json& v) { v["t"] = v["t"].get<std::string>() + "=="; }), k, "not base64url"},
      {"tag not text", with([](json& v) { v["t"] = 5; }), k, "not base64url"},
      {"short K", good, k.substr(0, 31), std::string(ERR_K_SIZE)},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_error([&] { unwrap_key(c.stored, c.k); }), c.error) << c.what;

  // Each call has one input a single byte too short or too long.
  EXPECT_EQ(wrap_error([&] { wrap_key(DEVICE_KEY.substr(1), k, NONCE); }), ERR_DEVICE_KEY_SIZE);
  EXPECT_EQ(wrap_error([&] { wrap_key(DEVICE_KEY, k + "x", NONCE); }), ERR_K_SIZE);
  EXPECT_EQ(wrap_error([&] { wrap_key(DEVICE_KEY, k, NONCE.substr(1)); }), ERR_NONCE_SIZE);
}

TEST(WrapKey, FreshNoncesEachTime) {
  const std::string k = k_for(DERIVED, "anna");
  const json a = wrap_key(DEVICE_KEY, k).to_json();
  const json b = wrap_key(DEVICE_KEY, k).to_json();
  EXPECT_NE(a["n"], b["n"]);
  // Key and K are the same in both calls; the ciphertexts differ because the key stream depends on
  // the nonce.
  EXPECT_NE(a["c"], b["c"]);
  EXPECT_EQ(unwrap_key(a, k), DEVICE_KEY);
  EXPECT_EQ(unwrap_key(b, k), DEVICE_KEY);
}

TEST(WrapKey, AccountNameSpellingsGiveOneK) {
  // "Zoë" composed and decomposed, and with blanks around it.
  const std::string composed = k_for(DERIVED, "Zo\xC3\xAB");
  EXPECT_EQ(k_for(DERIVED, "Zoe\xCC\x88"), composed);
  EXPECT_EQ(k_for(DERIVED, "  Zo\xC3\xAB\t"), composed);
  EXPECT_NE(k_for(DERIVED, "zo\xC3\xAB"), composed);  // case is kept
  const json stored = wrap_key(DEVICE_KEY, composed).to_json();
  // A record wrapped under one spelling must open under another, or typing the name differently
  // would lock the device key away.
  EXPECT_EQ(unwrap_key(stored, k_for(DERIVED, " Zoe\xCC\x88 ")), DEVICE_KEY);
}

}  // namespace
}  // namespace qzv::builder_sync
