#include "testing/fake_hub.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <set>
#include <stdexcept>

#include "http/http_router.hpp"
#include "http/http_server.hpp"
#include "platform/crypto.hpp"

namespace qzv::testing {

namespace asio = boost::asio;
using http::Request;
using http::Response;
using http::Task;

std::string fake_b64url(const std::string& bytes) {
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    uint32_t n = 0;
    size_t take = std::min<size_t>(3, bytes.size() - i);
    for (size_t k = 0; k < 3; ++k)
      n = (n << 8) | (k < take ? static_cast<unsigned char>(bytes[i + k]) : 0);
    out.push_back(A[(n >> 18) & 63]);
    out.push_back(A[(n >> 12) & 63]);
    if (take > 1) out.push_back(A[(n >> 6) & 63]);
    if (take > 2) out.push_back(A[n & 63]);
    i += take;
  }
  return out;
}

std::optional<std::string> fake_unb64url(const std::string& text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (text.size() % 4 == 1) return std::nullopt;
  return out;
}

struct FakeHub::Impl {
  struct Account {
    std::string password;
    std::string salt;  // raw bytes
    int iterations = 1000;
    bool disabled = false;
  };

  mutable std::mutex mu;
  std::map<std::string, Account> accounts;
  std::map<std::string, std::set<std::string>> nonces;  // user -> open nonces (b64)
  std::map<std::string, std::vector<Scripted>> scripts;
  std::vector<Call> calls;
  json changelog = json::array();
  std::optional<std::string> latest = std::string("1.9.200");
  std::optional<std::string> stable = std::string("1.9.150");
  std::string tunnel_secret = fake_b64url(std::string(32, '\x07'));
  std::string sync_key = fake_b64url(std::string(32, '\x2a'));
  json support = json{{"messages", json::array()}, {"allowed", true}, {"notice", ""}};
  std::vector<json> sent;  // support questions

  asio::io_context loop;
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::thread thread;

  std::optional<Scripted> take_script(const std::string& route) {
    std::lock_guard lock(mu);
    auto it = scripts.find(route);
    if (it == scripts.end() || it->second.empty()) return std::nullopt;
    Scripted s = it->second.front();
    if (!s.always) it->second.erase(it->second.begin());
    return s;
  }

  size_t record(const Request& req, const std::string& route) {
    Call c;
    c.method = req.method;
    c.route = route;
    c.body = req.body;
    c.json_body = json_out::parse_or_discarded(req.body);
    c.content_type = std::string(req.header("content-type"));
    c.user_agent = std::string(req.header("user-agent"));
    c.accept = std::string(req.header("accept"));
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
    return calls.size() - 1;
  }

  void mark_proof(size_t index, bool ok) {
    std::lock_guard lock(mu);
    calls[index].proof_ok = ok;
  }

