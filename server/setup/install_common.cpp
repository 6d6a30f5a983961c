#include "setup/install_common.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/config.hpp"
#include "platform/crypto.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/u8path.hpp"
#include "platform/winpath.hpp"

namespace qzv::install_common {

// ---------------------------------------------------------------------------
// Context

Context Context::current(const fs::path& root) {
  Context c;
  c.shipped = config::is_shipped_build();
  c.exe_dir = env::executable_dir();
  c.project_root = root;
  c.home = u8path::to_utf8(env::home_dir());
  return c;
}

std::optional<std::string> Context::env(const std::string& name) const {
  if (getenv) return getenv(name);
  return env::get(name.c_str());
}

env::Registry& Context::reg() const { return registry ? *registry : env::registry(); }

int64_t Context::now_seconds() const {
  if (now_s) return now_s();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// Folder texts

TargetCheck check_target(std::string_view text, const Context& ctx, const TailRule& tail,
                         std::string_view tail_refusal) {
  std::string cleaned = winpath::clean(text);
  if (cleaned.empty()) return {};
  // Before anything touches the path: even a folder test would reach the remote machine.
  std::string slashed = cleaned;
  for (char& c : slashed)
    if (c == '/') c = '\\';
  if (slashed.rfind("\\\\", 0) == 0) return {std::string(TXT_NETWORK), ""};
  auto expanded = winpath::expand_home(cleaned, ctx.home);
  if (!expanded || expanded->find('\0') != std::string::npos) return {std::string(TXT_NOT_USABLE), ""};
  if (!winpath::is_absolute(*expanded)) return {std::string(TXT_NOT_ABSOLUTE), ""};
  if (winpath::is_network(*expanded)) return {std::string(TXT_NETWORK), ""};
  auto on_host = winpath::host_path(*expanded);
  std::string resolved;
  if (on_host) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(*on_host, ec);
    if (ec) return {std::string(TXT_NOT_USABLE), ""};
    resolved = u8path::to_utf8(r);
  } else {
    // Names nothing on this host: its meaning is taken from the text alone.
    resolved = winpath::lexical_normal(*expanded);
  }
  std::string resolved_slashed = resolved;
  for (char& c : resolved_slashed)
    if (c == '/') c = '\\';
  if (resolved_slashed.rfind("\\\\", 0) == 0) return {std::string(TXT_NETWORK), ""};
  if (!tail(resolved)) return {std::string(tail_refusal), ""};
  if (on_host) {
    std::error_code ec;
    auto st = fs::symlink_status(*on_host, ec);
    if (ec && st.type() != fs::file_type::not_found) return {std::string(TXT_NOT_USABLE), ""};
    if (st.type() == fs::file_type::symlink) return {std::string(TXT_LINK), ""};
  }
  return {"", *expanded};
}

void CandidateList::add(const std::string& path) {
  if (path.empty()) return;
  if (seen_.insert(winpath::path_key(path)).second) items_.push_back(path);
}

fs::path host(std::string_view path) {
  auto p = winpath::host_path(path);
  return p ? *p : fs::path();
}

bool is_dir(std::string_view path) {
  if (path.empty() || winpath::is_network(path)) return false;
  auto p = winpath::host_path(path);
  if (!p) return false;
  std::error_code ec;
  return fs::is_directory(*p, ec);
}

bool is_file(std::string_view path) {
  if (path.empty() || winpath::is_network(path)) return false;
  auto p = winpath::host_path(path);
  if (!p) return false;
  std::error_code ec;
  return fs::is_regular_file(*p, ec);
}

std::string first_existing(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates)
    if (is_dir(c)) return c;
  return "";
}

std::string read_remembered(const Context& ctx, const std::string& value) {
  try {
    auto v = ctx.reg().read_string(env::Hive::current_user, STATION_KEY, value);
    return v ? *v : "";
  } catch (...) {
    return "";
  }
}

