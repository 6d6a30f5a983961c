#pragma once
// The evaluation context's analytics, option and calendar blocks. The analytics
// and option blocks come from 60-second background caches so the one-second tick
// never waits for them; an AI run waits up to 15 s for a fresh block. Everything
// here runs on the event loop except the analytics view and the option read.
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/json_out.hpp"
#include "platform/tasks.hpp"

namespace qzv::app {

inline constexpr double BUILDER_AI_WAIT_S = 15.0;
inline constexpr int64_t BUILDER_GEX_GRACE_MS = 1800000;

// What one fetch ended with: the block and whether it is the fetch's error form (a
// failed read), which never replaces an older good block.
struct BlockFetch {
  json block = nullptr;
  bool failed = false;
};
// The fetch of a root, started at `now` (epoch ms).
using BlockFetchFn = std::function<tasks::Task<BlockFetch>(std::string root, int64_t now)>;

// One root's cache entry: the last finished fetch's time (0 before the first), its
// block, and the waiters of the running fetch (each a timer the fetch's end cancels).
struct BlockEntry {
  int64_t at = 0;
  json data = nullptr;
  bool running = false;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters;
};
using BlockCache = std::map<std::string, std::shared_ptr<BlockEntry>>;

struct BlockCacheDeps {
  // Starts a builder background task; throws without a running loop.
  std::function<void(std::function<tasks::Task<void>()>)> spawn;
  std::function<int64_t()> clock;  // wall ms
  double wait_s = BUILDER_AI_WAIT_S;
  int64_t ttl_ms = 60000;
};

// The cached block of the root, or null: a fetch starts when the block is older
// than the freshness and none runs; with `wait` the caller waits (at most wait_s)
// for a running fetch when it has no block yet or the block is not fresh. Neither
// the time-out nor the caller's cancellation cancels the fetch.
tasks::Task<json> _builder_cached(BlockCache& cache, std::string root, int64_t now, BlockFetchFn fetch, bool wait,
                                  BlockCacheDeps deps);

// The analytics block of a days answer (status, body bytes): levels by id and by
// label, the packet's derived values, whether a price space or splice came with it.
json _builder_analytics_view(int status, const std::string* body);
// The error form of a failed analytics fetch.
json _builder_analytics_failed(const std::string& kind);

// What the option block reads of the option service.
struct GexReader {
  std::function<std::optional<std::string>(const std::string& root)> root_key;
  std::function<int64_t(int64_t ms)> last_window_open;
  std::function<std::string(int64_t ms, int64_t now)> et_text;
  std::function<std::optional<int64_t>(const std::string& key)> last_ok;
};
// The option block of a stored options payload (walls and flip only with a
// confirmed futures basis).
json _builder_gex_view(const json& payload);
// "" or the reason a payload belongs to an earlier options session.
std::string _builder_gex_stale(const GexReader& reader, const std::string& root, const json& payload, int64_t now);
// The view with the staleness applied: a stale block is made unavailable.
json _builder_gex_block(const GexReader& reader, const std::string& root, const json& payload, int64_t now);
json _builder_gex_failed(const std::string& kind);

// The calendar block of a calendar payload, or null with a note when there is no
// consent.
json _builder_news(const json& payload, int64_t now, std::vector<std::string>& notes);

}  // namespace qzv::app
