#include "testing/fake_addons.hpp"

#include "testing/raw_socket.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/pyfmt.hpp"

namespace qzv::testing {

struct FakeAddon::Impl {
  int fd = -1;
  std::mutex write_mu;
  // Set by close(): Winsock's shutdown does not wake a receive that is already
  // waiting (POSIX's does), so the reader waits in short polls and looks at this.
  std::atomic<bool> closing{false};
};

FakeAddon::FakeAddon(AddonFlavour flavour) : flavour_(flavour), impl_(std::make_unique<Impl>()) {}

FakeAddon::~FakeAddon() { close(); }

bool FakeAddon::connect(uint16_t port, std::chrono::milliseconds timeout) {
  close();
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      raw_socket::set_option(fd, IPPROTO_TCP, TCP_NODELAY, one);
      impl_->fd = fd;
      impl_->closing = false;
      {
        std::lock_guard lk(mu_);
        open_ = true;
      }
      reader_ = std::thread([this] { read_loop(); });
      return true;
    }
    raw_socket::close_socket(fd);
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void FakeAddon::close() {
  impl_->closing = true;
  if (impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (impl_->fd >= 0) raw_socket::close_socket(impl_->fd);
  impl_->fd = -1;
  std::lock_guard lk(mu_);
  open_ = false;
}

bool FakeAddon::open() const {
  std::lock_guard lk(mu_);
  return open_;
}

uint16_t FakeAddon::local_port() const {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (impl_->fd < 0 || ::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return ntohs(a.sin_port);
}

void FakeAddon::read_loop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    if (!raw_socket::wait_ready(impl_->fd, [this] { return impl_->closing.load(); }, std::chrono::hours(1))) {
      if (impl_->closing) break;
      continue;
    }
    ssize_t n = ::recv(impl_->fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      std::string line = buf.substr(start, nl - start);
      start = nl + 1;
      json m = json_out::parse_or_discarded(line);
      {
        std::lock_guard lk(mu_);
        raw_.push_back(line);
        if (m.is_discarded() || !m.is_object() || !m.contains("cmd") || !m["cmd"].is_string()) {
          errors_.push_back(line);
          continue;
        }
        all_.push_back(m);
        unread_.push_back(m);
        cv_.notify_all();
      }
      answer(m);
    }
    buf.erase(0, start);
  }
  std::lock_guard lk(mu_);
  open_ = false;
  cv_.notify_all();
}

bool FakeAddon::send_raw(std::string_view bytes) {
  std::lock_guard lk(impl_->write_mu);
  if (impl_->fd < 0) return false;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(impl_->fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (raw_socket::last_error() == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

bool FakeAddon::send(const json& msg) { return send_raw(msg.dump() + "\n"); }

std::optional<json> FakeAddon::next(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return !unread_.empty() || !open_; })) return std::nullopt;
  if (unread_.empty()) return std::nullopt;
  json m = std::move(unread_.front());
  unread_.pop_front();
  return m;
}

std::optional<json> FakeAddon::wait_cmd(std::string_view cmd, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(mu_);
  for (;;) {
    for (auto it = unread_.begin(); it != unread_.end(); ++it) {
      if ((*it)["cmd"] == cmd) {
        json m = std::move(*it);
        unread_.erase(it);
        return m;
      }
    }
    if (!open_) return std::nullopt;
    if (cv_.wait_until(lk, end) == std::cv_status::timeout) {
      for (auto it = unread_.begin(); it != unread_.end(); ++it)
        if ((*it)["cmd"] == cmd) {
          json m = std::move(*it);
          unread_.erase(it);
          return m;
        }
      return std::nullopt;
    }
  }
}

std::vector<json> FakeAddon::received() const {
  std::lock_guard lk(mu_);
  return all_;
}

std::vector<std::string> FakeAddon::protocol_errors() const {
  std::lock_guard lk(mu_);
  return errors_;
}

std::vector<std::string> FakeAddon::raw_lines() const {
  std::lock_guard lk(mu_);
  return raw_;
}

// ---- the order side -----------------------------------------------------------------------

void FakeAddon::respond(const std::string& cmd, const std::string& account, ReceiptPolicy policy) {
  std::lock_guard lk(mu_);
  policies_[{cmd, account}] = std::move(policy);
}

void FakeAddon::clear_responses() {
  std::lock_guard lk(mu_);
  policies_.clear();
}

namespace {

int64_t wall_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

json filled_in(const json& v, const std::map<std::string, std::string>& words) {
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = filled_in(it.value(), words);
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const json& x : v) out.push_back(filled_in(x, words));
    return out;
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s == "$now") return wall_now();
    auto it = words.find(s);
    if (it != words.end()) return it->second;
  }
  return v;
}

}  // namespace

