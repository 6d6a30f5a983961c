// The trading vocabulary: records and their JSON forms, request readers, the
// market-side tests and the price display of refusals.
#include "trading/trading.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/json_writer.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::trading {

namespace {

// An absent value becomes an explicit null, so a member such as stopPrice is still present in the
// form of an order that has none.
json opt(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// A number written as text, as a person or a page would send it: blanks around,
// an optional sign, decimals or an exponent, and the words nan and inf(inity).
std::optional<double> number_of_text(std::string_view raw) {
  std::string s = pyfmt::strip(raw);
  // Blank text holds no number, and the check must come first because front() on an empty view is
  // undefined.
  if (s.empty()) return std::nullopt;
  std::string_view v = s;
  bool neg = false;
  if (v.front() == '+' || v.front() == '-') {
    neg = v.front() == '-';
    v.remove_prefix(1);
    // from_chars reads a minus sign by itself, so without this test "+-5" would pass as -5 and
    // "--5" as 5.
    if (v.empty() || v.front() == '+' || v.front() == '-') return std::nullopt;
  }
  double out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, std::chars_format::general);
  // The whole text must be used up: "12abc" stops early and is refused. A number too large for a
  // double, such as "1e999", comes back as an error code and is refused too, not turned into
  // infinity.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return neg ? -out : out;
}

// A request value as a number: JSON numbers and texts holding one; booleans and
// everything else are none.
std::optional<double> number_of(const json& value) {
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return number_of_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::string with_label(std::string_view label, std::string_view tail) {
  std::string s(label);
  s += tail;
  return s;
}

// Maps NaN, infinities and negative values to 0, so callers need one test, v > 0, to tell whether
// a price is known.
double positive_or_zero(double v) { return std::isfinite(v) && v > 0 ? v : 0.0; }

}  // namespace

// ---- records ----------------------------------------------------------------------------

json Order::payload() const {
  json j = json::object();
  j["id"] = id;
  j["account"] = account;
  j["symbol"] = symbol;
  j["side"] = side;
  j["type"] = type;
  j["origin"] = origin.empty() ? type : origin;
  j["qty"] = qty;
  j["price"] = opt(price);
  j["stopPrice"] = opt(stop_price);
  j["status"] = status;
  j["created"] = created;
  j["updated"] = updated;
  j["fillPrice"] = opt(fill_price);
  j["oco"] = oco;
  j["parent"] = parent;
  j["stopLoss"] = opt(stop_loss);
  j["takeProfit"] = opt(take_profit);
  j["trailTicks"] = trail_ticks;
  j["beTriggerTicks"] = be_trigger_ticks;
  j["beOffsetTicks"] = be_offset_ticks;
  j["reduceOnly"] = reduce_only;
  j["reason"] = reason;
  return j;
}

namespace {

// payload_fields() returns a tuple of references into the order. Stripping them gives a tuple of
// owned values; a snapshot that kept the references would compare the order with itself and never
// see a change.
template <class>
struct ValuesOf;
template <class... T>
struct ValuesOf<std::tuple<T...>> {
  using type = std::tuple<std::remove_cvref_t<T>...>;
};

// Plain equality for texts, integers and flags. Optional prices go to the overload below, because
// a non-template function wins over a template when both match equally well.
template <class T>
bool same(const T& a, const T& b) {
  return a == b;
}
// Bit for bit: -0.0 and 0.0 are written apart, and a NaN is never the same.
bool same(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Since a NaN never matches, an order holding one has its text written anew on each call, which
  // costs time but cannot give stale text.
  return !a || (!std::isnan(*a) && std::bit_cast<uint64_t>(*a) == std::bit_cast<uint64_t>(*b));
}
// Compares the tuples position by position and stops at the first difference. Both must list their
// fields in the same order, which holds because both come from payload_fields().
template <class A, class B, size_t... I>
bool all_same(const A& a, const B& b, std::index_sequence<I...>) {
  return (same(std::get<I>(a), std::get<I>(b)) && ...);
}

}  // namespace

// The cached text with the field values it was written from. A member added to the written form
// must also be added to payload_fields(), or a change to it alone would go on answering the old
// text.
struct Order::Written {
  using Fields = ValuesOf<decltype(std::declval<const Order&>().payload_fields())>::type;
  Fields fields;
  std::string text;
};

void Order::write_payload(json_out::CompactWriter& w) const {
  const auto now = payload_fields();
  if (!written_ || !all_same(written_->fields, now, std::make_index_sequence<std::tuple_size_v<Written::Fields>>{})) {
    // A new record is built instead of editing the old one: copies of an Order share the pointer,
    // and each must keep the text that fits its own fields.
    auto fresh = std::make_shared<Written>(Written{Written::Fields(now), {}});
    fresh->text.reserve(512);
    json_out::CompactWriter own(fresh->text);
    write_payload_text(own);
    // Stored only once the text is complete, so an exception during writing leaves the earlier
    // record and its fields in place.
    written_ = std::move(fresh);
  }
  w.raw(written_->text);
}

// Writes the members by hand in the sequence payload() adds them. A change to a name, the sequence
// or a fallback has to be made in both, since callers rely on equal bytes.
void Order::write_payload_text(json_out::CompactWriter& w) const {
  w.begin_object();
  w.key("id");
  w.str(id);
  w.key("account");
  w.str(account);
  w.key("symbol");
  w.str(symbol);
  w.key("side");
  w.str(side);
  w.key("type");
  w.str(type);
  w.key("origin");
  // The same fallback as in payload(). Both type and origin are among the compared fields, so a
  // change to either renews the cached text.
  w.str(origin.empty() ? type : origin);
  w.key("qty");
  w.integer(qty);
  w.key("price");
  w.optional_number(price);
  w.key("stopPrice");
  w.optional_number(stop_price);
  w.key("status");
  w.str(status);
  w.key("created");
  w.integer(created);
  w.key("updated");
  w.integer(updated);
  w.key("fillPrice");
  w.optional_number(fill_price);
  w.key("oco");
  w.str(oco);
  w.key("parent");
  w.str(parent);
  w.key("stopLoss");
  w.optional_number(stop_loss);
  w.key("takeProfit");
  w.optional_number(take_profit);
  w.key("trailTicks");
  w.integer(trail_ticks);
  w.key("beTriggerTicks");
  w.integer(be_trigger_ticks);
  w.key("beOffsetTicks");
  w.integer(be_offset_ticks);
  w.key("reduceOnly");
  w.boolean(reduce_only);
  w.key("reason");
  w.str(reason);
  w.end_object();
}

// A shorter form without status, times, fill price or reason; a reader can't tell from it whether
// the order still works.
json Order::compact() const {
  json j = json::object();
  j["id"] = id;
  j["symbol"] = symbol;
  j["side"] = side;
  j["type"] = type;
  j["qty"] = qty;
  j["price"] = opt(price);
  j["stopPrice"] = opt(stop_price);
  j["oco"] = oco;
  j["parent"] = parent;
  j["reduceOnly"] = reduce_only;
  return j;
}

json Fill::payload() const {
  json j = json::object();
  j["id"] = id;
  j["orderId"] = order_id;
  j["account"] = account;
  j["symbol"] = symbol;
  j["side"] = side;
  j["qty"] = qty;
  j["price"] = price;
  j["ts"] = ts;
  j["commission"] = commission;
  j["realized"] = realized;
  j["position"] = position;
  j["avgPrice"] = avg_price;
  j["kind"] = kind;
  return j;
}

void Fill::write_payload(json_out::CompactWriter& w) const {
  w.begin_object();
  w.key("id");
  w.integer(id);
  w.key("orderId");
  w.str(order_id);
  w.key("account");
  w.str(account);
  w.key("symbol");
  w.str(symbol);
  w.key("side");
  w.str(side);
  w.key("qty");
  w.integer(qty);
  w.key("price");
  w.number(price);
  w.key("ts");
  w.integer(ts);
  w.key("commission");
  w.number(commission);
  w.key("realized");
  w.number(realized);
  w.key("position");
  w.integer(position);
  w.key("avgPrice");
  w.number(avg_price);
  w.key("kind");
  w.str(kind);
  w.end_object();
}

// The fill's id goes out as "seq". The account is left out, so filtering by account has to happen
// on the Fill itself, before this form is made.
json Fill::event() const {
  json j = json::object();
  j["seq"] = id;
  j["kind"] = kind;
  j["symbol"] = symbol;
  j["side"] = side;
  j["qty"] = qty;
  j["price"] = price;
  j["ts"] = ts;
  j["position"] = position;
  return j;
}

// mark, open_pnl and ticks depend on the current quote, which a Position does not hold, so the
// caller works them out and passes them in.
json Position::payload(double mark, double open_pnl, double ticks) const {
  json j = json::object();
  j["symbol"] = symbol;
  j["qty"] = qty;
  j["avgPrice"] = avg_price;
  j["mark"] = mark;
  j["openPnl"] = open_pnl;
  j["ticks"] = ticks;
  j["realized"] = realized;
  j["trailTicks"] = trail_ticks;
  j["beTriggerTicks"] = be_trigger_ticks;
  j["beOffsetTicks"] = be_offset_ticks;
  return j;
}

void Position::write_payload(json_out::CompactWriter& w, double mark, double open_pnl, double ticks) const {
  w.begin_object();
  w.key("symbol");
  w.str(symbol);
  w.key("qty");
  w.integer(qty);
  w.key("avgPrice");
  w.number(avg_price);
  w.key("mark");
  w.number(mark);
  w.key("openPnl");
  w.number(open_pnl);
  w.key("ticks");
  w.number(ticks);
  w.key("realized");
  w.number(realized);
  w.key("trailTicks");
  w.integer(trail_ticks);
  w.key("beTriggerTicks");
  w.integer(be_trigger_ticks);
  w.key("beOffsetTicks");
  w.integer(be_offset_ticks);
  w.end_object();
}

// The result is a snapshot that shares ownership: the orders stay alive if the account's list
// changes meanwhile, but one may stop working while a caller walks the list.
std::vector<std::shared_ptr<Order>> Account::working(std::string_view symbol) const {
  std::vector<std::shared_ptr<Order>> out;
  out.reserve(orders.size());
  for (const auto& o : orders)
    if (o->working() && (symbol.empty() || o->symbol == symbol)) out.push_back(o);
  // Creation order already holds for equal times; sort by time, keeping it
  // (the pump asks for every print, and the list is nearly always in order).
  auto by_created = [](const auto& a, const auto& b) { return a->created < b->created; };
  if (!std::is_sorted(out.begin(), out.end(), by_created)) std::stable_sort(out.begin(), out.end(), by_created);
  return out;
}

// An entry whose quantity is 0 answers null, just as a missing one does. Use find_position() to
// reach the realised profit and settings a flat entry still holds.
const Position* Account::position(std::string_view symbol) const {
  for (const auto& p : positions)
    if (p.symbol == symbol) return p.qty != 0 ? &p : nullptr;
  return nullptr;
}

Position* Account::find_position(std::string_view symbol) {
  for (auto& p : positions)
    if (p.symbol == symbol) return &p;
  return nullptr;
}

// Appending may move the whole vector, so a reference or pointer to a position must not be kept
// across a call that can add another symbol.
Position& Account::position_for(const std::string& symbol) {
  if (Position* p = find_position(symbol)) return *p;
  Position p;
  p.symbol = symbol;
  positions.push_back(std::move(p));
  return positions.back();
}

// ---- stateless helpers --------------------------------------------------------------------

int64_t now_ms() {
  using namespace std::chrono;
  // Wall-clock milliseconds since the Unix epoch; they can step backwards when the system time is
  // adjusted.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Takes the first word in upper case: " es 12-25" is stripped to "es 12-25", the scan stops at
// index 2 and the result is "ES". A symbol without inner blanks is kept whole.
std::string root_of(std::string_view symbol) {
  std::string s = pyfmt::strip(symbol);
  size_t end = 0;
  while (end < s.size() && s[end] != ' ' && s[end] != '\t' && s[end] != '\n' && s[end] != '\r') ++end;
  return pyfmt::upper_ascii(std::string_view(s).substr(0, end));
}

// Answers null for a blank symbol without a lookup, so callers must be ready for a missing spec,
// as fmt() is.
const config::InstrumentSpec* spec_for(std::string_view symbol) {
  std::string root = root_of(symbol);
  if (root.empty()) return nullptr;
  return config::find_instrument(root);
}

std::optional<double> market_ref(std::string_view side, double bid, double ask, double last) {
  bid = positive_or_zero(bid);
  ask = positive_or_zero(ask);
  last = positive_or_zero(last);
  const bool buy = side == BUY;
  // With bid 0, ask 100.25 and last 100, a sell skips the unknown bid and gets 100, while a buy
  // gets 100.25. Any side other than "buy" is treated as a sell.
  for (double v : {buy ? ask : bid, last, buy ? bid : ask})
    if (v > 0) return v;
  return std::nullopt;
}

bool through_market(std::string_view side, std::string_view kind, std::optional<double> level,
                    std::optional<double> reference) {
  // Without a level or a known market nothing can be judged, and the answer is false; it does not
  // prove that the level is clear of the market.
  if (!level || !reference) return false;
  const bool buy = side == BUY;
  // Stops and limits face opposite ways. Against a reference of 100, a buy stop at 99.75 is
  // already through, while a buy limit at 99.75 still waits below. A level equal to the reference
  // counts as through for both.
  if (kind == "stop") return buy ? *level <= *reference : *level >= *reference;
  if (kind == "limit") return buy ? *level >= *reference : *level <= *reference;
  // Other kinds, "stoplimit" included, are never through; the caller has to name the leg it asks
  // about.
  return false;
}

std::string stop_side_error(std::string_view side, double trigger, double market,
                            const config::InstrumentSpec* spec) {
  if (side == BUY) {
    // Equality is refused, in line with through_market(): a stop exactly at the market would
    // already be triggered.
    if (trigger > market) return "";
    return "A buy stop must sit above the market (currently " + fmt(spec, market) + ").";
  }
  if (trigger < market) return "";
  return "A sell stop must sit below the market (currently " + fmt(spec, market) + ").";
}

Read<int64_t> as_qty(const json& value) {
  static const std::string bad = "Quantity must be a positive whole number.";
  auto v = number_of(value);
  // Null and empty text end here as well, so a quantity is required, unlike ticks and prices.
  // "2.0" and "1e2" pass as 2 and 100, while 2.5 fails the floor test. Infinity needs its own test
  // because its floor equals itself.
  if (!v || !std::isfinite(*v) || *v <= 0 || std::floor(*v) != *v) return {std::nullopt, bad};
  // Quantities beyond any limit stay beyond it; they need not keep their digits.
  if (*v > 9.0e18) return {INT64_MAX, ""};
  // The cast is exact: the value is whole and at most 9.0e18, below the int64_t limit of about
  // 9.22e18.
  return {static_cast<int64_t>(*v), ""};
}

// Null and "" mean not given: no value and no error, so callers check ok() first and then value.
// Text of blanks only is not empty and is refused. 0 is a real value, distinct from not given.
Read<int64_t> as_ticks(const json& value, std::string_view label) {
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
    return {std::nullopt, ""};
  auto v = number_of(value);
  if (!v || !std::isfinite(*v) || std::floor(*v) != *v)
    return {std::nullopt, with_label(label, " must be a whole number of ticks.")};
  if (*v < 0) return {std::nullopt, with_label(label, " cannot be negative.")};
  // The cap keeps the value far inside int64_t before the cast.
  if (*v > 1.0e9) return {std::nullopt, with_label(label, " must be a whole number of ticks.")};
  return {static_cast<int64_t>(*v), ""};
}

// The order of the tests picks the sentence: "abc" is not a number, "-inf" is not finite, and "-1"
// is not above 0. Null and "" pass as not given.
Read<double> as_price(const json& value, std::string_view label) {
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
    return {std::nullopt, ""};
  auto v = number_of(value);
  if (!v) return {std::nullopt, with_label(label, " must be a number.")};
  if (!std::isfinite(*v)) return {std::nullopt, with_label(label, " must be a finite number.")};
  if (*v <= 0) return {std::nullopt, with_label(label, " must be above 0.")};
  return {*v, ""};
}

bool price_on_scale(double price, double tick) {
  // A tick of 0, a negative one or NaN fails the comparison and gets the fallback, so the division
  // below never has a zero divisor.
  const double step = tick > 0 ? tick : FALLBACK_TICK;
  const double ticks = pyfmt::round_half_even(price / step);
  // A huge price can overflow in the division: 1e308 / 0.25 is infinite and fails the finite test.
  // With a tick of 0.25 the highest accepted price is about 2.25e15.
  return std::isfinite(ticks) && std::fabs(ticks) <= MAX_PRICE_TICKS;
}

Read<double> as_price(const json& value, std::string_view label, double tick) {
  Read<double> r = as_price(value, label);
  // Only a value that was read is tested; a price not given, or one already refused, passes
  // through with its own result.
  if (r.value && !price_on_scale(*r.value, tick)) return {std::nullopt, with_label(label, " must be a finite number.")};
  return r;
}

std::string fill_kind(const Order& order, int64_t before, int64_t after) {
  const int64_t signed_qty = order.side == BUY ? order.qty : -order.qty;
  // A fill on the same side as the open position enlarges it, so it counts as an entry.
  const bool add = before != 0 && ((signed_qty > 0) == (before > 0));
  // A change of sign means the fill closed the old position and opened a new one: from 2 to -1 is
  // reported as an entry, not as a close.
  const bool reversed = before != 0 && after != 0 && ((before > 0) != (after > 0));
  if (before == 0 || add || reversed) return std::string(KIND_ENTRY);
  // A stop origin outranks the current type, so an order with origin "stop" and type "market" that
  // sells 2 to flat still counts as a stop. Any other origin is ignored: origin "limit" with type
  // "market" ends as a close.
  const std::string& word = (order.origin == "stop" || order.origin == "stoplimit") ? order.origin : order.type;
  if (word == "stop" || word == "stoplimit") return std::string(KIND_STOP);
  if (word == "limit") return std::string(KIND_TARGET);
  return std::string(KIND_CLOSE);
}

bool beyond(bool is_long, double price, double reference, double tick) {
  // The margin scales with the tick: at 0.25 it is 0.00000025, so float noise around the reference
  // does not count as a move in favour.
  const double eps = TICK_EPS * tick;
  return is_long ? price > reference + eps : price < reference - eps;
}

std::string fmt(const config::InstrumentSpec* spec, double price) {
  // Without a spec two decimals are used, so 4512.5 reads "4512,50".
  const int decimals = spec ? spec->price_decimals : 2;
  char buf[64];
  // snprintf never writes past the buffer and always ends the text, so an extremely long number is
  // cut short.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, price);
  std::string s = buf;
  for (char& c : s)
    if (c == '.') c = ',';
  return s;
}

json refusal(std::string sentence) {
  json j = json::object();
  j["ok"] = false;
  j["error"] = std::move(sentence);
  return j;
}

std::string text_of(const json& value) {
  if (value.is_null()) return "";
  // Texts are taken before the JSON fallback, which would put quotes around them.
  if (value.is_string()) return value.get<std::string>();
  // Booleans read as Python's words, not as the JSON literals true and false.
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_float()) return pyfmt::float_repr(value.get<double>());
  // Integers, arrays and objects end up here as compact JSON.
  return json_out::compact(value);
}

}  // namespace qzv::trading
