// The body of a strategy, its canonical text, the two hashes and the examination.
// The account hub checks the canonical text byte for byte, so the writer here is
// the one definition of it: an explicit stack instead of recursion (a body from
// outside may nest as deep as it likes), strict UTF-8, sorted keys.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "builder/engine/builder.hpp"
#include "platform/crypto.hpp"
#include "platform/pyfmt.hpp"
#include "platform/pyfmt_write.hpp"
#include "sync/builder_sync.hpp"

namespace qzv::builder_sync {

namespace {

[[noreturn]] void not_canonical(std::string_view why) {
  throw CanonError("not canonical JSON (" + std::string(why) + ")");
}

bool is_strip_key(std::string_view k) {
  return std::find(STRIP_KEYS.begin(), STRIP_KEYS.end(), k) != STRIP_KEYS.end();
}

// The text being written. Its bytes go into a buffer grown in large steps, and a
// value's pieces are copied in one go: the text of a large body is written without
// a capacity check per character.
class Out {
 public:
  explicit Out(std::string& s) : s_(s), n_(s.size()) {}
  ~Out() { s_.resize(n_); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  // Room for k more bytes at the end; commit(k) keeps what was written there.
  char* room(size_t k) {
    if (s_.size() - n_ < k) grow(k);
    return s_.data() + n_;
  }
  void commit(size_t k) { n_ += k; }
  void put(char c) {
    *room(1) = c;
    ++n_;
  }
  void put(std::string_view v) {
    std::memcpy(room(v.size()), v.data(), v.size());
    n_ += v.size();
  }

 private:
  // Out of line, so that room() and put() stay small enough to inline.
  [[gnu::noinline]] void grow(size_t k) { s_.resize(std::max({n_ + k, 2 * s_.size(), MIN_ROOM})); }
  static constexpr size_t MIN_ROOM = 64;
  std::string& s_;
  size_t n_;
};

// The length of the valid UTF-8 sequence that starts at s[i] (a lead byte of 0x80 or
// more); not canonical when it is not one, a lone surrogate is refused by its name.
size_t utf8_sequence(std::string_view s, size_t i) {
  size_t next = i;
  const int32_t cp = pyfmt::decode_cp(s, next, /*surrogates=*/true);
  if (cp < 0) not_canonical("invalid UTF-8");
  if (cp >= 0xD800 && cp <= 0xDFFF) throw CanonError(std::string(ERR_LONE_SURROGATE));
  return next - i;
}

// What a byte of a string literal needs: nothing (printable ASCII but the quote and
// the backslash), an escape, or the check of a UTF-8 sequence.
enum ByteKind : unsigned char { PLAIN, ESCAPE, MULTI };
constexpr std::array<unsigned char, 256> BYTE_KIND = [] {
  std::array<unsigned char, 256> k{};
  for (int c = 0; c < 256; ++c)
    k[c] = c >= 0x80 ? MULTI : (c < 0x20 || c == '"' || c == '\\') ? ESCAPE : PLAIN;
  return k;
}();

// Appends a string literal: only the quote, the backslash and controls escaped,
// everything else as its UTF-8 bytes, which must be valid (no surrogate code points).
// A text with nothing to escape (the common case) is copied whole.
void write_string(Out& out, const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char kind = BYTE_KIND[p[i]];
    if (kind == PLAIN) {
      ++i;
    } else if (kind == MULTI) {
      i += utf8_sequence(s, i);
    } else {
      break;
    }
  }
  if (i == n) {
    char* d = out.room(n + 2);
    d[0] = '"';
    std::memcpy(d + 1, s.data(), n);
    d[n + 1] = '"';
    out.commit(n + 2);
    return;
  }
  // Escapes: each run of bytes between them copied whole.
  out.put('"');
  size_t run = 0;
  while (i < n) {
    const unsigned char c = p[i];
    const unsigned char kind = BYTE_KIND[c];
    if (kind == PLAIN) {
      ++i;
      continue;
    }
    if (kind == MULTI) {
      i += utf8_sequence(s, i);
      continue;
    }
    out.put(std::string_view(s.data() + run, i - run));
    run = ++i;
    if (c == '"' || c == '\\') {
      const char esc[2] = {'\\', static_cast<char>(c)};
      out.put(std::string_view(esc, 2));
    } else {
      switch (c) {
        case '\b': out.put("\\b"); break;
        case '\f': out.put("\\f"); break;
        case '\n': out.put("\\n"); break;
        case '\r': out.put("\\r"); break;
        case '\t': out.put("\\t"); break;
        default: {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out.put(buf);
        }
      }
    }
  }
  out.put(std::string_view(s.data() + run, n - run));
  out.put('"');
}

template <class Int>
void write_int(Out& out, Int v) {
  constexpr size_t MAX = 24;
  char* d = out.room(MAX);
  auto res = std::to_chars(d, d + MAX, v);
  out.commit(static_cast<size_t>(res.ptr - d));
}

// A scalar; containers are handled by the walk.
void write_scalar(Out& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null: out.put("null"); return;
    case json::value_t::boolean: out.put(v.get<bool>() ? "true" : "false"); return;
    case json::value_t::number_integer: write_int(out, v.get<int64_t>()); return;
    case json::value_t::number_unsigned: write_int(out, v.get<uint64_t>()); return;
    case json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) not_canonical("NaN or infinity");
      out.commit(pyfmt::write_float_repr(out.room(pyfmt::FLOAT_REPR_MAX), d));
      return;
    }
    case json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
    default: not_canonical("an unsupported value");
  }
}

