#pragma once
// Header only: scripted markets for the shipped templates and a desk that evaluates a
// template as the builder service does (the real ports shared through one memo per
// tick, the paper books' lock held around each evaluation). Used by the template
// scenarios, the whole-tick test and its benchmark.
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "builder/builder.hpp"
#include "builder/builder_flow.hpp"
#include "builder/builder_library.hpp"
#include "builder/builder_payloads.hpp"
#include "builder/builder_ports4.hpp"
#include "market/series.hpp"
#include "builder/builder_service_ports.hpp"
#include "platform/json_out.hpp"
#include "testing/builder_ctx.hpp"

namespace qzv::builder::template_fixture {

using qzv::testing::CtxBuilder;

inline constexpr int64_t MIN = 60000;
// Monday 2026-01-05 10:00 Berlin: the start of the midday phase, 03:00 in Chicago.
inline constexpr int64_t MIDDAY = 1767603600000;

// A shipped template as the library hands it out.
inline json shipped(const std::string& lid) {
  static builder_library::Library lib(std::filesystem::path(QZV_WEB_SOURCE) / "builder" / "library");
  return lib.load(lid);
}

// One leg of a scripted price path: to a price in a number of one-minute bars with a volume.
struct PathLeg {
  double to;
  int bars;
  double vol;
};

// One-minute rows from t0: `warm` flat rows at p0, then the legs; each bar opens at
// the last close and its high and low are its open and close.
inline std::vector<RowPtr> path_rows(int64_t t0, double p0, const std::vector<PathLeg>& legs, int warm = 120,
                                     double tick = 0.25) {
  std::vector<RowPtr> rows;
  double last = p0;
  auto add = [&rows, t0, tick](double o, double c, double v) {
    auto r = std::make_shared<BarRow>();
    r->ts = t0 + static_cast<int64_t>(rows.size()) * MIN;
    r->ets = r->ts + MIN - 1;
    r->o = o;
    r->c = std::nearbyint(c / tick) * tick;
    r->h = std::max(r->o, r->c);
    r->l = std::min(r->o, r->c);
    r->v = v;
    r->bv = v * (r->c >= r->o ? 0.6 : 0.4);
    r->sv = v - *r->bv;
    r->d = *r->bv - *r->sv;
    r->flow = 1;
    rows.push_back(r);
    return r->c;
  };
  for (int i = 0; i < warm; ++i) add(p0, p0, 10);
  for (const auto& g : legs) {
    const double from = last;
    for (int i = 1; i <= g.bars; ++i) last = add(last, from + (g.to - from) * i / g.bars, g.vol / g.bars);
  }
  return rows;
}

// A scripted zigzag market: its rows (the first starts `warm` minutes before MIDDAY)
// and the bars over which the desk evaluates, second by second.
struct ZzScript {
  std::vector<RowPtr> rows;
  size_t eval_from = 0, eval_to = 0;  // the forming bar's index
};

inline ZzScript zz_script(double p0, const std::vector<PathLeg>& legs, size_t eval_bars) {
  ZzScript s;
  s.rows = path_rows(MIDDAY - 120 * MIN, p0, legs);
  s.eval_to = s.rows.size() - 1;
  s.eval_from = s.rows.size() > eval_bars ? s.rows.size() - eval_bars : 0;
  return s;
}

// An up trend whose pullback runs on pb_vol against 900 on the last trend swing.
inline ZzScript zz_trend_pullback(double pb_vol) {
  return zz_script(100, {{112, 4, 800}, {106, 2, 300}, {124, 5, 1200}, {115, 3, 500}, {133, 5, 1100},
                         {121, 3, 400}, {142, 5, 900}, {134.5, 3, pb_vol}, {134.75, 1, 20}, {135.0, 1, 20},
                         {135.25, 1, 20}, {135.5, 1, 20}, {137.0, 2, 80}},
                   11);
}
inline ZzScript zz_setup_a() { return zz_trend_pullback(350); }
inline ZzScript zz_setup_b() { return zz_trend_pullback(500); }
// An up leg on five times the volume of the legs before it, then a sharp reversal bar.
inline ZzScript zz_setup_c() {
  return zz_script(100, {{112, 4, 400}, {103, 4, 300}, {118, 4, 500}, {107.5, 3, 400}, {137.5, 5, 1500},
                         {133.25, 1, 120}, {133.75, 1, 40}, {133.5, 1, 40}, {133.75, 1, 40}, {131.5, 2, 80}},
                   8);
}
// A new high on less volume than the high before, a heavier counter swing and a quiet pullback.
inline ZzScript zz_setup_d() {
  return zz_script(100, {{112, 4, 800}, {106, 2, 300}, {124, 5, 1200}, {115, 3, 500}, {133, 5, 700},
                         {118, 4, 900}, {127, 3, 500}, {126.5, 1, 20}, {126.25, 1, 20}, {126.5, 1, 20}, {124.5, 2, 80}},
                   9);
}

// ---------------------------------------------------------------------------
// An hour of prints for the order-flow templates

struct Print {
  int64_t ts;
  int64_t t;  // tick
  int64_t q;
  int side;
};

// Five prints a second on a 10-minute wave of 20 ticks around tick `mid`: buyers lead on
// the way up, sellers on the way down, every fourth print against the move. Near each
// trough sellers hit one price hard and shrinking big sells print into it, the tape
// then dries up below it and a big buy answers: absorption at the low.
inline std::vector<Print> flow_hour(int64_t t0, int64_t mid = 80000) {
  std::vector<Print> out;
  int64_t n = 0;
  for (int64_t s = 0; s < 3600; ++s) {
    const double ph = 2 * std::numbers::pi * static_cast<double>(s) / 600.0;
    const int64_t cyc = s % 600;  // the trough lies at 450 s of each wave
    for (int64_t k = 0; k < 5; ++k, ++n) {
      int64_t t = mid + std::llround(20 * std::sin(ph)) + (s * 7 + k * 3) % 3 - 1;
      int side = std::cos(ph) >= 0 ? 1 : -1;
      if (n % 4 == 3) side = -side;
      int64_t q = 1 + (s * 13 + k * 7) % 5;
      if (cyc >= 430 && cyc < 450) {
        // Sellers pressing into the low: the low tick trades heavily, mostly sold.
        t = mid - 20;
        side = -1;
        q = 8;
        if (k == 0 && (cyc == 432 || cyc == 438 || cyc == 444)) q = 60 - (cyc - 432) * 4 / 3;  // shrinking bubbles: 60, 52, 44
      } else if (cyc >= 450 && cyc < 470) {
        // Nothing trades below; buyers start lifting.
        t = mid - 20 + (cyc - 450) / 8;
        side = n % 4 == 3 ? -1 : 1;
        q = 4;
        if (k == 0 && cyc == 456) q = 45, side = 1;  // the first buy bubble after the shrinking sells
      }
      out.push_back({t0 + s * 1000 + k * 200, t, q, side});
    }
  }
  return out;
}

// Replays an hour second by second as frozen contexts: the tape so far, the session
// ladder, one-minute bars (closed and forming), the big trades and the live price.
struct FlowHour {
  static constexpr double TICK = 0.25;
  int64_t t0;
  std::string root;
  std::vector<Print> prints;
  size_t next = 0;
  std::map<int64_t, std::pair<int64_t, int64_t>> profile;  // tick -> sold, bought
  std::shared_ptr<std::vector<series::Bar>> closed = std::make_shared<std::vector<series::Bar>>();
  std::vector<RowPtr> rows;
  std::optional<series::Bar> live;
  json big = json::array();
  double max_sell = 0, max_buy = 0;
  std::shared_ptr<TapeSlice> tape = std::make_shared<TapeSlice>();

