// The router and the request/response helpers of http_types.hpp.
#include "http/http_router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "platform/u8path.hpp"

namespace qzv::http {

namespace fs = std::filesystem;

namespace {

// Folds only the ASCII letters, independent of the process locale; bytes of 0x80 and above pass
// through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII case-insensitive equality, used here for header names and media types. Parameter names and
// cookie names are compared exactly instead.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Returns a view into the same storage as its argument, so the result must not outlive the text it
// was cut from. An all-blank input gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Value of one hex digit, or -1 for any other character: 'b' gives 1 + 10 = 11. Callers must test
// for -1 before doing arithmetic with the result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a "%" not followed by two hex digits stays as it is. The
// result is made valid UTF-8 (bad sequences become U+FFFD), so nothing decoded
// from outside can break a JSON answer or a log line.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  // Remembers whether a byte of 0x80 or above was written, so that pure ASCII results skip the
  // UTF-8 check at the end.
  bool high = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Needs two characters after the "%", so "%4" at the end of the text is copied literally.
    if (c == '%' && i + 2 < s.size()) {
      int h = hex_value(s[i + 1]);
      int l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        char d = static_cast<char>(h * 16 + l);
        high = high || (static_cast<unsigned char>(d) >= 0x80);
        out += d;
        // Steps over both digits and past the "+" rule below: "%2B" stays a plus sign even where a
        // literal "+" means a space. Decoded output is never scanned again, so "%2541" becomes
        // "%41" and not "A".
        i += 2;
        continue;
      }
    }
    if (plus_is_space && c == '+') c = ' ';
    high = high || (static_cast<unsigned char>(c) >= 0x80);
    out += c;
  }
  if (high && !pyfmt::is_valid_utf8(out)) return pyfmt::utf8_sanitize(out);
  return out;
}

// Like the form decoding of query strings everywhere: pairs split on "&", a pair
// without "=" is a name with an empty value, empty pairs are skipped.
void parse_query(std::string_view qs, Params& into) {
  size_t start = 0;
  // The bound includes qs.size(), where substr still yields an empty piece. After the last pair,
  // start becomes size + 1 and the loop ends; an empty query string makes one pass that adds
  // nothing.
  while (start <= qs.size()) {
    size_t amp = qs.find('&', start);
    if (amp == std::string_view::npos) amp = qs.size();
    std::string_view piece = qs.substr(start, amp - start);
    if (!piece.empty()) {
      // Splits at the first "=" only, and before decoding: "a=b=c" gives the value "b=c", and an
      // encoded "%3D" or "%26" stays part of its name or value.
      size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      into.add(percent_decode(name, true), percent_decode(value, true));
    }
    start = amp + 1;
  }
}

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// Builds the 422 sentence shared by the typed getters of Params, for example: path parameter 'id'
// must be a whole number. It never returns, which is what lets the req_ getters dereference their
// optional after calling it.
[[noreturn]] void bad_param(const std::string& kind, std::string_view name, std::string_view what) {
  throw HttpError(422, kind + " " + quoted(name) + " " + std::string(what));
}

// Reads an optional sign and decimal digits, with blanks allowed around the whole; anything else,
// overflow included, gives nullopt. The digits are read as an unsigned magnitude and the sign is
// applied afterwards, so that the lowest int64_t can be read too.
std::optional<int64_t> parse_int(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  // For an unsigned target from_chars accepts no sign, so a second one as in "+-5" fails here. The
  // ptr test refuses trailing text such as "12x".
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  if (negative) {
    // The negative side reaches one further than the positive: "-9223372036854775808" passes and
    // "-9223372036854775809" does not.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // Negates in unsigned arithmetic, where wrapping is defined. For magnitude 5, 0 - 5 wraps to
    // 2^64 - 5, which converts to -5; negating a signed value would overflow for the lowest
    // int64_t.
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<double> parse_float(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  // from_chars does not accept a leading "+", so the sign is cut off here and a minus is applied
  // again at the end.
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  // Only decimal forms: no hex floats, no inf/nan (a non-finite number would
  // poison every computation downstream).
  if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits.front())) || digits.front() == '.'))
    return std::nullopt;
  for (char c : digits)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' ||
          c == '-'))
      return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The character filter above still lets "1.2.3" through; from_chars stops after "1.2" and the
  // ptr test refuses it. "1e999" fails with a range error.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
  return text.front() == '-' ? -value : value;
}

