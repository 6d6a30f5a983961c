#include "setup/bridge_install.hpp"

#include <mutex>

#include "platform/file_version.hpp"
#include "platform/winpath.hpp"

namespace qzv::bridge_install {

namespace ic = install_common;
using winpath::join;

namespace {

const std::vector<std::string> TAIL = {"NinjaTrader 8", "bin", "Custom"};

// One copy at a time: an automatic install and one from the dialog never write
// the same part file together.
std::mutex copy_lock;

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
  auto tail = [](const std::string& resolved) { return winpath::ends_with_parts(resolved, TAIL); };
  return ic::check_target(path, ctx, tail, TXT_PICK).error;
}

std::vector<std::string> candidates(const Context& ctx) {
  ic::CandidateList list;
  std::string remembered = winpath::clean(ic::read_remembered(ctx, REG_VALUE));
  if (!remembered.empty()) {
    auto tail = [](const std::string& resolved) { return winpath::ends_with_parts(resolved, TAIL); };
    auto checked = ic::check_target(remembered, ctx, tail, TXT_PICK);
    // A refused value is ignored, so a wrong choice made once cannot become permanent.
    if (checked.error.empty()) list.add(checked.path);
  }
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
  std::string installed_path = f.target.empty() ? "" : join(f.target, ADDON);
  bool installed = !installed_path.empty() && ic::is_file(installed_path);
  std::string have = installed ? ic::digest(ic::host(installed_path)) : "";
  std::string want = source.empty() ? "" : ic::digest(ic::host(source));
  bool same = installed && !have.empty() && have == want;

  std::string state, message;
  if (source.empty()) {
    state = "no-source", message = TXT_NO_SOURCE;
  } else if (f.target.empty()) {
    state = "no-ninjatrader", message = TXT_NO_TARGET;
  } else if (source_beside(f.target)) {
    state = "source-conflict", message = TXT_CONFLICT;
  } else if (!installed) {
    state = "missing", message = TXT_MISSING;
  } else if (have.empty()) {
    // A DLL that cannot be read is not known to be current: offer the install.
    state = "outdated", message = TXT_UNREADABLE;
  } else if (have != want) {
    state = "outdated", message = TXT_OLDER;
  } else {
    state = "current", message = TXT_CURRENT;
  }
  return json{{"state", state},
              {"message", message},
              {"source", source},
              {"target", f.target},
              {"candidates", f.candidates},
              {"found", found},
              {"installed", installed},
              {"sameVersion", same},
              {"version", installed ? file_version(installed_path) : ""},
              {"bundledVersion", file_version(source)},
              {"stale", stale_copies(f.target)}};
}

InstallResult install(const Context& ctx, std::string_view dir) {
  try {
    std::string source = source_dll(ctx);
    if (source.empty()) return InstallResult::failure(std::string(TXT_NO_SOURCE));
    std::string target;
    if (!winpath::clean(dir).empty()) {
      auto tail = [](const std::string& resolved) { return winpath::ends_with_parts(resolved, TAIL); };
      auto checked = ic::check_target(dir, ctx, tail, TXT_PICK);
      if (!checked.error.empty()) return InstallResult::failure(checked.error);
      target = checked.path;
    } else {
      target = discover(ctx).target;
      if (target.empty()) return InstallResult::failure(std::string(TXT_NO_TARGET_INSTALL));
    }
    // Discovered folders too: a share is never touched, let alone created.
    if (winpath::is_network(target)) return InstallResult::failure(std::string(ic::TXT_NETWORK));
    if (!ic::is_dir(target)) return InstallResult::failure(ic::fill("folder does not exist: %s", {target}));
    const fs::path folder = ic::host(target);
    std::vector<std::string> removed;
    {
      std::lock_guard lock(copy_lock);
      for (const auto& stale : stale_copies(target)) {
        fs::path p = ic::host(stale);
        std::string err = ic::remove_file(p);
        if (!err.empty()) return InstallResult::failure(ic::fill("could not remove the stale %s: %s", {stale, err}));
        removed.push_back(p.parent_path() == folder ? p.filename().string()
                                                    : std::string(ADDONS_DIR) + "\\" + p.filename().string());
      }
      // A source file beside the DLL may be someone's working copy: moved aside, not deleted.
      for (const auto& src : {join(target, SOURCE_FILE), join(join(target, ADDONS_DIR), SOURCE_FILE)}) {
        if (!ic::is_file(src)) continue;
        auto moved = ic::move_aside(ic::host(src));
        if (!moved) return InstallResult::failure(std::string(TXT_NOT_RENAMED));
        removed.push_back(std::string(SOURCE_FILE) + " -> " + *moved);
      }
      auto copied = ic::copy_via_part(ic::host(source), folder, ADDON);
      if (!copied.ok) {
        if (copied.permission) return InstallResult::failure(std::string(TXT_HELD));
        return InstallResult::failure("copy failed: " + copied.error);
      }
    }
    ic::remember(ctx, REG_VALUE, target);
    std::string version = file_version(source);
    InstallResult r;
    r.ok = true;
    r.target = target;
    r.message = ic::fill(TXT_INSTALLED, {version});
    if (!removed.empty()) r.message += " (removed: " + ic::join_texts(removed, ", ") + ")";
    r.removed = removed;
    r.report_removed = true;
    r.version = version;
    return r;
  } catch (const std::exception& e) {
    return InstallResult::failure(std::string("copy failed: ") + e.what());
  }
}

AutoInstallResult auto_install(const Context& ctx, const fs::path& data_dir) {
  json st = status(ctx);
  std::string source = st["source"].get<std::string>();
  std::string shipped = source.empty() ? "" : ic::digest(ic::host(source));
  ic::AutoSpec spec{MARKER, LOGGER, "NinjaTrader bridge installed automatically: {}",
                    "automatic bridge install failed: {}"};
  auto run = [&ctx] { return install(ctx); };
  return ic::run_auto_install(data_dir, st["state"].get<std::string>(), shipped, run, spec, ctx);
}

}  // namespace qzv::bridge_install
