#pragma once
// The station's HTML pages, read from the web folder on every request. Every
// static reference in a page is stamped with its file's modification time, so a
// browser may cache the scripts and styles until they change but never mixes a
// cached script with a fresh page; the page itself is never cached.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_router.hpp"
#include "http/http_types.hpp"

namespace qzv::routes_pages {

struct PageRoute {
  std::string_view path;
  std::string_view file;  // in the web folder
};

inline constexpr std::array<PageRoute, 9> PAGES = {{
    {"/", "index.html"},
    {"/login", "login.html"},
    {"/deepdom", "deepdom.html"},
    {"/ladder", "ladder.html"},
    {"/analytics", "analytics.html"},
    {"/builder", "builder.html"},
    {"/builderguide", "builderguide.html"},
    {"/dashboard", "dashboard.html"},
    {"/journal", "journal.html"},
}};

inline constexpr std::string_view STATIC_PREFIX = "/static/";
inline constexpr std::string_view UNSTAMPED_FOLDER = "docs/";  // below STATIC_PREFIX
inline constexpr std::string_view PAGE_CONTENT_TYPE = "text/html; charset=utf-8";

// The markup with its static references stamped: every href="/static/<file>" and
// src="/static/<file>" (double quotes, no "?", "#" or '"' in the URL) becomes
// href="/static/<file>?v=<modification time of web_dir/<file> in whole seconds>".
// References below /static/docs/, to files that cannot be found, in single
// quotes, without quotes or with a query or fragment stay as they are. A file
// referenced twice gets the same stamp in both places.
std::string versioned_index(std::string_view markup, const std::filesystem::path& web_dir);

// The answer for one page file of the web folder: its stamped markup as
// "text/html; charset=utf-8" with Cache-Control "no-store"; a missing file is
// answered 500 {"detail": "web/<file> missing"}.
http::Response page(const std::filesystem::path& web_dir, std::string_view file);

// Registers GET <path> answering page(web_dir, <file>) for each pair.
void register_page_routes(http::Router& router, std::filesystem::path web_dir,
                          std::vector<std::pair<std::string, std::string>> routes_and_files);

// The pairs of PAGES whose paths are given, in that order (for registering the
// pages at their places in the route table).
std::vector<std::pair<std::string, std::string>> pages_for(std::initializer_list<std::string_view> paths);

}  // namespace qzv::routes_pages
