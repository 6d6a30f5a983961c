#include "app/routes/routes_phone.hpp"

#include <cmath>
#include <memory>
#include <stdexcept>

#include "app/phone/phone_internal.hpp"
#include "core/user_key.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::routes_phone {

using http::Request;
using http::Response;
using tasks::Task;

json PhoneRecord::to_json() const {
  json j = json::object();
  if (port) j["port"] = *port;
  j["user"] = user;
  return j;
}

PhoneRecord PhoneRecord::from_json(const json& stored) {
  PhoneRecord r;
  if (!stored.is_object()) return r;
  if (auto it = stored.find("port"); it != stored.end() && it->is_number_integer()) r.port = it->get<int64_t>();
  if (auto it = stored.find("user"); it != stored.end() && it->is_string()) r.user = it->get<std::string>();
  return r;
}

json tunnel_info(const TunnelDeps& deps) {
  json out = deps.tunnel->info();
  out["ready"] = tunnel::is_wrapped(deps.secret->stored);
  return out;
}

Task<json> stop_tunnel(const TunnelDeps& deps) {
  ++deps.secret->changes;
  json out = co_await deps.tunnel->stop();
  deps.secret->plain.clear();
  deps.secret->user.clear();
  out["ready"] = tunnel::is_wrapped(deps.secret->stored);
  co_return out;
}

namespace {
bool same_account(const std::string& a, const std::string& b) { return user_key::user_key(a) == user_key::user_key(b); }
}  // namespace

Task<json> tunnel_login(const TunnelDeps& deps, const app::PhoneSeat& seat) {
  // The secret in memory belongs to the account it was fetched or unwrapped for;
  // a seat taken by another account since has none.
  if (deps.secret->plain.empty() || user_key::user_key(deps.secret->user) != user_key::user_key(seat.user))
    co_return json{{"error", std::string(ERROR_TUNNEL_NOT_SET_UP)}};
  if (seat.user.empty()) co_return json{{"error", std::string(ERROR_NOT_SIGNED_IN)}};
  const uint64_t changes = deps.secret->changes;
  const std::string user = seat.user;
  json hello = co_await deps.proof(user, deps.secret->plain);
  if (!hello.is_object() || hello.contains("error")) co_return hello;
  // A stop or another seat during the proof's wait: this hello must not go out.
  if (deps.secret->changes != changes || deps.secret->plain.empty() || !same_account(user, seat.user))
    co_return json{{"error", std::string(ERROR_TUNNEL_NOT_SET_UP)}};
  hello["ver"] = deps.version;
  co_return hello;
}

json phone_station_fields(const phone::PhoneServer& server, const app::PhoneSeat& seat, const std::string& account) {
  const bool seated = !seat.user.empty() && same_account(seat.user, account);
  return {{"running", server.running()}, {"paired", server.access().paired() > 0}, {"seat", seated}};
}

namespace {

// A body value as truth: false, null, 0, "" and empty containers are false.
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// The wanted port as a whole number: nullopt for none given (absent, null, 0 or
// empty), an error for anything that is not a whole number.
struct WantedPort {
  std::optional<int64_t> port;
  bool bad = false;
};
WantedPort wanted_port(const json& v) {
  WantedPort w;
  if (v.is_null()) return w;
  if (v.is_boolean()) {
    w.bad = true;
    return w;
  }
  if (v.is_number_integer()) {
    if (v.get<int64_t>() != 0) w.port = v.get<int64_t>();
    return w;
  }
  if (v.is_number_unsigned()) {
    w.bad = true;  // beyond any port
    return w;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 1e9) {
      w.bad = true;
      return w;
    }
    if (d != 0) w.port = static_cast<int64_t>(d);
    return w;
  }
  if (v.is_string()) {
    const std::string s = pyfmt::strip(v.get<std::string>());
    if (s.empty()) return w;
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i == s.size() || s.size() > 12) {
      w.bad = true;
      return w;
    }
    for (size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') {
        w.bad = true;
        return w;
      }
    const int64_t n = std::stoll(s);
    if (n != 0) w.port = n;
    return w;
  }
  w.bad = true;
  return w;
}