using Member = std::pair<const std::string, json>;

// One open container of the walk. An object's members, sorted, lie in the walk's
// shared arena at [begin, end): no allocation per object once the arena has grown.
struct Frame {
  const json* value;
  size_t begin = 0, end = 0;
  size_t next = 0;
};

struct Walk {
  std::vector<Frame> stack;
  std::vector<const Member*> arena;
};

// Keys in byte order; most differ in their first byte, which decides without a
// call to compare.
bool key_less(const Member* a, const Member* b) {
  const std::string& x = a->first;
  const std::string& y = b->first;
  if (!x.empty() && !y.empty() && x[0] != y[0])
    return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
  return x < y;
}

void open_frame(Walk& w, const json& v, bool strip) {
  if (static_cast<int>(w.stack.size()) >= CANON_MAX_DEPTH) not_canonical("nesting too deep");
  Frame f{&v};
  if (v.is_object()) {
    f.begin = w.arena.size();
    for (const auto& kv : v.get_ref<const json::object_t&>())
      if (!strip || !is_strip_key(kv.first)) w.arena.push_back(&kv);
    f.end = w.arena.size();
    f.next = f.begin;
    auto first = w.arena.begin() + static_cast<std::ptrdiff_t>(f.begin);
    auto last = w.arena.begin() + static_cast<std::ptrdiff_t>(f.end);
    if (!std::is_sorted(first, last, key_less)) std::sort(first, last, key_less);
  }
  w.stack.push_back(f);
}

// Writes any value; with strip_top the top object leaves out STRIP_KEYS.
void write_value(Out& out, const json& root, bool strip_top) {
  if (!root.is_structured()) {
    write_scalar(out, root);
    return;
  }
  Walk w;
  w.stack.reserve(16);
  w.arena.reserve(64);
  open_frame(w, root, strip_top);
  out.put(root.is_object() ? '{' : '[');
  while (!w.stack.empty()) {
    Frame& f = w.stack.back();
    const json* child = nullptr;
    if (f.value->is_object()) {
      if (f.next == f.end) {
        out.put('}');
        w.arena.resize(f.begin);
        w.stack.pop_back();
        continue;
      }
      if (f.next > f.begin) out.put(',');
      const Member* m = w.arena[f.next++];
      write_string(out, m->first);
      out.put(':');
      child = &m->second;
    } else {
      if (f.next == f.value->size()) {
        out.put(']');
        w.stack.pop_back();
        continue;
      }
      if (f.next > 0) out.put(',');
      child = &(*f.value)[f.next++];
    }
    if (child->is_structured()) {
      open_frame(w, *child, false);  // f may dangle from here on
      out.put(child->is_object() ? '{' : '[');
    } else {
      write_scalar(out, *child);
    }
  }
}

void write_value(std::string& text, const json& root, bool strip_top) {
  Out out(text);
  write_value(out, root, strip_top);
}

std::string text_of(const json& v, bool strip_top) {
  std::string out;
  write_value(out, v, strip_top);
  return out;
}

// The canonical text of one element of nodes or links in the twin's copy: a node
// without its position.
std::string element_text(const json& el, bool drop_xy) {
  if (!drop_xy || !el.is_object() || (!el.contains("x") && !el.contains("y"))) return text_of(el, false);
  json copy = json::object();
  for (const auto& kv : el.get_ref<const json::object_t&>())
    if (kv.first != "x" && kv.first != "y") copy[kv.first] = kv.second;
  return text_of(copy, false);
}

