// Tree ensembles: flattening LightGBM's dump, the depth-synchronous walk, the path
// attribution and the flat array form of the artefacts.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/probe.hpp"
#include "forecast/fcast_features.hpp"
#include "forecast/fcast_model.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::fcast_model {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The parts of a numpy type string such as "<i2"; size is in bytes, and '|' marks types for which
// byte order has no meaning.
struct Descr {
  char order = '<';  // '<', '>' or '|'
  char kind = 'f';   // 'b', 'i', 'u', 'f'
  size_t size = 8;
};

// Splits ">f4" into '>', 'f' and 4. The order mark may be absent and then stays '<'; '=' (native)
// is also taken as little-endian, the order in which host_bytes and convert expect the host to
// work.
Descr parse_descr(std::string_view d) {
  Descr out;
  if (!d.empty() && (d[0] == '<' || d[0] == '>' || d[0] == '|' || d[0] == '=')) {
    out.order = d[0] == '=' ? '<' : d[0];
    d.remove_prefix(1);
  }
  if (d.empty()) throw ModelError("array type '' is not supported");
  out.kind = d[0];
  if (out.kind == 'O') throw ModelError("object arrays cannot be loaded (pickled data is refused)");
  std::string_view digits = d.substr(1);
  size_t size = 0;
  for (char c : digits) {
    // Testing size before the multiplication keeps it from overflowing on a long run of digits.
    // With no digits at all size stays 0, which the table below refuses.
    if (c < '0' || c > '9' || size > 16) throw ModelError("array type '" + std::string(d) + "' is not supported");
    size = size * 10 + static_cast<size_t>(c - '0');
  }
  out.size = size;
  // No accepted type is wider than 8 bytes; the buffer in convert relies on that.
  bool ok = (out.kind == 'b' && size == 1) || ((out.kind == 'i' || out.kind == 'u') &&
                                               (size == 1 || size == 2 || size == 4 || size == 8)) ||
            (out.kind == 'f' && (size == 2 || size == 4 || size == 8));
  if (!ok) throw ModelError("array type '" + std::string(d) + "' is not supported");
  return out;
}

// One element's bytes in host order.
void host_bytes(const Descr& d, const char* src, unsigned char* dst) {
  if (d.order == '>')
    for (size_t i = 0; i < d.size; ++i) dst[i] = static_cast<unsigned char>(src[d.size - 1 - i]);
  else
    std::memcpy(dst, src, d.size);
}

// IEEE half precision: 5 exponent bits with bias 15 and 10 fraction bits. Exponent 0 holds zero
// and the subnormals in steps of 2^-24; other finite values get the implicit leading 1024.
// Example: 0x3C00 has exp 15 and mant 0, so 1024 * 2^-10 = 1.0.
double half_to_double(uint16_t h) {
  const int sign = (h >> 15) & 1, exp = (h >> 10) & 0x1f, mant = h & 0x3ff;
  double v;
  if (exp == 0)
    v = std::ldexp(mant, -24);
  else if (exp == 31)
    v = mant ? NaN : std::numeric_limits<double>::infinity();
  else
    v = std::ldexp(mant + 1024, exp - 25);
  return sign ? -v : v;
}

