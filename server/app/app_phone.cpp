// The composition root's phone access: the pairing lock with the station store,
// the phone server on the station's loop with the four callbacks of the phone's
// data and actions, the phone seat with its stored record, the tunnel through the
// account hub with its wrapped secret, the desk's routes and the stops at
// sign-out and shutdown.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "app/app.hpp"
#include "http/guard.hpp"
#include "app/phone/phone_access.hpp"
#include "app/phone/phone_server.hpp"
#include "app/phone/tunnel.hpp"
#include "app/routes/routes_phone.hpp"
#include "app/tasks.hpp"
#include "core/auth.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/net_seam.hpp"

namespace qzv::app {

namespace asio = boost::asio;

struct PhoneParts {
  // One writer for the token map and the phone record: they land in order.
  std::optional<asio::strand<asio::thread_pool::executor_type>> writer;
  std::unique_ptr<phone::PhoneAccess> access;
  std::unique_ptr<phone::PhoneServer> server;
  PhoneSeat seat;
  routes_phone::PhoneRecord record;
  routes_phone::TunnelSecret tunnel_secret;
  std::unique_ptr<tunnel::Tunnel> tunnel;
  routes_phone::TunnelDeps tunnel_deps;
};

namespace {

Task<auth::TunnelKeyResult> fetch_tunnel_key(asio::thread_pool& pool, auth::AuthManager* manager, std::string user,
                                             std::string password, bool fresh) {
  auto job = [manager, user = std::move(user), password = std::move(password), fresh] {
    return manager->tunnel_key(user, password, fresh);
  };
  auth::TunnelKeyResult result = co_await on_worker(pool, std::move(job));
  co_return result;
}

Task<json> tunnel_proof(asio::thread_pool& pool, auth::AuthManager* manager, std::string user, std::string secret) {
  auto job = [manager, user = std::move(user), secret = std::move(secret)] { return manager->tunnel_proof(user, secret); };
  json result = co_await on_worker(pool, std::move(job));
  co_return result;
}

Task<std::optional<std::string>> read_on_worker(asio::thread_pool& pool, std::filesystem::path file, size_t limit) {
  auto job = [file = std::move(file), limit] { return fsutil::read_file(file, nullptr, limit); };
  std::optional<std::string> result = co_await on_worker(pool, std::move(job));
  co_return result;
}

}  // namespace

std::string phone_listen_host() {
  std::string host(PHONE_LISTEN_HOST);
  // Test runs keep the phone server on loopback; only a loopback literal counts.
  if (auto seam = net_seam::current()) {
    if (auto wanted = seam->address(PHONE_HOST_ENV)) {
      boost::system::error_code ec;
      auto a = asio::ip::make_address(*wanted, ec);
      if (!ec && a.is_loopback()) host = *wanted;
    }
  }
  return host;
}

void App::create_phone() {
  phone = std::make_shared<PhoneParts>();
  phone->writer.emplace(asio::make_strand(pool.get_executor()));
  phone->access = std::make_unique<phone::PhoneAccess>(store.get(), phone::Clock{},
                                                       asio::any_io_executor(*phone->writer));
  PhoneData* d = phone_data.get();
  phone::PhoneCallbacks cb;
  cb.snapshot = [d](std::string symbol, std::string tf, int64_t limit, std::string zone, int64_t fp) {
    return d->phone_snapshot(std::move(symbol), std::move(tf), limit, std::move(zone), fp);
  };
  cb.act = [d](json body, std::string address) { return d->phone_act(std::move(body), std::move(address)); };
  cb.heat = [d](std::string symbol, int64_t minutes, int64_t pulse) {
    return d->phone_heat(std::move(symbol), minutes, pulse);
  };
  cb.trades = [d](int64_t limit) { return d->phone_trades(limit); };
  phone->server = std::make_unique<phone::PhoneServer>(loop, *phone->access, paths.web_dir / "phone", std::move(cb),
                                                       std::string(config::QZV_VERSION), &pool, phone_listen_host());
  phone->record = routes_phone::PhoneRecord::from_json(store->get_kv(routes_phone::PHONE_KEY, json::object()));

  PhoneParts* parts = phone.get();
  store::Store* st = store.get();
  parts->tunnel_secret.stored = store->get_kv(routes_phone::TUNNEL_KEY, nullptr);
  routes_phone::TunnelDeps& t = parts->tunnel_deps;
  t.secret = &parts->tunnel_secret;
  t.save = [st, parts](const json& value) {
    asio::post(*parts->writer, [st, value] {
      try {
        st->set_kv(routes_phone::TUNNEL_KEY, value);
      } catch (const std::exception& e) {
        log::get("qzv.phone")->error("the tunnel secret could not be stored: {}", e.what());
      }
    });
  };
  auth::AuthManager* manager = auth.get();
  asio::thread_pool* workers = &pool;
  t.wrap_key = [manager](const std::string& user) { return manager->sync_wrap_key(user); };
  t.fetch_key = [workers, manager](std::string user, std::string password, bool fresh) {
    return fetch_tunnel_key(*workers, manager, std::move(user), std::move(password), fresh);
  };
  t.proof = [workers, manager](std::string user, std::string secret) {
    return tunnel_proof(*workers, manager, std::move(user), std::move(secret));
  };
  t.version = std::string(config::QZV_VERSION);

  tunnel::Callbacks cb_tunnel;
  config::Settings* s = &settings;
  // Read anew for every connection: a changed hub address applies at the next one.
  cb_tunnel.hub_address = [s] { return s->str("qzv_hub_url"); };
  cb_tunnel.login = [parts] { return routes_phone::tunnel_login(parts->tunnel_deps, parts->seat); };
  cb_tunnel.app = [parts]() -> tunnel::App { return parts->server->app(); };
  tunnel::Options opt;
  opt.read_file = [workers](std::filesystem::path file, size_t limit) {
    return read_on_worker(*workers, std::move(file), limit);
  };
  parts->tunnel = std::make_unique<tunnel::Tunnel>(loop.get_executor(), std::move(cb_tunnel), std::move(opt));
  t.tunnel = parts->tunnel.get();
  // A phone server that ends by itself takes its tunnel along, as at any stop.
  phone->server->on_ended([this] { return stop_tunnel(); });
}

void App::register_phone_routes() {
  routes_phone::PhoneRouteDeps d;
  d.server = phone->server.get();
  d.seat = &phone->seat;
  d.record = &phone->record;
  store::Store* st = store.get();
  PhoneParts* parts = phone.get();
  d.save = [st, parts](const routes_phone::PhoneRecord& record) {
    asio::post(*parts->writer, [st, value = record.to_json()] {
      try {
        st->set_kv(routes_phone::PHONE_KEY, value);
      } catch (const std::exception& e) {
        log::get("qzv.phone")->error("the phone record could not be stored: {}", e.what());
      }
    });
  };
  d.own_page = guard::own_page_checker(bound_host);
  d.session_user = [this](const http::Request& req) { return session_user_of(req); };
  d.tunnel = phone->tunnel_deps;
  routes_phone::register_phone_routes(router, std::move(d));
}

Task<void> App::stop_phone() {
  // The tunnel first (it hands requests to the phone server), then the phone
  // server. Phones stay paired.
  json tunnel_stopped = co_await routes_phone::stop_tunnel(phone->tunnel_deps);
  json ignored = co_await phone->server->stop(false);
  // The token map and the phone record share the writer: this waits for both.
  co_await phone->access->saved();
}

void App::wire_phone(LifespanHooks& hooks) {
  hooks.stop_tunnel = [this] { return stop_tunnel(); };
  hooks.stop_phone = [this] { return stop_phone(); };
}

std::optional<PhoneSeat> App::phone_seat() const {
  if (!phone || phone->seat.user.empty()) return std::nullopt;
  return phone->seat;
}

json App::phone_station_fields(const std::string& account) const {
  return routes_phone::phone_station_fields(*phone->server, phone->seat, account);
}

phone::PhoneServer& App::phone_server() { return *phone->server; }

tunnel::Tunnel& App::phone_tunnel() { return *phone->tunnel; }

Task<void> App::stop_tunnel() { json stopped = co_await routes_phone::stop_tunnel(phone->tunnel_deps); }

}  // namespace qzv::app
