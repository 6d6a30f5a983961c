#pragma once
// The supervisor of protective brackets on the bridge route. Each bracket of a
// bridge position (a stop leg and/or a target leg in one OCO group, GTC) stands
// at the platform as ordinary orders; this server places it after the entry
// fills, trails the stop and moves it to break-even on fresh traded prices,
// tears the group down when the position is flat, notices a stop moved by hand
// and adopts standing legs after a restart with their stored parameters.
//
// Nothing here sends by itself: `on_fill` only changes state, `walk` (every
// frame) and `sweep` (once a second) hand back jobs that the caller starts as
// tasks on the loop, because a router command waits up to 3 s for its receipt.
// `in_flight` is the only guard of a group: set before a job is handed out and
// cleared on every way out of it.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/store.hpp"
#include "platform/json_out.hpp"
#include "platform/tasks.hpp"
#include "trading/broker.hpp"

namespace qzv::protect {

using json = qzv::json;

inline constexpr double TICK_EPS = 1e-9;  // absolute, in price units
inline constexpr int64_t MAX_REJECTS = 3;
inline constexpr int64_t QUOTE_FRESH_MS = 15000;
inline constexpr const char* PENDING = "pending";
inline constexpr const char* ARMED = "armed";
inline constexpr const char* LOCAL = "local";
inline constexpr const char* DEGRADED = "degraded";
inline constexpr const char* FROZEN = "frozen";
inline constexpr const char* BLIND = "blind";
inline constexpr const char* GONE = "gone";
inline constexpr const char* STORE_KEY = "nt.protect.groups.v1";
inline constexpr size_t RETIRED_KEEP = 5000;
inline constexpr size_t RESERVED_KEEP = 200;
inline constexpr int64_t EXIT_SETTLE_MS = 10000;
// How long a stop leg left unknown by a connection change counts as standing
// while the platform's order report is awaited; the router asks for the order
// lists within a tick or two of a reconnect.
inline constexpr int64_t STALE_LEG_WAIT_MS = 10000;
inline constexpr const char* FROM_CHART = "placed from the chart - it stands, automation off";
inline constexpr const char* WAITING_REPORT = "connection to the platform changed - waiting for its order report";
inline constexpr const char* EXIT_SENT = "sent";
inline constexpr const char* EXIT_UNCONFIRMED = "unconfirmed";
inline constexpr const char* EXIT_FAILED = "failed";
inline constexpr const char* EXIT_TAKEN_OVER = "taken_over";

// The symbol trimmed, upper case, its first word.
std::string root_of(std::string_view symbol);
// The tick size of the symbol's root; 0.25 for an unknown root.
double tick_of(std::string_view symbol);

// One bracket of one bridge position.
struct Group {
  std::string account, symbol;
  std::string side;  // of the POSITION: "buy" = long
  std::string group;
  int64_t sl_ticks = 0, tp_ticks = 0, trail_ticks = 0, be_trigger_ticks = 0, be_offset_ticks = 4;
  int64_t qty = 0;
  std::optional<double> entry_price, stop_level, best_price;
  bool be_done = false, manual = false, frozen = false;
  std::string state = PENDING;
  std::string reason;
  bool in_flight = false;
  int64_t rejects = 0;
  int64_t last_move = 0, quote_ts = 0;
  bool submitted = false;
  std::optional<double> fixed_stop, fixed_target;
  std::map<std::string, int64_t> entry_fills;
  int64_t born = 0;
  bool seen_live = false;
  bool cancel_unconfirmed = false;
  int64_t want = 0;
  struct HandPrev {
    bool manual;
    std::optional<double> stop_level;
    std::string reason;
  };
  std::optional<HandPrev> hand_prev;
  std::optional<double> book_skip;
  std::optional<std::string> reason_before_report;  // the reason while WAITING_REPORT shows
  // A protective leg filled where the platform does not cancel its partner:
  // the next walk tears the bracket down at once.
  bool leg_filled = false;

  bool is_long() const { return side == "buy"; }
  // The stop and target the tick parameters give; not rounded.
  std::pair<std::optional<double>, std::optional<double>> levels(double tick) const;
};

using Job = std::function<tasks::Task<void>()>;

class Protector {
 public:
  using QuotesFn = std::function<json(const std::string& contract)>;
  using LastTradeFn = std::function<std::pair<double, int64_t>(const std::string& contract)>;
  using StoreFn = std::function<store::Store*()>;
  using NoteFn = std::function<void(const std::string& text)>;
  using BookFn = std::function<std::optional<json>(const std::string& contract)>;

  Protector(broker::Router& router, config::Settings& settings, QuotesFn quotes = {}, LastTradeFn last_trade = {},
            StoreFn store = {}, NoteFn note = {}, BookFn book = {});
  ~Protector() { *alive_ = false; }

