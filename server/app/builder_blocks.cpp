// The analytics, option and calendar blocks of the builder's evaluation context:
// the caches with their one fetch per root and kind, the views that turn the
// analytics days answer, a stored options payload and the calendar payload into
// the blocks the nodes read.
#include "app/builder_blocks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "analytics/analytics_ai.hpp"
#include "analytics/analytics_days.hpp"
#include "builder/engine/builder.hpp"
#include "app/app.hpp"
#include "app/ai_contexts.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::app {

namespace asio = boost::asio;

namespace {

// Gives a reference, not a copy, so lookups on large documents stay cheap. It points into obj or
// at the shared null, so obj must outlive its use. A missing key, a stored null and a non-object
// parent all read as null, which lets callers test the value without checking the parent first.
const json& member_of(const json& obj, const char* key) {
  static const json none = nullptr;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

// Turns a null, number or other non-string into "", so callers need one empty() test to choose
// their default text.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Writes a price that builder_pos refuses as JSON null, so the key stays in the block with no
// value.
json pos_or_null(const json& v) {
  const auto p = analytics_days::builder_pos(v);
  return p ? json(*p) : json(nullptr);
}

// Wakes every waiter of the entry's fetch.
void wake(BlockEntry& e) {
  // The list is emptied before the timers are cancelled, so a waiter that resumes finds its timer
  // already gone and its own erase does nothing.
  auto waiters = std::move(e.waiters);
  e.waiters.clear();
  for (auto& w : waiters) w->cancel();
}

}  // namespace

// Runs in two steps: start a fetch if the entry is not fresh and none runs, then perhaps wait for
// the running one. Callers of the same root share the entry, so a second caller joins the first
// one's fetch. The result is a copy of whatever the entry holds at the end, which may be an older
// block or null.
tasks::Task<json> _builder_cached(BlockCache& cache, std::string root, int64_t now, BlockFetchFn fetch, bool wait,
                                  BlockCacheDeps deps) {
  auto& slot = cache[root];
  if (!slot) slot = std::make_shared<BlockEntry>();
  // This copy of the pointer keeps the entry alive through the wait below, whatever happens to the
  // map meanwhile.
  std::shared_ptr<BlockEntry> entry = slot;
  // An `at` of 0 means no fetch has ended yet, so it must not count as fresh. With the default
  // 60000 ms, a block fetched at T is fresh at T + 59999 and due for a refresh at T + 60000.
  const bool fresh = entry->at > 0 && now - entry->at < deps.ttl_ms;
  if (!fresh && !entry->running && fetch) {
    // Set before the spawn, so a caller arriving while the task is still queued does not start a
    // second fetch.
    entry->running = true;
    auto clock = deps.clock;
    try {
      if (!deps.spawn) throw std::runtime_error("no loop");
      // The task captures copies, including the shared entry, because it can outlive the caller
      // that started it.
      deps.spawn([entry, fetch, root, clock, now]() -> tasks::Task<void> {
        BlockFetch got;
        std::exception_ptr failed;
        try {
          got = co_await fetch(root, now);
        } catch (...) {
          // The exception is held back until the entry is updated. Thrown at once, it would leave
          // `running` set and the waiters asleep until their time-out.
          failed = std::current_exception();
        }
        // Set after a failure as well, so a broken source is asked again once the freshness time
        // has passed and not on the next tick. Without a clock it becomes 0 and the next call
        // fetches again.
        entry->at = clock ? clock() : 0;
        // A failed read keeps the older block (a transient failure must not blank
        // good levels for a minute); every other answer replaces it.
        if (!failed && !(got.failed && !entry->data.is_null())) entry->data = std::move(got.block);
        entry->running = false;
        // Comes after the block and `running` are written, because woken callers read entry->data
        // straight away.
        wake(*entry);
        if (failed) std::rethrow_exception(failed);
      });
    } catch (...) {
      // Reached when the spawn itself throws. Left set, `running` would block later fetches for
      // this root; `at` is untouched, so the next call tries again.
      entry->running = false;
    }
  }
  // `fresh` still has its value from before the spawn, so a caller that has just started the fetch
  // waits for it too. A tick passes wait as false and goes straight to the return.
  if (wait && entry->running && (entry->data.is_null() || !fresh)) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(std::max(0.0, deps.wait_s))));
    entry->waiters.push_back(timer);
    // as_tuple delivers the timer's error code as a value, so a cancel from wake resumes the code
    // here without an exception.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // After a time-out the timer is still listed and has to be taken out here.
    std::erase(entry->waiters, timer);
    // The fetch's end and the time-out both end the wait; a cancellation of the
    // waiting build passes (the fetch itself runs on).
    const auto cs = co_await asio::this_coro::cancellation_state;
    // A wake and a cancelled caller both end the timer with the same error code, so only the
    // coroutine's own cancellation state tells them apart.
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return entry->data;
}

