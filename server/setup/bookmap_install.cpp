/*
 * Installs the Bookmap bridge script and works out how the installed file relates to the build
 * Bookmap is running. Script text is normalised to LF, split into lines and scanned for version
 * and stamp assignments; stamp_of_text hashes the content with its stamp lines blanked, so a
 * script can carry its own hash. status compares three stamps: the one computed from the installed
 * file, the one declared inside it and the one the running bridge announced. install picks a
 * folder as status does, then copies under copy_lock and remembers the folder last.
 */
#include "setup/bookmap_install.hpp"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/fsutil.hpp"
#include "platform/pyfmt.hpp"
#include "platform/u8path.hpp"
#include "platform/winpath.hpp"

namespace qzv::bookmap_install {

namespace ic = install_common;
using winpath::join;

namespace {

// Covers removing a stale part file and copying as one step. Concurrent installs in this process
// would otherwise work on the same part file.
std::mutex copy_lock;

constexpr std::string_view VERSION_NAME = "BRIDGE_VERSION";
constexpr std::string_view STAMP_NAME = "BRIDGE_STAMP";
constexpr std::string_view BLANK_STAMP_LINE = "BRIDGE_STAMP = \"\"";
constexpr int WIN_SHARING_VIOLATION = 32;
constexpr int WIN_LOCK_VIOLATION = 33;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_quote(char c) { return c == '\'' || c == '"'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "NAME <blanks> = <blanks> <quote> value <quote> rest" at the start of a line:
// the value and what follows the closing quote.
struct Assignment {
  // Both views point into the scanned line, so they are valid only while that text lives; callers
  // copy what they keep.
  std::string_view value;
  std::string_view rest;
};
// Parses one line without regular expressions. For BRIDGE_STAMP = "ab" # note the value is ab and
// the rest is the blank plus # note. The name must start in the first column, so indented or
// commented-out assignments do not match.
std::optional<Assignment> assignment(std::string_view line, std::string_view name) {
  if (line.substr(0, name.size()) != name) return std::nullopt;
  size_t i = name.size();
  while (i < line.size() && is_blank(line[i])) ++i;
  // Also rejects longer names that merely begin with this one: in BRIDGE_STAMP_OLD = "" the
  // character after the name is an underscore, not an equals sign.
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  ++i;
  while (i < line.size() && is_blank(line[i])) ++i;
  if (i >= line.size() || !is_quote(line[i])) return std::nullopt;
  size_t start = ++i;
  while (i < line.size() && !is_quote(line[i])) ++i;
  // The closing quote is missing, so the line is not an assignment. Past this check i is a valid
  // index, and i + 1 is at most the line's length, which substr accepts.
  if (i >= line.size()) return std::nullopt;
  return Assignment{line.substr(start, i - start), line.substr(i + 1)};
}

bool all_hex(std::string_view v) {
  for (char c : v)
    if (!is_hex(c)) return false;
  return true;
}

// A stamp line: the quoted value is hex digits (maybe none) and only blanks follow.
bool is_stamp_line(std::string_view line) {
  // Stricter than declared_in, which ignores what follows the quote. A line with a trailing
  // comment is therefore ordinary content for the hash and is not rewritten by restamp.
  auto a = assignment(line, STAMP_NAME);
  if (!a || !all_hex(a->value)) return false;
  for (char c : a->rest)
    if (!is_blank(c)) return false;
  return true;
}

std::string to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the LF of a CRLF pair so that it yields one line end; a lone CR becomes an LF as
      // well.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Calls f for each LF-separated piece until f returns false. Text that ends in a line end yields a
// final empty piece, so "a\n" gives "a" and "", and empty text gives one empty piece. Joining the
// pieces with line ends restores the text exactly, which stamp_of_text and restamp depend on.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    bool last = end == std::string_view::npos;
    if (last) end = text.size();
    if (!f(text.substr(start, end - start))) return;
    if (last) return;
    start = end + 1;
  }
}

std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = fsutil::read_file(path);
  if (!bytes) return std::nullopt;
  return to_lf(pyfmt::utf8_sanitize(*bytes));
}

// Returns the first version made only of digits and dots that starts with a digit. Assignments of
// another form, such as "v1", are passed over and the scan goes on; "" means none was found.
std::string version_in(std::string_view lf_text) {
  std::string found;
  for_each_line(lf_text, [&](std::string_view line) {
    auto a = assignment(line, VERSION_NAME);
    if (!a || a->value.empty() || a->value[0] < '0' || a->value[0] > '9') return true;
    for (char c : a->value)
      if (!((c >= '0' && c <= '9') || c == '.')) return true;
    found = std::string(a->value);
    return false;
  });
  return found;
}

