// The composition root's phone access: the pairing lock with the station store,
// the phone server on the station's loop with the four callbacks of the phone's
// data and actions, the phone seat with its stored record, the desk's routes and
// the stops at sign-out and shutdown.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "app/app.hpp"
#include "http/guard.hpp"
#include "app/phone/phone_access.hpp"
#include "app/phone/phone_server.hpp"
#include "app/routes/routes_phone.hpp"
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
};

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
  routes_phone::register_phone_routes(router, std::move(d));
}

Task<void> App::stop_phone() {
  // No tunnel yet: the phone server alone. Phones stay paired.
  json ignored = co_await phone->server->stop(false);
  // The token map and the phone record share the writer: this waits for both.
  co_await phone->access->saved();
}

void App::wire_phone(LifespanHooks& hooks) {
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

}  // namespace qzv::app
