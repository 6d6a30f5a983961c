// The pure parts of the bridge protocol: sides, packed history batches, the
// outcome of a "histdone", the add-on version and the span words of the notes.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "bridge/bridge_feed.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::bridge {

// The comparison is exact: "b", "Buy", a number or null give 0, the value of an unknown side. The
// type check comes first because get_ref throws on a value that is not a string.
int side_of(const json& letter) {
  if (!letter.is_string()) return 0;
  const auto& s = letter.get_ref<const std::string&>();
  if (s == "B") return 1;
  if (s == "S") return -1;
  return 0;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// from_chars takes neither leading blanks nor a plus sign, so both are removed first. The text
// must be used up to its end: " +12 " gives 12, while "12.5" stops at the point and is refused.
bool read_int(std::string_view s, int64_t& out) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// from_chars also reads "nan" and "inf", so the isfinite test is what keeps such prices out of the
// history.
bool read_num(std::string_view s, double& out) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(out);
}

// Calls fn(fields, count) for every ';'-separated entry split at ','.
template <size_t N, class F>
void each_entry(std::string_view data, F&& fn) {
  size_t pos = 0;
  // An end without ';' is set to data.size(), which moves pos one past it and ends the loop. Empty
  // data makes one pass with a blank entry, which is skipped.
  while (pos <= data.size()) {
    size_t end = data.find(';', pos);
    if (end == std::string_view::npos) end = data.size();
    std::string_view entry = data.substr(pos, end - pos);
    pos = end + 1;
    if (trim(entry).empty()) continue;
    std::string_view f[N];
    size_t n = 0, at = 0;
    bool extra = false;
    for (;;) {
      size_t c = entry.find(',', at);
      std::string_view part = entry.substr(at, c == std::string_view::npos ? std::string_view::npos : c - at);
      // Surplus fields are noted but not stored, so f is never overrun. With N = 3, "4000,1,2,3"
      // sets extra and the whole entry is dropped instead of being cut to three fields.
      if (n < N)
        f[n++] = part;
      else
        extra = true;
      if (c == std::string_view::npos) break;
      at = c + 1;
    }
    if (n == N && !extra) fn(f);
  }
}

}  // namespace

std::vector<hub::HistTick> parse_tick_batch(std::string_view data) {
  std::vector<hub::HistTick> out;
  out.reserve(data.size() / 24 + 1);
  each_entry<3>(data, [&](const std::string_view* f) {
    hub::HistTick t;
    // An entry with one unreadable field is left out whole, and the entries around it are kept.
    if (read_int(f[0], t.ts) && read_num(f[1], t.price) && read_int(f[2], t.qty)) out.push_back(t);
  });
  return out;
}

std::vector<hub::Candle> parse_bar_batch(std::string_view data) {
  std::vector<hub::Candle> out;
  out.reserve(data.size() / 40 + 1);
  each_entry<6>(data, [&](const std::string_view* f) {
    hub::Candle c;
    if (read_int(f[0], c.ts) && read_num(f[1], c.o) && read_num(f[2], c.h) && read_num(f[3], c.l) &&
        read_num(f[4], c.c) && read_int(f[5], c.v))
      out.push_back(c);
  });
  return out;
}

namespace {

bool truth(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) {
    const std::string t = pyfmt::lower_ascii(pyfmt::strip(v.get<std::string>()));
    return !(t.empty() || t == "0" || t == "no" || t == "off" || t == "false");
  }
  if (v.is_null()) return false;
  return !v.empty();
}

}  // namespace

HistResult hist_result(const json& msg) {
  HistResult r;
  // The first key present decides, even when its value is false: {"ok": false, "complete": true}
  // is a failure. With neither key, r.ok keeps its default.
  for (const char* key : {"ok", "complete"}) {
    auto it = msg.find(key);
    if (it == msg.end()) continue;
    r.ok = truth(*it);
    break;
  }
  if (!r.ok) {
    // A blank text does not end the search, so a "reason" of spaces lets "error" supply the
    // reason.
    for (const char* key : {"reason", "error", "message"}) {
      auto it = msg.find(key);
      if (it == msg.end() || !it->is_string()) continue;
      std::string t = pyfmt::strip(it->get<std::string>());
      if (!t.empty()) {
        r.reason = std::move(t);
        break;
      }
    }
  }
  return r;
}

std::optional<std::pair<int, int>> parse_version(const json& version) {
  std::string text;
  if (version.is_string())
    text = version.get<std::string>();
  else if (version.is_number_float())
    text = pyfmt::float_repr(version.get<double>());
  else if (version.is_number())
    text = version.dump();
  else
    return std::nullopt;
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  auto digits = [&](int& out) {
    size_t start = i;
    int64_t v = 0;
    // Nine digits at the most keep the value below one billion, so the cast to int cannot
    // overflow.
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - start < 9)
      v = v * 10 + (text[i++] - '0');
    out = static_cast<int>(v);
    return i > start;
  };
  int major = 0, minor = 0;
  if (!digits(major)) return std::nullopt;
  // The point is required, so "17" is no version. Whatever follows the minor number is ignored:
  // "1.6.9" gives 1 and 6.
  if (i >= text.size() || text[i] != '.') return std::nullopt;
  ++i;
  if (!digits(minor)) return std::nullopt;
  return std::make_pair(major, minor);
}

std::string span_text(int64_t ms) {
  // Negative spans count as zero and part seconds are cut: 724,000 ms are 724 s, which reads "12
  // min 4 s".
  const int64_t s = std::max<int64_t>(0, ms) / 1000;
  if (s < 60) return std::to_string(s) + " s";
  std::string out = std::to_string(s / 60) + " min";
  if (s % 60) out += " " + std::to_string(s % 60) + " s";
  return out;
}

}  // namespace qzv::bridge
