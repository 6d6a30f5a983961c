#pragma once
// The routes through which the pages ask and store consents: the sign-in page's
// question whether an account has accepted the current terms, the TradingView
// consent dialog of the analytics window, the consent dialogs of the five
// outside data services, and the opening of a user document with the system's
// default program (the page's web view cannot open such documents itself).
//
// A consent answer is stored only for the question it answers: the page sends
// back the account, the text version and (TradingView) the in-run revision it
// was built on, and a stale answer is refused with 409, storing nothing.
#include <array>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_router.hpp"
#include "http/http_types.hpp"
#include "core/consent_gate.hpp"
#include "core/legal.hpp"
#include "platform/json_out.hpp"

namespace qzv::routes_consent {

namespace fs = std::filesystem;

// Refusals of a stale answer (409).
inline constexpr std::string_view CONSENT_NO_QUESTION =
    "this answer does not say which question it answers - nothing was stored";
inline constexpr std::string_view CONSENT_STALE_ACCOUNT =
    "the account changed since this question was asked - nothing was stored";
inline constexpr std::string_view CONSENT_STALE_TEXT =
    "the consent text changed since this question was asked - nothing was stored";
inline constexpr std::string_view CONSENT_STALE_REV =
    "the consent was given or changed in another window before you answered - nothing was stored";

// The refusal of the analytics routes while the TradingView consent is missing,
// filled with the feature ("Analytics", "The AI analysis").
inline constexpr std::string_view TV_CONSENT_NEEDED =
    "%s loads its candles from TradingView (USA) - allow that transfer first";
std::string tv_consent_needed(std::string_view feature);

inline constexpr std::string_view DETAIL_GRANT = "grant must be true or false";
inline constexpr std::string_view DETAIL_SERVICE = "service must be one of %s";
inline constexpr std::string_view DETAIL_SIGN_IN_FIRST = "sign in first";
inline constexpr std::string_view DETAIL_NOT_STORED = "consent not stored";
inline constexpr std::string_view DETAIL_UNKNOWN_DOCUMENT = "unknown document";
inline constexpr std::string_view DETAIL_DOCUMENT_MISSING = "document missing";
inline constexpr std::string_view DETAIL_OPEN_FAILED = "could not open the document: %s";

// The documents that may be opened, all in the documents folder.
inline constexpr std::array<std::string_view, 8> DOC_FILES = {
    "qzv-bruecken-anleitung.html", "qzv-anleitung-orderflow.pdf",   "qzv-anleitung-liquiditaet.pdf",
    "qzv-anleitung-bedienung.pdf", "qzv-orderflow-auction-theory.pdf", "qzv-lernplan-auction.pdf",
    legal::DOC_AGB,                legal::DOC_PRIVACY,
};

// Does the answer fit its question? Empty when it does, else the refusal text.
// `account` is the account the route would store for; `rev` the current
// revision where one applies (TradingView).
std::string consent_question_stale(const json& body, const std::string& account, std::string_view version,
                                   std::optional<int64_t> rev);

struct OpenResult {
  bool ok = false;
  std::string error;  // the operating system's reason when !ok
};
using DocumentOpener = std::function<OpenResult(const fs::path& file)>;

// Hands a file to the desktop's default program for its type: xdg-open, found on
// the search path, started without a shell with the path as its one argument
// and detached from the server (it outlives neither a lock nor a socket of ours).
// Blocking until the program has started: call from a worker thread.
OpenResult open_with_default_program(const fs::path& file);

struct ConsentRoutesDeps {
  legal::LegalStore* legal = nullptr;
  legal::TvConsentStore* tv = nullptr;
  legal::FeedConsentStore* feed = nullptr;
  consent_gate::Gate* gate = nullptr;
  boost::asio::thread_pool* pool = nullptr;  // store writes and file reads
  // The own-page check: returns, or throws http::HttpError.
  std::function<void(const http::Request&)> own_page_only;
  // The account of the request's session cookie; nullopt without a valid session.
  std::function<std::optional<std::string>(const http::Request&)> session_account;
  std::function<std::string()> machine_id;
  // Cancels the account's running analytics AI job (after a TradingView withdrawal).
  std::function<bool(const std::string& account)> cancel_ai_job;
  fs::path docs_dir;
  DocumentOpener open_document;  // empty: open_with_default_program
};

// The TradingView consent's revision within this run: 0 at start, raised by one
// after every stored TradingView answer.
class ConsentRoutes {
 public:
  // Throws std::invalid_argument when a store, the gate, the pool or a callback
  // (own_page_only, session_account, machine_id) is missing.
  explicit ConsentRoutes(ConsentRoutesDeps deps);

  // POST /api/qzv/legal, GET and POST /api/qzv/tradingview-consent, GET and POST
  // /api/qzv/feed-consent, POST /api/qzv/open-doc, in that order.
  void register_routes(http::Router& router);

  int64_t tv_consent_rev() const { return tv_rev_; }

  http::Task<http::Response> legal(http::Request& req);
  http::Task<http::Response> tv_get(http::Request& req);
  http::Task<http::Response> tv_post(http::Request& req);
  http::Task<http::Response> feed_get(http::Request& req);
  http::Task<http::Response> feed_post(http::Request& req);
  http::Task<http::Response> open_doc(http::Request& req);

 private:
  ConsentRoutesDeps d_;
  int64_t tv_rev_ = 0;
};

}  // namespace qzv::routes_consent
