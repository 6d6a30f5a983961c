#pragma once
// Sync's writes into the builder's strategies and the builder's sync hooks. Every
// local change is one builder-store transaction guarded by compare-and-set on the
// strategy's updated (and, where asked, its alerts switch): the old text goes into
// a backup, and a failed check writes nothing. Sync never switches alerts on.
//
// These live beside the runner because the read-only lock needs the examination
// of builder_sync, which the builder library cannot reach; the composition root
// installs them on each builder service (install_hooks).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "builder/service/builder_service.hpp"
#include "platform/json_out.hpp"

namespace qzv::strategy_sync {

inline constexpr std::string_view SYNC_LOCK_TEXT =
    "Read-only here: this strategy was saved with a newer QZV on another PC. Update QZV to change it or switch its "
    "alerts on.";
inline constexpr std::string_view UNSAVED_REASON = "unsaved: window closed during a conflict";
inline constexpr int64_t UNSAVED_MAX_BYTES = 1048576;

using builder_service::BuilderService;

// The state record's `on` is exactly true.
bool sync_on(BuilderService& svc, std::string_view account);
// The stored version was written by sync (its updated is the row's applied_upd).
bool _by_sync(BuilderService& svc, std::string_view account, const std::string& sid, int64_t updated);
// The read-only text, or "" (a row whose version the station now understands is
// unlocked for good).
std::string sync_lock(BuilderService& svc, std::string_view account, const std::string& sid,
                      const std::optional<json>& stored = std::nullopt);

struct ApplyResult {
  int64_t updated = 0;  // 0: nothing written
  bool armed = false;
  json problems = json::array();
};
ApplyResult apply_synced(BuilderService& svc, std::string_view account, const std::string& sid, const json& body,
                         int64_t expect_updated, std::string_view reason, const std::optional<json>& row = std::nullopt,
                         bool lossless = true, std::optional<int64_t> now = std::nullopt,
                         std::optional<bool> expect_armed = std::nullopt);
// The new strategy's updated, or 0 when the id is taken.
int64_t add_synced(BuilderService& svc, std::string_view account, const json& body, const std::string& sid,
                   const std::optional<json>& row = std::nullopt, std::optional<int64_t> now = std::nullopt);
// Renames a local strategy in place; the new updated, or 0.
int64_t branch_local(BuilderService& svc, std::string_view account, const std::string& sid,
                     const std::string& new_name, int64_t expect_updated, std::string_view reason,
                     const std::optional<json>& row = std::nullopt, std::optional<int64_t> now = std::nullopt);
void sync_event(BuilderService& svc, std::string_view account, const std::string& title, const std::string& message,
                const std::string& sid = "", const std::string& name = "", const std::string& root = "",
                const std::string& tf = "", std::optional<int64_t> now = std::nullopt);

// The strategy's backups newest first (without their text), or null.
json versions(BuilderService& svc, std::string_view account, const std::string& sid);
// "Open as copy" of an older version, saved as the user's own new strategy.
builder_service::SaveResult copy_version(BuilderService& svc, std::string_view account, const std::string& sid,
                                         const json& bid, const json& rights = nullptr,
                                         const builder_service::VCtx& vctx = {});
// The window's version at a conflict kept as a backup: {ok, id} or {ok false, code, error}.
json keep_unsaved(BuilderService& svc, std::string_view account, const std::string& sid, const json& raw);

// Sets the service's sync_lock, _by_sync and sync_on hooks to the functions above.
void install_hooks(BuilderService& svc);

}  // namespace qzv::strategy_sync
