// The port table and the per-market sharing of port calls.
#include "builder/service/builder_service_ports.hpp"

#include <algorithm>
#include <exception>

#include "builder/engine/builder.hpp"
#include "builder/ports/builder_ports.hpp"
#include "builder/ports/builder_ports2.hpp"
#include "builder/ports/builder_ports3.hpp"
#include "builder/ports/builder_ports4.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_service {

using qzv::json;

// Joins a fixed list of port keys to functions that modules register at run time, then wraps those
// functions so that equal calls share one result. PORT_FUNCS names a module and a function for
// each key, _load_port_modules runs the registrations, and default_ports matches the two.
// _shared_ports puts a wrapper round each function: it turns the call into a text key through
// _call_key and looks that up in a PortMemo. Keys can contain object addresses, so they hold good
// only while the memo entry keeps the call's arguments alive.
const std::vector<PortRow>& PORT_FUNCS() {
  static const std::vector<PortRow> rows = {
      {"playbook", "builder_ports", "playbook_signals"}, {"swing", "builder_ports2", "swing_legs"},
      {"fast", "builder_ports2", "fast_marks"},          {"signals", "builder_ports2", "signal_events"},
      {"pulse", "builder_ports2", "pulse_value"},        {"zzx", "builder_ports3", "zz_port"},
      {"bookx", "builder_ports4", "book_port"},
  };
  return rows;
}

// Nothing is registered here: each entry carries a loader that runs later. The names inside the
// exports must match the function column of PORT_FUNCS, or default_ports logs the key as missing.
std::vector<PortModule> port_modules() {
  return {
      {"builder_ports", [] { return PortExports{{"playbook_signals", builder_ports::playbook_port}}; }},
      {"builder_ports2",
       [] {
         return PortExports{{"swing_legs", builder_ports2::swing_port},
                            {"fast_marks", builder_ports2::fast_port},
                            {"signal_events", builder_ports2::signals_port},
                            {"pulse_value", builder_ports2::pulse_port}};
       }},
      {"builder_ports3", [] { return PortExports{{"zz_port", builder_ports3::zz_port}}; }},
      {"builder_ports4", [] { return PortExports{{"book_port", builder_ports4::book_port}}; }},
  };
}

std::vector<LoadedModule> _load_port_modules(const std::vector<PortModule>& modules) {
  std::vector<LoadedModule> out;
  for (const auto& m : modules) {
    // The entry starts without exports and is kept even when loading throws, so a failed module
    // stays in the list by name.
    LoadedModule lm{m.name, std::nullopt};
    try {
      lm.exports = m.load();
    } catch (...) {
      std::string why = "unknown failure";
      try {
        // Rethrows the exception in flight to learn its type. One that does not derive from
        // std::exception leaves the text at "unknown failure".
        throw;
      } catch (const std::exception& e) {
        why = builder::failure_kind(e) + ": " + e.what();
      } catch (...) {
      }
      log::get("qzv.builder")
          ->error("builder ports module {} failed to import - its nodes will report port_missing\n{}", m.name, why);
    }
    out.push_back(std::move(lm));
  }
  return out;
}

// The search does not stop at the first match, so with two modules of one name the later usable
// function wins. An empty function counts as missing. The function is copied into the table, which
// therefore does not depend on the modules afterwards.
Ports default_ports(const std::vector<PortRow>& rows, const std::vector<LoadedModule>& modules) {
  Ports table;
  for (const auto& row : rows) {
    const PortFn* fn = nullptr;
    for (const auto& m : modules)
      if (m.name == row.module && m.exports) {
        auto it = m.exports->find(row.function);
        if (it != m.exports->end() && it->second) fn = &it->second;
      }
    if (fn) {
      table[row.key] = *fn;
      continue;
    }
    log::get("qzv.builder")
        ->error("builder port {} ({}) is missing - its nodes will report port_missing", pyfmt::quote(row.key),
                row.function);
  }
  return table;
}

Ports default_ports() {
  // Loading happens once, on the first call, and a failed module stays failed for the life of the
  // process. The join below runs on each call, so a missing port is logged each time.
  static const std::vector<LoadedModule> kept = _load_port_modules(port_modules());
  return default_ports(PORT_FUNCS(), kept);
}

// ---------------------------------------------------------------------------
// Fingerprints. Scalars by type and value; short lists and small maps entry by
// entry; longer ones by the identity of what they hold. Identities are only taken
// of objects the memo keeps alive (shared payloads), never of values the call holds
// itself, whose addresses die with the caller's call.

