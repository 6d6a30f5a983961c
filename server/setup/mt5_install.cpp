#include "setup/mt5_install.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/fsutil.hpp"
#include "platform/pyfmt.hpp"
#include "platform/u8path.hpp"
#include "platform/winpath.hpp"

namespace qzv::mt5_install {

namespace ic = install_common;
using winpath::join;

namespace {

const std::vector<std::string> TAIL = {"MQL5", "Experts"};
std::mutex copy_lock;

bool tail_ok(const std::string& resolved) { return winpath::ends_with_parts(resolved, TAIL); }


std::string utf16_to_utf8(std::string_view b, bool big_endian) {
  constexpr uint32_t REPLACEMENT = 0xFFFD;
  auto unit = [&](size_t i) -> uint32_t {
    auto hi = static_cast<unsigned char>(b[big_endian ? i : i + 1]);
    auto lo = static_cast<unsigned char>(b[big_endian ? i + 1 : i]);
    return (static_cast<uint32_t>(hi) << 8) | lo;
  };
  std::string out;
  size_t i = 0;
  while (i + 1 < b.size()) {
    uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < b.size()) {
        uint32_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          pyfmt::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      pyfmt::append_utf8(out, REPLACEMENT);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      pyfmt::append_utf8(out, REPLACEMENT);
    } else {
      pyfmt::append_utf8(out, u);
    }
  }
  if (i < b.size()) pyfmt::append_utf8(out, REPLACEMENT);  // a lone trailing byte
  return out;
}

std::string last_component(const std::string& path) {
  auto p = winpath::parts(path);
  if (p.empty() || p.back().empty()) return path;
  return p.back();
}

}  // namespace

const std::vector<std::string>& manual_steps() {
  static const std::vector<std::string> steps = {
      "MetaTrader: Tools > Options > Expert Advisors - tick \"Allow algorithmic trading\" and add 127.0.0.1 to the "
      "list of allowed addresses (without it SocketConnect fails with error 4014)",
      "Restart MetaTrader, then drag OstrelMT5 from the Navigator onto any chart - one instance drives every "
      "symbol, not just the chart's"};
  return steps;
}

std::string decode_origin(std::string_view bytes) {
  std::string text;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE)
    text = utf16_to_utf8(bytes.substr(2), false);
  else if (bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF)
    text = utf16_to_utf8(bytes.substr(2), true);
  else if (bytes.size() >= 2 && byte(1) == 0x00)
    text = utf16_to_utf8(bytes, false);
  else
    text = pyfmt::utf8_sanitize(bytes);
  static const std::string BOM = "\xEF\xBB\xBF";
  if (text.rfind(BOM, 0) == 0) text.erase(0, BOM.size());
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return pyfmt::strip(text);
}

std::vector<std::string> terminal_dirs(const Context& ctx) {
  std::vector<std::string> out;
  auto appdata = ctx.env("APPDATA");
  if (!appdata || appdata->empty()) return out;
  std::string base = join(join(*appdata, "MetaQuotes"), "Terminal");
  if (!ic::is_dir(base)) return out;
  struct Row {
    std::string path;
    std::string key;
    int64_t mtime;
  };
  std::vector<Row> rows;
  try {
    std::error_code ec;
    for (fs::directory_iterator it(ic::host(base), ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = u8path::to_utf8(it->path().filename());
      std::string key = winpath::lower(name);
      if (key == "help" || key == "common" || key == "community") continue;
      std::string dir = join(base, name);
      // A MetaTrader 4 data folder has MQL4 instead and never loads an .ex5.
      std::string mql5 = join(dir, "MQL5");
      if (!ic::is_dir(mql5)) continue;
      int64_t mtime = 0;
      std::error_code tec;
      auto t = fs::last_write_time(ic::host(mql5), tec);
      if (!tec) mtime = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
      rows.push_back({dir, key, mtime});
    }
  } catch (...) {
    return out;
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.key < b.key;
  });
  for (auto& r : rows) out.push_back(r.path);
  return out;
}

std::string check_target(std::string_view path, const Context& ctx) {
  return ic::check_target(path, ctx, tail_ok, TXT_PICK).error;
}

std::vector<std::string> candidates(const Context& ctx) {
  ic::CandidateList list;
  ic::add_checked(list, winpath::clean(ic::read_remembered(ctx, REG_VALUE)), ctx, tail_ok, TXT_PICK);
  for (const auto& t : terminal_dirs(ctx)) list.add(join(join(t, "MQL5"), "Experts"));
  return list.items();
}