  // Checks {user, nonce, proof} against the account's password key and uses up the nonce.
  bool check_proof(const json& body) {
    if (!body.is_object()) return false;
    auto text = [&](const char* k) {
      auto it = body.find(k);
      return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string user = text("user"), nonce = text("nonce"), proof = text("proof");
    std::lock_guard lock(mu);
    auto acc = accounts.find(user);
    auto& open = nonces[user];
    if (acc == accounts.end() || !open.erase(nonce)) return false;
    auto raw_nonce = fake_unb64url(nonce);
    if (!raw_nonce) return false;
    std::string key = crypto::pbkdf2_sha256(acc->second.password, acc->second.salt, acc->second.iterations, 32);
    return fake_b64url(crypto::hmac_sha256(key, *raw_nonce)) == proof;
  }

  static Response answer_json(const json& doc, int status = 200) { return Response::json(doc, status); }

  Task<Response> handle(Request& req, std::string route) {
    size_t index = record(req, route);
    if (auto s = take_script(route)) {
      if (s->delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, s->delay);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      Response r;
      r.status = s->status;
      r.body = s->body;
      r.content_type = s->content_type;
      for (auto& [k, v] : s->headers) r.headers.add(k, v);
      co_return r;
    }
    co_return serve(req, route, index);
  }

  Response serve(Request& req, const std::string& route, size_t index) {
    json body = json_out::parse_or_discarded(req.body);
    if (req.method == "POST" && !body.is_object())
      return answer_json({{"detail", "body must be a JSON object"}}, 400);
    auto user_of = [&]() {
      auto it = body.find("user");
      return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (route == "challenge") {
      std::string user = user_of();
      std::string nonce = fake_b64url(crypto::random_bytes(24));
      std::lock_guard lock(mu);
      nonces[user].insert(nonce);
      auto acc = accounts.find(user);
      std::string salt = acc != accounts.end() ? acc->second.salt : crypto::random_bytes(16);
      int iters = acc != accounts.end() ? acc->second.iterations : 1000;
      return answer_json({{"nonce", nonce}, {"salt", fake_b64url(salt)}, {"iterations", iters}});
    }
    if (route == "login" || route == "tunnel/key" || route == "sync/key" || route == "sync/wipe") {
      bool ok = check_proof(body);
      mark_proof(index, ok);
      std::lock_guard lock(mu);
      auto acc = accounts.find(user_of());
      if (acc != accounts.end() && acc->second.disabled)
        return answer_json({{"ok", false}, {"error", "account disabled"}});
      if (!ok) return answer_json({{"ok", false}, {"error", "invalid credentials"}});
      if (route == "login") return answer_json({{"ok", true}});
      if (route == "tunnel/key") return answer_json({{"ok", true}, {"key", tunnel_secret}});
      if (route == "sync/key")
        return answer_json({{"ok", true},
                            {"key", sync_key},
                            {"epoch", "ep1"},
                            {"wiped_at", 0},
                            {"limits", {{"strategies", 200}}}});
      return answer_json({{"ok", true}, {"epoch", "ep2"}});
    }
    if (route == "support/send") {
      std::lock_guard lock(mu);
      sent.push_back(body);
      return answer_json({{"ok", true}});
    }
    if (route == "support/messages") {
      std::lock_guard lock(mu);
      return answer_json(support);
    }
    if (route == "ai/reports") return answer_json({{"reports", json::array()}, {"since", body.value("since", 0)}});
    if (route == "ai/image") {
      Response r;
      r.body = std::string("\x89PNG\r\n\x1a\n", 8) + "fake";
      r.content_type = "image/png";
      return r;
    }
    if (route.rfind("sync/", 0) == 0)
      return answer_json({{"ok", true}, {"route", route.substr(5)}, {"echo", body}});
    if (route == "changelog") {
      std::lock_guard lock(mu);
      return answer_json({{"entries", changelog}});
    }
    if (route == "version") {
      std::lock_guard lock(mu);
      if (!latest) return answer_json({{"detail", "Not Found"}}, 404);
      return answer_json({{"version", *latest}});
    }
    if (route == "version/stable") {
      std::lock_guard lock(mu);
      if (!stable) {
        Response r;
        r.status = 204;
        return r;
      }
      return answer_json({{"version", *stable}});
    }
    return answer_json({{"detail", "Not Found"}}, 404);
  }
};

FakeHub::FakeHub(std::string prefix) : prefix_(std::move(prefix)), impl_(std::make_shared<Impl>()) {
  static const char* POST_ROUTES[] = {"challenge",   "login",     "tunnel/key", "support/send",
                                      "support/messages", "ai/reports", "ai/image", "sync/key",
                                      "sync/wipe",   "sync/heads", "sync/pull", "sync/push",
                                      "sync/trash",  "sync/restore", "sync/off"};
  static const char* GET_ROUTES[] = {"changelog", "version", "version/stable"};
  Impl* impl = impl_.get();
  for (const char* route : POST_ROUTES) {
    std::string r = route;
    impl->router.add("POST", prefix_ + "/api/v1/" + r,
                     http::Handler([impl, r](Request& req) { return impl->handle(req, r); }));
  }
  for (const char* route : GET_ROUTES) {
    std::string r = route;
    impl->router.add("GET", prefix_ + "/api/v1/" + r,
                     http::Handler([impl, r](Request& req) { return impl->handle(req, r); }));
  }
}

FakeHub::~FakeHub() { stop(); }

void FakeHub::start() {
  if (impl_->server) return;
  http::ServerOptions opt;
  opt.access_log = false;
  opt.stop_grace = std::chrono::milliseconds(100);
  impl_->loop.restart();
  impl_->server = std::make_unique<http::Server>(impl_->loop, impl_->router, opt);
  auto result = impl_->server->listen();
  if (!result.ok) throw std::runtime_error("fake hub cannot listen: " + result.message);
  port_ = impl_->server->port();
  impl_->thread = std::thread([impl = impl_.get()] { impl->loop.run(); });
}

void FakeHub::stop() {
  if (!impl_->server) return;
  if (impl_->thread.joinable()) {
    Impl* impl = impl_.get();
    asio::post(impl->loop, [impl] { impl->server->stop([impl] { impl->loop.stop(); }); });
    impl_->thread.join();
  }
  impl_->server.reset();
}

std::string FakeHub::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + prefix_; }

void FakeHub::add_account(const std::string& user, const std::string& password, int iterations) {
  std::lock_guard lock(impl_->mu);
  impl_->accounts[user] = Impl::Account{password, crypto::random_bytes(16), iterations, false};
}

void FakeHub::set_password(const std::string& user, const std::string& password) {
  std::lock_guard lock(impl_->mu);
  impl_->accounts[user].password = password;
}

void FakeHub::disable_account(const std::string& user) {
  std::lock_guard lock(impl_->mu);
  impl_->accounts[user].disabled = true;
}

void FakeHub::script(const std::string& route, Scripted answer) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[route].push_back(std::move(answer));
}

