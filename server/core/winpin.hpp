#pragma once
// Keeping the desktop shell's chart, heatmap, ladder and main windows on top.
//
// The pages cannot reach the shell's own commands, so the server switches the
// windows itself through the window manager. A window is touched only when both
// its native title (fixed by the shell) and the image of its owning process (the
// shell's executable) match, so a window of another program with the same title
// is never changed. The shell's web-view framework does not learn of the switch;
// the server's pin list is the only record of which windows are pinned.
//
// Outside Windows, in a plain browser, and with OSTREL_TEST set, nothing is found
// and every call reports (0, 0). Nothing here throws to its caller.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows.hpp"

namespace qzv::winpin {

inline constexpr std::string_view MAIN_TITLE = "Morvane Trading Station";
// The window kinds that can stay on top.
inline constexpr std::array<std::string_view, 4> PIN_KINDS = {"main", "market", "dom", "ladder"};
// How long a window's thread may take to answer the liveness probe.
inline constexpr int PROBE_TIMEOUT_MS = 200;
// Set to a non-empty value, pinning does nothing: test runs on a machine with a
// running station never switch its real windows.
inline constexpr const char* TEST_ENV = "OSTREL_TEST";

using ImageNames = std::vector<std::string>;
// The process images whose windows may be touched ("qzv-shell.exe"), compared in
// lower case.
const ImageNames& SHELL_IMAGES();

bool is_pin_kind(std::string_view kind);

// found: native windows that matched (0: no shell window at all); changed: those
// whose state was really switched. A window that already stands as asked is found
// and not changed.
struct PinResult {
  int found = 0;
  int changed = 0;
  bool operator==(const PinResult&) const = default;
};

// The native title the shell gives the window of that kind and symbol; nullopt
// for a kind that cannot be pinned or a chart, heatmap or ladder without symbol.
std::optional<std::string> title_for(std::string_view kind, std::string_view symbol);

// Every top-level window whose whole title equals title without regard to case
// and whose owning process image is one of images, in enumeration order. May
// throw on a system error (apply catches it).
std::vector<windows::Handle> find_windows(std::string_view title,
                                          const ImageNames& images = SHELL_IMAGES());
bool is_topmost(windows::Handle window);

// Switches every matching window that does not already stand as asked; a window
// whose thread does not answer the probe, or that the system refuses to switch, is
// logged and left alone. May throw on a system error (apply catches it).
PinResult set_topmost(std::string_view title, bool on, const ImageNames& images = SHELL_IMAGES());

// The pin of one window kind and symbol; (0, 0) with OSTREL_TEST set, without a
// title, or after a system error (logged). Never throws.
PinResult apply(std::string_view kind, std::string_view symbol, bool on);

// Runs apply on the pinning worker (one thread named "winpin...", created on first
// use, kept for the life of the process) and resumes the caller on its own
// executor, so the event loop never waits on the window manager and two pin
// requests never switch windows at the same time.
boost::asio::awaitable<PinResult> apply_async(std::string kind, std::string symbol, bool on);

}  // namespace qzv::winpin
