// Model artefacts: the NPY members of the arrays archive, the metadata, the checks
// that refuse an artefact, the head evaluations and the lookup in the model folders.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <zip.h>

#include "forecast/fcast_features.hpp"
#include "forecast/fcast_model.hpp"
#include "platform/fsutil.hpp"
#include "platform/pyfmt.hpp"
#include "platform/u8path.hpp"

namespace qzv::fcast_model {

namespace fs = std::filesystem;

// Turns a model artefact, an arrays archive beside a JSON file of the same stem, into a read-only
// Bundle and evaluates its heads. load_for walks the folders in order: find_artefact picks one
// candidate by name, load checks and reads it, accepts compares it with the request, and the first
// that passes is returned. Refusals travel upwards as exceptions, and load_for turns them into
// reason texts. read_npz adds up the declared sizes before read_member inflates anything. On a
// loaded Bundle, probabilities run through head_prob (fit the row, predict, calibrate), while
// durations use raw scores.
const std::vector<std::string> HEADS = {"m1", "m2", "m3", "dur1_q25", "dur1_q50", "dur1_q75", "dur3_q50"};

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// The hex escape stops at N, which is no hex digit, so the text is the six bytes that read_member
// compares.
constexpr const char* NPY_MAGIC = "\x93NUMPY";

// ---- the NPY header's dictionary text ----

struct NpyHeader {
  std::string descr;
  // In one dimension both orders lay the elements out alike, so read_member accepts either value.
  bool fortran_order = false;
  std::vector<int64_t> shape;
  // These tell an absent key from an empty value: the shape "()" of a scalar is present and yet
  // leaves `shape` empty.
  bool has_descr = false, has_order = false, has_shape = false;
};

// A single forward pass over the Python dictionary literal in an NPY header. It holds a view, so
// the header text has to outlive the parser.
class HeaderParser {
 public:
  explicit HeaderParser(std::string_view t) : t_(t) {}

  // For {'descr': '<f8', 'fortran_order': False, 'shape': (3,), } the result is descr "<f8", order
  // false and shape {3}. Parsing stops at the closing brace, so the padding that NPY writers add
  // behind it is not looked at. A repeated key overwrites the earlier value.
  NpyHeader parse() {
    NpyHeader h;
    ws();
    expect('{');
    for (;;) {
      ws();
      // On a header cut short peek() gives '\0', which is no brace; string_lit() then throws, so
      // the loop cannot spin at the end of the text.
      if (peek() == '}') break;
      const std::string key = string_lit();
      ws();
      expect(':');
      ws();
      if (key == "descr") {
        // A structured type is written as a list of fields and so starts with a bracket instead of
        // a quote.
        if (peek() != '\'' && peek() != '"') fail("structured arrays are not supported");
        h.descr = string_lit();
        h.has_descr = true;
      } else if (key == "fortran_order") {
        h.fortran_order = boolean();
        h.has_order = true;
      } else if (key == "shape") {
        h.shape = tuple();
        h.has_shape = true;
      } else {
        fail("unexpected key '" + key + "' in the array header");
      }
      ws();
      // After a trailing comma the next round meets the closing brace and ends.
      if (peek() == ',') ++i_;
    }
    if (!h.has_descr || !h.has_order || !h.has_shape) fail("the array header lacks descr, fortran_order or shape");
    return h;
  }

