#pragma once
// The chart windows' AI analysis routes (/api/ai/: analyze, providers, the AI
// log's list and entry). The contexts they send are made in app/ai_contexts; the
// provider call, the tools' model lists and the AI log (a file) run on workers.
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_router.hpp"
#include "platform/process.hpp"
#include "core/config.hpp"
#include "platform/json_out.hpp"

namespace qzv::hub {
class Hub;
class SymbolState;
}  // namespace qzv::hub
namespace qzv::store {
class Store;
}

namespace qzv::routes_ai {

inline constexpr std::string_view CHART_AI_MODEL_BAD =
    "model may only use letters, digits and . _ : / @ + - [ ] (at most 80 characters)";
inline constexpr std::string_view CHART_AI_EFFORT_BAD = "effort must be a single word of letters (at most 12)";
inline constexpr int64_t HISTORY_DEFAULT_LIMIT = 20;
inline constexpr size_t PREVIEW_CHARS = 400;

// Scopes a forecast's setup in the bridge's answer (see the analyze route).
void quick_setup_scope(json& result, const hub::SymbolState& state, const std::string& tf,
                       std::optional<int64_t> seen_at, std::optional<int64_t> seen_wall);

// ---- routes ----------------------------------------------------------------------

struct AiRouteDeps {
  hub::Hub* hub = nullptr;
  store::Store* store = nullptr;
  config::Settings* settings = nullptr;
  boost::asio::thread_pool* pool = nullptr;
  std::function<void(const http::Request&)> own_page;
  // The account of the request's session ("" without one) and the seated one.
  std::function<std::string(const http::Request&)> session_user;
  std::function<std::optional<std::string>()> current_account;
  std::function<json(const std::string& root, int64_t hours)> news_payload;
  std::function<int64_t()> clock;
  // The tools' model choices (reads files; a worker calls it); empty: the bridge's.
  std::function<json()> cli_choices;
  // Cancelled when the station begins to stop: a chart analysis in flight ends (the
  // tool's process group is ended, the model call aborted) and its request answers.
  const process::CancelToken* stopping = nullptr;
};

// Throws std::invalid_argument when hub, store, settings, pool or own_page is missing.
void register_ai_routes(http::Router& router, AiRouteDeps deps);

}  // namespace qzv::routes_ai
