// Readers of the two web sources of the news markers: the Wikipedia query answers
// with their wikitext, and the White House presidential-actions feed.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

#include <date/date.h>

#include "platform/pyfmt.hpp"
#include "analytics/news_events.hpp"
#include "analytics/news_events_re.hpp"
#include "platform/crypto.hpp"

namespace qzv::news_events {

namespace {

// One row of the character reference table. Names with and without a closing ';' are separate
// keys, because html_unescape first looks up the name with the semicolon and then shorter forms
// without it.
struct Entity {
  const char* name;
  const char* value;
};
constexpr Entity ENTITIES[] = {
#include "analytics/html_entities.inc"
};

// Binary search over ENTITIES, so the included rows must stay sorted by name in plain byte order;
// a row out of place makes lookups miss. Returns the replacement text, or nullptr when the exact
// name, semicolon included, is not in the table.
const char* entity_value(std::string_view name) {
  const auto* end = std::end(ENTITIES);
  const auto* it = std::lower_bound(std::begin(ENTITIES), end, name,
                                    [](const Entity& e, std::string_view n) { return std::string_view{e.name} < n; });
  if (it != end && std::string_view{it->name} == name) return it->value;
  return nullptr;
}

// Numeric references 0x80..0x9F name windows-1252 characters, as browsers read them.
constexpr uint32_t CP1252[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                 0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// Appends the character for a numeric reference. The windows-1252 range is tested before the range
// check and the control filter: 150 is 0x96, index 22 of CP1252, and gives the en dash 0x2013.
// Zero, surrogates and values above 0x10FFFF become U+FFFD, while dropped characters append
// nothing. The test on 0xFFFE catches the last two code points of a plane, such as 0x1FFFE.
void append_charref(std::string& out, uint64_t num) {
  if (num == 0) return pyfmt::append_utf8(out, 0xFFFD);
  if (num == 0x0D) return pyfmt::append_utf8(out, 0x0D);
  if (num >= 0x80 && num <= 0x9F) return pyfmt::append_utf8(out, CP1252[num - 0x80]);
  if ((num >= 0xD800 && num <= 0xDFFF) || num > 0x10FFFF) return pyfmt::append_utf8(out, 0xFFFD);
  // Control characters and non-characters are dropped.
  if ((num >= 0x1 && num <= 0x8) || (num >= 0xE && num <= 0x1F) || num == 0x7F || num == 0xB ||
      (num >= 0xFDD0 && num <= 0xFDEF) || (num & 0xFFFE) == 0xFFFE) {
    return;
  }
  pyfmt::append_utf8(out, static_cast<int32_t>(num));
}

// ASCII blanks only. The bytes of a no-break space do not count, so trim and collapse_ws leave
// that character in the text.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the caller's characters, which must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// The copy has one byte for each input byte. The scanners below rely on this: they search the
// lowered copy and cut the original text at the same offsets.
std::string lower_ascii(std::string_view s) {
  std::string out{s};
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

using re::Match;
using re::Pattern;

// A pattern that hits its limit inside a reader ends the read with a reader error.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  // Other exceptions pass through unchanged, so callers of the readers meet a ReaderError in place
  // of PatternLimit and need not know about the pattern layer.
  try {
    return f();
  } catch (const re::PatternLimit& e) {
    throw ReaderError(std::string{"pattern limit reached while reading"});
  }
}

// A run of blanks is only remembered and is written as one space before the next other character.
// Leading and trailing runs therefore vanish: "  a \n b " becomes "a b".
std::string collapse_ws(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (is_ws(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// --- wikitext ------------------------------------------------------------------

const Pattern& comment_re() {
  // Without PCRE2_MULTILINE the `$` matches at the end of the whole text or before its final line
  // feed, so an unclosed comment swallows the rest of the page and not just its line.
  static const Pattern p{"<!--.*?(?:-->|$)", PCRE2_DOTALL};
  return p;
}

// The order matters. Tags go before references are decoded, so an escaped "&lt;b&gt;" survives as
// visible text. Invisible characters go after decoding, so those written as references are caught
// too. Blanks before punctuation go last, once earlier removals have left their gaps.
std::string clean(std::string_view s) {
  // A single apostrophe, as in "it's", is kept; runs of two or more are italic and bold marks.
  static const Pattern apostrophes{"'{2,}"};
  // Bounded, so that many unclosed "<a" cannot make the removal quadratic.
  static const Pattern tags{"</?[A-Za-z][^<>]{0,2000}+>"};
  static const Pattern invisible{"[\\x{00AD}\\x{200B}-\\x{200F}\\x{2060}\\x{FEFF}]"};
  static const Pattern space_before{"\\s+(?=[,.;:!?)])"};
  std::string t = apostrophes.replace(s, "");
  t = tags.replace(t, "");
  t = html_unescape(t);
  t = invisible.replace(t, "");
  t = collapse_ws(t);
  return space_before.replace(t, "");
}

// Gives the text that stands in for one template, where `inner` is what lies between the braces.
// "convert|5|km|mi" gives "5 km", the value and its first unit; the spacing templates give a
// blank; other names, and a convert with fewer than three parts, give nothing.
std::string template_value(std::string_view inner) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t bar = inner.find('|', start);
    // Runs at least once, even for an empty `inner`, so parts[0] exists below.
    parts.push_back(inner.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  const std::string name = lower_ascii(trim(parts[0]));
  if (name == "nbsp" || name == "snd" || name == "spaced ndash") return " ";
  if ((name == "convert" || name == "cvt") && parts.size() >= 3) {
    return std::string{trim(parts[1])} + " " + std::string{trim(parts[2])};
  }
  return "";
}

// Reference tags with their content up to </ref> (any case, across lines), by a
// linear scan: an opener without a closing tag after it ends the search.
std::string remove_ref_pairs(const std::string& t) {
  // Offsets are found in the lowered copy and applied to `t`. `copied` marks the first character
  // not yet written out and `i` the place where the scan goes on.
  const std::string low = lower_ascii(t);
  std::string out;
  size_t copied = 0, i = 0;
  while ((i = low.find("<ref", i)) != std::string::npos) {
    const size_t after = i + 4;
    // Skips longer names such as "<references>", which merely begin with the same letters.
    if (after < low.size() && low[after] != '>' && !is_ws(low[after])) {
      i = after;
      continue;
    }
    const size_t open_end = low.find('>', i);
    if (open_end == std::string::npos) break;
    size_t c = open_end + 1, end = std::string::npos;
    while ((c = low.find("</ref", c)) != std::string::npos) {
      size_t k = c + 5;
      while (k < low.size() && is_ws(low[k])) ++k;
      // Blanks are allowed before '>', so "</ref >" closes the pair, while "</references>" does
      // not and the search moves on.
      if (k < low.size() && low[k] == '>') {
        end = k + 1;
        break;
      }
      c += 5;
    }
    // No closing tag follows this opener, hence none follows a later one. Stopping here keeps the
    // scan linear, and the remaining text is copied as it stands.
    if (end == std::string::npos) break;
    out.append(t, copied, i - copied);
    copied = end;
    i = end;
  }
  out.append(t, copied, std::string::npos);
  return out;
}

}  // namespace

// Decodes HTML character references in one pass from left to right. Decoded text is not read
// again, so "&amp;amp;" becomes "&amp;" and a second call is needed to reach "&". Whatever is not
// a known reference stays as written, because only its '&' is consumed and the rest is copied as
// ordinary text.
std::string html_unescape(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string{s};
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      const size_t digits_start = j;
      uint64_t num = 0;
      while (j < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[j])) != 0
                                  : std::isdigit(static_cast<unsigned char>(s[j])) != 0)) {
        const char d = s[j];
        const int v = std::isdigit(static_cast<unsigned char>(d)) != 0 ? d - '0' : (std::tolower(d) - 'a' + 10);
        // Stops adding digits once the value is past 0x10FFFFFF, so a long digit string cannot
        // overflow. The value is then already above 0x10FFFF, and append_charref turns it into
        // U+FFFD; the remaining digits are still consumed.
        if (num <= 0x10FFFFFF) num = num * (hex ? 16 : 10) + static_cast<uint64_t>(v);
        ++j;
      }
      // "&#;" and "&#x;" have no digits and stay as text.
      if (j == digits_start) {
        out += '&';
        ++i;
        continue;
      }
      if (j < s.size() && s[j] == ';') ++j;
      append_charref(out, num);
      i = j;
      continue;
    }
    // A name: up to 32 characters other than tab, line feed, form feed, blank, <, &, #, ;
    size_t k = j;
    while (k < s.size() && k - j < 32 && std::strchr("\t\n\f <&#;", s[k]) == nullptr) ++k;
    // Also true when a NUL byte follows the '&', since strchr finds the string's terminator as
    // well.
    if (k == j) {
      out += '&';
      ++i;
      continue;
    }
    const bool semi = k < s.size() && s[k] == ';';
    std::string name{s.substr(j, k - j)};
    if (semi) {
      if (const char* v = entity_value(name + ";")) {
        out += v;
        i = k + 1;
        continue;
      }
    }
    // The longest known name without ';' at the start (legacy references).
    bool found = false;
    // Tries shorter and shorter prefixes. For "&notit;" neither "notit" nor "noti" is known but
    // "not" is, so the sign is written and "it;" follows as plain text.
    for (size_t len = name.size(); len >= 2; --len) {
      if (const char* v = entity_value(std::string_view{name}.substr(0, len))) {
        out += v;
        i = j + len;
        found = true;
        break;
      }
    }
    if (!found) {
      out += '&';
      ++i;
    }
  }
  return out;
}