 private:
  [[noreturn]] void fail(const std::string& why) { throw ModelError(why); }
  // The '\0' past the end equals none of the characters the grammar asks for, so callers need no
  // bounds check of their own.
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  void expect(char c) {
    if (peek() != c) fail("malformed array header");
    ++i_;
  }
  // Takes the text up to the same kind of quote that opened it. Backslashes are kept as ordinary
  // characters, with no escape handling.
  std::string string_lit() {
    const char q = peek();
    if (q != '\'' && q != '"') fail("malformed array header");
    ++i_;
    std::string out;
    while (i_ < t_.size() && t_[i_] != q) out += t_[i_++];
    expect(q);
    return out;
  }
  bool boolean() {
    // substr shortens the count at the end of the text, so a truncated word compares unequal and
    // falls through to the failure.
    if (t_.substr(i_, 4) == "True") {
      i_ += 4;
      return true;
    }
    if (t_.substr(i_, 5) == "False") {
      i_ += 5;
      return false;
    }
    fail("malformed array header");
  }
  // Reads the dimensions up to the closing parenthesis: "()" gives none, "(3,)" gives {3} and "(2,
  // 3)" gives {2, 3}. A sign is refused because a dimension must start with a digit.
  std::vector<int64_t> tuple() {
    expect('(');
    std::vector<int64_t> dims;
    for (;;) {
      ws();
      if (peek() == ')') {
        ++i_;
        return dims;
      }
      int64_t v = 0;
      size_t digits = 0;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') {
        // Tested before the multiplication: a v that passes satisfies v * 10 + 9 <= INT64_MAX, so
        // whichever digit follows, the signed arithmetic cannot overflow.
        if (v > (std::numeric_limits<int64_t>::max() - 9) / 10) fail("array shape out of range");
        v = v * 10 + (t_[i_++] - '0');
        ++digits;
      }
      if (!digits) fail("malformed array shape");
      // Python 2 wrote long integers with a trailing L, as in (3L,).
      if (peek() == 'L') ++i_;
      dims.push_back(v);
      ws();
      if (peek() == ',') ++i_;
      else if (peek() != ')') fail("malformed array shape");
    }
  }

  std::string_view t_;
  size_t i_ = 0;
};

// ---- the archive ----