std::string declared_in(std::string_view lf_text) {
  std::string found;
  for_each_line(lf_text, [&](std::string_view line) {
    auto a = assignment(line, STAMP_NAME);
    // An empty value counts as hex, so a blank first stamp line ends the scan with "", even if a
    // later line holds a stamp.
    if (!a || !all_hex(a->value)) return true;
    found = pyfmt::lower_ascii(a->value);
    return false;
  });
  return found;
}

// Accepts a folder named Python directly under one whose name contains bookmap, in any letter
// case. C:\bookmap_7.4\PYTHON passes, C:\Python does not. The size check keeps the second-last
// index in range.
bool tail_ok(const std::string& resolved) {
  auto p = winpath::parts(resolved);
  if (p.size() < 2) return false;
  return winpath::lower(p.back()) == "python" && winpath::lower(p[p.size() - 2]).find("bookmap") != std::string::npos;
}

// The folder above a path text ("" when there is none).
std::string parent_text(std::string text) {
  while (text.size() > 1 && (text.back() == '\\' || text.back() == '/')) text.pop_back();
  size_t cut = text.find_last_of("\\/");
  if (cut == std::string::npos) return "";
  if (cut == 0 || (cut == 2 && text[1] == ':')) return text.substr(0, cut + 1);
  return text.substr(0, cut);
}

std::string pick_target(const Context& ctx, const std::vector<std::string>& cands) {
  std::string t = ic::first_existing(cands);
  // A user who never saved anything in Bookmap's editor has no Python folder yet.
  if (t.empty() && !cands.empty() && platform_installed(ctx)) t = cands.front();
  return t;
}

// The modification time in milliseconds since the Unix epoch, the scale of Running::seen_ms. A
// failure gives 0, which cannot be later than a real announcement time, so status does not call
// such a file newer.
int64_t mtime_ms(const fs::path& file) {
  std::error_code ec;
  const auto when = fs::last_write_time(file, ec);
  if (ec) return 0;
  const auto sys = std::chrono::file_clock::to_sys(when);
  return std::chrono::floor<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

// Whether this account may create a file in the folder: a folder closed by its
// access list already fails at the part file, without a Windows code to tell.
bool can_write(const fs::path& folder) {
  fs::path probe = folder / (".qzv-write-probe-" + std::to_string(fsutil::process_id()));
  // Lets a test make the probe fail without changing folder permissions.
  if (ic::copy_fault("probe", probe)) return false;
  // Creates a new file instead of opening an existing one, so nothing already in the folder is
  // overwritten. The process id in the name keeps two processes apart.
  if (fsutil::create_new_file(probe) != 0) return false;
  fsutil::unlink_file(probe);
  return true;
}

}  // namespace

const std::vector<std::string>& manual_steps() {
  static const std::vector<std::string> steps = {
      "Bookmap: Configure add-ons > Manage add-ons > install the \"Python API\" add-on (needs Python 3.6+ on this "
      "machine)",
      "Bookmap: open the embedded Python editor, select bookmap_bridge and press Build (File > Open build folder "
      "shows the JAR)",
      "Bookmap: Settings > Configure add-ons > Add... the built JAR and tick its checkbox",
      "enable the add-on for every instrument you want streamed - messages show up in Bookmap's log as "
      "[PYTHON-CLIENT]",
      "after an update: press Build again - Bookmap keeps running the old build until you do"};
  return steps;
}

std::string check_target(std::string_view path, const Context& ctx) {
  return ic::check_target(path, ctx, tail_ok, TXT_PICK).error;
}

std::vector<std::string> candidates(const Context& ctx) {
  ic::CandidateList list;
  auto named = ctx.env(ENV_DIR);
  // A network share named here is dropped by the check before anything touches it.
  for (const std::string& raw : {named.value_or(""), ic::read_remembered(ctx, REG_VALUE)})
    ic::add_checked(list, raw, ctx, tail_ok, TXT_PICK);
  // WorkingDir is only a hint: if the registry read throws, the candidates gathered so far and the
  // default folder still stand.
  try {
    auto working = ctx.reg().read_string(env::Hive::current_user, BOOKMAP_KEY, "WorkingDir");
    if (working) {
      std::string w = winpath::clean(*working);
      std::string parent = w.empty() ? "" : parent_text(w);
      // This path skips add_checked, so the network test has to be made here, before
      // first_existing or is_dir can touch the folder.
      if (!parent.empty() && !winpath::is_network(parent)) list.add(join(parent, "Python"));
    }
  } catch (...) {
  }
  list.add(ctx.bookmap_default_python);
  return list.items();
}