// Reads an array of a supported type as double or int64_t. Integers travel in iv and floats in dv,
// so a large int64 read as an integer never passes through a double and stays exact above 2^53.
template <class Out>
std::vector<Out> convert(const Array& a) {
  const Descr d = parse_descr(a.descr);
  if (a.bytes.size() != a.length * d.size) throw ModelError("array data does not match its length");
  std::vector<Out> out(a.length);
  unsigned char buf[8];
  for (size_t i = 0; i < a.length; ++i) {
    host_bytes(d, a.bytes.data() + i * d.size, buf);
    double dv = 0;
    int64_t iv = 0;
    bool is_float = false;
    switch (d.kind) {
      case 'b': iv = buf[0] != 0; break;
      case 'i':
        if (d.size == 1) { int8_t x; std::memcpy(&x, buf, 1); iv = x; }
        else if (d.size == 2) { int16_t x; std::memcpy(&x, buf, 2); iv = x; }
        else if (d.size == 4) { int32_t x; std::memcpy(&x, buf, 4); iv = x; }
        else { int64_t x; std::memcpy(&x, buf, 8); iv = x; }
        break;
      case 'u':
        if (d.size == 1) iv = buf[0];
        else if (d.size == 2) { uint16_t x; std::memcpy(&x, buf, 2); iv = x; }
        else if (d.size == 4) { uint32_t x; std::memcpy(&x, buf, 4); iv = x; }
        else {
          uint64_t x;
          std::memcpy(&x, buf, 8);
          // Values above the int64_t maximum fit a double, if rounded, but not iv. The double form
          // therefore bypasses iv, and the integer form refuses them.
          if constexpr (std::is_same_v<Out, double>) { dv = static_cast<double>(x); is_float = true; }
          else if (x > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw ModelError("array value out of range");
          else iv = static_cast<int64_t>(x);
        }
        break;
      default:
        is_float = true;
        if (d.size == 2) { uint16_t x; std::memcpy(&x, buf, 2); dv = half_to_double(x); }
        else if (d.size == 4) { float x; std::memcpy(&x, buf, 4); dv = x; }
        else std::memcpy(&dv, buf, 8);
    }
    if constexpr (std::is_same_v<Out, double>) {
      out[i] = is_float ? dv : static_cast<double>(iv);
    } else {
      // The bound 9.0e18 lies just below 2^63 (about 9.22e18), so the cast that follows is defined
      // for whatever passes. -2.7 becomes -2.
      if (is_float) {
        // A float array read as integers truncates like a cast; what cannot be an
        // integer is refused rather than turned into an arbitrary index.
        if (!std::isfinite(dv) || std::fabs(dv) > 9.0e18) throw ModelError("array value out of range");
        iv = static_cast<int64_t>(dv);
      }
      out[i] = iv;
    }
  }
  return out;
}

// from_arrays asks for these names in this order, so the first absent one is reported. They have
// to match the names to_arrays writes.
const char* SUFFIXES[] = {"feat", "thr", "dleft", "missing", "left", "right", "value", "roots", "meta"};

uint8_t missing_kind(const json& node) {
  auto it = node.find("missing_type");
  if (it == node.end() || !it->is_string()) return MISSING_NONE;
  const auto& s = it->get_ref<const std::string&>();
  if (s == "Zero") return MISSING_ZERO;
  if (s == "NaN") return MISSING_NAN;
  return MISSING_NONE;
}

double number_of(const json& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end()) throw ModelError(std::string("malformed tree node: no '") + key + "'");
  if (!it->is_number()) throw ModelError(std::string("malformed tree node: '") + key + "' is not a number");
  return it->get<double>();
}

// The result refers into the dump, so the dump must outlive its use. A child that is present but
// not an object is reported as absent.
const json& child_of(const json& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end() || !it->is_object())
    throw ModelError(std::string("malformed tree node: no '") + key + "'");
  return *it;
}

// From "binary sigmoid:2.5 extra" this takes the text after the colon up to the blank, or to the
// end if there is none. The number has to fill that text entirely: "2.5x" falls back to 1.0.
double sigmoid_slope(const json& dump) {
  auto it = dump.find("objective");
  if (it == dump.end() || !it->is_string()) return 1.0;
  const auto& text = it->get_ref<const std::string&>();
  auto pos = text.find("sigmoid:");
  if (pos == std::string::npos) return 1.0;
  std::string part = text.substr(pos + 8);
  part = part.substr(0, part.find(' '));
  if (part.empty()) return 1.0;
  char* end = nullptr;
  double v = std::strtod(part.c_str(), &end);
  if (end != part.c_str() + part.size()) return 1.0;
  return v;
}