struct ZipCloser {
  // zip_discard releases the archive without writing anything back, which suits a handle opened
  // read-only.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Reads exactly `n` bytes, or fewer when the member ends early.
size_t read_some(zip_file_t* f, char* out, size_t n) {
  // zip_fread may return fewer bytes than asked, so the loop goes on until the count is full or a
  // 0 marks the end. Callers compare the result with `n` to notice a short member.
  size_t got = 0;
  while (got < n) {
    const zip_int64_t r = zip_fread(f, out + got, n - got);
    if (r < 0) throw ModelError(std::string("damaged archive member: ") + zip_file_strerror(f));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// `declared` is the uncompressed size from the archive's directory, already held under the cap by
// read_npz. Each length taken from the member itself is checked against it or the cap before a
// buffer of that length is allocated.
Array read_member(zip_t* za, zip_uint64_t index, const std::string& name, uint64_t declared) {
  std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(za, index, 0));
  if (!f) throw ModelError("cannot read archive member " + name + ": " + zip_strerror(za));
  // Version 1 has a 10-byte prefix with a two-byte header length; versions 2 and 3 have 12 bytes
  // with a four-byte length. Ten bytes are read first, since the version is among them.
  char pre[12];
  if (read_some(f.get(), pre, 10) != 10 || std::memcmp(pre, NPY_MAGIC, 6) != 0)
    throw ModelError("archive member " + name + " is not an NPY array");
  const int major = static_cast<unsigned char>(pre[6]);
  size_t header_len;
  size_t prefix = 10;
  if (major == 1) {
    // Little-endian, and the casts to unsigned keep bytes above 0x7F from extending their sign.
    // Bytes 0x76 0x00 give 118, which with the prefix makes 128.
    header_len = static_cast<unsigned char>(pre[8]) | (static_cast<size_t>(static_cast<unsigned char>(pre[9])) << 8);
  } else if (major == 2 || major == 3) {
    if (read_some(f.get(), pre + 10, 2) != 2) throw ModelError("archive member " + name + " is cut short");
    header_len = 0;
    for (int i = 0; i < 4; ++i) header_len |= static_cast<size_t>(static_cast<unsigned char>(pre[8 + i])) << (8 * i);
    prefix = 12;
  } else {
    throw ModelError("archive member " + name + " has NPY version " + std::to_string(major) + ", not 1 to 3");
  }
  // Comes before the header buffer is allocated, as a four-byte length could ask for almost 4 GiB.
  if (prefix + header_len > declared) throw ModelError("archive member " + name + " does not match its declared size");
  std::string header(header_len, '\0');
  if (read_some(f.get(), header.data(), header_len) != header_len)
    throw ModelError("archive member " + name + " is cut short");
  NpyHeader h;
  try {
    h = HeaderParser(header).parse();
  } catch (const ModelError& e) {
    // Rethrown with the array's name, which the parser does not know.
    throw ModelError("array " + name + ": " + e.what());
  }
  const size_t isz = item_size(h.descr);  // refuses objects and other non-numeric types
  if (h.shape.size() != 1) throw ModelError("array " + name + " is not one-dimensional");
  const auto length = static_cast<uint64_t>(h.shape[0]);
  // Dividing the cap avoids overflow in length * isz. With 8-byte items the limit is 67108864 / 8
  // = 8388608 elements.
  if (length > static_cast<uint64_t>(MAX_INFLATED_BYTES) / isz)
    throw ModelError("array " + name + " does not fit the inflation cap");
  const uint64_t data_len = length * isz;
  // The parts must add up exactly: a 128-byte prefix and header with three 8-byte items needs a
  // declared size of 152.
  if (prefix + header_len + data_len != declared)
    throw ModelError("archive member " + name + " does not match its declared size");
  Array a;
  a.descr = h.descr;
  a.length = static_cast<size_t>(length);
  a.bytes.resize(static_cast<size_t>(data_len));
  if (read_some(f.get(), a.bytes.data(), a.bytes.size()) != a.bytes.size())
    throw ModelError("archive member " + name + " is cut short");
  // A stream that yields more than it declared is cut and refused.
  char extra;
  if (read_some(f.get(), &extra, 1) != 0) throw ModelError("archive member " + name + " inflates beyond its declared size");
  return a;
}

// ---- the head evaluations ----

const TreeModel* head_of(const Bundle& b, std::string_view name) {
  // The pointer leads into the bundle's map, so it is valid no longer than the bundle.
  auto it = b.heads.find(name);
  return it == b.heads.end() ? nullptr : &it->second;
}

// The row padded with NaN or cut to the head's input columns.
std::vector<double> fitted_row(const TreeModel& m, std::span<const double> row) {
  // A model that does not state its column count gets the row at its own length. With 5 columns
  // stated, a row of 3 gains two NaN and a row of 7 loses its last two.
  const size_t need = m.n_features > 0 ? static_cast<size_t>(m.n_features) : row.size();
  std::vector<double> out(need, NaN);
  std::copy_n(row.begin(), std::min(need, row.size()), out.begin());
  return out;
}

// Calibrates with the head's isotonic map when it shipped one. That map clamps its own result, so
// the clamp here is for heads without a map.
double head_prob(const Bundle& b, std::string_view name, const TreeModel& m, std::span<const double> row) {
  const double p = m.predict(fitted_row(m, row));
  auto it = b.isotonic.find(name);
  return it != b.isotonic.end() ? it->second(p) : clamp_p(p);
}

const TreeModel& chained_head(const Bundle& b, const char* name) {
  const TreeModel* m = head_of(b, name);
  if (!m) throw ModelError(pyfmt::quote(name));
  return *m;
}

// An absent or null key becomes an empty text, which accepts() reads as "no restriction". A value
// of another type is rendered as JSON instead of being refused.
std::string meta_text(const json& meta, const char* key) {
  auto it = meta.find(key);
  if (it == meta.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return json_out::compact(*it);
}

// Seconds since the Unix epoch: to_sys is needed because the file clock may count from another
// epoch. A failure gives 0.0, the value artefact_mtime also returns when there is no artefact.
double file_mtime(const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return 0.0;
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

}  // namespace

Arrays read_npz(const fs::path& path) {
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(u8path::to_utf8(path).c_str(), ZIP_RDONLY, &err));
  if (!za) {
    // Without an archive handle there is just the numeric code, so a temporary error object is
    // built to get its text and must be finished afterwards.
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw ModelError("cannot open the model archive: " + text);
  }
  const zip_int64_t n = zip_get_num_entries(za.get(), 0);
  struct Member {
    zip_uint64_t index;
    std::string name;
    uint64_t size;
  };
  std::vector<Member> members;
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0)
      throw ModelError(std::string("damaged model archive: ") + zip_strerror(za.get()));
    // libzip flags which fields it filled in; without the size, the cap below would be checked
    // against nothing.
    if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE)) throw ModelError("damaged model archive");
    std::string name = st.name;
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".npy") != 0) continue;
    // What the members inflate to is checked before any is read.
    total += st.size;
    // The member's own size is tested as well because a declared size near 2^64 would wrap the
    // running total back to a small number.
    if (st.size > static_cast<uint64_t>(MAX_INFLATED_BYTES) || total > static_cast<uint64_t>(MAX_INFLATED_BYTES))
      throw ModelError("model artefact inflates beyond " + std::to_string(MAX_INFLATED_BYTES) + " bytes");
    members.push_back({static_cast<zip_uint64_t>(i), name.substr(0, name.size() - 4), st.size});
  }
  Arrays out;
  // If two members share a name, the later one replaces the earlier.
  for (const auto& m : members) out[m.name] = read_member(za.get(), m.index, m.name, m.size);
  return out;
}