  std::string new_group();
  void reserve(const std::string& account, const std::string& symbol, const std::string& side, int64_t qty,
               const std::string& group);
  int64_t covered(const std::string& account, const std::string& symbol, bool is_long) const;
  // The contracts of the position this group covers; `skip_dead` leaves the
  // other groups with nothing left anywhere out of the count.
  int64_t share(const Group& g, std::optional<int64_t> held = std::nullopt, bool skip_dead = false) const;

  // The router's one order watcher: changes state, never sends.
  void on_fill(broker::RoutedOrder& order);
  void adopt(const broker::RoutedOrder& order);

  // Slice exits at market, as the drag-exit route reports them: the exit began
  // after the legs' cancel was confirmed; what went out and how; the market
  // order's reference; or the station's Close or PANIC took it over.
  void begin_exit(const std::string& group, int64_t planned, int64_t base);
  void exit_sent(const std::string& group, int64_t qty, const std::string& how);
  void exit_taken_over(const std::string& group);
  void exit_order(const std::string& group, const std::string& ref, int64_t qty);
  bool exiting(const std::string& group) const;
  // Ends a group on the user's path (also after an exit); "replaced" when no why.
  void retire_group(const std::shared_ptr<Group>& g, const std::string& why);

  // Lookups of the protect-order route, by position (account, contract, long).
  std::shared_ptr<Group> auto_group(const std::string& account, const std::string& contract, bool is_long,
                                    bool skip_dead = false) const;
  bool auto_busy(const std::string& account, const std::string& contract, bool is_long) const;
  // The youngest group lacking that role ("stop" or "target") at the platform.
  std::shared_ptr<Group> needs_leg(const std::string& account, const std::string& contract, bool is_long,
                                   const std::string& kind, bool skip_dead = false) const;
  // The prices of the legs that stand at the platform: stop, target.
  std::pair<std::optional<double>, std::optional<double>> legs_of(const Group& g) const;
  bool legless(const Group& g) const;
  bool dead(const Group& g) const;
  std::vector<std::shared_ptr<Group>> dead_groups(const std::string& account, const std::string& contract,
                                                  bool is_long) const;
  // Enters a bracket from the chart the router just accepted; none for a known
  // or retired identifier (then the known group).
  std::shared_ptr<Group> claim(const std::string& account, const std::string& contract, bool is_long,
                               const std::string& id, int64_t qty, std::optional<double> stop,
                               std::optional<double> target);
  // A slice placed from the chart (its size reserved before it was sent), entered
  // when the bracket's answer comes before the first line of its legs: the slice
  // covers its own quantity (`want`), as the adoption of its first leg would give.
  std::shared_ptr<Group> claim_slice(const std::string& account, const std::string& contract, bool is_long,
                                     const std::string& id, int64_t qty, std::optional<double> stop,
                                     std::optional<double> target);
  // Replaces a one-legged bracket by a stop-and-target pair: cancel, then place.
  // The placement's answer goes to `answer` when given (stays null when nothing was placed).
  std::optional<Job> complete(const std::shared_ptr<Group>& g, const std::string& kind, std::optional<double> price,
                              int64_t now, int64_t wanted = 0, std::shared_ptr<json> answer = nullptr);

  std::vector<Job> walk(int64_t now);
  std::vector<Job> sweep(int64_t now);
  void set_book(BookFn book) { book_ = std::move(book); }

  // The status block of the trade state: groups, errors, uncovered positions.
  json block();
  int64_t errors() const { return errors_; }

  // Lookups for tests and views.
  std::shared_ptr<Group> find(const std::string& key) const;
  std::vector<std::shared_ptr<Group>> live_groups() const;

