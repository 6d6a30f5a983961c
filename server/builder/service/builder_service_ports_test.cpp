// The port table and the per-market sharing of port calls.
#include <gtest/gtest.h>

#include <sstream>

#include "builder/engine/builder.hpp"
#include "builder/service/builder_service_ports.hpp"
#include "platform/log.hpp"
#include "testing/log_capture.hpp"

namespace qzv::builder_service {
namespace {

using builder::BarRow;
using builder::JsonPtr;
using builder::RowPtr;
using builder::RowsPtr;

using qzv::testing::LogCapture;

TEST(PortTable, ProductionTable) {
  LogCapture log;
  Ports t = default_ports();
  for (const char* k : {"playbook", "swing", "fast", "signals", "pulse", "zzx", "bookx"}) EXPECT_TRUE(t.count(k)) << k;
  EXPECT_EQ(t.size(), 7u);
  EXPECT_EQ(log.text(), "");
  std::vector<std::string> keys;
  for (const auto& r : PORT_FUNCS()) keys.push_back(r.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"playbook", "swing", "fast", "signals", "pulse", "zzx", "bookx"}));
}

TEST(PortTable, AFailingModuleLeavesItsKeysOut) {
  LogCapture log;
  std::vector<PortModule> mods = port_modules();
  mods[1].load = []() -> PortExports { throw std::runtime_error("registration failed"); };
  Ports t = default_ports(PORT_FUNCS(), _load_port_modules(mods));
  EXPECT_EQ(t.size(), 3u);
  ASSERT_TRUE(t.count("playbook"));
  ASSERT_TRUE(t.count("zzx"));
  EXPECT_TRUE(t.count("bookx"));
  const std::string text = log.text();
  EXPECT_NE(text.find("error builder ports module builder_ports2 failed to import - its nodes will report "
                      "port_missing\nruntime_error: registration failed"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("error builder port 'swing' (swing_legs) is missing - its nodes will report port_missing"),
            std::string::npos)
      << text;
  for (const char* f : {"fast_marks", "signal_events", "pulse_value"}) EXPECT_NE(text.find(f), std::string::npos);
  // The playbook still answers.
  auto rows = std::make_shared<std::vector<RowPtr>>();
  PortArg r = t["playbook"](PortCall{std::nullopt, {json("valueArea"), PortArg(RowsPtr(rows)), json(nullptr)}, {}});
  EXPECT_EQ(r.value(), json::array());
  // A module without one of its functions: only that key is missing.
  LogCapture log2;
  mods = port_modules();
  mods[1].load = [] {
    PortExports e = port_modules()[1].load();
    e.erase("pulse_value");
    return e;
  };
  Ports t2 = default_ports(PORT_FUNCS(), _load_port_modules(mods));
  EXPECT_EQ(t2.size(), 6u);
  EXPECT_FALSE(t2.count("pulse"));
  EXPECT_EQ(log2.text(), "error builder port 'pulse' (pulse_value) is missing - its nodes will report port_missing\n");
}

// A port that counts its calls and answers a fresh object each time.
struct Counter {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  PortFn fn() const {
    auto c = calls;
    return [c](const PortCall&) { return builder::port_json(json{{"n", ++*c}}); };
  }
};

std::vector<RowPtr> rows_n(size_t n, int64_t t0 = 1767618000000) {
  std::vector<RowPtr> out;
  for (size_t i = 0; i < n; ++i) {
    auto r = std::make_shared<BarRow>();
    r->ts = t0 + static_cast<int64_t>(i) * 60000;
    r->c = 100 + static_cast<double>(i);
    out.push_back(r);
  }
  return out;
}

PortCall call_of(PortArg rows, json kind = "divergence") {
  return PortCall{std::nullopt, {std::move(rows)}, {{"kind", std::move(kind)}, {"tick", 0.25}}};
}

TEST(Sharing, EqualCallsOncePerTick) {
  Counter c;
  Ports table{{"signals", c.fn()}};
  auto memo = std::make_shared<PortMemo>();
  Ports shared = _shared_ports(table, memo);
  RowsPtr rows = std::make_shared<const std::vector<RowPtr>>(rows_n(600));
  PortArg a = shared["signals"](call_of(rows));
  PortArg b = shared["signals"](call_of(rows));
  EXPECT_EQ(*c.calls, 1);
  EXPECT_EQ(a.shared_json()->get(), b.shared_json()->get());  // the very same result object
  shared["signals"](call_of(rows, "doubletap"));
  EXPECT_EQ(*c.calls, 2);
  // Another tick has another memo.
  {
    Ports next = _shared_ports(table, std::make_shared<PortMemo>());
    next["signals"](call_of(rows));
    EXPECT_EQ(*c.calls, 3);
  }
  // The memo keeps the arguments alive.
  std::weak_ptr<const std::vector<RowPtr>> weak = rows;
  rows.reset();
  EXPECT_FALSE(weak.expired());
  memo.reset();
  shared.clear();
  EXPECT_TRUE(weak.expired());
}

TEST(Sharing, FailuresAndNullAnswers) {
  int calls = 0;
  Ports table{{"p", [&](const PortCall&) -> PortArg {
                 if (++calls == 1) throw std::runtime_error("down");
                 return PortArg();
               }}};
  Ports shared = _shared_ports(table, std::make_shared<PortMemo>());
  EXPECT_THROW(shared["p"](PortCall{}), std::runtime_error);
  EXPECT_TRUE(shared["p"](PortCall{}).is_null());  // called again
  EXPECT_TRUE(shared["p"](PortCall{}).is_null());  // a null answer is remembered like any other
  EXPECT_EQ(calls, 2);
  // Entries that are not callable are left out.
  Ports with_empty{{"x", PortFn()}};
  EXPECT_TRUE(_shared_ports(with_empty, std::make_shared<PortMemo>()).empty());
}

TEST(Sharing, ScalarsKeepTheirType) {
  Counter c;
  Ports shared = _shared_ports({{"p", c.fn()}}, std::make_shared<PortMemo>());
  for (const json& v : {json(1), json(1.0), json(true), json(1), json("1")})
    shared["p"](PortCall{std::nullopt, {}, {{"x", v}}});
  EXPECT_EQ(*c.calls, 4);
  EXPECT_NE(_fingerprint(json(1)), _fingerprint(json(1.0)));
  EXPECT_NE(_fingerprint(json(true)), _fingerprint(json(1)));
  // Named arguments count by name, whatever their order.
  shared["p"](PortCall{std::nullopt, {}, {{"a", 1}, {"b", 2}}});
  shared["p"](PortCall{std::nullopt, {}, {{"b", 2}, {"a", 1}}});
  EXPECT_EQ(*c.calls, 5);
  // The op is part of the key.
  shared["p"](PortCall{std::string("zones"), {}, {}});
  shared["p"](PortCall{std::string("bands"), {}, {}});
  EXPECT_EQ(*c.calls, 7);
}

TEST(Sharing, LongListsCountByTheirEnds) {
  Counter c;
  Ports shared = _shared_ports({{"p", c.fn()}}, std::make_shared<PortMemo>());
  const auto base = rows_n(17);
  auto list = [](std::vector<RowPtr> v) { return PortArg(RowsPtr(std::make_shared<const std::vector<RowPtr>>(std::move(v)))); };
  shared["p"](call_of(list(base)));
  // Another list with the same first and last row objects: the same call.
  auto same_ends = base;
  same_ends[8] = std::make_shared<BarRow>(*base[8]);
  shared["p"](call_of(list(same_ends)));
  EXPECT_EQ(*c.calls, 1);
  // Seventeen other row objects with equal values: another call.
  std::vector<RowPtr> copies;
  for (const auto& r : base) copies.push_back(std::make_shared<BarRow>(*r));
  shared["p"](call_of(list(copies)));
  EXPECT_EQ(*c.calls, 2);
  // Sixteen rows count row by row: equal values are the same call.
  std::vector<RowPtr> sixteen(base.begin(), base.begin() + 16), other16;
  for (const auto& r : sixteen) other16.push_back(std::make_shared<BarRow>(*r));
  shared["p"](call_of(list(sixteen)));
  shared["p"](call_of(list(other16)));
  EXPECT_EQ(*c.calls, 3);
  auto changed = other16;
  auto r5 = std::make_shared<BarRow>(*other16[5]);
  r5->c += 0.25;
  changed[5] = r5;
  shared["p"](call_of(list(changed)));
  EXPECT_EQ(*c.calls, 4);
}

TEST(Sharing, MapsAndSharedPayloads) {
  Counter c;
  Ports shared = _shared_ports({{"p", c.fn()}}, std::make_shared<PortMemo>());
  json big = json::object();
  for (int i = 0; i < 40; ++i) big["k" + std::to_string(i)] = i;
  JsonPtr p1 = std::make_shared<const json>(big), p2 = std::make_shared<const json>(big);
  shared["p"](PortCall{std::nullopt, {PortArg(p1)}, {}});
  shared["p"](PortCall{std::nullopt, {PortArg(p1)}, {}});
  EXPECT_EQ(*c.calls, 1);
  shared["p"](PortCall{std::nullopt, {PortArg(p2)}, {}});  // equal content, another object
  EXPECT_EQ(*c.calls, 2);
  EXPECT_NE(_fingerprint(PortArg(p1)), _fingerprint(PortArg(p2)));
  // A small map counts entry by entry, also when held by the call.
  json small{{"a", 1}, {"b", json::array({1, 2})}};
  shared["p"](PortCall{std::nullopt, {small}, {}});
  shared["p"](PortCall{std::nullopt, {PortArg(std::make_shared<const json>(small))}, {}});
  EXPECT_EQ(*c.calls, 3);
  // A big value held by the call itself has no stable identity: the port runs unshared.
  EXPECT_FALSE(_fingerprint(PortArg(big)).has_value());
  shared["p"](PortCall{std::nullopt, {big}, {}});
  shared["p"](PortCall{std::nullopt, {big}, {}});
  EXPECT_EQ(*c.calls, 5);
  // Nesting deeper than four levels counts the inner value by identity.
  JsonPtr deep = std::make_shared<const json>(json::parse(R"({"a":{"b":{"c":{"d":[1]}}}})"));
  const std::string fp = *_fingerprint(PortArg(deep));
  EXPECT_NE(fp.find("R1@"), std::string::npos) << fp;
}

}  // namespace
}  // namespace qzv::builder_service