// The cheap refusals come first: both files present, compressed size, metadata. The archive is
// inflated after those have passed, and the bundle is handed out when all heads have been read, so
// a caller does not see a half-filled one.
std::shared_ptr<const Bundle> load(const fs::path& arrays_path) {
  fs::path meta_path = arrays_path;
  meta_path.replace_extension(".json");
  std::error_code ec;
  if (!fs::is_regular_file(arrays_path, ec) || !fs::is_regular_file(meta_path, ec))
    throw ModelError("model artefact incomplete: " + u8path::to_utf8(arrays_path));
  const auto size = fs::file_size(arrays_path, ec);
  if (ec) throw ModelError("cannot read the size of " + u8path::to_utf8(arrays_path) + ": " + ec.message());
  if (size > static_cast<uintmax_t>(MAX_ARTEFACT_BYTES))
    throw ModelError("model artefact is " + std::to_string(size) + " bytes, the budget is " +
                     std::to_string(MAX_ARTEFACT_BYTES));
  std::string read_error;
  auto text = fsutil::read_file(meta_path, &read_error);
  if (!text) throw ModelError("cannot read " + u8path::to_utf8(meta_path) + ": " + read_error);
  json meta;
  try {
    meta = json_out::parse(*text, true, true);
  } catch (const std::exception& e) {
    throw ModelError(std::string("model metadata is not JSON: ") + e.what());
  }
  if (!meta.is_object()) throw ModelError("model metadata is not an object");

  auto b = std::make_shared<Bundle>();
  b->root = meta_text(meta, "root");
  b->tf = meta_text(meta, "tf");
  b->schema_hash = meta_text(meta, "schema_hash");
  b->model_hash = meta_text(meta, "model_hash");
  if (auto it = meta.find("range_ticks"); it != meta.end() && !it->is_null()) {
    // The bound of 1e15 keeps the cast from floating point to int64_t defined, and is_number() is
    // false for booleans. A metadata value of 40.0 is read as 40.
    if (!it->is_number() || !std::isfinite(it->get<double>()) || std::fabs(it->get<double>()) > 1e15)
      throw ModelError("model metadata's range_ticks is not a number");
    b->range_ticks = it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
  }

  const Arrays arrays = read_npz(arrays_path);
  for (const auto& head : HEADS) {
    // The roots array marks a head as present. Other heads are optional at this point; the methods
    // that need them deal with their absence.
    if (!arrays.count(head + "_roots")) continue;
    TreeModel m = TreeModel::from_arrays(arrays, head);
    if (m.depth > MAX_DEPTH)
      throw ModelError("head " + head + " is " + std::to_string(m.depth) + " deep, the pin is " + std::to_string(MAX_DEPTH));
    if (auto ix = arrays.find(head + "_iso_x"); ix != arrays.end()) {
      auto iy = arrays.find(head + "_iso_y");
      if (iy == arrays.end()) throw ModelError("array " + head + "_iso_y is missing");
      auto x = ix->second.as_double(), y = iy->second.as_double();
      // The Isotonic constructor refuses this too, but its text could not name the head.
      if (x.size() != y.size()) throw ModelError("the isotonic arrays of head " + head + " differ in length");
      b->isotonic.emplace(head, Isotonic(std::move(x), std::move(y)));
    }
    b->heads.emplace(head, std::move(m));
  }
  if (!b->heads.count("m1")) throw ModelError("model artefact has no m1 head");
  b->meta = std::move(meta);
  b->path = arrays_path;
  b->mtime = file_mtime(arrays_path);
  return b;
}