void remember(const Context& ctx, const std::string& value, const std::string& folder) {
  try {
    ctx.reg().write_string(env::Hive::current_user, STATION_KEY, value, folder);
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Files

std::string digest_of_bytes(std::string_view bytes) { return crypto::sha256_hex(bytes).substr(0, 16); }

std::string digest(const fs::path& file) {
  if (file.empty() || copy_fault("read", file)) return "";
  auto bytes = fsutil::read_file(file);
  if (!bytes) return "";
  return digest_of_bytes(*bytes);
}

std::string find_shipped(const std::vector<fs::path>& dirs, const std::string& name) {
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    fs::path f = d / name;
    std::error_code ec;
    // Only a plain file of the station's own folders: a link could hand the
    // platform anything.
    if (fs::symlink_status(f, ec).type() == fs::file_type::regular) return u8path::to_utf8(f);
  }
  return "";
}

std::vector<fs::path> packaged_dirs(const Context& ctx) {
  fs::path exe = ctx.exe_dir;
  return {exe, exe.parent_path(), exe.parent_path().parent_path()};
}

std::string os_error_text(int err, const fs::path& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + u8path::to_utf8(path) + "'";
}

namespace {

std::mutex fault_mutex;
CopyFaultHook fault_hook;

bool is_permission(int err) { return err == EACCES || err == EPERM; }

CopyOutcome failed(int err, int win_code, const fs::path& path) {
  CopyOutcome o;
  o.ok = false;
  o.permission = is_permission(err) || win_code == 32 || win_code == 33;
  o.win_code = win_code;
  o.error = os_error_text(err, path);
  return o;
}

}  // namespace

void set_copy_fault(CopyFaultHook hook) {
  std::lock_guard lock(fault_mutex);
  fault_hook = std::move(hook);
}

std::optional<CopyFault> copy_fault(std::string_view step, const fs::path& path) {
  std::lock_guard lock(fault_mutex);
  if (!fault_hook) return std::nullopt;
  return fault_hook(step, path);
}

CopyOutcome copy_via_part(const fs::path& source, const fs::path& dir, const std::string& name) {
  auto e = fsutil::copy_through_part(source, dir / (name + ".part"), dir / name, copy_fault);
  if (!e) return {};
  return failed(e->err, e->win_code, e->path);
}

std::optional<std::string> move_aside(const fs::path& file) {
  constexpr int MAX_BAK = 49;
  const std::string base = u8path::to_utf8(file.filename()) + ".bak";
  for (int i = 0; i <= MAX_BAK; ++i) {
    std::string name = i == 0 ? base : base + std::to_string(i);
    fs::path candidate = file.parent_path() / name;
    std::error_code ec;
    if (fs::symlink_status(candidate, ec).type() != fs::file_type::not_found) continue;
    fs::rename(file, candidate, ec);
    if (ec) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

std::string remove_file(const fs::path& file) {
  const int err = fsutil::unlink_file(file);
  if (err != 0 && err != ENOENT) return os_error_text(err, file);
  return "";
}

// ---------------------------------------------------------------------------
// Steps of an install

void add_checked(CandidateList& list, std::string_view text, const Context& ctx, const TailRule& tail,
                 std::string_view tail_refusal) {
  if (winpath::clean(text).empty()) return;
  auto checked = check_target(text, ctx, tail, tail_refusal);
  if (checked.error.empty()) list.add(checked.path);
}

TargetCheck install_target(std::string_view named, const Context& ctx, const TailRule& tail,
                           std::string_view tail_refusal, const std::function<std::string()>& discover,
                           std::string_view no_target) {
  std::string target;
  if (!winpath::clean(named).empty()) {
    auto checked = check_target(named, ctx, tail, tail_refusal);
    if (!checked.error.empty()) return checked;
    target = checked.path;
  } else {
    target = discover();
    if (target.empty()) return {std::string(no_target), ""};
  }
  // Discovered folders too: a share is never touched, let alone created.
  if (winpath::is_network(target)) return {std::string(TXT_NETWORK), ""};
  return {"", target};
}

std::string create_target(const std::string& target) {
  if (is_dir(target)) return "";
  const fs::path folder = host(target);
  if (folder.empty()) return fill("cannot create %s: %s", {target, TXT_NOT_USABLE});
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fill("cannot create %s: %s", {target, ec.message()});
  return "";
}

std::string remove_stale(const std::string& file) {
  std::string err = remove_file(host(file));
  if (err.empty()) return "";
  return fill("could not remove the stale %s: %s", {file, err});
}

CleanStep remove_stale_part(const std::string& target, std::string_view name) {
  std::string entry = std::string(name) + ".part";
  std::string part = winpath::join(target, entry);
  if (!is_file(part)) return {};
  std::string err = remove_stale(part);
  if (!err.empty()) return {"", err};
  return {entry, ""};
}

CleanStep move_source_aside(const std::string& file, std::string_view source_name, std::string_view not_renamed) {
  if (!is_file(file)) return {};
  auto moved = move_aside(host(file));
  if (!moved) return {"", std::string(not_renamed)};
  return {std::string(source_name) + " -> " + *moved, ""};
}

std::string copy_error(const CopyOutcome& copied, std::string_view held) {
  if (copied.ok) return "";
  if (copied.permission) return std::string(held);
  return "copy failed: " + copied.error;
}

InstallResult installed_with_removed(const std::string& target, std::string message,
                                     const std::vector<std::string>& removed) {
  InstallResult r;
  r.ok = true;
  r.target = target;
  r.message = std::move(message);
  if (!removed.empty()) r.message += " (removed: " + join_texts(removed, ", ") + ")";
  r.removed = removed;
  r.report_removed = true;
  return r;
}

InstallResult guarded(const std::function<InstallResult()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return InstallResult::failure(std::string("copy failed: ") + e.what());
  }
}

// ---------------------------------------------------------------------------
// Status

InstalledCopy compare_installed(const std::string& target, std::string_view name, const std::string& source) {
  InstalledCopy c;
  c.path = target.empty() ? "" : winpath::join(target, name);
  c.installed = !c.path.empty() && is_file(c.path);
  c.have = c.installed ? digest(host(c.path)) : "";
  c.want = source.empty() ? "" : digest(host(source));
  c.same = c.installed && !c.have.empty() && c.have == c.want;
  return c;
}

std::optional<Verdict> verdict(const std::string& source, const std::string& target, const InstalledCopy& copy,
                               const StateTexts& texts, const std::function<bool()>& conflict) {
  auto say = [](std::string_view state, std::string_view message) {
    return Verdict{std::string(state), std::string(message)};
  };
  if (source.empty()) return say("no-source", texts.no_source);
  if (target.empty()) return say(texts.no_target_state, texts.no_target);
  if (conflict && conflict()) return say("source-conflict", texts.conflict);
  if (!copy.installed) return say("missing", texts.missing);
  // A file that cannot be read is not known to be current: offer the install.
  if (copy.have.empty()) return say("outdated", texts.unreadable);
  if (copy.have != copy.want) return say("outdated", texts.older);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Marker and records

std::string read_marker_sha(const fs::path& data_dir, const std::string& name) {
  auto bytes = fsutil::read_file(data_dir / name);
  if (!bytes) return "";
  json doc = json_out::parse_or_discarded(*bytes);
  if (!doc.is_object()) return "";
  auto it = doc.find("sha");
  if (it == doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

void write_marker(const fs::path& data_dir, const std::string& name, const std::string& sha, bool ok,
                  const std::string& error, int64_t at_s) {
  json doc = {{"sha", sha}, {"ok", ok}, {"error", error}, {"at", at_s}};
  json_out::Style style;
  style.item_sep = ", ";
  style.key_sep = ": ";
  style.ensure_ascii = true;
  try {
    const fs::path target = data_dir / name;
    const fs::path side = data_dir / (name + "." + std::to_string(fsutil::process_id()) + ".tmp");
    // A failed write is ignored: the next start tries again or skips as the old marker says.
    (void)fsutil::replace_file(target, json_out::dump(doc, style), side);
  } catch (...) {
  }
}

json InstallResult::to_json() const {
  if (!ok) return json{{"ok", false}, {"error", error}};
  json out = {{"ok", true}, {"target", target}, {"message", message}};
  if (report_removed) out["removed"] = removed;
  if (version) out["version"] = *version;
  return out;
}

InstallResult InstallResult::failure(std::string error) {
  InstallResult r;
  r.ok = false;
  r.error = std::move(error);
  return r;
}

json AutoInstallResult::to_json() const {
  json out = {{"done", done}, {"state", state}};
  if (!error.empty())
    out["error"] = error;
  else if (done)
    out["target"] = target;
  else
    out["reason"] = reason;
  return out;
}

AutoInstallResult run_auto_install(const fs::path& data_dir, const std::string& state,
                                   const std::string& shipped_digest,
                                   const std::function<InstallResult()>& install, const AutoSpec& spec,
                                   const Context& ctx) {
  AutoInstallResult out;
  out.state = state;
  if ((state != "missing" && state != "outdated") || shipped_digest.empty()) {
    out.reason = std::string(REASON_NOTHING);
    return out;
  }
  if (read_marker_sha(data_dir, spec.marker) == shipped_digest) {
    out.reason = std::string(REASON_OFFERED);
    return out;
  }
  InstallResult r = install();
  // Only a success records the digest, so a failed attempt (the platform held the
  // file) is tried again at the next start.
  write_marker(data_dir, spec.marker, r.ok ? shipped_digest : "", r.ok, r.ok ? "" : r.error,
               ctx.now_seconds());
  auto logger = log::get(spec.logger);
  if (r.ok) {
    logger->info(fmt::runtime(spec.success_log), r.target);
    out.done = true;
    out.state = "current";
    out.target = r.target;
  } else {
    logger->warn(fmt::runtime(spec.failure_log), r.error);
    out.error = r.error.empty() ? "install failed" : r.error;
  }
  return out;
}

AutoInstallResult auto_install_from_status(const json& status, const fs::path& data_dir,
                                           const std::function<InstallResult()>& install, const AutoSpec& spec,
                                           const Context& ctx) {
  std::string source = status.at("source").get<std::string>();
  std::string shipped = source.empty() ? "" : digest(host(source));
  return run_auto_install(data_dir, status.at("state").get<std::string>(), shipped, install, spec, ctx);
}

std::string join_texts(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace qzv::install_common
