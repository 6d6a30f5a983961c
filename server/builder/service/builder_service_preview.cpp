// The preview: the builder window's graph evaluated as it stands, saved or not, on a
// fresh market context. It shows values, firing and true alerts, the price and the
// live paper books the strategy names, and changes nothing: no ring, no log, no
// phone, no AI run, no live book. Also the paper account of one of a strategy's books.
#include <algorithm>
#include <cmath>
#include <set>

#include <boost/system/system_error.hpp>

#include "builder/engine/builder.hpp"
#include "builder/families/builder_flow.hpp"
#include "builder/service/builder_service.hpp"
#include "core/user_key.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_service {

namespace {

// Evaluates a strategy for one account and answers with JSON. The coroutine preview validates the
// body, fetches a market context and hands _preview_eval to _work; that in turn takes its trial or
// copied books from _preview_paper. Runtimes are kept per account and strategy by
// _preview_runtime, so state carries over between previews. The preview_busy flag admits one
// preview per user state at a time, while mu_ guards the shared fields and is not held across a
// co_await. By contrast, set_paper_account changes the live books and persists them.
constexpr size_t SYMBOL_KEEP = 40;
constexpr size_t BOOK_NAME_KEEP = 24;
constexpr auto& field = _field;
constexpr auto& text_field = _text_field;


// The blank preview answer: what a busy answer copies before any preview succeeded.
json blank_answer() {
  // Has the same keys as a finished answer except acct, which preview adds, and the optional
  // paper.
  return json{{"ok", true},          {"values", json::object()}, {"fire", json::array()},
              {"conditionTrue", json::array()}, {"problems", json::array()}, {"asOf", nullptr},
              {"notes", json::array()},  {"price", nullptr},        {"simulated", false},
              {"symbol", nullptr},       {"locks", json::object()}};
}

// The context's last price, when its live quote is not marked stale and the price is
// a finite number other than 0.
json preview_price(const builder::EvalContext& ctx) {
  if (!ctx.live || !ctx.live->is_object()) return nullptr;
  const json& live = *ctx.live;
  // Only an exact boolean refuses the quote: "fresh" being false or "stale" being true. Other
  // values let it through.
  if (field(live, "fresh") == json(false) || field(live, "stale") == json(true)) return nullptr;
  const json& last = field(live, "last");
  if (!last.is_number() || last.is_boolean()) return nullptr;
  const double v = last.get<double>();
  if (!std::isfinite(v) || v == 0.0) return nullptr;
  return last;
}

}  // namespace

// The list runs from least to most recently used. Callers get a shared pointer, so a runtime
// dropped from the list stays valid for a preview still using it.
RuntimePtr BuilderService::_preview_runtime(const std::string& user_key, const std::string& sid) {
  std::lock_guard lock(mu_);
  const auto key = std::make_pair(user_key, sid);
  for (auto it = previews_.begin(); it != previews_.end(); ++it)
    if (it->first == key) {
      // Moves the node to the end without copying it, which is why back() is the match.
      previews_.splice(previews_.end(), previews_, it);
      return previews_.back().second;
    }
  previews_.emplace_back(key, std::make_shared<builder::Runtime>());
  while (previews_.size() > PREVIEW_LRU) previews_.pop_front();
  return previews_.back().second;
}

