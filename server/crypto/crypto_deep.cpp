// The deep print lookback: older single prints of one pair, page by page back to
// `crypto_print_hours` before now, merged in front of its prints with their real
// sides; and the reseeding of one pair after a history reload.
#include <algorithm>
#include <chrono>

#include "crypto/crypto_internal.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::crypto {

using detail::index_of;
using detail::logger;
using detail::upper_root;

void CryptoFeed::request_deep_prints(std::string_view root_in) {
  const std::string root = upper_root(root_in);
  auto index = index_of(root);
  if (!index || stop_ || !allowed() || print_hours() == 0) return;
  // A root stays in deep_seen_ after its lookback finished, so showing the pair again starts no
  // second one; reseed_symbol, a ban or a withdrawn consent takes it out.
  if (deep_seen_.count(root) || std::find(deep_queue_.begin(), deep_queue_.end(), root) != deep_queue_.end())
    return;
  // A running lookback blocks a new request only while its generation is current. After
  // reseed_symbol raised gen, the old run is about to give up and the root may be queued again.
  if (deep_loading_ == root && deep_loading_gen_ == slots_[*index]->gen.load()) return;
  deep_seen_.insert(root);
  deep_queue_.push_back(root);
  // The lookback task may not run yet or may have ended, so a request brings it up itself.
  if (deep_tasks_.running() == 0) deep_tasks_.spawn("crypto deep prints", [this] { return deep_loop(); });
}

std::string CryptoFeed::deep_status(std::string_view root_in) const {
  const std::string root = upper_root(root_in);
  if (print_hours() == 0) return "off";
  // The order of the checks matters: a root that is loading or queued again reports that rather
  // than the result of an earlier run.
  if (!deep_loading_.empty() && deep_loading_ == root) return "loading";
  if (std::find(deep_queue_.begin(), deep_queue_.end(), root) != deep_queue_.end()) return "queued";
  if (auto it = deep_done_.find(root); it != deep_done_.end()) return it->second ? "done" : "empty";
  return "idle";
}

Task<void> CryptoFeed::deep_loop() {
  const auto poll = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(d_.deep_poll_s));
  while (!stop_ && co_await tasks::sleep_for(poll)) {
    if (stop_) break;
    if (deep_queue_.empty()) continue;
    // Seeding supplies first_agg_id, the id the lookback pages back from. While the stream task
    // runs, the queue therefore waits for it; without the id the first page would be the latest
    // prints again.
    if (stream_tasks_.running() > 0 && !seeded_) continue;
    if (ban_pause_runs()) continue;
    const std::string root = deep_queue_.front();
    deep_queue_.pop_front();
    // Only roots that index_of knows are queued, so the result can be dereferenced.
    const size_t index = *index_of(root);
    deep_loading_ = root;
    deep_loading_gen_ = slots_[index]->gen.load();
    bool added = false;
    try {
      auto job = [this, root] { return deepen_prints(root); };
      added = co_await detail::worker_job(*d_.pool, job);
    } catch (const std::exception& e) {
      logger()->info("deep prints of {} failed: {}", crypto_symbol(root), e.what());
    }
    deep_loading_.clear();
    if (!allowed()) {
      // Every root dropped from the queue may be requested again later.
      deep_seen_.erase(root);
      for (const auto& r : deep_queue_) deep_seen_.erase(r);
      deep_queue_.clear();
      continue;
    }
    // A lookback cut short by a ban is not recorded as done. The root is forgotten so that a later
    // request can queue it, while the others stay queued until the pause is over.
    if (ban_pause_runs()) {
      deep_seen_.erase(root);
      continue;
    }
    deep_done_[root] = added;
  }
}

