// The phone's zone texts and action bodies. The input is read as a zone text
// ("from,to,low,high") and, when it is a JSON value, handed to the phone's action
// operation of a whole station (real hub, paper book and order router; no bridge)
// on its own event loop. A zone is a non-empty, ascending box no longer than the
// phone allows; an action answers a record with `ok` and never reports an
// exception of ours ("the action failed", unless the body itself sent those
// words for the refusal to echo).
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/phone/phone_data.hpp"
#include "core/config.hpp"
#include "fuzz/fuzz_check.hpp"
#include "market/hub.hpp"
#include "market/hub_state.hpp"
#include "platform/json_out.hpp"
#include "testing/run_loop.hpp"

using namespace qzv;
namespace fs = std::filesystem;

namespace {

struct Station {
  // The station lives to the end of the process; its folder goes at exit.
  const fs::path& dir = fuzz::scratch_dir("qzv-fuzz-phone");
  boost::asio::io_context io{1};
  std::unique_ptr<app::App> app;

  Station() {
    config::Paths paths;
    paths.root = dir;
    paths.web_dir = dir / "web";
    paths.data_dir = dir / "data";
    paths.config_file = dir / "config.json";
    paths.update_channel_file = dir / "update_channel";
    fs::create_directories(paths.web_dir);
    fs::create_directories(paths.data_dir);
    config::Settings settings;
    settings.set("simulator_enabled", false);
    settings.set("history_auto_reload_s", 0);
    config::install(paths, settings);
    app = std::make_unique<app::App>(config::SETTINGS(), config::PATHS(), io);
    // One contract with prints and a quote, so that orders have a market.
    const int64_t now = hub::now_ms();
    auto st = app->hub->ensure_symbol("NQ 03-26");
    for (int i = 0; i < 5; ++i) st->add_trade(now - 5000 + i * 1000, 21000.0 + i * 0.25, 1, 1, true, 0, 0, now);
    st->quote().bid = 21000.75;
    st->quote().ask = 21001.0;
    st->quote().last = 21001.0;
    st->quote().ts = now;
  }
};

Station& station() {
  static Station* s = new Station();  // one per process, to its end
  return *s;
}

// Whether a text of the body (a key or a value, at any depth) holds `words`: a
// refusal may echo what the phone sent ("<symbol> is not available from this
// phone"), and an echo of those words is no exception of ours.
bool sent_words(const json& v, std::string_view words) {
  if (v.is_string()) return v.get_ref<const std::string&>().find(words) != std::string::npos;
  if (v.is_object()) {
    for (const auto& [k, e] : v.items())
      if (k.find(words) != std::string::npos || sent_words(e, words)) return true;
  }
  if (v.is_array()) {
    for (const auto& e : v)
      if (sent_words(e, words)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto box = app::parse_zone(text)) {
    QZV_FUZZ_CHECK(box->from < box->to, "a zone without a span");
    QZV_FUZZ_CHECK(box->low <= box->high, "a zone upside down");
    QZV_FUZZ_CHECK(box->to - box->from <= app::PHONE_ZONE_MAX_MS, "a zone longer than the phone allows");
    (void)app::zone_key("NQ 03-26", *box);
  }
  const json body = json_out::parse_or_discarded(text);
  if (body.is_discarded()) return 0;
  Station& s = station();
  const json answer = testing::run_task(s.io, s.app->phone_data->phone_act(body, "127.0.0.1"));
  QZV_FUZZ_CHECK(answer.is_object() && answer.contains("ok") && answer["ok"].is_boolean(), "an answer without ok");
  if (answer["ok"] == false) {
    const std::string error = answer.value("error", std::string());
    QZV_FUZZ_CHECK(error.rfind("the action failed", 0) != 0 || sent_words(body, "the action failed"),
                   "an exception of ours reached the phone: " + error);
  }
  return 0;
}
