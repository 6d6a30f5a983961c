// The composition root's builder: BUILDER_STORE, the one-time research repair at
// start and the closing of builder.sqlite at shutdown.
#include "app/app_builder.hpp"

#include <algorithm>
#include <chrono>
#include <typeinfo>
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

#include "app/app.hpp"
#include "builder/builder.hpp"
#include "builder/builder_repair.hpp"
#include "platform/log.hpp"

namespace qzv::app {

namespace {

int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The short type name of an error ("BuilderStoreError", "type_error"), for the report.
std::string type_name(const std::exception& e) {
  std::string name = typeid(e).name();
#if __has_include(<cxxabi.h>)
  int status = 0;
  char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status == 0 && plain) name = plain;
  std::free(plain);
#endif
  if (auto lt = name.find('<'); lt != std::string::npos) name = name.substr(0, lt);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  if (auto space = name.rfind(' '); space != std::string::npos) name = name.substr(space + 1);
  return name;
}

bool has(const std::vector<std::string>& codes, const char* code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

std::string joined(const std::vector<std::string>& codes) {
  std::string out;
  for (const auto& c : codes) out += (out.empty() ? "" : ",") + c;
  return out;
}

}  // namespace

json _research_repair_once(builder_store::BuilderStore& store) {
  auto log = log::get("qzv.builder");
  json report = {{"ran", false},  {"accounts", 0}, {"strategies", 0}, {"untick", 0},       {"unused", 0},
                 {"example", 0},  {"skipped", 0},  {"notes", 0},      {"switched_off", 0}, {"errors", json::array()}};
  auto count = [&](const char* key) { report[key] = report[key].get<int64_t>() + 1; };
  auto error = [&](const std::string& text) { report["errors"].push_back(text); };

  std::error_code ec;
  if (!std::filesystem::is_regular_file(store.path(), ec)) return report;  // no file is created
  try {
    auto mark = store.get_mark(RESEARCH_REPAIRED_KEY);
    if (mark && !mark->empty()) return report;
  } catch (const std::exception& e) {
    error("marker: " + type_name(e));
    log->warn("AI research repair: the marker is not readable: {}", e.what());
    return report;
  }

  report["ran"] = true;
  std::vector<std::string> accounts;
  try {
    accounts = store.accounts();
  } catch (const std::exception& e) {
    error("store: " + type_name(e));
    log->warn("AI research repair: builder.sqlite is not readable: {}", e.what());
    return report;
  }
  report["accounts"] = accounts.size();
  const int64_t keep_events = builder::engine().limits.value("events_kept_per_user", int64_t{1000});

  for (const auto& account : accounts) {
    std::vector<json> strategies;
    try {
      strategies = store.list_strategies(account);
    } catch (const std::exception& e) {
      error("store: " + type_name(e));
      log->warn("AI research repair: the strategies of an account are not readable: {}", e.what());
      continue;
    }
    for (const auto& s : strategies) {
      const std::string sid = s.value("id", "");
      bool notes_set = false, switched_off = false;
      std::vector<std::string> codes;
      int64_t written = 0;
      try {
        auto [repaired, c] = builder::repair_retired(s);
        codes = std::move(c);
        if (codes == std::vector<std::string>{"skipped"}) {
          count("skipped");
          log->warn("AI research repair: strategy {} stays as it is - the repaired version would have errors", sid);
          continue;
        }
        if (codes.empty()) continue;
        const bool was_armed = s.value("armed", false);
        switched_off = was_armed && has(codes, "example");
        json notes = builder::repair_notes(s.contains("notes") ? s["notes"] : json(nullptr), codes, repaired,
                                           switched_off);
        if (!notes.is_null()) {
          repaired["notes"] = notes;
          notes_set = true;
        }
        const int64_t stamp = wall_ms();
        builder_store::RewriteOptions o;
        o.reason = joined(codes);
        o.now_ms = stamp;
        o.expect_armed = was_armed;
        o.disarm = switched_off;
        o.keep_events = keep_events;
        if (switched_off) o.events = json::array({builder::repair_event(repaired, stamp)});
        written = store.rewrite_strategy(account, repaired, s.value("updated", int64_t{0}), o);
      } catch (const std::exception& e) {
        error("strategy: " + type_name(e));
        log->warn("AI research repair: strategy {} not repaired: {}", sid, e.what());
        continue;
      }
      if (written == 0) {
        error("strategy: saved meanwhile");
        log->warn("AI research repair: strategy {} was saved or switched meanwhile - the next start tries again", sid);
        continue;
      }
      count("strategies");
      for (const char* code : {"untick", "unused", "example"})
        if (has(codes, code)) count(code);
      if (notes_set) count("notes");
      if (switched_off) {
        count("switched_off");
        log->warn("AI research repair: strategy {} rewired like the complex example - its Alerts were switched off ({})",
                  sid, notes_set ? "notes line added" : "no notes line");
      }
    }
  }
  if (!report["errors"].empty()) return report;  // unmarked: the next start runs the pass again

  try {
    store.set_mark(RESEARCH_REPAIRED_KEY, RESEARCH_REPAIRED_MARK, wall_ms());
  } catch (const std::exception& e) {
    error("marker: " + type_name(e));
    log->warn("AI research repair: the marker is not written: {}", e.what());
    return report;
  }
  const auto n = [&](const char* k) { return report[k].get<int64_t>(); };
  const std::string line = fmt::format(
      "AI research repaired ({}): {} accounts checked, {} strategies rewritten - untick {}, unused {}, example {}; {} "
      "skipped; {} notes added; {} switched off",
      RESEARCH_REPAIRED_MARK, n("accounts"), n("strategies"), n("untick"), n("unused"), n("example"), n("skipped"),
      n("notes"), n("switched_off"));
  if (n("switched_off") > 0)
    log->warn("{}", line);
  else
    log->info("{}", line);
  return report;
}

void App::create_builder() {
  builder = std::make_shared<BuilderParts>();
  builder->store = std::make_shared<builder_store::BuilderStore>();
  builder->service = std::make_shared<builder_service::BuilderService>(builder->store, settings);
}

void App::wire_builder(LifespanHooks& h) {
  auto store = builder->store;
  h.research_repair_once = [store] { return _research_repair_once(*store); };
  // The service's shutdown cancels its AI jobs and closes builder.sqlite, which
  // checkpoints the write-ahead log into the file (in a worker).
  h.builder_stop = [parts = builder, this]() -> Task<void> {
    auto service = parts->service;
    co_await service->shutdown(pool);
  };
}

json App::builder_phone_events(const std::string& account, int64_t limit) const {
  auto service = builder ? builder->service : nullptr;
  return service ? service->phone_events(account, limit) : json::array();
}

std::string App::builder_acct(const std::string& account) const {
  auto service = builder ? builder->service : nullptr;
  return service ? service->acct(account) : std::string();
}

PhoneSignals App::builder_phone_signals(const std::string& account, const std::string&, std::optional<int64_t>) const {
  PhoneSignals out;
  auto service = builder ? builder->service : nullptr;
  if (service) out.armed_ids = service->armed_ids(account);
  return out;
}

}  // namespace qzv::app