// Division truncates toward zero, so negative times are rounded down by hand: -1 gives -((1 +
// 86399999) / 86400000) = -1, the day before the epoch. Without this the last day of 1969 would be
// reported as 1970-01-01.
std::string utc_day(int64_t epoch_ms) {
  const int64_t days = epoch_ms >= 0 ? epoch_ms / 86'400'000 : -((-epoch_ms + 86'399'999) / 86'400'000);
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// `n` counts hex digits, not bytes; a SHA-1 has 40 of them, and a larger `n` returns the whole
// digest.
std::string sha1_hex(std::string_view text, size_t n) { return crypto::hex(crypto::sha1(text)).substr(0, n); }

// Turns wikitext into plain text plus the labels of its external links. Each step clears the way
// for the next: comments, references, templates from the inside out, external links, files,
// internal links, and at the end the general cleaning. The ids of wiki items are hashes of this
// text, so a change here changes the ids too.
std::pair<std::string, std::vector<std::string>> strip_markup(std::string_view wikitext) {
  return guarded([&] {
    static const Pattern ref_single{"<ref\\b[^>]*/>", PCRE2_CASELESS};
    // Matches innermost templates only, as braces are not allowed inside.
    static const Pattern templ{"\\{\\{([^{}]*)\\}\\}"};
    static const Pattern ext_link{"\\[(?:https?://|//)[^\\s\\]]{0,2000}+(?:\\s+([^\\]]{0,1000}+))?\\]", PCRE2_CASELESS};
    // A caption may hold complete [[...]] links one level deep.
    static const Pattern file_link{"\\[\\[\\s*(?:File|Image)\\s*:(?:[^\\[\\]]|\\[\\[[^\\[\\]]*\\]\\])*\\]\\]",
                                   PCRE2_CASELESS};
    static const Pattern int_link{"\\[\\[([^\\[\\]|]*)(?:\\|([^\\[\\]]*))?\\]\\]"};

    std::string t = comment_re().replace(wikitext, "");
    // Self-closing references must go first. Otherwise remove_ref_pairs would take one for an
    // opener and delete the text up to the next </ref>.
    t = ref_single.replace(t, "");
    t = remove_ref_pairs(t);
    // Each pass resolves one level of nesting: "{{lang|fr|{{small|x}}}}" loses the inner template
    // first and the outer one in the second pass. Braces nested deeper than four levels remain in
    // the text.
    for (int pass = 0; pass < 4; ++pass) {
      if (!templ.contains(t)) break;
      t = templ.replace(t, [](std::string_view s, const Match& m) { return template_value(m.group(s, 1)); });
    }
    std::vector<std::string> outlets;
    // The link disappears from the text and its label becomes an outlet. "(Reuters)" is stored as
    // "Reuters", a link without a label adds nothing, and repeated labels are kept once, in order
    // of first appearance.
    t = ext_link.replace(t, [&](std::string_view s, const Match& m) {
      std::string label = clean(m.group(s, 1));
      if (label.size() >= 2 && label.front() == '(' && label.back() == ')') {
        // The view points into `label`, so a new string is built in full before it is assigned
        // back.
        label = std::string{trim(std::string_view{label}.substr(1, label.size() - 2))};
      }
      if (!label.empty() && std::find(outlets.begin(), outlets.end(), label) == outlets.end()) {
        outlets.push_back(label);
      }
      return std::string{};
    });
    // Must run before the internal links, which would otherwise leave "Image:y.png" standing as
    // text.
    t = file_link.replace(t, "");
    // Like the templates, nested links open from the inside: "[[[[nested]]]]" needs two passes.
    for (int pass = 0; pass < 3; ++pass) {
      if (!int_link.contains(t)) break;
      t = int_link.replace(t, [](std::string_view s, const Match& m) {
        return std::string{m.has(2) ? m.group(s, 2) : m.group(s, 1)};
      });
    }
    return std::pair{clean(t), std::move(outlets)};
  });
}

// Works in two rounds. The first collects the bullets with their section and depth; the second can
// then look one bullet ahead to tell headings of a group from news items. A bullet followed by a
// deeper one in the same section becomes a topic of the bullets below it and is not returned
// itself. `iso_day` goes into the ids and is not checked.
std::vector<WikiItem> parse_wikitext(std::string_view page, std::string_view iso_day) {
  return guarded([&] {
    static const Pattern bold_line{"^'''((?:(?!''').)*)'''\\s*$"};
    // `section` is already plain text, `depth` is the number of stars and at least 1, and `raw`
    // still holds its markup.
    struct Bullet {
      std::string section;
      size_t depth;
      std::string raw;
    };
    // Done on the whole page, since a comment may span lines and strip_markup later sees one line
    // at a time.
    const std::string text = comment_re().replace(page, "");
    std::vector<Bullet> bullets;
    std::string section;
    size_t pos = 0;
    // `pos` may equal the size, which gives one last empty line after a final line feed. Without a
    // final line feed, `pos` becomes size + 1 and ends the loop.
    while (pos <= text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      const std::string_view line = trim(std::string_view{text}.substr(pos, nl - pos));
      pos = nl + 1;
      if (line.empty()) continue;
      Match m;
      if (bold_line.search(line, 0, m)) {
        section = strip_markup(m.group(line, 1)).first;
      } else if (line.front() == '*') {
        size_t depth = 0;
        while (depth < line.size() && line[depth] == '*') ++depth;
        bullets.push_back({section, depth, std::string{trim(line.substr(depth))}});
      }
    }
    std::vector<WikiItem> items;
    // The open parents of the current bullet, outermost first. Depths strictly increase, because
    // entries at least as deep as the new bullet are popped before it can be pushed.
    std::vector<std::pair<size_t, std::string>> stack;
    std::string stack_section;
    for (size_t i = 0; i < bullets.size(); ++i) {
      const Bullet& b = bullets[i];
      if (b.section != stack_section) {
        stack.clear();
        stack_section = b.section;
      }
      while (!stack.empty() && stack.back().first >= b.depth) stack.pop_back();
      auto [plain, outlets] = strip_markup(b.raw);
      const bool parent =
          i + 1 < bullets.size() && bullets[i + 1].section == b.section && bullets[i + 1].depth > b.depth;
      if (parent) {
        // A parent is pushed even when its text is empty; the topic loop below skips it. Its
        // outlets are dropped.
        stack.emplace_back(b.depth, std::move(plain));
        continue;
      }
      if (plain.empty()) continue;
      WikiItem item;
      // The same text on the same day gives the same id, whatever its section or place on the
      // page.
      item.id = "wiki:" + std::string{iso_day} + ":" + sha1_hex(plain, 10);
      item.section = b.section;
      for (const auto& [d, t] : stack) {
        if (!t.empty()) item.topics.push_back(t);
      }
      item.text = std::move(plain);
      item.outlets = std::move(outlets);
      items.push_back(std::move(item));
    }
    return items;
  });
}

namespace {

constexpr std::array<const char*, 12> MONTHS{"January", "February", "March",     "April",   "May",      "June",
                                             "July",    "August",   "September", "October", "November", "December"};

// Reads the day from the end of a page title, with blanks or underscores between the parts:
// "Portal:Current events/2026 March 2" gives "2026-03-02". Month names must match in full and in
// case, so "march" gives nullopt.
std::optional<std::string> day_of_title(std::string_view title) {
  static const Pattern p{"(\\d{4})[ _]([A-Za-z]+)[ _](\\d{1,2}) *$"};
  Match m;
  if (!p.search(title, 0, m)) return std::nullopt;
  const std::string_view month = m.group(title, 2);
  int mi = 0;
  while (mi < 12 && month != MONTHS[mi]) ++mi;
  if (mi == 12) return std::nullopt;
  const int y = std::stoi(std::string{m.group(title, 1)});
  const int d = std::stoi(std::string{m.group(title, 3)});
  const date::year_month_day ymd{date::year{y} / date::month{static_cast<unsigned>(mi + 1)} /
                                 date::day{static_cast<unsigned>(d)}};
  // The date library builds February 30 without complaint; ok() is what rejects it.
  if (!ymd.ok()) return std::nullopt;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mi + 1, d);
  return std::string{buf};
}

std::string value_text(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

bool truthy(const nlohmann::json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string() || v.is_object() || v.is_array()) return !v.empty();
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_number()) return v.get<int64_t>() != 0;
  return true;
}

}  // namespace

