#pragma once
// The journal routes under /api/journal/: state and mode, open and close of a
// record (the close looks up the round trip in the fill rows and measures its
// course on the prints), the list with statistics, one record, its pictures,
// notes and delete. Every route runs the own-page check first.
//
// The routes run on the loop; the journal's file work and the round search run
// on the worker pool, and the journal's own lock orders them.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "http/http_router.hpp"
#include "http/http_types.hpp"
#include "core/store.hpp"
#include "market/hub.hpp"
#include "trading/broker.hpp"
#include "trading/journal.hpp"
#include "trading/trading.hpp"

namespace boost::asio {
class thread_pool;
}

namespace qzv::routes_journal {

inline constexpr int64_t JOURNAL_ROUND_SLACK_MS = 5000;
inline constexpr int64_t JOURNAL_FILL_LIMIT = 2000;
inline constexpr int64_t JOURNAL_MAX_BACK_MS = 691200000;
inline constexpr int64_t FIRST_BACK_MS = 120000;
inline constexpr int64_t FIRST_BACK_LATE_MS = 43200000;

struct JournalRouteDeps {
  hub::Hub* hub = nullptr;
  trading::Engine* engine = nullptr;
  broker::Router* router = nullptr;
  store::Store* store = nullptr;
  journal::Journal* journal = nullptr;
  boost::asio::thread_pool* pool = nullptr;
  std::function<void(const http::Request&)> own_page;
  // A bridge time moved onto the data clock of the contract's prints; empty:
  // times stay.
  std::function<int64_t(const std::string& contract, int64_t stamp)> journal_clock;
  // The wide market context of a contract (state, timeframe, the window's view);
  // empty while the station has no market-context service: records get {}.
  std::function<http::Task<json>(hub::StatePtr state, std::string tf, json view)> market_context;
  std::function<int64_t()> clock;
};

void register_journal_routes(http::Router& router, JournalRouteDeps deps);

// The round trip of a record in the fill rows of the names, or none: the
// widening search at the given times (store reads; may run on a worker).
std::optional<json> find_round(store::Store& store, const std::set<std::string>& names, const std::string& symbol,
                               int64_t entry_ts, int64_t exit_ts, bool late);

}  // namespace qzv::routes_journal