bool CryptoFeed::deepen_prints(std::string_view root_in) {
  const std::string root = upper_root(root_in);
  auto index = index_of(root);
  const int64_t hours = print_hours();
  if (!index || hours == 0) return false;
  PairSlot& slot = *slots_[*index];
  const Pair& pair = PAIRS[*index];
  const hub::StatePtr st = state_of(*index);
  if (!st) return false;

  // Milliseconds, like the print times: 24 hours put the cutoff 86,400,000 ms before now.
  const int64_t cutoff = static_cast<int64_t>(wall_now() * 1000.0) - hours * 3'600'000;
  const int64_t cap = print_max_requests();
  const int64_t max_ticks = config::tunable_int(*d_.settings, "max_ticks_per_symbol", hub::DEFAULT_MAX_TICKS);
  std::optional<int64_t> start;
  // With a known id of 50000 the first request asks from 49000 and gets the ids up to 49999. With
  // 400 it asks from 0, and the rows from 400 on are dropped below. An id of 0 means none is
  // known, and the latest page is fetched first.
  if (const int64_t known = slot.first_agg_id.load(); known > 0) start = known;
  const uint64_t gen = slot.gen.load();
  std::vector<AggRow> rows;
  int64_t requests = 0;
  std::string reason = "request cap reached";

  while (requests < cap) {
    if (stop_) {
      reason = "station closing";
      break;
    }
    if (slot.gen.load() != gen) {
      reason = "overtaken by a reseed";
      break;
    }
    // Rows fetched for one contract must not go into its replacement, so a changed pointer ends
    // the paging; merge_old_prints checks it once more under the pair's lock.
    if (state_of(*index) != st) {
      reason = "contract reloaded";
      break;
    }
    // The exchange pages forward from an id only: ask the page that ends just
    // below the smallest id known.
    const std::string path = start ? agg_trades_path(pair.exchange_symbol, std::max<int64_t>(0, *start - PRINT_PAGE))
                                   : agg_trades_path(pair.exchange_symbol);
    json page;
    try {
      page = request(path);
    } catch (const BinanceBanned& e) {
      logger()->warn("deep prints of {} stopped after {} requests: {}", crypto_symbol(root), requests, e.what());
      reason = "exchange ban " + std::to_string(e.status);
      break;
    } catch (const FeedStopping&) {
      reason = "station closing";
      break;
    } catch (const HttpStatusError& e) {
      logger()->info("deep prints of {}: {}", crypto_symbol(root), e.what());
      reason = "HTTP status " + std::to_string(e.status);
      break;
    } catch (const std::exception& e) {
      logger()->info("deep prints of {}: {}", crypto_symbol(root), e.what());
      reason = "network error";
      break;
    }
    ++requests;
    if (!page.is_array() || page.empty()) {
      reason = "nothing older";
      break;
    }
    size_t collected = 0;
    int64_t smallest = INT64_MAX;
    int64_t oldest = INT64_MAX;
    for (const auto& r : page) {
      auto row = parse_agg_row(r, pair.scale);
      if (!row) continue;
      if (start && row->id >= *start) continue;
      ++collected;
      smallest = std::min(smallest, row->id);
      oldest = std::min(oldest, row->ts);
      rows.push_back(*row);
    }
    // Without an older row the next request would ask for the same ids again until the cap.
    if (collected == 0 || (start && smallest >= *start)) {
      reason = "no progress";
      break;
    }
    start = smallest;
    slot.first_agg_id = smallest;
    // The last page is kept whole, so the merged prints can reach somewhat beyond the cutoff.
    if (oldest <= cutoff) {
      reason = "time limit reached";
      break;
    }
    if (*start <= 0) {
      reason = "start of the exchange's history";
      break;
    }
    // Stops once the rows fill the room left: with a limit of 100000 and 20000 prints held, after
    // 80000 rows. A limit of 0 or less sets no bound.
    if (max_ticks > 0 && static_cast<int64_t>(rows.size()) >= max_ticks - static_cast<int64_t>(st->tick_count())) {
      reason = "print cap reached";
      break;
    }
  }

  // Whatever ended the loop, the pages fetched before it are still offered to the merge.
  if (rows.empty()) {
    logger()->info("deep prints of {}: nothing fetched after {} requests ({})", crypto_symbol(root), requests, reason);
    return false;
  }
  const size_t fetched = rows.size();
  const int64_t merged = merge_old_prints(root, st, std::move(rows));
  logger()->info("deep prints of {}: {} of {} rows merged after {} requests, {} h back ({})", crypto_symbol(root),
                 merged, fetched, requests, hours, reason);
  return merged > 0;
}

void CryptoFeed::reseed_symbol(std::string_view root_in) {
  const std::string root = upper_root(root_in);
  auto index = index_of(root);
  if (!index || !allowed()) return;
  PairSlot& slot = *slots_[*index];
  // The new generation makes a running lookback stop at its next page and lets request_deep_prints
  // accept the root while that old run is still winding down.
  slot.gen.fetch_add(1);
  deep_seen_.erase(root);
  deep_done_.erase(root);
  slot.first_agg_id = 0;
  deep_queue_.erase(std::remove(deep_queue_.begin(), deep_queue_.end(), root), deep_queue_.end());
  reseed_tasks_.spawn("crypto reseed " + root, [this, root] { return reseed_task(root); });
}

// The root is taken by value because the coroutine outlives the call that spawned it.
Task<void> CryptoFeed::reseed_task(std::string root) {
  const size_t index = *index_of(root);
  const std::string name = crypto_symbol(root);
  hub::StatePtr st = d_.hub->find(name);
  if (!st) st = d_.hub->ensure_symbol(name);
  // seed_pair works on the contract in the slot, so the slot has to be set before the job starts.
  set_state(index, st);
  bool go_on = true;
  try {
    auto job = [this, root] { return seed_pair(root); };
    co_await detail::worker_job(*d_.pool, job);
  } catch (const BinanceBanned& e) {
    logger()->warn("reseed of {} stopped: {}", name, e.what());
    go_on = false;
  } catch (const FeedStopping&) {
    go_on = false;
  } catch (const std::exception& e) {
    logger()->info("reseed of {} failed: {}", name, e.what());
  }
  // After a ban or a stop no lookback follows. Any other seeding failure still allows one, since
  // it can begin at the latest page without a known id.
  if (go_on && !stop_) request_deep_prints(root);
}

}  // namespace qzv::crypto