// An empty text or a zero range in the artefact places no restriction. The first mismatch is
// reported: range_ticks 40 against a wanted 20 gives "artefact is for R40, not R20".
std::optional<std::string> Bundle::accepts(std::string_view want_root, std::string_view want_tf,
                                           int64_t want_range_ticks, std::string_view fingerprint) const {
  if (!root.empty() && root != want_root) return "artefact is for root " + root + ", not " + std::string(want_root);
  if (!tf.empty() && tf != want_tf) return "artefact is for " + tf + ", not " + std::string(want_tf);
  if (range_ticks != 0 && range_ticks != want_range_ticks)
    return "artefact is for R" + std::to_string(range_ticks) + ", not R" + std::to_string(want_range_ticks);
  if (!schema_hash.empty() && schema_hash != fingerprint)
    return "artefact was trained on feature schema " + schema_hash + ", this build has " + std::string(fingerprint);
  return std::nullopt;
}

std::optional<double> Bundle::head_probability(std::string_view head, std::span<const double> row) const {
  const TreeModel* m = head_of(*this, head);
  if (!m) return std::nullopt;
  return head_prob(*this, head, *m, row);
}

// Applies the chain rule: m1 gives P(up) for the first bar, m2 for the second given the first, m3
// for the third given both. With p1 = 0.6, p2 = 0.5 after U and p3 = 0.7 after UU, UUU gets 0.6 *
// 0.5 * 0.7 = 0.21 and UUD 0.09. Each split shares out its parent's weight, so the eight sum to 1
// up to rounding.
std::vector<std::pair<std::string, double>> Bundle::path_probabilities(std::span<const double> features) const {
  const TreeModel* m1 = head_of(*this, "m1");
  if (!m1) throw ModelError(pyfmt::quote("m1"));
  const TreeModel& m2 = chained_head(*this, "m2");
  const TreeModel& m3 = chained_head(*this, "m3");
  std::vector<double> base(features.begin(), features.end());
  const double p1 = head_prob(*this, "m1", *m1, base);
  std::vector<std::pair<std::string, double>> out;
  std::vector<double> row = base;
  // The two added columns carry the assumed directions of bars one and two, 1 for up and 0 for
  // down. They must stay last, behind the features.
  row.resize(base.size() + 2);
  for (int y1 : {1, 0}) {
    const double w1 = y1 ? p1 : 1.0 - p1;
    row[base.size()] = y1;
    // The second bar is still undecided when m2 runs, so its column holds 0.0.
    row[base.size() + 1] = 0.0;
    const double p2 = head_prob(*this, "m2", m2, row);
    for (int y2 : {1, 0}) {
      const double w2 = y2 ? p2 : 1.0 - p2;
      row[base.size() + 1] = y2;
      const double p3 = head_prob(*this, "m3", m3, row);
      for (int y3 : {1, 0}) {
        const double w3 = y3 ? p3 : 1.0 - p3;
        std::string path{y1 ? 'U' : 'D', y2 ? 'U' : 'D', y3 ? 'U' : 'D'};
        out.emplace_back(std::move(path), w1 * w2 * w3);
      }
    }
  }
  return out;
}