std::string label_for(const std::string& experts_dir) {
  fs::path experts = ic::host(experts_dir);
  fs::path data = experts.parent_path().parent_path();
  if (auto bytes = fsutil::read_file(data / "origin.txt")) {
    std::string origin = decode_origin(*bytes);
    return last_component(origin);
  }
  return u8path::to_utf8(data.filename());
}

std::string source_ex5(const Context& ctx) {
  std::vector<fs::path> dirs;
  if (ctx.shipped)
    dirs = ic::packaged_dirs(ctx);
  else
    dirs = {ctx.project_root / "mt5", ctx.project_root / "dist", ctx.project_root};
  return ic::find_shipped(dirs, ADDON);
}

json status(const Context& ctx) {
  std::string source = source_ex5(ctx);
  std::vector<std::string> cands = candidates(ctx);
  std::string target = ic::first_existing(cands);
  std::string want = source.empty() ? "" : ic::digest(ic::host(source));
  json found = json::array();
  json terminals = json::array();
  for (const auto& c : cands) {
    if (!ic::is_dir(c)) continue;
    found.push_back(c);
    std::string file = join(c, ADDON);
    bool inst = ic::is_file(file);
    std::string d = inst ? ic::digest(ic::host(file)) : "";
    terminals.push_back(json{{"path", c},
                             {"label", label_for(c)},
                             {"installed", inst},
                             {"sameVersion", inst && !d.empty() && d == want}});
  }
  ic::InstalledCopy copy = ic::compare_installed(target, ADDON, source);
  const ic::StateTexts texts{"no-metatrader", TXT_NO_SOURCE, TXT_NO_TARGET, TXT_CONFLICT,
                             TXT_MISSING,     TXT_UNREADABLE, TXT_OLDER};
  auto conflict = [&target] { return ic::is_file(join(target, SOURCE_FILE)); };
  ic::Verdict v =
      ic::verdict(source, target, copy, texts, conflict).value_or(ic::Verdict{"current", std::string(TXT_CURRENT)});
  return json{{"state", v.state},              {"message", v.message},     {"source", source},
              {"target", target},              {"candidates", cands},      {"found", found},
              {"installed", copy.installed},   {"sameVersion", copy.same}, {"terminals", terminals},
              {"manualSteps", manual_steps()}};
}

InstallResult install(const Context& ctx, std::string_view dir) {
  return ic::guarded([&] {
    std::string source = source_ex5(ctx);
    if (source.empty()) return InstallResult::failure(std::string(TXT_NO_SOURCE));
    auto discover = [&ctx] { return ic::first_existing(candidates(ctx)); };
    auto chosen = ic::install_target(dir, ctx, tail_ok, TXT_PICK, discover, TXT_NO_TARGET_INSTALL);
    if (!chosen.error.empty()) return InstallResult::failure(chosen.error);
    const std::string& target = chosen.path;
    const fs::path folder = ic::host(target);
    if (!ic::is_dir(target)) {
      // A terminal that never had an Experts folder gets one, but only right inside MQL5.
      fs::path parent = folder.parent_path();
      std::error_code ec;
      bool parent_ok = !folder.empty() && fs::is_directory(parent, ec) &&
                       winpath::lower(u8path::to_utf8(parent.filename())) == "mql5";
      if (!parent_ok) return InstallResult::failure(ic::fill("folder does not exist: %s", {target}));
      fs::create_directory(folder, ec);
      if (ec) return InstallResult::failure(ic::fill("cannot create %s: %s", {target, ec.message()}));
    }
    std::vector<std::string> removed;
    {
      std::lock_guard lock(copy_lock);
      auto part = ic::remove_stale_part(target, ADDON);
      if (!part.error.empty()) return InstallResult::failure(part.error);
      if (!part.entry.empty()) removed.push_back(part.entry);
      auto aside = ic::move_source_aside(join(target, SOURCE_FILE), SOURCE_FILE, TXT_NOT_RENAMED);
      if (!aside.error.empty()) return InstallResult::failure(aside.error);
      if (!aside.entry.empty()) removed.push_back(aside.entry);
      auto err = ic::copy_error(ic::copy_via_part(ic::host(source), folder, ADDON), TXT_HELD);
      if (!err.empty()) return InstallResult::failure(err);
    }
    ic::remember(ctx, REG_VALUE, target);
    return ic::installed_with_removed(target, std::string(TXT_INSTALLED), removed);
  });
}

AutoInstallResult auto_install(const Context& ctx, const fs::path& data_dir) {
  ic::AutoSpec spec{MARKER, LOGGER, "MetaTrader bridge installed automatically: {}",
                    "automatic MT5 bridge install failed: {}"};
  auto run = [&ctx] { return install(ctx); };
  return ic::auto_install_from_status(status(ctx), data_dir, run, spec, ctx);
}

}  // namespace qzv::mt5_install
