/*
 * Locates the ATAS Strategies folder, reports how the copy in it compares with the bundled DLL,
 * and copies the DLL there. status and install take their source from source_dll and share
 * pick_target over candidates for discovery, so an install without a named folder looks for its
 * target the same way as the status the user saw. auto_install hands a fresh status and a callback
 * to install to the shared helper. Replacing the DLL is serialised by copy_lock.
 */
#include "setup/atas_install.hpp"

#include <mutex>

#include "platform/winpath.hpp"

namespace qzv::atas_install {

namespace ic = install_common;
using winpath::join;

namespace {

const std::vector<std::string> TAIL = {"ATAS", "Strategies"};
// Held across both the removal of a stale part file and the copy, so two worker threads cannot
// disturb each other's half-written file. It is local to this process.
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
  // The remembered folder goes first because first_existing prefers earlier entries. It must pass
  // the tail rule again, since a registry value can change after it was saved; the folders built
  // below end in ATAS\Strategies by construction.
  ic::add_checked(list, winpath::clean(ic::read_remembered(ctx, REG_VALUE)), ctx, tail_ok, TXT_PICK);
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
  ic::InstalledCopy copy = ic::compare_installed(target, ADDON, source);
  const ic::StateTexts texts{"no-atas", TXT_NO_SOURCE, TXT_NO_TARGET, "", TXT_MISSING, TXT_UNREADABLE, TXT_OLDER};
  // An empty verdict means that none of the problem states applied, which leaves "current".
  ic::Verdict v = ic::verdict(source, target, copy, texts).value_or(ic::Verdict{"current", std::string(TXT_CURRENT)});
  return json{{"state", v.state},          {"message", v.message},  {"source", source},
              {"target", target},          {"candidates", cands},   {"installed", copy.installed},
              {"sameVersion", copy.same},  {"manualSteps", manual_steps()}};
}

InstallResult install(const Context& ctx, std::string_view dir) {
  return ic::guarded([&] {
    std::string source = source_dll(ctx);
    if (source.empty()) return InstallResult::failure(std::string(TXT_NO_SOURCE));
    auto discover = [&ctx] { return pick_target(ctx, candidates(ctx)); };
    auto chosen = ic::install_target(dir, ctx, tail_ok, TXT_PICK, discover, TXT_NO_TARGET_INSTALL);
    if (!chosen.error.empty()) return InstallResult::failure(chosen.error);
    const std::string& target = chosen.path;
    // pick_target may have fallen back to a folder that does not exist yet, so it has to be
    // created before the copy.
    if (auto err = ic::create_target(target); !err.empty()) return InstallResult::failure(err);
    {
      std::lock_guard lock(copy_lock);
      auto part = ic::remove_stale_part(target, ADDON);
      if (!part.error.empty()) return InstallResult::failure(part.error);
      auto err = ic::copy_error(ic::copy_via_part(ic::host(source), ic::host(target), ADDON), TXT_HELD);
      if (!err.empty()) return InstallResult::failure(err);
    }
    // Reached only after a successful copy, so a failed install leaves the remembered folder as it
    // was.
    ic::remember(ctx, REG_VALUE, target);
    InstallResult r;
    r.ok = true;
    r.target = target;
    r.message = std::string(TXT_INSTALLED);
    return r;
  });
}

AutoInstallResult auto_install(const Context& ctx, const fs::path& data_dir) {
  ic::AutoSpec spec{MARKER, LOGGER, "ATAS bridge installed automatically: {}", "automatic ATAS bridge install failed: {}"};
  // No folder is passed, so an automatic run relies on discovery alone.
  auto run = [&ctx] { return install(ctx); };
  return ic::auto_install_from_status(status(ctx), data_dir, run, spec, ctx);
}

}  // namespace qzv::atas_install
