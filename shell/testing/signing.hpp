#pragma once
// Key pairs and signatures of the update's tests, made with the minisign tool
// itself, so that the shell's libsodium verifier is checked against it.
#include <filesystem>
#include <string>

namespace qzv::shell::testing {

namespace fs = std::filesystem;

struct SigningKey {
  fs::path pub, sec;
  std::string pubkey_text;  // base64 of the public-key file, as the build setting holds it
  bool ok = false;
};

bool minisign_available();
// minisign -G -W -p <dir>/<name>.pub -s <dir>/<name>.key
SigningKey make_signing_key(const fs::path& dir, const std::string& name);
// minisign -S (prehashed) or -S -l (legacy); the text of the .minisig file, empty on failure.
std::string sign_file(const SigningKey& key, const fs::path& file, bool legacy = false,
                      const std::string& trusted_comment = "");

}  // namespace qzv::shell::testing
