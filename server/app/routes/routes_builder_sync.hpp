#pragma once
// The builder window's Sync tab and the older versions of a strategy over HTTP:
// GET and POST /api/builder/sync, GET /api/builder/sync/trash, the versions of a
// strategy, "open as copy" of one and the backup of a window's unsaved version.
//
// The routes only check a request and hand it on: the Sync tab's operations to
// the strategy sync runner (its one sync thread, one operation at a time), the
// versions to the builder's sync hooks on a worker. The account password of
// "preview" and "wipe" travels in the body only; nothing here logs a body or
// echoes a field the client sent.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/routes/routes_builder.hpp"
#include "http/http_router.hpp"
#include "platform/json_out.hpp"

namespace qzv::strategy_sync {
class SyncRunner;
}

namespace qzv::routes_builder {

// The operations an `op` of POST /api/builder/sync selects, sorted.
inline constexpr std::array<std::string_view, 12> BUILDER_SYNC_OPS = {
    "cancel", "include", "notice", "now", "off", "preview", "purge", "resolve", "restore", "resume", "start", "wipe"};
// The body fields of POST /api/builder/sync.
inline constexpr std::array<std::string_view, 8> BUILDER_SYNC_BODY = {"op",     "password", "keepLocal", "sid",
                                                                      "choice", "rev",      "tag",       "gid"};
// The operations that talk to the account hub: refused at once while sync runs.
inline constexpr std::array<std::string_view, 9> BUILDER_SYNC_HUB_OPS = {
    "preview", "start", "cancel", "now", "off", "wipe", "resolve", "restore", "purge"};
inline constexpr std::string_view BUILDER_SYNC_BUSY = "sync is running - try again in a moment";
// Sorted, as the refusal names them.
inline constexpr std::array<std::string_view, 7> BUILDER_SYNC_CHOICES = {"apply",   "delete", "deleteAll", "keep",
                                                                         "keepAll", "keepit", "later"};
inline constexpr size_t BUILDER_SYNC_PASSWORD_MAX = 1024;
// Twice the strategy cap: a keep list longer than that is no list of this account.
inline constexpr size_t BUILDER_SYNC_KEEP_MAX = 60;
// Versions above this are no whole numbers a peer can hold exactly (2 to the 53rd).
inline constexpr int64_t BUILDER_SYNC_REV_LIMIT = 9007199254740992;
inline constexpr std::string_view BUILDER_SYNC_ODD = "sync answered oddly";

// The body fields an operation takes besides `op` (empty for an unknown one).
Names BUILDER_SYNC_FIELDS(std::string_view op);
bool BUILDER_SYNC_SID_RE(std::string_view s);  // s_ and 10 of 0-9 a-f (strategy and hub ids)
bool BUILDER_SYNC_TAG_RE(std::string_view s);  // 1..32 of 0-9 a-f (version tags)
bool BUILDER_VERSION_RE(std::string_view s);   // [1-9] then up to 15 digits (backup ids)

// What the sync routes need of the strategy sync runner.
class BuilderSyncRunner {
 public:
  virtual ~BuilderSyncRunner() = default;
  // A round or a hub operation is running (a quick look from the loop).
  virtual bool busy() const = 0;
  // Runs one operation of the Sync tab ("preview" ... "notice") for the account
  // with the checked arguments of _builder_sync_args, on the runner's sync thread;
  // the runner's answer record, or its error.
  virtual http::Task<json> call(std::string op, std::string account, json args) = 0;
  // The hub's recently deleted strategies, through the same sync thread.
  virtual http::Task<json> trash(std::string account) = 0;
  // The Sync tab view of the account; reads builder.sqlite (call it on a worker).
  virtual json view(const std::string& account) = 0;
};

// The sync routes' view of the station's runner, asked for at every use (null:
// the runner is gone, and the routes fail as on a database error).
std::shared_ptr<BuilderSyncRunner> builder_sync_runner(std::function<strategy_sync::SyncRunner*()> runner);

// Checks the fields of one operation in their order and answers the runner's
// arguments after the account, as a list; a refusal (400 bad_request) otherwise.
json _builder_sync_args(std::string_view op, const json& body);
// The HTTP answer of a runner's record: 500 internal for a non-record, the
// refusal with its status for ok false with a status, else 200 without `status`.
http::Response _builder_sync_answer(const json& answer);

}  // namespace qzv::routes_builder
