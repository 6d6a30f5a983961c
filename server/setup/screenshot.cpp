#include "setup/screenshot.hpp"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "core/config.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/fsutil.hpp"
#include "platform/pyfmt.hpp"
#include "platform/u8path.hpp"

namespace qzv::screenshots {

using pyfmt::fill;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

FolderCheck refused(std::string_view text) {
  FolderCheck c;
  c.error = text;
  return c;
}

// Creates a file that must not exist yet; nullptr with errno set otherwise.
std::FILE* create_new(const fs::path& path) { return fsutil::open_new_stream(path); }

}  // namespace

fs::path desktop_dir() { return env::desktop_dir(); }

FolderCheck shape(const json& value) {
  if (!value.is_string()) return refused(TXT_TYPE_A_FOLDER);
  std::string text = pyfmt::strip(value.get<std::string>());
  size_t b = text.find_first_not_of('"');
  size_t e = text.find_last_not_of('"');
  text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  text = pyfmt::strip(text);
  if (text.empty()) return refused(TXT_TYPE_A_FOLDER);
  if (pyfmt::cp_len(text) > FOLDER_PATH_MAX) return refused(TXT_PATH_TOO_LONG);
  for (char c : text)
    if (static_cast<unsigned char>(c) < 32) return refused(TXT_NOT_USABLE);
  std::string back = text;
  for (char& c : back)
    if (c == '/') c = '\\';
  if (back.rfind("\\\\", 0) == 0) return refused(TXT_NETWORK_PATH);
  fs::path normal;
  try {
    normal = u8path::from_utf8(text).lexically_normal();
    // A trailing separator leaves an empty last element; the folder is the same.
    while (!normal.empty() && normal.filename().empty() && normal != normal.root_path())
      normal = normal.parent_path();
  } catch (const std::exception&) {
    return refused(TXT_NOT_USABLE);
  }
  if (normal.empty()) return refused(TXT_NOT_USABLE);
  if (!normal.is_absolute()) return refused(TXT_NOT_ABSOLUTE);
  FolderCheck ok;
  ok.ok = true;
  ok.folder = std::move(normal);
  return ok;
}

FolderCheck check_folder(const json& value) {
  FolderCheck c = shape(value);
  if (!c.ok) return c;
  const std::string shown = u8path::to_utf8(c.folder);
  std::error_code ec;
  fs::file_status st = fs::status(c.folder, ec);
  if (ec && st.type() != fs::file_type::not_found) return refused(TXT_NOT_USABLE);
  if (!fs::exists(st)) return refused(fill(TXT_MISSING, {shown}));
  if (!fs::is_directory(st)) return refused(fill(TXT_IS_FILE, {shown}));
  // The ordinary access test says nothing about access lists: try it for real.
  fs::path probe = c.folder / (std::string(WRITE_CHECK_PREFIX) + crypto::hex(crypto::random_bytes(16)) + ".tmp");
  std::FILE* f = create_new(probe);
  if (!f) return refused(fill(TXT_CANNOT_WRITE, {shown, errno_text(errno)}));
  std::fclose(f);
  fs::remove(probe, ec);
  return c;
}

Target target(const config::Settings& settings) {
  std::string conf = pyfmt::strip(settings.str("screenshot_dir"));
  if (!conf.empty()) return {u8path::from_utf8(conf), false};
  return {desktop_dir(), true};
}

json status(const config::Settings& settings) {
  Target t = target(settings);
  fs::path desk = desktop_dir();
  std::string problem;
  if (!t.desktop) {
    FolderCheck s = shape(json(u8path::to_utf8(t.folder)));
    if (!s.ok) problem = fill(TXT_CONFIG_UNUSABLE, {s.error});
  }
  if (problem.empty()) {
    std::error_code ec;
    if (!fs::is_directory(t.folder, ec))
      problem = fill(t.desktop ? TXT_DESKTOP_MISSING : TXT_FOLDER_GONE, {u8path::to_utf8(t.folder)});
  }
  return {{"ok", true},
          {"dir", u8path::to_utf8(t.folder)},
          {"desktop", t.desktop},
          {"desktopDir", u8path::to_utf8(desk)},
          {"usable", problem.empty()},
          {"problem", problem}};
}

