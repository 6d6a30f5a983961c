// The two AI command-line tools as child processes: lookup, argument lists and
// checks, environment and working folder, time-outs, the line reader, the
// recognition of flags an older tool does not know, and the model and effort
// choices read from the tools' own files.
#include <algorithm>
#include <cerrno>

#include "ai/ai_bridge.hpp"
#include "ai/ai_bridge_internal.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "platform/u8path.hpp"

namespace qzv::ai_bridge {

using detail::format;
using detail::Regex;

namespace {

constexpr size_t STDERR_SHOWN = 2000;
constexpr int64_t DEFAULT_AI_TIMEOUT_S = 300;
constexpr size_t MODEL_ARG_MAX = 80;
constexpr size_t EFFORT_ARG_MAX = 12;

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("qzv.ai");
  return l;
}

int64_t ai_timeout_s(const Settings& settings) {
  int64_t t = settings.integer("ai_timeout_s", DEFAULT_AI_TIMEOUT_S);
  return t >= 1 ? t : 1;
}

std::string decoded(std::string_view raw) { return pyfmt::strip(pyfmt::utf8_sanitize(raw)); }

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A name of the station's own secrets among environment variables.
bool is_station_secret(const std::string& name) {
  if (contains(STATION_SECRET_VARS, name)) return true;
  if (!name.starts_with("OSTREL_") && !name.starts_with("QZV_")) return false;
  for (const char* w : {"TOKEN", "SECRET", "PASSWORD", "PASSWD", "KEY"})
    if (name.find(w) != std::string::npos) return true;
  return false;
}

// Copies the chart picture into a run's own folder; nullopt when that fails.
std::optional<fs::path> copy_picture(const std::optional<fs::path>& picture, const fs::path& folder) {
  if (!picture) return std::nullopt;
  fs::path target = folder / picture->filename();
  std::error_code ec;
  fs::copy_file(*picture, target, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    logger()->warn("the chart picture {} could not be copied for the AI tool: {}", picture->string(), ec.message());
    return std::nullopt;
  }
  return target;
}

CliLinesResult run_process(const std::vector<std::string>& argv, std::string_view stdin_text, int64_t timeout_s,
                           const fs::path& folder, const LineReader& reader, const CancelToken* cancel) {
  process::RunOptions o;
  o.argv = argv;
  o.stdin_data = std::string(stdin_text);
  o.cwd = folder;
  o.env = tool_environment();
  o.timeout = std::chrono::seconds(timeout_s > 0 ? timeout_s : 0);
  o.cancel = cancel;
  if (reader) o.on_line = [&](const std::string& raw) { return reader(pyfmt::utf8_sanitize(raw)); };
  process::RunResult r = process::run(o);

  CliLinesResult res;
  res.exit_code = r.exit_code;
  switch (r.outcome) {
    case process::Outcome::not_found:
      res.text = format("CLI not found: %s", argv.empty() ? "" : argv[0].c_str());
      return res;
    case process::Outcome::start_failed:
      res.text = format("CLI start failed: %s", r.error.c_str());
      return res;
    case process::Outcome::cancelled:
      throw Cancelled();
    case process::Outcome::timed_out:
      res.text = format("%s %llds", std::string(TIMEOUT_TEXT).c_str(), static_cast<long long>(timeout_s));
      return res;
    case process::Outcome::stopped_by_reader:
      res.text = format("%s %zu", std::string(LINE_STOPPED).c_str(), r.lines);
      return res;
    case process::Outcome::exited:
      break;
  }
  std::string out = decoded(r.out);
  std::string err = decoded(r.err);
  int code = r.exit_code.value_or(0);
  if (code != 0 && out.empty()) {
    res.text = format("CLI exited %d: %s", code, err.empty() ? "(no stderr)" : pyfmt::cp_prefix(err, STDERR_SHOWN).c_str());
    return res;
  }
  if (out.empty()) {
    res.text = "CLI returned nothing. stderr: " + (err.empty() ? std::string("(empty)") : pyfmt::cp_prefix(err, STDERR_SHOWN));
    return res;
  }
  res.ok = true;
  res.text = std::move(out);
  return res;
}

struct Args {
  std::string model;
  std::string effort;
};

}  // namespace

// ---------------------------------------------------------------------------
// Small pieces

std::string too_old(std::string_view tool, std::string_view flag, std::string_view product) {
  return pyfmt::fill(TOO_OLD, {tool, flag, product});
}

std::optional<fs::path> which(const std::vector<std::string>& names) { return process::which(names); }

