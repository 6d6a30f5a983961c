#include "platform/winpath.hpp"

#include <algorithm>
#include <utf8proc.h>

#include "platform/pyfmt.hpp"
#include "platform/u8path.hpp"

namespace qzv::winpath {

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool has_drive(std::string_view t) { return t.size() >= 2 && is_letter(t[0]) && t[1] == ':'; }

// A text in Windows form: a drive or a network prefix, or backslashes only.
bool windows_form(std::string_view t) {
  if (has_drive(t) || is_network(t)) return true;
  return t.find('\\') != std::string_view::npos && t.find('/') == std::string_view::npos;
}

}  // namespace

std::string clean(std::string_view text) {
  std::string s = pyfmt::strip(text);
  size_t a = 0, b = s.size();
  while (a < b && s[a] == '"') ++a;
  while (b > a && s[b - 1] == '"') --b;
  return pyfmt::strip(std::string_view(s).substr(a, b - a));
}

bool is_network(std::string_view text) { return text.size() >= 2 && is_sep(text[0]) && is_sep(text[1]); }

bool is_drive_absolute(std::string_view text) { return has_drive(text) && text.size() >= 3 && is_sep(text[2]); }

bool is_absolute(std::string_view text) {
  if (is_drive_absolute(text) || is_network(text)) return true;
  if constexpr (!HOST_IS_WINDOWS) return !text.empty() && text[0] == '/';
  return false;
}

std::vector<std::string> parts(std::string_view text) {
  std::vector<std::string> out;
  if (has_drive(text)) text.remove_prefix(2);
  std::string cur;
  for (char c : text) {
    if (is_sep(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool ends_with_parts(std::string_view text, const std::vector<std::string>& tail) {
  auto p = parts(text);
  if (p.size() < tail.size()) return false;
  size_t off = p.size() - tail.size();
  for (size_t i = 0; i < tail.size(); ++i)
    if (lower(p[off + i]) != lower(tail[i])) return false;
  return true;
}

std::optional<std::string> expand_home(std::string_view text, const std::string& home) {
  if (text.empty() || text[0] != '~') return std::string(text);
  if (text.size() == 1 || is_sep(text[1])) return home + std::string(text.substr(1));
  return std::nullopt;
}

std::string lexical_normal(std::string_view text) {
  std::string prefix;
  char sep = windows_form(text) ? '\\' : '/';
  std::string_view rest = text;
  if (has_drive(rest)) {
    prefix = std::string(rest.substr(0, 2));
    rest.remove_prefix(2);
    if (!rest.empty() && is_sep(rest[0])) prefix += sep;
  } else if (is_network(rest)) {
    prefix = std::string(2, sep);
  } else if (!rest.empty() && is_sep(rest[0])) {
    prefix = std::string(1, sep);
  }
  bool rooted = !prefix.empty() && is_sep(prefix.back());
  std::vector<std::string> out;
  for (auto& part : parts(rest)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!rooted)
        out.push_back(part);
      continue;
    }
    out.push_back(part);
  }
  std::string result = prefix;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) result += sep;
    result += out[i];
  }
  if (result.empty()) result = ".";
  return result;
}

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // a stray byte stays as it is
      out += static_cast<char>(*p);
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

std::string path_key(std::string_view text) {
  std::string key = lower(text);
  if constexpr (HOST_IS_WINDOWS) std::replace(key.begin(), key.end(), '/', '\\');
  return key;
}

std::string join(std::string_view base, std::string_view part) {
  std::string out(base);
  char sep = windows_form(base) ? '\\' : static_cast<char>(fs::path::preferred_separator);
  if (!out.empty() && !is_sep(out.back())) out += sep;
  out += part;
  return out;
}

std::optional<fs::path> host_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if constexpr (!HOST_IS_WINDOWS) {
    if (has_drive(text) || is_network(text)) return std::nullopt;
  }
  return u8path::from_utf8(text);
}

}  // namespace qzv::winpath
