// The composition root's Bookmap data listener and the bridge clock checks.
#include "app/app.hpp"
#include "app/frame_loop.hpp"
#include "app/stream.hpp"
#include "bridge/bookmap.hpp"
#include "bridge/clock_checks.hpp"
#include "market/hub.hpp"

namespace qzv::app {

struct BookmapParts {
  std::unique_ptr<bookmap::BookmapFeed> feed;
  std::unique_ptr<clock_checks::ClockChecks> clock;
};

// For the other wiring files, which see BookmapParts only as a declaration: the
// bridge wiring fills the clock checks' feeds and the NinjaTrader feed's
// first-beat hook through the first; the Bookmap setup route may read the
// running bridge's hello through the second (or from the hub's feed["bookmap"]
// with bookmap::bridge_hello).
clock_checks::ClockChecks* bookmap_clock_checks(BookmapParts* parts) {
  return parts && parts->clock ? parts->clock.get() : nullptr;
}
bookmap::BookmapFeed* bookmap_feed(BookmapParts* parts) { return parts && parts->feed ? parts->feed.get() : nullptr; }

void App::create_bookmap(const market::Executors&) {
  bookmap = std::make_shared<BookmapParts>();
  bookmap->feed = std::make_unique<bookmap::BookmapFeed>(*hub, settings, loop.get_executor());

  clock_checks::ClockDeps cd;
  cd.hub = hub.get();
  cd.settings = &settings;
  cd.loop = loop.get_executor();
  // The three bridge feeds (connection fields, refusal code, request_root, clock
  // step) join in wire_bookmap once they are part of the composition root; until
  // then every feed reads as not connected and nothing is ordered from it.
  bookmap->clock = std::make_unique<clock_checks::ClockChecks>(std::move(cd));
}

void App::wire_bookmap(LifespanHooks& h) {
  BookmapParts* parts = bookmap.get();

  h.start_bookmap_listener = [parts] {
    const bookmap::StartResult r = parts->feed->start();
    ListenOutcome o;
    o.ok = r.ok;
    o.socket_error = r.socket_error;
    o.error = r.error;
    return o;
  };
  h.stop_bookmap_listener = [parts] { parts->feed->stop(); };

  clock_checks::ClockChecks* clock = parts->clock.get();
  auto& fh = frames->deps().hooks;
  fh.clock_check = [clock] { clock->check_stamps(); };
  // A clock step moves the hub's marks and then the three feeds' with one now (the
  // bridge wiring binds the feeds into the clock checks).
  fh.clock_step = [clock](int64_t step, int64_t now) { clock->clock_stepped(step, now); };
  stream->deps().hooks.speed_ref_payload = [clock](int64_t now) { return clock->speed_ref_payload(now); };
  // The clock line of the NinjaTrader setup card.
  bridge_clock_line = [clock] {
    const clock_checks::ClockLine line = clock->clock_line();
    return std::make_pair(line.text, line.warning);
  };
}

}  // namespace qzv::app
