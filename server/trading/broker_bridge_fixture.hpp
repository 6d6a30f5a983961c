/*
 * Builds a Router whose surroundings are plain members of the test. The router reads store,
 * connection state, token and time through lambdas, so a test changes them by assignment. An
 * outgoing command is recorded in `sent`, may hang on `gate`, and queues the scripted answer on
 * `ioc`; `run` and `run_void` drive that loop until coroutine and answers are done. `report` skips
 * the loop and feeds a bridge line straight in. Tests that submit call `roster`, then `select`,
 * then `submit`. ActingBridge does the first two itself and can plant orders that were not sent.
 */
#pragma once
// The router against a scripted bridge, shared by the router's test files: `send`
// records each command line and a responder posts the bridge's reports onto the
// loop after the send, the way a socket would deliver them; the clock is
// injected and the store is real.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <regex>

#include "core/store.hpp"
#include "platform/json_out.hpp"
#include "testing/temp_dir.hpp"
#include "trading/broker.hpp"

namespace qzv::broker::bridge_test {

namespace asio = boost::asio;
// Epoch milliseconds, fixed so that expected stamps such as T + 5 can be written out.
constexpr int64_t T = 1'750'000'000'000;
const std::string NQ = "NQ 09-26";

inline json row(const std::string& name, bool sim) {
  return json{{"name", name},           {"sim", sim},       {"connected", true},
              {"feat", "NativeOcoOrders|OrderChange"}, {"tifs", "Day|Gtc"}};
}

// Member order matters: `r` is declared last and so destroyed first, while the loop, settings and
// store its lambdas reach are still alive.
struct BridgeTest : ::testing::Test {
  asio::io_context ioc;
  config::Settings settings;
  testing::TempDir dir{"qzv-broker-bridge"};
  std::unique_ptr<store::Store> store = std::make_unique<store::Store>(dir / "ostrel.sqlite");
  int64_t clock = T;
  bool up = true;
  // What the send reports back; a command is recorded in `sent` even when this is false.
  bool deliver = true;
  // Assigning another value plays a connection change. The router is not told; it finds the
  // difference when it next reads the token.
  Token token = {1, std::nullopt, std::nullopt};
  std::vector<json> sent;
  std::function<void(const json&)> responder;
  std::shared_ptr<asio::steady_timer> gate;  // while set, every send hangs on it
  std::unique_ptr<Router> r;

  BridgeTest() { make_router(); }

  // Tests call this again to play a restart. The store is looked up on each call of the lambda, so
  // `store` can also be replaced under a living router.
  void make_router() {
    r = std::make_unique<Router>(
        settings, [this] { return store.get(); },
        [this](json c) -> tasks::Task<bool> {
          sent.push_back(c);
          if (gate) {
            // The copy keeps the timer alive when a test clears `gate` while this send still hangs
            // on it.
            auto g = gate;
            // Cancelling the timer is how a test releases the send; the abort lands in `ec` and
            // does not throw.
            boost::system::error_code ec;
            co_await g->async_wait(asio::redirect_error(asio::use_awaitable, ec));
          }
          // The command is copied because the handler runs after this coroutine may be gone. It is
          // queued even when `deliver` is false.
          if (responder) asio::post(ioc, [this, c] { responder(c); });
          co_return deliver;
        },
        [this] { return up; }, [] { return std::vector<std::pair<std::string, std::string>>{{"SIM", "SIM 1"}}; },
        [this] { return token; }, [this] { return clock; });
    r->bridge_names = [] {
      return std::map<std::string, std::string>{
          {"Sim101", "nt8"}, {"Live1", "nt8"}, {"MT5-1", "mt5"}, {"SimAT", "atas"}};
    };
    r->connection_names = {"nt8", "mt5", "atas"};
    r->receipt_timeout_s = 0.3;
  }

  // The hello lines are expected to return false from consume, so they cannot go through `report`,
  // which expects true.
  void roster(std::vector<json> extra = {}) {
    EXPECT_TRUE(r->consume(json{{"type", "hello"}, {"version", "1.9"}, {"source", "mt5"}}) == false);
    EXPECT_TRUE(r->consume(json{{"type", "hello"}, {"version", "1.9"}, {"source", "atas"}}) == false);
    EXPECT_TRUE(r->consume(json{{"type", "hello"}, {"version", "1.9"}, {"source", "nt8"}}) == false);
    json rows = json::array({row("Sim101", true), row("Live1", false), row("MT5-1", false)});
    for (auto& e : extra) rows.push_back(e);
    EXPECT_TRUE(r->consume(json{{"type", "accounts"}, {"accounts", rows}, {"ts", T}}));
  }

