#pragma once
// The invariants of the market state that every feed target checks after each line.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <exception>
#include <string>

#include "core/sessions.hpp"
#include "fuzz/fuzz_check.hpp"
#include "market/hub.hpp"
#include "market/hub_state.hpp"

namespace qzv::fuzz {

// Every state: four print arrays of one length and the tick count equal to that
// length. The stamps are not checked for order: the market state keeps prints in
// arrival order and accepts a late one (a feed in time order stays ascending).
inline void check_states(const hub::Hub& hub) {
  for (const auto& st : hub.states()) {
    const auto snap = st->prints();
    const auto v = snap.view();
    QZV_FUZZ_CHECK(v.t.size() == v.p.size() && v.t.size() == v.q.size() && v.t.size() == v.s.size(),
                   st->symbol + ": print arrays of different lengths");
    QZV_FUZZ_CHECK(st->tick_count() == v.size(),
                   st->symbol + ": tick_count " + std::to_string(st->tick_count()) + " != " + std::to_string(v.size()));
  }
}

// Every print a state kept is one it may take: a stamp inside the exchange
// calendar, a finite price, a size of at least 1 and a side of -1, 0 or +1. Checked
// apart from the state's own refusal, so that a refusal that lets a print through
// shows here. The whole arrays each time: call it once per input.
inline void check_prints(const hub::Hub& hub) {
  for (const auto& st : hub.states()) {
    const auto snap = st->prints();
    const auto v = snap.view();
    for (size_t i = 0; i < v.size(); ++i) {
      const std::string at = st->symbol + " print " + std::to_string(i);
      QZV_FUZZ_CHECK(sessions::in_calendar(v.t[i]), at + ": stamp outside the calendar");
      QZV_FUZZ_CHECK(std::isfinite(v.p[i]), at + ": a price that is not finite");
      QZV_FUZZ_CHECK(v.q[i] >= 1, at + ": size " + std::to_string(v.q[i]));
      QZV_FUZZ_CHECK(v.s[i] >= -1 && v.s[i] <= 1, at + ": side " + std::to_string(v.s[i]));
    }
  }
}

template <class T>
boost::asio::awaitable<void> without_result(boost::asio::awaitable<T> task) {
  co_await std::move(task);
}

// Runs a task on the loop until it ends; whatever it lets escape is a finding.
template <class T>
void run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> task, const char* what) {
  bool done = false;
  boost::asio::co_spawn(io, without_result(std::move(task)), [&](std::exception_ptr e) {
    done = true;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      fail(__FILE__, __LINE__, std::string(what) + " let an exception escape: " + ex.what());
    } catch (...) {
      fail(__FILE__, __LINE__, std::string(what) + " let an exception escape");
    }
  });
  while (!done) {
    io.restart();
    if (io.run_one() == 0) break;
  }
  QZV_FUZZ_CHECK(done, std::string(what) + " never ended");
}

}  // namespace qzv::fuzz
