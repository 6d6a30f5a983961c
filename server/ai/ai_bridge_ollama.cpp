// The local model server client: one chat call, the capability probe, retired
// model replacement and the list of installed models. HTTP goes through libcurl
// on the calling (worker) thread; no redirect is followed.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "ai/ai_bridge.hpp"
#include "ai/ai_bridge_internal.hpp"
#include "platform/crypto.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/net_seam_curl.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::ai_bridge {

using detail::format;

namespace {

constexpr long SHOW_TIMEOUT_S = 15;
constexpr long TAGS_TIMEOUT_S = 5;
constexpr int64_t DEFAULT_AI_TIMEOUT_S = 300;
constexpr size_t ERROR_TEXT_MAX = 300;
constexpr double CHAT_TEMPERATURE = 0.2;

std::once_flag curl_once;

struct HttpAnswer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string reason;
  std::string body;
  std::string error;  // curl's description of a transport error
};

struct TransferState {
  HttpAnswer* answer;
  const CancelToken* cancel;
  // Silence allowed between two moving bytes; zero: no such limit.
  std::chrono::milliseconds idle_limit{0};
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_total = 0;
  bool idle_expired = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<TransferState*>(user)->answer->body.append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto* a = static_cast<TransferState*>(user)->answer;
    // "HTTP/1.1 404 Not Found": the reason is what follows the code.
    auto sp = line.find(' ');
    a->reason.clear();
    if (sp != std::string_view::npos) {
      auto sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos) a->reason = pyfmt::strip(line.substr(sp2 + 1));
    }
  }
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* st = static_cast<TransferState*>(user);
  if (st->cancel && st->cancel->cancelled()) return 1;
  if (st->idle_limit.count() > 0) {
    auto now = std::chrono::steady_clock::now();
    if (dlnow + ulnow != st->last_total) {
      st->last_total = dlnow + ulnow;
      st->last_activity = now;
    } else if (now - st->last_activity > st->idle_limit) {
      st->idle_expired = true;
      return 1;
    }
  }
  return 0;
}

// One request. With idle_timeout the transfer may take any time as long as
// bytes keep moving (the time-out then bounds connecting and every silence);
// otherwise the time-out bounds the whole call. Throws Cancelled.
HttpAnswer http_call(const std::string& url, const std::string* post_body, long timeout_s, bool idle_timeout,
                     const CancelToken* cancel) {
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpAnswer answer;
  if (cancel && cancel->cancelled()) throw Cancelled();
  // The trust anchors every TLS client of the station takes (on Windows the
  // system store's, which curl does not find itself), for an https address.
  net_seam::CurlOverrides seam;
  CURL* h = curl_easy_init();
  if (!h) {
    answer.code = CURLE_FAILED_INIT;
    answer.error = "the HTTP client could not be set up";
    return answer;
  }
  TransferState st{&answer, cancel};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout_s);
  if (idle_timeout) {
    st.idle_limit = std::chrono::seconds(timeout_s);
  } else {
    curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_s);
  }
  if (post_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  seam.apply(h);
  answer.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  if (answer.code != CURLE_OK) answer.error = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(answer.code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (answer.code == CURLE_ABORTED_BY_CALLBACK && cancel && cancel->cancelled()) throw Cancelled();
  if (answer.code == CURLE_ABORTED_BY_CALLBACK && st.idle_expired) answer.code = CURLE_OPERATION_TIMEDOUT;
  return answer;
}

std::string base_url(const Settings& settings) {
  std::string url = settings.str("ollama_url", "http://127.0.0.1:11434");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

int64_t ai_timeout_s(const Settings& settings) {
  int64_t t = settings.integer("ai_timeout_s", DEFAULT_AI_TIMEOUT_S);
  return t >= 1 ? t : 1;
}

// Unicode white space and format characters that are not printable.
bool unprintable(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0xa0)) return true;
  switch (cp) {
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000: case 0xfeff:
      return true;
    default:
      break;
  }
  return (cp >= 0x2000 && cp <= 0x200f) || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064);
}

// Every unprintable character as a blank, runs of blanks as one, ends trimmed,
// at most ERROR_TEXT_MAX characters.
std::string clean_error_text(std::string_view raw) {
  std::string text = pyfmt::utf8_sanitize(raw);
  std::string out;
  bool blank = false;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
    uint32_t cp = c;
    if (len == 2) cp = ((c & 0x1f) << 6) | (text[i + 1] & 0x3f);
    if (len == 3) cp = ((c & 0x0f) << 12) | ((text[i + 1] & 0x3f) << 6) | (text[i + 2] & 0x3f);
    if (len == 4) cp = ((c & 0x07) << 18) | ((text[i + 1] & 0x3f) << 12) | ((text[i + 2] & 0x3f) << 6) | (text[i + 3] & 0x3f);
    bool space = cp == ' ' || unprintable(cp);
    if (space) {
      if (!blank && !out.empty()) out += ' ';
      blank = true;
    } else {
      out.append(text, i, len);
      blank = false;
    }
    i += len;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return pyfmt::cp_prefix(out, ERROR_TEXT_MAX);
}

