// Paper books: the one memory of the flow family that outlives a runtime. Working
// orders and open paper positions, the journal of finished paper trades, the setup
// keys already traded, the risk gates' max-open rules and the paper account size of
// every book of one account, with the bookkeeping that lets the builder service
// write them back as rows safely when a write fails or races with a newer change.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <utf8proc.h>

#include "builder/engine/builder_ai_clock.hpp"
#include "builder/families/builder_flow.hpp"
#include "core/sessions.hpp"
#include "platform/json_out.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_flow {

namespace {

// ---------------------------------------------------------------------------
// The lock, with a record of the paper locks this thread holds: the locks are
// leaves, and taking one while another is held is counted for the tests.

class Hold;
// The innermost hold of this thread; the holds chain outwards through prev_. A
// plain pointer: a thread_local object with a destructor is unsafe in the
// Windows build (see thread::ThreadSlot).
thread_local Hold* t_top = nullptr;
// Shared by all threads, hence atomic. It only grows, so a reader has to compare a value taken
// before with one taken after.
std::atomic<int64_t> g_nested{0};

// Couples the mutex of one PaperBooks with an entry in the thread's chain of holds. It must live
// on the stack of the thread that made it, because t_top and prev_ are plain pointers to such
// objects.
class Hold {
 public:
  explicit Hold(const PaperBooks& books) : books_(&books), lk_(books.lock), prev_(t_top) {
    // The whole chain is searched, not just the innermost hold: with A held, then B, then B again,
    // the third hold still finds A and counts. The break keeps it at one count for each new hold,
    // and entering the same books again with nothing else held counts nothing.
    for (const Hold* h = prev_; h != nullptr; h = h->prev_)
      if (h->books_ != books_) {
        g_nested.fetch_add(1);
        break;
      }
    // Linked in only once the mutex is held; if locking throws, the chain is left as it was.
    t_top = this;
  }
  // The body runs before the members are destroyed, so the hold leaves the chain while the mutex
  // is still locked.
  ~Hold() {
    // Scoped, so the innermost one; unlinked wherever it stands all the same.
    if (t_top == this) {
      t_top = prev_;
      return;
    }
    for (Hold* h = t_top; h != nullptr; h = h->prev_)
      if (h->prev_ == this) {
        h->prev_ = prev_;
        break;
      }
  }
  // Other holds and t_top store this object's address, so a copy would be an entry that nobody
  // links or unlinks.
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  const PaperBooks* books_;
  // Recursive, so a thread that already holds these books can call a public operation on them
  // without blocking itself.
  std::lock_guard<std::recursive_mutex> lk_;
  Hold* prev_;
};

// substr clamps its length, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The colon belongs to the prefix: without it strategy "ab" would also match the owners of
// strategy "abc". An empty id maps to "scratch", as it does in book_key and PaperView.
std::string own_prefix(const std::string& sid) { return (sid.empty() ? std::string("scratch") : sid) + ":"; }

// (strategy id, node id) of an owner "sid:node"; empty node when there is no colon.
std::pair<std::string, std::string> split_owner(const std::string& owner) {
  // Splits at the first colon only, so "a:b:c" gives strategy "a" and node "b:c".
  const size_t c = owner.find(':');
  if (c == std::string::npos) return {owner, ""};
  return {owner.substr(0, c), owner.substr(c + 1)};
}

// The last n entries of a list.
void keep_last(json& list, size_t n) {
  // New entries are appended at the back, so cutting at the front drops the oldest ones.
  if (list.size() > n) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - n));
}

// "HH:MM CT" of a stored time, "?" when it is no usable time.
std::string hhmm_of(double ms) { return std::fabs(ms) < 9e15 ? _hhmm_ct(static_cast<int64_t>(ms)) : "?"; }

json num_or_null(std::optional<double> v) { return v ? json(*v) : json(nullptr); }
json whole_or_null(std::optional<int64_t> v) { return v ? json(*v) : json(nullptr); }
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Every member is present from the start. A null account means no size is set, and 0 in "used"
// makes the book count as the least recently used.
json empty_book(const std::string& label = "") {
  return json{{"label", label},        {"account", nullptr}, {"positions", json::object()}, {"trades", json::array()},
              {"keys", json::object()}, {"policy", json::object()}, {"changedAt", 0},        {"used", 0}};
}

// The parts of a book record, created with the right type when damaged.
json& part(json& book, const char* key, bool list) {
  // A missing member is created as null here and then replaced, as is one of the wrong type, whose
  // old content is lost. The reference points into the book; objects keep their members in a
  // vector, so adding another member to the same book can move it.
  json& p = book[key];
  if (list ? !p.is_array() : !p.is_object()) p = list ? json::array() : json::object();
  return p;
}

// The read-only partner of part(): nothing is created, and a missing member or a book that is no
// object yields one shared null, so callers need only test the type.
const json& cpart(const json& book, const char* key) {
  static const json NONE = nullptr;
  if (!book.is_object()) return NONE;
  auto it = book.find(key);
  return it == book.end() ? NONE : *it;
}

int64_t used_of(const json& book) { return _rwhole(book, "used").value_or(0); }

// A book without working orders or open positions. Only such books may be pruned, so this test is
// what protects a running paper trade.
bool idle(const json& book) {
  const json& p = cpart(book, "positions");
  return !p.is_object() || p.empty();
}