std::vector<std::pair<std::string, double>> Bundle::path_probabilities(std::span<const float> features) const {
  std::vector<double> wide(features.begin(), features.end());
  return path_probabilities(std::span<const double>(wide));
}

std::optional<Duration> Bundle::duration(std::span<const double> features, double median_ms) const {
  // Written as a negation so that a NaN median is refused as well.
  if (!(median_ms > 0.0)) return std::nullopt;
  double q[3];
  const char* names[] = {"dur1_q25", "dur1_q50", "dur1_q75"};
  for (int i = 0; i < 3; ++i) {
    const TreeModel* m = head_of(*this, names[i]);
    if (!m) return std::nullopt;
    // The raw score is ln(D / median) itself: no sigmoid, no calibration.
    q[i] = pyfmt::round_to(median_ms * std::exp(m->raw(fitted_row(*m, features))) / 1000.0, 2);
  }
  // The three heads are separate models and their quantiles can cross for a given row; sorting
  // restores p25 <= p50 <= p75.
  std::sort(q, q + 3);
  return Duration{q[0], q[1], q[2]};
}

// "Newest" means last in name order, not by file time, so the part of the name behind the prefix
// has to sort by age. The prefix ends in an underscore, which keeps timeframe 5 from matching
// files of timeframe 50.
std::optional<fs::path> find_artefact(const fs::path& folder, std::string_view root, std::string_view tf) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  // A literal prefix, not a pattern: a root or timeframe can never widen the match.
  const std::string prefix = "fcast_" + std::string(root) + "_" + std::string(tf) + "_";
  std::vector<std::string> names;
  // A failing step ends the listing without an exception, and the names gathered until then still
  // count.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = u8path::to_utf8(it->path().filename());
    // The length test comes first so that prefix and extension cannot overlap and the offset for
    // the extension cannot fall below zero.
    if (name.size() < prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".npz") != 0)
      continue;
    // Has its own error code: sharing `ec` would let one unreadable entry end the whole listing.
    std::error_code fe;
    if (it->is_directory(fe)) continue;
    names.push_back(name);
  }
  if (names.empty()) return std::nullopt;
  // UTF-8 byte order is code-point order.
  std::sort(names.begin(), names.end());
  return folder / u8path::from_utf8(names.back());
}

// Folder order is preference order. A refused artefact leads to the next folder, not to an older
// file in the same one.
LoadOutcome load_for(const std::vector<fs::path>& folders, std::string_view root, std::string_view tf,
                     int64_t range_ticks, std::string_view fingerprint) {
  std::vector<std::string> reasons;
  for (const auto& folder : folders) {
    std::optional<fs::path> path;
    try {
      path = find_artefact(folder, root, tf);
    } catch (const std::exception& e) {
      reasons.push_back(u8path::to_utf8(folder) + ": " + e.what());
      continue;
    }
    // A folder without an artefact is no failure and adds no reason; if no folder has one, the
    // general text below is returned.
    if (!path) continue;
    const std::string name = u8path::to_utf8(path->filename());
    std::shared_ptr<const Bundle> b;
    try {
      b = load(*path);
    } catch (const std::exception& e) {
      reasons.push_back(name + ": " + e.what());
      continue;
    }
    if (auto why = b->accepts(root, tf, range_ticks, fingerprint)) {
      reasons.push_back(name + ": " + *why);
      continue;
    }
    return {std::move(b), ""};
  }
  if (reasons.empty()) return {nullptr, "no model artefact for " + std::string(root) + " " + std::string(tf)};
  std::string joined;
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i) joined += "; ";
    joined += reasons[i];
  }
  return {nullptr, joined};
}

// Reports the first folder that has a matching file, without loading it, so the time can belong to
// an artefact that load_for refuses. A folder that throws is passed over.
double artefact_mtime(const std::vector<fs::path>& folders, std::string_view root, std::string_view tf) {
  for (const auto& folder : folders) {
    try {
      if (auto p = find_artefact(folder, root, tf)) return file_mtime(*p);
    } catch (const std::exception&) {
    }
  }
  return 0.0;
}

}  // namespace qzv::fcast_model