  explicit FlowHour(int64_t start, std::string r = "NQ", int64_t mid = 80000)
      : t0(start), root(std::move(r)), prints(flow_hour(start, mid)) {}

  static RowPtr row_of(const series::Bar& b) {
    auto r = std::make_shared<BarRow>();
    r->ts = b.ts, r->ets = b.ts + MIN - 1;
    r->o = b.open, r->h = b.high, r->l = b.low, r->c = b.close, r->v = static_cast<double>(b.volume);
    r->bv = static_cast<double>(b.buy), r->sv = static_cast<double>(b.sell), r->d = static_cast<double>(b.delta());
    r->flow = 1;
    return r;
  }

  // The context at second s (prints up to 800 ms into it).
  ContextPtr at(int64_t s) {
    const int64_t now = t0 + s * 1000 + 800;
    auto grown = std::make_shared<TapeSlice>(*tape);
    for (; next < prints.size() && prints[next].ts <= now; ++next) {
      const Print& p = prints[next];
      const int64_t minute = t0 + (p.ts - t0) / MIN * MIN;
      if (live && live->ts != minute) {
        auto bars = std::make_shared<std::vector<series::Bar>>(*closed);
        live->closed = true;
        bars->push_back(*live);
        rows.push_back(row_of(*live));
        closed = bars;
        live.reset();
      }
      const double px = static_cast<double>(p.t) * TICK;
      if (!live) live = series::Bar(minute, px);
      live->close = px;
      live->high = std::max(live->high, px);
      live->low = std::min(live->low, px);
      live->end_ts = p.ts;
      const auto [sold, bought] = builder_ports4::split(p.q, p.side);
      live->volume += p.q, live->sell += sold, live->buy += bought;
      series::Cell& c = live->levels.at(p.t);
      c.sell += sold, c.buy += bought, c.prints += 1;
      profile[p.t].first += sold;
      profile[p.t].second += bought;
      if (p.q >= 40) {
        big.push_back({{"ts", p.ts}, {"p", px}, {"q", p.q}, {"s", p.side}});
        if (p.side < 0) max_sell = std::max(max_sell, double(p.q));
        else max_buy = std::max(max_buy, double(p.q));
      }
      grown->ts.push_back(p.ts);
      grown->px.push_back(px);
      grown->qty.push_back(p.q);
      grown->side.push_back(p.side);
    }
    grown->from = grown->cover = t0;
    grown->gen = 1;
    tape = grown;
    json ladder = json::array();
    for (const auto& [t, sb] : profile) ladder.push_back({t, sb.first, sb.second});
    const double last = next ? static_cast<double>(prints[next - 1].t) * TICK : static_cast<double>(prints[0].t) * TICK;
    CtxBuilder cb(root);
    cb.tick(TICK).decimals(2).data_now(now).live(last).payload("tape", tape);
    cb.part("profile", {{"levels", ladder}, {"from", t0}}).part("meta", {{"sessionStart", t0}});
    cb.part("big", big).part("bigMax", {{"session", t0}, {"sell", max_sell}, {"buy", max_buy}});
    auto ctx = std::make_shared<EvalContext>(*cb.build());
    auto e = std::make_shared<BarsEntry>();
    e->tf = "1m";
    e->tick = TICK;
    e->bars = closed;
    e->rows = rows;
    if (!closed->empty()) e->lastClosedTs = closed->back().ts;
    if (live) e->liveBar = row_of(*live);
    auto map = std::make_shared<BarsMap>();
    (*map)["1m"] = e;
    ctx->bars = map;
    return ctx;
  }
};

// ---------------------------------------------------------------------------
// A scripted order book for the wall, level and band templates

// The four book setups, each its own quarter hour.
enum class BookPlay {
  wall_pulled,    // an ask wall 5 ticks above stands 11 minutes, then goes with nothing traded into it
  wall_consumed,  // a bid wall 5..7 ticks below is sold through at 640 s and the price moves on below it
  level_held,     // a thick bid of 60 3 ticks below from 60 s; the price tests it from 650 s and turns up
  old_band,       // a bid band 5..6 ticks below from 360 s (no print near it before); the price sinks to it at 680 s
};

// The book is a baseline of 10 a level, 40 levels a side around the best bid, plus the
// play's walls; the heatmap takes a column of it every 500 ms with the one print of
// the column, 100 ms after it opens. Prices are ticks of the root's size around `mid`.
struct BookHour {
  static constexpr int64_t COL = 500;
  static constexpr int64_t CONSUME = 640000;  // wall_consumed: selling starts
  BookPlay play;
  int64_t t0;
  std::string root;
  double tick;
  int64_t mid;
  std::vector<domhistory::DomColumn> cols;
  std::vector<Print> prints;
  int64_t next_col = 0;
  std::shared_ptr<TapeSlice> tape = std::make_shared<TapeSlice>();