// Accepts the listed words in any letter case. An empty text is neither true nor false, so a bare
// "?flag" is refused by opt_bool instead of counting as true.
std::optional<bool> parse_bool(std::string_view text) {
  std::string v = pyfmt::lower_ascii(trim(text));
  if (v == "1" || v == "true" || v == "t" || v == "yes" || v == "y" || v == "on") return true;
  if (v == "0" || v == "false" || v == "f" || v == "no" || v == "n" || v == "off") return false;
  return std::nullopt;
}

// Cuts a pattern at its slashes and throws std::invalid_argument on a malformed one, so a mistake
// shows when the route is added. "/api/{id}" gives the literal "api" and the parameter "id". Empty
// segments are kept: "/" is one empty literal and "/a/" is "a" plus an empty one, so a trailing
// slash matters. split_path must cut in the same way, since match compares the two lists by
// position.
std::vector<Route::Segment> split_pattern(const std::string& pattern) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::invalid_argument("route pattern must start with '/': " + pattern);
  std::vector<Route::Segment> out;
  size_t start = 1;
  while (start <= pattern.size()) {
    size_t slash = pattern.find('/', start);
    if (slash == std::string::npos) slash = pattern.size();
    std::string seg = pattern.substr(start, slash - start);
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      out.push_back({seg.substr(1, seg.size() - 2), true});
    } else {
      if (seg.find_first_of("{}") != std::string::npos)
        throw std::invalid_argument("a route parameter must fill a whole segment: " + pattern);
      out.push_back({seg, false});
    }
    start = slash + 1;
  }
  return out;
}

// The request side of split_pattern. The segments are views into path, which must stay alive and
// unchanged while they are used. A path without a leading slash gives no segments and so matches
// no route, because a pattern has at least one.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Compares segment by segment; params may be null when only the verdict is wanted. Parameters are
// added in a second pass, after the whole path has matched, so a failed attempt leaves params
// untouched. For "/api/{id}" the path "/api/7" adds id = "7", while "/api/" fails on its empty
// segment.
bool match(const Route& route, const std::vector<std::string_view>& segs, Params* params) {
  if (route.segments.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    const auto& s = route.segments[i];
    if (s.is_param) {
      if (segs[i].empty()) return false;
    } else if (s.text != segs[i]) {
      return false;
    }
  }
  if (params)
    for (size_t i = 0; i < segs.size(); ++i)
      if (route.segments[i].is_param) params->add(route.segments[i].text, std::string(segs[i]));
  return true;
}

// Method names compare case-sensitively. HEAD is also answered by a GET route, so a HEAD route of
// its own must be added before the GET route for the same path to be reached.
bool method_matches(const std::string& route_method, const std::string& method) {
  return route_method == method || (route_method == "GET" && method == "HEAD");
}

// Formats a UTC time in the form of HTTP date headers: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
// gmtime_r fills the caller's tm, so no static buffer is shared between threads.
std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Whether the canonical file lies inside the canonical folder (component-wise).
bool inside(const fs::path& root, const fs::path& file) {
  auto r = root.begin();
  auto f = file.begin();
  for (; r != root.end(); ++r, ++f) {
    if (f == file.end() || *r != *f) return false;
  }
  // All components of root matched; the file must still have at least one more.
  return f != file.end();
}

// The logger is fetched on first use and kept in a function-local static, whose initialisation is
// thread-safe.
std::shared_ptr<spdlog::logger> http_log() {
  static auto logger = qzv::log::get("qzv.http");
  return logger;
}

}  // namespace