// The error text of an answer: the body's `error`, else the reason phrase.
std::string ollama_error(const HttpAnswer& a) {
  json body = json_out::parse_or_discarded(a.body);
  if (body.is_object()) {
    auto e = body.find("error");
    if (e != body.end() && e->is_string() && !pyfmt::strip(e->get<std::string>()).empty())
      return clean_error_text(e->get<std::string>());
  }
  return clean_error_text(a.reason);
}

std::string status_description(const HttpAnswer& a, const std::string& url) {
  std::string status = std::to_string(a.status) + (a.reason.empty() ? "" : " " + a.reason);
  if (a.status >= 300 && a.status < 400) return format("Redirect response '%s' for url '%s'", status.c_str(), url.c_str());
  return format("Unexpected status '%s' for url '%s'", status.c_str(), url.c_str());
}

std::mutex caps_mu;
std::map<std::string, std::set<std::string>, std::less<>> caps_cache;

std::set<std::string> guess_capabilities(std::string_view model) {
  std::string m = pyfmt::lower_ascii(model);
  std::set<std::string> caps;
  for (const char* w : {"vl", "vision", "llava", "moondream", "minicpm-v"})
    if (m.find(w) != std::string::npos) caps.insert("vision");
  for (const char* w : {"qwen3", "deepseek-r1", "-think"})
    if (m.find(w) != std::string::npos) caps.insert("thinking");
  return caps;
}

struct ChatOutcome {
  bool ok = false;
  std::string text;
  json meta = json::object();
};

ChatOutcome chat(const Settings& settings, std::string_view prompt, std::optional<fs::path> picture,
                 std::string chosen, bool picked, std::optional<int64_t> num_predict, const json& fmt,
                 const CancelToken* cancel) {
  static auto logger = log::get("qzv.ai");
  std::string picture_note;
  if (picture && !has_vision(settings, chosen, cancel)) {
    picture.reset();
    std::string text_model = settings.str("ollama_text_model");
    if (!picked && !text_model.empty() && text_model != chosen && config::retired_ollama_model(text_model).empty())
      chosen = text_model;
    picture_note = format("Note: %s cannot read images, so the screenshot was not sent - this answer rests on the "
                          "numbers alone.\n\n",
                          chosen.c_str());
  }

  json message = {{"role", "user"}, {"content", std::string(prompt)}};
  if (picture) {
    std::string error;
    auto bytes = fsutil::read_file(*picture, &error);
    if (bytes) {
      message["images"] = json::array({crypto::base64_encode(*bytes)});
    } else {
      logger->warn("the chart picture {} could not be read: {}", picture->string(), error);
    }
  }
  json predict = settings.get("ollama_num_predict");
  if (num_predict && *num_predict != 0) predict = *num_predict;

  json body = json::object();
  body["model"] = chosen;
  body["messages"] = json::array({message});
  body["stream"] = false;
  body["options"] = {{"temperature", CHAT_TEMPERATURE}, {"num_predict", predict}, {"num_ctx", settings.get("ollama_num_ctx")}};
  if (!fmt.is_null()) body["format"] = fmt;
  if (capabilities(settings, chosen, cancel).count("thinking")) body["think"] = false;

  const std::string url = base_url(settings) + "/api/chat";
  const int64_t timeout = ai_timeout_s(settings);
  ChatOutcome out;
  out.meta = {{"model", chosen}};

  std::string payload = json_out::compact(body);
  HttpAnswer a = http_call(url, &payload, static_cast<long>(timeout), true, cancel);
  if (a.code == CURLE_OK && a.status == 400 && body.contains("format")) {
    body.erase("format");
    payload = json_out::compact(body);
    a = http_call(url, &payload, static_cast<long>(timeout), true, cancel);
  }

  if (a.code != CURLE_OK) {
    switch (a.code) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
        out.text = format("Ollama is not reachable at %s - start it with 'ollama serve'.",
                          settings.str("ollama_url").c_str());
        break;
      case CURLE_OPERATION_TIMEDOUT:
        out.text = format("Ollama did not answer within %llds (model %s). That usually means the model started "
                          "looping - lower ollama_num_predict or shrink the context.",
                          static_cast<long long>(timeout), chosen.c_str());
        break;
      default:
        out.text = "Ollama error: " + (a.error.empty() ? std::string(curl_easy_strerror(a.code)) : a.error);
        break;
    }
    return out;
  }
  if (a.status == 404 || a.status == 410) {
    std::string err = ollama_error(a);
    std::string hint = a.status == 404 ? format(" (a local model can be fetched with:  ollama pull %s)", chosen.c_str()) : "";
    std::string says = err.empty() ? "" : " Ollama says: " + err;
    out.text = format("Ollama model '%s' is not available (retired or not pulled) - pick another model%s.%s",
                      chosen.c_str(), hint.c_str(), says.c_str());
    return out;
  }
  if (a.status >= 400) {
    std::string err = ollama_error(a);
    out.text = format("Ollama error %ld with model %s: %s", a.status, chosen.c_str(),
                      err.empty() ? "no details" : err.c_str());
    return out;
  }
  if (a.status < 200 || a.status >= 300) {
    out.text = "Ollama error: " + status_description(a, url);
    return out;
  }
  json answer = json_out::parse_or_discarded(a.body);
  if (!answer.is_object() || !answer.contains("message") || !answer["message"].is_object()) {
    out.text = "Ollama error: the model server's answer is not a chat answer";
    return out;
  }
  std::string content;
  if (auto c = answer["message"].find("content"); c != answer["message"].end() && c->is_string())
    content = pyfmt::strip(c->get<std::string>());
  for (auto [field, key] : {std::pair{"prompt_eval_count", "measuredPromptTokens"}, std::pair{"eval_count", "answerTokens"}}) {
    auto v = answer.find(field);
    if (v != answer.end() && v->is_number_integer() && v->get<int64_t>() > 0) out.meta[key] = v->get<int64_t>();
  }
  out.ok = true;
  out.text = picture_note + (content.empty() ? std::string("(empty response)") : content);
  return out;
}

}  // namespace