  BookHour(BookPlay p, int64_t start, std::string r = "NQ", double tk = 0.25, int64_t m = 401)
      : play(p), t0(start), root(std::move(r)), tick(tk), mid(m) {}

  // wall_consumed: the tick sold at `off` ms (20 s on each wall level, then below).
  int64_t sold_tick(int64_t off) const { return off < CONSUME + 60000 ? mid - 5 - (off - CONSUME) / 20000 : mid - 8; }

  // The print of the column opening `off` ms after the start.
  Print print_of(int64_t off) const {
    const int64_t ts = t0 + off + 100;
    const bool up = (off / COL) % 2 != 0;
    Print p{ts, up ? mid : mid - 1, 1, up ? 1 : -1};
    if (play == BookPlay::wall_consumed && off >= CONSUME) {
      p.t = off < CONSUME + 60000 ? sold_tick(off) : mid - 8 - (up ? 0 : 1);
      p.side = off < CONSUME + 60000 ? -1 : p.side;
      p.q = off < CONSUME + 60000 ? 6 : 1;
    }
    if (play == BookPlay::level_held && off >= 650000 && off < 680000) p.t = mid - 2, p.side = -1;
    if (play == BookPlay::old_band && off >= 680000) p.t = mid - 3, p.side = up ? 1 : -1;
    return p;
  }