// ---- Headers ----

const std::string* Headers::find(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (iequals(k, name)) return &v;
  return nullptr;
}

// A missing header and one with an empty value look the same here; find tells them apart. The view
// has the same lifetime limits as the pointer from find.
std::string_view Headers::get(std::string_view name) const {
  const std::string* v = find(name);
  return v ? std::string_view(*v) : std::string_view{};
}

// Replaces every field of that name, whatever its case, with a single one placed at the end.
void Headers::set(std::string_view name, std::string value) {
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

// Keeps fields of the same name, for headers that may occur several times, such as Set-Cookie.
void Headers::add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

// ---- Params ----

const std::string* Params::find(std::string_view name) const {
  for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}

std::vector<std::string> Params::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_)
    if (k == name) out.push_back(v);
  return out;
}

// The pattern of the typed getters: an absent parameter gives nullopt, but one that is present and
// unreadable throws HttpError 422. An empty value as in "?n=" is present, and so is refused.
std::optional<int64_t> Params::opt_int(std::string_view name) const {
  const std::string* v = find(name);
  if (!v) return std::nullopt;
  auto n = parse_int(*v);
  if (!n) bad_param(kind_, name, "must be a whole number");
  return n;
}
int64_t Params::req_int(std::string_view name) const {
  auto n = opt_int(name);
  if (!n) bad_param(kind_, name, "is required");
  return *n;
}
// The fallback stands in only for an absent parameter; a malformed one still throws through
// opt_int.
int64_t Params::int_or(std::string_view name, int64_t fallback) const { return opt_int(name).value_or(fallback); }

std::optional<double> Params::opt_float(std::string_view name) const {
  const std::string* v = find(name);
  if (!v) return std::nullopt;
  auto x = parse_float(*v);
  if (!x) bad_param(kind_, name, "must be a number");
  return x;
}
double Params::req_float(std::string_view name) const {
  auto x = opt_float(name);
  if (!x) bad_param(kind_, name, "is required");
  return *x;
}
double Params::float_or(std::string_view name, double fallback) const { return opt_float(name).value_or(fallback); }

std::optional<bool> Params::opt_bool(std::string_view name) const {
  const std::string* v = find(name);
  if (!v) return std::nullopt;
  auto b = parse_bool(*v);
  if (!b) bad_param(kind_, name, "must be true or false");
  return b;
}
bool Params::req_bool(std::string_view name) const {
  auto b = opt_bool(name);
  if (!b) bad_param(kind_, name, "is required");
  return *b;
}
bool Params::bool_or(std::string_view name, bool fallback) const { return opt_bool(name).value_or(fallback); }

std::optional<std::string> Params::opt_str(std::string_view name) const {
  const std::string* v = find(name);
  if (!v) return std::nullopt;
  return *v;
}
// Only absence is an error; a parameter with an empty value returns the empty string.
std::string Params::req_str(std::string_view name) const {
  const std::string* v = find(name);
  if (!v) bad_param(kind_, name, "is required");
  return *v;
}
std::string Params::str_or(std::string_view name, std::string fallback) const {
  const std::string* v = find(name);
  return v ? *v : std::move(fallback);
}

// ---- Request ----

std::optional<std::string> Request::cookie(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [k, header] : headers.fields()) {
    if (!iequals(k, "cookie")) continue;
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view piece = rest.substr(0, semi);
      // Moves on before the checks below, so that their continue statements cannot repeat the same
      // piece forever.
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      if (trim(piece.substr(0, eq)) != name) continue;
      std::string_view value = trim(piece.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      found = std::string(value);
    }
  }
  return found;
}

