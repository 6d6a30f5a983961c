#pragma once
// The analytics routes' test station: the composition root on a temporary data
// folder with a fake account hub, a fake local model server (whose chats a test
// may hold) and the days service replaced by canned answers.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/analytics_ai_jobs.hpp"
#include "analytics/analytics_days_cache.hpp"
#include "analytics/options_flow.hpp"
#include "analytics/options_flow_fixtures.hpp"
#include "app/app.hpp"
#include "app/routes/routes_analytics.hpp"
#include "core/legal.hpp"
#include "testing/fake_hub.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/run_loop.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::app::analytics_station {

namespace asio = boost::asio;
namespace ra = routes_analytics;
using analytics_days::AnalyticsDays;
using http::Response;

inline constexpr const char* ONE = "Trader One";
inline constexpr const char* TWO = "Trader Two";

// The days service with canned answers: per root an answer and its splice start;
// held gets wait until release() and then complete together.
struct FakeDays : AnalyticsDays {
  using AnalyticsDays::AnalyticsDays;
  struct Call {
    std::string root;
    int days;
    int64_t row_ticks;
    std::string tf;
  };
  std::vector<Call> calls;
  std::map<std::string, Answer> answers;
  std::map<std::string, int64_t> starts;
  bool hold = false;
  std::vector<std::shared_ptr<asio::steady_timer>> held;
  // The root of the get that returned last: its start is valid only until the
  // next get returns, as with the real service's per-answer bookkeeping.
  std::string answered;
  mutable std::vector<std::pair<std::string, int64_t>> asked;

  // Called as a get begins (tests change the next answer here).
  std::function<void(const std::string& root)> on_get;

  tasks::Task<Answer> get(std::string root, int days, int64_t row_ticks, double, std::string tf) override {
    calls.push_back({root, days, row_ticks, tf});
    if (on_get) on_get(root);
    if (hold) {
      auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
      held.push_back(t);
      co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    answered = root;
    auto it = answers.find(root);
    if (it != answers.end()) co_return it->second;
    const analytics_days::AnalyticsError down(503, "tv_unreachable", std::string(analytics_days::TV_UNREACHABLE),
                                              root);
    co_return Answer{503, std::make_shared<const std::string>(down.body())};
  }
  void release() {
    for (auto& t : held) t->cancel();
    held.clear();
  }
  int64_t splice_from_ms(std::string_view root) const override {
    const auto it = starts.find(std::string(root));
    const int64_t v = root == answered && it != starts.end() ? it->second : 0;
    asked.emplace_back(std::string(root), v);
    return v;
  }
  std::optional<double> tv_price_at(std::string_view root, int64_t) const override {
    if (root == "ES") return 5012.25;
    return std::nullopt;
  }
};

// A days answer holding the given trading dates.
inline AnalyticsDays::Bytes days_answer(const std::vector<std::string>& dates) {
  json days = json::array();
  int64_t t = 1767600000000;
  for (const std::string& d : dates) {
    days.push_back({{"date", d}, {"h", 101.5}, {"l", 99.25}, {"s0", t}, {"s1", t + 82800000}, {"start", t},
                    {"end", t + 82800000}, {"t", t}});
    t += 86400000;
  }
  return std::make_shared<const std::string>(ra::analytics_json({{"ok", true}, {"root", "NQ"}, {"days", days}}));
}

inline std::string day_n(int n) {  // distinct ISO-like dates in sorted order
  char buf[16];
  std::snprintf(buf, sizeof buf, "2026-%02d-%02d", 1 + n / 28, 1 + n % 28);
  return buf;
}

// The composition root with a fake account hub, a temporary data folder, the
// simulator off and the days service replaced by FakeDays.
struct Station {
  // The local model server outlives the station: a held chat is released first.
  testing::FakeOllama ollama;
  std::mutex chat_mu;
  std::condition_variable chat_cv;
  bool chats_held = false;
  std::string chat_content =
      R"({"bias":"long","confidence":0.6,"summary":"s","analysis":"a","levels":[],"zones":[],"scenarios":[]})";
  testing::FakeHub hub;
  testing::TempDir dir{"qzv-anaroutes"};
  config::Settings settings;
  config::Paths paths;
  asio::io_context loop;
  std::unique_ptr<App> app;
  std::shared_ptr<FakeDays> days;
  std::map<std::string, std::string> cookies;

  explicit Station(bool login_required = false, bool chain_a = false) {
    hub.add_account(ONE, "pw-1");
    hub.add_account(TWO, "pw-2");
    hub.start();
    settings.set("simulator_enabled", false);
    settings.set("qzv_hub_url", hub.base_url());
    settings.set("ollama_url", ollama.url());
    settings.set("ollama_text_model", "llama3:8b");
    ollama.on_chat([this](const testing::FakeOllama::Request&) {
      std::unique_lock lock(chat_mu);
      chat_cv.wait(lock, [this] { return !chats_held; });
      return testing::FakeOllama::chat_answer(chat_content);
    });
    if (login_required) settings.set("qzv_login_required", true);
    paths = config::resolve_paths(false, dir.path(), std::nullopt, (dir / "data").string());
    config::install(paths, settings);
    if (chain_a) {
      namespace of = options_flow;
      of::OptionsStore store((paths.data_dir / "options.sqlite").string());
      const of::Chain chain = of::parse_chain(of::fixtures::fixture_a(), "_SPX");
      store.save_poll("_SPX", chain, of::compute_gex(chain), 1772464520000, {}, {}, {});
    }
    app = std::make_unique<App>(settings, paths, loop);
    AnalyticsDays::Deps d;
    d.workers = &app->pool;
    days = std::make_shared<FakeDays>(std::move(d));
    app->analytics_days_svc = days;
  }
  ~Station() {
    hold_chats(false);
    app->ai_jobs().cancel_all();
    testing::run_until(loop, [&] {
      for (auto& j : app->ai_jobs().table().jobs())
        if (!j->task_done) return false;
      return true;
    });
  }
  void hold_chats(bool on) {
    {
      std::lock_guard lock(chat_mu);
      chats_held = on;
    }
    chat_cv.notify_all();
  }

  Response call(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& account = ONE) {
    std::vector<http::Headers::Field> h = {{"Host", "127.0.0.1:7020"}};
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    if (cookies.count(account)) h.emplace_back("Cookie", "qzv_session=" + cookies[account]);
    auto run = [](const http::Router& r, http::Request req) -> http::Task<Response> {
      Response out = co_await r.handle(req);
      co_return out;
    };
    return testing::run_task(loop, run(app->router, http::make_request(method, target, body, h)));
  }
  Response get(const std::string& target, const std::string& account = ONE) { return call("GET", target, "", account); }

  // Signs in through the login route (the account is seated).
  void sign_in(const std::string& account, const std::string& password) {
    const json body = {{"user", account}, {"password", password}, {"accept_legal", true}};
    const Response r = call("POST", "/api/qzv/login", body.dump(), "");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string* c = r.headers.find("set-cookie");
    ASSERT_TRUE(c);
    const size_t at = c->find('=') + 1;
    cookies[account] = c->substr(at, c->find(';') - at);
  }
  void grant_tv(const std::string& account, bool on = true) {
    ASSERT_TRUE(app->tv_consent->set(account, on, "hw-1").value("ok", false));
  }
  void grant_cboe(const std::string& account) {
    ASSERT_TRUE(app->feed_consent->set("cboe", account, true, "hw-1").value("ok", false));
  }
};


inline json body_of(const Response& r) { return json_out::parse(r.body); }

}  // namespace qzv::app::analytics_station