  // The best bid at `off` ms.
  int64_t best_bid(int64_t off) const {
    if (play == BookPlay::wall_consumed && off >= CONSUME) return off < CONSUME + 60000 ? sold_tick(off) : mid - 9;
    if (play == BookPlay::level_held && off >= 650000 && off < 680000) return mid - 3;
    if (play == BookPlay::old_band && off >= 680000) return mid - 4;
    return mid - 1;
  }

  // The book at `off` ms: bids best first, asks best first, as [tick, size] pairs.
  std::pair<std::map<int64_t, int64_t>, std::map<int64_t, int64_t>> book(int64_t off) const {
    std::map<int64_t, int64_t> bids, asks;
    const int64_t bb = best_bid(off);
    for (int64_t t = bb - 40; t <= bb; ++t) bids[t] = 10;
    for (int64_t t = bb + 1; t <= bb + 40; ++t) asks[t] = 10;
    auto bid = [&bids, bb](int64_t t, int64_t q) {
      if (t <= bb) bids[t] = q;
    };
    switch (play) {
      case BookPlay::wall_pulled:
        if (off < 660000) asks[mid + 5] = 150, asks[mid + 6] = 150;
        break;
      case BookPlay::wall_consumed: {
        const int64_t wall[3] = {80, 90, 85};
        for (int64_t k = 0; k < 3; ++k) {
          const int64_t t = mid - 5 - k;
          int64_t left = wall[k];
          if (off >= CONSUME + k * 20000) left -= 6 * 2 * std::min<int64_t>(20, (off - CONSUME - k * 20000) / 1000 + 1);
          bid(t, std::max<int64_t>(left, 0));
        }
        break;
      }
      case BookPlay::level_held:
        if (off >= 60000) bid(mid - 3, 60);
        break;
      case BookPlay::old_band:
        if (off >= 360000) bid(mid - 5, 80), bid(mid - 6, 90);
        break;
    }
    return {bids, asks};
  }