// Whether a value takes the left branch of a node (LightGBM's numerical rule).
inline bool goes_left(double v, uint8_t kind, double th, bool dleft) {
  // A NaN survives only where the node treats NaN as missing. Elsewhere it becomes 0.0, which is
  // missing under MISSING_ZERO and is compared with the threshold otherwise. TreeModel::raw holds
  // the same rule inline; if the two drift apart, the credits describe another path than the
  // score.
  const bool is_nan = std::isnan(v);
  if (is_nan && kind != MISSING_NAN) v = 0.0;
  const bool miss = (kind == MISSING_NAN && is_nan) ||
                    (kind == MISSING_ZERO && v > -ZERO_THRESHOLD && v <= ZERO_THRESHOLD);
  return miss ? dleft : v <= th;
}

}  // namespace

size_t item_size(std::string_view descr) { return parse_descr(descr).size; }

std::vector<double> Array::as_double() const { return convert<double>(*this); }
std::vector<int64_t> Array::as_int() const { return convert<int64_t>(*this); }

// A once_flag can be neither copied nor moved, so it lives behind a pointer; that is what lets
// TreeModel itself be moved.
struct TreeModel::Lazy {
  std::once_flag once;
  std::vector<double> expect;
};

TreeModel::TreeModel() : lazy_(std::make_unique<Lazy>()) {}
// The copy gets a fresh Lazy and computes its expectations again on first use. Members are listed
// by hand, so a new one must be added here or copies will lose it.
TreeModel::TreeModel(const TreeModel& o)
    : feat(o.feat), thr(o.thr), dleft(o.dleft), missing(o.missing), left(o.left), right(o.right), value(o.value),
      roots(o.roots), depth(o.depth), init_score(o.init_score), sigmoid_factor(o.sigmoid_factor),
      n_features(o.n_features), max_feat_(o.max_feat_), lazy_(std::make_unique<Lazy>()) {}
TreeModel& TreeModel::operator=(const TreeModel& o) {
  if (this != &o) {
    // The copy is finished before anything is overwritten, so a failed allocation leaves this
    // model as it was.
    TreeModel copy(o);
    *this = std::move(copy);
  }
  return *this;
}
TreeModel::TreeModel(TreeModel&&) noexcept = default;
TreeModel& TreeModel::operator=(TreeModel&&) noexcept = default;
TreeModel::~TreeModel() = default;

TreeModel TreeModel::from_dump_text(std::string_view text, int max_depth) {
  json dump;
  try {
    // nlohmann's reader keeps its own stack, so a deeply nested dump cannot exhaust ours.
    dump = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    throw ModelError(e.what());
  }
  return from_dump(dump, max_depth);
}