FakeHub::Scripted FakeHub::reply(int status, std::string body,
                                 std::vector<std::pair<std::string, std::string>> headers) {
  Scripted s;
  s.status = status;
  s.body = std::move(body);
  s.headers = std::move(headers);
  return s;
}

FakeHub::Scripted FakeHub::hang(std::chrono::milliseconds delay, std::string body) {
  Scripted s;
  s.body = std::move(body);
  s.delay = delay;
  return s;
}

void FakeHub::clear_scripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}

void FakeHub::set_changelog(json entries) {
  std::lock_guard lock(impl_->mu);
  impl_->changelog = std::move(entries);
}

void FakeHub::set_version(std::optional<std::string> latest, std::optional<std::string> stable) {
  std::lock_guard lock(impl_->mu);
  impl_->latest = std::move(latest);
  impl_->stable = std::move(stable);
}

void FakeHub::set_tunnel_secret(std::string secret_b64) {
  std::lock_guard lock(impl_->mu);
  impl_->tunnel_secret = std::move(secret_b64);
}

void FakeHub::set_sync_key(std::string key_b64) {
  std::lock_guard lock(impl_->mu);
  impl_->sync_key = std::move(key_b64);
}

void FakeHub::set_support(json answer) {
  std::lock_guard lock(impl_->mu);
  impl_->support = std::move(answer);
}

std::vector<FakeHub::Call> FakeHub::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

size_t FakeHub::count(const std::string& route) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& c : impl_->calls) n += c.route == route;
  return n;
}

std::optional<FakeHub::Call> FakeHub::last(const std::string& route) const {
  std::lock_guard lock(impl_->mu);
  for (auto it = impl_->calls.rbegin(); it != impl_->calls.rend(); ++it)
    if (it->route == route) return *it;
  return std::nullopt;
}

void FakeHub::clear_calls() {
  std::lock_guard lock(impl_->mu);
  impl_->calls.clear();
}

}  // namespace qzv::testing
