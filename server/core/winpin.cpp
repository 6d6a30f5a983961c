#include "core/winpin.hpp"
#include "platform/winpath.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/env.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace qzv::winpin {

namespace asio = boost::asio;

namespace {

constexpr std::string_view MARKET_PREFIX = "QZV - ";
constexpr std::string_view DOM_PREFIX = "QZV Heatmap - ";
constexpr std::string_view LADDER_PREFIX = "QZV Ladder - ";

std::shared_ptr<spdlog::logger> logger() { return log::get("qzv.winpin"); }

// Lower case code point by code point; bytes that are not UTF-8 stay as they are.
std::string lower(std::string_view text) { return winpath::lower(text); }

// The file name part of an image path, in lower case.
std::string image_file_name(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  if (cut != std::string_view::npos) path.remove_prefix(cut + 1);
  return lower(path);
}

bool test_mode() {
  auto v = env::get(TEST_ENV);
  return v && !v->empty();
}

void name_worker_thread() { thread::name_this_thread("winpin-0"); }

// The pinning worker: one thread for the life of the process.
asio::thread_pool& worker() {
  static std::mutex m;
  static std::unique_ptr<asio::thread_pool> pool;
  std::lock_guard lock(m);
  if (!pool) {
    pool = std::make_unique<asio::thread_pool>(1);
    asio::post(*pool, name_worker_thread);
  }
  return *pool;
}

}  // namespace

const ImageNames& SHELL_IMAGES() {
  static const ImageNames images{"qzv-shell.exe"};
  return images;
}

bool is_pin_kind(std::string_view kind) {
  for (std::string_view k : PIN_KINDS)
    if (k == kind) return true;
  return false;
}

std::optional<std::string> title_for(std::string_view kind, std::string_view symbol) {
  if (kind == "main") return std::string(MAIN_TITLE);
  if (symbol.empty()) return std::nullopt;
  std::string_view prefix;
  if (kind == "market")
    prefix = MARKET_PREFIX;
  else if (kind == "dom")
    prefix = DOM_PREFIX;
  else if (kind == "ladder")
    prefix = LADDER_PREFIX;
  else
    return std::nullopt;
  return std::string(prefix) + std::string(symbol);
}

std::vector<windows::Handle> find_windows(std::string_view title, const ImageNames& images) {
  std::vector<windows::Handle> out;
  auto wm = windows::manager();
  if (!wm->bound() || title.empty()) return out;
  const std::string wanted = lower(title);
  std::vector<std::string> allowed;
  for (const std::string& image : images) allowed.push_back(lower(image));
  for (windows::Handle w : wm->top_level()) {
    std::string text = wm->title(w);
    if (text.empty() || lower(text) != wanted) continue;
    std::string image = image_file_name(wm->process_image(w));
    if (image.empty()) continue;
    for (const std::string& a : allowed) {
      if (a == image) {
        out.push_back(w);
        break;
      }
    }
  }
  return out;
}

bool is_topmost(windows::Handle window) { return windows::manager()->is_topmost(window); }

PinResult set_topmost(std::string_view title, bool on, const ImageNames& images) {
  PinResult result;
  auto wm = windows::manager();
  if (!wm->bound()) return result;
  for (windows::Handle w : find_windows(title, images)) {
    ++result.found;
    if (wm->is_topmost(w) == on) continue;
    // Switching a window of another process waits without limit until that
    // window's thread handles it: a hung shell would freeze this thread.
    if (!wm->responds(w, PROBE_TIMEOUT_MS)) {
      logger()->warn("window '{}' (hwnd={}) is not pumping messages - not touched", title, w);
      continue;
    }
    windows::SetResult set = wm->set_topmost(w, on);
    if (!set.ok) {
      logger()->warn("SetWindowPos on '{}' (hwnd={}) failed: error {}", title, w, set.error);
      continue;
    }
    ++result.changed;
  }
  return result;
}

PinResult apply(std::string_view kind, std::string_view symbol, bool on) {
  if (test_mode()) return {};
  std::optional<std::string> title = title_for(kind, symbol);
  if (!title) return {};
  try {
    return set_topmost(*title, on);
  } catch (const std::exception& e) {
    logger()->warn("pinning '{}' failed: {}", *title, e.what());
  } catch (...) {
    logger()->warn("pinning '{}' failed: {}", *title, "unknown error");
  }
  return {};
}

asio::awaitable<PinResult> apply_async(std::string kind, std::string symbol, bool on) {
  // Plain handlers, not a coroutine over captured texts: the job runs on the
  // worker, and its result goes back through the awaiting coroutine's executor.
  auto initiation = [](auto handler, std::string kind, std::string symbol, bool on) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(worker(), [handler = std::move(handler), work = std::move(work), kind = std::move(kind),
                          symbol = std::move(symbol), on]() mutable {
      PinResult result = apply(kind, symbol, on);
      auto back = work.get_executor();
      asio::post(back, [handler = std::move(handler), result]() mutable { std::move(handler)(result); });
      work.reset();
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(PinResult)>(
      initiation, asio::use_awaitable, std::move(kind), std::move(symbol), on);
}

}  // namespace qzv::winpin
