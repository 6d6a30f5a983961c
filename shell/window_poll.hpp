#pragma once
// The shell's side of the window-request queue and the shell event: the poll
// that fetches the server's queued window requests for as long as the shell
// runs, and the post that reports one close request of the dashboard window.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell_config.hpp"
#include "shell_runtime.hpp"

namespace qzv::shell {

struct WindowRequest {
  std::string kind;
  std::string symbol;
  bool operator==(const WindowRequest&) const = default;
};

inline constexpr const char* POLL_PATH = "/api/qzv/window-requests?kinds=analytics,builder,builderguide";
inline constexpr const char* SHELL_EVENT_PATH = "/api/qzv/shell-event";
inline constexpr const char* CLOSE_REQUESTED_BODY = R"({"kind":"close-requested"})";
inline constexpr std::chrono::milliseconds POLL_PAUSE{400};
// One poll waits at most this long for its answer; a server that accepts and
// never answers would otherwise hold every window request back.
inline constexpr std::chrono::milliseconds POLL_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds POST_TIMEOUT{2000};
// The pause before a post to a server that lives but refused the connection is
// tried again.
inline constexpr std::chrono::milliseconds POST_RETRY{250};
// Deeper JSON than this is not a poll answer.
inline constexpr int POLL_JSON_DEPTH_MAX = 64;

// The batch of one poll answer: the entries of its list `open`, in order (a
// missing or non-text kind is "market", a missing or non-text symbol empty).
// Empty when the body is not JSON, not an object or has no non-empty list `open`.
std::vector<WindowRequest> parse_poll_answer(std::string_view body);

// Hands one non-empty batch to the main thread (called on the poll's thread).
using BatchSink = std::function<void(std::vector<WindowRequest>)>;

// The poll loop: GET, parse, hand over, pause 400 ms, again; every failure ends
// the cycle quietly. Returns only when the runtime stops.
void poll_window_requests(const ShellConfig& config, Runtime& runtime, const BatchSink& sink);

enum class PostResult {
  answered,   // any HTTP answer, whatever its status
  no_answer,  // refused, lost, or no answer within POST_TIMEOUT
};
// POSTs {"kind":"close-requested"} as application/json; the answer is not read.
// Without `keep_waiting` the answer is waited for at most POST_TIMEOUT; with it,
// as long as it says true (libcurl asks it while the post waits, at least once
// a second), whatever the time.
PostResult post_shell_event(const ShellConfig& config, const std::function<bool()>& keep_waiting = {});

}  // namespace qzv::shell
