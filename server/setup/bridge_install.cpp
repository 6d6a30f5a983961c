#include "setup/bridge_install.hpp"

#include <mutex>

#include "platform/file_version.hpp"
#include "platform/u8path.hpp"
#include "platform/winpath.hpp"

namespace qzv::bridge_install {

namespace ic = install_common;
using winpath::join;

namespace {

const std::vector<std::string> TAIL = {"NinjaTrader 8", "bin", "Custom"};

// One copy at a time: an automatic install and one from the dialog never write
// the same part file together.
std::mutex copy_lock;

bool tail_ok(const std::string& resolved) { return winpath::ends_with_parts(resolved, TAIL); }

std::string under_root(const std::string& root) {
  std::string p = root;
  for (const auto& part : TAIL) p = join(p, part);
  return p;
}

// The candidates and the target an install without a named folder would use.
struct Found {
  std::vector<std::string> candidates;
  std::string target;
};

Found discover(const Context& ctx) {
  Found f;
  f.candidates = candidates(ctx);
  f.target = ic::first_existing(f.candidates);
  return f;
}

bool source_beside(const std::string& target) {
  return ic::is_file(join(target, SOURCE_FILE)) || ic::is_file(join(join(target, ADDONS_DIR), SOURCE_FILE));
}

}  // namespace

std::string check_target(std::string_view path, const Context& ctx) {
  return ic::check_target(path, ctx, tail_ok, TXT_PICK).error;
}

std::vector<std::string> candidates(const Context& ctx) {
  ic::CandidateList list;
  ic::add_checked(list, winpath::clean(ic::read_remembered(ctx, REG_VALUE)), ctx, tail_ok, TXT_PICK);
  std::vector<std::string> roots;
  try {
    auto personal = ctx.reg().read_string(env::Hive::current_user, SHELL_FOLDERS_KEY, "Personal");
    if (personal) {
      std::string expanded = winpath::expand_vars(*personal, [&](const std::string& n) { return ctx.env(n); });
      expanded = winpath::clean(expanded);
      if (!expanded.empty()) roots.push_back(expanded);
    }
  } catch (...) {
  }
  if (!ctx.home.empty()) {
    roots.push_back(join(ctx.home, "Documents"));
    roots.push_back(join(ctx.home, "Dokumente"));
  }
  for (const char* var : {"OneDrive", "OneDriveCommercial", "OneDriveConsumer"}) {
    auto v = ctx.env(var);
    if (!v || v->empty()) continue;
    roots.push_back(join(*v, "Documents"));
    roots.push_back(join(*v, "Dokumente"));
  }
  for (const auto& r : roots) list.add(under_root(r));
  return list.items();
}

std::string source_dll(const Context& ctx) {
  std::vector<fs::path> dirs;
  if (ctx.shipped)
    dirs = ic::packaged_dirs(ctx);
  else
    dirs = {ctx.project_root / "dist", ctx.project_root / "nt8" / "dist", ctx.project_root};
  return ic::find_shipped(dirs, ADDON);
}

std::string file_version(const std::string& path) {
  if (path.empty()) return "";
  return file_version::file_version(ic::host(path));
}

std::vector<std::string> stale_copies(const std::string& target) {
  std::vector<std::string> out;
  if (target.empty()) return out;
  for (const auto& p : {join(join(target, ADDONS_DIR), ADDON), join(target, std::string(ADDON) + ".part")})
    if (ic::is_file(p)) out.push_back(p);
  return out;
}

json status(const Context& ctx) {
  std::string source = source_dll(ctx);
  Found f = discover(ctx);
  json found = json::array();
  for (const auto& c : f.candidates)
    if (ic::is_dir(c)) found.push_back(c);
  ic::InstalledCopy copy = ic::compare_installed(f.target, ADDON, source);
  const ic::StateTexts texts{"no-ninjatrader", TXT_NO_SOURCE, TXT_NO_TARGET, TXT_CONFLICT,
                             TXT_MISSING,      TXT_UNREADABLE, TXT_OLDER};
  auto conflict = [&f] { return source_beside(f.target); };
  ic::Verdict v =
      ic::verdict(source, f.target, copy, texts, conflict).value_or(ic::Verdict{"current", std::string(TXT_CURRENT)});
  return json{{"state", v.state},
              {"message", v.message},
              {"source", source},
              {"target", f.target},
              {"candidates", f.candidates},
              {"found", found},
              {"installed", copy.installed},
              {"sameVersion", copy.same},
              {"version", copy.installed ? file_version(copy.path) : ""},
              {"bundledVersion", file_version(source)},
              {"stale", stale_copies(f.target)}};
}

InstallResult install(const Context& ctx, std::string_view dir) {
  return ic::guarded([&] {
    std::string source = source_dll(ctx);
    if (source.empty()) return InstallResult::failure(std::string(TXT_NO_SOURCE));
    auto discover_target = [&ctx] { return discover(ctx).target; };
    auto chosen = ic::install_target(dir, ctx, tail_ok, TXT_PICK, discover_target, TXT_NO_TARGET_INSTALL);
    if (!chosen.error.empty()) return InstallResult::failure(chosen.error);
    const std::string& target = chosen.path;
    if (!ic::is_dir(target)) return InstallResult::failure(ic::fill("folder does not exist: %s", {target}));
    const fs::path folder = ic::host(target);
    std::vector<std::string> removed;
    {
      std::lock_guard lock(copy_lock);
      for (const auto& stale : stale_copies(target)) {
        std::string err = ic::remove_stale(stale);
        if (!err.empty()) return InstallResult::failure(err);
        fs::path p = ic::host(stale);
        removed.push_back(p.parent_path() == folder ? u8path::to_utf8(p.filename())
                                                    : std::string(ADDONS_DIR) + "\\" + u8path::to_utf8(p.filename()));
      }
      for (const auto& src : {join(target, SOURCE_FILE), join(join(target, ADDONS_DIR), SOURCE_FILE)}) {
        auto aside = ic::move_source_aside(src, SOURCE_FILE, TXT_NOT_RENAMED);
        if (!aside.error.empty()) return InstallResult::failure(aside.error);
        if (!aside.entry.empty()) removed.push_back(aside.entry);
      }
      auto err = ic::copy_error(ic::copy_via_part(ic::host(source), folder, ADDON), TXT_HELD);
      if (!err.empty()) return InstallResult::failure(err);
    }
    ic::remember(ctx, REG_VALUE, target);
    std::string version = file_version(source);
    InstallResult r = ic::installed_with_removed(target, ic::fill(TXT_INSTALLED, {version}), removed);
    r.version = version;
    return r;
  });
}

AutoInstallResult auto_install(const Context& ctx, const fs::path& data_dir) {
  ic::AutoSpec spec{MARKER, LOGGER, "NinjaTrader bridge installed automatically: {}",
                    "automatic bridge install failed: {}"};
  auto run = [&ctx] { return install(ctx); };
  return ic::auto_install_from_status(status(ctx), data_dir, run, spec, ctx);
}

}  // namespace qzv::bridge_install