// Has the same keys as the not-ok answer of _builder_analytics_view, so a reader finds empty
// levels and derived objects in both cases.
json _builder_analytics_failed(const std::string& kind) {
  return json{{"ok", false},
              {"reason", pyfmt::fill("Analytics could not be read (%s)", {kind})},
              {"levels", json::object()},
              {"derived", json::object()},
              {"priceSpaceOk", false}};
}

// A missing body and one that does not parse both leave doc null and end in the not-ok form. This
// function does not throw for bad JSON.
json _builder_analytics_view(int status, const std::string* body) {
  json doc = nullptr;
  if (body) {
    try {
      doc = json::parse(*body);
    } catch (const std::exception&) {
      doc = nullptr;
    }
  }
  // Only a literal false in "ok" refuses the document; a missing key passes. Status 200 with ok
  // false and error "down" gives the reason "down", while status 503 without a body gives "no
  // Analytics data (503)".
  if (status != 200 || !doc.is_object() || member_of(doc, "ok") == json(false)) {
    std::string reason = text_of(member_of(doc, "error"));
    if (reason.empty()) reason = pyfmt::fill("no Analytics data (%s)", {std::to_string(status)});
    return json{{"ok", false},
                {"reason", reason},
                {"levels", json::object()},
                {"derived", json::object()},
                {"priceSpaceOk", false}};
  }
  json levels = json::object();
  const json& list = member_of(doc, "levels");
  if (list.is_array())
    for (const auto& l : list) {
      if (!l.is_object()) continue;
      const auto price = analytics_days::builder_pos(member_of(l, "price"));
      if (!price) continue;
      // Each level can be found by id and by label, both with the same price. The first level to
      // use a name keeps it, so a later duplicate cannot change a price already stored.
      for (const char* k : {"id", "label"}) {
        const std::string name = pyfmt::collapse_space(text_of(member_of(l, k)));
        if (!name.empty() && !levels.contains(name)) levels[name] = *price;
      }
    }
  std::string reason;
  json derived = json::object();
  try {
    // Has its own try block so that a failure here costs only the derived values: the block stays
    // ok with its levels, and `reason` says what is absent.
    const json packet = analytics_ai::build_context(doc, nullptr, nullptr, nullptr, "1d");
    const json& d = member_of(packet, "derived");
    if (d.is_object()) derived = d;
  } catch (const std::exception& e) {
    reason = pyfmt::fill("derived values unavailable (%s)", {builder::failure_kind(e)});
  }
  const bool space = !member_of(doc, "priceSpace").is_null() || !member_of(doc, "splice").is_null();
  return json{{"ok", true},
              {"reason", reason},
              {"levels", std::move(levels)},
              {"derived", std::move(derived)},
              {"priceSpaceOk", space},
              {"asOf", member_of(doc, "asOf")}};
}

json _builder_gex_failed(const std::string& kind) {
  return json{{"available", false}, {"reason", pyfmt::fill("option data not readable (%s)", {kind})}};
}

