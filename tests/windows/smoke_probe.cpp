// The Linux side of `make windows-smoke`: speaks to a station that runs under
// Wine as a user's windows and add-on would, on 127.0.0.1. Each check prints one
// line ("ok: ..." or "FAIL: ..."); the exit code is the number of failures (1 at
// least when the station never answered). The script starts and stops the
// server around it and checks the store and the processes after the stop.
//
//   windows_smoke_probe <http port> <bridge port> <start-up seconds> [health]
// With "health" only the first check runs (the installed station, which asks
// for a sign-in at the account hub before anything else).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "http_client.hpp"
#include "platform/json_out.hpp"
#include "testing/fake_addons.hpp"
#include "ws_client.hpp"

using namespace std::chrono_literals;
using qzv::json;
using qzv::e2e::http_get;
using qzv::e2e::http_request;
using qzv::e2e::WsWindow;
using Clock = std::chrono::steady_clock;

namespace {

int failures = 0;

bool check(bool ok, const std::string& what, const std::string& detail = {}) {
  if (ok) {
    std::printf("ok: %s\n", what.c_str());
  } else {
    ++failures;
    std::printf("FAIL: %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  }
  std::fflush(stdout);
  return ok;
}

std::optional<json> get_json(int port, const std::string& target) {
  auto r = http_get(port, target);
  if (r.status != 200) return std::nullopt;
  try {
    return qzv::json_out::parse(r.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

template <class P>
bool poll(P pred, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t ticks_of(const json& status, const std::string& contract) {
  if (!status.contains("symbols")) return 0;
  for (const auto& s : status["symbols"])
    if (s.value("symbol", "") == contract) return s.value("ticks", int64_t{0});
  return 0;
}

// The simulator's first data comes after its start-up delay (6 s by default)
// and its seeded history; under Wine on a loaded machine that takes a while.
constexpr auto FIRST_DATA = 120s;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "health")) {
    std::fprintf(stderr, "usage: windows_smoke_probe <http port> <bridge port> <start-up seconds> [health]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int bridge_port = std::atoi(argv[2]);
  const auto startup = std::chrono::seconds(std::atoi(argv[3]));

  // ---- /healthz within the start-up time ----
  const auto t0 = Clock::now();
  json health;
  bool up = poll(
      [&] {
        auto h = get_json(port, "/healthz");
        if (h) health = *h;
        return h && h->value("ok", false);
      },
      startup);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  if (!check(up, "/healthz answers ok within " + std::to_string(startup.count()) + " s (" + std::to_string(took) +
                     " ms)",
             health.dump()))
    return failures;
  if (argc == 5) return failures;

  // ---- a window receives the simulator's frames ----
  std::string sim_contract;
  try {
    WsWindow w(port);
    auto hello = w.read(10s);
    check(hello && (*hello)["type"] == "hello", "the window's greeting", hello ? hello->dump().substr(0, 200) : "none");
    w.send(R"({"op":"sub","symbol":"NQ","tf":"1m"})");
    auto series = w.until("series", FIRST_DATA);
    if (check(series.has_value() && (*series)["historyLoaded"] == true && !(*series)["series"]["bars"].empty(),
              "the simulator's series with its history", w.last_seen().substr(0, 200))) {
      sim_contract = (*series)["symbol"];
      int frames = 0;
      const auto end = Clock::now() + 3s;
      while (Clock::now() < end) {
        auto m = w.read(3s);
        if (!m) break;
        if ((*m)["type"] == "frame" && (*m)["symbol"] == sim_contract) ++frames;
      }
      check(frames >= 10, "frames of " + sim_contract + " stream to the window (" + std::to_string(frames) + " in 3 s)");
    }
  } catch (const std::exception& e) {
    check(false, "the window connects on /ws", e.what());
  }

  // ---- a paper market order fills and is stored ----
  if (!sim_contract.empty()) {
    const json body = {{"symbol", sim_contract}, {"side", "buy"}, {"type", "market"}, {"qty", 1}};
    auto r = http_request(port, "POST", "/api/trade/order", qzv::e2e::JSON_TYPE, body.dump());
    json placed;
    try {
      placed = qzv::json_out::parse(r.body);
    } catch (const std::exception&) {
    }
    check(r.status == 200 && placed.value("ok", false) && placed["fills"].is_array() && placed["fills"].size() == 1,
          "a paper market order on " + sim_contract + " fills", r.body.substr(0, 300));
    std::string query;
    for (char c : sim_contract) query += c == ' ' ? std::string("%20") : std::string(1, c);
    auto fills = get_json(port, "/api/trade/fills?symbol=" + query);
    check(fills && fills->value("count", 0) == 1 && (*fills)["fills"][0]["side"] == "buy",
          "the fill journal holds the fill", fills ? fills->dump().substr(0, 300) : "no answer");
  }

  // ---- a NinjaTrader add-on's prints reach the series ----
  qzv::testing::FakeAddon nt;
  if (check(nt.connect(static_cast<uint16_t>(bridge_port), 10s), "the NinjaTrader add-on connects on port " +
                                                                       std::to_string(bridge_port))) {
    auto depth = nt.next(10s);
    check(depth && (*depth)["cmd"] == "depth", "the bridge greets the add-on", depth ? depth->dump() : "nothing");
    const std::string nq = "NQ 12-26";
    nt.hello("1.7.4", {nq});
    nt.instrument(nq, 0.25, 20.0, true, {}, "12-26");
    const int64_t now = wall_ms();
    for (int i = 0; i < 20; ++i) nt.trade(nq, now - 2000 + i * 10, 21000.0 + (i % 3) * 0.25, 1 + i % 2, i % 2 ? "S" : "B");
    json st;
    check(poll(
              [&] {
                auto s = get_json(port, "/api/status");
                if (s) st = *s;
                return s && ticks_of(*s, nq) >= 20;
              },
              20s),
          "the add-on's 20 prints are in " + nq + "'s series", st.dump().substr(0, 300));
    try {
      WsWindow w(port);
      w.send(json({{"op", "sub"}, {"symbol", nq}, {"tf", "1m"}}).dump());
      auto series = w.until("series", 20s);
      bool priced = false;
      if (series && (*series)["tape"].is_array())
        for (const auto& t : (*series)["tape"])
          if (t.is_array() && t.size() >= 2 && t[1].get<double>() >= 21000.0 && t[1].get<double>() <= 21000.5)
            priced = true;
      check(series && (*series)["symbol"] == nq && priced, "a window on " + nq + " gets the prints in its tape",
            w.last_seen().substr(0, 300));
    } catch (const std::exception& e) {
      check(false, "a window on " + nq, e.what());
    }
    nt.close();
  }
  return failures;
}