std::pair<std::shared_ptr<builder_flow::PaperView>, std::vector<std::string>> BuilderService::_preview_paper(
    _UserState& st, const json& strategy, const RuntimePtr& runtime, bool armed) {
  std::string sid = text_field(strategy, "id");
  if (sid.empty()) sid = "new";
  const builder_flow::StrategyPaper sp = builder_flow::strategy_paper(sid, strategy);
  std::vector<std::string> keys;
  // Without companions or gates the key list stays empty, and _preview_eval then adds no paper
  // summary. Otherwise the set drops duplicates and sorts, and the companion key is included even
  // when only gates exist.
  if (!sp.companions.empty() || !sp.gates.empty()) {
    std::set<std::string> named{sp.companion_key};
    for (const auto& g : sp.gates) named.insert(g.second);
    keys.assign(named.begin(), named.end());
  }
  std::shared_ptr<builder_flow::PaperBooks> live;
  {
    std::lock_guard lock(mu_);
    live = st.paper;
  }
  std::shared_ptr<builder_flow::PaperBooks> books;
  std::string mode;
  if (armed) {
    // Its own live position shows, read from a copy: never changed.
    books = live->copy(keys);
    mode = "preview";
  } else {
    // Trial books kept in the preview runtime, seeded afresh from the live books at
    // every preview: a live exit shows in the next preview.
    books = std::dynamic_pointer_cast<builder_flow::PaperBooks>(runtime->paper);
    // The cast gives null both when the runtime has no books yet and when it holds another type;
    // either way new books are stored for later previews.
    if (!books) {
      books = std::make_shared<builder_flow::PaperBooks>();
      runtime->paper = books;
    }
    books->seed(*live, keys, sid);
    mode = "scratch";
  }
  return {std::make_shared<builder_flow::PaperView>(books->view(sid, mode)), keys};
}

PreviewEval BuilderService::_preview_eval(_UserState& st, const json& strategy, const builder::ContextPtr& ctx,
                                          const RuntimePtr& runtime, int64_t now) {
  const std::string sid = text_field(strategy, "id");
  // Read once, so that the AI context and the choice of paper books below go by the same armed
  // state.
  bool armed = false;
  if (!sid.empty()) {
    std::lock_guard lock(mu_);
    armed = st.armed.count(sid) > 0;
  }
  builder::CtxView view;
  view.base = ctx;
  json ai = json::object();
  if (!sid.empty()) ai = _ai_ctx(st, strategy, /*cache=*/armed, &view.notes);
  view.ai = std::make_shared<const json>(std::move(ai));
  auto [paper, keys] = _preview_paper(st, strategy, runtime, armed);
  view.paper = paper;
  PreviewEval out;
  {
    // Held for the whole evaluation, which uses these books through the view, and released before
    // the live summary is taken.
    std::lock_guard books_lock(paper->books().lock);
    out.result = evaluate_(strategy, view, *runtime, now, &ports_);
  }
  if (!keys.empty() && out.result) {
    std::shared_ptr<builder_flow::PaperBooks> live;
    {
      std::lock_guard lock(mu_);
      live = st.paper;
    }
    // The summary comes from the live books, not from the copy or trial books evaluated above, so
    // trial trades do not show in it.
    out.paper = live->summary(keys, now);
  }
  return out;
}

