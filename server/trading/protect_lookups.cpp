// The protector's answers to the protect-order route: which automatic group of a
// position is free, which group lacks the dragged role, which groups have
// nothing left anywhere, how a one-legged bracket becomes a stop-and-target
// pair, how a bracket placed from the chart is entered at once, and how groups
// leave on the user's path. Legs are judged by the router's order table, never
// by the group's own price fields, and no group with a command in flight is
// handed out.
#include <algorithm>

#include "trading/broker_internal.hpp"
#include "trading/protect.hpp"

namespace qzv::protect {

namespace {

using broker::detail::fill;
using broker::RoutedOrder;

// Sorts the youngest first; groups born at the same time are ordered by identifier, the greater
// one first, so the choice does not depend on the order in which peers lists them.
bool younger(const std::shared_ptr<Group>& a, const std::shared_ptr<Group>& b) {
  return std::tie(a->born, a->group) > std::tie(b->born, b->group);
}

}  // namespace

std::vector<std::shared_ptr<Group>> Protector::position_groups(const std::string& account, const std::string& contract,
                                                               bool is_long) const {
  // The probe is a search key for peers: it carries just the account, contract and side, and is
  // not entered anywhere.
  Group probe;
  probe.account = account;
  probe.symbol = contract;
  probe.side = is_long ? "buy" : "sell";
  return peers(probe);
}

std::shared_ptr<Group> Protector::auto_group(const std::string& account, const std::string& contract, bool is_long,
                                             bool skip_dead) const {
  // A want of zero or less marks an automatic group, as against a slice with its own quantity.
  // Null can mean that there is no such group or that it is busy, which auto_busy tells apart.
  for (const auto& g : position_groups(account, contract, is_long))
    if (g->want <= 0 && !g->in_flight && !(skip_dead && dead(*g))) return g;
  return nullptr;
}

bool Protector::auto_busy(const std::string& account, const std::string& contract, bool is_long) const {
  for (const auto& g : position_groups(account, contract, is_long))
    if (g->want <= 0 && g->in_flight) return true;
  return false;
}

std::shared_ptr<Group> Protector::needs_leg(const std::string& account, const std::string& contract, bool is_long,
                                            const std::string& kind, bool skip_dead) const {
  auto gs = position_groups(account, contract, is_long);
  std::stable_sort(gs.begin(), gs.end(), younger);  // the second leg joins the slice placed last
  for (const auto& g : gs) {
    if (g->in_flight || (skip_dead && dead(*g))) continue;
    const auto [stop, target] = legs_of(*g);
    // A kind other than "stop" is taken as the target.
    if (kind == "stop" ? !stop : !target) return g;
  }
  return nullptr;
}

std::pair<std::optional<double>, std::optional<double>> Protector::legs_of(const Group& g) const {
  std::optional<double> stop, target;
  if (const RoutedOrder* s = router_.protect_stop(g.group); s && s->stop) stop = s->stop;
  // Should several targets stand, the last one listed gives the price; orders without a limit do
  // not count.
  for (const RoutedOrder* o : router_.group_orders(g.group))
    if (o->role == "tp" && o->limit) target = o->limit;
  return {stop, target};
}

bool Protector::legless(const Group& g) const {
  // A group with a command in flight, or one that has yet to submit, may still get its legs, so it
  // does not count as legless; nor does one already gone.
  if (g.in_flight || g.state == GONE || (g.state == PENDING && !g.submitted)) return false;
  try {
    return !router_.group_at_risk(g.group);
  } catch (const std::exception&) {
    // When the router cannot answer, legs are assumed to stand, so the group is not treated as
    // empty for want of knowledge.
    return false;
  }
}

bool Protector::dead(const Group& g) const {
  try {
    if (!legless(g)) return false;
    const auto [stop, target] = legs_of(g);
    if (stop || target) return false;
    const std::string prefix = "zq:" + g.group + ":";
    // Beyond the two leg lookups, an open or at-risk order named for the group also keeps it from
    // being dead. The closing colon of the prefix keeps group a1 from matching the orders of a12.
    for (const RoutedOrder& o : router_.orders())
      if (o.oname.starts_with(prefix) && (o.is_open() || o.at_risk())) return false;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::shared_ptr<Group>> Protector::dead_groups(const std::string& account, const std::string& contract,
                                                           bool is_long) const {
  std::vector<std::shared_ptr<Group>> out;
  for (const auto& g : position_groups(account, contract, is_long))
    if (dead(*g)) out.push_back(g);
  return out;
}

void Protector::retire_group(const std::shared_ptr<Group>& g, const std::string& why) {
  // Set on the object itself, so a job or caller that still holds the shared pointer sees the
  // group as gone.
  g->state = GONE;
  g->reason = why.empty() ? "replaced" : why;
  g->hand_prev.reset();
  // An unused reservation goes with the group, or it would linger under an identifier that has
  // ended.
  std::erase_if(reserved_, [&](const auto& r) { return r.first == g->group; });
  forget(g);
  save();
}

namespace {

// A frozen group of a bracket the router accepted from the chart.
std::shared_ptr<Group> chart_group(const std::string& account, const std::string& contract, bool is_long,
                                   const std::string& id, int64_t qty, std::optional<double> stop,
                                   std::optional<double> target, int64_t born) {
  auto g = std::make_shared<Group>();
  g->account = account;
  g->symbol = contract;
  g->side = is_long ? "buy" : "sell";
  g->group = id;
  g->qty = std::max<int64_t>(0, qty);
  // A price of zero counts as no price. The stop is entered both as the current level and as the
  // fixed one.
  if (stop && *stop != 0) g->stop_level = g->fixed_stop = stop;
  if (target && *target != 0) g->fixed_target = target;
  g->state = FROZEN;
  g->frozen = true;
  g->submitted = true;
  g->born = born;
  g->reason = FROM_CHART;
  return g;
}

}  // namespace

std::shared_ptr<Group> Protector::claim(const std::string& account, const std::string& contract, bool is_long,
                                        const std::string& id, int64_t qty, std::optional<double> stop,
                                        std::optional<double> target) {
  // A repeated claim hands back the group already known and leaves its quantity and prices as they
  // are.
  if (id.empty() || groups_.contains(id) || retired_set_.contains(id)) return find(id);
  auto g = chart_group(account, contract, is_long, id, qty, stop, target, now());
  // A want of 0 makes this an automatic group, which auto_group can find, and it is entered under
  // both its identifier and its position key.
  g->want = 0;
  enter(id, g);
  enter(key_of(*g), g);
  save();
  return g;
}

std::shared_ptr<Group> Protector::claim_slice(const std::string& account, const std::string& contract, bool is_long,
                                              const std::string& id, int64_t qty, std::optional<double> stop,
                                              std::optional<double> target) {
  if (id.empty() || groups_.contains(id) || retired_set_.contains(id)) return find(id);
  auto g = chart_group(account, contract, is_long, id, qty, stop, target, now());
  // The reservation wins over the quantity passed in: with 2 reserved and 3 passed, want is 2. A
  // want above zero keeps auto_group from offering this slice as the automatic one.
  g->want = take_reservation(id).value_or(g->qty);
  enter_new(g);
  return g;
}

// A refusal leaves its reason in the group and returns no job, so the standing leg is untouched.
// The checks go by the legs in the order table.
std::optional<Job> Protector::complete(const std::shared_ptr<Group>& g, const std::string& kind,
                                       std::optional<double> price, int64_t now, int64_t wanted,
                                       std::shared_ptr<json> answer) {
  if (kind != "stop" && kind != "target") {
    g->reason = "a protective leg is either a stop or a target";
    return std::nullopt;
  }
  if (!price) {
    g->reason = "completing the bracket needs a price";
    return std::nullopt;
  }
  const auto [standing_stop, standing_target] = legs_of(*g);
  if (kind == "stop" ? standing_stop.has_value() : standing_target.has_value()) {
    g->reason = fill("this bracket already carries a %s", {kind == "stop" ? "stop loss" : "take profit"});
    return std::nullopt;
  }
  // The new price takes its role and the standing leg supplies the other: a stop at 99.5 added to
  // a target at 101 gives that pair.
  const std::optional<double> stop = kind == "stop" ? price : standing_stop;
  const std::optional<double> target = kind == "target" ? price : standing_target;
  if (!stop || !target || *stop <= 0 || *target <= 0) {
    g->reason = "nothing to complete - this bracket has no other leg standing at the broker";
    return std::nullopt;
  }
  const int64_t sh = share(*g, std::nullopt, true);
  // A wanted of 0 skips the check. With a share of 3, wanted 2 is refused, while wanted 5 passes
  // and the pair is still requested for 3.
  if (wanted > 0 && wanted < sh) {
    g->reason = fill("a stop and a target must cover the same quantity - this bracket covers %d contract(s), not %d",
                     {std::to_string(sh), std::to_string(wanted)});
    return std::nullopt;
  }
  // The texts for pending and busy are filled in here, while those for a lost position and an
  // unaccepted bracket keep their %s, as their words are not known until the replacement runs.
  return replace(g, sh, stop, target, fill("completing bracket with %s", {kind}), now,
                 {fill("completing the bracket with a %s, not sent yet", {kind}),
                  fill("completing the bracket with a %s", {kind}),
                  "completing the bracket failed - the old leg is still standing: ",
                  "position went %s while completing the bracket - not re-placing",
                  "the completed bracket was not accepted: %s",
                  "the position no longer reaches this bracket - nothing was cancelled", std::move(answer)});
}

}  // namespace qzv::protect