  // The context at second s: the live book, the heatmap columns and the tape so far,
  // the session's profile and day levels, no big trades.
  ContextPtr at(int64_t s) {
    const int64_t now = t0 + s * 1000;
    for (; t0 + next_col * COL <= now; ++next_col) {
      const int64_t off = next_col * COL;
      const auto [bids, asks] = book(off);
      domhistory::FlatBook b, a;
      for (auto it = bids.rbegin(); it != bids.rend(); ++it) b.push_back(it->first), b.push_back(it->second);
      for (const auto& [t, q] : asks) a.push_back(t), a.push_back(q);
      domhistory::DomColumn c;
      c.ts = t0 + off;
      c.bids = std::make_shared<const domhistory::FlatBook>(std::move(b));
      c.asks = std::make_shared<const domhistory::FlatBook>(std::move(a));
      cols.push_back(std::move(c));
      prints.push_back(print_of(off));
    }
    // The print of the newest column comes 100 ms after it opens.
    auto grown = std::make_shared<TapeSlice>();
    for (size_t i = 0; i < prints.size(); ++i) {
      if (prints[i].ts > now) break;
      grown->ts.push_back(prints[i].ts);
      grown->px.push_back(static_cast<double>(prints[i].t) * tick);
      grown->qty.push_back(prints[i].q);
      grown->side.push_back(prints[i].side);
      domhistory::DomColumn& c = cols[i];
      c.last = static_cast<double>(prints[i].t) * tick, c.vol = prints[i].q, c.prints = 1;
    }
    grown->from = grown->cover = t0;
    grown->to = grown->ts.empty() ? t0 : grown->ts.back();
    grown->gen = 1;
    tape = grown;
    auto dom = std::make_shared<DomPayload>();
    dom->tick = tick;
    dom->colMs = COL;
    dom->cols = cols;
    dom->first = cols.front().ts;
    dom->last = cols.back().ts;
    const auto [bids, asks] = book(now - t0);
    auto live_book = std::make_shared<LiveBook>();
    for (auto it = bids.rbegin(); it != bids.rend(); ++it)
      live_book->bids.push_back({static_cast<double>(it->first) * tick, static_cast<double>(it->second)});
    for (const auto& [t, q] : asks) live_book->asks.push_back({static_cast<double>(t) * tick, static_cast<double>(q)});
    const double last = grown->px.empty() ? static_cast<double>(mid) * tick : grown->px.back();
    const double bb = static_cast<double>(bids.rbegin()->first) * tick;
    auto px = [this](int64_t t) { return static_cast<double>(t) * tick; };
    CtxBuilder cb(root);
    cb.tick(tick).decimals(tick < 0.01 ? 5 : 2).data_now(now).live(last, bb, bb + tick);
    cb.part("meta", {{"sessionStart", t0 - 3600000}}).part("big", json::array());
    // The session's value lies above: its POC 11 ticks up, the day's high 20.
    cb.part("profile", {{"session", {{"poc", px(mid + 11)}, {"vah", px(mid + 15)}, {"val", px(mid - 12)}}}});
    cb.part("levels", {{"open", px(mid)}, {"high", px(mid + 20)}, {"low", px(mid - 12)}});
    cb.payload("book", live_book).payload("dom", dom).payload("tape", tape);
    return cb.build();
  }
};

// What a run of a template did.
struct Outcome {
  std::map<std::string, int> rings;  // alert node -> times it rang
  int rang(const std::string& alert) const {
    auto it = rings.find(alert);
    return it == rings.end() ? 0 : it->second;
  }
  bool placed = false, filled = false;
  std::vector<std::string> bad_notes;  // notes that report an error
  std::vector<std::string> msgs;       // the companions' gathered messages
  std::vector<std::string> notes;      // every note, once
  std::string summary() const {
    std::string s = "rings:";
    for (const auto& [k, v] : rings) s += " " + k + "=" + std::to_string(v);
    s += placed ? " placed" : " not-placed";
    s += filled ? " filled" : " not-filled";
    for (const auto& m : msgs) s += "\n  msg: " + m;
    for (const auto& n : notes) s += "\n  note: " + n;
    return s;
  }
};

inline bool is_true(const Value& v) {
  auto b = bool_of(v);
  return b && *b;
}

// Evaluates one template as the builder service does.
struct Desk {
  json doc;
  std::string sid;
  std::shared_ptr<builder_flow::PaperBooks> books = std::make_shared<builder_flow::PaperBooks>();
  Runtime rt;
  Ports table = builder_service::default_ports();

  explicit Desk(json d, std::string id = "s_00000000aa", std::shared_ptr<builder_flow::PaperBooks> shared = nullptr)
      : doc(std::move(d)), sid(std::move(id)) {
    if (shared) books = std::move(shared);  // one account's books, shared by its strategies
    books->set_account(builder_flow::book_key(sid, ""), 50000.0);
  }

