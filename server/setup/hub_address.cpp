#include "setup/hub_address.hpp"

#include <cctype>

#include "core/auth.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::hub_address {

namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool has_space(std::string_view s) {
  for (char c : s)
    if (std::isspace(static_cast<unsigned char>(c))) return true;
  return false;
}

// The parts of an address that the checks look at, split the way URL splitting
// does it: scheme (lower case, empty when there is none) and the authority after "//".
struct Split {
  std::string scheme;
  std::string netloc;
  bool has_netloc = false;
};

Split split_url(std::string_view url) {
  Split out;
  std::string_view rest = url;
  size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    bool valid = true;
    for (size_t i = 0; i < colon; ++i) valid = valid && is_scheme_char(url[i]);
    if (valid) {
      out.scheme = pyfmt::lower_ascii(url.substr(0, colon));
      rest = url.substr(colon + 1);
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    out.netloc = std::string(rest.substr(0, end));
    out.has_netloc = true;
  }
  return out;
}

// The host of an authority: without user part and port, brackets removed, lower case.
std::string host_of(std::string_view netloc) {
  size_t at = netloc.rfind('@');
  if (at != std::string_view::npos) netloc.remove_prefix(at + 1);
  if (!netloc.empty() && netloc.front() == '[') {
    size_t close = netloc.find(']');
    if (close == std::string_view::npos) return pyfmt::lower_ascii(netloc.substr(1));
    return pyfmt::lower_ascii(netloc.substr(1, close - 1));
  }
  size_t colon = netloc.find(':');
  return pyfmt::lower_ascii(netloc.substr(0, colon));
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

bool is_loopback_host(std::string_view host) {
  std::string h = pyfmt::lower_ascii(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "::1") return true;
  // A dotted quad whose first number is 127.
  int parts = 0;
  size_t i = 0;
  int first = -1;
  while (i <= h.size()) {
    size_t dot = h.find('.', i);
    std::string_view part = std::string_view(h).substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    if (part.empty() || part.size() > 3) return false;
    int n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    if (n > 255) return false;
    if (parts == 0) first = n;
    ++parts;
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return parts == 4 && first == 127;
}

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
  Split parts = split_url(url);
  if (parts.scheme != "https" && parts.scheme != "http") {
    r.error = TXT_NEEDS_HTTPS;
    return r;
  }
  std::string host = parts.has_netloc ? host_of(parts.netloc) : "";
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
  if (parts.scheme == "http" && (parts.netloc.find('@') != std::string::npos || !is_loopback_host(host))) {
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