bool platform_installed(const Context& ctx) {
  for (const auto& d : ctx.bookmap_program_dirs)
    if (ic::is_dir(d)) return true;
  // A program folder on disk has already settled the matter above; the uninstall entry is the
  // fallback. A registry read that throws counts as not installed.
  try {
    for (env::View view : {env::View::wow64_32, env::View::wow64_64}) {
      auto loc = ctx.reg().read_string(env::Hive::local_machine, UNINSTALL_KEY, "InstallLocation", view);
      if (loc && !pyfmt::strip(*loc).empty()) return ic::is_dir(winpath::clean(*loc));
    }
  } catch (...) {
  }
  return false;
}

std::string source_script(const Context& ctx) {
  std::vector<fs::path> dirs;
  if (ctx.shipped)
    dirs = ic::packaged_dirs(ctx);
  else
    dirs = {ctx.project_root / "tools", ctx.project_root / "dist", ctx.project_root};
  return ic::find_shipped(dirs, SCRIPT);
}

// Computes the content stamp. Each stamp line is replaced by the same blank line before hashing,
// so writing the result into the script does not change its stamp, and neither does a switch
// between LF and CRLF. Everything else counts, including a stamp assignment followed by a comment.
std::string stamp_of_text(std::string_view text) {
  std::string lf = to_lf(text);
  std::string blanked;
  blanked.reserve(lf.size());
  bool first = true;
  for_each_line(lf, [&](std::string_view line) {
    // The separator goes before every line but the first, so a final line end is neither lost nor
    // doubled.
    if (!first) blanked += '\n';
    first = false;
    if (is_stamp_line(line))
      blanked += BLANK_STAMP_LINE;
    else
      blanked += line;
    return true;
  });
  return ic::digest_of_bytes(pyfmt::utf8_sanitize(blanked));
}

std::string script_version(const fs::path& path) {
  auto t = read_text(path);
  return t ? version_in(*t) : "";
}

std::string script_stamp(const fs::path& path) {
  auto bytes = fsutil::read_file(path);
  // An unreadable file gives "", whereas an empty file still gets the hash of empty text.
  if (!bytes) return "";
  return stamp_of_text(pyfmt::utf8_sanitize(*bytes));
}

std::string declared_stamp(const fs::path& path) {
  auto t = read_text(path);
  return t ? declared_in(*t) : "";
}

std::string restamp(const fs::path& path) {
  std::string error;
  auto bytes = fsutil::read_file(path, &error);
  if (!bytes) throw std::runtime_error("cannot read " + u8path::to_utf8(path) + ": " + error);
  // Checked before anything is written: stamp_of_text sanitises its input, so it would hash
  // invalid bytes without complaint.
  if (!pyfmt::is_valid_utf8(*bytes)) throw std::runtime_error(u8path::to_utf8(path) + " is not valid UTF-8");
  // A single CRLF anywhere makes the whole output CRLF; otherwise the lines are joined with LF.
  bool crlf = bytes->find("\r\n") != std::string::npos;
  std::string lf;
  for (size_t i = 0; i < bytes->size(); ++i) {
    if ((*bytes)[i] == '\r' && i + 1 < bytes->size() && (*bytes)[i + 1] == '\n') continue;
    lf += (*bytes)[i];
  }
  std::string stamp = stamp_of_text(lf);
  std::string out;
  bool replaced = false, first = true;
  for_each_line(lf, [&](std::string_view line) {
    if (!first) out += crlf ? "\r\n" : "\n";
    first = false;
    // Only the first stamp line receives the stamp. Later ones stay as they are, which is harmless
    // to the hash because it blanks them all.
    if (!replaced && is_stamp_line(line)) {
      out += std::string(STAMP_NAME) + " = \"" + stamp + "\"";
      replaced = true;
    } else {
      out += line;
    }
    return true;
  });
  if (!replaced) throw std::runtime_error(u8path::to_utf8(path) + " has no " + std::string(STAMP_NAME) + " line");
  // Appending .part to a copy of the path names the temporary file next to the script and leaves
  // path itself unchanged.
  auto w = fsutil::replace_file(path, out, fs::path(path) += ".part");
  if (!w.ok) throw std::runtime_error(w.error);
  return stamp;
}

