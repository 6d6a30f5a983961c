#pragma once
// Internal to the crypto feed: what its source files share.
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/crypto.hpp"
#include "platform/ws_client.hpp"
#include "platform/tasks.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::crypto {

namespace ws = qzv::ws_client;

struct CryptoFeed::PairSlot {
  std::recursive_mutex lock;  // the writers of the pair's print arrays
  hub::StatePtr state;        // the contract the feed serves (under states_mu_)
  std::atomic<int64_t> first_agg_id{0};  // the smallest aggregate id known; 0 = none
  std::atomic<uint64_t> gen{0};          // raised by every reseed
};

struct CryptoFeed::StreamHandle {
  std::weak_ptr<ws::StreamClient> client;
  void close() {
    if (auto c = client.lock()) c->close_now();
  }
};

namespace detail {

inline std::shared_ptr<spdlog::logger> logger() { return log::get("qzv.crypto"); }

inline std::optional<size_t> index_of(std::string_view root) {
  for (size_t i = 0; i < PAIRS.size(); ++i)
    if (PAIRS[i].root == root) return i;
  return std::nullopt;
}

// Runs fn on the worker pool and resumes the caller on its own executor with the
// result (or the job's exception). Unlike tasks::on_worker, no cancellation of the
// awaiting task reaches the job: asio would deliver it on another pool thread,
// unsynchronised with the job's coroutine (a data race, and an exception thrown
// inside the pool that ends the process). The feed's jobs end by themselves once
// its stop flag is set; the caller's next wait then sees the cancellation.
template <class F>
Task<std::invoke_result_t<F&>> worker_job(boost::asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  namespace asio = boost::asio;
  if constexpr (std::is_void_v<R>) {
    auto init = [&pool](auto handler, F f) {
      auto work = asio::make_work_guard(asio::get_associated_executor(handler));
      asio::post(pool, [h = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
        std::exception_ptr error;
        try {
          f();
        } catch (...) {
          error = std::current_exception();
        }
        auto ex = work.get_executor();
        asio::post(ex, [h = std::move(h), error]() mutable { h(error); });
      });
    };
    auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(init, asio::use_awaitable,
                                                                                           std::move(fn));
    co_await std::move(op);
  } else {
    auto init = [&pool](auto handler, F f) {
      auto work = asio::make_work_guard(asio::get_associated_executor(handler));
      asio::post(pool, [h = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
        std::exception_ptr error;
        R result{};
        try {
          result = f();
        } catch (...) {
          error = std::current_exception();
        }
        auto ex = work.get_executor();
        asio::post(ex, [h = std::move(h), error, result = std::move(result)]() mutable { h(error, std::move(result)); });
      });
    };
    auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(init, asio::use_awaitable,
                                                                                              std::move(fn));
    co_return co_await std::move(op);
  }
}

inline std::string upper_root(std::string_view root) { return pyfmt::upper_ascii(pyfmt::strip(root)); }

}  // namespace detail
}  // namespace qzv::crypto