// The list sorted by id: text ids first by id, then by text; the rest by text.
std::string sorted_list_text(const json& list, bool drop_xy) {
  struct Item {
    bool has_id;
    const std::string* id;
    std::string text;
  };
  std::vector<Item> items;
  items.reserve(list.size());
  for (const auto& el : list) {
    const std::string* id = nullptr;
    if (el.is_object()) {
      auto it = el.find("id");
      if (it != el.end() && it->is_string()) id = &it->get_ref<const std::string&>();
    }
    items.push_back({id != nullptr, id, element_text(el, drop_xy)});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.has_id != b.has_id) return a.has_id;
    if (a.has_id && *a.id != *b.id) return *a.id < *b.id;
    return a.text < b.text;
  });
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i].text;
  }
  out += ']';
  return out;
}

// Numbers equal in value: integers exactly, a float and an integer only when the
// float holds exactly that integer.
bool same_number(const json& a, const json& b) {
  if (a.is_number_float() || b.is_number_float()) {
    if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
    const json& f = a.is_number_float() ? a : b;
    const json& i = a.is_number_float() ? b : a;
    const double d = f.get<double>();
    if (!std::isfinite(d) || d != std::floor(d)) return false;
    if (i.is_number_unsigned()) {
      if (d < 0 || d >= 18446744073709551616.0) return false;
      return static_cast<uint64_t>(d) == i.get<uint64_t>();
    }
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    return static_cast<int64_t>(d) == i.get<int64_t>();
  }
  return json_out::same_value(a, b);
}

// The examination's equality: every field of a present in b with an equal value.
bool kept(const json& a, const json& b, int depth) {
  if (depth > CANON_MAX_DEPTH) return false;
  switch (a.type()) {
    case json::value_t::object: {
      if (!b.is_object()) return false;
      for (const auto& kv : a.get_ref<const json::object_t&>()) {
        auto it = b.find(kv.first);
        if (it == b.end() || !kept(kv.second, *it, depth + 1)) return false;
      }
      return true;
    }
    case json::value_t::array: {
      if (!b.is_array() || a.size() != b.size()) return false;
      bool by_id = !a.empty();
      for (const auto& el : a)
        if (!el.is_object() || !el.contains("id") || !el["id"].is_string()) {
          by_id = false;
          break;
        }
      if (!by_id) {
        for (size_t i = 0; i < a.size(); ++i)
          if (!kept(a[i], b[i], depth + 1)) return false;
        return true;
      }
      std::set<std::string> ids;
      for (const auto& el : a)
        if (!ids.insert(el["id"].get<std::string>()).second) return false;  // a repeated id
      for (const auto& el : a) {
        const json* match = nullptr;
        for (const auto& other : b)
          if (other.is_object() && other.contains("id") && other["id"] == el["id"]) {
            match = &other;
            break;
          }
        if (!match || !kept(el, *match, depth + 1)) return false;
      }
      return true;
    }
    case json::value_t::boolean: return b.is_boolean() && a.get<bool>() == b.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return b.is_number() && same_number(a, b);
    case json::value_t::null: return b.is_null();
    case json::value_t::string: return b.is_string() && a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    default: return false;
  }
}

struct Unreadable {};

}  // namespace

json body_of(const json& payload) {
  if (!payload.is_object()) throw CanonError(std::string(ERR_NOT_OBJECT));
  json body = json::object();
  for (const auto& kv : payload.get_ref<const json::object_t&>())
    if (!is_strip_key(kv.first)) body[kv.first] = kv.second;
  return body;
}

std::string canonical_text(const json& body) {
  if (!body.is_object()) throw CanonError(std::string(ERR_NOT_OBJECT));
  return text_of(body, false);
}

std::string canonical(const json& payload) {
  if (!payload.is_object()) throw CanonError(std::string(ERR_NOT_OBJECT));
  return text_of(payload, true);
}

std::string text_hash(std::string_view text) { return crypto::sha256_hex(text); }

std::string body_hash(const json& payload) { return text_hash(canonical(payload)); }

std::string twin(const json& payload) {
  canonical(payload);  // a body without a canonical form fails before anything is sorted
  std::vector<const Member*> members;
  for (const auto& kv : payload.get_ref<const json::object_t&>())
    if (!is_strip_key(kv.first)) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
  std::string text;
  {
    Out out(text);
    out.put('{');
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) out.put(',');
      write_string(out, members[i]->first);
      out.put(':');
      const json& v = members[i]->second;
      if (v.is_array() && (members[i]->first == "nodes" || members[i]->first == "links"))
        out.put(sorted_list_text(v, members[i]->first == "nodes"));
      else
        write_value(out, v, false);
    }
    out.put('}');
  }
  return text_hash(text);
}

