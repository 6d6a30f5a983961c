// The journal routes and the round search. Everything runs on the event loop;
// file work and store reads run on a worker.
#include "app/routes/routes_journal.hpp"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "app/routes/routes_trade.hpp"
#include "app/tasks.hpp"
#include "platform/pyfmt.hpp"
#include "platform/u8path.hpp"
#include "trading/dashboard.hpp"

namespace qzv::routes_journal {

using http::HttpError;
using http::Request;
using http::Response;
using http::Task;
using trading::text_of;

namespace {

// Start of the 503 text in mode_route; the store's own message is appended to it.
constexpr std::string_view MODE_NOT_WRITTEN = "the journal mode could not be written: ";

// Shared state of the handlers. Each route's lambda holds a CtxPtr and each coroutine takes its
// own copy, so the dependencies outlive a request that is suspended on a worker.
struct Ctx {
  JournalRouteDeps d;
  // The injected clock goes first, so times can be controlled from outside; close_route uses this
  // as the exit time when the body has none.
  int64_t now() const { return d.clock ? d.clock() : hub::now_ms(); }
  journal::Journal& journal() const { return *d.journal; }
};
using CtxPtr = std::shared_ptr<Ctx>;

// A missing key, an explicit null and a body that is no object all read as null, so callers need a
// single test for "not given".
json value_of(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? json(nullptr) : *it;
}

// The whole number of a body value: a number (cut towards zero) that fits
// int64, or a text of digits; none for anything else.
std::optional<int64_t> whole_of(const json& v) {
  if (v.is_string()) {
    const std::string s = pyfmt::strip(v.get<std::string>());
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old value would refuse a good
    // number.
    errno = 0;
    const long long n = std::strtoll(s.c_str(), &end, 10);
    // The end test refuses trailing characters: "12a" stops at the a and gives none, while " 12 "
    // was stripped and gives 12. The empty test is needed because strtoll on an empty text also
    // ends exactly at its end.
    if (!s.empty() && end == s.c_str() + s.size() && errno == 0) return n;
    return std::nullopt;
  }
  return journal::whole_of(v);
}

// Present, non-null body values that must read as whole numbers; the time fields
// must also lie within the journal's stamp range (a record id carries the local
// date of its entry time). Anything else is refused with 400, before anything is
// written.
void check_whole(const json& body, std::initializer_list<const char*> keys, bool stamps) {
  const int64_t last = stamps ? journal::last_stamp() : 0;
  for (const char* k : keys) {
    const json v = value_of(body, k);
    // Null means not given; whether a field is required is decided elsewhere.
    if (v.is_null()) continue;
    const std::optional<int64_t> n = whole_of(v);
    if (n && (!stamps || (*n >= 0 && *n <= last))) continue;
    throw HttpError(400, journal::whole_number_text(k));
  }
}

// A journal job on a worker: the journal's refusals become route errors (its
// sentences with 400, a damaged record 409, a failed write 503).
template <class F>
Task<std::invoke_result_t<F&>> journal_job(boost::asio::thread_pool* pool, F fn) {
  // The co_await has to stand inside the try, because that is where an exception of the job
  // arrives. Other types pass through unchanged, such as the HttpError that mode_route throws
  // within its job.
  try {
    co_return co_await app::on_worker(*pool, std::move(fn));
  } catch (const journal::JournalError& e) {
    throw HttpError(400, e.what());
  } catch (const journal::DamagedError& e) {
    throw HttpError(409, e.what());
  } catch (const journal::WriteError& e) {
    throw HttpError(503, e.what());
  }
}

// A present price that no contract can have (beyond 2^53 of the symbol's ticks)
// is refused with 400: the record's figures would overflow to infinity.
void check_prices(const json& body, std::initializer_list<const char*> keys) {
  // An unknown symbol has no spec; the check then runs with a tick size of 0.
  const config::InstrumentSpec* spec = trading::spec_for(pyfmt::strip(text_of(value_of(body, "symbol"))));
  for (const char* k : keys) {
    const json v = value_of(body, k);
    // Missing prices and texts are passed over; this check judges numbers alone.
    if (!v.is_number() || v.is_boolean()) continue;
    if (!trading::price_on_scale(v.get<double>(), spec ? spec->tick_size : 0.0))
      throw HttpError(400, std::string(k) + " must be a finite number.");
  }
}

// The body with its whole-number texts read as numbers (the journal reads numbers).
json with_wholes(json body, std::initializer_list<const char*> keys) {
  // Call check_whole on the same keys first: strtoll is not verified here, and "12a" would
  // silently become 12. The body is a copy, so the request keeps its original values.
  for (const char* k : keys) {
    const json v = value_of(body, k);
    if (v.is_string()) body[k] = std::strtoll(pyfmt::strip(v.get<std::string>()).c_str(), nullptr, 10);
  }
  return body;
}

// A text gives the fallback even when it holds digits: "5" with fallback 0 gives 0. Body values
// therefore go through with_wholes before they are read with this.
int64_t whole_or(const json& v, int64_t fallback) { return v.is_string() ? fallback : whole_of(v).value_or(fallback); }

std::string id_of(const json& body) { return pyfmt::strip(text_of(value_of(body, "id"))); }

// The market context is an extra to a record, so a failure here must not stop an open or close:
// the error text, cut to 200, is stored in place of the context. The arguments are taken by value
// because the coroutine may still need them after its caller's expressions are gone.
Task<json> market_of(CtxPtr c, std::string symbol, std::string tf, json view) {
  if (!c->d.market_context) co_return json::object();
  auto st = c->d.hub->resolve(pyfmt::strip(symbol));
  if (!st) co_return json::object();
  try {
    auto pending = c->d.market_context(st, tf.empty() ? std::string("1m") : tf, std::move(view));
    co_return co_await std::move(pending);
  } catch (const std::exception& e) {
    co_return json{{"error", pyfmt::cp_prefix(e.what(), 200)}};
  }
}

// Null when the page sent no view; market_of passes that on as it is.
json view_of(const json& context) { return context.is_object() && context.contains("view") ? context["view"] : json(); }

// ---- routes ----------------------------------------------------------------------------------

Task<Response> state_route(CtxPtr c, Request&) {
  journal::Journal* j = c->d.journal;
  auto job = [j] { return j->state(); };
  json s = co_await journal_job(c->d.pool, job);
  json out = json{{"ok", true}};
  // The journal's state is laid flat beside ok instead of nested, so a key named ok in it would
  // replace the one set above.
  for (auto it = s.begin(); it != s.end(); ++it) out[it.key()] = it.value();
  co_return Response::json(out);
}

// Both fields are optional: one that is missing or null reaches set_mode as an empty optional,
// distinct from false or an empty note text. The answer is the complete state, read again after
// the write.
Task<Response> mode_route(CtxPtr c, Request& req) {
  const json& b = req.json_body;
  std::optional<bool> on;
  std::optional<std::string> notes;
  const json on_v = value_of(b, "on");
  // A boolean is taken as it is, and a number means on unless it is 0.
  if (!on_v.is_null()) on = on_v.is_boolean() ? on_v.get<bool>() : (on_v.is_number() ? on_v.get<double>() != 0.0 : !on_v.empty());
  const json notes_v = value_of(b, "notes");
  if (!notes_v.is_null()) notes = text_of(notes_v);
  journal::Journal* j = c->d.journal;
  auto job = [j, on, notes] {
    try {
      return j->set_mode(on, notes);
    } catch (const store::StoreError& e) {
      // Translated inside the job because journal_job does not map StoreError; the HttpError then
      // travels through it untouched.
      throw HttpError(503, std::string(MODE_NOT_WRITTEN) + e.what());
    }
  };
  co_await journal_job(c->d.pool, job);
  auto state = state_route(c, req);
  co_return co_await std::move(state);
}

// Opens a record in a fixed order: check the numbers, resolve the account, decode the picture,
// fetch the market context, then write on a worker. The checks come first so that a refused
// request leaves nothing behind.
Task<Response> open_route(CtxPtr c, Request& req) {
  // Two calls, because qty has no upper stamp limit while entryTs must lie between 0 and the
  // journal's last stamp.
  check_whole(req.json_body, {"qty"}, false);
  check_whole(req.json_body, {"entryTs"}, true);
  check_prices(req.json_body, {"entryPx"});
  json b = with_wholes(req.json_body, {"qty", "entryTs"});
  // Resolves what the page calls the account into the name and key of the journal; these replace
  // the values of the request before the record is written.
  auto keys = routes_trade::journal_keys(*c->d.engine, text_of(value_of(b, "account")),
                                         text_of(value_of(b, "accountKey")));
  const std::string symbol = pyfmt::strip(text_of(value_of(b, "symbol")));
  if (keys.name.empty() || symbol.empty()) throw HttpError(400, "account and symbol are required");
  const std::string kind =
      routes_trade::account_kind(keys.name, routes_trade::paper_account_keys(*c->d.engine), *c->d.router);
  auto image = journal::decode_image(text_of(value_of(b, "image")));
  // A context that is missing or no object becomes {}, so the record holds an object in either
  // case.
  json context = value_of(b, "context").is_object() ? b["context"] : json::object();
  auto pending = market_of(c, symbol, text_of(value_of(b, "tf")), view_of(context));
  json market = co_await std::move(pending);
  b["account"] = keys.name;
  b["accountKey"] = keys.key;
  b["context"] = context;
  journal::Journal* j = c->d.journal;
  // The job captures copies of the request's data, since it runs on another thread; the journal is
  // a plain pointer and has to outlive the routes.
  auto job = [j, b, image, market, kind] { return j->open_entry(b, image, market, kind); };
  const std::pair<json, bool> got = co_await journal_job(c->d.pool, job);
  // The second half of the pair is passed on as "new".
  co_return Response::json(json{{"ok", true},
                                {"id", got.first.value("id", std::string())},
                                {"new", got.second},
                                {"entry", journal::Journal::summary(got.first)}});
}

// A time moved onto the clock of bridge fill rows (paper rows stay on the
// computer's clock); an error or a time of 0 or less keeps it.
int64_t round_clock(const Ctx& c, const std::set<std::string>& names, const std::string& symbol, int64_t t) {
  // Zero or less stands for an unknown time, which must not be shifted into a seemingly real one.
  if (t <= 0) return t;
  try {
    // One paper name in the set is enough to keep the time. Otherwise the router's stamp is asked
    // first and journal_clock second, and a result counts only if it is above 0.
    const auto paper = routes_trade::paper_account_keys(*c.d.engine);
    for (const auto& n : names)
      if (paper.count(n)) return t;
    if (auto stamp = c.d.router->journal_stamp(names, symbol, t); stamp && *stamp > 0) return *stamp;
    if (c.d.journal_clock) {
      const int64_t moved = c.d.journal_clock(symbol, t);
      if (moved > 0) return moved;
    }
  } catch (const std::exception&) {
  }
  // Reached when neither source gave a usable time and also after an exception: the search then
  // works with the unmoved time.
  return t;
}

// Measures the round on the prints held by the hub. It is called on the event loop, between the
// round search and the write of the close.
json excursions_of(const Ctx& c, const json& round) {
  const std::string symbol = round.value("symbol", std::string());
  // Looks for an existing state first and resolves the symbol only when there is none.
  auto st = c.d.hub->find(symbol);
  if (!st) st = c.d.hub->resolve(symbol);
  const auto* spec = trading::spec_for(symbol);
  // Without a state or a contract spec there is nothing to measure; the empty call gives the same
  // result as a close without a round.
  if (!st || !spec) return journal::excursions({}, {}, 0, 0, "long", 0, 0, 0, 0);
  // The snapshot stays in a variable of its own so that it outlives the view taken from it.
  auto snap = st->prints();
  auto v = snap.view();
  return journal::excursions(v.t, v.p, whole_or(round.value("entryTs", json()), 0),
                             whole_or(round.value("exitTs", json()), 0), round.value("side", std::string()),
                             whole_or(round.value("qty", json()), 0), round.value("entryPx", 0.0), spec->point_value,
                             spec->tick_size, round.value("fills", json::array()));
}

// Closes a record in stages: find it by id or by account and symbol, gather picture and market
// context, search the round trip in the fills, measure it, then write. The search may come back
// empty; the record is closed all the same, with empty excursions.
Task<Response> close_route(CtxPtr c, Request& req) {
  check_whole(req.json_body, {"exitTs", "peakSeenTs", "troughSeenTs"}, true);
  check_prices(req.json_body, {"exitPx"});
  json b = with_wholes(req.json_body, {"exitTs", "peakSeenTs", "troughSeenTs"});
  journal::Journal* j = c->d.journal;
  std::optional<json> rec;
  const std::string id = id_of(b);
  // An id that is valid but has no record leaves rec empty, and the lookup by account and symbol
  // below takes over.
  if (!id.empty()) {
    if (!journal::valid_id(id)) throw HttpError(400, "bad id");
    auto job = [j, id] { return j->get(id); };
    rec = co_await journal_job(c->d.pool, job);
  }
  auto keys = routes_trade::journal_keys(*c->d.engine, text_of(value_of(b, "account")),
                                         text_of(value_of(b, "accountKey")));
  if (!rec) {
    const std::string symbol = pyfmt::strip(text_of(value_of(b, "symbol")));
    if (keys.name.empty() || symbol.empty()) throw HttpError(400, "account and symbol are required");
    auto names = keys.names;
    auto job = [j, names, symbol] { return j->find_open(names, symbol); };
    rec = co_await app::on_worker(*c->d.pool, job);
  }
  if (!rec) throw HttpError(404, "no open journal entry for this position");
  // closed is true only if the journal reports that this request did the closing.
  auto answer = [](const json& r, bool closed) {
    return Response::json(json{{"ok", true},
                               {"id", r.value("id", std::string())},
                               {"closed", closed},
                               {"entry", journal::Journal::summary(r)}});
  };
  // A repeated close of a finished record answers with closed false and writes nothing, so the
  // stored exit is not replaced.
  if (rec->value("status", std::string()) == "closed") co_return answer(*rec, false);
  // The names of the request and those stored in the record are joined: a close by id may carry no
  // account, and fills may be filed under the name or the key.
  std::set<std::string> names = keys.names;
  for (const char* k : {"account", "accountKey"}) {
    const std::string n = rec->value(k, std::string());
    if (!n.empty()) names.insert(n);
  }
  auto image = journal::decode_image(text_of(value_of(b, "image")));
  json context = value_of(b, "context").is_object() ? b["context"] : json::object();
  const int64_t exit_ts = whole_or(value_of(b, "exitTs"), c->now());
  std::string tf = text_of(value_of(b, "tf"));
  // Timeframe order: the request, then the record, then the "1m" of market_of.
  if (tf.empty()) tf = rec->value("tf", std::string());
  const std::string symbol = rec->value("symbol", std::string());
  auto pending = market_of(c, symbol, tf, view_of(context));
  json market = co_await std::move(pending);

  const int64_t entry_ts = whole_or(rec->value("entryTs", json()), 0);
  const bool late = rec->value("late", false);
  // Entry and exit are moved separately, as the shift may differ between the two moments.
  const int64_t moved_entry = round_clock(*c, names, symbol, entry_ts);
  const int64_t moved_exit = round_clock(*c, names, symbol, exit_ts);
  store::Store* store = c->d.store;
  auto search = [store, names, symbol, entry_ts, exit_ts, moved_entry, moved_exit, late]() -> std::optional<json> {
    try {
      // The moved times are tried first. If they equal the originals this step is skipped, since
      // it would repeat the search below; if they find nothing, the original times get their turn.
      if (moved_entry != entry_ts || moved_exit != exit_ts)
        if (auto r = find_round(*store, names, symbol, moved_entry, moved_exit, late)) return r;
      return find_round(*store, names, symbol, entry_ts, exit_ts, late);
    } catch (const std::exception&) {
      // A failed search counts as no round, so a store error does not prevent the close.
      return std::nullopt;
    }
  };
  std::optional<json> round = co_await app::on_worker(*c->d.pool, search);
  json exc = round ? excursions_of(*c, *round) : journal::excursions({}, {}, 0, 0, "long", 0, 0, 0, 0);
  b["context"] = context;
  // The job gets its own copy of the record, so the worker shares no JSON tree with the loop.
  json record = *rec;
  auto close = [j, record, b, image, round, exc, market] { return j->close_entry(record, b, image, round, exc, market); };
  auto got = co_await journal_job(c->d.pool, close);
  co_return answer(got.first, got.second);
}

Task<Response> list_route(CtxPtr c, Request& req) {
  const int64_t days = req.query.int_or("days", 30);
  // 0 and 3650 are both accepted; the limit is handed to the journal as given.
  if (days < 0 || days > 3650) throw HttpError(400, "days has to be between 0 and 3650");
  const int64_t limit = req.query.int_or("limit", 200);
  const std::string account = req.query.str_or("account", "");
  const std::string symbol = req.query.str_or("symbol", "");
  const std::string status = pyfmt::strip(req.query.str_or("status", ""));
  journal::Journal* j = c->d.journal;
  auto job = [j, limit, days, account, symbol, status] {
    std::vector<json> rows = j->list(limit, days, account, symbol, status);
    json entries = json::array();
    // Copied, not moved: stats(rows) below still needs the complete rows.
    for (auto& r : rows) entries.push_back(r);
    // Read in the same job as the rows, which saves the page a second request for mode and notes.
    const json m = j->mode();
    return json{{"ok", true},    {"entries", std::move(entries)}, {"stats", journal::Journal::stats(rows)},
                {"on", m["on"]}, {"notes", m["notes"]},           {"dir", u8path::to_utf8(j->dir())}};
  };
  json out = co_await journal_job(c->d.pool, job);
  co_return Response::json(out);
}

Task<Response> entry_route(CtxPtr c, Request& req) {
  const std::string id = req.path_params.str_or("entry_id", "");
  // The id comes from the path, so its form is checked before the journal looks for a record.
  if (!journal::valid_id(id)) throw HttpError(400, "bad id");
  journal::Journal* j = c->d.journal;
  auto job = [j, id] { return j->get(id); };
  auto rec = co_await journal_job(c->d.pool, job);
  if (!rec) throw HttpError(404, "no such journal entry");
  co_return Response::json(json{{"ok", true}, {"entry", *rec}});
}

// An ordinary function, not a coroutine: it awaits nothing and looks up the path on the loop. An
// id or picture name without a path ends in 404.
Response image_route(const CtxPtr& c, Request& req) {
  auto path = c->journal().image_path(req.path_params.str_or("entry_id", ""), req.path_params.str_or("which", ""));
  if (!path) throw HttpError(404, "no such image");
  Response r = Response::file_at(*path, "image/png");
  // Keeps the browser from storing the picture, so each view asks for the present file.
  r.headers.set("Cache-Control", "no-store");
  return r;
}

Task<Response> note_route(CtxPtr c, Request& req) {
  const json b = req.json_body;
  const std::string id = id_of(b);
  if (!journal::valid_id(id)) throw HttpError(400, "bad id");
  journal::Journal* j = c->d.journal;
  // The answer is written in the worker too: the record is a tree of its own that
  // the loop has no need to summarise, write or free.
  auto job = [j, id, b]() -> std::optional<std::string> {
    const std::optional<json> rec = j->note(id, b);
    if (!rec) return std::nullopt;
    return json_out::compact(json{{"ok", true}, {"entry", journal::Journal::summary(*rec)}});
  };
  std::optional<std::string> body = co_await journal_job(c->d.pool, job);
  if (!body) throw HttpError(404, "no such journal entry");
  co_return Response::text(std::move(*body), 200, "application/json");
}

Task<Response> delete_route(CtxPtr c, Request& req) {
  // A valid id, or the file name of a record whose name is no valid id (the
  // journal checks it against the folder).
  const std::string id = id_of(req.json_body);
  // Only an empty id is refused here; valid_id is left out because it would reject the file names
  // allowed above.
  if (id.empty()) throw HttpError(400, "bad id");
  journal::Journal* j = c->d.journal;
  auto job = [j, id] { return j->remove(id); };
  const journal::Deleted done = co_await journal_job(c->d.pool, job);
  // Each outcome gets a status of its own: 400 for a bad id, 404 for a missing record, 409 for a
  // file in use. The last one leaves the record in place, so the page may try again later.
  if (done == journal::Deleted::bad_id) throw HttpError(400, "bad id");
  if (done == journal::Deleted::missing) throw HttpError(404, "no such journal entry");
  if (done == journal::Deleted::in_use) throw HttpError(409, "file is in use by another program - not deleted");
  co_return Response::json(json{{"ok", true}, {"id", id}});
}

// Turns a store row into the shape kept in the record, with order_type renamed to orderType. The
// defaults are json values, so a stored value keeps its type, and a missing one does not throw.
json fill_entry(const json& row) {
  return json{{"ts", row.value("ts", json(0))},
              {"side", row.value("side", json(""))},
              {"qty", row.value("qty", json(0))},
              {"price", row.value("price", json(0.0))},
              {"commission", row.value("commission", json(0.0))},
              {"orderType", row.value("order_type", json(""))},
              {"position", row.value("position", json(0))}};
}

}  // namespace

// Works in two stages. First it reads fills back from the entry, widening the window until buys
// and sells cancel out, because a window that starts in mid-position would pair the wrong fills.
// Then it builds the rounds from these rows and picks the one that fits the record's times best.
std::optional<json> find_round(store::Store& store, const std::set<std::string>& names, const std::string& symbol,
                               int64_t entry_ts, int64_t exit_ts, bool late) {
  // The first window reaches back 2 minutes before the entry, or 12 hours for a late record.
  int64_t back = late ? FIRST_BACK_LATE_MS : FIRST_BACK_MS;
  std::vector<json> rows;
  bool cut = false;
  int64_t net = 0;
  for (;;) {
    // Without an entry time the read starts at 0, and the loop ends after one pass.
    const int64_t since = entry_ts > 0 ? std::max<int64_t>(0, entry_ts - back) : 0;
    rows.clear();
    cut = false;
    // The same fill can come back under two names; its id lets it count once, otherwise net would
    // be doubled.
    std::set<int64_t> seen;
    for (const std::string& n : names) {
      auto batch = store.recent_fills(JOURNAL_FILL_LIMIT, n, symbol, since);
      // A batch that fills the limit of 2000 may have lost rows, so its sum cannot be relied on.
      if (static_cast<int64_t>(batch.size()) >= JOURNAL_FILL_LIMIT) cut = true;
      for (auto& r : batch)
        if (seen.insert(r.value("id", int64_t{0})).second) rows.push_back(std::move(r));
    }
    net = 0;
    for (const json& r : rows) {
      const int64_t q = r.value("qty", int64_t{0});
      // Each side other than buy counts as a sell. Buy 2, sell 1, sell 1 gives 0; if the window
      // misses the buy, net is -2 and the search goes further back.
      net += pyfmt::lower_ascii(r.value("side", std::string())) == "buy" ? q : -q;
    }
    // Stops when the rows balance and are complete, or when no wider window is possible.
    if ((net == 0 && !cut) || back >= JOURNAL_MAX_BACK_MS || since == 0) break;
    // Doubles up to 8 days: a late record goes 12, 24, 48, 96, 192 hours. From 2 minutes, twelve
    // doublings give 491520000 ms and the next is capped at 691200000.
    back = std::min(back * 2, JOURNAL_MAX_BACK_MS);
  }
  // Rows that do not balance even in the last window give no round, rather than a wrongly paired
  // one.
  if (rows.empty() || net != 0 || cut) return std::nullopt;
  double fee = 0.0;
  // The names can have different commission settings; the highest is used, and never less than 0.
  for (const std::string& n : names) fee = std::max(fee, dashboard::account_settings(store, n).commission);
  auto tr = trading::trade_rounds(rows, fee);
  std::vector<const json*> candidates;
  for (const json& r : tr.rounds) {
    const int64_t x = r.value("exitTs", int64_t{0});
    // With entry 100000 and exit 160000, rounds that ended from 95000 to 165000 qualify. The
    // pointers lead into tr.rounds, which must stay unchanged until the pick is copied.
    if (x >= entry_ts - JOURNAL_ROUND_SLACK_MS && x <= exit_ts + JOURNAL_ROUND_SLACK_MS) candidates.push_back(&r);
  }
  if (candidates.empty()) return std::nullopt;
  // Stands when the entry time is unknown: the last candidate in the order of trade_rounds.
  const json* pick = candidates.back();
  if (entry_ts > 0) {
    std::vector<const json*> preferred;
    for (const json* r : candidates)
      if (r->value("entryTs", int64_t{0}) <= entry_ts + JOURNAL_ROUND_SLACK_MS) preferred.push_back(r);
    // Rounds that began more than 5 seconds after the recorded entry are considered only if no
    // other candidate is left.
    const auto& pool = preferred.empty() ? candidates : preferred;
    pick = pool.front();
    // The nearest entry wins, and the strict comparison keeps the earlier candidate on a tie: for
    // an entry at 100000, rounds from 97000 and 103000 are both 3000 away, and the one listed
    // first stays.
    for (const json* r : pool)
      if (std::llabs(r->value("entryTs", int64_t{0}) - entry_ts) < std::llabs(pick->value("entryTs", int64_t{0}) - entry_ts))
        pick = r;
  }
  json round = *pick;
  const int64_t from = round.value("entryTs", int64_t{0}), to = round.value("exitTs", int64_t{0});
  std::vector<const json*> in;
  for (const json& r : rows) {
    const int64_t t = r.value("ts", int64_t{0});
    // Both ends are included, as the opening and closing fills lie exactly on them.
    if (t >= from && t <= to) in.push_back(&r);
  }
  // The rows were gathered name by name, so they are not in time order; the id settles fills with
  // the same stamp.
  std::stable_sort(in.begin(), in.end(), [](const json* a, const json* b) {
    const int64_t ta = a->value("ts", int64_t{0}), tb = b->value("ts", int64_t{0});
    if (ta != tb) return ta < tb;
    return a->value("id", int64_t{0}) < b->value("id", int64_t{0});
  });
  json fills = json::array();
  for (const json* r : in) fills.push_back(fill_entry(*r));
  round["fills"] = std::move(fills);
  return round;
}

void register_journal_routes(http::Router& router, JournalRouteDeps deps) {
  // journal_clock, market_context and clock are not demanded here, because the routes manage
  // without them.
  if (!deps.hub || !deps.engine || !deps.router || !deps.store || !deps.journal || !deps.pool || !deps.own_page)
    throw std::invalid_argument("register_journal_routes needs hub, engine, router, store, journal, pool and own_page");
  auto c = std::make_shared<Ctx>();
  c->d = std::move(deps);
  // Taken from the context, since deps has already been moved from.
  auto check = c->d.own_page;
  router.get("/api/journal/state", http::Handler([c](Request& req) { return state_route(c, req); }))
      .check_first(check);
  // The body may be absent here: mode_route then passes on two empty optionals and answers with
  // the state.
  router.post("/api/journal/mode", http::Handler([c](Request& req) { return mode_route(c, req); }))
      .check_first(check)
      .json_object_optional();
  router.post("/api/journal/open", http::Handler([c](Request& req) { return open_route(c, req); }))
      .check_first(check)
      .json_object();
  router.post("/api/journal/close", http::Handler([c](Request& req) { return close_route(c, req); }))
      .check_first(check)
      .json_object();
  router.get("/api/journal/list", http::Handler([c](Request& req) { return list_route(c, req); })).check_first(check);
  router.get("/api/journal/entry/{entry_id}", http::Handler([c](Request& req) { return entry_route(c, req); }))
      .check_first(check);
  // Passed without the http::Handler wrapper, as image_route returns a finished Response and not a
  // Task.
  router.get("/api/journal/image/{entry_id}/{which}", [c](Request& req) { return image_route(c, req); })
      .check_first(check);
  router.post("/api/journal/note", http::Handler([c](Request& req) { return note_route(c, req); }))
      .check_first(check)
      .json_object();
  router.post("/api/journal/delete", http::Handler([c](Request& req) { return delete_route(c, req); }))
      .check_first(check)
      .json_object();
}

}  // namespace qzv::routes_journal
