// The provider door as a whole: availability, chart snapshots and `analyze`, the
// one-call chart analysis or three-candle forecast.
#include <algorithm>
#include <chrono>

#include "ai/ai_bridge.hpp"
#include "ai/ai_bridge_internal.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/crypto.hpp"
#include "platform/pyfmt.hpp"
#include "platform/u8path.hpp"

namespace qzv::ai_bridge {

using detail::format;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("qzv.ai");
  return l;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The epoch milliseconds in a picture name "scan_<ms>.png", 0 when there are none.
int64_t name_ms(const std::string& name) {
  std::string digits = name.substr(5, name.size() - 9);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 18) return 0;
  return std::stoll(digits);
}

bool is_picture_name(const std::string& name) {
  return name.size() >= 9 && name.starts_with("scan_") && name.ends_with(".png");
}

void prune_snapshots(const fs::path& dir) {
  struct Entry {
    fs::path path;
    fs::file_time_type mtime;
    int64_t ms;
  };
  std::vector<Entry> pictures;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = u8path::to_utf8(it->path().filename());
    if (!is_picture_name(name)) continue;
    std::error_code ec2;
    auto mtime = fs::last_write_time(it->path(), ec2);
    if (ec2) continue;
    pictures.push_back({it->path(), mtime, name_ms(name)});
  }
  if (pictures.size() <= SNAPSHOT_KEEP) return;
  std::sort(pictures.begin(), pictures.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.ms > b.ms;
  });
  for (size_t i = SNAPSHOT_KEEP; i < pictures.size(); ++i) {
    std::error_code ec3;
    fs::remove(pictures[i].path, ec3);
  }
}

std::mutex snapshot_mu;

json unknown_provider(const std::string& word) {
  std::string list;
  for (auto p : PROVIDERS) {
    if (!list.empty()) list += ", ";
    list += p;
  }
  return {{"ok", false},
          {"provider", word},
          {"text", format("Unknown provider '%s'. Use one of %s.", word.c_str(), list.c_str())}};
}

int64_t cap_setting(const Settings& settings, const char* key, int64_t fallback) {
  int64_t v = settings.integer(key, 0);
  return v == 0 ? fallback : v;
}

}  // namespace

fs::path snapshot_dir() { return config::PATHS().data_dir / "snapshots"; }

void init() {
  std::error_code ec;
  fs::create_directories(snapshot_dir(), ec);
  if (ec)
    logger()->warn("the chart picture folder {} cannot be created: {}", u8path::to_utf8(snapshot_dir()), ec.message());
}

std::optional<fs::path> save_snapshot(std::string_view image_data_url) {
  if (image_data_url.empty()) return std::nullopt;
  auto comma = image_data_url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  if (image_data_url.substr(0, comma).find("base64") == std::string_view::npos) return std::nullopt;
  auto bytes = crypto::base64_decode(image_data_url.substr(comma + 1));
  if (!bytes) return std::nullopt;

  std::lock_guard lock(snapshot_mu);
  fs::path dir = snapshot_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Two pictures within one millisecond would share a name: the later one takes
  // the next free millisecond instead.
  int64_t ms = now_ms();
  fs::path target;
  for (;; ++ms) {
    target = dir / ("scan_" + std::to_string(ms) + ".png");
    if (!fs::exists(target, ec)) break;
  }
  fs::path side = target;
  side += ".part";
  auto res = fsutil::replace_file(target, *bytes, side);
  if (!res.ok) {
    logger()->warn("the chart picture could not be saved: {}", res.error);
    return std::nullopt;
  }
  prune_snapshots(dir);
  return target;
}

json available_providers() {
  auto entry = [](const std::vector<std::string>& names, const char* missing) {
    auto p = which(names);
    return p ? json{{"available", true}, {"detail", p->string()}} : json{{"available", false}, {"detail", missing}};
  };
  json out = json::object();
  out["ollama"] = {{"available", true}, {"detail", "HTTP - checked at call time"}};
  out["claude"] = entry(CLAUDE_EXECUTABLES, "claude CLI not on PATH");
  out["codex"] = entry(CODEX_EXECUTABLES, "codex CLI not on PATH");
  return out;
}

