#pragma once
// Consent records of this computer, per account: the acceptance of the terms
// ("AGB") and of the privacy notice ("Datenschutzerklärung") that sign-in
// requires, the consent to load candles from TradingView, and one consent per
// outside data service. The account hub knows accounts, not this installation's
// consents, so the proof lives in three JSON files in the data folder, available
// at an offline sign-in as well.
//
// Records are keyed by the account key (user_key). Every answer is a record with its time, the version of the text answered, a
// digest of that text (or of the documents), the program version and the device
// identifier; a new answer moves the previous record into its history, so a
// withdrawal is as well documented as the consent before it.
//
// The German texts the user answers are all in legal.cpp, once each; their
// digests go into the records, so changing a word of the TradingView text voids
// every TradingView consent (the outside services compare only their version).
//
// The stores never throw to their callers, except FeedConsentStore for a service
// name outside FEED_SERVICES (std::invalid_argument). Reads take no lock and may
// come from any thread; answers are recorded under the store's lock (blocking
// file I/O: call from a worker thread).
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_out.hpp"

namespace qzv::legal {

namespace fs = std::filesystem;

// The current moment; the stores stamp records with it.
using ClockFn = std::function<std::chrono::system_clock::time_point()>;

// ---------------------------------------------------------------------------
// Terms and privacy notice

// The consent number of the current terms and privacy notice; an acceptance
// counts only with this number.
inline constexpr std::string_view LEGAL_VERSION = "1.8";
// The revision printed in the current documents (the "Fassung").
inline constexpr std::string_view DOC_FASSUNG = "2.0";
inline constexpr std::string_view DOC_AGB = "qzv-agb.pdf";
inline constexpr std::string_view DOC_PRIVACY = "qzv-datenschutz.pdf";
inline constexpr std::string_view LEGAL_FILE = "legal_accept.json";
// Earlier records kept in a record's history.
inline constexpr size_t MAX_HISTORY = 20;
// Sign-in refusal while the current documents are not accepted.
inline constexpr std::string_view LEGAL_REQUIRED_ERROR = "Bitte AGB und Datenschutzerklaerung bestaetigen.";

struct ConsentFassung {
  std::string_view consent;  // consent number
  std::string_view fassung;  // the revision the user saw under it
};
// Every consent number ever shipped with the revision shown under it.
extern const std::array<ConsentFassung, 9> FASSUNG_FOR_CONSENT;

struct RevisionChanges {
  std::string_view fassung;
  std::span<const std::string_view> notes;  // German, each naming its clauses
};
// Change notes by revision, ascending ("1.2" .. "2.0").
extern const std::array<RevisionChanges, 9> LEGAL_CHANGES;

// The first revision number in a text (digits with at least one dot-separated
// group: "1.1, 1.2 oder 1.3" reads as {1, 1}); nullopt when it holds none.
std::optional<std::vector<uint64_t>> read_revision(std::string_view text);
// The notes of every revision after the one the text names, in order; every note
// when the text names none.
std::vector<std::string> changes_since(std::string_view revision_text);

// ---------------------------------------------------------------------------
// TradingView

inline constexpr std::string_view TV_CONSENT_VERSION = "1.3";
inline constexpr std::string_view TV_CONSENT_FILE = "tradingview_consent.json";
inline constexpr std::string_view TV_CONSENT_RECIPIENT = "TradingView, Inc. (USA)";
extern const std::string_view TV_CONSENT_TITLE;
extern const std::array<std::string_view, 4> TV_CONSENT_TEXT;
extern const std::string_view TV_CONSENT_STATEMENT;

// First 16 hex digits of SHA-256 over title, paragraphs and statement joined by
// line feeds.
std::string tv_text_digest();

// ---------------------------------------------------------------------------
// Outside data services

inline constexpr std::string_view FEED_CONSENT_FILE = "feed_consent.json";

struct FeedServiceText {
  std::string_view key;
  std::string_view version;
  std::string_view recipient;
  std::span<const std::string_view> hosts;
  std::string_view title;
  std::array<std::string_view, 4> text;
  std::string_view statement;
};
// One entry per service, in the order of FEED_SERVICES.
extern const std::array<FeedServiceText, 5> FEED_CONSENT;
inline constexpr std::array<std::string_view, 5> FEED_SERVICES = {"binance", "calendar", "cboe", "wikipedia",
                                                                  "whitehouse"};

// The service's entry; throws std::invalid_argument("unknown service 'x'").
const FeedServiceText& feed_service(std::string_view service);
bool is_feed_service(std::string_view service);
// The service's text digest (as tv_text_digest); throws like feed_service.
std::string feed_text_digest(std::string_view service);

// ---------------------------------------------------------------------------
// Helpers shared by the three files

// The consent files' form: indent of one space, ": " between key and value,
// non-ASCII as \u escapes, keys in insertion order, no final line feed.
std::string consent_file_json(const json& value);
// First 16 lower-case hex digits of SHA-256 of the bytes.
std::string short_digest(std::string_view bytes);

// ---------------------------------------------------------------------------
// Stores

class LegalStore {
 public:
  // docs_dir: the documents folder holding DOC_AGB and DOC_PRIVACY (none: their
  // digests are empty).
  LegalStore(fs::path data_dir, std::optional<fs::path> docs_dir, std::string app_version,
             ClockFn clock = {});

