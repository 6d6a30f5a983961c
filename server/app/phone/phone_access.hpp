#pragma once
// The lock of the phone server: a phone pairs with a one-time six-digit code that
// the desk shows, guessing is braked per caller address and per code, and the
// tokens of paired phones last 30 days across restarts. The phone server listens
// on every address of the machine, on a network that also carries guests, and it
// can trade: nothing passes without a valid token.
//
// Tokens are kept only as their SHA-256: the store, a backup or a copied data
// folder never holds one that a phone could present. The stored map is written
// whole on every change, by one writer strand over the worker pool, so the writes
// land in the order they were made (a sign-off followed by a pairing can never
// come back reversed).
//
// Used only on the event loop; no lock of its own.
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.hpp"
#include "platform/json_out.hpp"
#include "platform/tasks.hpp"

namespace qzv::phone {

inline constexpr int CODE_DIGITS = 6;
inline constexpr double CODE_TTL_S = 600;
inline constexpr int FAIL_LIMIT = 5;
inline constexpr double FAIL_LOCK_S = 300;
inline constexpr double TOKEN_TTL_S = 2592000;
// Failed attempts on one code from all addresses together that clear it. The
// brake counts per address, and a relayed phone's address is what the relay
// says, so without this cap one code could be tried without end.
inline constexpr int CODE_FAIL_CAP = 20;
inline constexpr const char* KV_KEY = "phone.tokens";
// Random bytes of a phone token (43 characters of unpadded base64url).
inline constexpr size_t TOKEN_BYTES = 32;

// Epoch seconds, fraction allowed.
using Clock = std::function<double()>;

// Six decimal digits, each drawn uniformly from a cryptographic source.
std::string new_code();
// A new phone token: TOKEN_BYTES random bytes as unpadded base64url.
std::string new_token();
// The stored name of a token: its SHA-256 in lower-case hex.
std::string token_hash(std::string_view token);

class PhoneAccess {
 public:
  // Reads the stored tokens (a value that is not an object is ignored, a member
  // whose expiry is not a number is skipped) and prunes the expired ones in
  // memory. Without a store nothing is read or written. Writes go to `writer`
  // (one strand over the worker pool); without one they are made at once.
  explicit PhoneAccess(store::Store* store, Clock clock = {},
                       std::optional<boost::asio::any_io_executor> writer = std::nullopt);

  double now() const;

  // Rolls a new code, frees every address and answers the code.
  std::string fresh_code();
  void clear_code(bool used = false);
  bool code_valid() const;

  // Whole seconds the address must still wait (0: it may try); drops its
  // failures older than the window.
  int64_t locked_for(const std::string& address);
  // Failures recorded for the address inside the window.
  int failures(const std::string& address) const;

  // A new phone token for the right code, else nothing (the failure is recorded
  // unless the address was locked).
  std::optional<std::string> pair(std::string_view code, const std::string& address = "");
  // Whether the token belongs to a paired phone; an expired one is removed.
  bool valid(std::string_view token);
  // Signs every phone off; answers how many tokens there were.
  int64_t forget_all();
  // Paired phones, expired tokens left out.
  int64_t paired() const;

  const std::string& code() const { return code_; }
  double code_at() const { return code_at_; }
  bool code_used() const { return code_used_; }

  // Resolves once every write made so far has landed.
  tasks::Task<void> saved();

 private:
  void prune();
  void write();

  store::Store* store_;
  Clock clock_;
  std::optional<boost::asio::any_io_executor> writer_;
  std::string code_;
  double code_at_ = 0;
  bool code_used_ = false;
  int code_failures_ = 0;
  std::map<std::string, std::vector<double>> failures_;
  // token hash -> expiry in epoch seconds
  std::map<std::string, double> tokens_;
};

}  // namespace qzv::phone