// Maps each recognised day to its items. A day whose page is missing, invalid or without string
// content maps to nullopt, while a page whose title holds no valid day is left out. Malformed JSON
// leaves as the library's own parse_error, not as a ReaderError.
std::map<std::string, std::optional<std::vector<WikiItem>>> parse_wiki_batch(std::string_view body) {
  nlohmann::json data;
  try {
    data = nlohmann::json::parse(body);
  } catch (const nlohmann::json::out_of_range&) {
    // A number no double holds (1e400) is no syntax error: the parser throws its
    // range error, which is none of this reader's answers.
    throw ReaderError("wikipedia answer holds a number out of range");
  }
  if (!data.is_object()) throw ReaderError("wikipedia answer is not an object");
  if (const auto err = data.find("error"); err != data.end() && truthy(*err)) {
    std::string what;
    if (err->is_object()) {
      const auto code = err->find("code");
      what = code == err->end() ? "None" : value_text(*code);
    } else {
      what = value_text(*err);
    }
    throw ReaderError("wikipedia error " + what);
  }
  // Stays null when there is no "query" object or it has no "pages", and so ends in the error
  // below.
  nlohmann::json pages;
  if (const auto q = data.find("query"); q != data.end() && q->is_object()) {
    if (const auto p = q->find("pages"); p != q->end()) pages = *p;
  }
  // Pages may also come as an object keyed by page id. The keys can be dropped because the day is
  // taken from the title.
  if (pages.is_object()) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [k, v] : pages.items()) list.push_back(v);
    pages = std::move(list);
  }
  if (!pages.is_array()) throw ReaderError("wikipedia answer without pages");
  std::map<std::string, std::optional<std::vector<WikiItem>>> out;
  for (const auto& page : pages) {
    if (!page.is_object()) continue;
    const auto title = page.find("title");
    if (title == page.end() || !title->is_string()) continue;
    const auto day = guarded([&] { return day_of_title(title->get_ref<const std::string&>()); });
    if (!day) continue;
    const auto missing = page.find("missing");
    const auto invalid = page.find("invalid");
    // Presence decides, not the value: `"invalid":""` counts just as `true` does, and only null is
    // treated as absent.
    if ((missing != page.end() && !missing->is_null()) || (invalid != page.end() && !invalid->is_null())) {
      out[*day] = std::nullopt;
      continue;
    }
    // Points into `pages`, which outlives the loop.
    const nlohmann::json* content = nullptr;
    const auto revs = page.find("revisions");
    if (revs != page.end() && revs->is_array() && !revs->empty() && (*revs)[0].is_object()) {
      const auto& rev = (*revs)[0];
      const auto slots = rev.find("slots");
      // On a const value, operator[] requires the key to exist, hence the contains() before it.
      // The older layout, with the text under "*", is tried when there is no "main" object.
      if (slots != rev.end() && slots->is_object() && slots->contains("main") && (*slots)["main"].is_object()) {
        const auto& main = (*slots)["main"];
        if (const auto c = main.find("content"); c != main.end()) content = &*c;
      } else if (const auto star = rev.find("*"); star != rev.end()) {
        content = &*star;
      }
    }
    if (content != nullptr && content->is_string()) {
      out[*day] = parse_wikitext(content->get_ref<const std::string&>(), *day);
    } else {
      out[*day] = std::nullopt;
    }
  }
  return out;
}

