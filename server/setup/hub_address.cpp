#include "setup/hub_address.hpp"

#include <cctype>

#include "core/auth.hpp"
#include "platform/host_check.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::hub_address {

namespace {


bool has_space(std::string_view s) {
  for (char c : s)
    if (std::isspace(static_cast<unsigned char>(c))) return true;
  return false;
}

std::string value_text(const json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return json_out::compact(value);
}

std::string version_text(const json& v) {
  if (v.is_string()) return pyfmt::strip(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "";
  if (v.is_number_unsigned()) return v.get<uint64_t>() == 0 ? "" : v.dump();
  if (v.is_number_integer()) return v.get<int64_t>() == 0 ? "" : v.dump();
  if (v.is_number_float()) return v.get<double>() == 0.0 ? "" : pyfmt::float_repr(v.get<double>());
  if (v.is_null() || v.empty()) return "";
  return json_out::compact(v);
}

}  // namespace


CleanResult clean_hub_url(const json& value) {
  CleanResult r;
  std::string url = pyfmt::strip(value_text(value));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) {
    r.error = TXT_NO_ADDRESS;
    return r;
  }
  if (pyfmt::cp_len(url) > HUB_URL_MAX) {
    r.error = TXT_TOO_LONG;
    return r;
  }
  host_check::UrlParts parts = host_check::split_url(url);
  if (parts.scheme != "https" && parts.scheme != "http") {
    r.error = TXT_NEEDS_HTTPS;
    return r;
  }
  std::string host = parts.has_netloc ? host_check::host_of(parts.netloc) : "";
  if (host.empty() || has_space(url)) {
    r.error = TXT_NOT_SERVER;
    return r;
  }
  if (url.find_first_of("?#") != std::string::npos) {
    r.error = TXT_NO_QUERY;
    return r;
  }
  // Plain http only to this computer: the password proofs, the sync and the phone
  // tunnel must not cross a network in the clear. An address with a user part is
  // read differently by different URL parsers, so it never counts as local.
  if (host_check::plain_http_elsewhere(url)) {
    r.error = TXT_NEEDS_HTTPS;
    return r;
  }
  r.ok = true;
  r.url = std::move(url);
  return r;
}

json ProbeResult::to_json() const {
  if (ok) return {{"ok", true}, {"version", version}};
  return {{"ok", false}, {"error", error}};
}

ProbeResult probe_hub(const std::string& url, double timeout_s) {
  ProbeResult r;
  try {
    auth::HttpCall call;
    call.method = "GET";
    call.url = url + std::string(VERSION_ROUTE);
    call.headers = {{"Accept", "application/json"}};
    call.timeout_s = timeout_s;
    call.max_bytes = PROBE_MAX_BYTES;
    auth::HttpAnswer answer = auth::http_exchange(call);
    if (answer.status < 200 || answer.status > 299) {
      r.error = pyfmt::fill(TXT_SERVER_ANSWERED, {std::to_string(answer.status)});
      return r;
    }
    json doc;
    try {
      doc = json_out::parse(pyfmt::utf8_sanitize(answer.body));
    } catch (const std::exception&) {
      r.error = TXT_NOT_JSON;
      return r;
    }
    if (!doc.is_object()) {
      r.error = TXT_NOT_OBJECT;
      return r;
    }
    auto it = doc.find("version");
    std::string version = it == doc.end() ? "" : version_text(*it);
    if (version.empty()) {
      r.error = TXT_NOT_A_HUB;
      return r;
    }
    r.ok = true;
    r.version = std::move(version);
  } catch (const std::exception& e) {
    r.error = pyfmt::cp_prefix(pyfmt::utf8_sanitize(e.what()), PROBE_ERROR_MAX);
  }
  return r;
}

std::string current_url(const config::Settings& settings) {
  std::string url = settings.str("qzv_hub_url", std::string(DIST_HUB_URL));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

json hub_state(const config::Settings& settings) {
  json known = json::array();
  for (auto u : KNOWN_HUB_URLS) known.push_back(std::string(u));
  return {{"ok", true},
          {"url", current_url(settings)},
          {"shipped", std::string(DIST_HUB_URL)},
          {"default", std::string(DIST_HUB_URL)},
          {"known", known}};
}

bool truthy(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_number()) return value.get<int64_t>() != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

void take_over(config::Settings& settings, auth::AuthManager& auth, const std::string& url) {
  settings.set("qzv_hub_url", url);
  auth.set_hub_url(url);
}

}  // namespace qzv::hub_address