  // The stored record of the account's key; nullopt when none or not an object.
  std::optional<json> record_for(std::string_view name) const;
  // True only when the record carries LEGAL_VERSION with agb and privacy true.
  bool accepted(std::string_view name) const;
  // {version, fassung, accepted, changed, previous, changes, at, docs {agb, privacy}}.
  json info(std::string_view name) const;
  // Records an acceptance of both documents at the current version:
  // {ok true, version} | {ok false, error "no account"} | {ok false, error
  // "consent file not writable"}.
  json record(std::string_view name, std::string_view hwid);

  const fs::path& file() const { return file_; }

 private:
  json read_users() const;
  std::string doc_digest(std::string_view doc) const;

  fs::path file_;
  std::optional<fs::path> docs_dir_;
  std::string app_version_;
  ClockFn clock_;
  std::mutex write_mu_;
};

// The `users` object of a consent file, re-read only when the file's
// modification time (ns) or size changed; a successful write of the store drops it.
class UsersCache {
 public:
  explicit UsersCache(fs::path file) : file_(std::move(file)) {}
  std::shared_ptr<const json> get() const;  // never null
  void drop();
  const fs::path& file() const { return file_; }

 private:
  struct Entry {
    bool exists = false;
    int64_t mtime_ns = 0;
    uintmax_t size = 0;
    std::shared_ptr<const json> users;
  };
  fs::path file_;
  mutable std::mutex mu_;  // guards the kept entry only, never file I/O of a write
  mutable std::optional<Entry> kept_;
};

class TvConsentStore {
 public:
  TvConsentStore(fs::path data_dir, std::string app_version, ClockFn clock = {});

  std::optional<json> record_for(std::string_view name) const;
  // True only for `granted` exactly true at TV_CONSENT_VERSION with the current text digest.
  bool granted(std::string_view name) const;
  // {granted, at, version, recipient, title, text, statement}.
  json info(std::string_view name) const;
  // {ok true, granted} | {ok false, error "consent file not writable"}.
  json set(std::string_view name, bool granted, std::string_view hwid);

  const fs::path& file() const { return cache_.file(); }

 private:
  std::string app_version_;
  ClockFn clock_;
  UsersCache cache_;
  std::mutex write_mu_;
};

class FeedConsentStore {
 public:
  FeedConsentStore(fs::path data_dir, std::string app_version, ClockFn clock = {});

  std::optional<json> record_for(std::string_view service, std::string_view name) const;
  // true (consented), false (refused or withdrawn), nullopt (never answered for
  // the service's current version).
  std::optional<bool> answer(std::string_view service, std::string_view name) const;
  bool granted(std::string_view service, std::string_view name) const;
  // {service, granted, answered, at, version, recipient, hosts, title, text, statement}.
  json info(std::string_view service, std::string_view name) const;
  // {ok true, granted, was} | {ok false, error "consent file not writable"};
  // `was`: the replaced record was a consent at the service's current version.
  json set(std::string_view service, std::string_view name, bool granted, std::string_view hwid);

  const fs::path& file() const { return cache_.file(); }

 private:
  std::string app_version_;
  ClockFn clock_;
  UsersCache cache_;
  std::mutex write_mu_;
};

}  // namespace qzv::legal
