#include "app/loop_guard.hpp"

#include <boost/asio/post.hpp>
#include <exception>
#include <memory>

#include "market/hub.hpp"
#include "platform/log.hpp"

namespace qzv::loop_guard {

namespace {

template <class F>
void guarded(F&& fn, const Report& on_failure) {
  try {
    fn();
  } catch (const std::exception& e) {
    if (on_failure) on_failure(e.what());
  } catch (...) {
    if (on_failure) on_failure("unknown exception");
  }
}

}  // namespace

void report(hub::Hub* hub, const std::string& area, std::string_view what) {
  log::get(area)->error("task on the event loop failed: {}", what);
  if (hub) hub->feed["message"] = "event loop error: " + std::string(what);
}

market::Submit submit(boost::asio::io_context& loop, Report on_failure) {
  auto shared = std::make_shared<const Report>(std::move(on_failure));
  return [&loop, shared](market::Task task) {
    boost::asio::post(loop, [task = std::move(task), shared] { guarded(task, *shared); });
  };
}

void run(boost::asio::io_context& loop, const Report& on_failure) {
  // Asio lets an exception of a handler leave run(); the loop is not stopped by it
  // and run() may simply be called again.
  for (;;) {
    bool failed = false;
    guarded(
        [&] {
          failed = true;
          loop.run();
          failed = false;
        },
        on_failure);
    if (!failed) return;
  }
}

}  // namespace qzv::loop_guard
