#pragma once
// One sync round for one account (_Round): it reads what the account has here,
// asks the hub what changed since its cursor (or for every head in a full round),
// decides every strategy with the pure rules, carries the decisions out by
// compare-and-set through the builder's sync hooks and the store, sends what has
// to go up in bundles and writes the account's sync state.
//
// A round decides on what it read at its start: every write checks the
// strategy's updated and alerts switch against that read, and a strategy the user
// touched meanwhile is left for the next round. A dry round (the preview of
// switching sync on) never writes. Rounds run on the sync thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_out.hpp"
#include "sync/builder_sync.hpp"
#include "sync/strategy_sync.hpp"

namespace qzv::strategy_sync {

inline constexpr std::string_view EPOCH_CHANGED = "the hub epoch changed during the round";
inline constexpr std::string_view PREVIEW_NEVER_WRITES = "a preview never writes";
inline constexpr int64_t LIVE_MAX = 30;
inline constexpr size_t VER_KEEP = 32;
inline constexpr int IMPORT_TRIES = 4;

// A programming error inside a round (a write in a dry round, an unknown action):
// the runner ends the round as an unexpected failure.
struct RoundBug : std::logic_error {
  using std::logic_error::logic_error;
};

struct RoundOptions {
  bool first = false;              // the first round after switching sync on
  std::set<std::string> keep;      // sids ticked "keep on this PC only"
  json expect = nullptr;           // the preview the user confirmed
  std::function<void()> commit;    // the switch-on step, run once before the first write
  bool dry = false;
};

struct RoundResult {
  std::string kind;  // "done", "waiting", "wiped_outside", "preview", "dry"
  bool full = false;
  std::optional<builder_sync::Plan> plan;
  json shown = nullptr;
  std::vector<json> items;
};

struct RoundCounters {
  int64_t sent = 0, received = 0, linked = 0, copies = 0, renamed = 0, deleted = 0, waiting = 0;
};

// One entry of the send queue.
struct Send {
  std::string sid;
  std::string op;  // "put" or "delete"
  std::string gid;
  std::optional<builder_sync::Pair> base;
};

// A hub item judged against this station.
struct Judged {
  std::optional<std::string> sid;
  std::optional<builder_sync::Head> head;
  std::optional<json> body;
  builder_sync::Action action;
};

// What the plan of a first round gives the round (the first-sync execution).
struct PlanBuild {
  builder_sync::Plan plan;
  std::map<std::string, Judged> judged;  // by sid
  std::map<std::string, json> items;     // by gid
  json shown = nullptr;                  // the preview without ticks
};

class _Round {
 public:
  // hub may be null for a round that only answers a waiting question.
  _Round(SyncRunner& runner, std::string user, _Hub* hub, json state, RoundOptions options = {});

  RoundResult run(bool full = false);

  Judged judge(const json& item, const std::string& epoch, bool first);
  void check_epoch(const json& answer) const;

  // ---- Steps that apply decisions
  bool apply(const std::optional<std::string>& sid, const builder_sync::Head* head, const std::optional<json>& body,
             const builder_sync::Action& action, const std::string& epoch, std::vector<Send>& queue,
             bool from_hub = false);
  bool take(const std::string& sid, const builder_sync::Head& head, const json& body, const builder_sync::Row& row,
            std::string_view reason, bool read_only, const std::string& epoch, bool log_it = true);
  std::optional<std::string> do_import(const builder_sync::Head& head, const std::optional<json>& body,
                                       const std::string& epoch, const std::optional<std::string>& sid = std::nullopt,
                                       bool read_only = false, const std::string& note = "");
  bool rename_copy(const std::string& sid, const std::optional<std::string>& gid, bool local_only = false,
                   const std::string& note = "");
  bool wait(const std::string& sid, const builder_sync::Head& head, const std::optional<json>& body,
            const std::string& reason);
  void unreadable(const std::optional<std::string>& sid, const builder_sync::Head& head);
  bool ping_pong(const std::string& sid);

  // ---- The push
  void push(std::vector<Send> queue, int stage = 1);
  bool send_ok(const std::string& sid, const std::string& hash) const;
  void mark(const std::string& sid, const std::string& state, const std::string& hash, const std::string& text,
            bool conn = false);
  void single_on();

