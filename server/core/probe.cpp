#include "core/probe.hpp"

#include <algorithm>
#include <cxxabi.h>
#include <filesystem>
#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <typeinfo>
#include <zip.h>

#include "platform/pyfmt.hpp"
#include "platform/tls_trust.hpp"

namespace qzv::probe {

std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

const std::vector<std::string> REQUIRED_BUILDER_PORTS = {"playbook", "swing", "fast", "signals",
                                                         "pulse",    "zzx",   "bookx"};

namespace {

std::string kind_of(const std::exception& e) {
  if (auto* pf = dynamic_cast<const ProbeFailure*>(&e)) return pf->kind;
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(typeid(e).name());
}

constexpr const char* FAIL = "IMPORT-PROBE FEHLT: ";

// Writes a small archive holding one array member into memory and reads it back
// through the archive library that the model and array readers use.
void bring_up_array_archive() {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!src) throw ProbeFailure("ArchiveError", zip_error_strerror(&err));
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!za) {
    zip_source_free(src);
    throw ProbeFailure("ArchiveError", zip_error_strerror(&err));
  }
  static const char member[] = "\x93NUMPY\x01\x00probe";
  zip_source_t* data = zip_source_buffer(za, member, sizeof member - 1, 0);
  if (!data || zip_file_add(za, "a.npy", data, ZIP_FL_OVERWRITE) < 0) {
    std::string text = zip_strerror(za);
    if (data) zip_source_free(data);
    zip_discard(za);
    zip_source_free(src);
    throw ProbeFailure("ArchiveError", text);
  }
  if (zip_close(za) < 0) {
    std::string text = zip_strerror(za);
    zip_discard(za);
    zip_source_free(src);
    throw ProbeFailure("ArchiveError", text);
  }
  zip_t* back = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!back) {
    zip_source_free(src);
    throw ProbeFailure("ArchiveError", zip_error_strerror(&err));
  }
  zip_file_t* f = zip_fopen(back, "a.npy", 0);
  char buf[32] = {};
  zip_int64_t n = f ? zip_fread(f, buf, sizeof buf) : -1;
  if (f) zip_fclose(f);
  zip_discard(back);
  if (n != static_cast<zip_int64_t>(sizeof member - 1) ||
      std::string(buf, static_cast<size_t>(n)) != std::string(member, sizeof member - 1))
    throw ProbeFailure("ArchiveError", "the archive member did not read back");
}

// The secure websocket client needs a TLS client context with the system's
// trusted certificates.
void bring_up_tls_client() {
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) throw ProbeFailure("SSLError", "cannot create a TLS client context");
  switch (tls_trust::add_system_roots(ctx.get())) {
    case tls_trust::Anchors::some:
      return;
    case tls_trust::Anchors::unreadable:
      throw ProbeFailure("SSLError", "the trusted certificates cannot be loaded");
    case tls_trust::Anchors::none:
      throw ProbeFailure("SSLError", "no trusted certificates are installed");
  }
}

}  // namespace

std::vector<Component> library_components() {
  return {{"numeric array archives", bring_up_array_archive},
          {"synchronous websocket client", bring_up_tls_client}};
}

const std::vector<std::string> COMPONENT_ORDER = {
    "numeric array archives", "synchronous websocket client", "fcast_features", "fcast_model", "fcast_engine",
    "recorder", "builder_ports", "builder_ports2", "builder_claude", "builder_spec", "builder_zz",
    "builder_book", "builder_flow", "builder_ports3", "builder_ports4"};

size_t component_rank(const std::string& name) {
  auto it = std::find(COMPONENT_ORDER.begin(), COMPONENT_ORDER.end(), name);
  return static_cast<size_t>(it - COMPONENT_ORDER.begin());
}

void add_component(Hooks& h, Component c) {
  const size_t rank = component_rank(c.name);
  auto at = std::find_if(h.components.begin(), h.components.end(),
                         [rank](const Component& x) { return component_rank(x.name) > rank; });
  h.components.insert(at, std::move(c));
}

Hooks& hooks() {
  static Hooks h = [] {
    Hooks x;
    x.components = library_components();
    return x;
  }();
  return h;
}

Outcome run(const Hooks& h) {
  // 1. Components, each on its own; every failure is named.
  std::vector<std::string> failures;
  std::vector<std::string> names;
  for (const auto& c : h.components) {
    names.push_back(c.name);
    try {
      c.bring_up();
    } catch (const std::exception& e) {
      failures.push_back(c.name + " (" + kind_of(e) + ": " + e.what() + ")");
    } catch (...) {
      failures.push_back(c.name + " (unknown: no message)");
    }
  }
  if (!failures.empty()) return {FAIL + joined(failures, "; "), 1};

  // 2. Forecast runtime.
  if (h.tree_selftest || h.schema_hash) {
    try {
      if (h.tree_selftest) {
        double score = h.tree_selftest();
        if (score != 1.0) return {std::string(FAIL) + "tree walker returned " + pyfmt::float_repr(score), 1};
      }
      if (h.schema_hash && h.schema_hash().empty())
        return {std::string(FAIL) + "feature schema hash is empty", 1};
    } catch (const std::exception& e) {
      return {std::string(FAIL) + "forecast runtime (" + kind_of(e) + ": " + e.what() + ")", 1};
    }
  }

  // 3. Builder ports.
  if (h.builder_ports) {
    try {
      auto ports = h.builder_ports();
      std::vector<std::string> missing;
      for (const auto& k : REQUIRED_BUILDER_PORTS)
        if (!ports.count(k)) missing.push_back(k);
      bool signals = h.note_signals_present && h.note_signals_present();
      if (!missing.empty() || !signals)
        return {std::string(FAIL) + "builder ports " + (missing.empty() ? "complete" : joined(missing, ", ")) +
                    ", note_signals " + (signals ? "present" : "missing"),
                1};
    } catch (const std::exception& e) {
      return {std::string(FAIL) + "builder ports (" + kind_of(e) + ": " + e.what() + ")", 1};
    }
  }

  // 4. Template library.
  std::string library_note;
  if (h.library_probe) {
    try {
      auto findings = h.library_probe();
      if (!findings.empty()) return {std::string(FAIL) + "builder library " + joined(findings, "; "), 1};
      library_note = ", builder library (" + std::to_string(h.library_expected ? h.library_expected() : 0) + ")";
    } catch (const std::exception& e) {
      return {std::string(FAIL) + "builder library (" + kind_of(e) + ": " + e.what() + ")", 1};
    }
  }

  return {"IMPORT-PROBE OK: " + joined(names, ", ") + library_note, 0};
}

}  // namespace qzv::probe