// A stored book cleaned into a usable record, or null.
json clean_book(const json& v) {
  if (!v.is_object()) return nullptr;
  // Built up from an empty book instead of repairing the input, so members that are not copied
  // below do not survive loading.
  json b = empty_book();
  if (auto l = _rtext(v, "label")) b["label"] = pyfmt::cp_prefix(*l, BOOK_LABEL_CHARS);
  // Zero, negative and NaN sizes fail the comparison and leave the account null.
  if (auto a = _rnum(v, "account"); a && *a > 0) b["account"] = *a;
  if (const json& ps = cpart(v, "positions"); ps.is_object())
    for (const auto& [owner, p] : ps.items()) {
      const auto state = _rtext(p, "state"), side = _rtext(p, "side");
      const auto tick = _rnum(p, "tick"), stop = _rnum(p, "stop");
      // A missing state equals neither text, so it is rejected together with unknown ones. One bad
      // position is skipped without losing the rest of the book.
      if (!(state == std::optional<std::string>("pending") || state == std::optional<std::string>("open"))) continue;
      if (!(side == std::optional<std::string>("long") || side == std::optional<std::string>("short"))) continue;
      if (!tick || *tick == 0 || !stop) continue;
      b["positions"][owner] = p;  // as it is: later readers go through the typed reads
    }
  if (const json& ts = cpart(v, "trades"); ts.is_array()) {
    // Damaged entries are filtered out before the cut, so they do not take up room that good
    // trades could use.
    json kept = json::array();
    for (const auto& t : ts)
      if (t.is_object()) kept.push_back(t);
    keep_last(kept, PAPER_TRADES_KEPT);
    b["trades"] = std::move(kept);
  }
  if (const json& ks = cpart(v, "keys"); ks.is_object())
    for (const auto& [owner, list] : ks.items()) {
      if (!list.is_array()) continue;
      // The limit holds for each owner by itself, so a busy companion cannot push out the setup
      // keys of another.
      json kept = list;
      keep_last(kept, PAPER_KEYS_KEPT);
      b["keys"][owner] = std::move(kept);
    }
  if (const json& pol = cpart(v, "policy"); pol.is_object())
    for (const auto& [owner, p] : pol.items()) {
      const json& m = cpart(p, "maxOpen");  // a whole number; a flag or 2.0 is not one
      if (!(m.is_number_integer() || m.is_number_unsigned())) continue;
      const auto n = _rwhole(p, "maxOpen");
      if (!n || *n < 1) continue;
      // Rebuilt with the one checked member, so nothing else stored in the rule is carried along.
      b["policy"][owner] = json{{"maxOpen", *n}};
    }
  // The upper bound keeps the cast to int64_t in range. A value that fails the test leaves the 0
  // from empty_book, which is older than any real time.
  for (const char* k : {"changedAt", "used"})
    if (auto t = _rnum(v, k); t && *t > 0 && *t < 9e15) b[k] = static_cast<int64_t>(std::trunc(*t));
  return b;
}

}  // namespace

std::string casefold(const std::string& s) {
  // utf8proc refuses invalid UTF-8, so the text is repaired first. The repaired text is also what
  // comes back, unfolded, when the mapping fails.
  const std::string text = pyfmt::utf8_sanitize(s);
  utf8proc_uint8_t* out = nullptr;
  // The length is passed explicitly, as the input is not treated as null-terminated. utf8proc
  // allocates the output with malloc and leaves it to the caller to free; a negative result is an
  // error code.
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                          static_cast<utf8proc_ssize_t>(text.size()), &out, UTF8PROC_CASEFOLD);
  if (n < 0 || !out) {
    std::free(out);
    return text;
  }
  std::string folded(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return folded;
}

