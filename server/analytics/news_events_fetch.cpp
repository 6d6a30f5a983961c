// The one guarded way the news markers reach the network: https only, every
// request and redirect kept to the hosts of its own service, at most four
// requests, bodies cut at 8 MiB. Also the addresses of the two sources.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include "platform/pyfmt.hpp"
#include "analytics/news_events.hpp"
#include "core/config.hpp"
#include "platform/curl_client.hpp"

namespace qzv::news_events {

namespace {

// English month names looked up by month - 1 in wiki_title, so their order matters and no locale
// setting can change them.
constexpr std::array<const char*, 12> MONTHS{"January", "February", "March",     "April",   "May",      "June",
                                             "July",    "August",   "September", "October", "November", "December"};

// The cast to unsigned char is needed: a byte above 0x7F may be negative in a plain char, and
// std::tolower is undefined for such values.
std::string lower(std::string_view s) {
  std::string out{s};
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Encodes byte by byte for a query string: a blank becomes '+', other bytes outside letters,
// digits and _.-~ become %XX. So "a|b" turns into "a%7Cb", and a two-byte UTF-8 letter into two
// escapes.
std::string form_encode(std::string_view s) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '_' || c == '.' || c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// Scheme and host are lower-cased so that http_get can compare them exactly; url is the full
// address that is requested and against which the next redirect is resolved.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string url;  // normalised
};

// Parses (or, with a base, resolves) an address with curl's URL API.
std::optional<UrlParts> parse_url(std::string_view address, const std::string* base = nullptr) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u{curl_url(), &curl_url_cleanup};
  if (!u) return std::nullopt;
  // The base must go in first: setting the address on a handle that already holds one resolves it,
  // so "/wiki/next" keeps the base's scheme and host. Without a base, an address lacking a scheme
  // fails here.
  if (base != nullptr && curl_url_set(u.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) return std::nullopt;
  const std::string a{address};
  if (curl_url_set(u.get(), CURLUPART_URL, a.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts p;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return std::nullopt;
  // curl allocates each part, so it is copied before curl_free releases it.
  p.scheme = lower(part);
  curl_free(part);
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK) return std::nullopt;
  p.host = lower(part);
  curl_free(part);
  if (curl_url_get(u.get(), CURLUPART_URL, &part, 0) != CURLUE_OK) return std::nullopt;
  p.url = part;
  curl_free(part);
  return p;
}

// Matches the whole host name, not a suffix. The pointer stays valid because service_hosts returns
// a static table; nullptr means that no service owns the host.
const std::vector<std::string>* hosts_of_service_owning(const std::string& host) {
  for (const auto& [name, hosts] : service_hosts()) {
    if (std::find(hosts.begin(), hosts.end(), host) != hosts.end()) return &hosts;
  }
  return nullptr;
}

// Already encoded as UTF-8, so both decoders can append it directly to their output.
const char* const REPLACEMENT = "\xEF\xBF\xBD";

// UTF-8 with every invalid sequence replaced by U+FFFD (one per maximal bad prefix).
std::string decode_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // n is the number of continuation bytes the lead byte calls for, and lo..hi the range of the
    // first one. The narrowed ranges shut out overlong forms (after E0, F0), surrogates (after ED)
    // and values above U+10FFFF (after F4). A byte that cannot lead leaves n at 0.
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c >= 0xE0 && c <= 0xEF) n = 2, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) n = 3, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    size_t k = 1;
    bool ok = n != 0;
    for (; ok && k <= n; ++k) {
      if (i + k >= in.size()) {
        ok = false;
        break;
      }
      const auto cc = static_cast<unsigned char>(in[i + k]);
      const unsigned char l = k == 1 ? lo : 0x80, u = k == 1 ? hi : 0xBF;
      if (cc < l || cc > u) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(in.substr(i, n + 1));
      i += n + 1;
    } else {
      out += REPLACEMENT;
      // k counts the bytes that were still valid, lead included, so the offending byte is looked
      // at again as a new start. For E2 82 41, k is 2: one replacement character, then "A"
      // survives.
      i += n == 0 ? 1 : k;
    }
  }
  return out;
}

