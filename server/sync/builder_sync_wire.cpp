// The records that cross the wire to the account hub as far as the station builds
// or reads them: heads, the cursor, push entries cut into bundles by their exact
// encoded size, pulls by gid, the end of "uncertain" and the form of hub ids.
#include <unordered_set>

#include "builder/engine/builder.hpp"
#include "core/sync_wire.hpp"
#include "platform/crypto.hpp"
#include "sync/builder_sync.hpp"

namespace qzv::builder_sync {

namespace {

// Turns loosely typed JSON from the hub into typed records and builds the JSON that goes back. The
// readers replace a missing or wrongly typed field by a default, whereas the builders of outgoing
// values throw std::invalid_argument. Entries made by push_item are grouped by push_bundles, and
// pull_by_gids drives the caller's fetch function chunk by chunk. Nothing is remembered between
// calls, so cursor, rows and used ids stay with the caller.
std::string text_or_empty(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Zero, null and empty text or containers count as false; any other text is true, even "false" or
// "0".
bool truth(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean: return v.get<bool>();
    case json::value_t::number_integer: return v.get<int64_t>() != 0;
    case json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case json::value_t::number_float: return v.get<double>() != 0.0;
    case json::value_t::string:
    case json::value_t::array:
    case json::value_t::object: return !v.empty();
    default: return false;
  }
}

// Gives a reference, not a copy: either into obj, which must outlive it, or to one shared null, so
// callers can test the result without a presence check.
const json& field(const json& obj, std::string_view key) {
  static const json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// Whole floats such as 20.0 are refused too, because the stored JSON type decides and not the
// value.
bool is_int(const json& v) { return (v.is_number_integer() || v.is_number_unsigned()) && !v.is_boolean(); }

}  // namespace

Head Head::from_hub(const json& item, std::string twin, bool readable) {
  // text_or_empty looks keys up without a type check, so a non-object is swapped for an empty
  // object and each field read from it takes its default.
  const json obj = item.is_object() ? item : json::object();
  Head h;
  h.gid = text_or_empty(obj, "gid");
  h.rev = int_of(field(obj, "rev"), 0);
  h.tag = text_or_empty(obj, "tag");
  h.hist = pairs(field(obj, "hist"));
  h.hash = text_or_empty(obj, "hash");
  h.deleted = truth(field(obj, "deleted"));
  h.twin = std::move(twin);
  h.readable = readable;
  return h;
}

// The hash comes from the caller because it describes the body that was sent; deleted and readable
// keep the defaults of Head.
Head Head::from_push(const json& result, std::string sent_hash, std::string twin) {
  Head h;
  h.gid = text_or_empty(result.is_object() ? result : json::object(), "gid");
  h.rev = int_of(field(result, "rev"), 0);
  h.tag = result.is_object() ? text_or_empty(result, "tag") : std::string();
  h.hist = pairs(field(result, "hist"));
  h.hash = std::move(sent_hash);
  h.twin = std::move(twin);
  return h;
}

// A row keeps no history here, so hist stays empty; a row without a gid gives an empty one.
Head Head::from_base(const Row& row) {
  Head h;
  h.gid = row.gid.value_or("");
  h.rev = row.rev;
  h.tag = row.tag;
  h.hash = row.hash;
  h.twin = row.twin;
  return h;
}

int64_t next_cursor(const json& answer, int64_t cursor) {
  cursor = std::max<int64_t>(cursor, 0);
  if (!answer.is_object()) return cursor;
  const json* value = nullptr;
  // On a cut page the answer's own seq may lie past items not delivered yet. With items at 30 and
  // 40 and seq 99 the cursor becomes 40; taking 99 would skip the rest.
  if (truth(field(answer, "more"))) {
    const json& items = field(answer, "items");
    if (!items.is_array() || items.empty()) return cursor;
    value = &field(items.back(), "seq");
  } else {
    value = &field(answer, "seq");
  }
  if (!is_int(*value)) return cursor;
  if (value->is_number_unsigned()) {
    const uint64_t u = value->get<uint64_t>();
    // A value above INT64_MAX would turn negative in the cast, so the old cursor stays.
    return u > static_cast<uint64_t>(INT64_MAX) ? cursor : static_cast<int64_t>(u);
  }
  const int64_t seq = value->get<int64_t>();
  // There is no comparison with the old cursor: from 10, a seq of 5 gives 5.
  return seq < 0 ? cursor : seq;
}

json wire_base(const json& value) {
  if (value.is_null()) return nullptr;
  json rev, tag;
  if (value.is_array() && value.size() == 2) {
    rev = value[0];
    tag = value[1];
  } else if (value.is_object() && value.contains("rev") && value.contains("tag")) {
    rev = value["rev"];
    tag = value["tag"];
  } else {
    throw std::invalid_argument("a base is a (rev, tag) pair");
  }
  // is_number_integer also holds for unsigned values, so a rev of 0 is caught by the same test as
  // a negative one.
  if (!is_int(rev) || (rev.is_number_integer() && rev.get<int64_t>() < 1) || !tag.is_string() ||
      tag.get_ref<const std::string&>().empty())
    throw std::invalid_argument("a base needs a rev of at least 1 and a tag");
  json out = json::object();
  out["rev"] = rev;
  out["tag"] = tag;
  return out;
}

json wire_base(const Pair& pair) { return wire_base(json::array({pair.first, pair.second})); }

json wire_base(const std::optional<Pair>& pair) {
  if (!pair) return nullptr;
  return wire_base(*pair);
}

json push_item(std::string_view gid, std::string_view op, const json& base, const std::optional<std::string>& text) {
  if (!gid_ok(gid)) throw std::invalid_argument("not a hub id");
  if (op != "put" && op != "delete") throw std::invalid_argument("op is put or delete");
  json item = json::object();
  item["gid"] = std::string(gid);
  item["base"] = wire_base(base);
  item["op"] = std::string(op);
  if (op == "put") {
    if (!text) throw std::invalid_argument("a put needs the canonical body text");
    // The hash is taken over the very text that goes into body, so the two must not be changed
    // separately.
    item["hash"] = text_hash(*text);
    item["body"] = *text;
  } else if (text) {
    throw std::invalid_argument("a delete carries no body");
  }
  return item;
}

Bundles push_bundles(const std::vector<json>& entries, const json& envelope, size_t max_items, size_t max_bytes) {
  if (max_items < 1 || max_items > PUSH_ITEMS_MAX) throw std::invalid_argument("max_items lies in 1 to 20");
  if (max_bytes < 1) throw std::invalid_argument("max_bytes must be at least 1");
  if (!envelope.is_object()) throw std::invalid_argument("the envelope must be an object");
  json frame_value = envelope;
  // An empty array is measured along with the envelope, so the brackets are already paid for;
  // items already in the envelope are replaced.
  frame_value["items"] = json::array();
  const size_t frame = sync_wire::wire_bytes(frame_value).size();
  Bundles out;
  std::vector<json> current;
  size_t size = frame;
  for (const auto& entry : entries) {
    const size_t own = sync_wire::wire_bytes(entry).size();
    // An entry that cannot fit even alone is set aside without closing the current bundle, so its
    // neighbours can still travel together.
    if (frame + own > max_bytes) {
      out.too_big.push_back(entry);
      continue;
    }
    // The 1 is the comma between entries. With a frame of 90, a limit of 200 and entries of 50,
    // two give 90 + 50 + 1 + 50 = 191; a third would need 242 and opens a new bundle.
    if (!current.empty() && (current.size() >= max_items || size + 1 + own > max_bytes)) {
      out.bundles.push_back(std::move(current));
      // A moved-from vector has no guaranteed content, so it is emptied before reuse.
      current.clear();
      size = frame;
    }
    // Must run before the push_back, since an empty bundle means no comma is due.
    size += own + (current.empty() ? 0 : 1);
    current.push_back(entry);
  }
  if (!current.empty()) out.bundles.push_back(std::move(current));
  return out;
}

std::vector<json> pull_by_gids(const PullFetch& fetch, const json& gids, size_t per_request) {
  if (per_request < 1 || per_request > PULL_GIDS_MAX) throw std::invalid_argument("per_request lies in 1 to 50");
  std::vector<std::string> wanted;
  std::unordered_set<std::string> seen;
  if (gids.is_array())
    for (const auto& g : gids)
      if (g.is_string() && seen.insert(g.get<std::string>()).second) wanted.push_back(g.get<std::string>());
  std::vector<json> items;
  std::unordered_set<std::string> taken;
  for (size_t start = 0; start < wanted.size(); start += per_request) {
    std::vector<std::string> ask(wanted.begin() + static_cast<std::ptrdiff_t>(start),
                                 wanted.begin() + static_cast<std::ptrdiff_t>(std::min(wanted.size(), start + per_request)));
    while (!ask.empty()) {
      const json answer = fetch(ask);
      const json& got = field(answer, "items");
      if (!got.is_array()) throw BrokenAnswer("a pull answer without items");
      const std::unordered_set<std::string> asked(ask.begin(), ask.end());
      size_t fresh = 0;
      for (const auto& item : got) {
        const json& g = field(item, "gid");
        if (!g.is_string()) continue;
        const std::string& gid = g.get_ref<const std::string&>();
        // Items nobody asked for and repeats are dropped and do not count as progress.
        if (!asked.count(gid) || taken.count(gid)) continue;
        taken.insert(gid);
        items.push_back(item);
        ++fresh;
      }
      // Without the fresh test, an answer that says more but brings nothing would be asked for
      // again forever. Gids the hub left out are simply absent from the result.
      if (!truth(field(answer, "more")) || fresh == 0) break;
      std::vector<std::string> rest;
      for (const auto& gid : ask)
        if (!taken.count(gid)) rest.push_back(gid);
      ask = std::move(rest);
    }
  }
  return items;
}

std::optional<Row> confirm(const Row* row, const Head* head, std::string_view epoch) {
  if (!row) return std::nullopt;
  Row out = *row;
  // Rev and tag must both match; a head with the same rev but another tag proves nothing about
  // this row.
  if (!head || !row->has_base() || head->pair() != Pair{row->rev, row->tag}) return out;
  // An empty epoch means none was given, so the row keeps its own.
  const std::string next_epoch = epoch.empty() ? row->epoch : std::string(epoch);
  if (!row->uncertain && row->epoch == next_epoch) return out;
  out.uncertain = false;
  out.epoch = next_epoch;
  return out;
}

bool gid_ok(std::string_view text) { return builder::SID_RE(text); }

bool gid_ok(const json& value) { return value.is_string() && gid_ok(std::string_view(value.get_ref<const std::string&>())); }

std::string fresh_gid(const std::set<std::string>& used) {
  // The result is not added to used; a caller drawing several ids must insert each one itself.
  for (;;) {
    std::string gid = "s_" + crypto::hex(crypto::random_bytes(5));
    if (!used.count(gid)) return gid;
  }
}

std::optional<std::string> import_sid(std::string_view gid, const std::set<std::string>& used) {
  if (!gid_ok(gid) || used.count(std::string(gid))) return std::nullopt;
  return std::string(gid);
}

}  // namespace qzv::builder_sync