// --- the feed ------------------------------------------------------------------

namespace {

// Drops every content:encoded and description element (opening tag through the
// closing tag of the same name, any case, across lines) in one pass, before any
// pattern sees the page.
std::string remove_big_blocks(std::string_view page) {
  static constexpr std::string_view NAMES[] = {"content:encoded", "description"};
  const std::string low = lower_ascii(page);
  std::string out;
  out.reserve(page.size());
  size_t copied = 0;
  size_t i = 0;
  while ((i = low.find('<', i)) != std::string::npos) {
    std::string_view name;
    // The character after the name must end it, so "<descriptions>" is not taken for
    // "<description>".
    for (std::string_view n : NAMES) {
      if (low.compare(i + 1, n.size(), n) == 0) {
        const size_t after = i + 1 + n.size();
        if (after >= low.size() || low[after] == '>' || low[after] == '/' || is_ws(low[after])) name = n;
      }
    }
    if (name.empty()) {
      ++i;
      continue;
    }
    const size_t open_end = low.find('>', i);
    if (open_end == std::string::npos) break;
    size_t end = std::string::npos;
    // A self-closing element ends at its own '>'; looking for a closing tag would remove what
    // follows it.
    if (low[open_end - 1] == '/') {
      end = open_end + 1;
    } else {
      const std::string closing = "</" + std::string{name};
      size_t c = open_end + 1;
      while ((c = low.find(closing, c)) != std::string::npos) {
        size_t k = c + closing.size();
        while (k < low.size() && is_ws(low[k])) ++k;
        if (k < low.size() && low[k] == '>') {
          end = k + 1;
          break;
        }
        c += closing.size();
      }
      // Unclosed: the rest of the page belongs to it.
      if (end == std::string::npos) end = low.size();
    }
    out.append(page.substr(copied, i - copied));
    copied = end;
    i = end;
  }
  out.append(page.substr(std::min(copied, page.size())));
  return out;
}

// CDATA content is taken literally, while other content has its references decoded once. The
// pattern applies when one CDATA section spans the whole trimmed element.
std::string element_text(std::string_view inner) {
  static const Pattern cdata{"^<!\\[CDATA\\[(.*?)\\]\\]>$", PCRE2_DOTALL};
  const std::string_view t = trim(inner);
  Match m;
  if (cdata.search(t, 0, m)) return collapse_ws(m.group(t, 1));
  return collapse_ws(html_unescape(t));
}

// The inside of the first element `name` at or after `from` (any case, across
// lines), found by a linear scan; `from` moves past it. A pattern here would
// rescan the rest of an entry from every opener that has no closing tag.
std::optional<std::string_view> next_element(std::string_view item, const std::string& low, std::string_view name,
                                             size_t& from) {
  // `low` must be lower_ascii(item) and `name` lower case, or the offsets and the search do not
  // fit. The result is a view into `item`, and `from` changes only on success.
  const std::string open = "<" + std::string{name};
  const std::string close = "</" + std::string{name};
  size_t i = from;
  while ((i = low.find(open, i)) != std::string::npos) {
    const size_t after = i + open.size();
    if (after < low.size() && low[after] != '>' && low[after] != '/' && !is_ws(low[after])) {
      i = after;
      continue;
    }
    const size_t open_end = low.find('>', i);
    if (open_end == std::string::npos) return std::nullopt;
    size_t c = open_end + 1;
    while ((c = low.find(close, c)) != std::string::npos) {
      size_t k = c + close.size();
      while (k < low.size() && is_ws(low[k])) ++k;
      if (k < low.size() && low[k] == '>') {
        from = k + 1;
        return item.substr(open_end + 1, c - open_end - 1);
      }
      c += close.size();
    }
    return std::nullopt;  // no closing tag after this opener: none after later ones either
  }
  return std::nullopt;
}

// nullopt means that no complete element was found; an element that is present but empty gives an
// empty string.
std::optional<std::string> first_element(std::string_view item, const std::string& low, std::string_view name) {
  size_t from = 0;
  const auto inner = next_element(item, low, name, from);
  if (!inner) return std::nullopt;
  return element_text(*inner);
}

// The insides of the item elements, found by a linear scan: an opener without a
// closing tag after it ends the list (a pattern would rescan the rest of the page
// from every such opener).
std::vector<std::string_view> items_of(std::string_view body) {
  // The returned views point into `body`, so the caller has to keep that string alive.
  const std::string low = lower_ascii(body);
  std::vector<std::string_view> out;
  size_t i = 0;
  while ((i = low.find("<item", i)) != std::string::npos) {
    const size_t after = i + 5;
    if (after < low.size() && low[after] != '>' && low[after] != '/' && !is_ws(low[after])) {
      i = after;
      continue;
    }
    const size_t open_end = low.find('>', i);
    if (open_end == std::string::npos) break;
    size_t c = open_end + 1;
    size_t close = std::string::npos, end = 0;
    while ((c = low.find("</item", c)) != std::string::npos) {
      size_t k = c + 6;
      while (k < low.size() && is_ws(low[k])) ++k;
      if (k < low.size() && low[k] == '>') {
        close = c;
        end = k + 1;
        break;
      }
      c += 6;
    }
    if (close == std::string::npos) break;
    out.push_back(body.substr(open_end + 1, close - open_end - 1));
    i = end;
  }
  return out;
}

// Returns the byte length of the first `n` UTF-8 characters, or the whole size when there are
// fewer. Bytes of the form 10xxxxxx continue a character, so the cut does not fall inside one: for
// "é!" and n = 1 the result is 2.
size_t prefix_of_code_points(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return i;
}

}  // namespace