// Code points for bytes 0x80 to 0x9F, indexed by byte - 0x80; 0 marks a byte with no character.
constexpr uint16_t CP1252_HIGH[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Turns each byte into one character. ASCII input has no high bytes, so they become the
// replacement character; for the Latin-1 names the byte value is itself the code point, and
// Windows-1252 differs only from 0x80 to 0x9F.
std::string decode_single_byte(std::string_view in, const std::string& charset) {
  const bool ascii = charset == "us-ascii" || charset == "ascii";
  const bool cp1252 = charset == "windows-1252" || charset == "cp1252";
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (ascii) {
      out += REPLACEMENT;
    } else if (cp1252 && c < 0xA0) {
      if (CP1252_HIGH[c - 0x80] == 0) out += REPLACEMENT;
      else pyfmt::append_utf8(out, CP1252_HIGH[c - 0x80]);
    } else {
      pyfmt::append_utf8(out, c);
    }
  }
  return out;
}

// Yields a bare lower-case name, or an empty string if none is given: 'text/html; charset="UTF-8";
// x=1' gives utf-8. The cut at ';' comes before the quotes are stripped, since they are only
// removed at the ends.
std::string charset_of(std::string_view content_type) {
  const std::string ct = lower(content_type);
  const size_t p = ct.find("charset=");
  if (p == std::string::npos) return "";
  std::string v = ct.substr(p + 8);
  const size_t end = v.find(';');
  if (end != std::string::npos) v = v.substr(0, end);
  while (!v.empty() && (v.back() == ' ' || v.back() == '"' || v.back() == '\'')) v.pop_back();
  while (!v.empty() && (v.front() == ' ' || v.front() == '"' || v.front() == '\'')) v.erase(0, 1);
  return v;
}

// Only the listed single-byte names take the other path; a missing or unknown charset is read as
// UTF-8, where bad bytes are replaced and never raise an error.
std::string decode_body(std::string_view body, std::string_view content_type) {
  const std::string cs = charset_of(content_type);
  if (cs == "iso-8859-1" || cs == "latin1" || cs == "latin-1" || cs == "iso8859-1" || cs == "l1" ||
      cs == "windows-1252" || cs == "cp1252" || cs == "us-ascii" || cs == "ascii") {
    return decode_single_byte(body, cs);
  }
  return decode_utf8(body);
}

// State shared between http_get and its body callback. The handle lets the callback ask for the
// status, and too_big tells a deliberate stop from a network failure.
struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  bool too_big = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  const bool redirect =
      std::find(std::begin(REDIRECT_CODES), std::end(REDIRECT_CODES), static_cast<int>(status)) != std::end(REDIRECT_CODES);
  if (redirect) return size * n;  // a redirect's body is never read
  t->body.append(data, size * n);
  // Checked after appending, so a body of exactly MAX_BODY_BYTES passes and one more byte stops
  // it.
  if (t->body.size() > MAX_BODY_BYTES) {
    t->too_big = true;
    return 0;  // stops the transfer at once
  }
  return size * n;
}

std::string trim_copy(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return std::string{s};
}

}  // namespace

// One entry per service with the hosts it may use. http_get takes its list from the first address,
// so a host added here becomes a permitted redirect target for that service alone.
const std::vector<std::pair<std::string, std::vector<std::string>>>& service_hosts() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> hosts{
      {std::string{WIKI_SERVICE}, {std::string{WIKI_HOST}}},
      {std::string{WH_SERVICE}, {std::string{WH_HOST}}},
  };
  return hosts;
}

std::string user_agent() { return "QZV/" + std::string{config::QZV_VERSION} + " (Morvane Trading Station)"; }