namespace {

// Removes the entries of an owner map that the test picks; answers their owners.
std::vector<std::string> erase_owners(json& map, const std::function<bool(const std::string&)>& pick) {
  // The owners are collected first and erased afterwards, because erasing inside the loop would
  // invalidate its iterators. Callers use the returned owners to clear fresh_ and to mark the
  // book.
  std::vector<std::string> gone;
  for (const auto& [o, v] : map.items())
    if (pick(o)) gone.push_back(o);
  for (const auto& o : gone) map.erase(o);
  return gone;
}

bool same_key(const json& a, const json& b) { return json_out::same_value(a, b); }

// A key already in the list keeps its old place, so meeting it again does not protect it from
// being cut as the oldest.
void push_key(json& list, const json& key) {
  for (const auto& k : list)
    if (same_key(k, key)) return;
  list.push_back(key);
  keep_last(list, PAPER_KEYS_KEPT);
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys

std::string book_key(std::string_view strategy_id, std::string_view name) {
  // "Swing" and "SWING" both end as "n:swing" and therefore share one book, whichever strategy
  // names it. The cut comes before the folding, and folding can lengthen a text ("ß" becomes
  // "ss"), so a key can hold more characters than the label.
  const std::string label = pyfmt::cp_prefix(pyfmt::collapse_space(name), BOOK_LABEL_CHARS);
  if (!label.empty()) return "n:" + casefold(label);
  // Without a name the book is private to the strategy. The "s:" and "n:" prefixes keep a strategy
  // id from ever colliding with a book name.
  return "s:" + (strategy_id.empty() ? std::string("scratch") : std::string(strategy_id));
}

// Guards the keys read back from stored rows. Private keys need an id of 1 to 24 ASCII letters,
// digits or underscores; shared ones need valid UTF-8 of 1 to 72 code points without control
// characters.
bool stored_key_ok(std::string_view key) {
  if (starts_with(key, "s:")) {
    const std::string_view id = key.substr(2);
    if (id.empty() || id.size() > 24) return false;
    for (char c : id)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
  }
  if (!starts_with(key, "n:")) return false;
  const std::string_view name = key.substr(2);
  // Validity is settled before the code points are counted.
  if (!pyfmt::is_valid_utf8(name)) return false;
  const size_t n = pyfmt::cp_len(name);
  if (n < 1 || n > 72) return false;
  for (char c : name) {
    // Bytes of multi-byte characters are 0x80 and above. On a platform with signed char they would
    // be negative and pass for control characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// View

PaperView::PaperView(PaperBooks* books, std::shared_ptr<PaperBooks> keep, std::string strategy_id, std::string mode)
    : books_(books), keep_(std::move(keep)), sid_(strategy_id.empty() ? "scratch" : std::move(strategy_id)),
      mode_(std::move(mode)) {}

// The view binds a strategy id to the books: it forms keys and owners from sid_ and hands the rest
// to the underscored operations of PaperBooks. Those take no lock, so the caller must hold it.
std::string PaperView::key(std::string_view name) const { return book_key(sid_, name); }
std::string PaperView::owner(std::string_view node_id) const { return sid_ + ":" + std::string(node_id); }
// The reference points into the books' own record. It is valid only under the lock and only until
// the book is dropped, which the creation of another book can cause through _prune.
json& PaperView::book(const std::string& key, int64_t now, const std::string& label) {
  return books_->_book(key, now, label);
}
void PaperView::mark(const std::string& key, bool hard) { books_->_mark(key, hard); }
void PaperView::publish(const std::string& key, const std::string& owner, int64_t max_open, int64_t now) {
  books_->_publish(key, owner, max_open, now);
}
std::optional<int64_t> PaperView::max_open(const std::string& key, int64_t now) { return books_->_max_open(key, now); }

ViewOf _view(Ev& ev) {
  // A view supplied by the context wins and is reported with true. Otherwise the runtime's own
  // books are used and the flag is false.
  if (ev.ctx && ev.ctx->paper)
    if (auto v = std::dynamic_pointer_cast<PaperView>(ev.ctx->paper)) return {v, true};
  std::shared_ptr<PaperBooks> own = ev.rt ? std::dynamic_pointer_cast<PaperBooks>(ev.rt->paper) : nullptr;
  if (!own) {
    own = std::make_shared<PaperBooks>();
    // Kept in the runtime so that its next event finds the same books. Without a runtime the fresh
    // books live only as long as the returned view, which holds a shared pointer to them.
    if (ev.rt) ev.rt->paper = own;
  }
  return {std::make_shared<PaperView>(own->view("scratch", "scratch")), false};
}

// ---------------------------------------------------------------------------
// Internal operations (the caller holds the lock)

json& PaperBooks::_book(const std::string& key, int64_t now, const std::string& label_in) {
  const std::string label = pyfmt::cp_prefix(label_in, BOOK_LABEL_CHARS);
  auto it = books_.find(key);
  if (it == books_.end()) {
    books_.emplace(key, empty_book(label));
    // The key may still wait in dropped_ from an earlier book; left there, the row of the new book
    // would be handed out for deletion.
    dropped_.erase(key);
    _mark(key, true);
    index_ = true;
    // Creating a book is what can exceed the limit, so pruning happens here, with the new and
    // still empty book exempt. The iterator was end(), so the book is looked up afterwards.
    _prune(key);
    it = books_.find(key);
  } else if (!label.empty() && _rtext(it->second, "label").value_or("").empty()) {
    // Only an empty label is filled in; the first spelling stays when another strategy writes the
    // shared name differently.
    it->second["label"] = label;
  }
  json& b = it->second;
  // The time only moves forward, and a caller passing 0 leaves it alone. The change is not marked:
  // it reaches storage with the next real change of the book.
  if (now > used_of(b)) b["used"] = now;
  return b;
}

void PaperBooks::_prune(const std::string& keep) {
  // Drops idle books until the limit holds again. If every other book has positions it gives up,
  // and the count stays above the limit.
  while (books_.size() > PAPER_BOOKS_PER_USER) {
    std::vector<std::string> idle_keys, shared;
    for (const auto& [k, b] : books_)
      if (k != keep && idle(b)) {
        idle_keys.push_back(k);
        if (starts_with(k, "n:")) shared.push_back(k);
      }
    if (idle_keys.empty()) return;
    // Shared books go first; private ones are touched only when no idle shared book is left.
    const std::vector<std::string>& pool = shared.empty() ? idle_keys : shared;
    const std::string* least = nullptr;
    // Least recently used first, with the key deciding a tie, so the choice does not depend on the
    // map's order.
    for (const auto& k : pool)
      if (!least || std::make_pair(used_of(books_[k]), k) < std::make_pair(used_of(books_[*least]), *least)) least = &k;
    // The pointer leads into a local vector, not into books_. That matters because _drop erases
    // the book first and uses the key again afterwards.
    _drop(*least);
  }
}

// version_ is deliberately absent from the clean-up: if version 5 is being written while the book
// is dropped and created again, the new one gets 6, and settle() still sees the difference.
void PaperBooks::_drop(const std::string& key) {
  books_.erase(key);
  dirty_.erase(key);
  soft_.erase(key);
  flushed_.erase(key);
  dropped_.insert(key);
  index_ = true;
}

// A hard mark makes the next metas() write the book; a soft one waits until FLUSH_MS has passed
// since its last write. Both raise the version, so settle() notices either kind.
void PaperBooks::_mark(const std::string& key, bool hard) {
  (hard ? dirty_ : soft_).insert(key);
  ++version_[key];
}

void PaperBooks::_publish(const std::string& key, const std::string& owner, int64_t max_open, int64_t now) {
  json& pol = part(_book(key, now), "policy", false);
  auto it = pol.find(owner);
  // The book is marked only when the rule really changes, so a gate that repeats the same limit
  // causes no writes.
  if (it == pol.end() || _rwhole(*it, "maxOpen") != std::optional<int64_t>(max_open)) {
    pol[owner] = json{{"maxOpen", max_open}};
    _mark(key);
  }
  // Stamped on every call, changed or not. The stamp lives outside the book record and is never
  // written to a row.
  fresh_[{key, owner}] = now;
}

std::optional<int64_t> PaperBooks::_max_open(const std::string& key, int64_t now) const {
  auto b = books_.find(key);
  if (b == books_.end()) return std::nullopt;
  const json& pol = cpart(b->second, "policy");
  if (!pol.is_object() || pol.empty()) return std::nullopt;
  // The strictest rule wins, but fresh rules outrank stale ones: a fresh 3 next to a stale 1 gives
  // 3, and if both are stale the answer is 1. Books just loaded from rows have no stamps, so there
  // all rules count.
  std::optional<int64_t> fresh, all;
  for (const auto& [owner, p] : pol.items()) {
    const auto m = _rwhole(p, "maxOpen");
    if (!m) continue;
    all = all ? std::min(*all, *m) : *m;
    auto f = fresh_.find({key, owner});
    // The absolute difference also accepts a stamp slightly ahead of now.
    if (f != fresh_.end() && std::llabs(now - f->second) <= POLICY_FRESH_MS) fresh = fresh ? std::min(*fresh, *m) : *m;
  }
  return fresh ? fresh : all;
}

// Counts and marks only when a position was really removed, so an unknown owner causes no write.
void PaperBooks::abandon_into(json& book, const std::string& key, const std::string& owner, int64_t now,
                              int64_t& count) {
  if (_abandon(book, owner, now)) {
    ++count;
    _mark(key);
  }
}

// ---------------------------------------------------------------------------
// Public operations

int64_t PaperBooks::nested_locks() { return g_nested.load(); }

// Puts the books in directly and not through _book(), so a freshly loaded set is not dirty and its
// rows are not written straight back. No lock is needed, as nobody else can see the object yet.
std::shared_ptr<PaperBooks> PaperBooks::from_metas(const json& rows) {
  auto out = std::make_shared<PaperBooks>();
  if (!rows.is_object()) return out;
  const std::string prefix = META_PREFIX;
  for (const auto& [mk, v] : rows.items()) {
    if (!starts_with(mk, prefix) || mk == META_INDEX) continue;
    const std::string key = mk.substr(prefix.size());
    if (!stored_key_ok(key)) continue;
    // An unusable value comes back as null and its row is passed over.
    json b = clean_book(v);
    if (!b.is_null()) out->books_.emplace(key, std::move(b));
  }
  return out;
}

// Hands over the rows to write and clears their marks in the same step, before the write has
// happened. The caller must therefore report failed rows to redirty() and pass the filled versions
// to settle().
json PaperBooks::metas(int64_t now, bool force, Versions* versions) {
  Hold h(*this);
  std::set<std::string> keys = dirty_;
  for (const auto& k : soft_) {
    // A book never written counts as flushed at time 0, so with a normal clock its first soft
    // change goes out at once. Soft marks that are not due yet stay in soft_ for a later call.
    auto f = flushed_.find(k);
    if (force || now - (f == flushed_.end() ? 0 : f->second) >= FLUSH_MS) keys.insert(k);
  }
  json rows = json::object();
  for (const auto& k : keys) {
    // redirty() may have marked a key whose book has been dropped since; such a key gives no row
    // and is just cleared.
    if (auto b = books_.find(k); b != books_.end()) {
      rows[META_PREFIX + k] = b->second;  // a deep copy: the writer runs in another thread
      flushed_[k] = now;
      // The version that belongs to exactly this copy of the book, taken under the same lock.
      if (versions) (*versions)[k] = version_[k];
    }
    // One write covers both kinds of mark, so both are cleared.
    dirty_.erase(k);
    soft_.erase(k);
  }
  if (index_) {
    // The index row lists the keys from the least to the most recently used, with ties in key
    // order.
    std::vector<std::pair<int64_t, std::string>> order;
    for (const auto& [k, b] : books_) order.emplace_back(used_of(b), k);
    std::sort(order.begin(), order.end());
    json list = json::array();
    for (const auto& [u, k] : order) list.push_back(k);
    rows[META_INDEX] = std::move(list);
    index_ = false;
  }
  return rows;
}

// For rows whose write failed. They return as hard marks, whatever they were before, and the next
// metas() builds them from the state of that moment, not from the failed copy.
void PaperBooks::redirty(const std::vector<std::string>& meta_keys) {
  Hold h(*this);
  for (const auto& mk : meta_keys) {
    if (mk == META_INDEX)
      index_ = true;
    else if (starts_with(mk, META_PREFIX))
      dirty_.insert(mk.substr(std::string_view(META_PREFIX).size()));
  }
}

void PaperBooks::settle(const Versions& versions) {
  Hold h(*this);
  for (const auto& [k, v] : versions) {
    if (!books_.count(k)) continue;
    auto cur = version_.find(k);
    // If version 4 was handed out and the book is now at 5, the stored row is already behind, so
    // the book is marked hard, even where the later change was only a soft one.
    if ((cur == version_.end() ? 0 : cur->second) != v) dirty_.insert(k);
  }
}

// Hands out the row names to delete and forgets them, so a failed deletion has to come back
// through redrop().
std::vector<std::string> PaperBooks::take_dropped() {
  Hold h(*this);
  std::vector<std::string> out;
  for (const auto& k : dropped_) out.push_back(META_PREFIX + k);
  dropped_.clear();
  std::sort(out.begin(), out.end());
  return out;
}

void PaperBooks::redrop(const std::vector<std::string>& meta_keys) {
  Hold h(*this);
  for (const auto& mk : meta_keys) {
    if (mk == META_INDEX || !starts_with(mk, META_PREFIX)) continue;
    const std::string k = mk.substr(std::string_view(META_PREFIX).size());
    // A book may have been created again under the key since the deletion was asked for. Its row
    // must then stay, so the old request is discarded.
    if (!books_.count(k)) dropped_.insert(k);
  }
}

// Without a key list all books are copied. Marks, versions and pending deletions stay behind, so
// the copy starts with nothing to write.
std::shared_ptr<PaperBooks> PaperBooks::copy(const std::optional<std::vector<std::string>>& keys) const {
  Hold h(*this);
  auto out = std::make_shared<PaperBooks>();
  for (const auto& [k, b] : books_) {
    if (keys && std::find(keys->begin(), keys->end(), k) == keys->end()) continue;
    out->books_.emplace(k, b);
    for (const auto& [fk, t] : fresh_)
      if (fk.first == k) out->fresh_.emplace(fk, t);
  }
  return out;
}

void PaperBooks::seed(PaperBooks& live, const std::vector<std::string>& keys, const std::string& strategy_id) {
  // Seeding from itself would overwrite the books with their own copy, so it is a no-op.
  if (&live == this) return;
  const std::string prefix = own_prefix(strategy_id);
  auto own = [&](const std::string& owner) { return starts_with(owner, prefix); };
  // Carries everything needed from the live books across the gap between the two locks. All
  // members are copies, so the live side may change freely in the meantime.
  struct Taken {
    std::string key;
    std::optional<json> shared;
    json account;
    std::vector<std::pair<std::string, int64_t>> fresh;
  };
  std::vector<Taken> taken;
  {
    Hold h(live);  // the live lock only
    for (const auto& k : keys) {
      auto b = live.books_.find(k);
      if (b == live.books_.end()) continue;
      Taken t;
      t.key = k;
      // Only shared books are copied whole, since other strategies trade in them too. From a
      // private book just the account size is taken.
      if (starts_with(k, "n:")) t.shared = b->second;
      t.account = num_or_null(_rnum(b->second, "account"));
      // The strategy's own stamps are left out, because this side keeps its own for its gates.
      for (const auto& [fk, ts] : live.fresh_)
        if (fk.first == k && !own(fk.second)) t.fresh.emplace_back(fk.second, ts);
      taken.push_back(std::move(t));
    }
  }
  Hold h(*this);  // then our own lock only
  for (auto& t : taken) {
    if (t.shared) {
      json fresh = std::move(*t.shared);
      // The live copy replaces the book, but what this strategy did here is laid over it first;
      // otherwise each seeding would wipe its own positions, rules and trades.
      if (auto old = books_.find(t.key); old != books_.end()) _carry_own(old->second, fresh, own);
      books_[t.key] = std::move(fresh);
      dropped_.erase(t.key);
      // The stamps of other strategies are replaced as a set: old ones are removed first, so a
      // gate that is no longer fresh in the live books does not stay fresh here.
      for (auto it = fresh_.begin(); it != fresh_.end();)
        it = it->first.first == t.key && !own(it->first.second) ? fresh_.erase(it) : std::next(it);
      for (const auto& [owner, ts] : t.fresh) fresh_[{t.key, owner}] = ts;
    }
    // A time of 0 keeps "used" untouched. A null account is copied as well, so clearing the size
    // in the live books takes effect here.
    _book(t.key, 0)["account"] = t.account;
  }
}

PaperView PaperBooks::view(const std::string& strategy_id, const std::string& mode) {
  // lock() yields null when the books are not owned by a shared pointer; the view then holds only
  // the raw pointer, and the caller must keep the books alive.
  return PaperView(this, weak_from_this().lock(), strategy_id, mode);
}

int64_t PaperBooks::abandon_owner(const std::string& strategy_id, const std::optional<std::string>& node_id, int64_t now,
                                  bool forget) {
  Hold h(*this);
  const std::string prefix = own_prefix(strategy_id);
  // With a node id exactly one owner matches; without one, all nodes of the strategy do.
  auto concerned = [&](const std::string& owner) {
    return node_id ? owner == prefix + *node_id : starts_with(owner, prefix);
  };
  int64_t count = 0;
  for (auto& [key, book] : books_) {
    // Collected before anything is abandoned, as each abandon erases from the map being read. Only
    // positions enter the returned count, not removed rules or keys.
    std::vector<std::string> owners;
    for (const auto& [o, p] : part(book, "positions", false).items())
      if (concerned(o)) owners.push_back(o);
    for (const auto& o : owners) abandon_into(book, key, o, now, count);
    for (const auto& o : erase_owners(part(book, "policy", false), concerned)) {
      fresh_.erase(std::make_pair(key, o));
      _mark(key);
    }
    // Without forget the setup keys remain, so setups already traded are still known afterwards.
    if (forget)
      for (size_t n = erase_owners(part(book, "keys", false), concerned).size(); n > 0; --n) _mark(key);
  }
  return count;
}

bool PaperBooks::drop_private(const std::string& strategy_id) {
  Hold h(*this);
  const std::string key = book_key(strategy_id, "");
  if (!books_.count(key)) return false;
  // The whole book goes, journal and open positions included; nothing is recorded as abandoned
  // first.
  _drop(key);
  return true;
}

int64_t PaperBooks::sweep(const std::map<std::string, json>& armed, int64_t now) {
  Hold h(*this);
  struct Armed {
    StrategyPaper sp;
    std::string root;
  };
  // Each armed strategy is analysed once up front. The loops below keep pointers to its
  // parameters, so the map must not change after this.
  std::map<std::string, Armed> arms;
  for (const auto& [sid, doc] : armed) {
    Armed a;
    a.sp = strategy_paper(sid, doc);
    a.root = pyfmt::upper_ascii(doc.is_object() && doc.value("root", json(nullptr)).is_string()
                                    ? doc["root"].get<std::string>()
                                    : std::string());
    arms.emplace(sid, std::move(a));
  }
  auto param_text = [](const json& params, const char* id, const char* def) {
    const json& v = cpart(params, id);
    return v.is_string() ? v.get<std::string>() : std::string(def);
  };
  int64_t count = 0;
  for (auto& [key, book] : books_) {
    std::vector<std::string> gone;
    for (const auto& [owner, pos] : part(book, "positions", false).items()) {
      // A position survives only if its strategy is armed, the strategy still has the companion
      // node, and that companion still books under this key.
      const auto [sid, node] = split_owner(owner);
      auto a = arms.find(sid);
      const json* params = nullptr;
      if (a != arms.end())
        for (const auto& [id, p] : a->second.sp.companions)
          if (id == node) params = &p;
      bool abandon = !params || a->second.sp.companion_key != key;
      if (!abandon) {
        // The position must also match the current settings. Turning a companion from long to
        // short, for instance, abandons its long position. The defaults "long" and "auto" stand in
        // for parameters that are not set.
        abandon = _rtext(pos, "side") != std::optional<std::string>(param_text(*params, "side", "long")) ||
                  _rtext(pos, "contractMode") != std::optional<std::string>(param_text(*params, "contract", "auto")) ||
                  pyfmt::upper_ascii(_rtext(pos, "root").value_or("")) != a->second.root;
      }
      if (abandon) gone.push_back(owner);
    }
    for (const auto& o : gone) abandon_into(book, key, o, now, count);
    // Rules of gates that are not armed or no longer book here.
    const std::string& this_key = key;  // a lambda may not capture a structured binding (clang 14)
    auto stale_rule = [&](const std::string& owner) {
      const auto [sid, node] = split_owner(owner);
      auto a = arms.find(sid);
      if (a == arms.end()) return true;
      // The gate must exist and point to this very book: a gate moved from one book to another
      // leaves its old rule behind, and that rule would go on limiting the old book.
      for (const auto& [id, k] : a->second.sp.gates)
        if (id == node && k == this_key) return false;
      return true;
    };
    for (const auto& o : erase_owners(part(book, "policy", false), stale_rule)) {
      fresh_.erase(std::make_pair(key, o));
      _mark(key);
    }
    // Setup keys of companions an armed strategy no longer has; those of strategies
    // that are not armed stay.
    auto stale_keys = [&](const std::string& owner) {
      const auto [sid, node] = split_owner(owner);
      auto a = arms.find(sid);
      if (a == arms.end()) return false;
      for (const auto& [id, p] : a->second.sp.companions)
        if (id == node) return false;
      return true;
    };
    for (size_t n = erase_owners(part(book, "keys", false), stale_keys).size(); n > 0; --n) _mark(key);
  }
  return count;
}

json PaperBooks::set_account(const std::string& key, std::optional<double> usd, int64_t now, const std::string& label) {
  // The size may be set before anything was traded, so _book() creates the book if needed. The
  // returned value is a copy, usable after the lock is gone.
  Hold h(*this);
  json& b = _book(key, now, label);
  // A missing, infinite, NaN, zero or negative amount clears the size to null.
  b["account"] = usd && std::isfinite(*usd) && *usd > 0 ? json(*usd) : json(nullptr);
  _mark(key);
  return b;
}

json PaperBooks::summary(const std::vector<std::string>& keys, int64_t now) const {
  Hold h(*this);
  DayWindow w;
  try {
    // A failure to work out the trading day does not cost the whole summary; it goes on with a
    // default window.
    w = _day_window(now);
  } catch (...) {
    w = DayWindow{};
  }
  json out = json::object();
  for (const auto& k : keys) {
    static const json EMPTY = empty_book();
    auto it = books_.find(k);
    // An unknown key is answered with an empty book and not created, so asking for a summary
    // changes nothing.
    const json& b = it == books_.end() ? EMPTY : it->second;
    std::string label = _rtext(b, "label").value_or("");
    // Falls back to the key without its two-character prefix: "n:swing" is shown as "swing".
    if (label.empty()) label = k.size() > 2 ? k.substr(2) : std::string();
    std::vector<std::pair<std::string, const json*>> ps;
    if (const json& p = cpart(b, "positions"); p.is_object())
      for (const auto& [o, pos] : p.items()) ps.emplace_back(o, &pos);
    // Sorted by owner, so the rows keep their places however the map was filled.
    std::sort(ps.begin(), ps.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    json positions = json::array();
    for (const auto& [o, pos] : ps)
      positions.push_back(json{{"owner", o},
                               {"side", text_or_null(_rtext(*pos, "side"))},
                               {"state", text_or_null(_rtext(*pos, "state"))},
                               {"entry", num_or_null(_rnum(*pos, "entry"))},
                               {"fill", num_or_null(_rnum(*pos, "fill"))},
                               {"stop", num_or_null(_rnum(*pos, "stop"))},
                               {"t1", num_or_null(_rnum(*pos, "t1"))},
                               {"t2", num_or_null(_rnum(*pos, "t2"))},
                               {"size", whole_or_null(_rwhole(*pos, "size"))},
                               {"contract", text_or_null(_rtext(*pos, "contract"))}});
    json today = json::array();
    if (const json& ts = cpart(b, "trades"); ts.is_array())
      for (const auto& t : ts) {
        const auto exit_ts = _rnum(t, "exitTs");
        // Only trades closed since the start of the current session are listed; a trade without a
        // usable exit time is left out.
        if (!exit_ts || *exit_ts < static_cast<double>(w.day0)) continue;
        today.push_back(json{{"owner", text_or_null(_rtext(t, "owner"))},
                             {"time", hhmm_of(*exit_ts)},
                             {"side", text_or_null(_rtext(t, "side"))},
                             {"entry", num_or_null(_rnum(t, "fill"))},
                             {"exit", num_or_null(_rnum(t, "exitAvg"))},
                             {"reason", text_or_null(_rtext(t, "reason"))},
                             {"R", num_or_null(_rnum(t, "R"))}});
      }
    const BookStats s = _book_stats(b, w);
    out[k] = json{{"key", k},
                  {"label", label},
                  {"account", num_or_null(_rnum(b, "account"))},
                  {"positions", std::move(positions)},
                  {"today", std::move(today)},
                  {"trades", s.trades},
                  {"dayPct", s.dayPct},
                  {"weekPct", s.weekPct}};
  }
  return out;
}

json PaperBooks::open_levels(std::string_view root_in, const std::set<std::string>& strategy_ids) const {
  json out = json::array();
  const std::string root = pyfmt::upper_ascii(pyfmt::strip(root_in));
  // Answered before the lock is taken, so requests with nothing to find never wait for the books.
  if (root.empty() || strategy_ids.empty()) return out;
  Hold h(*this);
  for (const auto& [key, book] : books_) {
    const json& ps = cpart(book, "positions");
    if (!ps.is_object()) continue;
    for (const auto& [owner, pos] : ps.items()) {
      const auto [sid, node] = split_owner(owner);
      // Owners without a colon or with an empty node part are passed over, as they name no node to
      // show.
      if (node.empty() || owner.find(':') == std::string::npos || !strategy_ids.count(sid)) continue;
      if (pyfmt::upper_ascii(pyfmt::strip(_rtext(pos, "root").value_or(""))) != root) continue;
      const auto state = _rtext(pos, "state"), side = _rtext(pos, "side");
      if (!state || (*state != "pending" && *state != "open")) continue;
      if (!side || (*side != "long" && *side != "short")) continue;
      // An open position is shown at its actual fill price and time, a pending one at its planned
      // entry and the time it was placed.
      const bool open = *state == "open";
      auto since = _rnum(pos, open ? "fillTs" : "placedTs");
      // Built member by member: the chart windows ask for these every few seconds.
      json row(json::value_t::object);
      // Appending straight to the member vector skips the search for an existing name, so the
      // names added below must all differ.
      auto& m = row.get_ref<json::object_t&>();
      m.reserve(12);
      m.emplace_back("owner", owner);
      m.emplace_back("side", *side);
      m.emplace_back("state", *state);
      m.emplace_back("symbol", text_or_null(_rtext(pos, "symbol")));
      m.emplace_back("contract", text_or_null(_rtext(pos, "contract")));
      m.emplace_back("size", whole_or_null(_rwhole(pos, "size")));
      m.emplace_back("entry", num_or_null(_rnum(pos, open ? "fill" : "entry")));
      m.emplace_back("stop", num_or_null(_rnum(pos, "stop")));
      // A target already hit becomes null, so it no longer shows as a level ahead.
      m.emplace_back("t1", _rflag(pos, "t1Hit").value_or(false) ? json(nullptr) : num_or_null(_rnum(pos, "t1")));
      m.emplace_back("t2", _rflag(pos, "t2Hit").value_or(false) ? json(nullptr) : num_or_null(_rnum(pos, "t2")));
      m.emplace_back("t3", num_or_null(_rnum(pos, "t3")));
      m.emplace_back("since", since && std::fabs(*since) < 9e15 ? json(static_cast<int64_t>(std::trunc(*since)))
                                                                : json(nullptr));
      out.push_back(std::move(row));
    }
  }
  return out;
}

bool PaperBooks::dirty() const {
  Hold h(*this);
  // Soft marks count as well, even if they are not due yet, so this can be true while metas()
  // without force returns no rows.
  return !dirty_.empty() || !soft_.empty() || !dropped_.empty() || index_;
}

json PaperBooks::snapshot() const {
  Hold h(*this);
  json out = json::object();
  for (const auto& [k, b] : books_) out[k] = b;
  return out;
}

// ---------------------------------------------------------------------------
// Module operations

StrategyPaper strategy_paper(const std::string& strategy_id, const json& strategy) {
  // Finds which books a strategy uses. Nodes without a usable id or type are skipped, and a
  // document without a node list yields no companions, no gates and the private book.
  StrategyPaper sp;
  const json& nodes = cpart(strategy, "nodes");
  if (nodes.is_array())
    for (const auto& n : nodes) {
      const auto id = _rtext(n, "id"), type = _rtext(n, "type");
      if (!id || !type) continue;
      const json& params = cpart(n, "params");
      if (*type == "papertrade") {
        sp.companions.emplace_back(*id, params.is_object() ? params : json::object());
      } else if (*type == "riskgate") {
        const json& book = cpart(params, "book");
        // A gate without a book name falls back to the private book of the strategy.
        sp.gates.emplace_back(*id, book_key(strategy_id, book.is_string() ? book.get<std::string>() : std::string()));
      }
    }
  // All companions share one book, that of the first gate in node order: with gates on "Swing" and
  // then "Day" they book under "n:swing".
  sp.companion_key = sp.gates.empty() ? book_key(strategy_id, "") : sp.gates.front().second;
  return sp;
}

std::map<std::string, std::string> companion_links(const json& strategy) {
  // Links name only node ids, so the types are gathered first to tell which ends are companions
  // and alerts.
  std::map<std::string, std::string> types;
  if (const json& nodes = cpart(strategy, "nodes"); nodes.is_array())
    for (const auto& n : nodes)
      if (auto id = _rtext(n, "id"), type = _rtext(n, "type"); id && type) types[*id] = *type;
  std::map<std::string, std::string> out;
  const json& links = cpart(strategy, "links");
  if (!links.is_array()) return out;
  for (const auto& l : links) {
    const json &from = cpart(l, "from"), &to = cpart(l, "to");
    const auto fn = _rtext(from, "node"), fp = _rtext(from, "port"), tn = _rtext(to, "node"), tp = _rtext(to, "port");
    if (!fn || !fp || !tn || !tp) continue;
    auto ft = types.find(*fn), tt = types.find(*tn);
    if (ft == types.end() || tt == types.end() || ft->second != "papertrade" || tt->second != "alert") continue;
    // Only an order or update output wired to the "when" input counts. The map goes from alert to
    // companion, so with several such links the last one in the list wins.
    if ((*fp == "order" || *fp == "update") && *tp == "when") out[*tn] = *fn;
  }
  return out;
}

std::set<std::string> companion_alerts(const json& strategy) {
  std::set<std::string> out;
  for (const auto& [alert, companion] : companion_links(strategy)) out.insert(alert);
  return out;
}

DayWindow _day_window(int64_t now) {
  DayWindow w;
  w.day0 = sessions::session_start_ms(now);
  w.day1 = sessions::session_end_ms(now);
  const sessions::ExchangeTime t = sessions::to_exchange(w.day0);
  // The session is taken to open on the evening before its trading date, hence the extra day: one
  // that opens on a Sunday belongs to Monday.
  const int64_t date = builder_ai::days_from_civil(t.year, t.month, t.day) + 1;  // the trading date
  // Day 0 was a Thursday, so adding 3 makes Monday the zero of the remainder: day 4, a Monday,
  // gives 7 mod 7 = 0 and stays, while day 0 goes back 3 days. floor_mod keeps this right for
  // negative numbers too.
  const int64_t monday = date - pyfmt::floor_mod(date + 3, int64_t{7});          // 1970-01-01 was a Thursday
  auto week_start = [](int64_t day) {
    // Noon local time lies well inside the day, away from clock changes at night, and leads to the
    // session that is running then.
    const int64_t noon = (day * 86400 + 12 * 3600) * 1000;
    return sessions::session_start_ms(sessions::EXCHANGE.local_to_utc_ms(noon));
  };
  w.week0 = week_start(monday);
  // Worked out from the calendar and not as week0 plus 7 times 24 hours, because a week with a
  // clock change is an hour shorter or longer.
  w.week1 = week_start(monday + 7);
  return w;
}

// Counts and percentages follow different times: a trade counts on the day of its fill, its result
// on the day of its exit. One filled yesterday and closed today adds to dayPct but not to today's
// trades.
BookStats _book_stats(const json& book, const DayWindow& w) {
  BookStats s;
  double day = 0, week = 0;
  const double d0 = static_cast<double>(w.day0), w0 = static_cast<double>(w.week0), w1 = static_cast<double>(w.week1);
  if (const json& ts = cpart(book, "trades"); ts.is_array())
    for (const auto& t : ts) {
      static constexpr std::array<std::string_view, 4> KEYS{"fillTs", "reason", "pct", "exitTs"};
      const auto m = _rmembers(t, KEYS);
      if (auto f = _rnum(m[0]); f && *f >= d0) ++s.trades;
      // Placed after the count: an abandoned trade was filled and uses up one of the day's trades,
      // but has no result to add.
      if (const std::string* r = _rtext_ref(m[1]); r && std::string_view(*r) == "abandoned") continue;
      const auto pct = _rnum(m[2]), exit_ts = _rnum(m[3]);
      if (!pct || !exit_ts) continue;
      if (*exit_ts >= d0) day += *pct;
      if (*exit_ts >= w0 && *exit_ts < w1) week += *pct;
    }
  // Open positions are not in the journal yet, so those filled today are added here. Pending
  // orders do not count.
  if (const json& ps = cpart(book, "positions"); ps.is_object())
    for (const auto& [o, p] : ps.items())
      if (_rtext(p, "state") == std::optional<std::string>("open"))
        if (auto f = _rnum(p, "fillTs"); f && *f >= d0) ++s.trades;
  // Rounding removes the tiny residues that adding binary fractions leaves behind.
  s.dayPct = pyfmt::round_to(day, 6);
  s.weekPct = pyfmt::round_to(week, 6);
  return s;
}

bool _abandon(json& book, const std::string& owner, int64_t now) {
  json& ps = part(book, "positions", false);
  auto it = ps.find(owner);
  if (it == ps.end()) return false;
  // Moved out before the erase, since the iterator and the stored value are gone afterwards and
  // _record still needs the position.
  const json pos = std::move(*it);
  ps.erase(owner);
  // A pending order was never filled, so it vanishes without a journal entry. An open position is
  // recorded without a result, which leaves its exit price, R, pct and usd null.
  if (_rtext(pos, "state") == std::optional<std::string>("open")) _record(book, owner, pos, now, "abandoned", std::nullopt);
  return true;
}

json _record(json& book, const std::string& owner, const json& pos, int64_t now, std::string_view reason,
             const std::optional<PaperResult>& result) {
  json rec = json{{"owner", owner},
                  {"side", text_or_null(_rtext(pos, "side"))},
                  {"root", text_or_null(_rtext(pos, "root"))},
                  {"fillTs", whole_or_null(_rwhole(pos, "fillTs"))},
                  {"fill", num_or_null(_rnum(pos, "fill"))},
                  {"stop0", num_or_null(_rnum(pos, "stop0"))},
                  {"size", whole_or_null(_rwhole(pos, "size"))},
                  {"contract", text_or_null(_rtext(pos, "contract"))},
                  {"key", num_or_null(_rnum(pos, "key"))},
                  {"riskPct", num_or_null(_rnum(pos, "riskPct"))},
                  {"half", _rflag(pos, "half").value_or(false)},
                  {"exitTs", now},
                  {"exitAvg", result ? json(result->exit) : json(nullptr)},
                  {"reason", std::string(reason)},
                  {"R", result ? json(result->R) : json(nullptr)},
                  {"pct", result ? num_or_null(result->pct) : json(nullptr)},
                  {"usd", result ? num_or_null(result->usd) : json(nullptr)},
                  {"tl", result ? json(result->tl) : json(nullptr)}};
  // This reference must not be used after the "keys" part is touched below, as creating that
  // member can move the others.
  json& trades = part(book, "trades", true);
  trades.push_back(rec);
  const int64_t cut = now - PAPER_KEEP_MS;
  auto exit_of = [](const json& t) { return _rnum(t, "exitTs").value_or(0); };
  // Looking at the front entry is enough, because trades are appended as they close and the oldest
  // stands first. The list is rebuilt only when it is too long or its oldest trade has expired.
  if (trades.size() > PAPER_TRADES_KEPT || exit_of(trades.front()) < static_cast<double>(cut)) {
    json kept = json::array();
    for (const auto& t : trades)
      if (exit_of(t) >= static_cast<double>(cut)) kept.push_back(t);
    keep_last(kept, PAPER_TRADES_KEPT);
    trades = std::move(kept);
  }
  // The setup is remembered separately from the journal, so it stays known after its trade has
  // been trimmed away. A position without a numeric key adds nothing.
  if (auto key = _rnum(pos, "key")) push_key(part(part(book, "keys", false), owner.c_str(), true), json(*key));
  return rec;
}

// Lays one strategy's entries from the old book over the fresh one. Positions and rules of the
// same owner are overwritten by the old ones; keys and trades are merged without duplicates.
void _carry_own(const json& old_book, json& fresh, const std::function<bool(const std::string&)>& own) {
  if (const json& ps = cpart(old_book, "positions"); ps.is_object())
    for (const auto& [o, p] : ps.items())
      if (own(o)) part(fresh, "positions", false)[o] = p;
  if (const json& pol = cpart(old_book, "policy"); pol.is_object())
    for (const auto& [o, p] : pol.items())
      if (own(o)) part(fresh, "policy", false)[o] = p;
  if (const json& ks = cpart(old_book, "keys"); ks.is_object())
    for (const auto& [o, old_list] : ks.items()) {
      if (!own(o) || !old_list.is_array()) continue;
      json& list = part(part(fresh, "keys", false), o.c_str(), true);
      // push_key skips keys already present and holds the list to its limit while merging.
      for (const auto& k : old_list) push_key(list, k);
    }
  const json& old_trades = cpart(old_book, "trades");
  if (!old_trades.is_array()) return;
  json& trades = part(fresh, "trades", true);
  // Trades carry no id, so owner, fill time and exit time together tell whether both books hold
  // the same one.
  auto same_trade = [](const json& a, const json& b) {
    return _rtext(a, "owner") == _rtext(b, "owner") && _rnum(a, "fillTs") == _rnum(b, "fillTs") &&
           _rnum(a, "exitTs") == _rnum(b, "exitTs");
  };
  for (const auto& t : old_trades) {
    if (!own(_rtext(t, "owner").value_or(""))) continue;
    bool have = false;
    for (const auto& f : trades)
      if (same_trade(f, t)) have = true;
    if (!have) trades.push_back(t);
  }
  std::vector<json> all(trades.begin(), trades.end());
  // Carried trades were appended behind newer ones, so the order by exit time is restored: both
  // the cut below and the front check in _record expect the oldest first. The sort is stable, so
  // trades closed at the same moment keep their order.
  std::stable_sort(all.begin(), all.end(), [](const json& a, const json& b) {
    return _rnum(a, "exitTs").value_or(0) < _rnum(b, "exitTs").value_or(0);
  });
  if (all.size() > PAPER_TRADES_KEPT) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(PAPER_TRADES_KEPT));
  trades = json(all);
}

}  // namespace qzv::builder_flow