  ResultPtr eval(const ContextPtr& ctx, int64_t now, const Ports& ports) {
    CtxView v = CtxBuilder::view_of(ctx);
    v.paper = std::make_shared<builder_flow::PaperView>(books->view(sid));
    std::lock_guard<std::recursive_mutex> g(books->lock);
    return evaluate(doc, v, rt, now, &ports);
  }

  void take(const ResultPtr& r, Outcome& o) const {
    for (const auto& f : r->fired) ++o.rings[f.nodeId];
    for (const auto& n : doc["nodes"]) {
      if (n["type"] != "papertrade") continue;
      const std::string id = n["id"];
      o.placed |= is_true(r->value(id, "placed"));
      o.filled |= is_true(r->value(id, "filled"));
      const Value msg = r->value(id, "msg");
      if (auto* m = std::get_if<std::string>(&msg))
        if (!m->empty() && (o.msgs.empty() || o.msgs.back() != *m)) o.msgs.push_back(*m);
    }
    for (const auto& n : r->notes) {
      if (std::find(o.notes.begin(), o.notes.end(), n) == o.notes.end()) o.notes.push_back(n);
      if ((n.find("error") != std::string::npos) &&
          std::find(o.bad_notes.begin(), o.bad_notes.end(), n) == o.bad_notes.end())
        o.bad_notes.push_back(n);
    }
  }

  // The market of a zigzag script, second by second over its evaluation bars.
  static ContextPtr zz_context(const ZzScript& s, size_t forming, int sec) {
    const RowPtr& bar = s.rows[forming];
    const double live = bar->o + (bar->c - bar->o) * sec / 60.0;
    const int64_t now = bar->ts + sec * 1000;
    CtxBuilder cb("NQ");
    cb.tick(0.25).decimals(2).data_now(now).live(std::nearbyint(live * 4) / 4);
    cb.bars("1m", std::vector<RowPtr>(s.rows.begin(), s.rows.begin() + static_cast<long>(forming)));
    return cb.build();
  }

  // An hour of prints second by second.
  Outcome run_flow(FlowHour& hour, int64_t seconds = 3600) {
    Outcome o;
    for (int64_t s = 0; s < seconds; ++s) {
      const ContextPtr ctx = hour.at(s);
      const Ports shared = builder_service::_shared_ports(table, std::make_shared<builder_service::PortMemo>());
      take(eval(ctx, hour.t0 + s * 1000 + 800, shared), o);
    }
    return o;
  }

  // A book play second by second from `from` to `to` seconds (the earlier seconds
  // only build the heatmap history).
  Outcome run_book(BookHour& hour, int64_t from, int64_t to) {
    Outcome o;
    for (int64_t s = 0; s <= to; ++s) {
      const ContextPtr ctx = hour.at(s);
      if (s < from) continue;
      const Ports shared = builder_service::_shared_ports(table, std::make_shared<builder_service::PortMemo>());
      take(eval(ctx, hour.t0 + s * 1000, shared), o);
    }
    return o;
  }

  Outcome run_zz(const ZzScript& s) {
    Outcome o;
    for (size_t b = s.eval_from; b <= s.eval_to; ++b)
      for (int sec = 0; sec < 60; ++sec) {
        const ContextPtr ctx = zz_context(s, b, sec);
        const Ports shared = builder_service::_shared_ports(table, std::make_shared<builder_service::PortMemo>());
        take(eval(ctx, s.rows[b]->ts + sec * 1000, shared), o);
      }
    return o;
  }
};

// ---------------------------------------------------------------------------
// The whole tick: every armed strategy of an account, grouped by root

// The eight roots an account may arm at once.
inline const std::vector<std::string>& TICK_ROOTS() {
  static const std::vector<std::string> r = {"NQ", "ES", "YM", "RTY", "GC", "CL", "6E", "FDAX"};
  return r;
}

// The twelve armed strategies (the eleven templates and the complex example), each
// moved to its root: the zigzag setups on the index roots with their scripts, the
// order-flow setups on GC, CL and FDAX with an hour of prints each (prices of an index
// future: on 6E they would size no contract), the band template on 6E over the old-band
// book at the euro's tick; the wall and level templates ride along on the zigzag roots
// and the example beside the band.
struct WholeTick {
  struct Armed {
    std::string lid;
    std::unique_ptr<Desk> desk;
  };
  struct RootRun {
    std::string root;
    std::vector<Armed> armed;
    std::optional<ZzScript> zz;
    std::unique_ptr<FlowHour> flow;
    std::unique_ptr<BookHour> book;
    ContextPtr ctx;  // the frozen context of the current step
    std::vector<std::string> fired;
  };
  std::vector<RootRun> roots;
  std::shared_ptr<builder_flow::PaperBooks> books = std::make_shared<builder_flow::PaperBooks>();

