/*
 * Turns a window kind and a symbol into a window on the host: the kind selects a table row, and
 * the cleaned symbol completes its label, address and title. The label is a window's identity and
 * is looked up before anything is created, so a repeated request brings the open window forward.
 * Page commands arrive by name with JSON arguments and end in the same path. Errors travel back as
 * text, while the results of icon, focus and sizing calls are dropped.
 */
#include "station_windows.hpp"

#include <array>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qzv::shell {

namespace {

// The array size must match the rows: a larger number would add blank rows, and window_row("")
// would then find one.
constexpr std::array<WindowRow, 8> WINDOW_TABLE = {{
    {"market", "market-", "/?symbol=", "QZV - ", true, 1280, 840, 900, 600},
    {"dom", "dom-", "/deepdom?symbol=", "QZV Heatmap - ", true, 1280, 840, 900, 600},
    {"ladder", "ladder-", "/ladder?symbol=", "QZV Ladder - ", true, 460, 900, 360, 480},
    {"analytics", "analytics-", "/analytics?symbol=", "QZV Analytics - ", true, 1440, 860, 900, 600},
    {"journal", "journal", "/journal", "QZV Trading Journal", false, 1240, 840, 900, 600},
    {"builder", "builder", "/builder", "QZV Strategie Builder", false, 1480, 900, 900, 600},
    {"dashboard", "dashboard", "/dashboard", "QZV Dashboard", false, 1180, 800, 900, 600},
    {"builderguide", "builderguide", "/builderguide", "QZV Builder Guide", false, 1200, 900, 900, 600},
}};

// Explicit ranges keep the result independent of the locale and of whether char is signed.
bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The first of the two candidate files that reads and decodes.
std::optional<Icon> find_icon(const ShellConfig& config) {
  std::vector<fs::path> candidates;
  if (config.resource_dir) candidates.push_back(*config.resource_dir / ICON_FILE);
  // With the error code, a working folder that no longer exists just drops this candidate instead
  // of throwing.
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) candidates.push_back(cwd / ICON_FILE);
  for (const fs::path& p : candidates) {
    std::optional<std::string> bytes = read_file(p);
    if (!bytes) continue;
    if (std::optional<Icon> icon = decode_image(*bytes)) return icon;
  }
  return std::nullopt;
}

}  // namespace

const WindowRow* window_row(std::string_view kind) {
  for (const WindowRow& r : WINDOW_TABLE)
    if (r.kind == kind) return &r;
  return nullptr;
}

std::string clean_symbol(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!ascii_alnum(c)) continue;  // bytes of non-ASCII characters are never alphanumeric ASCII
    out += c;
    // Only kept characters count towards the limit: "NQ 09-26" counts as six, "NQ0926".
    if (out.size() == CLEAN_SYMBOL_MAX) break;
  }
  return out;
}

std::optional<std::string> make_window(Station& st, const WindowSpec& spec) {
  if (std::optional<std::string> err = st.host.create(spec)) return err;
  if (std::optional<Icon> icon = find_icon(st.config)) st.host.set_icon(spec.label, *icon);
  return std::nullopt;
}

std::optional<std::string> open_or_focus(Station& st, std::string_view kind, std::string_view symbol) {
  const WindowRow* row = window_row(kind);
  if (!row) return "unknown window kind " + std::string(kind);
  std::string clean;
  std::string label(row->label);
  if (row->with_symbol) {
    clean = clean_symbol(symbol);
    if (clean.empty()) return std::string(BAD_SYMBOL);
    // Lower case in the label only: "es" and "ES" share "market-es", while address and title keep
    // the case of the request that created the window.
    label += ascii_lower(clean);
  }
  if (st.host.has(label)) {
    // A hidden window stays hidden; an open one keeps its page and title.
    if (st.host.is_minimized(label)) st.host.restore(label);
    st.host.focus(label);
    return std::nullopt;
  }
  WindowSpec spec;
  spec.label = label;
  // For windows without a symbol clean is empty and the table's path stands alone. A cleaned
  // symbol needs no URL escaping, as it holds only letters and digits.
  spec.url = st.config.base_address() + std::string(row->path) + clean;
  spec.title = std::string(row->title) + clean;
  spec.width = row->width;
  spec.height = row->height;
  spec.min_width = row->min_width;
  spec.min_height = row->min_height;
  return make_window(st, spec);
}

std::optional<std::string> open_market_window(Station& st, std::string_view symbol) {
  return open_or_focus(st, "market", symbol);
}

std::optional<std::string> open_dom_window(Station& st, std::string_view symbol) {
  return open_or_focus(st, "dom", symbol);
}

void resize_main_window(Station& st, bool login) {
  if (!st.host.has(MAIN_LABEL)) return;
  if (login) {
    // The maximized state is left first, since the fixed size and the centring are meant for a
    // normal window.
    st.host.unmaximize(MAIN_LABEL);
    st.host.set_min_size(MAIN_LABEL, LOGIN_WIDTH, LOGIN_HEIGHT);
    st.host.set_size(MAIN_LABEL, LOGIN_WIDTH, LOGIN_HEIGHT);
    st.host.center(MAIN_LABEL);
  } else {
    // Lowers the sign-in minimum of 1090 x 660 to 900 x 600, so the window can be made smaller
    // once it is no longer maximized.
    st.host.set_min_size(MAIN_LABEL, WORK_MIN_WIDTH, WORK_MIN_HEIGHT);
    st.host.maximize(MAIN_LABEL);
  }
}

std::optional<std::string> run_command(Station& st, const std::string& name, const json& args) {
  const bool market = name == OPEN_MARKET_COMMAND;
  if (!market && name != OPEN_DOM_COMMAND) return "command " + name + " not found";
  auto it = args.is_object() ? args.find("symbol") : args.end();
  // The order of the tests matters: the iterator is read only after args is known to be an object
  // that holds the key. {"symbol": 5} gets as far as the last test and fails there.
  if (!args.is_object() || it == args.end() || !it->is_string())
    return "invalid args for command " + name + ": the argument symbol must be a text";
  const std::string& symbol = it->get_ref<const std::string&>();
  return market ? open_market_window(st, symbol) : open_dom_window(st, symbol);
}

}  // namespace qzv::shell