// Accepts a page with "<rss" in its first 4000 characters or "<channel" anywhere, then reads its
// entries in page order. An entry without a title or a readable date is left out.
std::vector<WhiteHouseItem> parse_wh_feed(std::string_view page) {
  if (page.substr(0, prefix_of_code_points(page, 4000)).find("<rss") == std::string_view::npos &&
      page.find("<channel") == std::string_view::npos) {
    throw ReaderError("not an RSS feed");
  }
  // Bodies may hold "<item>" markup of their own, which items_of would take for entries. The
  // string must outlive the views that items_of returns.
  const std::string body = remove_big_blocks(page);
  return guarded([&] {
    const std::string host_prefix = "https://" + std::string{WH_HOST} + "/";
    std::vector<WhiteHouseItem> out;
    for (const std::string_view item : items_of(body)) {
      const std::string low = lower_ascii(item);
      // The second decoding is deliberate work on top of element_text: feed text "&amp;amp;" is
      // "&amp;" after the first and "&" after this one.
      std::string title = html_unescape(first_element(item, low, "title").value_or(""));
      title = collapse_ws(title);
      const std::string link = first_element(item, low, "link").value_or("");
      const std::string guid = first_element(item, low, "guid").value_or("");
      const int64_t ts = parse_rfc822_ms(first_element(item, low, "pubdate").value_or(""));
      if (title.empty() || ts == 0) continue;
      WhiteHouseItem w;
      w.title = title;
      // A link to another host is blanked in the result but still serves for the id below. The
      // slash at the end of the prefix keeps out hosts that merely begin with the same name.
      w.link = link.rfind(host_prefix, 0) == 0 ? link : "";
      w.ts = ts;
      size_t cpos = 0;
      // next_element moves `cpos` past each category it returns, which is what ends the loop.
      while (const auto inner = next_element(item, low, "category", cpos)) {
        std::string c = element_text(*inner);
        if (!c.empty()) w.categories.push_back(std::move(c));
      }
      // The first non-empty of guid, link and title is hashed, so an entry keeps its id when its
      // title is edited as long as it has a guid or link.
      w.id = "wh:" + sha1_hex(!guid.empty() ? guid : (!link.empty() ? link : title), 12);
      out.push_back(std::move(w));
    }
    return out;
  });
}

