#pragma once
// The station's windows: the table of labels, pages, titles and sizes, the one
// operation that creates a window, opening or bringing forward a window of the
// table, the symbol rule, the two page commands and the main window's two sizes.
//
// Titles are fixed at creation and never change: the server's window pinning
// finds windows by their exact title.
#include <optional>
#include <string>
#include <string_view>

#include "shell_config.hpp"
#include "window_host.hpp"

namespace qzv::shell {

inline constexpr const char* MAIN_LABEL = "main";
inline constexpr const char* DASHBOARD_LABEL = "dashboard";
inline constexpr const char* BAD_SYMBOL = "bad symbol";
inline constexpr size_t CLEAN_SYMBOL_MAX = 12;
inline constexpr const char* ICON_FILE = "icons/window.png";

struct WindowRow {
  std::string_view kind;
  std::string_view label;      // the fixed label, or the prefix of a symbol window's label
  std::string_view path;       // the page path; a symbol window's ends in "symbol="
  std::string_view title;      // the title, or the prefix of a symbol window's title
  bool with_symbol;
  double width, height, min_width, min_height;
};

// The main window (its address is the base address alone).
inline constexpr WindowRow MAIN_WINDOW{"main", "main", "", PRODUCT_NAME, false, 1090, 660, 900, 600};
inline constexpr double LOGIN_WIDTH = 1090, LOGIN_HEIGHT = 660;
inline constexpr double WORK_MIN_WIDTH = 900, WORK_MIN_HEIGHT = 600;

// The row of a request kind, or nullptr.
const WindowRow* window_row(std::string_view kind);

// 1 to 12 ASCII letters and digits of the text, in order and case; empty when
// it holds none.
std::string clean_symbol(std::string_view text);

// Everything a window operation needs: the layer and the fixed values.
struct Station {
  WindowHost& host;
  const ShellConfig& config;
};

// Creates the window and gives it the icon; the layer's error when it cannot
// be created. Icon problems are never reported.
std::optional<std::string> make_window(Station& st, const WindowSpec& spec);
// Opens the window of the row for the symbol, or restores (when minimized) and
// focuses the open one. nullopt on success, else the error text ("bad symbol",
// or the text of a creation failure).
std::optional<std::string> open_or_focus(Station& st, std::string_view kind, std::string_view symbol);
std::optional<std::string> open_market_window(Station& st, std::string_view symbol);
std::optional<std::string> open_dom_window(Station& st, std::string_view symbol);
// Sign-in size (login) or working size of the main window; every step's
// failure is ignored, and without a main window nothing happens.
void resize_main_window(Station& st, bool login);

// The page commands: open_market_window and open_dom_window with the named
// argument symbol (a text). nullopt on success, else the error text.
std::optional<std::string> run_command(Station& st, const std::string& name, const json& args);

}  // namespace qzv::shell