// Coroutines take their state as parameters (a capturing coroutine lambda would
// read its captures through the closure after a suspension).
Task<Response> switch_on(std::shared_ptr<const PhoneRouteDeps> d, json body, std::string caller) {
  phone::PhoneServer& server = *d->server;
  // An empty seat after a restart: the stored account is the one whose phones are paired.
  const std::string& holder = d->seat->user.empty() ? d->record->user : d->seat->user;
  int64_t unpaired = 0;
  if (!same_account(caller, holder)) unpaired = server.access().forget_all();
  // Another account's tunnel must not relay to this account's phone access.
  if (!same_account(caller, d->seat->user)) {
    json stopped = co_await stop_tunnel(d->tunnel);
  }
  if (d->seat->user != caller || d->record->user != caller) {
    d->seat->user = caller;
    d->record->user = caller;
    d->save(*d->record);
  }
  const WantedPort wanted = wanted_port(app::phone_detail::field(body, "port"));
  std::string failure;
  json started;
  if (wanted.bad) {
    failure = std::string(ERROR_PORT_NOT_NUMBER);
  } else {
    const int64_t port = wanted.port.value_or(d->record->port.value_or(phone::DEFAULT_PORT));
    try {
      started = co_await server.start(port);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure.empty() && started.is_null()) failure = std::string(ERROR_COULD_NOT_START);
  }
  if (!failure.empty()) {
    json out = server.info(false);
    out["ok"] = false;
    out["error"] = !wanted.bad && !server.error().empty() ? server.error() : failure;
    co_return Response::json(out);
  }
  d->record->port = server.port();
  d->save(*d->record);
  started["ok"] = true;
  started["unpaired"] = unpaired;
  co_return Response::json(started);
}

// The tunnel's record after a refusal: {ok false, error, and the info}.
json tunnel_refusal(const TunnelDeps& t, std::string_view error) {
  json out = {{"ok", false}, {"error", std::string(error)}};
  out.update(tunnel_info(t));
  return out;
}

// Stores the secret wrapped under the account's K; without K it is not stored
// (never in the clear) and lives in memory only while the tunnel runs.
void keep_secret(const TunnelDeps& t, const std::string& user, const std::string& secret) {
  if (auto k = t.wrap_key(user)) {
    try {
      json wrapped = tunnel::wrap_secret(secret, *k);
      t.secret->stored = wrapped;
      t.save(wrapped);
    } catch (const std::exception& e) {
      app::phone_detail::phone_log()->error("the tunnel secret could not be wrapped: {}", e.what());
    }
  } else {
    app::phone_detail::phone_log()->warn("the tunnel secret is kept in memory only: the sign-in has no wrap key");
  }
}

Task<Response> switch_tunnel(std::shared_ptr<const PhoneRouteDeps> d, const Request& req, json body,
                             std::string caller) {
  const TunnelDeps& t = d->tunnel;
  if (!truthy(app::phone_detail::field(body, "on"))) {
    json out = co_await stop_tunnel(t);
    co_return Response::json(out);
  }
  // Whether the switch may (still) go on: the phone access runs, the caller is
  // still signed in and holds the seat, and nothing was stopped or re-seated
  // since the switch began. The refusal for the state found, else null.
  const uint64_t changes = t.secret->changes;
  const uint64_t generation = d->server->generation();
  auto refusal = [&]() -> json {
    if (!d->server->running()) return tunnel_refusal(t, ERROR_PHONE_ON_FIRST);
    if (!same_account(caller, d->seat->user) || !same_account(caller, d->session_user(req)))
      return tunnel_refusal(t, ERROR_NOT_THE_SEAT);
    if (t.secret->changes != changes || d->server->generation() != generation)
      return tunnel_refusal(t, ERROR_CHANGED_MEANWHILE);
    return nullptr;
  };
  if (json refused = refusal(); !refused.is_null()) co_return Response::json(refused);
  const std::string user = d->seat->user;
  const bool fresh = truthy(app::phone_detail::field(body, "fresh"));
  // A stored secret counts only when the seat's K opens it: another account's
  // secret, one of an older form or one without K asks for the password.
  std::optional<std::string> secret;
  if (!fresh)
    if (auto k = t.wrap_key(user)) secret = tunnel::unwrap_secret(t.secret->stored, *k);
  if (!secret) {
    const std::string password = app::phone_detail::text_of(app::phone_detail::field(body, "password"));
    auth::TunnelKeyResult got = co_await t.fetch_key(user, password, fresh);
    if (!got.error.empty() || got.secret.empty()) {
      json out = tunnel_refusal(t, got.error.empty() ? std::string_view("the hub refused") : std::string_view(got.error));
      out["needPassword"] = true;
      co_return Response::json(out);
    }
    // The hub issued it to this account (a fresh one replaces the old there):
    // kept while the account is still signed in and seated, as a sign-out keeps
    // a stored secret; dropped when another account took the seat meanwhile.
    if (same_account(user, d->seat->user) && same_account(user, d->session_user(req))) keep_secret(t, user, got.secret);
    if (json refused = refusal(); !refused.is_null()) co_return Response::json(refused);
    secret = std::move(got.secret);
  }
  t.secret->user = user;
  t.secret->plain = std::move(*secret);
  json out = t.tunnel->start();
  out["ready"] = tunnel::is_wrapped(t.secret->stored);
  co_return Response::json(out);
}