// Builds a Request from raw parts. The target is cut at its first "?": "/a%20b?x=1+2" gives the
// path "/a b", the raw query string "x=1+2" and the query parameter x = "1 2".
Request make_request(std::string method, std::string_view target, std::string body,
                     std::vector<Headers::Field> headers) {
  Request req;
  req.method = std::move(method);
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) req.query_string = std::string(target.substr(q + 1));
  // A "+" in a path is an ordinary character, unlike in a query. Decoding happens before the
  // router splits the path, so an encoded slash separates segments just as a literal one does.
  req.path = percent_decode(raw_path, false);
  parse_query(req.query_string, req.query);
  // add rather than set, so that repeated headers survive in their order.
  for (auto& [k, v] : headers) req.headers.add(k, std::move(v));
  req.body = std::move(body);
  return req;
}

// ---- Response ----

Response Response::json(const qzv::json& value, int status) {
  Response r;
  r.status = status;
  r.body = json_out::compact(value);
  r.content_type = "application/json";
  return r;
}

// The shape of the error answers made in the router: {"detail": "..."}. HttpError exceptions are
// turned into answers through this as well.
Response Response::error(int status, std::string_view detail) {
  qzv::json doc = qzv::json::object();
  doc["detail"] = std::string(detail);
  return json(doc, status);
}