bool valid_model_arg(std::string_view model) {
  if (model.size() > MODEL_ARG_MAX) return false;
  // A leading "-" would make the value an option of the tool.
  if (!model.empty() && model.front() == '-') return false;
  for (char c : model) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("._:/@+-[]").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool valid_effort_arg(std::string_view effort) {
  if (effort.size() > EFFORT_ARG_MAX) return false;
  for (char c : effort)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

std::string bad_cli_args(std::string_view model, std::string_view effort) {
  if (!valid_model_arg(model)) return std::string(BAD_MODEL_ARG);
  if (!valid_effort_arg(effort)) return std::string(BAD_EFFORT_ARG);
  return {};
}

std::string flag_error(bool ok, std::string_view text) {
  if (ok) return {};
  static const Regex head("^CLI exited -?[0-9]+: ", PCRE2_ANCHORED);
  auto h = head.search(text);
  if (!h) return {};
  std::string_view rest = text.substr(h->end());
  static const Regex started("OpenAI Codex v|^workdir: |^session id: ", PCRE2_MULTILINE);
  if (started.search(rest)) return {};
  static const Regex shapes(
      "^error: (?:unexpected argument|unknown option) '(-[^'\\s=]+)"
      "|^error: invalid value '[^']*' for '([^'\\s]+)"
      "|^error: option '([^'\\s]+)[^']*' argument '[^']*' is invalid",
      PCRE2_MULTILINE);
  if (auto m = shapes.search(rest)) {
    for (size_t g = 1; g <= 3; ++g)
      if (m->has(g)) return m->str(rest, g);
  }
  if (rest.find("model_reasoning_effort") != std::string_view::npos) return "effort";
  return {};
}

std::vector<std::string> drop(const std::vector<std::string>& argv, std::string_view flag, int values) {
  std::vector<std::string> out = argv;
  auto it = std::find(out.begin(), out.end(), flag);
  if (it == out.end()) return out;
  auto last = it + 1 + std::min<std::ptrdiff_t>(values, out.end() - (it + 1));
  out.erase(it, last);
  return out;
}

process::Environment tool_environment() {
  process::Environment env = process::current_environment();
  std::erase_if(env, [](const auto& kv) { return is_station_secret(kv.first); });
  process::env_set(env, "NO_COLOR", "1");
  return env;
}

EmptyDir::EmptyDir() {
  auto base = fs::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    fs::path candidate = base / ("qzv-ai-" + crypto::hex(crypto::random_bytes(8)));
    const int err = fsutil::create_private_dir(candidate);
    if (err == 0) {
      path_ = candidate;
      return;
    }
    if (err != EEXIST) break;
  }
  throw std::runtime_error("cannot create an empty folder for the AI tool");
}

EmptyDir::~EmptyDir() {
  std::error_code ec;
  fsutil::remove_tree(path_, ec);
}

// ---------------------------------------------------------------------------
// Raw runners

CliResult run_cli(const std::vector<std::string>& argv, std::string_view prompt, int64_t timeout_s,
                  const std::optional<fs::path>& folder, const CancelToken* cancel) {
  try {
    if (folder) {
      auto r = run_process(argv, prompt, timeout_s, *folder, {}, cancel);
      return {r.ok, std::move(r.text)};
    }
    EmptyDir dir;
    auto r = run_process(argv, prompt, timeout_s, dir.path(), {}, cancel);
    return {r.ok, std::move(r.text)};
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    return {false, format("CLI start failed: %s", e.what())};
  }
}

CliLinesResult run_cli_lines(const std::vector<std::string>& argv, std::string_view stdin_text, int64_t timeout_s,
                             const std::optional<fs::path>& folder, const LineReader& reader,
                             const CancelToken* cancel) {
  std::optional<EmptyDir> dir;
  try {
    if (!folder) dir.emplace();
  } catch (const std::exception& e) {
    return {false, format("CLI start failed: %s", e.what()), std::nullopt};
  }
  return run_process(argv, stdin_text, timeout_s, folder ? *folder : dir->path(), reader, cancel);
}

// ---------------------------------------------------------------------------
// Claude Code

CliResult run_claude(const Settings& settings, std::string_view prompt, const std::optional<fs::path>& picture,
                     std::string_view model_in, std::string_view effort_in, bool tools, const CancelToken* cancel) {
  auto exe = which(CLAUDE_EXECUTABLES);
  if (!exe) return {false, std::string(CLAUDE_NOT_FOUND)};
  std::string model = !model_in.empty() ? std::string(model_in) : settings.str("claude_model");
  std::string effort = !effort_in.empty() ? std::string(effort_in) : settings.str("claude_effort");
  if (auto bad = bad_cli_args(model, effort); !bad.empty()) return {false, bad};

  std::optional<EmptyDir> dir;
  try {
    dir.emplace();
  } catch (const std::exception& e) {
    return {false, format("CLI start failed: %s", e.what())};
  }
  const fs::path folder = dir->path();
  const int64_t timeout = ai_timeout_s(settings);

  std::string text(prompt);
  std::vector<std::string> args = {exe->string(), "-p"};
  const auto& restriction = tools ? CLAUDE_READ_ONLY : CLAUDE_NO_TOOLS;
  args.insert(args.end(), restriction.begin(), restriction.end());
  if (tools) {
    if (auto copy = copy_picture(picture, folder))
      text = format("A screenshot of the chart is at %s - read it with the Read tool before answering.",
                    copy->string().c_str()) +
             "\n\n" + text;
  }
  if (!model.empty()) args.insert(args.end(), {"--model", model});
  if (!effort.empty()) args.insert(args.end(), {"--effort", effort});

  for (;;) {
    CliResult r = run_cli(args, text, timeout, folder, cancel);
    std::string flag = flag_error(r.ok, r.text);
    if (flag == "--effort" && contains(args, "--effort")) {
      args = drop(args, "--effort", 1);
      continue;
    }
    if (!tools && flag == "--no-session-persistence" && contains(args, "--no-session-persistence")) {
      args = drop(args, "--no-session-persistence");
      continue;
    }
    if (flag == "--tools" || flag == "--strict-mcp-config") return {false, too_old("claude", flag, "Claude Code")};
    return r;
  }
}

// ---------------------------------------------------------------------------
// Codex

CliResult run_codex(const Settings& settings, std::string_view prompt, const std::optional<fs::path>& picture,
                    std::string_view model_in, std::string_view effort_in, bool tools, const CancelToken* cancel) {
  auto exe = which(CODEX_EXECUTABLES);
  if (!exe) return {false, std::string(CODEX_NOT_FOUND)};
  std::string model = !model_in.empty() ? std::string(model_in) : settings.str("codex_model");
  std::string effort = !effort_in.empty() ? std::string(effort_in) : settings.str("codex_effort");
  if (!tools && (model.empty() || effort.empty())) {
    // The run ignores the user's configuration, so it passes these two itself.
    ToolConfig cfg = codex_config(env::home_dir());
    if (model.empty() && !cfg.model.empty() && valid_model_arg(cfg.model)) model = cfg.model;
    if (effort.empty() && !cfg.effort.empty() && valid_effort_arg(cfg.effort)) effort = cfg.effort;
  }
  if (auto bad = bad_cli_args(model, effort); !bad.empty()) return {false, bad};

  std::vector<std::string> model_args, effort_args;
  if (!model.empty()) model_args = {"--model", model};
  if (!effort.empty()) effort_args = {"-c", "model_reasoning_effort=" + effort};

  std::optional<EmptyDir> dir;
  try {
    dir.emplace();
  } catch (const std::exception& e) {
    return {false, format("CLI start failed: %s", e.what())};
  }
  const fs::path folder = dir->path();
  const int64_t timeout = ai_timeout_s(settings);
  const std::string exe_s = exe->string();

  if (tools) {
    auto copy = copy_picture(picture, folder);
    std::vector<std::string> args = {exe_s, "exec", "--skip-git-repo-check"};
    args.insert(args.end(), CODEX_READ_ONLY.begin(), CODEX_READ_ONLY.end());
    args.insert(args.end(), model_args.begin(), model_args.end());
    args.insert(args.end(), effort_args.begin(), effort_args.end());
    if (copy) args.insert(args.end(), {"--image", copy->string()});
    args.push_back("-");
    CliResult r = run_cli(args, prompt, timeout, folder, cancel);
    std::string flag = flag_error(r.ok, r.text);
    if ((copy || !effort.empty()) &&
        (flag == "--image" || flag == "-i" || flag == "-c" || flag == "--config" || flag == "effort")) {
      std::vector<std::string> plain = {exe_s, "exec", "--skip-git-repo-check"};
      plain.insert(plain.end(), CODEX_READ_ONLY.begin(), CODEX_READ_ONLY.end());
      plain.push_back("-");
      r = run_cli(plain, prompt, timeout, folder, cancel);
      flag = flag_error(r.ok, r.text);
    }
    if (flag == "-s" || flag == "--sandbox") return {false, too_old("codex", flag, "the codex CLI")};
    return r;
  }

  std::vector<std::string> base = {exe_s, "exec", "--skip-git-repo-check"};
  base.insert(base.end(), CODEX_NO_TOOLS.begin(), CODEX_NO_TOOLS.end());
  base.insert(base.end(), CODEX_READ_ONLY.begin(), CODEX_READ_ONLY.end());
  base.insert(base.end(), {"-C", u8path::to_utf8(folder)});
  std::vector<std::string> extra = {"--ephemeral"};
  extra.insert(extra.end(), model_args.begin(), model_args.end());
  extra.insert(extra.end(), effort_args.begin(), effort_args.end());
  for (;;) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("-");
    CliResult r = run_cli(args, prompt, timeout, folder, cancel);
    std::string flag = flag_error(r.ok, r.text);
    if (flag == "--ephemeral" && contains(extra, "--ephemeral")) {
      extra = drop(extra, "--ephemeral");
      continue;
    }
    if ((flag == "-c" || flag == "--config" || flag == "effort") && contains(extra, "-c")) {
      extra = drop(extra, "-c", 1);
      continue;
    }
    for (const char* f : {"--ignore-user-config", "--disable", "-s", "--sandbox", "-C", "--cd"})
      if (flag == f) return {false, too_old("codex", flag, "the codex CLI")};
    return r;
  }
}