// The arguments are taken by value because the coroutine can suspend, and references could outlive
// what the caller passed.
tasks::Task<json> BuilderService::preview(std::string account, json body, json rights, CtxFactory factory,
                                          VCtx vctx) {
  const std::string key = user_key::user_key(account);
  if (!rights.is_object()) rights = json::object();
  auto loading = _loaded_state(key);
  // The reference is used after later suspensions, so the user state must outlive this coroutine.
  _UserState& st = *co_await std::move(loading);
  const std::string token = acct(key);
  {
    std::lock_guard lock(mu_);
    // Test and set happen under one lock, so two previews cannot both get through. The second
    // returns at once with the last successful answer, or the blank one, marked busy.
    if (st.preview_busy) {
      json busy = st.preview_last.is_object() ? st.preview_last : blank_answer();
      busy["busy"] = true;
      busy["acct"] = token;
      co_return busy;
    }
    st.preview_busy = true;
  }

  json answer;
  std::exception_ptr failed;
  // Every failure from here on is caught and kept until preview_busy is cleared. If one escaped
  // earlier, later previews for this user would get nothing but busy answers.
  try {
    // Problems found do not stop the preview: the strategy that validation returns is evaluated,
    // and the problems travel with the answer.
    const auto v = builder::validate_strategy(body, rights, _vctx(key, vctx));
    const json& strategy = v.strategy;
    const json problems = v.problems.is_array() ? v.problems : json::array();
    const json locks = builder::node_locks(strategy, rights);
    const int64_t now = _now();
    const std::string sid = text_field(strategy, "id");
    RuntimePtr runtime = _preview_runtime(key, sid.empty() ? "new" : sid);

    builder::ContextPtr ctx;
    std::exception_ptr ctx_failed;
    try {
      const builder::Needs needs = builder::needs_of(strategy);
      ctx = co_await _ctx(factory, key, needs);
    } catch (...) {
      ctx_failed = std::current_exception();
    }
    if (ctx_failed) {
      // Cancellation must not turn into a data error. It is rethrown to the outer catch, which
      // still lets the busy flag be cleared.
      if (is_cancel(ctx_failed)) std::rethrow_exception(ctx_failed);
      log::get("qzv.builder_service")->warn("builder: preview context failed: {}", what_of(ctx_failed));
      // This answer is not saved in preview_last, so a busy answer goes on showing the last
      // preview that succeeded.
      answer = json{{"ok", false},      {"code", "data"}, {"error", PREVIEW_DATA_TEXT}, {"problems", problems},
                    {"asOf", now},      {"locks", locks}, {"acct", token}};
    } else {
      if (!ctx->rights) {
        // Rights are filled in on a copy, leaving the context that came from _ctx unchanged.
        auto copy = std::make_shared<builder::EvalContext>(*ctx);
        copy->rights = std::make_shared<const json>(rights);
        ctx = std::move(copy);
      }
      // Captures its own copy of the strategy and shares of the context and runtime; only the user
      // state is held by reference.
      auto evaluate = [this, &st, strategy, ctx, runtime, now] { return _preview_eval(st, strategy, ctx, runtime, now); };
      PreviewEval ev = co_await _work(evaluate);
      const json res = ev.result ? ev.result->to_json() : json::object();
      // Replaces a null part with an empty default, so an evaluation without a result still gives
      // the full set of keys.
      auto part = [&](const char* k, json fallback) {
        const json& p = field(res, k);
        return p.is_null() ? fallback : p;
      };
      const std::string symbol = _clean(json(ctx->symbol), SYMBOL_KEEP);
      answer = json{{"ok", true},
                    {"values", part("values", json::object())},
                    {"fire", part("fired", json::array())},
                    {"conditionTrue", part("conditionTrue", json::array())},
                    {"problems", problems},
                    {"asOf", now},
                    {"notes", part("notes", json::array())},
                    {"price", preview_price(*ctx)},
                    {"simulated", ctx->simulated},
                    {"symbol", symbol.empty() ? json(nullptr) : json(symbol)},
                    {"locks", locks},
                    {"acct", token}};
      if (!ev.paper.is_null()) answer["paper"] = ev.paper;
      std::lock_guard lock(mu_);
      st.preview_last = answer;
    }
  } catch (...) {
    failed = std::current_exception();
  }
  {
    // The lock taken for preview_last ended with its block, so mu_ is not locked twice here.
    std::lock_guard lock(mu_);
    st.preview_busy = false;
  }
  if (failed) std::rethrow_exception(failed);
  co_return answer;
}

// Gives nothing when the id is malformed or the account has no such strategy; otherwise the
// summary of the one book after the change.
std::optional<json> BuilderService::set_paper_account(std::string_view account, std::string_view sid_in,
                                                      const json& book, std::optional<double> usd) {
  if (!builder::SID_RE(sid_in)) return std::nullopt;
  const std::string key = user_key::user_key(account), sid(sid_in);
  if (!store_->get_strategy(key, sid)) return std::nullopt;  // the empty key is an account too
  // A book that is not a string counts as the empty name, and the key is then built from the
  // strategy id and that empty name.
  const std::string name = book.is_string() ? _clean(book, BOOK_NAME_KEEP) : std::string();
  const std::string book_key = builder_flow::book_key(sid, name);
  // One lock spans the change, the persisting and the summary, so no other holder of mu_ sees the
  // account half updated.
  std::lock_guard lock(mu_);
  _UserState& st = _state(key);
  const int64_t now = _now();
  st.paper->set_account(book_key, usd, now, name);
  _persist_paper(st, now);
  json summary = st.paper->summary({book_key}, now);
  return summary.contains(book_key) ? summary[book_key] : json::object();
}

}  // namespace qzv::builder_service