Response Response::text(std::string body, int status, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Response Response::html(std::string body, int status) {
  return text(std::move(body), status, "text/html; charset=utf-8");
}

Response Response::redirect(std::string location, int status) {
  Response r;
  r.status = status;
  r.headers.set("Location", std::move(location));
  return r;
}

// Records only the path and media type; the file is not opened or read here, and body stays empty.
Response Response::file_at(std::filesystem::path path, std::string content_type) {
  Response r;
  r.file = std::move(path);
  r.content_type = std::move(content_type);
  return r;
}

// Ignores parameters and case: "Application/JSON; charset=utf-8" passes. This is stricter than the
// body check in dispatch, which also takes a missing type and "application/...+json".
bool is_json_content_type(std::string_view content_type) {
  std::string_view media = trim(content_type.substr(0, content_type.find(';')));
  return iequals(media, "application/json");
}

// A status that is not listed gives an empty phrase, so callers must cope with one.
std::string_view status_text(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string content_type_for(const fs::path& file) {
  struct Type {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Type TYPES[] = {
      {".html", "text/html"},        {".htm", "text/html"},         {".css", "text/css"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"},   {".json", "application/json"},
      {".map", "application/json"},  {".txt", "text/plain"},        {".md", "text/markdown"},
      {".csv", "text/csv"},          {".xml", "text/xml"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},       {".ico", "image/vnd.microsoft.icon"},
      {".bmp", "image/bmp"},         {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},          {".pdf", "application/pdf"},
      {".wasm", "application/wasm"}, {".mp3", "audio/mpeg"},        {".wav", "audio/x-wav"},
      {".ogg", "audio/ogg"},         {".mp4", "video/mp4"},         {".webm", "video/webm"},
      {".zip", "application/zip"},   {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  // The lookup uses the last extension in lower case: "A.JPG" is image/jpeg, while "x.tar.gz" is
  // looked up as ".gz" and falls through to application/octet-stream.
  std::string ext = pyfmt::lower_ascii(u8path::to_utf8(file.extension()));
  for (const auto& t : TYPES) {
    if (t.ext != ext) continue;
    std::string type(t.type);
    // The charset is added by type prefix, so JSON and SVG are sent without one.
    if (type.starts_with("text/")) type += "; charset=utf-8";
    return type;
  }
  return "application/octet-stream";
}

// ---- Router ----

Task<Response> Next::operator()(Request& req) const { return router_->run_chain(req, index_); }

// Turns a plain function into a coroutine that runs it in one go on the event loop. The coroutine
// reaches h through the closure, so the stored handler must outlive each call; the route that
// holds it lives as long as the router.
Handler Router::wrap(SyncHandler h) {
  return [h = std::move(h)](Request& req) -> Task<Response> { co_return h(req); };
}

// The pattern is split first, while it is still intact and before anything is stored, so a bad
// pattern throws and leaves the router unchanged.
Route& Router::add(std::string method, std::string pattern, Handler handler) {
  Route route;
  route.segments = split_pattern(pattern);
  route.method = std::move(method);
  route.pattern = std::move(pattern);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
  // The table keeps the order of routes and mounts together and points into the deques. Appending
  // to a deque does not move its elements, so these pointers and the returned reference stay
  // valid; a vector would break both when it grows.
  table_.push_back({&routes_.back(), nullptr});
  return routes_.back();
}

Route& Router::add(std::string method, std::string pattern, SyncHandler handler) {
  return add(std::move(method), std::move(pattern), wrap(std::move(handler)));
}

// The closing slash keeps "/static/" from also matching "/staticfoo", and lets serve_static cut
// the prefix off to get a relative path.
void Router::static_files(std::string prefix, fs::path folder) {
  if (prefix.empty() || prefix.front() != '/' || prefix.back() != '/')
    throw std::invalid_argument("a static prefix starts and ends with '/': " + prefix);
  mounts_.push_back({std::move(prefix), std::move(folder)});
  table_.push_back({nullptr, &mounts_.back()});
}

// Add middleware before requests are handled: growing the vector may move stored functions that a
// suspended coroutine still refers to.
void Router::use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

// Starts the chain at index 0. Errors of routes are already answered in run_chain, so the catches
// here are for what middleware throws. The two general ones log and fall through to the 500, whose
// body does not carry the exception text.
Task<Response> Router::handle(Request& req) const {
  try {
    co_return co_await run_chain(req, 0);
  } catch (const HttpError& e) {
    co_return Response::error(e.status, e.detail);
  } catch (const std::exception& e) {
    http_log()->error("unhandled error in {} {}: {}", req.method, pyfmt::quote(req.path), e.what());
  } catch (...) {
    http_log()->error("unhandled error in {} {}", req.method, pyfmt::quote(req.path));
  }
  co_return Response::error(500, DETAIL_INTERNAL_ERROR);
}

Response Router::call(Request& req) const {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, handle(req), boost::asio::use_future);
  ioc.run();
  return fut.get();
}

// With middleware A and B, handle calls index 0, A gets a Next for 1, B gets a Next for 2, and
// index 2 is past the end and reaches dispatch.
Task<Response> Router::run_chain(Request& req, size_t index) const {
  if (index < middleware_.size()) co_return co_await middleware_[index](req, Next(this, index + 1));
  // Route errors become answers here, inside the middleware, so that middleware
  // still sees (and may decorate) them.
  try {
    co_return co_await dispatch(req);
  } catch (const HttpError& e) {
    co_return Response::error(e.status, e.detail);
  } catch (const std::exception& e) {
    http_log()->error("unhandled error in {} {}: {}", req.method, pyfmt::quote(req.path), e.what());
  } catch (...) {
    http_log()->error("unhandled error in {} {}", req.method, pyfmt::quote(req.path));
  }
  co_return Response::error(500, DETAIL_INTERNAL_ERROR);
}

// Must walk the table by the same rules as dispatch, or a limit would be taken from a route that
// does not answer. The path is expected in decoded form, like Request::path. A matching mount ends
// the search with nullptr whatever the method, since dispatch stops there too.
const Route* Router::route_for(std::string_view method, std::string_view path) const {
  const std::string m(method);
  const auto segs = split_path(path);
  for (const Entry& e : table_) {
    if (e.mount) {
      if (path.starts_with(e.mount->prefix)) return nullptr;
      continue;
    }
    if (match(*e.route, segs, nullptr) && method_matches(e.route->method, m)) return e.route;
  }
  return nullptr;
}

// Walks the table once and lets the first full match answer. A path match with the wrong method is
// only remembered, because a later entry may still take the request; it turns into a 405 if none
// does. The segments are views into req.path, so the path must not change while this runs.
Task<Response> Router::dispatch(Request& req) const {
  auto segs = split_path(req.path);
  const Route* partial = nullptr;  // the first route whose path matched but not its method
  for (const Entry& e : table_) {
    if (e.mount) {
      if (!req.path.starts_with(e.mount->prefix)) continue;
      // A mount answers for its whole prefix: another method gets 405 here, and routes added after
      // the mount are not tried for such paths.
      if (req.method != "GET" && req.method != "HEAD") {
        Response r = Response::error(405, DETAIL_METHOD_NOT_ALLOWED);
        r.headers.set("Allow", "GET, HEAD");
        co_return r;
      }
      co_return serve_static(*e.mount, req);
    }
    const Route& route = *e.route;
    if (!match(route, segs, nullptr)) continue;
    if (!method_matches(route.method, req.method)) {
      if (!partial) partial = &route;
      continue;
    }
    // Starts afresh so that nothing from an earlier dispatch of the same request remains; the text
    // given here opens the messages of bad_param. Filling happens before the precheck, which can
    // therefore read the path parameters.
    req.path_params = Params("path parameter");
    match(route, segs, &req.path_params);

    // A refusal is thrown as HttpError and becomes the answer in run_chain.
    if (route.precheck) route.precheck(req);
    // A body of blanks alone counts as empty too, and its Content-Type is not looked at.
    if (route.body == BodyPolicy::json_object_optional && trim(req.body).empty()) {
      req.json_body = json::object();
    } else if (route.body != BodyPolicy::any) {
      // For json_any, object means "acceptable" and is true for whatever parses; parsed separates
      // the two 422 sentences below.
      bool object = false;
      bool parsed = false;
      if (route.body == BodyPolicy::json_object || route.body == BodyPolicy::json_object_optional ||
          route.body == BodyPolicy::json_any) {
        // A browser sends a foreign page's body without asking first only as a
        // form or plain text; a body declared as anything but JSON is refused.
        std::string_view ct = req.headers.get("content-type");
        std::string media = pyfmt::lower_ascii(trim(ct.substr(0, ct.find(';'))));
        // A missing Content-Type is let through. Types such as "application/problem+json" count as
        // JSON as well. The json_object_or_400 policy skips this check altogether.
        bool json_type = media.empty() || media == "application/json" ||
                         (media.starts_with("application/") && media.ends_with("+json"));
        if (!json_type) co_return Response::error(422, DETAIL_BODY_CONTENT_TYPE);
      }
      try {
        req.json_body = json_out::parse(req.body, /*allow_nan=*/false, /*skip_bom=*/true);
        parsed = true;
        object = req.json_body.is_object() || route.body == BodyPolicy::json_any;
      } catch (const std::exception&) {
        parsed = false;
      }
      // With json_object, the body "[1]" parses but is no object and gets the "must be a JSON
      // object" sentence, while "{" gets the "not valid JSON" one. With json_object_or_400 both
      // get the route's own sentence.
      if (!object) {
        // Drops a value that parsed but was refused, so middleware that looks at the request
        // afterwards does not find it.
        req.json_body = nullptr;
        if (route.body == BodyPolicy::json_object_or_400) co_return Response::error(400, route.bad_body_detail);
        co_return Response::error(422, parsed ? DETAIL_BODY_NOT_OBJECT : DETAIL_BODY_NOT_JSON);
      }
    }
    co_return co_await route.handler(req);
  }
  if (partial) {
    // Every method the path answers to, as Allow.
    std::string allow;
    // Goes over the whole table again, since several routes may share the path: a GET and a POST
    // route together give "GET, HEAD, POST".
    for (const Entry& e : table_) {
      if (!e.route || !match(*e.route, segs, nullptr)) continue;
      auto add_method = [&](const std::string& m) {
        if (allow.find(m) != std::string::npos) return;
        if (!allow.empty()) allow += ", ";
        allow += m;
      };
      add_method(e.route->method);
      if (e.route->method == "GET") add_method("HEAD");
    }
    Response r = Response::error(405, DETAIL_METHOD_NOT_ALLOWED);
    r.headers.set("Allow", allow);
    co_return r;
  }
  co_return Response::error(404, DETAIL_NOT_FOUND);
}

// Maps the already decoded path to a file below the mount's folder. The text is checked first,
// then the canonical location on disk, which also catches symbolic links leading outside. Each
// failure gives the same 404, and the error_code overloads keep these file system calls from
// throwing, which would end in a 500.
Response Router::serve_static(const StaticMount& mount, Request& req) const {
  const Response not_found = Response::error(404, DETAIL_NOT_FOUND);
  std::string_view rel = std::string_view(req.path).substr(mount.prefix.size());
  // Refuse anything that could name a place outside the folder: a leading slash
  // (absolute), ".." segments, backslashes and drive letters (separators and roots
  // on Windows), NUL.
  if (rel.empty() || rel.front() == '/' || rel.find('\\') != std::string_view::npos ||
      rel.find(':') != std::string_view::npos || rel.find('\0') != std::string_view::npos)
    return not_found;
  fs::path relative;
  // split_path wants a leading slash and returns views, so this string needs a name of its own to
  // stay alive through the loop.
  const std::string rooted = "/" + std::string(rel);
  for (std::string_view seg : split_path(rooted)) {
    if (seg == "..") return not_found;
    // Empty and "." segments are dropped: "a//./b.css" becomes "a/b.css".
    if (seg.empty() || seg == ".") continue;
    relative /= u8path::from_utf8(seg);
  }
  if (relative.empty()) return not_found;

  std::error_code ec;
  // The folder is resolved as well, because inside compares components and would reject every file
  // if the folder itself were reached through a link.
  fs::path root = fs::canonical(mount.folder, ec);
  if (ec) return not_found;
  fs::path file = fs::canonical(root / relative, ec);  // follows symbolic links
  if (ec || !inside(root, file)) return not_found;
  auto status = fs::status(file, ec);
  // Refuses folders, devices and other special files.
  if (ec || !fs::is_regular_file(status)) return not_found;
  auto size = fs::file_size(file, ec);
  if (ec) return not_found;
  auto mtime = fs::last_write_time(file, ec);
  if (ec) return not_found;

  // The epoch of file_clock is up to the implementation, so the time is moved to the system clock
  // before it is used as Unix time.
  auto sys = std::chrono::file_clock::to_sys(mtime);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  char etag[64];
  // The tag is the modification time in nanoseconds and the size, both in hex: one second after
  // the epoch with 255 bytes gives "3b9aca00-ff", quotes included. Two 64-bit numbers take at most
  // 36 characters with the punctuation and terminator, so the buffer suffices.
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(nanos),
                static_cast<unsigned long long>(size));

  // Hands on the canonical path that was checked, not the one from the request.
  Response r = Response::file_at(file, content_type_for(file));
  r.headers.set("ETag", etag);
  r.headers.set("Last-Modified", http_date(static_cast<std::time_t>(secs)));
  // A browser revalidating an unchanged file gets 304 without a body.
  std::string_view inm = req.headers.get("if-none-match");
  if (!inm.empty()) {
    std::string_view tag(etag);
    bool hit = false;
    std::string_view rest = inm;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view t = trim(rest.substr(0, comma));
      // Weak tags compare equal to strong ones here, so W/"3b9aca00-ff" hits the example tag
      // above; "*" matches any existing file.
      if (t.starts_with("W/")) t.remove_prefix(2);
      if (t == tag || t == "*") hit = true;
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    if (hit) {
      Response nm;
      nm.status = 304;
      // The 304 repeats ETag and Last-Modified but leaves file unset, so no content goes with it.
      nm.headers = r.headers;
      return nm;
    }
  }
  return r;
}

}  // namespace qzv::http
