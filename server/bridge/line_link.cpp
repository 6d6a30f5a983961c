/*
 * Serves a TCP protocol of text lines ended by a line feed. accept_loop takes connections and
 * starts a read_loop for each, which cuts the stream into lines and awaits the owner's handler
 * through deliver, then reports the end through finish. Outgoing lines go into a queue per
 * connection, and start_write sends them one at a time under a timeout. No lock guards this state,
 * so calls and handlers must run one at a time on the executor. Two text helpers, for loopback
 * hosts and for UTF-8 repair, stand at the end.
 */
#include "bridge/line_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cctype>
#include <deque>
#include <map>

#include "platform/listen_address.hpp"
#include "platform/log.hpp"

namespace qzv::bridge {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t READ_CHUNK = 64 * 1024;
constexpr size_t READ_CHUNK_MAX = 4 * 1024 * 1024;

// A one-shot signal built from a timer that never expires by itself: whoever finishes the send
// sets ok and then cancels the timer, which wakes the waiting coroutine. ok must be set before the
// cancel.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool ok = false;
};

struct Outgoing {
  std::string data;
  std::shared_ptr<Waiter> waiter;
};

std::chrono::steady_clock::duration timeout_of(double s) {
  // Written as a negated comparison so that NaN falls back to the default too, along with zero and
  // negative values.
  if (!(s > 0)) s = SEND_TIMEOUT_S;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

struct LineConn::Impl {
  Impl(tcp::socket s, uint64_t n, double send_timeout_s)
      : socket(std::move(s)), send_timer(socket.get_executor()), id(n), timeout(timeout_of(send_timeout_s)) {}

  tcp::socket socket;
  asio::steady_timer send_timer;
  uint64_t id;
  std::chrono::steady_clock::duration timeout;
  std::string host;
  uint16_t port = 0;
  // Set once by shut and never cleared; the other paths test it before they touch the socket or
  // the queue.
  bool closing = false;
  bool writing = false;
  // Numbers the writes, so that a timeout handler can tell whether the write it was started for is
  // still the current one.
  uint64_t write_gen = 0;
  std::deque<Outgoing> queue;
  // The waiter of the line being written: the line itself belongs to the write's
  // handler until it runs (the socket may still read from it after a close).
  std::shared_ptr<Waiter> in_flight;
  // When a line last arrived (or the connection was accepted): the idle rule of
  // the connection cap.
  std::chrono::steady_clock::time_point active_at = std::chrono::steady_clock::now();

  // Wakes the senders with false, both the one whose line is being written and those still queued.
  // Lines queued by send() have no waiter and are simply dropped.
  void fail_pending() {
    auto fail = [](const std::shared_ptr<Waiter>& w) {
      if (!w) return;
      w->ok = false;
      w->timer.cancel();
    };
    fail(in_flight);
    in_flight.reset();
    for (auto& o : queue) fail(o.waiter);
    queue.clear();
  }

  void shut(bool abort) {
    // Makes closing repeatable: timeout, write error, handler and listener may all close the same
    // connection, and the later calls do nothing.
    if (closing) return;
    closing = true;
    boost::system::error_code ec;
    // A linger time of 0 makes the close drop unsent data and reset the connection, instead of
    // leaving the system to deliver to a peer that has stopped reading.
    if (abort) socket.set_option(asio::socket_base::linger(true, 0), ec);
    // Every pending operation ended first: under Wine a close alone left the
    // read waiting while a stalled write was pending, so the reader never
    // finished and the connection stayed counted.
    socket.cancel(ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    send_timer.cancel();
    fail_pending();
  }
};

LineConn::LineConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineConn::~LineConn() = default;

uint64_t LineConn::id() const { return impl_->id; }
const std::string& LineConn::peer_host() const { return impl_->host; }
uint16_t LineConn::peer_port() const { return impl_->port; }

std::string LineConn::peer() const {
  // An IPv6 host holds colons itself, so it is bracketed to keep the port readable: "::1" with
  // port 5000 gives "[::1]:5000".
  if (impl_->host.find(':') != std::string::npos) return "[" + impl_->host + "]:" + std::to_string(impl_->port);
  return impl_->host + ":" + std::to_string(impl_->port);
}

bool LineConn::open() const { return !impl_->closing; }

// Lines still queued are discarded, not flushed, and their waiters get false.
void LineConn::close() { impl_->shut(false); }

namespace {

// Starts the next queued line unless a write is already running. Two overlapping async_write calls
// on one socket could mix their bytes, so writing stays set until the handler below has run.
// Called after each push and again after each finished write, which drains the queue in order.
void start_write(const LineConnPtr& self) {
  auto& m = self->impl();
  if (m.writing || m.closing || m.queue.empty()) return;
  m.writing = true;
  uint64_t gen = ++m.write_gen;
  // The time covers the whole line, however many partial writes it takes; progress does not extend
  // it.
  m.send_timer.expires_after(m.timeout);
  // Held weakly so that a pending timeout does not keep a finished connection alive.
  std::weak_ptr<LineConn> weak = self;
  m.send_timer.async_wait([weak, gen](const boost::system::error_code& ec) {
    if (ec) return;
    auto s = weak.lock();
    if (!s) return;
    auto& im = s->impl();
    // Cancelling cannot recall a timer handler that is already queued to run. Without the number
    // check, such a handler would close the connection during the following write.
    if (im.writing && im.write_gen == gen) {
      log::get("qzv.feed")->warn("bridge send to {} did not drain within the send timeout - closing", s->peer());
      im.shut(true);
    }
  });
  // The line moves out of the queue into shared storage that the write handler holds, because the
  // buffer must stay valid until that handler runs, even if shut clears the queue meanwhile.
  auto line = std::make_shared<Outgoing>(std::move(m.queue.front()));
  m.queue.pop_front();
  m.in_flight = line->waiter;
  asio::async_write(m.socket, asio::buffer(line->data),
                    [self, line](const boost::system::error_code& ec, std::size_t) {
                      auto& im = self->impl();
                      im.writing = false;
                      im.send_timer.cancel();
                      im.in_flight.reset();
                      if (im.closing) return;  // its waiter was failed with the queue
                      if (line->waiter) {
                        line->waiter->ok = !ec;
                        line->waiter->timer.cancel();
                      }
                      if (ec) {
                        im.shut(true);
                        return;
                      }
                      start_write(self);
                    });
}

}  // namespace

// Queues the line and returns at once; on a closed connection the line is dropped silently. The
// line feed is added here, so callers pass the text without it. The connection must be owned by a
// shared_ptr, as shared_from_this needs one.
void LineConn::send(std::string line) {
  if (impl_->closing) return;
  line.push_back('\n');
  impl_->queue.push_back({std::move(line), nullptr});
  start_write(shared_from_this());
}

// True means the whole line was handed to the system without error, not that the peer has read it.
// False covers a closed connection, a write error and the timeout.
Task<bool> LineConn::send_wait(std::string line) {
  if (impl_->closing) co_return false;
  auto waiter = std::make_shared<Waiter>(impl_->socket.get_executor());
  line.push_back('\n');
  impl_->queue.push_back({std::move(line), waiter});
  start_write(shared_from_this());
  // The write handler is not called from inside async_write, so the wait is in place before
  // anything can cancel the timer. The cancel arrives as an error code that says nothing about the
  // send; the result is in ok. After the wait just the waiter is touched, not this object.
  auto [ec] = co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  co_return waiter->ok;
}

// ---------------------------------------------------------------------------

struct LineListener::Impl {
  Impl(asio::any_io_executor ex, std::string n, LineHandlers h, LineOptions o)
      : exec(std::move(ex)), name(std::move(n)), handlers(std::move(h)), options(o) {}

  asio::any_io_executor exec;
  std::string name;
  LineHandlers handlers;
  LineOptions options;
  std::shared_ptr<tcp::acceptor> acceptor;
  uint16_t bound = 0;
  uint64_t next_id = 0;
  // Weak entries for counting and closing; the running read_loop is what keeps a connection alive.
  std::map<uint64_t, std::weak_ptr<LineConn>> conns;
  bool dead = false;  // the owner is gone: no handler runs any more
};

namespace {

using ListenerImpl = LineListener::Impl;

void finish(const std::shared_ptr<ListenerImpl>& L, const LineConnPtr& conn, const std::string& error) {
  // Does nothing if the connection was shut before. An empty error tells on_close that the stream
  // ended normally or was closed on this side.
  conn->close();
  L->conns.erase(conn->id());
  if (!L->dead && L->handlers.on_close) L->handlers.on_close(conn, error);
}

// Awaited by read_loop, so the lines of one connection are handled strictly in order and a slow
// handler holds back further reading. A failing handler costs its own line and a log entry; the
// connection goes on. Cancellation is the exception and is passed on, because it has to end the
// loop.
Task<void> deliver(std::shared_ptr<ListenerImpl> L, LineConnPtr conn, std::string line) {
  if (L->dead || !L->handlers.on_line) co_return;
  try {
    auto task = L->handlers.on_line(conn, std::move(line));
    co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    log::get("qzv.feed")->error("{} line handler failed: {}", L->name, e.what());
  } catch (const std::exception& e) {
    log::get("qzv.feed")->error("{} line handler failed: {}", L->name, e.what());
  }
}

std::string too_long(size_t limit) {
  return "line longer than the limit of " + std::to_string(limit) + " bytes";
}

Task<void> read_loop(std::shared_ptr<ListenerImpl> L, LineConnPtr conn) {
  auto& sock = conn->impl().socket;
  const size_t limit = L->options.max_line;
  std::string buf;
  size_t scan = 0;  // bytes before this hold no line feed
  std::string error;
  for (;;) {
    // The read size follows what is already buffered: 64 KiB for an empty buffer, 1 MiB when 1 MiB
    // of an unfinished line is held, 4 MiB at most. Long lines therefore need few reads.
    size_t want = std::clamp(buf.size(), READ_CHUNK, READ_CHUNK_MAX);
    size_t old = buf.size();
    buf.resize(old + want);
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data() + old, want),
                                                 asio::as_tuple(asio::use_awaitable));
    buf.resize(old + n);
    if (ec) {
      // An end of stream or a close from this side is no error to report, so the text stays empty
      // for those.
      if (ec != asio::error::eof && !conn->impl().closing && ec != asio::error::operation_aborted)
        error = ec.message();
      break;
    }
    size_t start = 0;
    bool over = false;
    for (;;) {
      size_t nl = buf.find('\n', scan);
      if (nl == std::string::npos) break;
      // The limit counts the line without its line feed, and a line of exactly that length still
      // passes. Lines ahead of it in the buffer have been delivered by then.
      if (nl - start > limit) {
        over = true;
        break;
      }
      std::string line = buf.substr(start, nl - start);
      // Refreshed by complete lines, not by bytes, so a peer that sends without ever finishing a
      // line counts as idle.
      conn->impl().active_at = std::chrono::steady_clock::now();
      start = nl + 1;
      scan = start;
      auto job = deliver(L, conn, std::move(line));
      co_await std::move(job);
      // The handler may have closed the connection while it ran; the lines left in the buffer are
      // then not delivered.
      if (conn->impl().closing) break;
    }
    // The unfinished rest is checked as well, so a peer that never sends a line feed is stopped
    // once the rest passes the limit, instead of growing the buffer without end.
    if (over || buf.size() - start > limit) {
      error = too_long(limit);
      break;
    }
    if (conn->impl().closing) break;
    // Removed once per read, not once per line, to avoid shifting the buffer repeatedly. With
    // "ab\ncd", "ab" is delivered, "cd" stays, and scan becomes 2 so that the next search starts
    // at the new bytes.
    buf.erase(0, start);
    scan = buf.size();
  }
  // The last line of the stream may come without its line feed.
  if (error.empty() && !conn->impl().closing) {
    if (!buf.empty() && buf.size() <= limit) {
      auto job = deliver(L, conn, std::move(buf));
      co_await std::move(job);
    }
  }
  finish(L, conn, error);
}

// Each reader may hold up to a line's limit, so the open connections are capped:
// before a new one is taken beyond the cap, the earlier connection idle the longest
// is closed.
void make_room(ListenerImpl& L) {
  // Each round closes one connection, and closed ones are skipped in the next count, so the loop
  // ends as soon as the count is below the cap. The new connection is not in the map yet and
  // cannot be chosen.
  for (;;) {
    LineConnPtr idlest;
    size_t open = 0;
    for (auto& [id, weak] : L.conns) {
      auto c = weak.lock();
      if (!c || !c->open()) continue;
      ++open;
      if (!idlest || c->impl().active_at < idlest->impl().active_at) idlest = c;
    }
    if (open < MAX_CONNECTIONS || !idlest) return;
    log::get("qzv.feed")->warn("{} listener: {} connections open - closing the idlest, from {}", L.name, open,
                               idlest->peer());
    idlest->close();
  }
}

Task<void> accept_loop(std::shared_ptr<ListenerImpl> L, std::shared_ptr<tcp::acceptor> acc) {
  while (acc->is_open()) {
    auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A closed acceptor is the normal way out, through stop(); other errors are logged and
      // accepting continues.
      if (ec == asio::error::operation_aborted || !acc->is_open()) break;
      log::get("qzv.feed")->warn("{} listener accept failed: {}", L->name, ec.message());
      // Out of descriptors and the like: give the system a moment.
      asio::steady_timer pause(L->exec, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // stop() may have run during the wait, perhaps followed by a new listen() with another
    // acceptor. This loop then has no claim any more, and the socket it just took closes as it
    // goes out of scope.
    if (L->dead || L->acceptor != acc) break;
    boost::system::error_code opt;
    // Turns off the delay that gathers small packets, so short lines leave at once. A failure here
    // is harmless and ignored.
    sock.set_option(tcp::no_delay(true), opt);
    auto impl = std::make_unique<LineConn::Impl>(std::move(sock), ++L->next_id, L->options.send_timeout_s);
    boost::system::error_code rec;
    auto ep = impl->socket.remote_endpoint(rec);
    if (!rec) {
      auto a = ep.address();
      if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
      impl->host = a.to_string();
      impl->port = ep.port();
    }
    auto conn = std::make_shared<LineConn>(std::move(impl));
    make_room(*L);
    L->conns[conn->id()] = conn;
    if (L->handlers.on_open) {
      try {
        // Runs before the reader starts, so the owner knows the connection before its first line
        // arrives. An exception is logged and the connection is read all the same.
        L->handlers.on_open(conn);
      } catch (const std::exception& e) {
        log::get("qzv.feed")->error("{} connection set-up failed: {}", L->name, e.what());
      }
    }
    asio::co_spawn(L->exec, read_loop(L, conn), asio::detached);
  }
}

}  // namespace

LineListener::LineListener(asio::any_io_executor exec, std::string name, LineHandlers handlers, LineOptions options)
    : impl_(std::make_shared<Impl>(std::move(exec), std::move(name), std::move(handlers), options)) {}

LineListener::~LineListener() {
  // The read loops share impl_ and end later than this destructor. With dead set, they finish
  // without calling handlers of an owner that no longer exists.
  stop();
  impl_->dead = true;
}

ListenResult LineListener::listen(const std::string& host, uint16_t port) {
  ListenResult r;
  if (impl_->acceptor) {
    r.error = "already listening";
    return r;
  }
  std::string h = host;
  if (h.empty()) h = "127.0.0.1";
  std::string lower = h;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost") h = "127.0.0.1";
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(h, ec);
  if (ec) {
    r.socket_error = true;
    r.error = "cannot listen on " + host + ": not an address (" + ec.message() + ")";
    return r;
  }
  auto acc = std::make_shared<tcp::acceptor>(impl_->exec);
  tcp::endpoint ep(addr, port);
  auto fail = [&](const char* what) {
    r.socket_error = true;
    r.error = std::string(what) + " " + h + ":" + std::to_string(port) + " failed: " + ec.message();
    boost::system::error_code ignored;
    acc->close(ignored);
    return r;
  };
  acc->open(ep.protocol(), ec);
  if (ec) return fail("open");
  listen_address::prepare(*acc, ec);
  acc->bind(ep, ec);
  if (ec) return fail("bind");
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  // Read back from the socket, because port 0 lets the system choose one.
  impl_->bound = acc->local_endpoint(ec).port();
  impl_->acceptor = acc;
  r.ok = true;
  r.port = impl_->bound;
  asio::co_spawn(impl_->exec, accept_loop(impl_, acc), asio::detached);
  return r;
}

void LineListener::stop() {
  if (impl_->acceptor) {
    boost::system::error_code ec;
    impl_->acceptor->close(ec);
    impl_->acceptor.reset();
    impl_->bound = 0;
  }
  // Works on a copy, so the walk does not depend on the map that finish erases from. The entries
  // themselves disappear later, when each reader ends.
  auto conns = impl_->conns;
  for (auto& [id, weak] : conns)
    if (auto c = weak.lock()) c->close();
}

bool LineListener::listening() const { return impl_->acceptor != nullptr; }
uint16_t LineListener::port() const { return impl_->bound; }

size_t LineListener::open_connections() const {
  size_t n = 0;
  for (auto& [id, weak] : impl_->conns)
    if (auto c = weak.lock(); c && c->open()) ++n;
  return n;
}

// ---------------------------------------------------------------------------

bool is_loopback_host(std::string_view host) {
  while (!host.empty() && std::isspace(static_cast<unsigned char>(host.front()))) host.remove_prefix(1);
  while (!host.empty() && std::isspace(static_cast<unsigned char>(host.back()))) host.remove_suffix(1);
  if (host.empty()) return false;
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  if (h == "localhost") return true;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  auto a = asio::ip::make_address(h, ec);
  if (ec) return false;
  if (a.is_v4()) {
    // Only the plain dotted form: inet_aton's short forms ("127.1") are not
    // addresses a setting should hold.
    int dots = static_cast<int>(std::count(h.begin(), h.end(), '.'));
    return dots == 3 && a.is_loopback();
  }
  auto v6 = a.to_v6();
  return v6.is_loopback();
}

// Returns the text unchanged if it is valid UTF-8; otherwise each broken piece becomes one
// replacement character. For the bytes 41 E2 82 42, E2 82 is the start of a three-byte sequence
// that 42 breaks off: both bytes give a single replacement, and 41 and 42 are kept.
std::string utf8_replace_invalid(std::string s) {
  size_t i = 0, n = s.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // Fast path: find the first byte that is not part of a valid sequence.
  auto seq_len = [&](size_t at, size_t& good) -> bool {
    // Answers whether a whole valid sequence starts at `at`; `good` is the length
    // of its longest valid prefix (at least 1) when not.
    unsigned char c = p[at];
    good = 1;
    size_t need;
    // The narrower bounds apply to the second byte alone. They shut out overlong forms (after E0
    // and F0), surrogates (after ED) and values above U+10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return true;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    for (size_t k = 1; k <= need; ++k) {
      // A sequence cut off by the end of the text is invalid; good then covers the bytes that were
      // there.
      if (at + k >= n) return false;
      unsigned char b = p[at + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) return false;
      good = k + 1;
    }
    return true;
  };
  size_t len = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    if (!seq_len(i, len)) break;
    i += len;
  }
  if (i == n) return s;
  std::string out;
  out.reserve(n + 16);
  out.append(s, 0, i);
  static const char REPL[] = "\xEF\xBF\xBD";
  while (i < n) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i]));
      ++i;
      continue;
    }
    if (seq_len(i, len)) {
      out.append(s, i, len);
    } else {
      out.append(REPL, 3);
    }
    // len is the length of the sequence, or of its valid prefix, and at least 1, so the loop
    // always moves forward.
    i += len;
  }
  return out;
}

}  // namespace qzv::bridge
