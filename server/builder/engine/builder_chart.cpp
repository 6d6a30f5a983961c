// Chart levels: prices of a strategy shown as lines in the chart and the heatmap.
// Read after an evaluation through the current strategy's links, so a chart-level
// node added after the plan was compiled still shows its newest wiring.
#include <cmath>
#include <map>

#include "builder/engine/builder.hpp"
#include "core/config.hpp"

namespace qzv::builder {

using builder_spec::field;

namespace {

// Ids are compared as text, so a numeric id 7 and a link that names "7" meet at the same key. A
// null id becomes the text "null".
std::string id_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

using Source = std::pair<std::string, std::string>;

// Reads the output a link points at and keeps it only when its type fits the input: a finite
// number for a price, a bool for show. An input with no link, a source node that is not in the
// strategy, or the wrong type gives an empty Value.
Value chart_input(const EvalResult& values, const std::map<std::string, std::string>& types, const Source* src,
                  bool want_num) {
  if (!src || !types.count(src->first)) return {};
  Value v = values.value(src->first, src->second);
  if (want_num) {
    if (const double* d = std::get_if<double>(&v); d && std::isfinite(*d)) return *d;
    return {};
  }
  if (std::holds_alternative<bool>(v)) return v;
  return {};
}

// Tells a scan that ran and found nothing from a price that is not known yet. It is true only for
// the near, far and peak outputs of a bookscan node whose own found output is a definite false; an
// unknown found gives false.
bool chart_gone(const EvalResult& values, const std::map<std::string, std::string>& types, const Source* src) {
  if (!src) return false;
  auto t = types.find(src->first);
  if (t == types.end() || t->second != "bookscan") return false;
  if (src->second != "near" && src->second != "far" && src->second != "peak") return false;
  Value found = values.value(src->first, "found");
  return std::holds_alternative<bool>(found) && !std::get<bool>(found);
}

}  // namespace

json ChartLine::to_json() const {
  return json{{"nodeId", nodeId}, {"price", price}, {"label", label}, {"style", style}, {"colour", colour}};
}

// A null node gets the defaults. Style and colour are matched against fixed lists, so a style such
// as "wavy" turns into "dashed" and an unlisted colour into "neutral".
ChartView chart_view_of(const json* node) {
  const json& params = node ? field(*node, "params") : field(json(nullptr), "params");
  const json& label = field(params, "label");
  const json& style_v = field(params, "style");
  const json& colour_v = field(params, "colour");
  ChartView out;
  if (label.is_string()) out.label = _clean_text(label, 24, false).text;
  const std::string_view style = style_v.is_string() ? std::string_view(style_v.get_ref<const std::string&>()) : "";
  out.style = style == "solid" || style == "dashed" || style == "dotted" ? std::string(style) : "dashed";
  const std::string_view colour =
      colour_v.is_string() ? std::string_view(colour_v.get_ref<const std::string&>()) : "";
  out.colour = colour == "bull" || colour == "bear" || colour == "neutral" || colour == "accent" ? std::string(colour)
                                                                                                : "neutral";
  return out;
}

json chart_view(const json* node) {
  ChartView view = chart_view_of(node);
  // Built member by member: the levels answer reads it for every line it shows.
  json out(json::value_t::object);
  // Appending does not look for an existing key, so each key may be added only once here, and the
  // order of these calls is the order in the answer.
  auto& members = out.get_ref<json::object_t&>();
  members.reserve(3);
  members.emplace_back("label", std::move(view.label));
  members.emplace_back("style", std::move(view.style));
  members.emplace_back("colour", std::move(view.colour));
  return out;
}

// Nodes are read before links, because a link is kept only if its target is already known as a
// chartlevel node. Chart nodes that yield no line are reported through missing, when given, as
// "hidden" or "unknown".
std::vector<ChartLine> chart_levels(const json& strategy, const EvalResult& values, const json& decimals,
                                    std::map<std::string, std::string>* missing, const Engine* eng_in) {
  const Engine& eng = eng_in ? *eng_in : engine();
  std::vector<ChartLine> lines;
  std::map<std::string, std::string> types;
  std::vector<const json*> charts;
  const json& nodes = field(strategy, "nodes");
  if (nodes.is_array())
    for (const auto& n : nodes) {
      if (!n.is_object()) continue;
      const std::string type = field(n, "type").is_string() ? field(n, "type").get<std::string>() : "";
      // Every node object is recorded, not just chart nodes, since chart_input and chart_gone look
      // up the source node here.
      types[id_text(field(n, "id"))] = type;
      if (type == "chartlevel") charts.push_back(&n);
    }
  std::map<Source, Source> sources;  // (chart node, input) -> (node, output), the first link
  const json& links = field(strategy, "links");
  if (links.is_array())
    for (const auto& l : links) {
      if (!l.is_object()) continue;
      const json& to = field(l, "to");
      const std::string tn = id_text(field(to, "node"));
      auto t = types.find(tn);
      if (t == types.end() || t->second != "chartlevel") continue;
      const json& from = field(l, "from");
      // emplace leaves an existing key alone, which is what makes the first link to an input win
      // over later ones.
      sources.emplace(Source{tn, id_text(field(to, "port"))},
                      Source{id_text(field(from, "node")), id_text(field(from, "port"))});
    }
  json dec = decimals;
  // Without a numeric argument the decimals come from the strategy's root instrument, and from 2
  // when no instrument is found.
  if (!dec.is_number()) {
    const json& root = field(strategy, "root");
    const config::InstrumentSpec* inst =
        root.is_string() ? config::find_instrument(root.get<std::string>()) : nullptr;
    dec = inst ? json(inst->price_decimals) : json(2);
  }
  if (dec.is_number()) {
    double d = dec.get<double>();
    // Cuts to a whole number from 0 to 8: 3.7 gives 3, -1 gives 0 and 12 gives 8. The finite test
    // comes first because casting NaN to an integer is undefined.
    dec = std::isfinite(d) ? json(static_cast<int64_t>(std::clamp(std::trunc(d), 0.0, 8.0))) : json(2);
  }
  const int64_t cap = eng.limits.value("chart_nodes_per_strategy", 6);
  // The cap counts chart nodes by position, not lines drawn. With a cap of 6, a hidden node still
  // uses a place, and a seventh gets neither a line nor an entry in missing.
  for (size_t i = 0; i < charts.size() && static_cast<int64_t>(i) < cap; ++i) {
    const json& n = *charts[i];
    const std::string id = id_text(field(n, "id"));
    auto ps = sources.find({id, "price"});
    auto ss = sources.find({id, "show"});
    const Source* psrc = ps == sources.end() ? nullptr : &ps->second;
    const Source* ssrc = ss == sources.end() ? nullptr : &ss->second;
    Value price = chart_input(values, types, psrc, true);
    Value show = chart_input(values, types, ssrc, false);
    // Only a definite false hides the line; an unlinked or unknown show input leaves it visible.
    const bool hide = std::holds_alternative<bool>(show) && !std::get<bool>(show);
    if (is_null(price) || hide) {
      if (missing) (*missing)[id] = hide || chart_gone(values, types, psrc) ? "hidden" : "unknown";
      continue;
    }
    ChartLine line;
    line.nodeId = id;
    // Falls back to the unrounded price when rounding gives no result.
    line.price = builder_spec::_round_dec(json(std::get<double>(price)), dec).value_or(std::get<double>(price));
    json view = chart_view(&n);
    line.label = view["label"].get<std::string>();
    line.style = view["style"].get<std::string>();
    line.colour = view["colour"].get<std::string>();
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace qzv::builder
