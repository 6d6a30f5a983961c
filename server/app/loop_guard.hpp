#pragma once
// The event loop's guard. A task on the loop that throws must not end the station:
// the open tape chunk, the store's queued rows and every window would go with it.
// The services post through `submit` (each task runs inside the guard); `run` turns
// whatever still escapes a handler into the same report and runs the loop on.
#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "market/market_hooks.hpp"

namespace qzv::hub {
class Hub;
}

namespace qzv::loop_guard {

using Report = std::function<void(std::string_view what)>;

// Logs the failure on the area's logger at error level and makes it the feed status
// message, as the frame loop does with its failed steps.
void report(hub::Hub* hub, const std::string& area, std::string_view what);

// Posts each task to the loop inside the guard.
market::Submit submit(boost::asio::io_context& loop, Report on_failure);

// Runs the loop until it runs out of work; an exception that escapes a handler is
// reported and the loop goes on with the next one.
void run(boost::asio::io_context& loop, const Report& on_failure);

}  // namespace qzv::loop_guard