// Flattens the trees into parallel arrays indexed by node, in pre-order and with an explicit
// stack, so nesting costs heap and not call stack. A root split with a leaf on its left and a
// split of two leaves on its right becomes nodes 0 to 4, with left = {1, 1, 3, 3, 4} and right =
// {2, 1, 4, 3, 4}.
TreeModel TreeModel::from_dump(const json& dump, int max_depth) {
  if (!dump.is_object()) throw ModelError("the model dump is not an object");
  auto ti = dump.find("tree_info");
  if (ti == dump.end() || !ti->is_array()) throw ModelError("the model dump has no 'tree_info' list");
  TreeModel m;
  // parent names the node whose right link is still open. Left children carry -1 just as roots do,
  // because their link is already written when the parent is laid out.
  struct Frame {
    const json* node;
    int depth;
    int32_t parent;  // -1 for a root
  };
  std::vector<Frame> stack;
  int model_depth = 0;
  for (const auto& tree : *ti) {
    if (!tree.is_object()) throw ModelError("malformed tree: not an object");
    m.roots.push_back(static_cast<int32_t>(m.feat.size()));
    stack.push_back({&child_of(tree, "tree_structure"), 0, -1});
    while (!stack.empty()) {
      Frame f = stack.back();
      stack.pop_back();
      if (m.feat.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw ModelError("the model dump has too many nodes");
      const auto idx = static_cast<int32_t>(m.feat.size());
      // A right child is reached once the whole left subtree is laid out: its
      // parent learns its index now. (A left child always sits right after its parent.)
      if (f.parent >= 0) m.right[static_cast<size_t>(f.parent)] = idx;
      const json& node = *f.node;
      if (!node.is_object()) throw ModelError("malformed tree node: not an object");
      // A node with both keys counts as a split, and its leaf_value is ignored.
      const bool leaf = node.contains("leaf_value") && !node.contains("split_feature");
      if (leaf) {
        const json& lv = node["leaf_value"];
        if (!lv.is_null() && !lv.is_number()) throw ModelError("malformed tree node: 'leaf_value' is not a number");
        // feat -1 marks a leaf, and both links point back at it. raw takes the same number of
        // steps in every tree, so a cursor that arrives early has to stay put.
        m.feat.push_back(-1);
        m.thr.push_back(0.0);
        m.dleft.push_back(0);
        m.missing.push_back(0);
        m.left.push_back(idx);
        m.right.push_back(idx);
        m.value.push_back(lv.is_null() ? 0.0 : lv.get<double>());
        model_depth = std::max(model_depth, f.depth);
        continue;
      }
      std::string dt = "<=";
      if (auto it = node.find("decision_type"); it != node.end()) {
        if (!it->is_string()) throw ModelError("only numerical '<=' splits are supported, got " + json_out::literal(*it));
        dt = it->get<std::string>();
      }
      if (dt != "<=") throw ModelError("only numerical '<=' splits are supported, got " + pyfmt::quote(dt));
      // The upper limit is that of int16_t, the type in which to_arrays stores the column.
      auto sf = node.find("split_feature");
      if (sf == node.end() || !sf->is_number_integer() || sf->get<int64_t>() < 0 ||
          sf->get<int64_t>() > std::numeric_limits<int16_t>::max())
        throw ModelError("malformed tree node: no valid 'split_feature'");
      const double th = number_of(node, "threshold");
      bool dl = false;
      if (auto it = node.find("default_left"); it != node.end() && !it->is_null()) {
        if (!it->is_boolean()) throw ModelError("malformed tree node: 'default_left' is not a boolean");
        dl = it->get<bool>();
      }
      const json& lc = child_of(node, "left_child");
      const json& rc = child_of(node, "right_child");
      m.feat.push_back(static_cast<int32_t>(sf->get<int64_t>()));
      m.thr.push_back(th);
      m.dleft.push_back(dl ? 1 : 0);
      m.missing.push_back(missing_kind(node));
      m.left.push_back(idx + 1);
      m.right.push_back(-1);
      m.value.push_back(0.0);
      // The right child waits below the left one: pre-order.
      stack.push_back({&rc, f.depth + 1, idx});
      // Pushed last, the left child is popped next and so receives index idx + 1, as its parent's
      // left link already says.
      stack.push_back({&lc, f.depth + 1, -1});
    }
  }
  // Checked after the whole dump is laid out, so the message gives the real depth and not the
  // first level beyond the limit.
  if (model_depth > max_depth)
    throw ModelError("tree depth " + std::to_string(model_depth) + " exceeds the pinned maximum " +
                     std::to_string(max_depth));
  m.depth = model_depth;
  m.sigmoid_factor = sigmoid_slope(dump);
  m.init_score = 0.0;
  // The dump gives the last column's index, so 1 means two columns and -1 means none.
  if (auto it = dump.find("max_feature_idx"); it != dump.end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<int64_t>() < -1 || it->get<int64_t>() > 1000000)
      throw ModelError("the model dump's 'max_feature_idx' is not a column index");
    m.n_features = static_cast<int>(it->get<int64_t>() + 1);
  }
  for (int32_t f : m.feat) m.max_feat_ = std::max(m.max_feat_, f);
  return m;
}