Task<Response> phone_post(std::shared_ptr<const PhoneRouteDeps> d, Request& req) {
  const json body = req.json_body;
  const std::string op = pyfmt::lower_ascii(pyfmt::strip(app::phone_detail::text_of(app::phone_detail::field(body, "op"))));
  phone::PhoneServer& server = *d->server;
  if (op == "on") {
    std::string caller = d->session_user(req);
    co_return co_await switch_on(d, body, std::move(caller));
  }
  if (op == "off") {
    const bool forget = truthy(app::phone_detail::field(body, "forget"));
    // A tunnel without the phone server would have nothing to hand requests to.
    json stopped = co_await stop_tunnel(d->tunnel);
    json out = co_await server.stop(forget);
    out["ok"] = true;
    out["tunnel"] = tunnel_info(d->tunnel);
    co_return Response::json(out);
  }
  if (op == "tunnel") {
    std::string caller = d->session_user(req);
    co_return co_await switch_tunnel(d, req, body, std::move(caller));
  }
  if (op == "code") {
    if (!server.running()) {
      json out = server.info(true);
      out["ok"] = false;
      out["error"] = std::string(ERROR_PHONE_OFF);
      co_return Response::json(out);
    }
    server.new_code();
    json out = server.info(true);
    out["ok"] = true;
    co_return Response::json(out);
  }
  if (op == "forget") {
    const int64_t forgot = server.access().forget_all();
    json out = server.info(true);
    out["ok"] = true;
    out["forgot"] = forgot;
    co_return Response::json(out);
  }
  co_return Response::error(400, "unknown op '" + op + "'");
}

}  // namespace

void register_phone_routes(http::Router& router, PhoneRouteDeps deps) {
  const TunnelDeps& t = deps.tunnel;
  if (!deps.server || !deps.seat || !deps.record || !deps.save || !deps.own_page || !deps.session_user ||
      !t.tunnel || !t.secret || !t.save || !t.wrap_key || !t.fetch_key || !t.proof)
    throw std::invalid_argument("register_phone_routes: a dependency is missing");
  auto d = std::make_shared<const PhoneRouteDeps>(std::move(deps));
  auto own_page = d->own_page;

  router
      .get(std::string(PHONE_PATH),
           [d](Request&) {
             json out = d->server->info(true);
             out["defaultPort"] = phone::DEFAULT_PORT;
             out["savedPort"] = d->record->port.value_or(phone::DEFAULT_PORT);
             out["tunnel"] = tunnel_info(d->tunnel);
             return Response::json(out);
           })
      .check_first(own_page);
  router.post(std::string(PHONE_PATH), [d](Request& req) { return phone_post(d, req); })
      .check_first(own_page)
      .json_object();
}

}  // namespace qzv::routes_phone