  WholeTick() {
    const std::vector<std::pair<std::string, std::vector<std::string>>> plan = {
        {"NQ", {"qzv01-a", "qzv02-a"}}, {"ES", {"qzv01-b", "qzv02-b"}}, {"YM", {"qzv01-c", "qzv02-c"}},
        {"RTY", {"qzv01-d"}},           {"GC", {"qzv03-b"}},            {"CL", {"qzv03-c"}},
        {"6E", {"qzv03-a", "complex"}}, {"FDAX", {"qzv03-d"}}};
    int n = 0;
    for (const auto& [root, lids] : plan) {
      RootRun rr;
      rr.root = root;
      for (const auto& lid : lids) {
        json doc = lid == "complex" ? example_strategy("complex") : shipped(lid);
        doc["root"] = root;
        char id[16];
        std::snprintf(id, sizeof id, "s_%010d", ++n);
        rr.armed.push_back({lid, std::make_unique<Desk>(doc, id, books)});
      }
      if (root == "NQ") rr.zz = zz_setup_a();
      if (root == "ES") rr.zz = zz_setup_b();
      if (root == "YM") rr.zz = zz_setup_c();
      if (root == "RTY") rr.zz = zz_setup_d();
      if (root == "6E") rr.book = std::make_unique<BookHour>(BookPlay::old_band, MIDDAY, root, 0.00005, 21601);
      if (!rr.zz && !rr.book) rr.flow = std::make_unique<FlowHour>(MIDDAY, root);
      roots.push_back(std::move(rr));
    }
  }

  // The data clock of step i on a root.
  static int64_t now_of(const RootRun& r, int64_t i) {
    if (r.zz) {
      const size_t bar = std::min(r.zz->eval_from + static_cast<size_t>(i / 60), r.zz->eval_to);
      return r.zz->rows[bar]->ts + (i % 60) * 1000;
    }
    if (r.book) return r.book->t0 + i * 1000;
    return r.flow->t0 + i * 1000 + 800;
  }

  // Builds every root's context of step i (outside the measured work).
  void prepare(int64_t i) {
    for (auto& r : roots) {
      if (r.zz) {
        const size_t bar = std::min(r.zz->eval_from + static_cast<size_t>(i / 60), r.zz->eval_to);
        r.ctx = Desk::zz_context(*r.zz, bar, static_cast<int>(i % 60));
      } else if (r.book) {
        r.ctx = r.book->at(i);
      } else {
        r.ctx = r.flow->at(i);
      }
    }
  }

  // One root: its strategies on one context with one shared memo, each evaluation
  // under its paper books' lock.
  static void run_root(RootRun& r, int64_t i) {
    const Ports shared =
        builder_service::_shared_ports(r.armed.front().desk->table, std::make_shared<builder_service::PortMemo>());
    const int64_t now = now_of(r, i);
    for (auto& a : r.armed) {
      const ResultPtr res = a.desk->eval(r.ctx, now, shared);
      for (const auto& f : res->fired)
        r.fired.push_back(std::to_string(i) + " " + a.lid + " " + f.nodeId + " " + f.title + " | " + f.message);
    }
  }

  // Step i over the roots, spread over `threads` workers.
  void step(int64_t i, int threads) {
    if (threads <= 1) {
      for (auto& r : roots) run_root(r, i);
      return;
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([this, t, threads, i] {
        for (size_t k = static_cast<size_t>(t); k < roots.size(); k += static_cast<size_t>(threads)) run_root(roots[k], i);
      });
    for (auto& th : pool) th.join();
  }
};

}  // namespace qzv::builder::template_fixture
