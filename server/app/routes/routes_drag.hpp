#pragma once
// What a dragged order line means, and the protective orders dragged off a
// position line. A drag is a plain move unless the level lands through the
// market: a protective leg dragged through it gets out at once (the whole
// position through the Close path, or only the leg's slice), a stop that
// protects nothing is refused, and a leg whose position is gone or unknown is
// refused as an orphan. Everything is decided before anything is sent.
//
// All of it runs on the event loop; the bridge paths wait for router receipts.
// The sentences are the page's own words and live in one table (`kTexts`).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "market/hub.hpp"
#include "platform/json_out.hpp"
#include "platform/tasks.hpp"
#include "trading/broker.hpp"
#include "trading/protect.hpp"
#include "trading/trading.hpp"

namespace qzv::routes_trade {

// Every sentence of the drag exits, the drag plan and the protect-order route.
// "%s"/"%d" are filled in order (the router's `fill`); the plural words come from
// the helpers below.
struct DragTexts {
  std::string_view exited, still_open, exit_running, bracket_busy, why, closed_still_working, not_flat, nt_not_flat,
      nt_head_open, nt_head_unknown, nt_all_taken, nt_all_filled, nt_mixed_done, nt_some_kept, what_open,
      what_unknown, partly_failed, partly_why_none, partly_moved_flat, partly_unreported_up_to, partly_unreported,
      cleanup_head, cleanup_left, cleanup_cancelled, cleanup_none, slice_not_sent, slice_cancel_failed,
      slice_taken_over, slice_failed, slice_refused_default, slice_may_be, slice_why, own_fill_default, own_fill,
      own_fill_one, own_fill_many, own_fill_own, unconfirmed, unconfirmed_none, tail_safe, tail_bookmap,
      orphan_unknown, orphan_nothing, sent_to, nothing_changed, orphan_advice, wrong_side, room_tail,
      room_cancelling, room_partner_filled, room_partner_one, room_partner_many, room_protects_nothing,
      room_slice_filled, room_one_contract, room_all_contracts, room_shrunk, paper_exit_not_sent, refused_word,
      bad_kind, no_price, no_position, already_leg, stop_loss, take_profit, changed_completing, not_completed,
      auto_busy, fully_covered, all_slices, slice_name, slice_suffix, tail_unknown, tail_stop, tail_target_only,
      tail_none, below_bid, above_ask, retire_dead, retire_exited;
};
extern const DragTexts kTexts;

// "s" unless the count is 1; "is"/"are"; "it"/"them".
std::string_view plural_s(int64_t n);
std::string_view is_are(int64_t n);
std::string_view it_them(int64_t n);

// ---- the drag plan -------------------------------------------------------------------------

struct DragPlan {
  enum class Kind { none, refuse, orphan, exit, dead };
  Kind kind = Kind::none;
  double level = 0, market = 0;
  std::string why;  // orphan: "nothing" or "unknown"
  int64_t qty = 0;
  std::string via;       // exit and dead: "flatten" or "slice"
  std::string sentence;  // dead
};

// A price from a request: nothing for absent, empty text, a boolean, no number,
// not finite or not above 0.
std::optional<double> drag_number(const json& value);
DragPlan drag_plan(std::string_view type, std::string_view side, const json& price, const json& stop_price,
                   int64_t held, int64_t remaining, std::optional<double> reference, bool protective_leg = false,
                   bool known = true);
std::string orphan_text(std::string_view why, std::string_view platform = {});
// The partner word of a leg by its type: "stop", "target" or "order".
std::string partner_word(std::string_view type);

// ---- the exit answer -----------------------------------------------------------------------

std::string exit_message(int64_t qty, int64_t left);
// A copy of the answer with the exit fields; a non-record counts as ok false.
json exit_answer(const json& answer, int64_t qty, std::string_view via, int64_t left = 0);

// ---- the paths -----------------------------------------------------------------------------

struct DragDeps {
  hub::Hub* hub = nullptr;
  trading::Engine* engine = nullptr;
  broker::Router* router = nullptr;
  protect::Protector* protector = nullptr;  // null: no bracket groups
  config::Settings* settings = nullptr;
  std::function<int64_t()> clock;  // wall ms
  int64_t now() const { return clock ? clock() : hub::now_ms(); }
};

// The fresh reference an order of that side stands against, or nothing.
std::optional<double> drag_market(const DragDeps& d, const std::string& contract, std::string_view side);

json modify_paper(DragDeps& d, trading::Account* account, const std::shared_ptr<trading::Order>& order,
                  const std::string& id, const json& price, const json& stop_price, const json& qty);
tasks::Task<json> modify_routed(DragDeps d, std::string ref, std::string id, json price, json stop_price, json qty);

// The one drag exit of a position at a time, around the exit itself.
tasks::Task<json> exit_once(DragDeps d, std::string ref, int64_t qty, std::string via);

// ---- protective orders from the position line ----------------------------------------------

// `max_protect_slices`, 1 to 4; 1 without settings.
int64_t protect_slices(const config::Settings* settings);
std::string slice_name(const std::string& contract, int64_t i);
// "placed" and "pending" set to 0 where the record has none.
json protect_counts(json answer);
// The refusal sentence for a new stop through the market, or empty.
std::string protect_stop_refusal(const DragDeps& d, const std::string& contract, const std::string& side,
                                 double price, const std::string& account = "");
tasks::Task<json> protect_order(DragDeps d, std::string broker, std::string account, std::string contract,
                                json kind, json price, json qty, bool paper);

}  // namespace qzv::routes_trade
