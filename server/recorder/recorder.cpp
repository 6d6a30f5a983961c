// The recorder: the enqueue side, the writer thread, chunk writes, flush, stop,
// the retention sweep and the statistics.
#include "recorder/recorder.hpp"

#include <cerrno>
#include <cstring>

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

#include "core/sessions.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"
#include "platform/u8path.hpp"
#include "recorder/recorder_internal.hpp"

namespace qzv::recorder {

namespace {

// Items a producer builds before it takes the queue lock once (backfills).
constexpr size_t ENQUEUE_BATCH = 1024;
constexpr int64_t DAY_MS = 86400000;

int64_t system_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The coarse monotonic clock where the system has one: a few milliseconds of
// resolution are plenty for the settings poll and the daily sweep, and it is read
// on every event. Elsewhere (Windows) the steady clock, which is cheap there.
int64_t steady_now_ms() {
#ifdef CLOCK_MONOTONIC_COARSE
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0)
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
#endif
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int8_t sign8(int v) { return static_cast<int8_t>(v > 0 ? 1 : v < 0 ? -1 : 0); }

// A depth row's price or size as a number: JSON numbers and numeric texts.
std::optional<double> number_of(const json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    if (b < e && s[b] == '+') ++b;
    double d = 0;
    auto [ptr, ec] = std::from_chars(s.data() + b, s.data() + e, d);
    if (ec != std::errc() || ptr != s.data() + e || !std::isfinite(d)) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

// Local midnight that begins the date YYYYMMDD, or nullopt when the name is no date.
std::optional<int64_t> local_midnight_ms(const std::string& name) {
  if (name.size() != 8) return std::nullopt;
  for (char c : name)
    if (c < '0' || c > '9') return std::nullopt;
  const int y = std::stoi(name.substr(0, 4)), m = std::stoi(name.substr(4, 2)), d = std::stoi(name.substr(6, 2));
  if (y < 1 || m < 1 || m > 12 || d < 1) return std::nullopt;
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > DAYS[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t) * 1000;
}

}  // namespace

json Stats::to_json() const {
  return {{"enabled", enabled}, {"depth", depth},     {"written", written}, {"chunks", chunks},
          {"dropped", dropped}, {"pending", pending}, {"clamped", clamped}, {"message", message}};
}

Recorder::Recorder(fs::path base, RecorderSettings settings, RecorderEnv env)
    : base_(std::move(base)), env_(std::move(env)) {
  apply_settings(settings);
  next_poll_ = mono_now() + SETTINGS_POLL_MS;
}

Recorder::~Recorder() {
  bool outlived = false;
  {
    std::lock_guard lock(thread_mu_);
    outlived = writer_outlived_stop_;
  }
  if (!outlived && writer_running_.load()) stop();
  bool flush_rest = false;
  {
    std::lock_guard lock(thread_mu_);
    if (writer_.joinable()) writer_.join();
    flush_rest = writer_outlived_stop_;
  }
  // A writer that outlived stop's wait gave the rest of its batch back as it
  // ended: written here, once it has ended.
  if (flush_rest) flush();
}

int64_t Recorder::mono_now() const { return env_.mono_ms ? env_.mono_ms() : steady_now_ms(); }

void Recorder::apply_settings(const RecorderSettings& s) {
  enabled_.store(s.ticks && !off_.load());
  // A switch-off that raced with this store wins.
  if (off_.load()) enabled_.store(false);
  depth_.store(s.depth, std::memory_order_relaxed);
  days_.store(s.days, std::memory_order_relaxed);
  depth_days_.store(s.depth_days, std::memory_order_relaxed);
  min_free_gb_.store(s.min_free_gb, std::memory_order_relaxed);
}

RecorderSettings Recorder::settings() const {
  return {enabled_.load(), depth_.load(), days_.load(), depth_days_.load(), min_free_gb_.load()};
}

void Recorder::follow_settings() {
  const int64_t now = mono_now();
  int64_t due = next_poll_.load(std::memory_order_relaxed);
  if (now < due) return;
  // One caller re-reads; the others go on with the values they see.
  if (!next_poll_.compare_exchange_strong(due, now + SETTINGS_POLL_MS, std::memory_order_relaxed)) return;
  try {
    apply_settings(env_.settings());
  } catch (const std::exception& e) {
    log::get("qzv.recorder")->warn("recorder settings not readable: {}", e.what());
  }
}

bool Recorder::active() {
  if (env_.settings) follow_settings();
  return enabled_.load(std::memory_order_relaxed);
}

int64_t Recorder::next_seq() {
  std::lock_guard lock(queue_mu_);
  return ++seq_;
}

// ---- enqueue ---------------------------------------------------------------------------

void Recorder::push_locked(Item&& item) {
  if (queue_.empty() || queue_.back()->size() == BLOCK_ITEMS) {
    std::unique_ptr<Block> block;
    if (!spare_.empty()) {
      block = std::move(spare_.back());
      spare_.pop_back();
    } else {
      block = std::make_unique<Block>();
      block->reserve(BLOCK_ITEMS);
    }
    queue_.push_back(std::move(block));
  }
  queue_.back()->push_back(std::move(item));
}

Recorder::Blocks Recorder::take_all() {
  Blocks out;
  std::lock_guard lock(queue_mu_);
  out.swap(queue_);
  return out;
}

void Recorder::recycle(Blocks& blocks) {
  for (auto& b : blocks) b->clear();
  std::lock_guard lock(queue_mu_);
  for (auto& b : blocks)
    if (spare_.size() < SPARE_BLOCKS) spare_.push_back(std::move(b));
  blocks.clear();
}

void Recorder::enqueue_one(Item& item) {
  bool wake = false;
  {
    std::lock_guard lock(queue_mu_);
    // A dropped record keeps its number: a gap in the numbers shows the loss.
    const int64_t seq = ++seq_;
    if (pending_.load(std::memory_order_relaxed) >= MAX_PENDING) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    detail::put<int64_t>(item.bytes.data(), seq);
    push_locked(std::move(item));
    pending_.fetch_add(1, std::memory_order_relaxed);
    wake = writer_waiting_;
    writer_waiting_ = false;
  }
  if (wake) queue_cv_.notify_one();
  ensure_writer();
}

void Recorder::enqueue(std::vector<Item>& items, bool one_seq) {
  if (items.empty()) return;
  bool wake = false;
  {
    std::lock_guard lock(queue_mu_);
    int64_t seq = one_seq ? ++seq_ : 0;
    for (auto& item : items) {
      if (!one_seq) seq = ++seq_;
      if (pending_.load(std::memory_order_relaxed) >= MAX_PENDING) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      detail::put<int64_t>(item.bytes.data(), seq);
      push_locked(std::move(item));
      pending_.fetch_add(1, std::memory_order_relaxed);
    }
    wake = writer_waiting_;
    writer_waiting_ = false;
  }
  items.clear();
  if (wake) queue_cv_.notify_one();
  ensure_writer();
}

void Recorder::record_print(const std::string& symbol, const std::string& root, double tick_size, int64_t ts,
                            double price, int64_t qty, int side, int src, double bid, double ask,
                            int64_t recv_ts) {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  bool clamped = false;
  PrintRow r;
  r.ts = ts;
  r.recv_ts = recv_ts ? recv_ts : ts;
  r.px = price;
  r.qty = detail::narrow32(qty, &clamped);
  r.side = sign8(side);
  r.src = static_cast<int8_t>(std::clamp(src, 0, market::SRC_FEED));
  r.bid = bid;
  r.ask = ask;
  if (clamped) clamped_.fetch_add(1, std::memory_order_relaxed);
  Item item{Kind::print, tick_size, ts, symbol, root, static_cast<uint8_t>(PRINT_SIZE), {}};
  detail::pack_print(item.bytes.data(), r);
  enqueue_one(item);
}

void Recorder::record_quote(const std::string& symbol, const std::string& root, double tick_size, int64_t ts,
                            double bid, double ask, int64_t bid_size, int64_t ask_size, int64_t recv_ts) {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  bool clamped = false;
  QuoteRow r;
  r.ts = ts;
  r.recv_ts = recv_ts ? recv_ts : ts;
  r.bid = bid;
  r.ask = ask;
  r.bid_size = detail::narrow32(bid_size, &clamped);
  r.ask_size = detail::narrow32(ask_size, &clamped);
  if (clamped) clamped_.fetch_add(1, std::memory_order_relaxed);
  Item item{Kind::quote, tick_size, ts, symbol, root, static_cast<uint8_t>(QUOTE_SIZE), {}};
  detail::pack_quote(item.bytes.data(), r);
  enqueue_one(item);
}

void Recorder::record_depth(const std::string& symbol, const std::string& root, double tick_size, int64_t ts,
                            const json& bids, const json& asks, int levels, int64_t recv_ts) {
  if (!enabled_.load(std::memory_order_relaxed) || !depth_.load(std::memory_order_relaxed)) return;
  const int cut = std::min(levels, MAX_DEPTH_LEVELS);
  std::vector<Item> items;
  int64_t narrowed = 0;
  auto side_rows = [&](const json& rows, int8_t side) {
    if (!rows.is_array()) return;
    const int n = static_cast<int>(std::min<size_t>(rows.size(), cut > 0 ? static_cast<size_t>(cut) : 0));
    for (int level = 0; level < n; ++level) {
      const json& row = rows[static_cast<size_t>(level)];
      if (!row.is_array() || row.size() < 2) continue;
      auto px = number_of(row[0]);
      auto size = number_of(row[1]);
      if (!px || !size) continue;
      bool clamped = false;
      DepthRow r;
      r.ts = ts;
      r.recv_ts = recv_ts ? recv_ts : ts;
      r.level = static_cast<int8_t>(level);
      r.side = side;
      r.px = *px;
      const double whole = std::trunc(*size);
      r.size = detail::narrow32(whole >= 9.2e18 ? INT64_MAX : whole <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(whole),
                                &clamped);
      if (clamped) ++narrowed;
      Item item{Kind::depth, tick_size, ts, symbol, root, static_cast<uint8_t>(DEPTH_SIZE), {}};
      detail::pack_depth(item.bytes.data(), r);
      items.push_back(std::move(item));
    }
    if (levels > MAX_DEPTH_LEVELS && rows.size() > static_cast<size_t>(MAX_DEPTH_LEVELS))
      narrowed += static_cast<int64_t>(std::min<size_t>(rows.size(), static_cast<size_t>(levels))) - MAX_DEPTH_LEVELS;
  };
  side_rows(bids, 1);
  side_rows(asks, -1);
  if (narrowed) clamped_.fetch_add(narrowed, std::memory_order_relaxed);
  enqueue(items, true);
}

void Recorder::record_marker(const std::string& symbol, const std::string& root, double tick_size, int64_t ts,
                             std::string_view kind, int64_t value) {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  MarkerRow r;
  r.ts = ts;
  r.kind = std::string(kind.substr(0, std::min<size_t>(kind.size(), 4 * NAME_FIELD)));
  r.value = value;
  Item item{Kind::marker, tick_size, ts, symbol, root, static_cast<uint8_t>(MARKER_SIZE), {}};
  detail::pack_marker(item.bytes.data(), r);
  enqueue_one(item);
}

void Recorder::record_hist(const std::string& symbol, const std::string& root, double tick_size,
                           std::span<const market::HistPrint> rows) {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  std::vector<Item> items;
  items.reserve(std::min(rows.size(), ENQUEUE_BATCH));
  int64_t narrowed = 0;
  for (const auto& h : rows) {
    bool clamped = false;
    PrintRow r;
    r.ts = h.ts;
    r.recv_ts = h.ts;
    r.px = h.price;
    r.qty = detail::narrow32(h.qty, &clamped);
    r.side = sign8(h.side);
    r.src = static_cast<int8_t>(market::SRC_TICK_RULE);
    if (clamped) ++narrowed;
    Item item{Kind::print, tick_size, h.ts, symbol, root, static_cast<uint8_t>(PRINT_SIZE), {}};
    detail::pack_print(item.bytes.data(), r);
    items.push_back(std::move(item));
    // The lock is taken once per batch, never for the whole backfill.
    if (items.size() == ENQUEUE_BATCH) enqueue(items, false);
  }
  enqueue(items, false);
  if (narrowed) clamped_.fetch_add(narrowed, std::memory_order_relaxed);
}

// ---- writer thread -----------------------------------------------------------------------

void Recorder::ensure_writer() {
  if (!env_.writer_thread || writer_running_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(thread_mu_);
  if (writer_running_.load() || off_.load()) return;
  if (writer_.joinable()) {
    {
      // A writer that outlived its stop wait is still finishing: it is not joined
      // from here (that would block the producer); the queue waits for the next try.
      std::lock_guard done(done_mu_);
      if (!writer_done_) return;
    }
    writer_.join();
    writer_outlived_stop_ = false;  // what it gave back is the new writer's
  }
  stop_.store(false);
  {
    std::lock_guard done(done_mu_);
    writer_done_ = false;
  }
  writer_running_.store(true, std::memory_order_release);
  writer_ = std::thread([this] { writer_loop(); });
}

void Recorder::writer_loop() {
  thread::name_this_thread(WRITER_THREAD_NAME);
  Blocks batch;
  // The place in the batch: records before it are collected, the one at it is in
  // hand. Each record stays counted in `pending` until it is collected, so the
  // count shows the work the writer still holds, not only what waits in the queue.
  size_t block_at = 0, item_at = 0;
  try {
    maybe_sweep();
    while (!stop_.load()) {
      {
        std::unique_lock lock(queue_mu_);
        if (queue_.empty()) {
          writer_waiting_ = true;
          queue_cv_.wait_for(lock, std::chrono::milliseconds(IDLE_WAIT_MS),
                             [this] { return !queue_.empty() || stop_.load(); });
          writer_waiting_ = false;
        }
        batch.swap(queue_);
      }
      if (batch.empty()) {
        if (stop_.load()) break;  // stop's flush writes the buffers
        write_all();              // idle flush
        maybe_sweep();
        continue;
      }
      // A stop ends the batch at the next record: stop waits only for the chunk
      // in hand, and its flush collects the rest on the stopping thread.
      bool stopped = false;
      for (block_at = 0; block_at < batch.size(); ++block_at) {
        Block& block = *batch[block_at];
        for (item_at = 0; item_at < block.size(); ++item_at) {
          if (stop_.load(std::memory_order_relaxed)) {
            stopped = true;
            break;
          }
          pending_.fetch_sub(1, std::memory_order_relaxed);
          collect(block[item_at]);
        }
        if (stopped) break;  // block_at stays on the block that was cut
      }
      if (stopped) {
        give_back(batch, block_at, item_at);
        break;
      }
      block_at = item_at = 0;
      recycle(batch);
      maybe_sweep();
    }
  } catch (const std::exception& e) {
    // The record in hand was counted where it failed; the rest of the batch is lost.
    int64_t rest = 0;
    if (block_at < batch.size()) {
      rest = static_cast<int64_t>(batch[block_at]->size()) - static_cast<int64_t>(item_at) - 1;
      for (size_t b = block_at + 1; b < batch.size(); ++b) rest += static_cast<int64_t>(batch[b]->size());
    }
    if (rest > 0) {
      dropped_.fetch_add(rest, std::memory_order_relaxed);
      pending_.fetch_sub(rest, std::memory_order_relaxed);
    }
    switch_off(std::string("recorder write failed: ") + e.what());
  }
  {
    std::lock_guard done(done_mu_);
    writer_done_ = true;
  }
  writer_running_.store(false, std::memory_order_release);
  done_cv_.notify_all();
}

void Recorder::give_back(Blocks& batch, size_t block_at, size_t item_at) {
  Block& cut = *batch[block_at];
  cut.erase(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(item_at));
  Blocks rest;
  for (size_t b = block_at; b < batch.size(); ++b)
    if (!batch[b]->empty()) rest.push_back(std::move(batch[b]));
  batch.resize(block_at);
  recycle(batch);
  int64_t n = 0;
  for (const auto& block : rest) n += static_cast<int64_t>(block->size());
  if (n == 0) return;
  if (off_.load()) {
    // Switched off: the recorder writes nothing more in this process.
    dropped_.fetch_add(n, std::memory_order_relaxed);
    pending_.fetch_sub(n, std::memory_order_relaxed);
    recycle(rest);
    return;
  }
  // Ahead of what came meanwhile, so that the flush collects in the order of arrival.
  std::lock_guard lock(queue_mu_);
  queue_.insert(queue_.begin(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
}

void Recorder::maybe_sweep() {
  const int64_t now = mono_now();
  if (swept_once_.exchange(true) && now < next_sweep_mono_) return;
  next_sweep_mono_ = now + SWEEP_EVERY_MS;
  const int64_t removed = sweep();
  if (removed > 0) log::get("qzv.recorder")->info("recorder retention removed {} chunk files", removed);
}

void Recorder::switch_off(const std::string& message) {
  // Logged once, at the switch-off; records are never logged one by one.
  if (!off_.load()) log::get("qzv.recorder")->warn("{}", message);
  off_.store(true);
  enabled_.store(false);
  {
    std::lock_guard lock(message_mu_);
    message_ = message;
  }
  stop_.store(true);
  queue_cv_.notify_all();
}

// ---- collecting and writing ------------------------------------------------------------------

int64_t Recorder::session_of(int64_t ts) {
  std::lock_guard lock(session_mu_);
  if (session_hi_ > session_lo_ && ts >= session_lo_ && ts < session_hi_) return session_lo_;
  // The station's trading day at its default opening, whatever the configured one.
  session_lo_ = sessions::session_start_ms(ts);
  session_hi_ = sessions::session_end_ms(ts);
  return session_lo_;
}

void Recorder::collect(Item& item) {
  int64_t day = 0;
  try {
    day = session_of(item.ts);
  } catch (...) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    throw;
  }
  std::optional<Taken> full;
  {
    std::lock_guard lock(buffer_mu_);
    Key key{item.kind, item.root, item.symbol, day};
    auto [it, fresh] = buffers_.try_emplace(key);
    Buffer& b = it->second;
    if (fresh) {
      b.first_ts = item.ts;
      b.data.reserve(std::min<size_t>(CHUNK_ROWS, 4096) * item.size);
    }
    b.data.append(item.bytes.data(), item.size);
    ++b.rows;
    b.tick_size = item.tick_size;
    if (b.rows >= static_cast<int64_t>(CHUNK_ROWS) || item.ts - b.first_ts >= CHUNK_MS) {
      full.emplace(Taken{it->first, std::move(b)});
      buffers_.erase(it);
    }
  }
  if (full) write_taken(*full);
}

void Recorder::write_all() {
  std::vector<Taken> all;
  {
    std::lock_guard lock(buffer_mu_);
    all.reserve(buffers_.size());
    for (auto& [key, b] : buffers_)
      if (b.rows > 0) all.push_back(Taken{key, std::move(b)});
    buffers_.clear();
  }
  // Every buffer gets its write even when one fails; the first failure is raised.
  std::optional<std::string> failure;
  for (auto& t : all) {
    try {
      write_taken(t);
    } catch (const std::exception& e) {
      if (!failure) failure = e.what();
    }
  }
  if (failure) throw std::runtime_error(*failure);
}

std::optional<uint64_t> Recorder::free_bytes_at(const fs::path& folder) const {
  // The volume of the base folder, or of its nearest existing parent.
  fs::path p = folder;
  std::error_code ec;
  while (!p.empty() && !fs::exists(p, ec)) {
    fs::path up = p.parent_path();
    if (up == p) break;
    p = std::move(up);
  }
  if (env_.free_bytes) return env_.free_bytes(p);
  auto info = fs::space(p.empty() ? fs::path(".") : p, ec);
  if (ec) return std::nullopt;
  return static_cast<uint64_t>(info.available);
}

void Recorder::write_taken(Taken& t) {
  Buffer& b = t.buffer;
  if (b.rows == 0) return;
  const auto& [kind, root, symbol, day] = t.key;

  const int64_t floor_gb = min_free_gb_.load();
  if (auto free = free_bytes_at(base_)) {
    const double floor_bytes = static_cast<double>(floor_gb) * static_cast<double>(GIB);
    if (static_cast<double>(*free) < floor_bytes) {
      switch_off("recorder off: less than " + std::to_string(floor_gb) + " GB free");
      dropped_.fetch_add(b.rows, std::memory_order_relaxed);
      return;
    }
  }

  const int64_t rows = b.rows;
  try {
    std::string bytes = make_header(kind, root, symbol, b.tick_size, day, rows);
    bytes += detail::compress_records(b.data);
    b.data.clear();
    b.data.shrink_to_fit();

    std::lock_guard lock(write_mu_);
    const fs::path dir = day_folder(base_, root, symbol, day);
    std::error_code made;
    fs::create_directories(dir, made);
    if (made) throw std::runtime_error("cannot create " + u8path::to_utf8(dir) + ": " + made.message());
    // Two chunks of one kind, contract and day may start in the same millisecond
    // (an idle flush, a backfill replayed after a restart): the later one gets a
    // suffix instead of replacing the earlier one.
    const std::string stem = chunk_stem(kind, b.first_ts);
    std::string name = stem;
    std::error_code ec;
    for (int n = 1; fs::exists(dir / (name + std::string(CHUNK_EXT)), ec) ||
                    fs::exists(dir / (name + std::string(PART_EXT)), ec);
         ++n)
      name = stem + "_" + std::to_string(n);
    const fs::path target = dir / (name + std::string(CHUNK_EXT));
    const fs::path side = dir / (name + std::string(PART_EXT));
    auto r = env_.write_file ? env_.write_file(target, bytes, side) : write_chunk_file(target, bytes, side);
    if (!r.ok) throw std::runtime_error(r.error);
  } catch (...) {
    dropped_.fetch_add(rows, std::memory_order_relaxed);
    throw;
  }
  written_.fetch_add(rows, std::memory_order_relaxed);
  chunks_.fetch_add(1, std::memory_order_relaxed);
}

fsutil::IoResult write_chunk_file(const fs::path& target, std::string_view bytes, const fs::path& side) {
  return fsutil::replace_file_unsynced(target, bytes, side);
}

// ---- flush and stop ------------------------------------------------------------------------------

void Recorder::flush() {
  try {
    Blocks batch = take_all();
    int64_t n = 0;
    for (const auto& block : batch) n += static_cast<int64_t>(block->size());
    pending_.fetch_sub(n, std::memory_order_relaxed);
    // Queued records first: they would be lost once the buffers are written.
    std::optional<std::string> failure;
    for (auto& block : batch)
      for (auto& item : *block) {
        try {
          collect(item);
        } catch (const std::exception& e) {
          if (!failure) failure = e.what();
        }
      }
    recycle(batch);
    try {
      write_all();
    } catch (const std::exception& e) {
      if (!failure) failure = e.what();
    }
    if (failure) throw std::runtime_error(*failure);
  } catch (const std::exception& e) {
    switch_off(std::string("recorder flush failed: ") + e.what());
  }
}

void Recorder::stop() {
  {
    // Under the queue lock, so that a writer about to wait cannot miss it.
    std::lock_guard lock(queue_mu_);
    stop_.store(true);
  }
  queue_cv_.notify_all();
  {
    std::lock_guard lock(thread_mu_);
    if (writer_.joinable()) {
      std::unique_lock done(done_mu_);
      const bool ended =
          done_cv_.wait_for(done, std::chrono::milliseconds(STOP_WAIT_MS), [this] { return writer_done_; });
      done.unlock();
      if (ended) {
        writer_.join();
      } else {
        writer_outlived_stop_ = true;
        log::get("qzv.recorder")->warn("recorder writer did not stop within 2 s; flushing beside it");
      }
    }
  }
  flush();
}

// ---- retention ----------------------------------------------------------------------------------

int64_t Recorder::sweep(std::optional<int64_t> now_ms) {
  const int64_t now = now_ms ? *now_ms : (env_.now_ms ? env_.now_ms() : system_now_ms());
  const double days = static_cast<double>(days_.load());
  const double depth_days = static_cast<double>(depth_days_.load());
  int64_t removed = 0;
  std::error_code ec;
  if (!fs::is_directory(base_, ec)) return 0;
  auto folders = [](const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code e;
    for (fs::directory_iterator it(dir, e), end; !e && it != end; it.increment(e)) {
      std::error_code s;
      if (it->is_directory(s) && !it->is_symlink(s)) out.push_back(it->path());
    }
    return out;
  };
  for (const auto& root : folders(base_)) {
    for (const auto& contract : folders(root)) {
      for (const auto& day : folders(contract)) {
        auto midnight = local_midnight_ms(u8path::to_utf8(day.filename()));
        if (!midnight) continue;
        const double age = static_cast<double>(now - *midnight) / static_cast<double>(DAY_MS);
        std::error_code e;
        for (fs::directory_iterator it(day, e), end; !e && it != end; it.increment(e)) {
          const fs::path& f = it->path();
          std::error_code s;
          // A ".part" side file is a chunk whose writer died before its rename; it
          // goes with the chunks of its kind, so that it cannot keep its folder forever.
          if ((f.extension() != CHUNK_EXT && f.extension() != PART_EXT) || !it->is_regular_file(s))
            continue;
          const bool depth = u8path::to_utf8(f.filename()).starts_with("depth");
          if (age > (depth ? depth_days : days)) {
            std::error_code rm;
            if (fs::remove(f, rm)) ++removed;
          }
        }
        std::error_code empty;
        if (fs::is_empty(day, empty) && !empty) fs::remove(day, empty);
      }
    }
  }
  return removed;
}

Stats Recorder::stats() const {
  Stats s;
  s.enabled = enabled_.load();
  s.depth = depth_.load();
  s.written = written_.load();
  s.chunks = chunks_.load();
  s.dropped = dropped_.load();
  s.pending = pending_.load();
  s.clamped = clamped_.load();
  std::lock_guard lock(message_mu_);
  s.message = message_;
  return s;
}

}  // namespace qzv::recorder