// ---------------------------------------------------------------------------
// The tools' own configuration files

namespace {

std::string unquote(std::string v) {
  v = pyfmt::strip(v);
  size_t b = v.find_first_not_of("\"'");
  if (b == std::string::npos) return {};
  size_t e = v.find_last_not_of("\"'");
  return v.substr(b, e - b + 1);
}

}  // namespace

ToolConfig codex_config(const fs::path& home) {
  ToolConfig cfg;
  auto bytes = fsutil::read_file(home / ".codex" / "config.toml");
  if (!bytes) return cfg;
  std::string text = pyfmt::utf8_sanitize(*bytes);
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = pyfmt::strip(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (line.starts_with("[")) break;
    bool is_model = line.starts_with("model ") || line.starts_with("model=");
    bool is_effort = line.starts_with("model_reasoning_effort");
    if (!is_model && !is_effort) continue;
    auto eq = line.find('=');
    std::string value = unquote(eq == std::string::npos ? line : line.substr(eq + 1));
    (is_model ? cfg.model : cfg.effort) = value;
  }
  return cfg;
}

std::string claude_config(const fs::path& home) {
  for (const char* name : {"settings.json", "settings.local.json"}) {
    auto bytes = fsutil::read_file(home / ".claude" / name);
    if (!bytes) continue;
    json doc = json_out::parse_or_discarded(*bytes);
    if (!doc.is_object()) continue;
    auto m = doc.find("model");
    if (m == doc.end() || !m->is_string()) continue;
    std::string model = pyfmt::strip(m->get<std::string>());
    if (!model.empty()) return model;
  }
  return {};
}

