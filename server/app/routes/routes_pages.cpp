/*
 * Each page request ends in page(), which reads the file from disk and passes its text through
 * versioned_index(). That function walks the markup once, asks reference_at() at each position it
 * reaches whether a reference starts there, and takes the stamp from mtime_seconds(). Nothing is
 * kept between requests. At setup, pages_for() picks path and file pairs from the PAGES table and
 * register_page_routes() binds them to the router.
 */
#include "app/routes/routes_pages.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/u8path.hpp"

namespace qzv::routes_pages {

namespace fs = std::filesystem;

namespace {

// Matched byte by byte, so an upper-case HREF or SRC is not stamped.
constexpr std::string_view ATTRIBUTES[] = {"href", "src"};

// Modification time in whole seconds (fractions cut), or nullopt when the file
// cannot be found.
std::optional<int64_t> mtime_seconds(const fs::path& file) {
  std::error_code ec;
  // A directory fails this test too, so a reference to /static/css stays unstamped. The error_code
  // overloads report failure without throwing.
  if (!fs::is_regular_file(file, ec) || ec) return std::nullopt;
  auto when = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  auto sys = std::chrono::file_clock::to_sys(when);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

// The length of a stampable reference starting at pos (attribute, '=', '"',
// "/static/...", '"'), with the attribute's length and the URL in *attr_len and
// *url; 0 when none starts there.
size_t reference_at(std::string_view markup, size_t pos, size_t* attr_len, std::string_view* url) {
  for (std::string_view attr : ATTRIBUTES) {
    std::string_view rest = markup.substr(pos);
    if (!rest.starts_with(attr)) continue;
    rest.remove_prefix(attr.size());
    if (!rest.starts_with("=\"")) continue;
    rest.remove_prefix(2);
    if (!rest.starts_with(STATIC_PREFIX)) continue;
    size_t close = rest.find('"');
    if (close == std::string_view::npos) continue;
    std::string_view u = rest.substr(0, close);
    if (u.find_first_of("?#") != std::string_view::npos) continue;
    *attr_len = attr.size();
    *url = u;
    // close counts from the start of the URL, so it is also the URL's length: src="/static/app.js"
    // gives 3 + 2 + 14 + 1 = 20.
    return attr.size() + 2 + close + 1;
  }
  return 0;
}

}  // namespace

std::string versioned_index(std::string_view markup, const fs::path& web_dir) {
  std::string out;
  out.reserve(markup.size() + markup.size() / 16);
  // One stamp per file and page, even if the file changes while the page is built.
  std::map<std::string, std::optional<int64_t>, std::less<>> stamps;
  size_t copied = 0;  // markup before this is in out
  size_t pos = 0;
  while (pos < markup.size()) {
    size_t attr_len = 0;
    std::string_view url;
    size_t len = reference_at(markup, pos, &attr_len, &url);
    if (len == 0) {
      ++pos;
      continue;
    }
    std::string_view file = url.substr(STATIC_PREFIX.size());
    std::optional<int64_t> stamp;
    if (!file.empty() && !file.starts_with(UNSTAMPED_FOLDER)) {
      // A nullopt result is stored as well, so a file that cannot be found is looked up on disk
      // once per page.
      auto it = stamps.find(file);
      if (it == stamps.end())
        it = stamps.emplace(std::string(file), mtime_seconds(web_dir / u8path::from_utf8(file))).first;
      stamp = it->second;
    }
    if (stamp) {
      out.append(markup, copied, pos - copied);
      out.append(markup.substr(pos, attr_len));
      out += "=\"";
      out.append(url);
      out += "?v=";
      out += std::to_string(*stamp);
      out += '"';
      // In <script src="/static/app.js"> the reference starts at 8 and is 20 long, so copying
      // resumes at 28, the closing bracket.
      copied = pos + len;
    }
    // An unstamped reference is skipped here while copied stays put, so its text goes out
    // unchanged with the next append.
    pos += len;
  }
  out.append(markup, copied, std::string_view::npos);
  return out;
}

http::Response page(const fs::path& web_dir, std::string_view file) {
  const fs::path path = web_dir / u8path::from_utf8(file);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    return http::Response::error(500, "web/" + std::string(file) + " missing");
  std::string error;
  // The file can vanish or be unreadable after the check above, which gets its own answer and a
  // log entry.
  std::optional<std::string> markup = fsutil::read_file(path, &error);
  if (!markup) {
    qzv::log::get("qzv.app")->error("page {} cannot be read: {}", std::string(file), error);
    return http::Response::error(500, "web/" + std::string(file) + " cannot be read");
  }
  http::Response res = http::Response::html(versioned_index(*markup, web_dir));
  res.content_type = std::string(PAGE_CONTENT_TYPE);
  res.headers.set("Cache-Control", "no-store");
  return res;
}

void register_page_routes(http::Router& router, fs::path web_dir,
                          std::vector<std::pair<std::string, std::string>> routes_and_files) {
  for (auto& [path, file] : routes_and_files) {
    // The handler owns its copies of web_dir and file, because it runs after this function has
    // returned.
    router.get(path, [web_dir, file = std::move(file)](http::Request&) { return page(web_dir, file); });
  }
}

std::vector<std::pair<std::string, std::string>> pages_for(std::initializer_list<std::string_view> paths) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view path : paths) {
    bool found = false;
    for (const PageRoute& p : PAGES) {
      if (p.path != path) continue;
      out.emplace_back(std::string(p.path), std::string(p.file));
      found = true;
    }
    // An unknown path throws during setup instead of leaving a route out unnoticed.
    if (!found) throw std::invalid_argument("no page is served at " + std::string(path));
  }
  return out;
}

}  // namespace qzv::routes_pages
