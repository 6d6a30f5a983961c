/*
 * Decides whether an outside service may be reached and switches the services to match. The marks
 * in on_ keep the answers of the last sync, so feeds_sync can tell a newly allowed service, which
 * gets a wake or a fetch, from one that was already on. feeds_follow compares part of the marks
 * with fresh answers and leaves the switching to feeds_sync. feed_allowed reads no marks, so its
 * answer does not depend on when the last sync ran.
 */
#include "core/consent_gate.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <stdexcept>

#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::consent_gate {

namespace asio = boost::asio;

namespace {

// These positions have to match the order of FEED_SWITCH, because index_of returns positions in
// that table for the same on_ array: feed_on("whitehouse") reads the mark that feeds_sync wrote at
// 4.
constexpr size_t BINANCE = 0, CALENDAR = 1, CBOE = 2, WIKIPEDIA = 3, WHITEHOUSE = 4;

// One calendar fetch as a task of its own; its failure is the calendar's, logged here.
Task<void> calendar_fetch(std::function<Task<bool>()> refresh) {
  // refresh is a by-value parameter and so lives in this coroutine's frame until the fetch ends,
  // even when feeds_sync has long returned. The spawn is detached and drops the outcome, so
  // without the catch a failure would go unnoticed.
  try {
    co_await refresh();
  } catch (const std::exception& e) {
    log::get("qzv.news")->warn("calendar fetch after consent failed: {}", e.what());
  }
}

}  // namespace

std::string_view feed_label(std::string_view service) {
  for (const auto& f : FEED_SWITCH)
    if (f.service == service) return f.label;
  // The result is the caller's own view here, valid only as long as the text behind it.
  return service;
}

Gate::Gate(const config::Settings& settings, const legal::FeedConsentStore& consents, GateAccounts accounts,
           GateServices services)
    : settings_(settings), consents_(consents), accounts_(std::move(accounts)), services_(std::move(services)) {
  // Looks at the members, since the parameters have been moved from. seated_name may be empty;
  // feeds_follow then skips its first step. settings and consents are kept as references and have
  // to outlive the gate.
  if (!accounts_.current_account || !accounts_.login_required)
    throw std::invalid_argument("the consent gate needs the seated account and the sign-in rule");
}

size_t Gate::index_of(std::string_view service) const {
  for (size_t i = 0; i < FEED_SWITCH.size(); ++i)
    if (FEED_SWITCH[i].service == service) return i;
  return FEED_SWITCH.size();
}

bool Gate::feed_allowed(std::string_view service) const {
  try {
    size_t i = index_of(service);
    // The index test comes first, as FEED_SWITCH[size()] would read past the table.
    if (i == FEED_SWITCH.size() || !settings_.flag(FEED_SWITCH[i].setting)) return false;
    auto account = accounts_.current_account();
    // Tests the optional, not the text: the empty name is a seated person and goes on to the
    // consent check.
    if (!account) return false;
    return consents_.granted(service, *account);
  } catch (const std::exception&) {
    return false;  // an unreadable consent counts as none
  }
}

std::optional<std::string> Gate::feed_request_account(const std::optional<std::string>& session_account) const {
  auto seated = accounts_.current_account();
  if (!seated) return std::nullopt;
  if (!accounts_.login_required()) return seated;
  if (session_account && *session_account == *seated) return seated;
  return std::nullopt;
}

json Gate::feed_state() const {
  json state = json::object();
  const auto& s = services_;
  state["binance"] = {{"enabled", settings_.flag("crypto_enabled")},
                      {"allowed", feed_allowed("binance")},
                      {"connected", s.crypto_connected ? s.crypto_connected() : false}};
  state["calendar"] = {{"enabled", settings_.flag("news_enabled")},
                       {"allowed", feed_allowed("calendar")},
                       {"status", s.calendar_status ? s.calendar_status() : std::string()}};
  json cboe = {{"enabled", settings_.flag("options_enabled")}, {"allowed", feed_allowed("cboe")}};
  json options = s.options_state ? s.options_state() : json{{"running", false}, {"underlyings", json::array()}};
  // The option service's keys are merged in last, so a key named enabled or allowed in its state
  // would replace the gate's own value.
  if (options.is_object())
    for (auto it = options.begin(); it != options.end(); ++it) cboe[it.key()] = it.value();
  state["cboe"] = std::move(cboe);
  for (const char* source : {"wikipedia", "whitehouse"}) {
    const char* setting = std::string_view(source) == "wikipedia" ? "news_wiki_enabled" : "news_wh_enabled";
    state[source] = {{"enabled", settings_.flag(setting)},
                     {"allowed", feed_allowed(source)},
                     {"status", s.news_status ? s.news_status(source) : std::string()},
                     {"fetchedAt", s.news_fetched_at ? s.news_fetched_at(source) : int64_t{0}}};
  }
  return state;
}