json status(const Context& ctx, const Running& running_in) {
  std::string source = source_script(ctx);
  std::vector<std::string> cands = candidates(ctx);
  json found = json::array();
  for (const auto& c : cands)
    if (ic::is_dir(c)) found.push_back(c);
  std::string target = pick_target(ctx, cands);
  ic::InstalledCopy copy = ic::compare_installed(target, SCRIPT, source);
  const bool installed = copy.installed;
  fs::path installed_path = installed ? ic::host(copy.path) : fs::path();
  fs::path source_path = source.empty() ? fs::path() : ic::host(source);
  std::string version = installed ? script_version(installed_path) : "";
  std::string stamp = installed ? script_stamp(installed_path) : "";
  std::string declared = installed ? declared_stamp(installed_path) : "";
  std::string bundled_version = source.empty() ? "" : script_version(source_path);
  std::string bundled_stamp = source.empty() ? "" : script_stamp(source_path);

  std::string running = pyfmt::strip(running_in.version);
  // The announced stamp is trimmed and lowercased before it is compared with the computed one, so
  // its letter case and outer blanks do not matter.
  std::string running_stamp = pyfmt::lower_ascii(pyfmt::strip(running_in.stamp));
  bool known = !running_stamp.empty();
  // The known test matters when nothing is installed: both stamps may then be empty, and two empty
  // stamps must not count as a match.
  bool built = known && running_stamp == stamp;
  bool newer = installed && running_in.seen_ms != 0 && mtime_ms(installed_path) > running_in.seen_ms;
  // A file without a declared stamp cannot be stale, since there is nothing to compare its content
  // with.
  bool stamp_stale = installed && !declared.empty() && declared != stamp;

  const ic::StateTexts texts{"no-bookmap", TXT_NO_SOURCE, TXT_NO_TARGET, "", TXT_MISSING, TXT_UNREADABLE, TXT_OLDER};
  std::string state, message;
  // The order decides the message. Missing, unreadable or outdated copies come first; then a
  // matching build wins over an edited file, because the running stamp equals the actual content.
  // An edited file comes before a differing build, and a bare version is used only when no stamp
  // was announced.
  if (auto v = ic::verdict(source, target, copy, texts)) {
    state = v->state, message = v->message;
  } else if (built) {
    state = "current", message = TXT_BUILT;
  } else if (!declared.empty() && declared != stamp) {
    state = "current", message = TXT_EDITED;
  } else if (known) {
    state = "current", message = TXT_OTHER_BUILD;
  } else if (!running.empty()) {
    state = "current", message = ic::fill(TXT_CONNECTED, {running});
  } else {
    state = "current", message = TXT_INSTALLED_PLAIN;
  }
  // When the stamps match, a later file time means only that the same content was written again,
  // so the note is left out, though fileNewerThanBuild still reports it.
  if (newer && !built) message += TXT_NEWER;

  return json{{"state", state},
              {"message", message},
              {"source", source},
              {"target", target},
              {"candidates", cands},
              {"found", found},
              {"manualSteps", manual_steps()},
              {"installed", installed},
              {"version", version},
              {"bundledVersion", bundled_version},
              {"runningVersion", running},
              {"stamp", stamp},
              {"declaredStamp", declared},
              {"stampStale", stamp_stale},
              {"bundledStamp", bundled_stamp},
              {"runningStamp", running_stamp},
              {"built", built},
              {"buildKnown", known},
              {"fileNewerThanBuild", newer},
              {"sameVersion", copy.same}};
}

InstallResult install(const Context& ctx, std::string_view dir) {
  return ic::guarded([&] {
    std::string source = source_script(ctx);
    if (source.empty()) return InstallResult::failure(std::string(TXT_NO_SOURCE));
    auto discover = [&ctx] { return pick_target(ctx, candidates(ctx)); };
    auto chosen = ic::install_target(dir, ctx, tail_ok, TXT_PICK, discover, TXT_NO_TARGET_INSTALL);
    if (!chosen.error.empty()) return InstallResult::failure(chosen.error);
    const std::string& target = chosen.path;
    const fs::path folder = ic::host(target);
    if (auto err = ic::create_target(target); !err.empty()) return InstallResult::failure(err);
    {
      std::lock_guard lock(copy_lock);
      auto part = ic::remove_stale_part(target, SCRIPT);
      if (!part.error.empty()) return InstallResult::failure(part.error);
      auto copied = ic::copy_via_part(ic::host(source), folder, SCRIPT);
      if (!copied.ok) {
        // These two codes already say that another handle holds the file, so the folder is not
        // probed.
        if (copied.win_code == WIN_SHARING_VIOLATION || copied.win_code == WIN_LOCK_VIOLATION)
          return InstallResult::failure(std::string(TXT_HELD));
        // Windows reports a held file and a refused folder alike.
        if (copied.permission && !can_write(folder)) return InstallResult::failure(ic::fill(TXT_DENIED, {target}));
        // Also reached by a permission error in a folder that accepts new files, which points to
        // the script itself being held.
        return InstallResult::failure(ic::copy_error(copied, TXT_HELD));
      }
    }
    // Remembered only after the copy succeeded, so a failed attempt does not redirect later
    // discovery.
    ic::remember(ctx, REG_VALUE, target);
    InstallResult r;
    r.ok = true;
    r.target = target;
    r.message = ic::fill(TXT_INSTALLED, {target});
    return r;
  });
}

}  // namespace qzv::bookmap_install
