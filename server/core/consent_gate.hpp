#pragma once
// The outside-source gate. A service may send anything outside only while three
// things hold together: its switch in the settings is on, an account is seated
// at the station, and that account has consented to the current version of the
// service's text. Before the first sign-in of a run nobody is seated, so nothing
// goes out.
//
// Every outside service asks `feed_allowed` before each fetch; `feeds_sync`
// starts and stops the services whenever the answer may have changed (start-up,
// sign-in, sign-out, a stored answer, the 60-second follow-up). The services
// themselves are reached through the callbacks of GateServices; an empty
// callback is a service that is not part of this build and its step is skipped.
//
// Threads: feed_allowed may be called from any thread (it reads the settings,
// the seated-account callback and the consent store, all of which are safe to
// read anywhere). Everything else belongs to the event loop: the marks, the
// account the last sync saw and the calls into the services.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/legal.hpp"
#include "platform/json_out.hpp"

namespace qzv::consent_gate {

template <class T>
using Task = boost::asio::awaitable<T>;

struct FeedSwitch {
  std::string_view service;
  std::string_view setting;  // the setting that switches the service as a whole
  std::string_view label;    // the service's name in log lines
};
inline constexpr std::array<FeedSwitch, 5> FEED_SWITCH = {{
    {"binance", "crypto_enabled", "Binance"},
    {"calendar", "news_enabled", "Economic calendar"},
    {"cboe", "options_enabled", "Cboe"},
    {"wikipedia", "news_wiki_enabled", "Wikipedia"},
    {"whitehouse", "news_wh_enabled", "White House"},
}};
// The sources that serve only the analytics window.
inline constexpr std::array<std::string_view, 3> FEEDS_V2 = {"cboe", "wikipedia", "whitehouse"};

// The label of a service for log lines; the key itself for any other text.
std::string_view feed_label(std::string_view service);

// The services the gate switches and the state it shows of them.
struct GateServices {
  // Crypto feed.
  std::function<void()> crypto_start;
  std::function<Task<void>()> crypto_stop;   // its stream closes, no request goes out any more
  std::function<bool()> crypto_has_stream;   // its stream task still exists
  std::function<bool()> crypto_connected;
  // Economic calendar: one fetch at once (run as a task of its own); its status text.
  std::function<Task<bool>()> calendar_refresh;
  std::function<std::string()> calendar_status;
  // Option service.
  std::function<void()> options_start;
  std::function<void()> options_wake;
  std::function<void()> options_stop;
  std::function<void()> options_forget_demand;
  std::function<json()> options_state;  // {running, underlyings, SPX: {...}, ...}
  // News-marker service.
  std::function<void()> news_start;
  std::function<void()> news_wake;
  std::function<Task<void>()> news_stop;
  std::function<void()> news_forget_demand;
  std::function<std::string(std::string_view source)> news_status;  // "wikipedia" / "whitehouse"
  std::function<int64_t(std::string_view source)> news_fetched_at;  // epoch ms, 0 when never
  // An account's AI work, cancelled when its session ended without a sign-out.
  std::function<bool(const std::string& account)> cancel_ai_job;
  std::function<int(const std::string& account)> builder_cancel_user;
};

struct GateAccounts {
  // Who sits at the station now (nullopt: nobody; "": the person at the keyboard
  // of a run without required sign-in).
  std::function<std::optional<std::string>()> current_account;
  // The name seated at sign-in (nullopt or empty when cleared), whether or not its
  // session still stands.
  std::function<std::optional<std::string>()> seated_name;
  // Whether sign-in is required.
  std::function<bool()> login_required;
};

class Gate {
 public:
  // Throws std::invalid_argument when current_account or login_required is missing.
  Gate(const config::Settings& settings, const legal::FeedConsentStore& consents, GateAccounts accounts,
       GateServices services);

  // May something be sent to that service now? An unknown service, a switch
  // that is off, nobody seated or an unreadable consent: no.
  bool feed_allowed(std::string_view service) const;

  // For whom an answer from a request counts: nobody when nobody is seated; the
  // seated account when sign-in is not required; otherwise the request's session
  // account when it is the seated account, else nobody.
  std::optional<std::string> feed_request_account(const std::optional<std::string>& session_account) const;

  // Per service what the dialogs and the "Data sources" menu show.
  json feed_state() const;

  // Brings the five services in line with feed_allowed. Runs on the event loop;
  // waits only while the crypto feed or the news-marker service stops. A failing
  // service start or stop reaches the caller.
  Task<void> feeds_sync();
  // The 60-second follow-up: cancels the AI work of an account whose session
  // ended without a sign-out, and syncs when an analytics-only source's answer
  // differs from its mark.
  Task<void> feeds_follow();
  // Drops the demand that the analytics window registered with the option and
  // news-marker services.
  void forget_feed_demand();
  // At shutdown, after the services were stopped: the analytics-only sources off.
  void mark_sources_off();

  // The marks of the last sync (false for an unknown service) and the account it saw.
  bool feed_on(std::string_view service) const;
  const std::optional<std::string>& feeds_account() const { return feeds_account_; }

 private:
  size_t index_of(std::string_view service) const;  // FEED_SWITCH.size() when unknown

  const config::Settings& settings_;
  const legal::FeedConsentStore& consents_;
  GateAccounts accounts_;
  GateServices services_;
  std::array<bool, FEED_SWITCH.size()> on_{};
  std::optional<std::string> feeds_account_;
};

}  // namespace qzv::consent_gate