bool is_png(std::string_view bytes) {
  if (bytes.size() < PNG_MIN_BYTES) return false;
  return bytes.substr(0, 8) == PNG_SIGNATURE && bytes.substr(8, 8) == IHDR_HEAD &&
         bytes.substr(bytes.size() - IEND_TAIL.size()) == IEND_TAIL;
}

std::optional<std::string_view> kind_word(std::string_view kind) {
  for (const auto& k : KINDS)
    if (k.kind == kind) return k.word;
  return std::nullopt;
}

std::string clean_label(std::string_view label, size_t max) {
  std::string out;
  for (char c : label) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) out += c;
  }
  if (out.size() > max) out.resize(max);
  return out;
}

std::string file_name(std::string_view kind, std::string_view market, std::string_view timeframe,
                      const std::tm& local) {
  auto word = kind_word(kind);
  if (!word) throw std::invalid_argument("unknown screenshot kind");
  std::string name = "QZV_" + std::string(*word);
  for (std::string part : {clean_label(market, SYMBOL_MAX), clean_label(timeframe, TF_MAX)})
    if (!part.empty()) name += "_" + part;
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  return name + "_" + stamp + ".png";
}

SaveResult save(std::string_view bytes, std::string_view kind, std::string_view market,
                std::string_view timeframe, const fs::path& folder, std::optional<std::time_t> when) {
  SaveResult r;
  if (!is_png(bytes)) {
    r.reason = "not_png";
    r.error = TXT_NOT_PNG;
    return r;
  }
  std::time_t t = when ? *when : std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  std::string name;
  try {
    name = file_name(kind, market, timeframe, local);
  } catch (const std::invalid_argument& e) {
    r.reason = "kind";
    r.error = e.what();
    return r;
  }
  r.reason = "folder";
  const std::string shown = u8path::to_utf8(folder);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    r.error = fill(TXT_FOLDER_GONE, {shown});
    return r;
  }
  const std::string stem = name.substr(0, name.size() - 4);  // without ".png"
  for (int i = 1; i <= SUFFIX_MAX; ++i) {
    fs::path path = folder / u8path::from_utf8(i == 1 ? name : stem + "-" + std::to_string(i) + ".png");
    std::FILE* f = create_new(path);
    if (!f) {
      if (errno == EEXIST) continue;
      r.error = fill(TXT_CANNOT_WRITE, {shown, errno_text(errno)});
      return r;
    }
    errno = 0;
    size_t written = std::fwrite(bytes.data(), 1, bytes.size(), f);
    int write_err = written == bytes.size() ? 0 : (errno ? errno : EIO);
    if (std::fclose(f) != 0 && !write_err) write_err = errno ? errno : EIO;
    if (write_err) {
      fs::remove(path, ec);  // no partial picture stays behind
      r.error = fill(TXT_WRITE_FAILED, {u8path::to_utf8(path), errno_text(write_err)});
      return r;
    }
    r.ok = true;
    r.reason.clear();
    r.path = std::move(path);
    return r;
  }
  r.error = fill(TXT_ALL_TAKEN, {shown, std::to_string(SUFFIX_MAX), name});
  return r;
}

SaveResult save_for(const config::Settings& settings, std::string_view bytes, std::string_view kind,
                    std::string_view market, std::string_view timeframe) {
  Target t = target(settings);
  if (!t.desktop) {
    FolderCheck s = shape(json(u8path::to_utf8(t.folder)));
    if (!s.ok) {
      SaveResult r;
      r.reason = "folder";
      r.error = fill(TXT_CONFIG_UNUSABLE, {s.error});
      return r;
    }
  }
  SaveResult r = save(bytes, kind, market, timeframe, t.folder);
  r.desktop = t.desktop;
  return r;
}

}  // namespace qzv::screenshots
