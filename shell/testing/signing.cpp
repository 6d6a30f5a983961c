#include "testing/signing.hpp"

#include <sodium.h>

#include "testing/shell_fixtures.hpp"

namespace qzv::shell::testing {

bool minisign_available() { return program_on_path("minisign"); }

SigningKey make_signing_key(const fs::path& dir, const std::string& name) {
  SigningKey k;
  k.pub = dir / (name + ".pub");
  k.sec = dir / (name + ".key");
  // minisign writes the key id in the comment line without leading zeros, so
  // one key in sixteen gives a shorter file than the 152-character setting the
  // shell ships; such keys are made again rather than letting a test flake.
  std::string text;
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::error_code ec;
    fs::remove(k.pub, ec);
    fs::remove(k.sec, ec);
    run_output({"minisign", "-G", "-W", "-p", k.pub.string(), "-s", k.sec.string()});
    text = read_text(k.pub);
    if (text.empty()) return k;
    if (sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL) - 1 == 152) break;
  }
  std::string b64(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.find('\0'));
  k.pubkey_text = b64;
  k.ok = true;
  return k;
}

std::string sign_file(const SigningKey& key, const fs::path& file, bool legacy, const std::string& trusted_comment) {
  fs::path sig = file;
  sig += ".minisig";
  std::error_code ec;
  fs::remove(sig, ec);
  std::vector<std::string> argv{"minisign", "-S", "-s", key.sec.string(), "-m", file.string()};
  if (legacy) argv.push_back("-l");
  if (!trusted_comment.empty()) {
    argv.push_back("-t");
    argv.push_back(trusted_comment);
  }
  run_output(argv);
  return read_text(sig);
}

}  // namespace qzv::shell::testing