// Reads "Mon, 02 Mar 2026 15:30:00 -0500" into UTC milliseconds. Weekday and seconds are optional,
// and letter case does not matter. Returns 0 for text it cannot read, so the epoch itself cannot
// be told from a failure.
int64_t parse_rfc822_ms(std::string_view text) {
  static constexpr std::array<const char*, 12> MON{"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string s = lower_ascii(trim(text));
  if (const size_t comma = s.find(','); comma != std::string::npos) s = s.substr(comma + 1);
  std::vector<std::string> parts;
  {
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && is_ws(s[i])) ++i;
      size_t j = i;
      while (j < s.size() && !is_ws(s[j])) ++j;
      if (j > i) parts.push_back(s.substr(i, j - i));
      i = j;
    }
  }
  if (parts.size() < 4) return 0;
  auto all_digits = [](const std::string& v) {
    // At most four digits, which keeps std::stoi within range.
    return !v.empty() && v.size() <= 4 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!all_digits(parts[0]) || !all_digits(parts[2])) return 0;
  int mon = 0;
  while (mon < 12 && parts[1].substr(0, 3) != MON[mon]) ++mon;
  if (mon == 12 || parts[1].size() < 3) return 0;
  const int day = std::stoi(parts[0]);
  int year = std::stoi(parts[2]);
  // Two-digit years 69 to 99 fall in the 1900s and 00 to 68 in the 2000s.
  if (parts[2].size() <= 2) year += year > 68 ? 1900 : 2000;
  int hh = 0, mm = 0, ss = 0;
  {
    const std::string& t = parts[3];
    int fields[3] = {0, 0, 0};
    int n = 0;
    size_t i = 0;
    // Takes up to three fields of one or two digits. "20:30" fills two and leaves the seconds at
    // 0; "20:30:" fails because a field must follow the colon.
    while (i <= t.size() && n < 3) {
      size_t j = i;
      while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
      if (j == i || j - i > 2) return 0;
      fields[n++] = std::stoi(t.substr(i, j - i));
      if (j == t.size()) break;
      if (t[j] != ':') return 0;
      i = j + 1;
    }
    if (n < 2) return 0;
    hh = fields[0];
    mm = fields[1];
    ss = fields[2];
  }
  // Second 60 is allowed for leap seconds and counts as the first second of the next minute.
  if (hh > 23 || mm > 59 || ss > 60) return 0;
  // A missing or unknown zone is read as UTC.
  int offset_min = 0;
  if (parts.size() >= 5) {
    const std::string& z = parts[4];
    if ((z[0] == '+' || z[0] == '-') && z.size() == 5 &&
        std::all_of(z.begin() + 1, z.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      offset_min = std::stoi(z.substr(1, 2)) * 60 + std::stoi(z.substr(3, 2));
      if (z[0] == '-') offset_min = -offset_min;
    } else {
      static const std::pair<const char*, int> ZONES[] = {
          {"ut", 0},        {"utc", 0},       {"gmt", 0},       {"z", 0},         {"est", -5 * 60},
          {"edt", -4 * 60}, {"cst", -6 * 60}, {"cdt", -5 * 60}, {"mst", -7 * 60}, {"mdt", -6 * 60},
          {"pst", -8 * 60}, {"pdt", -7 * 60}};
      for (const auto& [name, off] : ZONES) {
        if (z == name) offset_min = off;
      }
    }
  }
  const date::year_month_day ymd{date::year{year} / date::month{static_cast<unsigned>(mon + 1)} /
                                 date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return 0;
  const int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  // The offset is subtracted, since local time is UTC plus offset. For 15:30 at -0500, offset_min
  // is -300, and 55800 + 18000 = 73800 seconds is 20:30 UTC.
  const int64_t secs = days * 86400 + hh * 3600 + mm * 60 + ss - offset_min * 60;
  return secs * 1000;
}

}  // namespace qzv::news_events