 private:
  struct ExitRecord {
    int64_t qty = 0, owned = 0, base = 0, until = 0;
    std::string how;
    std::optional<std::tuple<std::string, std::string, bool>> mark;
    int64_t before = 0, after_p = 0, after_u = 0;
    std::map<std::string, std::pair<std::string, int64_t>> lent;  // earlier exit -> (counter, amount)
    std::string order, xref;
    int64_t sent = 0;
    bool shown = false;
    bool confirmed() const { return how == EXIT_SENT; }
  };
  ExitRecord* exit_of(const std::string& id) const;
  static std::pair<int64_t, int64_t> exit_split(const ExitRecord& r, int64_t held);
  static int64_t exit_own(const ExitRecord& r, int64_t held);
  static std::optional<std::string> exit_said(const ExitRecord& r, std::optional<int64_t> held);
  void exit_lend(const std::string& id) const;
  int64_t exit_absorbed(const std::string& id, int64_t held) const;
  bool exit_line_filled(const ExitRecord& r) const;
  void exit_overdue(ExitRecord& r, const Group& g, int64_t held) const;
  std::optional<int64_t> exit_hold(const Group& g, int64_t held) const;
  void exit_order_line(broker::RoutedOrder& o);
  void exit_warn(Group& g, const ExitRecord& r, std::optional<int64_t> held);
  void exit_hand_over(const std::string& id, int64_t held);
  void sweep_exited(const std::shared_ptr<Group>& g, int64_t held, bool known, int64_t now);
  bool exit_hidden(const Group& g) const;
  std::vector<std::shared_ptr<Group>> position_groups(const std::string& account, const std::string& contract,
                                                      bool is_long) const;
  std::string key_of(const Group& g) const;
  void enter(const std::string& key, const std::shared_ptr<Group>& g);
  // Takes the slice quantity reserved for the identifier, if any.
  std::optional<int64_t> take_reservation(const std::string& id);
  // Enters a new group under its identifier, and under its position key when it
  // is automatic or the key is free; saves the groups.
  void enter_new(const std::shared_ptr<Group>& g);
  void forget(const std::shared_ptr<Group>& g);
  int64_t position(const Group& g) const;
  bool position_known(const Group& g) const;
  int64_t position_ts(const Group& g) const;
  int64_t now() const;
  int64_t setting(std::string_view key, int64_t fallback) const;
  std::vector<std::shared_ptr<Group>> peers(const Group& g) const;
  void confirm_live(Group& g);
  std::string platform(const std::string& account) const;
  std::optional<double> entry_of(const broker::RoutedOrder& o) const;
  double avg(const std::string& account, const std::string& contract) const;
  bool hand_line(Group& g, const broker::RoutedOrder& o);
  void hand_settled(Group& g, const broker::RoutedOrder& o);
  std::optional<Job> teardown(const std::shared_ptr<Group>& g, const std::string& why, int64_t now);
  std::optional<Job> resize(const std::shared_ptr<Group>& g, int64_t wanted, int64_t now);
  // The six texts of a replacement: pending, busy, refused, lost, unsent, thin.
  struct ReplaceTexts {
    std::string pending, busy, refused, lost, unsent, thin;
    std::shared_ptr<json> answer;  // receives the placement's answer, when someone waits for it
  };
  std::optional<Job> replace(const std::shared_ptr<Group>& g, int64_t qty, std::optional<double> stop,
                             std::optional<double> target, const std::string& why, int64_t now, ReplaceTexts texts);
  static tasks::Task<void> run_replace(Protector* self, std::shared_ptr<bool> alive, std::shared_ptr<Group> old,
                                       std::shared_ptr<Group> fresh, std::string why, int64_t now, ReplaceTexts texts);
  std::optional<Job> bracket_job(const std::shared_ptr<Group>& g, int64_t now);
  std::optional<Job> advance(const std::shared_ptr<Group>& g, int64_t now);
  std::optional<double> better(const std::optional<double>& current, double level, const Group& g) const;
  bool sane(double level, double price, Group& g);
  std::optional<double> book_ref(const Group& g) const;
  std::pair<double, int64_t> trade(const std::string& contract) const;
  // Carries a command's answer into the group.
  Job wrap(std::shared_ptr<Group> g, std::function<tasks::Task<json>()> command, std::optional<double> level,
           std::optional<double> be_level = std::nullopt);
  static tasks::Task<void> run_wrap(Protector* self, std::shared_ptr<bool> alive, std::shared_ptr<Group> g,
                                    std::function<tasks::Task<json>()> command, std::optional<double> level,
                                    std::optional<double> be_level);
  static tasks::Task<void> run_teardown(Protector* self, std::shared_ptr<bool> alive, std::shared_ptr<Group> g,
                                        std::string why, int64_t now);
  void carry(Group& g, const json& answer, const std::optional<double>& level, const std::optional<double>& be_level);
  void maybe_degrade(Group& g);
  void mirror(const std::shared_ptr<Group>& g, int64_t now);
  std::pair<std::optional<double>, bool> standing_stop(const Group& g) const;
  json uncovered() const;
  void save();
  json load(const std::string& id);
  void drop(const std::string& id);
  void retire(const std::string& id);

  broker::Router& router_;
  config::Settings& settings_;
  QuotesFn quotes_;
  LastTradeFn last_trade_;
  StoreFn store_;
  NoteFn note_;
  BookFn book_;
  std::map<std::string, std::shared_ptr<Group>> groups_;
  std::vector<std::shared_ptr<Group>> order_;  // objects in the order they were first entered
  std::deque<std::pair<std::string, int64_t>> reserved_;
  std::deque<std::string> retired_;
  std::set<std::string> retired_set_;
  int64_t seq_ = 0;
  mutable int64_t errors_ = 0;
  // The exit records of slices exiting at market, in the order they began.
  mutable std::vector<std::pair<std::string, ExitRecord>> exits_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qzv::protect