// from_dump caps split columns at 32767, so narrowing its columns to int16_t loses nothing, and
// the leaf mark -1 fits too.
Arrays TreeModel::to_arrays(std::string_view prefix) const {
  const std::string p(prefix);
  Arrays out;
  std::vector<int16_t> f16(feat.begin(), feat.end());
  std::vector<bool> dl;
  for (auto b : dleft) dl.push_back(b != 0);
  out[p + "_feat"] = Array::of(f16);
  out[p + "_thr"] = Array::of(thr);
  out[p + "_dleft"] = Array::of(dl);
  out[p + "_missing"] = Array::of(missing);
  out[p + "_left"] = Array::of(left);
  out[p + "_right"] = Array::of(right);
  out[p + "_value"] = Array::of(value);
  out[p + "_roots"] = Array::of(roots);
  // from_arrays reads these four by position; a change in their order has to be made in both
  // places.
  out[p + "_meta"] = Array::of(std::vector<double>{static_cast<double>(depth), init_score, sigmoid_factor,
                                                   static_cast<double>(n_features)});
  return out;
}

TreeModel TreeModel::from_arrays(const Arrays& arrays, std::string_view prefix) {
  auto get = [&](const char* suffix) -> const Array& {
    const std::string name = std::string(prefix) + "_" + suffix;
    auto it = arrays.find(name);
    if (it == arrays.end()) throw ModelError("array " + name + " is missing");
    return it->second;
  };
  for (const char* s : SUFFIXES) (void)get(s);
  TreeModel m;
  auto ints32 = [&](const char* suffix) {
    auto v = get(suffix).as_int();
    std::vector<int32_t> out;
    out.reserve(v.size());
    // Without the range check a wide value could wrap in the cast into an index that looks valid.
    for (auto x : v) {
      if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max())
        throw ModelError(std::string("array ") + std::string(prefix) + "_" + suffix + " holds a value out of range");
      out.push_back(static_cast<int32_t>(x));
    }
    return out;
  };
  m.feat = ints32("feat");
  m.thr = get("thr").as_double();
  for (auto x : get("dleft").as_int()) m.dleft.push_back(x != 0 ? 1 : 0);
  for (auto x : get("missing").as_int()) m.missing.push_back(static_cast<uint8_t>(x));
  m.left = ints32("left");
  m.right = ints32("right");
  m.value = get("value").as_double();
  m.roots = ints32("roots");
  const auto meta = get("meta").as_double();
  const std::string name(prefix);
  const size_t n = m.feat.size();
  if (m.thr.size() != n || m.dleft.size() != n || m.missing.size() != n || m.left.size() != n ||
      m.right.size() != n || m.value.size() != n)
    throw ModelError("the node arrays of " + name + " differ in length");
  if (meta.size() != 4) throw ModelError("array " + name + "_meta does not hold four values");
  // The range test comes before the cast because converting NaN or a huge double to int is
  // undefined.
  auto whole = [&](double v, const char* what) {
    if (!std::isfinite(v) || v < 0 || v > 1e6) throw ModelError("the " + std::string(what) + " of " + name + " is not a count");
    return static_cast<int>(v);
  };
  m.depth = whole(meta[0], "depth");
  m.init_score = meta[1];
  m.sigmoid_factor = meta[2];
  m.n_features = whole(meta[3], "number of input columns");
  // The walk indexes with these numbers: anything that does not form trees in
  // pre-order is refused instead of read out of bounds.
  const auto N = static_cast<int64_t>(n);
  // Children must have a higher index than their parent. That rules out cycles and gives
  // expectations the order it needs, since it fills the nodes from the back. A leaf has to point
  // at itself, or the fixed number of steps in raw would carry a cursor away from it.
  for (int64_t i = 0; i < N; ++i) {
    const size_t u = static_cast<size_t>(i);
    if (m.feat[u] < 0) {
      if (m.left[u] != i || m.right[u] != i) throw ModelError("leaf " + std::to_string(i) + " of " + name + " does not point at itself");
    } else if (m.left[u] <= i || m.right[u] <= i || m.left[u] >= N || m.right[u] >= N) {
      throw ModelError("node " + std::to_string(i) + " of " + name + " has a child outside its tree");
    }
  }
  for (auto r : m.roots)
    if (r < 0 || r >= N) throw ModelError("a root of " + name + " lies outside the nodes");
  for (int32_t f : m.feat) m.max_feat_ = std::max(m.max_feat_, f);
  return m;
}