json _builder_gex_view(const json& payload) {
  if (!payload.is_object()) return json{{"available", false}, {"reason", "no option data"}};
  const bool basis = member_of(payload, "basisOk") == json(true);
  std::string regime = pyfmt::lower_ascii(text_of(member_of(payload, "regime")));
  // A payload without the key counts as available; only a literal false does not. The basis works
  // the other way round: anything but a literal true blanks both walls and the flip.
  return json{{"available", member_of(payload, "available") != json(false)},
              {"basisOk", basis},
              {"regime", regime == "positive" || regime == "negative" ? json(regime) : json(nullptr)},
              {"asOf", member_of(payload, "asOf")},
              {"reason", text_of(member_of(payload, "reason"))},
              {"callWall", basis ? pos_or_null(member_of(payload, "callWall")) : json(nullptr)},
              {"putWall", basis ? pos_or_null(member_of(payload, "putWall")) : json(nullptr)},
              {"flip", basis ? pos_or_null(member_of(payload, "flip")) : json(nullptr)}};
}

// Returns "" whenever staleness cannot be judged: no key for the root, an unavailable payload, no
// positive asOf or no session reader.
std::string _builder_gex_stale(const GexReader& reader, const std::string& root, const json& payload, int64_t now) {
  const auto key = reader.root_key ? reader.root_key(root) : std::nullopt;
  if (!key || !payload.is_object() || member_of(payload, "available") == json(false)) return "";
  const json& as_of = member_of(payload, "asOf");
  if (!as_of.is_number() || as_of.get<double>() <= 0) return "";
  // The later of the payload's own fetch time and the last good read counts, so an old snapshot is
  // not stale if a read has succeeded since the window opened.
  int64_t good = member_of(payload, "fetchedAt").is_number() ? member_of(payload, "fetchedAt").get<int64_t>() : 0;
  if (reader.last_ok)
    if (const auto ok = reader.last_ok(*key)) good = std::max(good, *ok);
  if (!reader.last_window_open) return "";
  const int64_t opened = reader.last_window_open(now);
  // Both parts must hold: nothing good since the window opened, and more than 30 minutes gone
  // since then. At exactly 1800000 ms the payload still passes; one millisecond later it is stale.
  if (!(good < opened && now - opened > BUILDER_GEX_GRACE_MS)) return "";
  const std::string when = reader.et_text ? reader.et_text(as_of.get<int64_t>(), now) : std::string();
  return pyfmt::fill("GEX is from %s - Cboe is only polled while an Analytics window shows GEX", {when});
}

json _builder_gex_block(const GexReader& reader, const std::string& root, const json& payload, int64_t now) {
  json block = _builder_gex_view(payload);
  const std::string stale = _builder_gex_stale(reader, root, payload, now);
  if (stale.empty()) return block;
  block["available"] = false;
  block["stale"] = true;
  block["reason"] = stale;
  // The keys remain with null values, while asOf and basisOk keep what the view gave them.
  for (const char* k : {"regime", "callWall", "putWall", "flip"}) block[k] = nullptr;
  return block;
}

