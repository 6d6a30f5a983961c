/*
 * Turns picture bytes into plain RGBA with gdk-pixbuf, and keeps the window states in a JSON file
 * between runs. The states live in a map by label: load replaces the map with the file's content,
 * get and put touch only the map, and save writes the whole map back. A put is therefore lost
 * without a later save, and a load drops whatever was not saved.
 */
#include "window_host.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unistd.h>

#include "shell_config.hpp"

namespace qzv::shell {

std::optional<Icon> decode_image(const std::string& bytes) {
  if (bytes.empty()) return std::nullopt;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  // The close stands left of && so that it runs even after a failed write; gdk-pixbuf wants a
  // loader closed before its last reference goes.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  std::optional<Icon> out;
  // The pixbuf belongs to the loader and no reference of our own is taken, so the pixels must be
  // copied before the unref below.
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pb && gdk_pixbuf_get_colorspace(pb) == GDK_COLORSPACE_RGB && gdk_pixbuf_get_bits_per_sample(pb) == 8) {
    const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
    const int channels = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
    const bool alpha = gdk_pixbuf_get_has_alpha(pb);
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    if (w > 0 && h > 0 && (channels == 3 || channels == 4)) {
      Icon icon{w, h, {}};
      icon.rgba.reserve(static_cast<size_t>(w) * h * 4);
      for (int y = 0; y < h; ++y) {
        // Rows may end in padding. With 3 RGB pixels and a stride of 12, row 1 starts at byte 12,
        // not 9, and the 3 spare bytes are skipped.
        const guchar* row = px + static_cast<size_t>(y) * stride;
        for (int x = 0; x < w; ++x) {
          const guchar* p = row + x * channels;
          icon.rgba.insert(icon.rgba.end(), {p[0], p[1], p[2], alpha ? p[3] : guchar(255)});
        }
      }
      out = std::move(icon);
    }
  }
  g_object_unref(loader);
  return out;
}

// ---------------------------------------------------------------------------
// Window-state file

std::optional<fs::path> WindowStateFile::default_path() {
  fs::path base;
  // The test for a leading slash also turns down an empty variable, which then falls through to
  // HOME.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    base = x;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = fs::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / APP_IDENTIFIER / WINDOW_STATE_FILE;
}

namespace {
std::optional<int> int_member(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  // The range is tested on the 64-bit value, before the cast to int. Numbers written with a
  // fraction or exponent, such as 1e30, are no integers to the parser and were dropped above.
  int64_t v = it->get<int64_t>();
  if (v < -100000 || v > 100000) return std::nullopt;
  return static_cast<int>(v);
}
bool bool_member(const json& o, const char* key, bool fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() ? it->get<bool>() : fallback;
}
}  // namespace

void WindowStateFile::load() {
  states_.clear();
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  // Broken text gives a discarded value instead of an exception, and that is not an object either,
  // so the next line covers both cases.
  json doc = json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return;
  for (const auto& [label, o] : doc.items()) {
    if (!o.is_object()) continue;
    WindowState s;
    s.width = int_member(o, "width");
    s.height = int_member(o, "height");
    // Sizes must be above zero, while x and y may be negative. A bad size is only forgotten; the
    // rest of the entry stays.
    if (s.width && *s.width <= 0) s.width.reset();
    if (s.height && *s.height <= 0) s.height.reset();
    s.x = int_member(o, "x");
    s.y = int_member(o, "y");
    s.maximized = bool_member(o, "maximized", false);
    s.visible = bool_member(o, "visible", true);
    s.decorated = bool_member(o, "decorated", true);
    s.fullscreen = bool_member(o, "fullscreen", false);
    states_[label] = s;
  }
}

bool WindowStateFile::save() const {
  json doc = json::object();
  for (const auto& [label, s] : states_) {
    json o = json::object();
    if (s.width) o["width"] = *s.width;
    if (s.height) o["height"] = *s.height;
    if (s.x) o["x"] = *s.x;
    if (s.y) o["y"] = *s.y;
    o["maximized"] = s.maximized;
    o["visible"] = s.visible;
    o["decorated"] = s.decorated;
    o["fullscreen"] = s.fullscreen;
    doc[label] = o;
  }
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  // The side file lies in the same folder, so the rename stays within one file system and replaces
  // the old file in one step.
  fs::path side = file_;
  side += ".part";
  {
    std::ofstream out(side, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << doc.dump(2) << '\n';
    out.flush();
    // Tested after the flush, because errors of buffered output, such as a full disk, may show
    // only then.
    if (!out) {
      out.close();
      fs::remove(side, ec);
      return false;
    }
  }
  fs::rename(side, file_, ec);
  if (ec) {
    fs::remove(side, ec);
    return false;
  }
  return true;
}

std::optional<WindowState> WindowStateFile::get(const std::string& label) const {
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qzv::shell