std::optional<json> read_body(const json& text, std::optional<std::string_view> expected_hash) {
  if (!text.is_string()) return std::nullopt;
  return read_body(std::string_view(text.get_ref<const std::string&>()), expected_hash);
}

std::optional<json> read_body(std::string_view text, std::optional<std::string_view> expected_hash) {
  json parsed;
  try {
    // Depth bounded and keys strictly ascending per object (so no duplicate survives
    // the parse); the byte comparison below stays the one authority.
    int depth = 0;
    std::vector<std::optional<std::string>> last_key;
    json::parser_callback_t cb = [&](int, json::parse_event_t event, json& value) {
      switch (event) {
        case json::parse_event_t::object_start:
          last_key.emplace_back();
          [[fallthrough]];
        case json::parse_event_t::array_start:
          if (++depth > CANON_MAX_DEPTH) throw Unreadable{};
          break;
        case json::parse_event_t::object_end:
          if (!last_key.empty()) last_key.pop_back();
          [[fallthrough]];
        case json::parse_event_t::array_end:
          --depth;
          break;
        case json::parse_event_t::key: {
          const auto& k = value.get_ref<const std::string&>();
          if (last_key.empty()) throw Unreadable{};
          auto& prev = last_key.back();
          if (prev && !(*prev < k)) throw Unreadable{};
          prev = k;
          break;
        }
        default: break;
      }
      return true;
    };
    parsed = json::parse(text.begin(), text.end(), cb);
  } catch (...) {
    return std::nullopt;
  }
  if (!parsed.is_object()) return std::nullopt;
  try {
    if (canonical(parsed) != text) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (expected_hash && text_hash(text) != *expected_hash) return std::nullopt;
  return parsed;
}

json with_local_view(const json& body, const json* local_payload) {
  json out = body_of(body);
  if (local_payload && local_payload->is_object()) {
    auto it = local_payload->find("view");
    if (it != local_payload->end() && it->is_object()) out["view"] = *it;
  }
  return out;
}

Exam examine(const json& payload, const ExamOptions& opts) {
  json body = body_of(payload);
  builder::ValidateOptions vo;
  vo.min_ai_every_min = 1;  // a station's own interval setting never makes a version look changed
  vo.known_roots = opts.known_roots;
  vo.canonical_tf = opts.canonical_tf;
  builder::Validated v = builder::validate_strategy(json(body), nullptr, vo);
  Exam exam;
  for (const auto& p : v.problems)
    if (p.is_object() && p.value("level", "") == "error") exam.errors.push_back(p);
  exam.lossless = kept(body, v.strategy, 0);
  exam.strategy = std::move(v.strategy);
  return exam;
}

namespace {

bool phone_on(const json& node) {
  if (!node.is_object() || node.value("type", json()) != "alert") return false;
  auto params = node.find("params");
  if (params == node.end() || !params->is_object()) return false;
  auto phone = params->find("phone");
  return phone != params->end() && phone->is_boolean() && phone->get<bool>();
}

}  // namespace

bool logic_new(const json& local, const json& hub, const Exam* local_exam, const Exam* hub_exam,
               const ExamOptions& opts) {
  Exam h = hub_exam ? *hub_exam : examine(hub, opts);
  if (!h.lossless || !h.errors.empty()) return true;
  Exam l = local_exam ? *local_exam : examine(local, opts);
  if (builder::graph_hash(l.strategy) != builder::graph_hash(h.strategy)) return true;
  const json empty = json::array();
  const json& hn = h.strategy.is_object() && h.strategy.contains("nodes") && h.strategy["nodes"].is_array()
                       ? h.strategy["nodes"] : empty;
  const json& ln = l.strategy.is_object() && l.strategy.contains("nodes") && l.strategy["nodes"].is_array()
                       ? l.strategy["nodes"] : empty;
  for (const auto& node : hn) {
    if (!phone_on(node)) continue;
    bool here = false;
    for (const auto& other : ln)
      if (phone_on(other) && other.value("id", json()) == node.value("id", json())) {
        here = true;
        break;
      }
    if (!here) return true;
  }
  auto share = [](const json& s) -> json {
    if (!s.is_object()) return nullptr;
    auto it = s.find("share");
    return it == s.end() ? json(nullptr) : *it;
  };
  const json ls = share(l.strategy), hs = share(h.strategy);
  if (ls.is_boolean() && !ls.get<bool>() && hs.is_boolean() && hs.get<bool>()) return true;
  return false;
}

}  // namespace qzv::builder_sync
