#include "setup/atas_install.hpp"

#include <mutex>

#include "platform/winpath.hpp"

namespace qzv::atas_install {

namespace ic = install_common;
using winpath::join;

namespace {

const std::vector<std::string> TAIL = {"ATAS", "Strategies"};
std::mutex copy_lock;

bool tail_ok(const std::string& resolved) { return winpath::ends_with_parts(resolved, TAIL); }

// The first existing candidate; when none exists but ATAS is installed, the first
// candidate (ATAS creates its data folder only at its first start).
std::string pick_target(const Context& ctx, const std::vector<std::string>& cands) {
  std::string t = ic::first_existing(cands);
  if (t.empty() && !cands.empty() && platform_installed(ctx)) t = cands.front();
  return t;
}

}  // namespace

const std::vector<std::string>& manual_steps() {
  static const std::vector<std::string> steps = {
      "close ATAS if it is running",
      "copy MorvaneBridgeAtas.dll into %APPDATA%\\ATAS\\Strategies (create the folder if it does not exist)",
      "start ATAS, open a chart and add the chart strategy 'Morvane Bridge'"};
  return steps;
}

std::string check_target(std::string_view path, const Context& ctx) {
  return ic::check_target(path, ctx, tail_ok, TXT_PICK).error;
}

std::vector<std::string> candidates(const Context& ctx) {
  ic::CandidateList list;
  std::string remembered = winpath::clean(ic::read_remembered(ctx, REG_VALUE));
  if (!remembered.empty()) {
    auto checked = ic::check_target(remembered, ctx, tail_ok, TXT_PICK);
    if (checked.error.empty()) list.add(checked.path);
  }
  auto appdata = ctx.env("APPDATA");
  if (appdata && !appdata->empty()) list.add(join(join(*appdata, "ATAS"), "Strategies"));
  if (!ctx.home.empty()) list.add(join(join(join(ctx.home, "Documents"), "ATAS"), "Strategies"));
  return list.items();
}

bool platform_installed(const Context& ctx) {
  for (const auto& d : ctx.atas_program_dirs)
    if (ic::is_dir(d)) return true;
  return false;
}

std::string source_dll(const Context& ctx) {
  std::vector<fs::path> dirs;
  if (ctx.shipped)
    dirs = ic::packaged_dirs(ctx);
  else
    dirs = {ctx.project_root / "atas" / "bin" / "Release", ctx.project_root / "dist", ctx.project_root};
  return ic::find_shipped(dirs, ADDON);
}

json status(const Context& ctx) {
  std::string source = source_dll(ctx);
  std::vector<std::string> cands = candidates(ctx);
  std::string target = pick_target(ctx, cands);
  std::string installed_path = target.empty() ? "" : join(target, ADDON);
  bool installed = !installed_path.empty() && ic::is_file(installed_path);
  std::string have = installed ? ic::digest(ic::host(installed_path)) : "";
  std::string want = source.empty() ? "" : ic::digest(ic::host(source));
  bool same = installed && !have.empty() && have == want;
  std::string state, message;
  if (source.empty()) {
    state = "no-source", message = TXT_NO_SOURCE;
  } else if (target.empty()) {
    state = "no-atas", message = TXT_NO_TARGET;
  } else if (!installed) {
    state = "missing", message = TXT_MISSING;
  } else if (have.empty()) {
    state = "outdated", message = TXT_UNREADABLE;
  } else if (have != want) {
    state = "outdated", message = TXT_OLDER;
  } else {
    state = "current", message = TXT_CURRENT;
  }
  return json{{"state", state},         {"message", message},  {"source", source},
              {"target", target},       {"candidates", cands}, {"installed", installed},
              {"sameVersion", same},    {"manualSteps", manual_steps()}};
}

InstallResult install(const Context& ctx, std::string_view dir) {
  try {
    std::string source = source_dll(ctx);
    if (source.empty()) return InstallResult::failure(std::string(TXT_NO_SOURCE));
    std::string target;
    if (!winpath::clean(dir).empty()) {
      auto checked = ic::check_target(dir, ctx, tail_ok, TXT_PICK);
      if (!checked.error.empty()) return InstallResult::failure(checked.error);
      target = checked.path;
    } else {
      target = pick_target(ctx, candidates(ctx));
      if (target.empty()) return InstallResult::failure(std::string(TXT_NO_TARGET_INSTALL));
    }
    // Discovered folders too: a share is never touched, let alone created.
    if (winpath::is_network(target)) return InstallResult::failure(std::string(ic::TXT_NETWORK));
    const fs::path folder = ic::host(target);
    if (!ic::is_dir(target)) {
      std::error_code ec;
      if (folder.empty()) return InstallResult::failure(ic::fill("cannot create %s: %s", {target, "not a usable path"}));
      fs::create_directories(folder, ec);
      if (ec) return InstallResult::failure(ic::fill("cannot create %s: %s", {target, ec.message()}));
    }
    {
      std::lock_guard lock(copy_lock);
      std::string part = join(target, std::string(ADDON) + ".part");
      if (ic::is_file(part)) {
        std::string err = ic::remove_file(ic::host(part));
        if (!err.empty()) return InstallResult::failure(ic::fill("could not remove the stale %s: %s", {part, err}));
      }
      auto copied = ic::copy_via_part(ic::host(source), folder, ADDON);
      if (!copied.ok) {
        if (copied.permission) return InstallResult::failure(std::string(TXT_HELD));
        return InstallResult::failure("copy failed: " + copied.error);
      }
    }
    ic::remember(ctx, REG_VALUE, target);
    InstallResult r;
    r.ok = true;
    r.target = target;
    r.message = std::string(TXT_INSTALLED);
    return r;
  } catch (const std::exception& e) {
    return InstallResult::failure(std::string("copy failed: ") + e.what());
  }
}

AutoInstallResult auto_install(const Context& ctx, const fs::path& data_dir) {
  json st = status(ctx);
  std::string source = st["source"].get<std::string>();
  std::string shipped = source.empty() ? "" : ic::digest(ic::host(source));
  ic::AutoSpec spec{MARKER, LOGGER, "ATAS bridge installed automatically: {}", "automatic ATAS bridge install failed: {}"};
  auto run = [&ctx] { return install(ctx); };
  return ic::run_auto_install(data_dir, st["state"].get<std::string>(), shipped, run, spec, ctx);
}

}  // namespace qzv::atas_install