void Gate::forget_feed_demand() {
  if (services_.options_forget_demand) services_.options_forget_demand();
  if (services_.news_forget_demand) services_.news_forget_demand();
}

Task<void> Gate::feeds_sync() {
  const auto& s = services_;

  // 1. Another account (or nobody) since the last sync: the old demand goes.
  auto seated = accounts_.current_account();
  // When the last sync saw nobody, nothing is dropped, so the first sign-in keeps its demand. A
  // change from "" to a name does count as another account.
  if (feeds_account_ && seated != feeds_account_) forget_feed_demand();
  feeds_account_ = seated;

  // 2. Crypto.
  if (feed_allowed("binance")) {
    if (s.crypto_start) s.crypto_start();
    on_[BINANCE] = true;
  } else {
    bool has_stream = s.crypto_has_stream && s.crypto_has_stream();
    // The stop also runs for a stream without a mark. If it throws, the mark keeps its value and
    // the later steps do not run.
    if ((on_[BINANCE] || has_stream) && s.crypto_stop) co_await s.crypto_stop();
    on_[BINANCE] = false;
  }

  // 3. Calendar: one fetch at once when newly allowed; its own loop keeps
  // running and asks the gate before each fetch.
  bool calendar = feed_allowed("calendar");
  // Only the change from off to on fetches; a repeated sync with the calendar still allowed does
  // not.
  if (calendar && !on_[CALENDAR] && s.calendar_refresh) {
    // Kept apart from the spawn: no temporary shares a full-expression with co_await.
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, calendar_fetch(s.calendar_refresh), asio::detached);
  }
  on_[CALENDAR] = calendar;

  // 4. Options.
  bool cboe = feed_allowed("cboe");
  if (cboe) {
    // Called at each sync while allowed, as options_stop is while not allowed, so both have to
    // bear repeated calls. The wake is kept for the change from off to on.
    if (s.options_start) s.options_start();
    if (!on_[CBOE] && s.options_wake) s.options_wake();
  } else if (s.options_stop) {
    s.options_stop();
  }
  on_[CBOE] = cboe;

  // 5. News markers.
  bool wiki = feed_allowed("wikipedia");
  bool wh = feed_allowed("whitehouse");
  // Both sources share one service, which runs while either is allowed and stops only when neither
  // is. With whitehouse on and wikipedia newly allowed, it gets a start and one wake.
  if (wiki || wh) {
    if (s.news_start) s.news_start();
    if (((!on_[WIKIPEDIA] && wiki) || (!on_[WHITEHOUSE] && wh)) && s.news_wake) s.news_wake();
  } else if (s.news_stop) {
    co_await s.news_stop();
  }
  on_[WIKIPEDIA] = wiki;
  on_[WHITEHOUSE] = wh;
}

Task<void> Gate::feeds_follow() {
  // 1. A job does not outlive its account's session.
  if (accounts_.seated_name) {
    auto seated = accounts_.seated_name();
    std::string name = seated ? pyfmt::strip(*seated) : std::string();
    if (!name.empty()) {
      auto current = accounts_.current_account();
      // An empty optional differs from any name, so an empty seat cancels the work as well as
      // another account does.
      if (current != name) {
        if (services_.cancel_ai_job) services_.cancel_ai_job(name);
        if (services_.builder_cancel_user) services_.builder_cancel_user(name);
      }
    }
  }
  // 2. The analytics-only sources are not started by anything else.
  for (std::string_view source : FEEDS_V2) {
    // One difference is enough, since the sync covers all five services, including the two not
    // compared here.
    if (feed_allowed(source) != on_[index_of(source)]) {
      co_await feeds_sync();
      break;
    }
  }
}

// Clears marks without calling a service. A later feeds_follow would find a still allowed source
// differing from its mark and start it again.
void Gate::mark_sources_off() {
  for (std::string_view source : FEEDS_V2) on_[index_of(source)] = false;
}

bool Gate::feed_on(std::string_view service) const {
  size_t i = index_of(service);
  return i < on_.size() && on_[i];
}

}  // namespace qzv::consent_gate