void FakeAddon::answer(const json& command) {
  const std::string cmd = command.value("cmd", std::string());
  const std::string account = command.contains("account") && command["account"].is_string()
                                  ? command["account"].get<std::string>()
                                  : std::string();
  std::optional<ReceiptPolicy> p;
  {
    std::lock_guard lk(mu_);
    auto it = policies_.find({cmd, account});
    if (it == policies_.end()) it = policies_.find({cmd, ""});
    if (it != policies_.end()) p = it->second;
  }
  if (!p) return;
  if (p->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(p->delay_ms));
  const std::string ref = command.contains("ref") && command["ref"].is_string() ? command["ref"].get<std::string>() : "";
  const std::map<std::string, std::string> words = {{"$ref", ref}, {"$account", account}, {"$id", p->id}};
  switch (p->kind) {
    case ReceiptPolicy::Kind::ok_id:
      routed(ref, true, json{{"id", p->id}});
      break;
    case ReceiptPolicy::Kind::ok_count:
      routed(ref, true, json{{"count", p->count}});
      break;
    case ReceiptPolicy::Kind::refused:
      routed(ref, false, json{{"msg", p->msg}});
      break;
    case ReceiptPolicy::Kind::none:
      break;
  }
  for (const json& r : p->reports) send(filled_in(r, words));
}

bool FakeAddon::accounts(const json& rows) {
  return send({{"type", "accounts"}, {"accounts", rows}, {"ts", wall_now()}});
}

bool FakeAddon::routed(const std::string& ref, bool ok, json fields) {
  json m = {{"type", "routed"}, {"ref", ref}, {"ok", ok}};
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it) m[it.key()] = it.value();
  return send(m);
}

namespace {
json typed(const char* type, const json& fields) {
  json m = {{"type", type}};
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it) m[it.key()] = it.value();
  return m;
}
}  // namespace

bool FakeAddon::order_report(const json& fields) { return send(typed("order", fields)); }
bool FakeAddon::orders_complete(const std::string& account) {
  return send({{"type", "orders"}, {"complete", true}, {"account", account}, {"ts", wall_now()}});
}
bool FakeAddon::exec(const json& fields) { return send(typed("exec", fields)); }
bool FakeAddon::pos(const json& fields) { return send(typed("pos", fields)); }

// ---- messages -----------------------------------------------------------------------------

bool FakeAddon::hello(const std::string& version, const std::vector<std::string>& symbols) {
  const char* source = flavour_ == AddonFlavour::mt5 ? "mt5" : flavour_ == AddonFlavour::atas ? "atas" : "nt8";
  return send({{"type", "hello"}, {"version", version}, {"symbols", symbols}, {"source", source}});
}

bool FakeAddon::instrument(const std::string& symbol, double tick_size, double point_value, bool depth,
                           const std::string& root, const std::string& expiry) {
  json m = {{"type", "instrument"}, {"symbol", symbol}, {"tickSize", tick_size}, {"pointValue", point_value},
            {"depth", depth}};
  if (!expiry.empty()) m["expiry"] = expiry;
  m["description"] = symbol;
  m["currency"] = "USD";
  if (flavour_ != AddonFlavour::nt8) m["root"] = root.empty() ? pyfmt::upper_ascii(symbol.substr(0, 2)) : root;
  return send(m);
}