bool is_ollama_cloud_model(std::string_view name) {
  std::string n = pyfmt::lower_ascii(pyfmt::strip(name));
  return n.ends_with(":cloud") || n.ends_with("-cloud");
}

Replacement replace_retired(const Settings& settings, std::string_view wanted, bool with_picture) {
  std::string day = config::retired_ollama_model(json(std::string(wanted)));
  if (day.empty()) return {std::string(wanted), {}};
  const char* key = with_picture ? "ollama_model" : "ollama_text_model";
  std::string use = settings.str(key);
  if (use.empty() || !config::retired_ollama_model(json(use)).empty()) {
    json d = Settings::default_of(key);
    use = d.is_string() ? d.get<std::string>() : std::string();
  }
  std::string note = format("Note: %s was retired by Ollama on %s - this answer used %s. Pick a model in the AI "
                            "model field to change it.",
                            std::string(wanted).c_str(), day.c_str(), use.c_str());
  return {use, note};
}

std::set<std::string> capabilities(const Settings& settings, std::string_view model, const CancelToken* cancel) {
  {
    std::lock_guard lock(caps_mu);
    auto it = caps_cache.find(model);
    if (it != caps_cache.end()) return it->second;
  }
  std::optional<std::set<std::string>> caps;
  std::string payload = json_out::compact(json{{"model", std::string(model)}});
  HttpAnswer a = http_call(base_url(settings) + "/api/show", &payload, SHOW_TIMEOUT_S, false, cancel);
  if (a.code == CURLE_OK && a.status == 200) {
    json body = json_out::parse_or_discarded(a.body);
    if (body.is_object()) {
      auto c = body.find("capabilities");
      if (c != body.end() && c->is_array()) {
        caps.emplace();
        for (const auto& item : *c) caps->insert(item.is_string() ? item.get<std::string>() : json_out::compact(item));
      }
    }
  }
  if (!caps) caps = guess_capabilities(model);
  std::lock_guard lock(caps_mu);
  return caps_cache.emplace(std::string(model), *caps).first->second;
}

bool has_vision(const Settings& settings, std::string_view model, const CancelToken* cancel) {
  return capabilities(settings, model, cancel).count("vision") > 0;
}

OllamaResult run_ollama(const Settings& settings, std::string_view prompt, const std::optional<fs::path>& picture,
                        std::string_view model, std::optional<int64_t> num_predict, const json& fmt,
                        const CancelToken* cancel) {
  std::string wanted = !model.empty() ? std::string(model)
                                      : settings.str(picture ? "ollama_model" : "ollama_text_model");
  Replacement rep = replace_retired(settings, wanted, picture.has_value());
  bool replaced = !rep.note.empty();
  bool picked = !model.empty() && !replaced;
  OllamaResult res;
  try {
    ChatOutcome c = chat(settings, prompt, picture, rep.model, picked, num_predict, fmt, cancel);
    res.ok = c.ok;
    res.text = std::move(c.text);
    res.meta = std::move(c.meta);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    res.ok = false;
    res.text = std::string("Ollama error: ") + e.what();
    res.meta = {{"model", rep.model}};
  }
  if (replaced) {
    res.meta["retiredModel"] = wanted;
    res.meta["retiredNote"] = rep.note;
    res.text = rep.note + "\n\n" + res.text;
  }
  return res;
}

std::vector<std::string> ollama_models(const Settings& settings) {
  std::vector<std::string> names;
  try {
    HttpAnswer a = http_call(base_url(settings) + "/api/tags", nullptr, TAGS_TIMEOUT_S, false, nullptr);
    if (a.code != CURLE_OK || a.status < 200 || a.status >= 300) return names;
    json body = json_out::parse_or_discarded(a.body);
    if (!body.is_object()) return names;
    auto models = body.find("models");
    if (models == body.end() || !models->is_array()) return names;
    for (const auto& m : *models) {
      std::string name;
      if (m.is_object())
        if (auto n = m.find("name"); n != m.end() && n->is_string()) name = n->get<std::string>();
      names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
  } catch (const std::exception&) {
    names.clear();
  }
  return names;
}

}  // namespace qzv::ai_bridge
