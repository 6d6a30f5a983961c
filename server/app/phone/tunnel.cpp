#include "app/phone/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <set>
#include <stdexcept>

#include "core/sync_wire.hpp"
#include "platform/crypto.hpp"
#include "platform/fsutil.hpp"
#include "platform/host_check.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "sync/builder_sync.hpp"

namespace qzv::tunnel {

namespace asio = boost::asio;
using http::Request;
using http::Response;
using tasks::Task;

namespace {

std::shared_ptr<spdlog::logger> tunnel_log() { return log::get("qzv.tunnel"); }

// ---- the secret's own few lines -----------------------------------------------------

constexpr std::string_view ENC_LABEL = "tunnel-enc";
constexpr std::string_view MAC_LABEL = "tunnel-mac";

// HMAC-SHA256(encryption key, nonce || i as 4 bytes big-endian) for i = 0, 1, ...,
// cut to the length.
std::string counter_stream(std::string_view enc_key, std::string_view nonce, size_t length) {
  std::string out;
  out.reserve(length + 32);
  std::string block(nonce);
  block.resize(nonce.size() + 4);
  for (uint32_t i = 0; out.size() < length; ++i) {
    for (int b = 0; b < 4; ++b) block[nonce.size() + b] = static_cast<char>((i >> (24 - 8 * b)) & 0xFF);
    out += crypto::hmac_sha256(enc_key, block);
  }
  out.resize(length);
  return out;
}

std::string xor_with(std::string_view data, std::string_view stream) {
  std::string out(data.size(), '\0');
  for (size_t i = 0; i < data.size(); ++i) out[i] = static_cast<char>(data[i] ^ stream[i]);
  return out;
}

std::string str_of(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A frame's value as text: strings as they are, nothing as empty, other values
// as their JSON text.
std::string text_of(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return json_out::compact(v);
}

json field(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? json(nullptr) : *it;
}

int64_t id_of(const json& frame) {
  const json v = field(frame, "id");
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e18) return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    const std::string s = pyfmt::strip(v.get<std::string>());
    const size_t start = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (s.size() > start && s.size() <= 18 &&
        std::all_of(s.begin() + static_cast<std::ptrdiff_t>(start), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::stoll(s);
  }
  return 0;
}

std::string method_of(const json& frame) {
  std::string m = text_of(field(frame, "method"));
  return m.empty() ? "GET" : m;
}

std::string path_of(const json& frame) {
  std::string p = text_of(field(frame, "path"));
  if (p.empty()) return "/";
  if (p[0] != '/') p.insert(p.begin(), '/');
  return p;
}

// What one request's work answers.
struct Answer {
  int status = 502;
  json headers = json::object();  // names in lower case, repeated values joined
  std::string body;
};

Answer fixed(int status, std::string_view detail) {
  Answer a;
  a.status = status;
  json doc = json::object();
  doc["detail"] = std::string(detail);
  a.body = json_out::compact(doc);
  return a;
}

// {"t": "res", "id", "status", "headers", "body"}; written by hand, since the
// body's base64 needs no escaping and answers reach megabytes.
std::string res_text(int64_t id, const Answer& given) {
  const bool too_large = given.body.size() > MAX_BODY;
  const Answer replaced = too_large ? fixed(502, DETAIL_TOO_LARGE) : Answer{};
  const Answer& out = too_large ? replaced : given;
  std::string head = "{\"t\":\"res\",\"id\":";
  head += std::to_string(id);
  head += ",\"status\":";
  head += std::to_string(out.status > 0 ? out.status : 502);
  head += ",\"headers\":";
  head += json_out::compact(out.headers);
  head += ",\"body\":\"";
  constexpr std::string_view tail = "\"}";
  // One allocation of the final size, the base64 written straight into it.
  std::string text;
  text.reserve(head.size() + crypto::base64_size(out.body.size()) + tail.size());
  text += head;
  crypto::base64_append(text, out.body);
  text += tail;
  return text;
}

// A failure of one connection; its text becomes the reason.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
  explicit Failure(std::string_view text) : std::runtime_error(std::string(text)) {}
};

std::string failure_text(const std::exception& e) {
  if (auto* se = dynamic_cast<const boost::system::system_error*>(&e)) return se->code().message();
  return e.what();
}

Task<Response> call_marked(App app, std::string address, Request& req) {
  req.tunnelled = true;
  if (!address.empty()) {
    req.client_host = address;
    req.client_port = 0;
  }
  Response res = co_await app->handle(req);
  co_return res;
}

}  // namespace

// ---- addresses and texts ------------------------------------------------------------

AgentAddress agent_url(std::string_view hub_address) {
  std::string base(hub_address);
  while (!base.empty() && base.back() == '/') base.pop_back();
  AgentAddress out;
  if (base.rfind("https://", 0) == 0) {
    out.url = "wss://" + base.substr(8) + std::string(AGENT_PATH);
  } else if (base.rfind("http://", 0) == 0) {
    if (host_check::plain_http_elsewhere(base))
      out.error = std::string(REASON_NEEDS_HTTPS);
    else
      out.url = "ws://" + base.substr(7) + std::string(AGENT_PATH);
  } else {
    out.error = std::string(REASON_NO_ADDRESS);
  }
  return out;
}

std::string loggable(std::string_view text, size_t limit) {
  const std::string cut = pyfmt::cp_prefix(text, limit);
  std::string out;
  out.reserve(cut.size());
  for (size_t i = 0; i < cut.size(); ++i) {
    const auto c = static_cast<unsigned char>(cut[i]);
    if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else if (c == 0xC2 && i + 1 < cut.size() && static_cast<unsigned char>(cut[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(cut[i + 1]) <= 0x9F) {
      out += '?';  // a C1 control
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string phone_address(std::string_view ip) { return loggable(ip, IP_CHARS); }

// ---- the secret at rest -------------------------------------------------------------

json wrap_secret(std::string_view secret, std::string_view k, std::optional<std::string_view> nonce) {
  const builder_sync::Subkeys keys = builder_sync::derive_subkeys(k, ENC_LABEL, MAC_LABEL);
  std::string n;
  if (nonce) {
    if (nonce->size() != builder_sync::NONCE_BYTES) throw sync_wire::WrapError(std::string(builder_sync::ERR_NONCE_SIZE));
    n = std::string(*nonce);
  } else {
    n = crypto::random_bytes(builder_sync::NONCE_BYTES);
  }
  const std::string cipher = xor_with(secret, counter_stream(keys.enc, n, secret.size()));
  const std::string tag = builder_sync::seal_tag(keys.mac, n, cipher);
  json out = json::object();
  out["v"] = builder_sync::WRAP_VERSION;
  out["n"] = sync_wire::b64(n);
  out["c"] = sync_wire::b64(cipher);
  out["t"] = sync_wire::b64(tag);
  return out;
}

bool is_wrapped(const json& stored) {
  if (!stored.is_object() || stored.size() != 4) return false;
  const json v = field(stored, "v");
  if (!v.is_number_integer() || v.get<int64_t>() != builder_sync::WRAP_VERSION) return false;
  for (const char* key : {"n", "c", "t"})
    if (!field(stored, key).is_string()) return false;
  return true;
}

std::optional<std::string> unwrap_secret(const json& stored, std::string_view k) {
  if (!is_wrapped(stored)) return std::nullopt;
  try {
    const std::string n = sync_wire::unb64(stored["n"].get_ref<const std::string&>(), builder_sync::NONCE_BYTES);
    const std::string c = sync_wire::unb64(stored["c"].get_ref<const std::string&>());
    const std::string t = sync_wire::unb64(stored["t"].get_ref<const std::string&>(), builder_sync::TAG_BYTES);
    const builder_sync::Subkeys keys = builder_sync::derive_subkeys(k, ENC_LABEL, MAC_LABEL);
    builder_sync::check_tag(keys.mac, n, c, t);
    return xor_with(c, counter_stream(keys.enc, n, c.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- the relay ----------------------------------------------------------------------

Handler marked(App app, std::string address) {
  return [app = std::move(app), address = std::move(address)](Request& req) { return call_marked(app, address, req); };
}

// One open connection to the hub: answers are written one at a time, in the
// order they finished.
struct Link {
  std::shared_ptr<ws_client::StreamClient> ws;
  bool open = true;
  std::deque<std::string> queue;
  bool writing = false;
};

// One request's work, held by the set of running works until it ends.
struct Work {
  explicit Work(const asio::any_io_executor& ex) : wake(ex) { wake.expires_at(asio::steady_timer::time_point::max()); }
  asio::steady_timer wake;  // cancelled when the work ends or its time is up
  asio::cancellation_signal timer_stop;
  std::string what;  // method and path, fit for a log line
  bool finished = false;
  bool timed_out = false;
  bool late = false;  // answered 504 while it ran on
  bool cancelled = false;
  std::optional<Answer> result;
  std::string failure;
};

// The wait for the first frame after the hello: it cuts the connection when
// the time is up, which ends the pending read.
struct FirstFrame {
  asio::cancellation_signal stop;
  bool done = false;
  bool fired = false;
};

// The connection task's run: its cancellation and its end.
struct Run {
  explicit Run(const asio::any_io_executor& ex) : done(ex) { done.expires_at(asio::steady_timer::time_point::max()); }
  asio::steady_timer done;
  asio::cancellation_signal signal;
  bool ended = false;
};

struct Tunnel::Core {
  asio::any_io_executor loop;
  Callbacks cb;
  Options opt;

  std::string state = "off";
  std::string url;
  std::string reason;
  double since = 0;
  int64_t served = 0;
  bool stopping = false;
  std::shared_ptr<Run> run;
  std::shared_ptr<Link> link;
  std::set<std::shared_ptr<Work>> works;

  Task<bool> sleep(double seconds) {
    if (opt.sleep) {
      bool ok = co_await opt.sleep(seconds);
      co_return ok;
    }
    bool ok = co_await tasks::sleep_for(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
    co_return ok;
  }

  double now() const {
    if (opt.clock) return opt.clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  json info() const {
    json out = json::object();
    out["state"] = state;
    out["url"] = url;
    out["reason"] = reason;
    out["since"] = since > 0 ? static_cast<int64_t>(std::llround(since * 1000.0)) : int64_t{0};
    out["served"] = served;
    return out;
  }
};

namespace {

using Core = Tunnel::Core;

Task<void> write_all(std::shared_ptr<Link> link) {
  while (link->open && !link->queue.empty()) {
    std::string text = std::move(link->queue.front());
    link->queue.pop_front();
    try {
      co_await link->ws->write(std::move(text));
    } catch (const std::exception&) {
      // A failed send is the connection's end; the reader sees it too.
    }
  }
  link->queue.clear();
  link->writing = false;
}

void send(const std::shared_ptr<Core>& self, const std::shared_ptr<Link>& link, std::string text) {
  link->queue.push_back(std::move(text));
  if (link->writing) return;
  link->writing = true;
  asio::co_spawn(self->loop, write_all(link), asio::detached);
}

// The request in process: the phone application, marked, with the phone's address.
Task<Answer> request_work(std::shared_ptr<Core> self, json frame) {
  App app = self->cb.app ? self->cb.app() : nullptr;
  if (!app) co_return fixed(503, DETAIL_SWITCHED_OFF);
  std::string body;
  const json raw_body = field(frame, "body");
  if (!raw_body.is_null()) {
    if (!raw_body.is_string()) throw std::invalid_argument("the request body is not base64");
    auto decoded = crypto::base64_decode(raw_body.get_ref<const std::string&>());
    if (!decoded) throw std::invalid_argument("the request body is not base64");
    body = std::move(*decoded);
  }
  const std::string query = text_of(field(frame, "query"));
  std::string target = path_of(frame);
  if (!query.empty()) target += "?" + query;
  std::vector<http::Headers::Field> fields;
  const json headers = field(frame, "headers");
  if (headers.is_object())
    for (const auto& [name, value] : headers.items()) fields.emplace_back(name, text_of(value));
  Request req = http::make_request(method_of(frame), target, std::move(body), std::move(fields));
  const Handler handler = marked(std::move(app), phone_address(text_of(field(frame, "ip"))));
  Response res = co_await handler(req);

  Answer a;
  a.status = res.status > 0 ? res.status : 502;
  for (const auto& [name, value] : res.headers.fields()) {
    const std::string key = pyfmt::lower_ascii(name);
    auto it = a.headers.find(key);
    if (it == a.headers.end())
      a.headers[key] = value;
    else
      *it = it->get<std::string>() + ", " + value;
  }
  if (!res.content_type.empty()) a.headers["content-type"] = res.content_type;
  if (res.file) {
    std::optional<std::string> content;
    if (self->opt.read_file) {
      content = co_await self->opt.read_file(*res.file, MAX_BODY + 1);
    } else {
      content = fsutil::read_file(*res.file, nullptr, MAX_BODY + 1);
    }
    if (!content) throw std::runtime_error("the file of the answer could not be read");
    a.body = std::move(*content);
  } else {
    a.body = std::move(res.body);
  }
  a.headers["content-length"] = std::to_string(a.body.size());
  co_return a;
}

Task<void> run_work(std::shared_ptr<Core> self, std::shared_ptr<Work> work, json frame) {
  try {
    Answer a = co_await request_work(self, std::move(frame));
    work->result = std::move(a);
  } catch (const boost::system::system_error& e) {
    work->cancelled = e.code() == asio::error::operation_aborted;
    work->failure = failure_text(e);
  } catch (const std::exception& e) {
    work->failure = e.what();
  } catch (...) {
    work->failure = "unknown failure";
  }
  work->finished = true;
  work->wake.cancel();
  self->works.erase(work);
  if (!work->late) co_return;
  if (work->cancelled)
    tunnel_log()->warn("tunnel: {} was cancelled after its 504", work->what);
  else if (!work->result)
    tunnel_log()->warn("tunnel: {} failed after its 504: {}", work->what, loggable(work->failure));
  else
    tunnel_log()->warn("tunnel: {} finished after its 504 (status {})", work->what, work->result->status);
}

Task<void> work_timer(std::shared_ptr<Core> self, std::shared_ptr<Work> work) {
  const bool elapsed = co_await self->sleep(self->opt.work_timeout_s);
  if (elapsed && !work->finished) {
    work->timed_out = true;
    work->wake.cancel();
  }
}

Task<std::string> answer_frame(std::shared_ptr<Core> self, json frame) {
  const int64_t id = id_of(frame);
  auto work = std::make_shared<Work>(self->loop);
  work->what = loggable(method_of(frame) + " " + path_of(frame));
  self->works.insert(work);
  asio::co_spawn(self->loop, run_work(self, work, std::move(frame)), asio::detached);
  asio::co_spawn(self->loop, work_timer(self, work), asio::bind_cancellation_slot(work->timer_stop.slot(), asio::detached));
  while (!work->finished && !work->timed_out) {
    auto [ec] = co_await work->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  work->timer_stop.emit(asio::cancellation_type::terminal);
  Answer a;
  if (work->finished) {
    if (work->result) {
      a = std::move(*work->result);
      work->result.reset();
    } else {
      tunnel_log()->warn("tunnel request failed: {}", loggable(work->failure));
      a = fixed(502, DETAIL_COULD_NOT_ANSWER);
    }
  } else {
    work->late = true;
    tunnel_log()->warn("tunnel: {} still running after {:.0f} s - answered 504, it runs on to its end", work->what,
                       self->opt.work_timeout_s);
    a = fixed(504, DETAIL_TOO_LONG);
  }
  co_return res_text(id, a);
}

Task<void> relay(std::shared_ptr<Core> self, std::shared_ptr<Link> link, json frame) {
  std::string text;
  try {
    text = co_await answer_frame(self, std::move(frame));
  } catch (const std::exception& e) {
    tunnel_log()->warn("tunnel request failed: {}", loggable(e.what()));
    co_return;
  }
  if (link->open) send(self, link, std::move(text));
  ++self->served;
}

Task<void> first_frame_timer(std::shared_ptr<Core> self, std::shared_ptr<FirstFrame> guard,
                             std::shared_ptr<ws_client::StreamClient> ws) {
  const bool elapsed = co_await self->sleep(self->opt.first_frame_s);
  if (elapsed && !guard->done) {
    guard->fired = true;
    ws->close_now();
  }
}

// The hello, the first frame and the relayed requests of one open connection;
// returns when the hub ends the connection cleanly.
Task<void> serve_link(std::shared_ptr<Core> self, std::shared_ptr<Link> link, json hello) {
  json frame = json::object();
  frame["t"] = "hello";
  for (const auto& [key, value] : hello.items())
    if (key != "t") frame[key] = value;
  co_await link->ws->write(json_out::compact(frame));

  auto guard = std::make_shared<FirstFrame>();
  asio::co_spawn(self->loop, first_frame_timer(self, guard, link->ws),
                 asio::bind_cancellation_slot(guard->stop.slot(), asio::detached));
  std::optional<std::string> first;
  std::exception_ptr failed;
  try {
    first = co_await link->ws->read();
  } catch (...) {
    failed = std::current_exception();
  }
  guard->done = true;
  guard->stop.emit(asio::cancellation_type::terminal);
  if (guard->fired) throw Failure(REASON_NO_FIRST_FRAME);
  if (failed) std::rethrow_exception(failed);
  if (!first) throw Failure(REASON_HUB_CLOSED);
  const json doc = json_out::parse_or_discarded(*first);
  if (doc.is_discarded()) throw Failure(REASON_FIRST_NOT_JSON);
  if (!doc.is_object() || str_of(doc, "t") != "ready") {
    const std::string error = text_of(field(doc, "error"));
    throw Failure(error.empty() ? std::string(REASON_REFUSED) : loggable(error));
  }
  self->url = str_of(doc, "url");
  self->state = "up";
  self->reason.clear();
  self->since = self->now();
  tunnel_log()->info("tunnel up: {}", loggable(self->url));

  for (;;) {
    std::optional<std::string> message = co_await link->ws->read();
    if (!message) co_return;
    json req = json_out::parse_or_discarded(*message);
    if (!req.is_object() || str_of(req, "t") != "req") continue;
    asio::co_spawn(self->loop, relay(self, link, std::move(req)), asio::detached);
  }
}

Task<void> connect_once(std::shared_ptr<Core> self) {
  const AgentAddress address = agent_url(self->cb.hub_address ? self->cb.hub_address() : std::string());
  if (!address.error.empty()) throw Failure(address.error);
  json hello = json::object();
  if (self->cb.login) hello = co_await self->cb.login();
  if (self->stopping) co_return;
  if (!hello.is_object() || !hello.contains("user")) {
    const std::string error = str_of(hello, "error");
    throw Failure(error.empty() ? std::string(REASON_NOT_SIGNED_IN) : error);
  }
  self->state = "connecting";
  std::shared_ptr<ws_client::StreamClient> ws = co_await ws_client::connect_stream(self->loop, address.url, self->opt.stream);
  if (self->stopping) {
    ws->close_now();
    co_return;
  }
  auto link = std::make_shared<Link>();
  link->ws = ws;
  self->link = link;
  std::exception_ptr failed;
  try {
    co_await serve_link(self, link, std::move(hello));
  } catch (...) {
    failed = std::current_exception();
  }
  link->open = false;
  ws->close_now();
  if (self->link == link) self->link.reset();
  self->state = self->stopping ? "off" : "connecting";
  self->url.clear();
  if (failed) std::rethrow_exception(failed);
}

Task<void> run_tunnel(std::shared_ptr<Core> self) {
  double wait = RETRY_START_S;
  while (!self->stopping) {
    bool failed = false;
    std::string failure;
    try {
      co_await connect_once(self);
    } catch (const boost::system::system_error& e) {
      if (self->stopping || e.code() == asio::error::operation_aborted) break;
      failed = true;
      failure = failure_text(e);
    } catch (const std::exception& e) {
      if (self->stopping) break;
      failed = true;
      failure = failure_text(e);
    }
    if (self->stopping) break;
    if (failed) {
      self->state = "error";
      self->reason = loggable(failure, REASON_CHARS);
      tunnel_log()->info("tunnel: {}", self->reason);
    } else {
      wait = RETRY_START_S;
    }
    self->url.clear();
    const bool slept = co_await self->sleep(wait);
    if (!slept) break;
    wait = std::min(wait * 2, RETRY_MAX_S);
  }
}

}  // namespace

// ---- Tunnel ----------------------------------------------------------------------------

Tunnel::Tunnel(asio::any_io_executor loop, Callbacks callbacks, Options options) : core_(std::make_shared<Core>()) {
  core_->loop = std::move(loop);
  core_->cb = std::move(callbacks);
  core_->opt = std::move(options);
}

Tunnel::~Tunnel() {
  // Tasks still under way hold the core; they end with the cut connection.
  core_->stopping = true;
  if (core_->link) {
    core_->link->open = false;
    core_->link->ws->close_now();
  }
  if (core_->run && !core_->run->ended) core_->run->signal.emit(asio::cancellation_type::terminal);
}

bool Tunnel::running() const { return core_->run && !core_->run->ended; }

json Tunnel::info() const { return core_->info(); }

json Tunnel::start() {
  if (!running()) {
    core_->stopping = false;
    core_->reason.clear();
    core_->state = "connecting";
    auto run = std::make_shared<Run>(core_->loop);
    core_->run = run;
    asio::co_spawn(core_->loop, run_tunnel(core_),
                   asio::bind_cancellation_slot(run->signal.slot(), [run](std::exception_ptr) {
                     run->ended = true;
                     run->done.cancel();
                   }));
  }
  json out = json::object();
  out["ok"] = true;
  out.update(info());
  return out;
}

Task<json> Tunnel::stop() {
  std::shared_ptr<Core> self = core_;
  self->stopping = true;
  if (self->link) {
    self->link->open = false;
    self->link->ws->close_now();
  }
  self->state = "off";
  self->url.clear();
  self->since = 0;
  if (std::shared_ptr<Run> run = self->run; run && !run->ended) {
    run->signal.emit(asio::cancellation_type::terminal);
    while (!run->ended) {
      auto [ec] = co_await run->done.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
  }
  self->state = "off";
  self->url.clear();
  self->since = 0;
  json out = json::object();
  out["ok"] = true;
  out.update(self->info());
  co_return out;
}

Task<std::string> Tunnel::answer(json frame) {
  std::string text = co_await answer_frame(core_, std::move(frame));
  co_return text;
}

size_t Tunnel::works_running() const { return core_->works.size(); }

}  // namespace qzv::tunnel