// Done once per call, so the walk can index columns unchecked. It compares with the highest column
// a split uses, not with n_features; wider rows are fine.
void TreeModel::check_columns(size_t n_cols) const {
  if (max_feat_ >= 0 && static_cast<size_t>(max_feat_) >= n_cols)
    throw ModelError("split column " + std::to_string(max_feat_) + " lies beyond rows of " + std::to_string(n_cols) +
                     " columns");
}

// Keeps one cursor per row and tree and moves all cursors of a block down one level per step. For
// the row {1.0, 3.0} and trees rooted at 0, 5 and 8 in the golden test, the cursors go {0, 5, 8},
// {2, 7, 8}, {4, 7, 8}, and the values there add up to 0.75 - 0.2 + 0.05 = 0.6.
std::vector<double> TreeModel::raw(const Rows& rows, size_t chunk) const {
  check_columns(rows.n_cols);
  // A chunk of 0 would never advance the loop over the blocks.
  chunk = std::max<size_t>(chunk, 1);
  const size_t T = roots.size();
  std::vector<double> out(rows.n_rows, init_score);
  std::vector<int32_t> node(std::min(chunk, rows.n_rows) * T);
  const int32_t* F = feat.data();
  const double* TH = thr.data();
  const uint8_t* DL = dleft.data();
  const uint8_t* MK = missing.data();
  const int32_t* L = left.data();
  const int32_t* R = right.data();
  for (size_t start = 0; start < rows.n_rows; start += chunk) {
    const size_t B = std::min(chunk, rows.n_rows - start);
    for (size_t r = 0; r < B; ++r) std::copy(roots.begin(), roots.end(), node.begin() + static_cast<ptrdiff_t>(r * T));
    for (int step = 0; step < depth; ++step) {
      for (size_t r = 0; r < B; ++r) {
        const double* row = rows.row(start + r);
        int32_t* nr = node.data() + r * T;
        for (size_t t = 0; t < T; ++t) {
          const int32_t n = nr[t];
          const int32_t f = F[n];
          double v = row[f < 0 ? 0 : f];  // a leaf reads column 0 and stays where it is
          const uint8_t k = MK[n];
          const bool is_nan = v != v;
          // From here on the rule is that of goes_left, written with & and | so that all the terms
          // are evaluated; a change has to go into both.
          v = (is_nan & (k != MISSING_NAN)) ? 0.0 : v;
          const bool miss = ((k == MISSING_NAN) & is_nan) |
                            ((k == MISSING_ZERO) & (v > -ZERO_THRESHOLD) & (v <= ZERO_THRESHOLD));
          const bool go_left = miss ? (DL[n] != 0) : (v <= TH[n]);
          nr[t] = go_left ? L[n] : R[n];
        }
      }
    }
    for (size_t r = 0; r < B; ++r) {
      const int32_t* nr = node.data() + r * T;
      // The leaf values are summed in tree order and init_score comes last, whatever the block
      // size, so chunking does not alter a single bit.
      double sum = 0.0;
      for (size_t t = 0; t < T; ++t) sum += value[static_cast<size_t>(nr[t])];
      out[start + r] = sum + init_score;
    }
  }
  return out;
}

double TreeModel::raw(std::span<const double> row) const {
  return raw(Rows{row.data(), 1, row.size()}, 1)[0];
}

std::vector<double> TreeModel::predict(const Rows& rows, size_t chunk) const {
  auto r = raw(rows, chunk);
  for (auto& x : r) x = sigmoid(x, sigmoid_factor);
  return r;
}

double TreeModel::predict(std::span<const double> row) const { return sigmoid(raw(row), sigmoid_factor); }