namespace {

// The limits are inclusive: a list of 16 is written entry by entry, one of 17 by identity. They
// also cap the positional and named arguments in _call_key.
constexpr size_t FP_SMALL = 16, FP_MAP = 32;
constexpr int FP_DEPTH = 4;

void put_id(std::string& out, const void* p) {
  out += '@';
  out += std::to_string(reinterpret_cast<uintptr_t>(p));
}

bool fp_json(const json& v, int depth, bool stable, std::string& out);

// Passing FP_DEPTH stops a list or map under "ts" from being expanded. An element without "ts"
// gives the same text as a null one.
bool fp_ts(const json& elem, bool stable, std::string& out) {
  if (elem.is_object()) {
    auto it = elem.find("ts");
    if (it != elem.end()) return fp_json(*it, FP_DEPTH, stable, out);
  }
  out += "N;";
  return true;
}

// On false, out may already hold part of a fingerprint and must be thrown away. The stable flag
// says whether v sits in a shared payload, which is what makes its address usable.
bool fp_json(const json& v, int depth, bool stable, std::string& out) {
  switch (v.type()) {
    case json::value_t::null:
      out += "N;";
      return true;
    case json::value_t::boolean:
      out += v.get<bool>() ? "b1;" : "b0;";
      return true;
    case json::value_t::number_integer:
      out += 'i' + std::to_string(v.get<int64_t>()) + ';';
      return true;
    case json::value_t::number_unsigned:
      // Shares the tag 'i' with signed integers, so 5 gives "i5;" either way, while true gives
      // "b1;" and floats start with 'f'.
      out += 'i' + std::to_string(v.get<uint64_t>()) + ';';
      return true;
    case json::value_t::number_float:
      out += 'f';
      pyfmt::append_float_repr(out, v.get<double>());
      out += ';';
      return true;
    case json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      // The length in front keeps text from passing for structure: the string "a;" becomes
      // "s2:a;;".
      out += 's' + std::to_string(s.size()) + ':' + s + ';';
      return true;
    }
    case json::value_t::array: {
      if (v.size() <= FP_SMALL && depth < FP_DEPTH) {
        out += '[';
        for (const auto& e : v)
          if (!fp_json(e, depth + 1, stable, out)) return false;
        out += ']';
        return true;
      }
      // From here a list is known by its size, the addresses of its first and last elements and
      // their "ts". Starting at depth 0, {"a":{"b":{"c":{"d":[1]}}}} reaches [1] at depth 4, so
      // even that short list is written as "R1@...".
      if (!stable) return false;
      out += "R" + std::to_string(v.size());
      if (!v.empty()) {
        put_id(out, &v.front());
        put_id(out, &v.back());
        if (!fp_ts(v.front(), stable, out) || !fp_ts(v.back(), stable, out)) return false;
      }
      out += ';';
      return true;
    }
    case json::value_t::object: {
      if (v.size() <= FP_MAP && depth < FP_DEPTH) {
        std::vector<std::pair<const std::string*, const json*>> items;
        for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
        // Sorting by key gives maps with equal entries the same text, whatever order they iterate
        // in.
        std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        out += '{';
        for (const auto& [k, val] : items) {
          out += 'k' + std::to_string(k->size()) + ':' + *k + '=';
          if (!fp_json(*val, depth + 1, stable, out)) return false;
        }
        out += '}';
        return true;
      }
      if (!stable) return false;
      out += 'O';
      put_id(out, &v);
      out += ',' + std::to_string(v.size()) + ';';
      return true;
    }
    default:
      return false;  // binary and discarded values have no fingerprint
  }
}

void fp_opt(std::string& out, const std::optional<double>& x) {
  if (!x) {
    out += "N;";
    return;
  }
  out += 'f';
  pyfmt::append_float_repr(out, *x);
  out += ';';
}

// Values are written without names, so their fixed order is what identifies them. A BarRow field
// left out here would not tell two rows apart, and their calls would share a result.
void fp_row(const builder::BarRow& r, std::string& out) {
  auto f = [&](double x) { fp_opt(out, x); };
  out += "{row:i" + std::to_string(r.ts) + ";i" + std::to_string(r.ets) + ';';
  f(r.o), f(r.h), f(r.l), f(r.c), f(r.v);
  fp_opt(out, r.bv), fp_opt(out, r.sv), fp_opt(out, r.d), fp_opt(out, r.cd), fp_opt(out, r.maxd),
      fp_opt(out, r.mind);
  f(r.nt);
  fp_opt(out, r.bnt), fp_opt(out, r.snt);
  out += 'i' + std::to_string(r.ntk) + ';';
  fp_opt(out, r.dh), fp_opt(out, r.dl), fp_opt(out, r.vwap), fp_opt(out, r.vwsd), fp_opt(out, r.vwap2),
      fp_opt(out, r.vwsd2);
  out += 'i' + std::to_string(r.flow) + ";i" + std::to_string(r.ss) + ";}";
}

