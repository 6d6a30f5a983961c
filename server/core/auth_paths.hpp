#pragma once
// The paths that the HTTP guard lets through without a session or the access
// token: the sign-in page and route, the session query, the health check, the
// desktop shell's own calls and the static files.
#include <array>
#include <string_view>

namespace qzv::auth {

// Matched exactly: a trailing slash or any other variation is not open.
inline constexpr std::array<std::string_view, 11> OPEN_PATHS = {
    "/login",
    "/api/qzv/login",
    "/api/qzv/session",
    "/healthz",
    "/api/qzv/window-requests",
    "/api/qzv/window-size",
    "/api/qzv/shell-event",
    "/api/qzv/changelog",
    "/api/qzv/hub",
    "/api/qzv/open-doc",
    "/api/qzv/legal",
};

// Every path starting with one of these is open.
inline constexpr std::array<std::string_view, 1> OPEN_PREFIXES = {
    "/static/",
};

// True for a path of OPEN_PATHS or one starting with an entry of OPEN_PREFIXES;
// the root "/" and the empty path are never open.
bool path_is_open(std::string_view path);

}  // namespace qzv::auth
