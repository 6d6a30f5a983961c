// The builder window's routes and their shared frame.
#include "app/routes/routes_builder.hpp"

#include "app/routes/routes_builder_internal.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "builder/engine/builder.hpp"
#include "builder/service/builder_library.hpp"
#include "ai/ai_bridge.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "platform/tasks.hpp"

namespace qzv::routes_builder {

using namespace internal;

namespace {

// Uses the library hook when one is set and the shared library otherwise. The result is a
// reference, so the hook must return an object that outlives the call.
builder_library::Library& library_of(const State& st) {
  return st.deps.library ? st.deps.library() : builder_library::library();
}

// ---- catalog, examples, library --------------------------------------------------

Task<Response> get_example(StatePtr st, Request& req) {
  // The account that gate returns is dropped here, since an example does not depend on who asks.
  gate(*st, req);
  const std::string id = req.path_params.str_or("example_id", "");
  if (!BUILDER_EXAMPLE_RE(id)) throw bad_request("unknown example");
  // The provider probe runs on a worker so that it cannot hold up the event loop. The job captures
  // st by value and so keeps the state alive until it ends.
  auto providers_job = [st] { return _builder_first_provider(_builder_providers(st->deps.providers)); };
  json provider = co_await tasks::on_worker(st->pool(), providers_job);
  // provider is null when no AI provider is available, and example_strategy has to cope with that.
  json strategy = builder::example_strategy(id, provider);
  // The matcher tests just the form of the id. A well-formed id without an example ends here as
  // not found, a malformed one above as a bad request.
  if (!strategy.is_object()) throw not_found("unknown example '" + id + "'");
  co_return _builder_json(json{{"ok", true}, {"strategy", strategy}});
}

Task<Response> get_library(StatePtr st, Request& req) {
  gate(*st, req);
  auto job = [st] { return library_of(*st).index(); };
  json index = co_await tasks::on_worker(st->pool(), job);
  co_return _builder_json(json{{"ok", true}, {"library", index}});
}

Task<Response> get_library_entry(StatePtr st, Request& req) {
  gate(*st, req);
  const std::string lid = req.path_params.str_or("lid", "");
  if (!BUILDER_LIBRARY_RE(lid)) throw bad_request("unknown QZV strategy");
  // lid is copied into the job, because the job runs on another thread and should not reach into
  // the request.
  auto job = [st, lid] { return library_of(*st).load(json(lid)); };
  json strategy = co_await tasks::on_worker(st->pool(), job);
  if (!strategy.is_object()) throw not_found("unknown QZV strategy '" + lid + "'");
  co_return _builder_json(json{{"ok", true}, {"lid", lid}, {"strategy", strategy}});
}

// ---- strategies ------------------------------------------------------------------

Task<Response> get_strategies(StatePtr st, Request& req) {
  const std::string account = gate(*st, req);
  auto svc = st->service();
  auto list_job = [svc, account] { return svc->list(account); };
  std::vector<json> rows = co_await tasks::on_worker(st->pool(), list_job);
  // Without a row_states hook the answer is an empty object, and no row gets a sync field.
  auto states_job = [st, account]() -> json {
    return st->deps.row_states ? st->deps.row_states(account) : json::object();
  };
  json states = co_await tasks::on_worker(st->pool(), states_job);
  json list = json::array();
  for (auto& row : rows) {
    // A row whose id is not text gets an empty sid instead of an exception. sid is a copy, so it
    // stays valid when the row is moved into the list below.
    const std::string sid = field(row, "id").is_string() ? row["id"].get<std::string>() : std::string();
    if (states.is_object() && states.contains(sid)) row["sync"] = states[sid];
    list.push_back(std::move(row));
  }
  // limits is a value of its own, so adding the account service's minimum interval leaves the
  // engine's limits unchanged.
  json limits = builder::engine().limits;
  limits["min_ai_every_min"] = svc->min_every();
  co_return _builder_json(json{{"ok", true}, {"strategies", list}, {"limits", limits}, {"acct", svc->acct(account)}});
}

Task<Response> get_strategy(StatePtr st, Request& req) {
  const std::string account = gate(*st, req);
  // Refuses a malformed id before a worker job is started for it.
  const std::string sid = _builder_sid(req.path_params.str_or("sid", ""));
  auto svc = st->service();
  // The rights are read in a job of their own before the strategy, because get needs them as
  // input.
  auto rights_job = [st, account] { return rights_of(*st, account); };
  json rights = co_await tasks::on_worker(st->pool(), rights_job);
  auto get_job = [svc, account, sid, rights] { return svc->get(account, sid, rights, _builder_vctx()); };
  std::optional<json> got = co_await tasks::on_worker(st->pool(), get_job);
  if (!got) throw not_found();
  // problems and runtime fall back to an empty array and an empty object when they are missing or
  // of another type, so the page finds the same shape in each answer. syncLock is different: it is
  // sent just when the service set it.
  json out = {{"ok", true},
              {"strategy", (*got)["strategy"]},
              {"problems", field(*got, "problems").is_array() ? (*got)["problems"] : json::array()},
              {"runtime", field(*got, "runtime").is_object() ? (*got)["runtime"] : json::object()}};
  if (got->contains("syncLock")) out["syncLock"] = (*got)["syncLock"];
  co_return _builder_json(out);
}

Task<Response> post_strategy(StatePtr st, Request& req) {
  const std::string account = gate(*st, req);
  static constexpr std::array<std::string_view, 1> FIELDS = {"strategy"};
  const json& body = _builder_fields(req.json_body, FIELDS);
  // Copies the strategy out of the request body; save_job then takes its own copy along to the
  // worker.
  const json strategy = field(body, "strategy");
  if (!strategy.is_object()) throw bad_request("strategy must be an object");
  auto svc = st->service();
  auto rights_job = [st, account] { return rights_of(*st, account); };
  json rights = co_await tasks::on_worker(st->pool(), rights_job);
  auto save_job = [svc, account, strategy, rights] { return svc->save(account, strategy, rights, _builder_vctx()); };
  builder_service::SaveResult saved = co_await tasks::on_worker(st->pool(), save_job);
  // An empty strategy means the save was refused. The refusal carries the whole problem list,
  // while its error text is the first problem of level error.
  if (!saved.strategy) {
    std::string code = builder_service::refusal_code(saved.problems);
    if (code.empty()) code = "invalid";
    json extra = {{"problems", saved.problems}};
    if (code == "conflict") {
      // Tells the page whether a conflict came from the sync. The loop overwrites the flag at each
      // conflict entry, so with two conflicts, bySync true and then false, the answer is false.
      bool by_sync = false;
      for (const auto& p : saved.problems)
        if (field(p, "code") == "conflict") by_sync = field(p, "bySync") == json(true);
      extra["bySync"] = by_sync;
    }
    throw _BuilderRefusal(409, code, _builder_first_error(saved.problems), extra);
  }
  // Compares with the JSON value true, so a missing field, null or the number 1 counts as not
  // armed.
  const bool armed = field(*saved.strategy, "armed") == json(true);
  co_return _builder_json(
      json{{"ok", true}, {"strategy", *saved.strategy}, {"problems", saved.problems}, {"armed", armed}});
}

Task<Response> delete_strategy(StatePtr st, Request& req) {
  const std::string account = gate(*st, req);
  const std::string sid = _builder_sid(req.path_params.str_or("sid", ""));
  auto svc = st->service();
  auto job = [svc, account, sid] { return svc->delete_strategy(account, sid); };
  const bool gone = co_await tasks::on_worker(st->pool(), job);
  // The service returns false when it deleted nothing, which the page sees as not found and not as
  // a success.
  if (!gone) throw not_found();
  co_return _builder_json(json{{"ok", true}});
}

Task<Response> post_arm(StatePtr st, Request& req) {
  const std::string account = gate(*st, req);
  static constexpr std::array<std::string_view, 1> FIELDS = {"on"};
  const json& body = _builder_fields(req.json_body, FIELDS);
  const std::string sid = _builder_sid(req.path_params.str_or("sid", ""));
  const json& on = field(body, "on");
  // Only a JSON boolean is taken. A 1 or "true" is refused, so the alerts are not switched on a
  // guess.
  if (!on.is_boolean()) throw bad_request("on must be true or false");
  const bool want = on.get<bool>();
  auto svc = st->service();
  auto rights_job = [st, account] { return rights_of(*st, account); };
  json rights = co_await tasks::on_worker(st->pool(), rights_job);
  auto arm_job = [svc, account, sid, want, rights] { return svc->arm(account, sid, want, rights, _builder_vctx()); };
  builder_service::ArmResult r = co_await tasks::on_worker(st->pool(), arm_job);
  // not_found becomes 404 and other refusals 409, with "invalid" when the problems carry no code.
  // The armed field reports the state after the refused call, so the page can set its switch back.
  if (!r.ok) {
    const std::string code = builder_service::refusal_code(r.problems);
    const json extra = {{"armed", r.armed}, {"problems", r.problems}};
    if (code == "not_found") throw _BuilderRefusal(404, "not_found", _builder_first_error(r.problems), extra);
    throw _BuilderRefusal(409, code.empty() ? "invalid" : code, _builder_first_error(r.problems), extra);
  }
  co_return _builder_json(json{{"ok", true}, {"armed", r.armed}, {"problems", r.problems}});
}

// ---- preview and paper -------------------------------------------------------------

Task<Response> post_evaluate(StatePtr st, Request& req) {
  const std::string account = gate(*st, req);
  static constexpr std::array<std::string_view, 1> FIELDS = {"strategy"};
  const json& body = _builder_fields(req.json_body, FIELDS);
  const json strategy = field(body, "strategy");
  if (!strategy.is_object()) throw bad_request("strategy must be an object");
  auto svc = st->service();
  auto rights_job = [st, account] { return rights_of(*st, account); };
  json rights = co_await tasks::on_worker(st->pool(), rights_job);
  // Without a ctx_factory hook the preview gets a null factory.
  builder_service::CtxFactory factory = st->deps.ctx_factory ? st->deps.ctx_factory(rights, "preview") : nullptr;
  // preview returns a task that is awaited right here, unlike the service calls that go through
  // on_worker. The task is moved into the await because it is a named variable.
  auto previewing = svc->preview(account, strategy, rights, std::move(factory), _builder_vctx());
  json answer = co_await std::move(previewing);
  // The feed code of the posted strategy's market, after the preview.
  const std::string root = pyfmt::upper_ascii(pyfmt::strip(
      field(strategy, "root").is_string() ? strategy["root"].get<std::string>() : std::string()));
  // Stays "none" when the root is not a known instrument or no feed_code hook is set. The root was
  // stripped and upper-cased above, so " abc " is looked up as "ABC".
  std::string feed = "none";
  if (config::find_instrument(root) && st->deps.feed_code) feed = st->deps.feed_code(root, st->now());
  if (field(answer, "ok") != json(true)) {
    std::string code = field(answer, "code").is_string() ? answer["code"].get<std::string>() : std::string();
    std::string error = field(answer, "error").is_string() ? answer["error"].get<std::string>() : std::string();
    // A failed preview without a code or an error text still gets both, because the refusal is
    // built from them.
    if (code.empty()) code = "data";
    if (error.empty()) error = "the market data could not be read";
    // Passes on whatever else the preview reported. ok, code and error are left out because
    // _builder_fail writes extra over its own fields: a copied empty error would replace the
    // default text chosen above.
    json extra = json::object();
    for (auto it = answer.begin(); it != answer.end(); ++it)
      if (it.key() != "ok" && it.key() != "code" && it.key() != "error") extra[it.key()] = it.value();
    extra["feed"] = feed;
    throw _BuilderRefusal(503, code, error, extra);
  }
  answer["feed"] = feed;
  co_return _builder_json(answer);
}

Task<Response> post_paper(StatePtr st, Request& req) {
  const std::string account = gate(*st, req);
  static constexpr std::array<std::string_view, 4> FIELDS = {"sid", "book", "account", "reset"};
  const json& body = _builder_fields(req.json_body, FIELDS);
  // A missing or null book is accepted. The length is counted in code points after stripping, so
  // an umlaut counts once and outer spaces do not count.
  const json& book = field(body, "book");
  if (!book.is_null() &&
      (!book.is_string() || pyfmt::cp_len(pyfmt::strip(book.get<std::string>())) > BOOK_NAME_MAX))
    throw bad_request("book must be a name of at most 24 characters");
  // Stays empty when account is missing or null; the service gets that as an empty optional and
  // not as 0.
  std::optional<double> usd;
  if (body.contains("account") && !body["account"].is_null()) {
    const json& a = body["account"];
    const bool number = a.is_number() && !a.is_boolean();
    // The value is read just when it is a number, since get<double> on a text would throw a type
    // error instead of giving the message below.
    const double v = number ? a.get<double>() : 0.0;
    if (!number || !std::isfinite(v) || v <= 0 || v > PAPER_ACCOUNT_MAX)
      throw bad_request("account must be a positive number or null");
    usd = v;
  }
  // reset is a known field, so a null or false passes. Another value is refused here, before
  // anything is stored.
  const json& reset = field(body, "reset");
  if (!reset.is_null() && reset != json(false)) throw bad_request("resetting a paper book is not available");
  const json& sid_v = field(body, "sid");
  // A sid that is missing or not text goes to the service as an empty string; it does not pass
  // through _builder_sid as the path ids do.
  const std::string sid = sid_v.is_string() ? sid_v.get<std::string>() : std::string();
  auto svc = st->service();
  const json name = book.is_string() ? book : json("");
  auto job = [svc, account, sid, name, usd] { return svc->set_paper_account(account, sid, name, usd); };
  std::optional<json> summary = co_await tasks::on_worker(st->pool(), job);
  // The not-found answer also carries acct, the same field a successful answer has.
  if (!summary) throw not_found(builder_service::NOT_FOUND_TEXT, json{{"acct", svc->acct(account)}});
  co_return _builder_json(json{{"ok", true}, {"book", *summary}, {"acct", svc->acct(account)}});
}

// ---- alerts -------------------------------------------------------

Task<Response> get_alerts(StatePtr st, Request& req) {
  const std::string account = gate(*st, req, BUILDER_ALERT_PARAMS);
  // Five spellings are accepted. "1" and "true" select the stored history, the empty text, "0" and
  // "false" the poll for new events.
  const std::string history = query_text(req, "history");
  if (history != "" && history != "0" && history != "1" && history != "true" && history != "false")
    throw bad_request("history must be 0 or 1");
  // Bounds the values in code points before they are passed on to the service.
  for (const char* name : {"after", "epoch", "acct", "limit"})
    if (pyfmt::cp_len(query_text(req, name)) > QUERY_VALUE_MAX) throw bad_request(std::string(name) + " is too long");
  const std::string limit_text = query_text(req, "limit");
  const json limit = limit_text.empty() ? json(nullptr) : json(limit_text);
  auto svc = st->service();
  if (history == "1" || history == "true") {
    const int64_t n = builder_service::_int(limit, 100);
    auto job = [svc, account, n] { return svc->history(account, n); };
    std::vector<json> events = co_await tasks::on_worker(st->pool(), job);
    // Called for head.seq alone: the history answer gives the page the sequence number and the
    // epoch it needs to go on polling. The poll result itself is not sent.
    const builder_service::PollAnswer head = svc->events_after(account, nullptr, nullptr, nullptr);
    json list = json::array();
    for (auto& e : events) list.push_back(std::move(e));
    co_return _builder_json(json{{"ok", true},
                                 {"epoch", svc->epoch()},
                                 {"seq", head.seq},
                                 {"acct", svc->acct(account)},
                                 {"events", list},
                                 {"more", false}});
  }
  const builder_service::PollAnswer poll =
      svc->events_after(account, query_or_null(req, "after"), query_or_null(req, "epoch"), query_or_null(req, "acct"),
                        limit.is_null() ? json(builder_service::POLL_LIMIT_DEFAULT) : limit);
  // The poll's fields are laid beside ok at the top level, not nested under a name of their own.
  json out = {{"ok", true}};
  const json body = poll.to_json();
  for (auto it = body.begin(); it != body.end(); ++it) out[it.key()] = it.value();
  co_return _builder_json(out);
}

// ---- shared signals and chart levels -----------------------------------------------

Task<Response> get_signals(StatePtr st, Request& req) {
  const std::string account = gate(*st, req, BUILDER_SIGNAL_PARAMS);
  once(req, "root");
  once(req, "since");
  const std::string root = signal_root(req);
  const std::string since_text = query_text(req, "since");
  // Must come before the conversion below, which would throw its own exception on letters.
  if (!since_text.empty() && !SIGNAL_SINCE_RE(since_text)) throw bad_request("since must be a time in ms");
  std::optional<int64_t> since;
  // Cannot overflow: the matcher allows at most 16 digits, and 9999999999999999 is far below the
  // int64 limit of about 9.2e18. An absent since stays an empty optional.
  if (!since_text.empty()) since = std::stoll(since_text);
  auto svc = st->service();
  // One worker hop for both: the first read of a market reads the file, the armed
  // ids may load the account state.
  auto job = [svc, account, root, since] {
    return std::make_pair(svc->signals_text(account, root, since), svc->armed_ids(account));
  };
  auto got = co_await tasks::on_worker(st->pool(), job);
  json on = json::array();
  for (auto& id : got.second) on.push_back(std::move(id));
  Response r = _builder_json(json{{"ok", true}, {"root", root}, {"acct", svc->acct(account)}, {"on", on}});
  // If the encoding failed, the 500 answer goes out unchanged. The check for '}' also protects the
  // splice below, which cuts off the last character.
  if (r.status != 200 || r.body.empty() || r.body.back() != '}') co_return r;
  // The signals come as finished text (each encoded once when it was indexed).
  r.body.pop_back();
  // The closing brace is off, so {"ok":true,"on":[]} grows to {"ok":true,"on":[],"signals":[]}.
  // got.first must therefore be one complete JSON value. The leading comma is right because the
  // head has fields before it.
  r.body += ",\"signals\":";
  r.body += got.first;
  r.body += '}';
  co_return r;
}

Task<Response> get_levels(StatePtr st, Request& req) {
  const std::string account = gate(*st, req, BUILDER_LEVELS_PARAMS);
  once(req, "root");
  const std::string root = signal_root(req);
  auto svc = st->service();
  // The chart windows ask every few seconds: the rows come as finished text.
  auto text_job = [svc, account, root] { return svc->levels_text(account, root); };
  std::optional<std::string> text = co_await tasks::on_worker(st->pool(), text_job);
  // Used by both paths below, so the text answer and the tree answer share the same head and the
  // same asOf time.
  json head = {{"ok", true}, {"root", root}, {"acct", svc->acct(account)}, {"asOf", st->now()}};
  if (text) {
    Response r = _builder_json(head);
    // A size above 2 rules out "{}", after which the comma would make broken JSON. The text is
    // spliced in as bare members, so it must bring its own keys and no outer braces. If the check
    // fails, the code falls through to the tree path.
    if (r.status == 200 && r.body.size() > 2 && r.body.back() == '}') {
      r.body.pop_back();
      r.body += ',';
      r.body += *text;
      r.body += '}';
      co_return r;
    }
  }
  // A value that needs the answer's fallbacks (a text that is not UTF-8, a number
  // that is not finite): the whole answer goes through the tree and its encoder.
  auto tree_job = [svc, account, root] { return svc->levels(account, root); };
  json levels = co_await tasks::on_worker(st->pool(), tree_job);
  // Both parts are moved, since levels is not used again after this.
  head["levels"] = std::move(levels["levels"]);
  head["lines"] = std::move(levels["lines"]);
  co_return _builder_json(head);
}

}  // namespace

// ---------------------------------------------------------------------------
// Matchers and the frame

bool BUILDER_JOB_RE(std::string_view s) {
  // The whole text must match, with both length limits included: 8 and 32 characters pass, 7 and
  // 33 do not.
  return s.size() >= 8 && s.size() <= 32 && std::all_of(s.begin(), s.end(), lower_hex);
}

// The prefix is optional and not counted in the length: "ex-trend" is tested as "trend". "ex-"
// leaves nothing and fails, and "ex-ex-a" fails because the second prefix keeps its hyphen.
bool BUILDER_EXAMPLE_RE(std::string_view s) {
  if (s.starts_with("ex-")) s.remove_prefix(3);
  return !s.empty() && s.size() <= 16 && std::all_of(s.begin(), s.end(), lower_letter);
}

// The first character must be a letter or digit, so "a-1" passes and "-a" does not. The empty text
// is refused first, which makes s[0] and begin() + 1 valid.
bool BUILDER_LIBRARY_RE(std::string_view s) {
  if (s.empty() || s.size() > 24) return false;
  if (!lower_letter(s[0]) && !(s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return lower_letter(c) || (c >= '0' && c <= '9') || c == '-'; });
}

// Takes letters and digits alone, up to 12, so a root with a dot, slash or space fails.
bool SIGNAL_ROOT_RE(std::string_view s) {
  return !s.empty() && s.size() <= 12 && std::all_of(s.begin(), s.end(), ascii_alnum);
}

// A sign, a space or a decimal point fails, and so does the empty text; the caller tests for an
// absent value first.
bool SIGNAL_SINCE_RE(std::string_view s) {
  return !s.empty() && s.size() <= 16 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Maps a run's refusal code to the HTTP status. An unknown code is answered as 409, so a new code
// needs a line here if it should mean something else.
int builder_run_status(std::string_view code) {
  if (code == "login") return 401;
  if (code == "not_found") return 404;
  if (code == "locked" || code == "seat") return 403;
  if (code == "invalid") return 400;
  return 409;  // busy, simulated and every other code
}

// The base class is initialised before the members, so runtime_error copies the text before
// error_in is moved away. With a move in the base call, error would be left without its text.
_BuilderRefusal::_BuilderRefusal(int status_in, std::string code_in, std::string error_in, json extra_in)
    : std::runtime_error(error_in),
      status(status_in),
      code(std::move(code_in)),
      error(std::move(error_in)),
      extra(std::move(extra_in)) {}

Response _BuilderRefusal::response() const { return _builder_fail(status, code, error, extra); }

// extra is merged last, so a key named ok, code or error in it replaces the value set here.
// Callers that pass on foreign fields have to filter those names, as post_evaluate does.
Response _builder_fail(int status, std::string_view code, std::string_view error, const json& extra) {
  json body = {{"ok", false}, {"code", std::string(code)}, {"error", std::string(error)}};
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return _builder_json(body, status);
}

// Encodes in up to two attempts: first as plain UTF-8, then, if the text is not valid UTF-8, with
// escapes. If that fails too, or the first attempt fails for another reason, the caller's status
// is dropped and a 500 with the code "internal" goes out. The answers are marked no-store in each
// case.
Response _builder_json(const json& payload, int status) {
  auto encoded = [&](const json_out::Style& style) {
    Response r;
    r.status = status;
    r.body = json_out::dump(payload, style);
    r.content_type = "application/json";
    r.headers.set("Cache-Control", "no-store");
    return r;
  };
  auto failed = [](const std::exception& e) {
    // The full reason goes to the log; the answer itself carries just the kind of failure.
    log::get("qzv.builder")->error("builder answer not encodable: {}", e.what());
    Response r;
    r.status = 500;
    r.body = json_out::compact(json{{"ok", false},
                                    {"code", "internal"},
                                    {"error", "the answer could not be encoded (" + builder::failure_kind(e) + ")"}});
    r.content_type = "application/json";
    r.headers.set("Cache-Control", "no-store");
    return r;
  };
  json_out::Style plain;
  plain.allow_nan = false;
  // Makes the encoder raise Utf8Error on bad text, which is what leads to the second attempt.
  plain.strict_utf8 = true;
  try {
    return encoded(plain);
  } catch (const json_out::Utf8Error&) {
    // A lone surrogate of an old stored row: the same JSON with non-ASCII escaped.
    json_out::Style ascii;
    ascii.allow_nan = false;
    ascii.ensure_ascii = true;
    ascii.escape_surrogates = true;
    // Needs a try of its own: an exception thrown inside a catch block is not caught by the catch
    // blocks beside it.
    try {
      return encoded(ascii);
    } catch (const std::exception& e) {
      return failed(e);
    }
  } catch (const std::exception& e) {
    return failed(e);
  }
}

// Returns the same object it was given, not a copy, so the result is valid just as long as the
// request body. The unknown names go through a sorted set, so with "zeta" and "alpha" the message
// names "alpha" whatever their order was. A long name is cut before it is shown.
const json& _builder_fields(const json& body, Names allowed) {
  if (!body.is_object()) throw bad_request("the body must be a JSON object");
  std::set<std::string> unknown;
  for (auto it = body.begin(); it != body.end(); ++it)
    if (!allowed_name(allowed, it.key())) unknown.insert(it.key());
  if (!unknown.empty()) throw bad_request("unknown field '" + pyfmt::cp_prefix(*unknown.begin(), FIELD_NAME_SHOWN) + "'");
  return body;
}

// Returns an owned copy, which the handlers can hand to worker jobs.
std::string _builder_sid(std::string_view id) {
  if (!builder::SID_RE(id)) throw bad_request("strategy id must look like s_0123456789");
  return std::string(id);
}

// Skips warnings and entries without a text message. The general sentence is the fallback when the
// list has no usable error or is not an array.
std::string _builder_first_error(const json& problems) {
  if (problems.is_array())
    for (const auto& p : problems)
      if (field(p, "level") == "error" && field(p, "message").is_string()) return p["message"].get<std::string>();
  return "the strategy has problems - see the list";
}

json _builder_roots() {
  json out = json::array();
  for (const auto& i : config::INSTRUMENTS())
    out.push_back(json{{"root", i.root},
                       {"label", i.label},
                       {"group", i.group},
                       {"tick", i.tick_size},
                       {"decimals", i.price_decimals}});
  return out;
}

// Built anew at each call, so nothing is shared between worker jobs. The lambda captures nothing
// and can outlive this function.
builder_service::VCtx _builder_vctx() {
  builder_service::VCtx v;
  std::vector<std::string> roots;
  for (const auto& i : config::INSTRUMENTS()) roots.push_back(i.root);
  v.known_roots = std::move(roots);
  v.canonical_tf = [](std::string_view tf) { return config::canonical_timeframe(tf); };
  return v;
}

// A probe that throws counts as no provider found. The result still has an entry for each name in
// BUILDER_PROVIDER_ORDER, set to true just where the probe reported available as JSON true.
json _builder_providers(const std::function<json()>& probe) {
  json found;
  try {
    found = probe ? probe() : ai_bridge::available_providers();
  } catch (const std::exception&) {
    found = json::object();
  }
  json out = json::object();
  for (auto name : BUILDER_PROVIDER_ORDER) {
    const std::string n(name);
    const json& entry = field(found, n.c_str());
    out[n] = field(entry, "available") == json(true);
  }
  return out;
}

// Walks the order list and not the object, so the preference is that of BUILDER_PROVIDER_ORDER. If
// the first name is false and the second true, the second is returned; with none available the
// result is null.
json _builder_first_provider(const json& providers) {
  for (auto name : BUILDER_PROVIDER_ORDER)
    if (field(providers, std::string(name).c_str()) == json(true)) return std::string(name);
  return nullptr;
}

json _builder_station_fields(const BuilderRouteDeps& deps, const std::string& account) {
  const auto seated_name = deps.current_account ? deps.current_account() : std::nullopt;
  // An empty account name is never seated, even if current_account returned an empty name too.
  const bool seated = !account.empty() && seated_name && *seated_name == account;
  // Without a phone hook the three fields below come out false instead of missing.
  json phone = deps.phone_fields ? deps.phone_fields(account) : json::object();
  json fields = {{"running", field(phone, "running") == json(true)},
                 {"paired", field(phone, "paired") == json(true)},
                 {"seat", field(phone, "seat") == json(true)}};
  bool calendar = false;
  try {
    // The calendar hook is asked just for the seated account, as && stops at the first false. An
    // exception from it is treated as not allowed.
    calendar = seated && deps.calendar_allowed && deps.calendar_allowed();
  } catch (const std::exception&) {
    calendar = false;
  }
  return json{{"seated", seated}, {"phone", fields}, {"feeds", {{"calendar", calendar}}}};
}

// ---------------------------------------------------------------------------
// Registration

void register_builder_routes(http::Router& router, BuilderRouteDeps deps) {
  // Must run before deps is moved. The hooks left out of this list, such as library, row_states,
  // ctx_factory and feed_code, may be empty and are tested where they are used.
  if (!deps.service || !deps.pool || !deps.settings || !deps.own_page || !deps.session_user ||
      !deps.current_account || !deps.login_required)
    throw std::invalid_argument(
        "register_builder_routes: service, pool, settings, own_page, session_user, current_account and login_required "
        "are required");
  auto state = std::make_shared<State>();
  state->deps = std::move(deps);
  StatePtr st = state;
  // Read from st because deps was moved from above.
  const auto own_page = st->deps.own_page;
  internal::register_builder_ai_routes(router, st);
  internal::register_builder_sync_routes(router, st);

  // Binds a handler to the shared state, so the state lives as long as the registered routes. The
  // second argument is the failure text: the handlers that change stored data pass their own, the
  // others keep the read text.
  auto route = [st](Body body, const char* failed = STORE_READ_FAILED) { return framed_route(st, body, failed); };

  router.get("/api/builder/examples/{example_id}", route(get_example)).check_first(own_page);
  router.get("/api/builder/library", route(get_library)).check_first(own_page);
  router.get("/api/builder/library/{lid}", route(get_library_entry)).check_first(own_page);
  router.get("/api/builder/strategies", route(get_strategies)).check_first(own_page);
  // The four POST routes in this list take a JSON body and add json_any; their handlers check its
  // shape and fields themselves.
  router.post("/api/builder/strategies", route(post_strategy, "the strategy could not be saved")).check_first(own_page).json_any();
  router.get("/api/builder/strategies/{sid}", route(get_strategy)).check_first(own_page);
  router.del("/api/builder/strategies/{sid}", route(delete_strategy, "the strategy could not be deleted")).check_first(own_page);
  router.post("/api/builder/strategies/{sid}/arm", route(post_arm, "the strategy's alerts could not be switched")).check_first(own_page).json_any();
  router.post("/api/builder/evaluate", route(post_evaluate)).check_first(own_page).json_any();
  router.post("/api/builder/paper", route(post_paper, "the paper account could not be saved")).check_first(own_page).json_any();
  router.get("/api/builder/alerts", route(get_alerts)).check_first(own_page);
  router.get("/api/builder/signals", route(get_signals)).check_first(own_page);
  router.get("/api/builder/levels", route(get_levels)).check_first(own_page);
  register_builder_claude_routes(router, st);
}

}  // namespace qzv::routes_builder