json _builder_news(const json& payload, int64_t now, std::vector<std::string>& notes) {
  if (member_of(payload, "consent") != json(true)) {
    std::string status = text_of(member_of(payload, "status"));
    if (status.empty()) status = "off";
    notes.push_back("news calendar: " + status);
    return nullptr;
  }
  const json& at = member_of(payload, "now");
  // The payload's own time is preferred, so the minutes are counted from the moment the payload
  // describes. The caller's `now` is the fallback.
  const int64_t t = at.is_number() ? at.get<int64_t>() : now;
  std::optional<int64_t> next, last;
  json events = json::array();
  const json& list = member_of(payload, "events");
  if (list.is_array())
    for (const auto& e : list) {
      if (!e.is_object()) continue;
      events.push_back(e);
      const json& ts = member_of(e, "ts");
      // An event without an integer time stays in the list but has no part in the two minute
      // counts.
      if (!ts.is_number_integer()) continue;
      const int64_t v = ts.get<int64_t>();
      // An event exactly at t counts as the next one, with 0 minutes to go, and not as the last.
      if (v >= t && (!next || v < *next)) next = v;
      if (v < t && (!last || v > *last)) last = v;
    }
  // Converts milliseconds to minutes with two decimals, for example 100000 to 1.67. No event on
  // that side gives null, which differs from 0.
  const auto mins = [](std::optional<int64_t> ms) {
    return ms ? json(pyfmt::round_to(static_cast<double>(*ms) / 60000.0, 2)) : json(nullptr);
  };
  const json& fetched = member_of(payload, "fetchedAt");
  return json{{"minsToNext", mins(next ? std::optional<int64_t>(*next - t) : std::nullopt)},
              {"minsSinceLast", mins(last ? std::optional<int64_t>(t - *last) : std::nullopt)},
              {"events", std::move(events)},
              {"fetchedAt", fetched.is_number() ? fetched : json(0)},
              {"status", text_of(member_of(payload, "status"))}};
}

// ---------------------------------------------------------------------------
// The composition root's fetches

namespace {

// Rethrows the stored exception to look at its type. Anything other than Boost's operation_aborted
// counts as an ordinary failure.
bool fetch_cancelled(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

}  // namespace

tasks::Task<BlockFetch> App::_builder_fetch_analytics(std::string root) {
  BlockFetch out;
  std::exception_ptr failed;
  try {
    // Asked exactly as the analytics window asks, so both share the kept answers.
    auto ask = analytics_days_answer(root, 30, 0, ai_contexts::value_area_pct(settings), "1d");
    auto answer = co_await std::move(ask);
    const int status = answer.first;
    DaysBytes body = answer.second;
    // The lambda holds its own share of the body, so the bytes live until the worker has parsed
    // them.
    auto view = [status, body] { return _builder_analytics_view(status, body.get()); };
    out.block = co_await tasks::on_worker(pool, view);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // A cancellation is passed on and not made into a block, as it says nothing about the data.
    // _builder_cached then leaves the stored block alone.
    if (fetch_cancelled(failed)) std::rethrow_exception(failed);
    // The failed flag keeps this form from replacing an older block. When there is none, it is
    // stored, so readers see the reason.
    out = BlockFetch{_builder_analytics_failed(builder::failure_kind(failed)), true};
  }
  co_return out;
}

tasks::Task<BlockFetch> App::_builder_fetch_gex(std::string root, int64_t now) {
  GexReader reader{options_reader.root_key, options_reader.last_window_open, options_reader.et_text,
                   options_reader.last_ok};
  BlockFetch out;
  std::exception_ptr failed;
  try {
    // Only the stored snapshots are read: the builder never polls the option source.
    json payload = nullptr;
    if (auto payload_for = options_reader.payload_for) {
      // The price lookup is made here on the event loop, and the worker gets a finished copy to
      // call.
      auto price = fut_price_at_for(root);
      auto read = [payload_for, root, price] { return payload_for(root, 0, price); };
      payload = co_await tasks::on_worker(pool, read);
    }
    // Without a payload reader the payload is null and the block says "no option data", which is
    // not a failed read and so replaces an older block. Staleness is judged at the fetch's start
    // time and cached along with the block.
    out.block = _builder_gex_block(reader, root, payload, now);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    if (fetch_cancelled(failed)) std::rethrow_exception(failed);
    out = BlockFetch{_builder_gex_failed(builder::failure_kind(failed)), true};
  }
  co_return out;
}

json App::_builder_news_block(const std::string& root, int64_t now, std::vector<std::string>& notes) {
  if (!news_payload_for) {
    notes.push_back("news calendar: off");
    return nullptr;
  }
  // Not cached: the calendar payload is read again on each call.
  return _builder_news(news_payload_for(root, ai_contexts::NEWS_HOURS), now, notes);
}

}  // namespace qzv::app