  // ---- First sync (the plan and its execution)
  PlanBuild compute_plan(const std::vector<json>& items, const std::string& epoch, const json& limit);
  json plan_preview(const builder_sync::Plan& plan) const;
  std::pair<std::set<std::string>, std::vector<Judged>> execute_plan(const PlanBuild& build, std::vector<Send>& queue);

  // ---- An answer to a waiting version: (result, text)
  std::pair<std::string, std::string> resolve_one(const std::string& sid, const std::string& answer,
                                                  const json& entry);

  // ---- What the runner reads afterwards
  const std::set<std::string>& held() const { return plan_held_; }
  const json& state() const { return state_; }
  const json& log() const { return log_; }
  const std::set<std::string>& consumed() const { return consumed_; }
  const std::set<std::string>& recheck() const { return recheck_; }
  const RoundCounters& counters() const { return counters_; }
  int64_t progress() const { return progress_; }
  bool full() const { return full_; }
  const std::set<std::string>& lost() const { return lost_; }

 private:
  struct Facts {
    std::string hash, twin;
  };
  struct Sent {
    std::string sid, op, gid, hash, twin;
    int64_t updated = 0;
  };

  int64_t run_pages(const json& first_answer);
  void pull_bodies(std::vector<json>& heads);
  void finish(int64_t seq, const json& wiped_at, std::vector<Send>& queue);
  void save_progress(int64_t cursor, const std::set<std::string>& deferred);
  void unpause();
  void brake_note(bool braked, int64_t waiting);
  std::vector<json> pull_gids(const std::vector<std::string>& gids);
  void conflicts(const std::vector<Sent>& entries, std::vector<Send>& stage2);
  bool result(const Sent& entry, const json& res, int stage);

  std::optional<Facts> lfacts(const std::string& sid);
  bool recent(const std::string& sid) const;
  bool local_lossless(const std::string& sid);
  std::optional<builder_sync::Local> local_of(const std::string& sid);
  const builder_sync::Exam& exam_of(const json& body);
  std::pair<builder_sync::Head, std::optional<json>> head_of(const json& item);
  std::optional<std::string> lookup(const std::string& gid) const;
  std::optional<builder_sync::Row> row_of(const std::string& sid) const;
  std::string name_of(const std::string& sid) const;
  std::string ver_of(const std::string& gid) const;
  int64_t synced_count() const;

  void guard() const;
  void no_dry() const;
  void put_row(const std::string& sid, const builder_sync::Row& row, const json& extra = nullptr);
  void drop_row(const std::string& sid);
  std::string gid_for(const std::string& sid, const std::optional<std::string>& wanted);
  std::set<std::string> taken() const;
  std::string fresh() const;
  void refresh(const std::string& sid);
  void forget(const std::string& sid);
  void note(const std::string& kind, const std::string& sid, const std::string& text, const std::string& name = "");
  void event(const std::string& text, const std::string& sid, const std::string& name,
             const json* payload = nullptr);
  void hold_recheck(const std::string& gid) { recheck_.insert(gid); }

  SyncRunner& runner_;
  SyncRunner::ServicePtr svc_;
  std::string user_;
  std::string key_;  // the account key
  _Hub* hub_;
  json state_;
  bool first_;
  std::set<std::string> keep_;
  json expect_;
  std::function<void()> commit_;
  bool dry_;

  int64_t now_ = 0;
  std::string epoch_;
  std::map<std::string, json> strategies_;  // by id
  std::map<std::string, json> rows_;        // sync_map rows by sid
  std::map<std::string, json> inbox_;       // by sid
  std::vector<std::string> recheck_start_;
  std::vector<Send> queue_;

  std::set<std::string> consumed_, recheck_, decided_;
  json log_ = json::array();
  RoundCounters counters_;
  std::map<std::string, std::string> versions_;  // gid -> ver
  int64_t live_ = -1;
  int64_t limit_ = LIVE_MAX;
  std::map<std::string, std::optional<Facts>> facts_;
  std::map<std::string, builder_sync::Exam> exams_;  // canonical hub text -> verdict
  std::set<std::string> bad_local_, readable_, held_ro_, plan_held_, lost_;
  int64_t mass_waits_ = 0;
  int64_t hub_delta_ = 0;
  bool full_ = false;
  bool tombstone_ = false;
  bool odd_noted_ = false;  // the log told once that a push answer was not taken
  int64_t progress_ = 0;
};

}  // namespace qzv::strategy_sync
