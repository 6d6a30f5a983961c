#pragma once
// The phone benchmarks' fixture: a phone snapshot record of a chosen size (up
// to 600 one-minute bars and a 220-level profile, fewer for a small record,
// padded to the size), and the phone application answering it to a paired phone.
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

#include "app/phone/phone_access.hpp"
#include "app/phone/phone_server.hpp"
#include "platform/json_out.hpp"

namespace qzv::bench {

inline json phone_snapshot_of(size_t bytes) {
  const int bars_n = static_cast<int>(std::min<size_t>(600, bytes / 200));
  const int rows_n = static_cast<int>(std::min<size_t>(220, bytes / 1000));
  json bars = json::array();
  for (int i = 0; i < bars_n; ++i)
    bars.push_back({{"t", 1772640000000 + i * 60000LL}, {"o", 21500.25 + i}, {"h", 21510.5 + i}, {"l", 21490.75 + i},
                    {"c", 21505.0 + i}, {"v", 1200 + i}, {"d", -35 + i % 70}, {"poc", 21502.25 + i},
                    {"note", "regular bar"}});
  json profile = json::array();
  for (int i = 0; i < rows_n; ++i) profile.push_back({{"p", 21400.0 + i * 0.25}, {"b", 40 + i}, {"a", 50 + i}});
  json snap = {{"symbol", "NQZ6"}, {"tf", "1m"}, {"bars", bars}, {"profile", profile}};
  const size_t used = json_out::compact(snap).size();
  snap["pad"] = std::string(bytes > used ? bytes - used : 0, 'x');
  return snap;
}

inline tasks::Task<json> answer_with(const json* snap) { co_return *snap; }

// The phone application (in process, no socket) answering one fixed snapshot,
// and a paired phone's token.
struct PairedPhone {
  phone::PhoneAccess access{nullptr};
  json snap;
  std::unique_ptr<phone::PhoneServer> server;
  std::shared_ptr<http::Router> app;
  std::string token;
  PairedPhone(boost::asio::io_context& loop, size_t bytes) : snap(phone_snapshot_of(bytes)) {
    phone::PhoneCallbacks cb;
    const json* s = &snap;
    cb.snapshot = [s](std::string, std::string, int64_t, std::string, int64_t) { return answer_with(s); };
    server = std::make_unique<phone::PhoneServer>(loop, access, "web/phone", cb, "bench");
    app = server->build_app();
    token = *access.pair(access.fresh_code(), "192.168.1.50");
  }
};

}  // namespace qzv::bench