  template <class V>
  V run(tasks::Task<V> task) {
    std::optional<V> out;
    asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, V v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    // A finished run leaves the context stopped, and without the restart the next run would return
    // at once with `out` empty.
    ioc.restart();
    ioc.run();
    return *out;
  }
  void run_void(tasks::Task<void> task) {
    asio::co_spawn(ioc, std::move(task), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ioc.restart();
    ioc.run();
  }

  OrderRequest market(const std::string& account = "Sim101", json side = "buy") {
    OrderRequest o;
    o.symbol = NQ;
    o.side = std::move(side);
    o.type = "market";
    o.qty = 1;
    o.account = account;
    o.now = clock;
    return o;
  }
  // Both lists come newest first: rows[0] is the latest entry.
  std::vector<json> fills(const std::string& account = "Sim101") { return store->recent_fills(100, account); }
  std::vector<json> audit(const std::string& action) { return store->recent_routes(100, "", action); }
  void report(json m) { EXPECT_TRUE(r->consume(m)) << m.dump(); }
};

// The scripted bridge with per-command answers and the report lines that act on
// orders and positions: the fixture of the tests that cancel, change and get out.
struct ActingBridge : BridgeTest {
  std::map<std::string, std::function<void(const json&)>> on;  // per command word

  ActingBridge() {
    r->flatten_grace_s = 0.1;
    responder = [this](const json& c) {
      auto it = on.find(c.value("cmd", ""));
      // A command word without an entry gets no answer, which plays a silent bridge.
      if (it != on.end()) it->second(c);
    };
    roster();
    r->select("nt", "", "Sim101", clock);
  }

  struct Leg {
    std::string id, account = "Sim101", otype = "stop", side = "sell";
    int64_t qty = 1;
    std::optional<double> stop, limit;
    std::string group, oco, role, symbol = NQ;
  };
  // Puts a working order straight into the router, with no admission, command or report. A leg
  // with a group becomes reduce-only and gets its protective name from group and role.
  std::string place(const Leg& l) {
    RoutedOrder o;
    o.ref = "nt-x-" + l.id;
    o.id = l.id;
    o.account = l.account;
    o.symbol = l.symbol;
    o.side = l.side;
    o.otype = l.otype;
    o.qty = l.qty;
    o.stop = l.stop;
    o.limit = l.limit;
    o.group = l.group;
    o.oco = l.oco;
    o.role = l.role;
    o.reduce_only = !l.group.empty();
    if (!l.group.empty()) o.oname = o.label = protect_name(l.group, l.role);
    o.state = "working";
    o.nt_state = "Working";
    o.created = o.updated = clock;
    r->orders().push_back(o);
    // find(id) goes through this index, so the list entry alone would not be enough.
    r->by_id()[l.id] = o.ref;
    return o.ref;
  }
  // Keys in `extra` overwrite the basic ones. The command has to carry a ref, since a const json
  // cannot be indexed by a missing key.
  void receipt(const json& c, bool ok, json extra = json::object()) {
    json m = {{"type", "routed"}, {"ref", c["ref"]}, {"ok", ok}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    report(m);
  }
  void order_line(const std::string& id, json fields) {
    fields["type"] = "order";
    fields["id"] = id;
    report(fields);
  }
  void pos(const std::string& account, int64_t qty) {
    report({{"type", "pos"}, {"account", account}, {"symbol", NQ}, {"qty", qty}, {"avg", 21850.0}});
  }
  // The id must be known to the router, because the result of find is dereferenced directly.
  RoutedOrder& mut(const std::string& id) { return const_cast<RoutedOrder&>(*r->find(id)); }
  std::string line(size_t i) { return json_out::compact(sent.at(i)); }
  std::string ref_of(size_t i) { return sent.at(i)["ref"]; }
  // With letter o, a ref such as nt-1a2b-o3 matches: lower-case hex, the letter, then a decimal
  // number.
  bool ref_like(const std::string& ref, char letter) {
    return std::regex_match(ref, std::regex(std::string("^nt-[0-9a-f]+-") + letter + "[0-9]+$"));
  }
};

}  // namespace qzv::broker::bridge_test