bool fp_rows(const std::vector<builder::RowPtr>& rows, int depth, std::string& out) {
  if (rows.size() <= FP_SMALL && depth < FP_DEPTH) {
    out += '[';
    for (const auto& r : rows) {
      if (!r)
        out += "N;";
      else if (depth + 1 < FP_DEPTH)
        fp_row(*r, out);
      else {
        out += 'O';
        put_id(out, r.get());
        // Stands where fp_json writes an object's size; 25 is the number of fields fp_row writes.
        out += ",25;";
      }
    }
    out += ']';
    return true;
  }
  // Rows between the ends are not looked at: two lists of 17 with the same first and last row
  // objects match even if the ninth differs.
  out += "R" + std::to_string(rows.size());
  if (!rows.empty()) {
    put_id(out, rows.front().get());
    put_id(out, rows.back().get());
    for (const auto* r : {rows.front().get(), rows.back().get()})
      out += r ? 'i' + std::to_string(r->ts) + ';' : std::string("N;");
  }
  out += ';';
  return true;
}

bool fp_arg(const PortArg& a, int depth, std::string& out) {
  const auto& raw = a.raw();
  // JSON held by the argument itself is not stable, so a large value here yields no fingerprint.
  // The same value behind a JsonPtr does, by address.
  if (const json* j = std::get_if<json>(&raw)) return fp_json(*j, depth, false, out);
  if (const auto* p = std::get_if<builder::JsonPtr>(&raw)) {
    if (!*p) {
      out += "N;";
      return true;
    }
    return fp_json(**p, depth, true, out);
  }
  if (const auto* p = std::get_if<builder::RowsPtr>(&raw)) {
    if (!*p) {
      out += "N;";
      return true;
    }
    return fp_rows(**p, depth, out);
  }
  const builder::Payload* pl = a.payload();
  if (!pl) {
    out += "N;";
    return true;
  }
  // A payload is told apart by its serial, not by address or content.
  out += 'P' + std::to_string(pl->serial) + ';';
  return true;
}

}  // namespace

std::optional<std::string> _fingerprint(const PortArg& value, int depth) {
  std::string out;
  if (!fp_arg(value, depth, out)) return std::nullopt;
  return out;
}

// Arguments start at depth 1, one level less than _fingerprint allows by default. Port "p" without
// an op and with x=1 gives "s1:p;N;[]{k1:x=i1;}".
std::optional<std::string> _call_key(const std::string& port, const PortCall& call) {
  std::string out = "s" + std::to_string(port.size()) + ':' + port + ';';
  out += call.op ? "s" + std::to_string(call.op->size()) + ':' + *call.op + ';' : std::string("N;");
  if (call.args.size() > FP_SMALL || call.kw.size() > FP_MAP) return std::nullopt;  // a fresh tuple or map
  out += '[';
  for (const auto& a : call.args)
    if (!fp_arg(a, 1, out)) return std::nullopt;
  out += "]{";
  std::vector<const std::pair<std::string, PortArg>*> kw;
  for (const auto& p : call.kw) kw.push_back(&p);
  std::sort(kw.begin(), kw.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* p : kw) {
    out += 'k' + std::to_string(p->first.size()) + ':' + p->first + '=';
    if (!fp_arg(p->second, 1, out)) return std::nullopt;
  }
  out += '}';
  return out;
}

// Each wrapper holds its own copy of the function and a share of the memo, which lives as long as
// any of them. The memo has no lock, so wrappers over one memo must not run at the same time.
Ports _shared_ports(const Ports& table, std::shared_ptr<PortMemo> memo) {
  Ports out;
  for (const auto& [key, fn] : table) {
    if (!fn) continue;
    out[key] = [key = key, fn = fn, memo](const PortCall& call) -> PortArg {
      std::optional<std::string> k;
      try {
        k = _call_key(key, call);
      } catch (...) {
        // A failure while building the key only costs the sharing: the port still runs.
        k.reset();
      }
      if (!k) return fn(call);
      auto it = memo->calls.find(*k);
      if (it != memo->calls.end()) return it->second.result;
      PortArg r = fn(call);  // a failure passes to the caller and is not remembered
      // Storing the call keeps the shared arguments alive. Without it a freed address could be
      // reused by another object, and its key would match this entry.
      memo->calls.emplace(std::move(*k), PortMemo::Entry{r, call});
      return r;
    };
  }
  return out;
}

}  // namespace qzv::builder_service