// Status 0 means the address was refused before any request; 413 stands for a body over the limit
// and 310 for too many redirects. Other statuses come from the server, with an empty text if a
// redirect was not followed. Failures of the transfer itself are thrown as TransportError.
HttpResult http_get(std::string_view url, double timeout_s) {
  const auto first = parse_url(url);
  if (!first || first->scheme != "https") return {0, ""};
  const std::vector<std::string>* allowed = hosts_of_service_owning(first->host);
  if (allowed == nullptr) return {0, ""};

  curl_client::Get get({"https", timeout_s, user_agent()});
  if (!get) throw TransportError("cannot create an HTTP client");
  CURL* h = get.handle();
  Transfer t;
  t.handle = h;
  get.on_body(&on_body, &t);
  std::string current = first->url;
  for (int request = 1; request <= MAX_REQUESTS; ++request) {
    // Both fields are reset for each request, as the one Transfer serves the whole chain.
    t.body.clear();
    t.too_big = false;
    get.url(current);
    const CURLcode rc = get.perform();
    // Must come before the rc check: the callback's return of 0 makes curl report a write error,
    // which would otherwise be thrown as a TransportError.
    if (t.too_big) return {413, ""};
    if (rc != CURLE_OK) throw TransportError(std::string{"request failed: "} + curl_easy_strerror(rc));
    const long status = get.status();
    const bool redirect = std::find(std::begin(REDIRECT_CODES), std::end(REDIRECT_CODES), static_cast<int>(status)) !=
                          std::end(REDIRECT_CODES);
    if (!redirect) {
      char* ct = nullptr;
      curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
      return {static_cast<int>(status), decode_body(t.body, ct == nullptr ? "" : ct)};
    }
    curl_header* loc = nullptr;
    if (curl_easy_header(h, "Location", 0, CURLH_HEADER, -1, &loc) != CURLHE_OK || loc == nullptr) {
      return {static_cast<int>(status), ""};
    }
    const std::string target = trim_copy(loc->value == nullptr ? "" : loc->value);
    if (target.empty()) return {static_cast<int>(status), ""};
    // Relative targets resolve against the address just requested, not the first one, and the
    // result then has to pass the same https and host checks.
    const auto next = parse_url(target, &current);
    if (!next || next->scheme != "https" || std::find(allowed->begin(), allowed->end(), next->host) == allowed->end()) {
      return {static_cast<int>(status), ""};
    }
    current = next->url;
  }
  return {310, ""};
}

// Day without padding: "2025-01-05" gives the prefix followed by 2025_January_5. Throws
// std::invalid_argument for a malformed day; the day is checked against 31 only, whatever the
// month.
std::string wiki_title(std::string_view iso_day) {
  int y = 0, m = 0, d = 0;
  const std::string s{iso_day};
  if (iso_day.size() != 10 || std::sscanf(s.c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3 || m < 1 || m > 12 || d < 1 ||
      d > 31) {
    throw std::invalid_argument("bad day " + s);
  }
  return std::string{WIKI_PREFIX} + std::to_string(y) + "_" + MONTHS[m - 1] + "_" + std::to_string(d);
}

std::string wiki_page_url(std::string_view iso_day) {
  return "https://" + std::string{WIKI_HOST} + "/wiki/" + wiki_title(iso_day);
}

// Joins the titles with '|' before encoding, so the separators go out as %7C. An empty list or
// more than WIKI_BATCH days throws, as does a malformed day in wiki_title.
std::string wiki_batch_url(const std::vector<std::string>& iso_days) {
  if (iso_days.empty() || iso_days.size() > static_cast<size_t>(WIKI_BATCH)) {
    throw std::invalid_argument("1.." + std::to_string(WIKI_BATCH) + " days per request");
  }
  std::string titles;
  for (const auto& d : iso_days) {
    if (!titles.empty()) titles += '|';
    titles += wiki_title(d);
  }
  return "https://" + std::string{WIKI_HOST} + "/w/api.php?action=query&prop=revisions&rvprop=content" +
         "&rvslots=main&format=json&formatversion=2&maxlag=" + std::to_string(WIKI_MAXLAG_S) +
         "&titles=" + form_encode(titles);
}

std::string wh_feed_url() { return "https://" + std::string{WH_HOST} + "/presidential-actions/feed/"; }

// Page 1 and anything below it is the plain feed address; page 2 adds "?paged=2".
std::string wh_page_url(int page) {
  if (page <= 1) return wh_feed_url();
  return wh_feed_url() + "?paged=" + std::to_string(page);
}

}  // namespace qzv::news_events