bool FakeAddon::trade(const std::string& symbol, int64_t ts, double price, int64_t qty, const char* side, double bid,
                      double ask) {
  json m = {{"type", "trade"}, {"symbol", symbol}, {"ts", ts}, {"p", price}, {"q", qty}, {"side", side}};
  if (bid != 0.0) m["bid"] = bid;
  if (ask != 0.0) m["ask"] = ask;
  return send(m);
}

bool FakeAddon::quote(const std::string& symbol, double bid, double ask, int64_t bid_size, int64_t ask_size,
                      int64_t ts) {
  return send({{"type", "quote"}, {"symbol", symbol}, {"bid", bid}, {"ask", ask}, {"bidSize", bid_size},
               {"askSize", ask_size}, {"ts", ts}});
}

bool FakeAddon::depth(const std::string& symbol, const std::vector<std::pair<double, int64_t>>& bids,
                      const std::vector<std::pair<double, int64_t>>& asks, int64_t ts) {
  json b = json::array(), a = json::array();
  for (auto& [p, s] : bids) b.push_back(json::array({p, s}));
  for (auto& [p, s] : asks) a.push_back(json::array({p, s}));
  return send({{"type", "depth"}, {"symbol", symbol}, {"bids", b}, {"asks", a}, {"ts", ts}});
}

std::string FakeAddon::pack_ticks(const std::vector<FakeTick>& ticks) {
  std::string out;
  for (size_t i = 0; i < ticks.size(); ++i) {
    if (i) out += ';';
    out += std::to_string(ticks[i].ts) + "," + pyfmt::float_repr(ticks[i].price) + "," + std::to_string(ticks[i].qty);
  }
  return out;
}

std::string FakeAddon::pack_bars(const std::vector<FakeBar>& bars) {
  std::string out;
  for (size_t i = 0; i < bars.size(); ++i) {
    const auto& b = bars[i];
    if (i) out += ';';
    out += std::to_string(b.ts) + "," + pyfmt::float_repr(b.o) + "," + pyfmt::float_repr(b.h) + "," +
           pyfmt::float_repr(b.l) + "," + pyfmt::float_repr(b.c) + "," + std::to_string(b.v);
  }
  return out;
}

std::string FakeAddon::trade_line(const std::string& symbol, int64_t ts, double price, int64_t qty, const char* side) {
  json m = {{"type", "trade"}, {"symbol", symbol}, {"ts", ts}, {"p", price}, {"q", qty}, {"side", side}};
  return m.dump() + "\n";
}

bool FakeAddon::histticks(const std::string& symbol, const std::vector<FakeTick>& ticks) {
  return send({{"type", "histticks"}, {"symbol", symbol}, {"data", pack_ticks(ticks)}});
}

bool FakeAddon::histbars(const std::string& symbol, const std::vector<FakeBar>& bars, const std::string& tf) {
  return send({{"type", "histbars"}, {"symbol", symbol}, {"tf", tf}, {"data", pack_bars(bars)}});
}

bool FakeAddon::histdaily(const std::string& symbol, const std::vector<FakeBar>& bars) {
  return send({{"type", "histdaily"}, {"symbol", symbol}, {"tf", "1d"}, {"data", pack_bars(bars)}});
}

bool FakeAddon::histdone(const std::string& symbol, json extra) {
  json m = {{"type", "histdone"}, {"symbol", symbol}};
  if (extra.is_object())
    for (auto& [k, v] : extra.items()) m[k] = v;
  return send(m);
}

bool FakeAddon::status(int64_t ts, int64_t trades, int64_t quotes, const json& rows) {
  return send({{"type", "status"}, {"ts", ts}, {"trades", trades}, {"quotes", quotes}, {"dropped", 0},
               {"queue", 0}, {"symbols", rows}});
}

}  // namespace qzv::testing