const std::vector<double>& TreeModel::expectations() const {
  // The model worker and the loop may both attribute; the first one computes.
  std::call_once(lazy_->once, [this] {
    // Running from the back, both children are done before their parent needs them. With leaves
    // 0.25 and 0.75 an inner node gets 0.5, and a root above it with a leaf -1.0 on the other side
    // gets (-1.0 + 0.5) / 2 = -0.25.
    std::vector<double> e(feat.size(), 0.0);
    for (size_t i = feat.size(); i-- > 0;)
      e[i] = feat[i] < 0 ? value[i] : (e[static_cast<size_t>(left[i])] + e[static_cast<size_t>(right[i])]) / 2.0;
    lazy_->expect = std::move(e);
  });
  return lazy_->expect;
}

// Follows the row down each tree and credits every step's change in expectation to the column that
// was split on. The changes telescope, so before the cut to `top` the credits plus the
// expectations at the roots add up to the score without init_score, apart from rounding. A column
// used in several nodes or trees collects one sum.
std::vector<std::pair<int, double>> TreeModel::contributions(std::span<const double> row, size_t top) const {
  const auto& e = expectations();
  std::vector<std::pair<int, double>> credit;  // in order of first credit
  std::map<int, size_t> where;
  for (int32_t root : roots) {
    auto node = static_cast<size_t>(root);
    double prev = e[node];
    for (int step = 0; step < depth; ++step) {
      const int32_t f = feat[node];
      if (f < 0) break;
      const double v = static_cast<size_t>(f) < row.size() ? row[static_cast<size_t>(f)] : NaN;
      const auto next = static_cast<size_t>(goes_left(v, missing[node], thr[node], dleft[node] != 0) ? left[node] : right[node]);
      // emplace leaves an existing entry alone; fresh is true just the first time a column turns
      // up, and then its slot is the one about to be appended.
      auto [it, fresh] = where.emplace(f, credit.size());
      if (fresh) credit.emplace_back(f, 0.0);
      credit[it->second].second += e[next] - prev;
      prev = e[next];
      node = next;
    }
  }
  // Ordered by size regardless of sign; the stable sort keeps equal credits in the order in which
  // they were first earned.
  std::stable_sort(credit.begin(), credit.end(),
                   [](const auto& a, const auto& b) { return std::fabs(a.second) > std::fabs(b.second); });
  if (credit.size() > top) credit.resize(top);
  return credit;
}

double sigmoid(double x, double slope) { return 1.0 / (1.0 + std::exp(-slope * x)); }

double logit(double p) {
  // Keeps p away from 0 and 1, where the quotient or its logarithm would not be finite. Unlike in
  // clamp_p, a NaN passes through and comes out as NaN.
  p = std::min(std::max(p, P_MIN), P_MAX);
  return std::log(p / (1.0 - p));
}

double clamp_p(double p) {
  // Tested first, as an infinity would otherwise be clamped to P_MIN or P_MAX like an ordinary
  // value.
  if (!std::isfinite(p)) return 0.5;
  return std::min(std::max(p, P_MIN), P_MAX);
}

const std::string_view PROBE_DUMP = R"({"objective": "binary sigmoid:1", "max_feature_idx": 0, "tree_info": [
  {"tree_structure": {"split_feature": 0, "threshold": 0.0, "decision_type": "<=", "default_left": true,
   "missing_type": "NaN", "left_child": {"leaf_value": -1.0}, "right_child": {"leaf_value": 1.0}}}]})";

double probe_raw(std::string_view dump) {
  const double row[] = {1.0};
  return TreeModel::from_dump_text(dump).raw(row);
}

void register_probe_hooks(probe::Hooks& hooks, std::string dump) {
  // The hook owns its dump and parses it when called, so a bad dump surfaces in the probe run and
  // not at registration. ModelError is turned into ProbeFailure there, with "ValueError" as the
  // kind that the probe's line shows.
  hooks.tree_selftest = [dump = std::move(dump)] {
    try {
      return probe_raw(dump);
    } catch (const ModelError& e) {
      throw probe::ProbeFailure("ValueError", e.what());
    }
  };
  hooks.schema_hash = [] { return fcast_features::schema_hash(); };
}

}  // namespace qzv::fcast_model
