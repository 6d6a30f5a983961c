/*
 * Pairs phones by a one-time code and keeps the resulting tokens as a map from token hash to
 * expiry. The constructor loads that map from the store; pairing, signing off and meeting an
 * expired token change it in memory first and then hand the whole map to write. The current code,
 * its failure count and the failure times per address are held in memory alone, so a restart drops
 * them. A code has to be rolled with fresh_code before pair can succeed.
 */
#include "app/phone/phone_access.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "core/sync_wire.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::phone {

namespace asio = boost::asio;

namespace {

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool is_hash_name(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An expiry as the stored map may hold it: a number, or a text of one.
std::optional<double> expiry_of(const json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    // A NaN expiry would compare false with every time and an infinite one would never pass, so
    // prune could not remove either.
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  std::string s = pyfmt::strip(v.get<std::string>());
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot read, so the end check refuses "12 h" while
  // "1700000010.000000" passes.
  if (end != s.c_str() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

std::string new_code() {
  // Rejection sampling keeps every digit uniform (256 is not a multiple of 10).
  std::string out;
  while (out.size() < static_cast<size_t>(CODE_DIGITS)) {
    for (unsigned char b : crypto::random_bytes(CODE_DIGITS * 2)) {
      // The bytes 0 to 249 hold each last digit 25 times: 137 gives '7', while 253 is skipped. If
      // too many are skipped, the outer loop draws another batch.
      if (b >= 250) continue;
      out += static_cast<char>('0' + b % 10);
      if (out.size() == static_cast<size_t>(CODE_DIGITS)) break;
    }
  }
  return out;
}

std::string new_token() { return sync_wire::b64(crypto::random_bytes(TOKEN_BYTES)); }

std::string token_hash(std::string_view token) { return crypto::sha256_hex(token); }

PhoneAccess::PhoneAccess(store::Store* store, Clock clock, std::optional<asio::any_io_executor> writer)
    : store_(store), clock_(std::move(clock)), writer_(std::move(writer)) {
  if (!store_) return;
  json stored = store_->get_kv(KV_KEY, json::object());
  if (!stored.is_object()) return;
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    // Only hashes are ever stored; any other name could never match a token.
    if (!is_hash_name(it.key())) continue;
    if (auto exp = expiry_of(it.value())) tokens_[it.key()] = *exp;
  }
  prune();
}

double PhoneAccess::now() const { return clock_ ? clock_() : wall_seconds(); }

std::string PhoneAccess::fresh_code() {
  code_ = new_code();
  code_at_ = now();
  code_used_ = false;
  // The count belongs to one code; carried over, it would clear the next code too early.
  code_failures_ = 0;
  failures_.clear();
  return code_;
}

void PhoneAccess::clear_code(bool used) {
  code_.clear();
  code_at_ = 0;
  code_used_ = used;
}

// The limit itself is outside: a code is good at 599.9 seconds and gone at 600.
bool PhoneAccess::code_valid() const { return !code_.empty() && now() - code_at_ < CODE_TTL_S; }

int64_t PhoneAccess::locked_for(const std::string& address) {
  auto it = failures_.find(address);
  if (it == failures_.end()) return 0;
  const double t = now();
  std::vector<double> kept;
  for (double f : it->second)
    if (t - f < FAIL_LOCK_S) kept.push_back(f);
  it->second = std::move(kept);
  if (it->second.size() < static_cast<size_t>(FAIL_LIMIT)) return 0;
  // Failures are appended as they happen, so the front is the oldest. With an age of 10.5 the rest
  // is 289.5, cut to 289, plus 1 gives 290; the added second keeps a locked address from ever
  // reading 0.
  const double age = t - it->second.front();
  return static_cast<int64_t>(FAIL_LOCK_S - age) + 1;
}

int PhoneAccess::failures(const std::string& address) const {
  auto it = failures_.find(address);
  if (it == failures_.end()) return 0;
  const double t = now();
  int n = 0;
  for (double f : it->second)
    if (t - f < FAIL_LOCK_S) ++n;
  return n;
}

std::optional<std::string> PhoneAccess::pair(std::string_view given, const std::string& address) {
  if (locked_for(address) != 0) return std::nullopt;
  const std::string code = pyfmt::strip(given);
  bool good = code.size() == static_cast<size_t>(CODE_DIGITS);
  for (char c : code) good = good && c >= '0' && c <= '9';
  good = good && code_valid();
  // Compared in constant time whatever the checks above found.
  const bool same = crypto::ct_equal(code, code_);
  // A match alone is not enough, because an expired code stays in code_ until it is cleared or
  // replaced.
  if (!(good && same)) {
    failures_[address].push_back(now());
    // Without a current code the failure still counts against the address, but there is no code to
    // charge it to.
    if (!code_.empty() && ++code_failures_ >= CODE_FAIL_CAP) clear_code(false);
    return std::nullopt;
  }
  failures_.erase(address);
  clear_code(true);
  std::string token = new_token();
  // Only the hash enters the map; the token itself leaves through the return value and cannot be
  // recovered later.
  tokens_[token_hash(token)] = now() + TOKEN_TTL_S;
  prune();
  write();
  return token;
}

bool PhoneAccess::valid(std::string_view token) {
  if (token.empty()) return false;
  auto it = tokens_.find(token_hash(token));
  if (it == tokens_.end()) return false;
  if (it->second <= now()) {
    tokens_.erase(it);
    write();
    return false;
  }
  return true;
}

int64_t PhoneAccess::forget_all() {
  const auto n = static_cast<int64_t>(tokens_.size());
  tokens_.clear();
  write();
  return n;
}

int64_t PhoneAccess::paired() const {
  const double t = now();
  int64_t n = 0;
  for (const auto& [hash, exp] : tokens_)
    if (exp > t) ++n;
  return n;
}

void PhoneAccess::prune() {
  const double t = now();
  for (auto it = tokens_.begin(); it != tokens_.end();)
    it = it->second <= t ? tokens_.erase(it) : std::next(it);
}

void PhoneAccess::write() {
  if (!store_) return;
  // The whole map, built now on the loop: each write carries the state it saw.
  json value = json::object();
  for (const auto& [hash, exp] : tokens_) value[hash] = exp;
  // The job captures the store pointer and its own copy of the map, not this object, so the store
  // has to outlive every queued write.
  store::Store* store = store_;
  auto job = [store, value = std::move(value)] {
    try {
      store->set_kv(KV_KEY, value);
    } catch (const std::exception& e) {
      // The change stays in memory after a failed write, and the next successful one carries it,
      // since each holds the whole map.
      log::get("qzv.phone")->error("the paired phones could not be stored: {}", e.what());
    }
  };
  if (writer_)
    asio::post(*writer_, std::move(job));
  else
    job();
}

tasks::Task<void> PhoneAccess::saved() {
  // The empty post queues behind the earlier writes on the strand, so resuming means they have
  // run. Without a writer they already ran inside write.
  if (writer_) co_await asio::post(*writer_, asio::use_awaitable);
}

}  // namespace qzv::phone