ModelsCache codex_models_cache(const fs::path& home) {
  ModelsCache cache;
  auto bytes = fsutil::read_file(home / ".codex" / "models_cache.json");
  if (!bytes) return cache;
  json doc = json_out::parse_or_discarded(*bytes);
  if (!doc.is_object() || !doc.contains("models") || !doc["models"].is_array()) return cache;
  for (const auto& m : doc["models"]) {
    if (!m.is_object()) continue;
    if (auto s = m.find("slug"); s != m.end() && s->is_string()) {
      std::string slug = pyfmt::strip(s->get<std::string>());
      if (!slug.empty() && !contains(cache.models, slug)) cache.models.push_back(slug);
    }
    auto levels = m.find("supported_reasoning_levels");
    if (levels == m.end() || !levels->is_array()) continue;
    for (const auto& l : *levels) {
      if (!l.is_object()) continue;
      auto e = l.find("effort");
      if (e == l.end() || !e->is_string()) continue;
      std::string effort = pyfmt::strip(e->get<std::string>());
      if (!effort.empty() && !contains(cache.efforts, effort)) cache.efforts.push_back(effort);
    }
  }
  return cache;
}

json cli_choices(const fs::path& home) {
  json claude_models = json::array();
  for (const auto& [id, label] : CLAUDE_MODELS) claude_models.push_back(id);
  std::string claude_model = claude_config(home);
  json claude = {{"models", claude_models},
                 {"efforts", CLAUDE_FALLBACK_EFFORTS},
                 {"configured", claude_model.empty() ? json::array() : json::array({claude_model})}};

  ToolConfig cfg = codex_config(home);
  ModelsCache cache = codex_models_cache(home);
  std::vector<std::string> models;
  auto add = [&](const std::string& m) {
    if (!m.empty() && !contains(models, m)) models.push_back(m);
  };
  add(cfg.model);
  for (const auto& m : cache.models) add(m);
  for (const auto& m : CODEX_FALLBACK_MODELS) add(m);
  std::vector<std::string> efforts = cache.efforts.empty() ? CODEX_FALLBACK_EFFORTS : cache.efforts;
  if (!cfg.effort.empty() && !contains(efforts, cfg.effort)) efforts.insert(efforts.begin(), cfg.effort);
  json codex = {{"models", models},
                {"efforts", efforts},
                {"configured", cfg.model.empty() ? json::array() : json::array({cfg.model})}};
  return {{"claude", claude}, {"codex", codex}};
}

json cli_choices() { return cli_choices(env::home_dir()); }

}  // namespace qzv::ai_bridge