ChartAnalysis analyze(const Settings& settings, std::string_view provider_in, std::string_view question_in,
                      const json& context, std::string_view image_data_url, std::string_view model,
                      bool forecast, std::string_view effort, const CancelToken* cancel) {
  std::string provider =
      pyfmt::lower_ascii(provider_in.empty() ? settings.str("ai_provider", "ollama") : std::string(provider_in));
  if (std::find(PROVIDERS.begin(), PROVIDERS.end(), provider) == PROVIDERS.end()) return unknown_provider(provider);

  std::optional<fs::path> picture;
  if (!image_data_url.empty()) {
    try {
      picture = save_snapshot(image_data_url);
    } catch (const std::exception& e) {
      logger()->warn("the chart picture could not be saved: {}", e.what());
    }
  }

  const std::string& system = forecast ? FORECAST_SYSTEM_PROMPT : SYSTEM_PROMPT;
  std::string question(question_in);
  if (forecast && question.empty()) question = std::string(FORECAST_QUESTION);

  std::string prompt;
  std::vector<std::string> dropped;
  int64_t cap = 0;
  if (provider == "ollama") {
    cap = cap_setting(settings, "ollama_context_chars", DEFAULT_OLLAMA_CONTEXT_CHARS);
    auto capped = build_capped_prompt(question, context, cap, system);
    prompt = std::move(capped.prompt);
    dropped = std::move(capped.dropped);
  } else {
    cap = cap_setting(settings, "ai_context_chars", DEFAULT_PROMPT_CHARS);
    prompt = build_prompt(question, context, cap, system);
    if (context.is_object() && context.contains("_dropped") && context["_dropped"].is_array())
      for (const auto& d : context["_dropped"]) dropped.push_back(d.is_string() ? d.get<std::string>() : json_out::compact(d));
  }

  bool ok = false;
  std::string text;
  json meta = json::object();
  auto t0 = std::chrono::steady_clock::now();
  try {
    if (provider == "ollama") {
      auto r = run_ollama(settings, prompt, picture, model, std::nullopt, nullptr, cancel);
      ok = r.ok;
      text = std::move(r.text);
      meta = std::move(r.meta);
    } else if (provider == "claude") {
      auto r = run_claude(settings, prompt, picture, model, effort, true, cancel);
      ok = r.ok;
      text = std::move(r.text);
    } else {
      auto r = run_codex(settings, prompt, picture, model, effort, true, cancel);
      ok = r.ok;
      text = std::move(r.text);
    }
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    ok = false;
    text = std::string("The AI provider failed: ") + e.what();
  }
  double seconds =
      pyfmt::round_to(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1);

  std::string answer_model(model);
  if (meta.contains("retiredModel") && meta.contains("model") && meta["model"].is_string())
    answer_model = meta["model"].get<std::string>();
  auto meta_int = [&](const char* key) -> json {
    auto it = meta.find(key);
    return it != meta.end() && it->is_number_integer() ? *it : json(nullptr);
  };

  json res = json::object();
  res["ok"] = ok;
  res["provider"] = provider;
  res["model"] = answer_model;
  res["text"] = text;
  res["snapshot"] = picture ? picture->string() : std::string();
  res["seconds"] = seconds;
  res["forecast"] = forecast;
  res["promptChars"] = pyfmt::cp_len(prompt);
  res["promptTokens"] = estimate_tokens(prompt);
  res["measuredPromptTokens"] = meta_int("measuredPromptTokens");
  res["answerTokens"] = meta_int("answerTokens");
  res["promptCap"] = cap;
  res["droppedSections"] = dropped;

  if (ok && !forecast) res["bias"] = parse_bias(text);
  if (forecast) {
    if (ok) {
      json check = validate_forecast(text, context);
      res["forecastValid"] = check["valid"];
      res["forecastProblems"] = check["problems"];
      res["candles"] = check["candles"];
      if (!check["valid"].get<bool>()) {
        std::string joined;
        const auto& problems = check["problems"];
        for (size_t i = 0; i < problems.size() && i < 3; ++i) {
          if (i) joined += "; ";
          joined += problems[i].get<std::string>();
        }
        res["text"] = "[unreliable forecast: " + joined + "]\n\n" + text;
      }
      json setup = validate_setup(text, context);
      res["setup"] = setup["setup"];
      res["setupProblems"] = setup["problems"];
    } else {
      res["setup"] = nullptr;
      res["setupProblems"] = json::array({"no answer from the provider"});
    }
  }
  return res;
}

}  // namespace qzv::ai_bridge
