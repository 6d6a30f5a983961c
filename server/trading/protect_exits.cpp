// The bookkeeping of slices that exit at market: each exiting group goes on
// claiming the contracts of its exit until the position report no longer holds
// them, so the other groups of the position are neither resized over them nor
// lose them from the uncovered count. Several slices of one position may exit in
// turn; every record notes what the other exits of its position sent, so each
// contract that left the position is counted for exactly one slice. Nothing here
// closes or cancels anything.
#include <algorithm>
#include <cstdlib>

#include "trading/broker_internal.hpp"
#include "trading/protect.hpp"

namespace qzv::protect {

namespace {

using broker::detail::fill;
using broker::RoutedOrder;

std::string contracts(int64_t n, bool verb) {
  if (n == 1) return verb ? "1 contract is" : "1 contract";
  return std::to_string(n) + (verb ? " contracts are" : " contracts");
}

}  // namespace

// Returns a pointer into the mutable vector, so even const methods can change the record. The
// pointer holds until a record is added to or erased from exits_; null means the group has no
// exit.
Protector::ExitRecord* Protector::exit_of(const std::string& id) const {
  for (auto& [key, rec] : exits_)
    if (key == id) return &rec;
  return nullptr;
}

bool Protector::exiting(const std::string& group) const { return exit_of(group) != nullptr; }

// Divides the contracts that left since this exit began: first what earlier exits still owed at
// its start, then the settled part of later exits, then this slice's own, then later unconfirmed
// exits. Returns the own part and the unexplained rest. With base 6, held 2, before 1 and qty 2,
// four have left: one is the earlier exit's, two are own and one remains.
std::pair<int64_t, int64_t> Protector::exit_split(const ExitRecord& r, int64_t held) {
  int64_t left = std::max<int64_t>(0, r.base - held);
  left -= std::min(left, r.before);
  left -= std::min(left, r.after_p);
  const int64_t own = std::min(left, r.qty);
  left -= own;
  left -= std::min(left, r.after_u);
  return {own, left};
}

// A confirmed exit takes the position's whole drop as its own, up to qty, without regard to other
// exits; an unconfirmed one gets what exit_split leaves it.
int64_t Protector::exit_own(const ExitRecord& r, int64_t held) {
  if (r.confirmed()) return std::min(std::max<int64_t>(0, r.base - held), r.qty);
  return exit_split(r, held).first;
}

void Protector::exit_lend(const std::string& id) const {
  ExitRecord* r = exit_of(id);
  if (!r) return;
  try {
    for (auto& [other, loan] : r->lent) {
      ExitRecord* o = exit_of(other);
      if (!o) continue;
      int64_t& from = loan.first == "after_p" ? o->after_p : o->after_u;
      // Takes the previous loan back before booking the new one, so repeated calls do not add up:
      // 3 planned in after_u, of which 2 were sent, become 0 in after_u and 2 in after_p.
      from -= std::min(from, loan.second);
      const bool sent = r->confirmed();
      (sent ? o->after_p : o->after_u) += r->qty;
      loan = {sent ? "after_p" : "after_u", r->qty};
    }
  } catch (const std::exception&) {
    ++errors_;
  }
}

void Protector::begin_exit(const std::string& group, int64_t planned_in, int64_t base) {
  const int64_t planned = std::max<int64_t>(0, planned_in);
  ExitRecord rec;
  rec.qty = rec.owned = planned;
  rec.base = std::abs(base);
  rec.until = now() + EXIT_SETTLE_MS;
  auto g = find(group);
  if (g) rec.mark = std::make_tuple(g->account, g->symbol, g->is_long());
  if (rec.mark)
    for (auto& [other, o] : exits_) {
      if (other == group || o.mark != rec.mark) continue;
      // If an earlier exit of 3 has shown 1 by this base, 2 contracts are yet to leave and must
      // not be taken for this slice's. In return the earlier record books the planned quantity as
      // unconfirmed until exit_sent brings the real one.
      rec.before += std::max<int64_t>(0, o.qty - exit_own(o, rec.base));
      o.after_u += planned;
      rec.lent[other] = {"after_u", planned};
    }
  // A repeated exit of a group replaces its record. Appending keeps the vector in starting order,
  // which exit_absorbed and exit_hand_over rely on to tell earlier from later.
  std::erase_if(exits_, [&](const auto& e) { return e.first == group; });
  exits_.emplace_back(group, std::move(rec));
  if (g) {
    g->state = DEGRADED;
    g->reason = "exiting at market - the line was dragged through the price";
    g->hand_prev.reset();
  }
}

void Protector::exit_sent(const std::string& group, int64_t qty, const std::string& how) {
  ExitRecord* r = exit_of(group);
  if (!r) return;
  // qty becomes what really went out, while owned keeps the planned slice. exit_lend has to run
  // after both qty and how are set, because it books the one and picks the counter by the other.
  r->qty = std::max<int64_t>(0, qty);
  r->until = now() + EXIT_SETTLE_MS;
  r->how = how;
  exit_lend(group);
  if (how == EXIT_FAILED)
    if (auto g = find(group)) g->reason = exit_said(*r, std::nullopt).value_or("");
}

void Protector::exit_taken_over(const std::string& group) {
  if (ExitRecord* r = exit_of(group)) r->how = EXIT_TAKEN_OVER;
}

void Protector::exit_order(const std::string& group, const std::string& ref, int64_t qty) {
  ExitRecord* r = exit_of(group);
  if (!r || ref.empty()) return;
  // order is cleared at the first rejected or cancelled line, whereas xref stays so that
  // exit_line_filled can still look the order up.
  r->order = r->xref = ref;
  r->sent = std::max<int64_t>(0, qty);
}

int64_t Protector::exit_absorbed(const std::string& id, int64_t held) const {
  const ExitRecord* r = exit_of(id);
  if (!r || !r->mark) return 0;
  int64_t sum = 0;
  bool later = false;
  for (const auto& [other, o] : exits_) {
    if (other == id) {
      later = true;
      continue;
    }
    if (!later || o.mark != r->mark || o.confirmed()) continue;
    // What a later unconfirmed exit still owes beyond its own part is met from the unexplained
    // rest first, so exit_hold does not credit the same contracts to the earlier slice as well.
    const auto [own, rest] = exit_split(o, held);
    sum += std::min(rest, std::max<int64_t>(0, o.owned - own));
  }
  return sum;
}

bool Protector::exit_line_filled(const ExitRecord& r) const {
  try {
    if (r.xref.empty() || r.sent <= 0) return false;
    const RoutedOrder* o = router_.find(r.xref);
    if (!o || o->filled < r.sent) return false;
    const auto& by = router_.positions();
    auto it = by.find(o->account);
    if (it == by.end()) return false;
    auto jt = it->second.find(o->symbol);
    return jt != it->second.end() && jt->second.rx >= o->created;
  } catch (const std::exception&) {
    return false;
  }
}

void Protector::exit_overdue(ExitRecord& r, const Group& g, int64_t held) const {
  if (!r.confirmed() || r.qty <= 0 || !router_.position_known(g.account, g.symbol)) return;
  if (exit_own(r, held) >= r.qty || exit_line_filled(r)) {
    // This latches: once the exit has been seen, a later rise of the position cannot make it
    // unconfirmed again.
    r.shown = true;
    return;
  }
  if (r.shown || now() <= r.until) return;
  r.how = EXIT_UNCONFIRMED;
  exit_lend(g.group);
}

std::optional<int64_t> Protector::exit_hold(const Group& g, int64_t held) const {
  ExitRecord* r = exit_of(g.group);
  if (!r) return std::nullopt;
  try {
    if (r->confirmed()) exit_overdue(*r, g, held);
    // Tested afresh instead of with an else, because exit_overdue may just have turned the record
    // unconfirmed.
    if (!r->confirmed()) {
      auto [own, rest] = exit_split(*r, held);
      rest -= std::min(rest, exit_absorbed(g.group, held));
      return std::max<int64_t>(0, r->owned - own - rest);
    }
    if (now() > r->until) return 0;
    // With qty 2, base 5 and held 4, one contract has left and one is still claimed.
    return std::max<int64_t>(0, r->qty - std::max<int64_t>(0, r->base - held));
  } catch (const std::exception&) {
    return 0;
  }
}

std::optional<std::string> Protector::exit_said(const ExitRecord& r, std::optional<int64_t> held) {
  if (r.confirmed()) return std::nullopt;
  // A slice whose full quantity has visibly left needs no warning, even without a confirmation. A
  // failed or taken-over exit keeps its text regardless of the position.
  if ((r.how.empty() || r.how == EXIT_UNCONFIRMED) && held && exit_own(r, *held) >= r.qty) return std::nullopt;
  if (r.how == EXIT_UNCONFIRMED) return "the slice exit is not confirmed - the rest has no stop at the broker";
  if (r.how == EXIT_TAKEN_OVER) return "Close/PANIC took over the slice exit - the rest has no stop at the broker";
  return "the slice exit failed - the rest has no stop at the broker";
}

void Protector::exit_order_line(RoutedOrder& o) {
  // An empty reference must stop here, since records without an order hold an empty string and
  // would match it.
  if (o.ref.empty() || (o.state != broker::ST_REJECTED && o.state != broker::ST_CANCELLED)) return;
  std::string id;
  ExitRecord* r = nullptr;
  for (auto& [key, rec] : exits_)
    if (rec.order == o.ref) {
      id = key;
      r = &rec;
      break;
    }
  if (!r) return;
  r->order.clear();  // each reference is used once
  auto g = find(id);
  const int64_t filled = std::clamp<int64_t>(o.filled, 0, r->sent);
  if (!g || filled >= r->sent || (r->how != EXIT_SENT && r->how != EXIT_UNCONFIRMED)) return;
  // If 1 of 3 sent was filled, 2 are missing, and a qty of 3 is booked again as 1 through
  // exit_sent.
  const int64_t missing = r->sent - filled;
  bool took = false;
  try {
    took = router_.exit_order_taken_over(o);
  } catch (const std::exception&) {
    took = false;
  }
  exit_sent(id, std::max<int64_t>(0, r->qty - missing), took ? EXIT_TAKEN_OVER : EXIT_FAILED);
  if (took) g->reason = exit_said(*r, std::nullopt).value_or("");
  std::string text;
  if (took) {
    text = fill("Close/PANIC took over the slice exit - the exit order was %s with %s unfilled; check the position",
                {o.state, contracts(missing, false)});
  } else {
    std::string name = platform(o.account.empty() ? g->account : o.account);
    text = fill("the exit order was %s by %s - %s still open and UNPROTECTED, use Close/PANIC",
                {o.state, name, contracts(missing, true)});
  }
  const std::string msg = broker::detail::trim(o.msg);
  if (!msg.empty()) text += " (" + msg + ")";
  if (!o.note.empty()) text = o.note;
  else o.note = text;
  if (note_) note_(fill("protect %s: %s", {id, text}));
}

void Protector::exit_warn(Group& g, const ExitRecord& r, std::optional<int64_t> held) {
  g.state = DEGRADED;
  g.reason = exit_said(r, held).value_or("a slice was exited at market - the rest has no stop at the broker");
}

// Books the part of an unconfirmed slice's plan that was not counted as its own into the after_p
// of earlier exits. With owned 3 and own 1 that is 2 contracts, which the earlier slices could
// otherwise count as theirs once this one is retired.
void Protector::exit_hand_over(const std::string& id, int64_t held) {
  ExitRecord* r = exit_of(id);
  if (!r || r->confirmed() || !r->mark) return;
  try {
    const int64_t gave = std::max<int64_t>(0, r->owned - exit_own(*r, held));
    if (gave <= 0) return;
    for (auto& [other, o] : exits_) {
      if (other == id) break;  // only the earlier ones
      if (o.mark == r->mark) o.after_p += gave;
    }
  } catch (const std::exception&) {
    ++errors_;
  }
}

void Protector::sweep_exited(const std::shared_ptr<Group>& g, int64_t held, bool known, int64_t now) {
  ExitRecord* r = exit_of(g->group);
  if (!r || !known) return;
  const int64_t total = std::abs(held);
  std::optional<std::string> said;
  try {
    said = exit_said(*r, total);
  } catch (const std::exception&) {
    said.reset();
  }
  if (held == 0 || (held > 0) != g->is_long()) {
    const std::string word = held == 0 ? "flat" : "reversed";
    retire_group(g, said ? "position is " + word : "exited at market - the position is " + word);
    return;
  }
  const int64_t hold = exit_hold(*g, total).value_or(0);
  if (hold > 0) {
    // The slice still claims contracts, so the group stays; the warning waits for a failure or the
    // deadline, which keeps an exit just under way quiet.
    if (!r->confirmed() && (r->how == EXIT_FAILED || now > r->until)) exit_warn(*g, *r, total);
    return;
  }
  const auto ps = peers(*g);
  if (!r->confirmed())
    for (const auto& p : ps)
      if (p != g && p->in_flight) return;
  for (const auto& p : ps)
    if (p != g && !exiting(p->group)) {
      // A peer that is not exiting answers for the contracts still open, so this slice can leave.
      // The hand-over comes first because it needs the exit record.
      exit_hand_over(g->group, total);
      retire_group(g, said ? "the position no longer holds this slice's contracts"
                           : "exited at market - the line was dragged through the price");
      return;
    }
  // Without such a peer no other group answers for the open contracts, so this one stays and shows
  // the warning.
  exit_warn(*g, *r, total);
}

bool Protector::exit_hidden(const Group& g) const {
  if (!exiting(g.group)) return false;
  for (const auto& p : peers(g))
    if (p.get() != &g && !exiting(p->group)) return true;
  return false;
}
}  // namespace qzv::protect
