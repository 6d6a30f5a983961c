#pragma once
// The playbook engines port: the five signal engines of the chart's strategy
// playbook (Value Area, Entry Zones, Orderflow Tricks, Effort Model, Initial
// Balance), replayed over closed bar rows with the chart page's own state machines,
// constants and number rules. Pure: no clock, no files, inputs never changed.
//
// House: builder/ports/, the ports; they include the engine only (see builder/engine/builder.hpp).
#include <string>
#include <vector>

#include "builder/engine/builder_node.hpp"
#include "builder/engine/builder_portarg.hpp"

namespace qzv::builder_ports {

using qzv::json;

inline constexpr int LOOKBACK = 10;
inline constexpr int MAX_BREAK_BARS = 30;
inline constexpr double INITIATIVE_MULT = 1.5;
inline constexpr int EZ_MAX_WAIT = 40;
inline constexpr int CVD_SPAN = 10;
inline constexpr int CVD_COOLDOWN = 10;
inline constexpr double EF_VOL_MULT = 1.6;
inline constexpr double EF_RANGE_MULT = 0.85;
inline constexpr double EF_DISP_MULT = 1.1;
inline constexpr double EF_INITIATIVE_MULT = 1.8;
inline constexpr int EF_IMPULSE_BARS = 8;
inline constexpr int EF_MAX_WAIT = 40;
inline constexpr int IB_MINUTES = 30;
inline constexpr int64_t SESSION_MS = 86400000;

extern const char* const ENGINES[5];
extern const char* const LABEL[5];

// The chart page's number rules (a browser's arithmetic).
double _num(const json& v);
double _or0(double x);
double _or1(double x);
double _max0(double x);
bool _finite(double x);
double _mean(const std::vector<double>& values);  // plain left-to-right sum
bool _truthy(const json& v);
std::string _js_string(const json& v);
double _parse_int10(const json& v);
double _js_rem(double a, double b);

// The minutes from 17:00 to the opening of the regular hours "HH:MM".
double _ib_offset(const json& first);

// The signals of one engine over all rows, oldest first. Throws an invalid-value
// error for an unknown engine and a wrong-type error for an env that is not a map or
// a row that is missing.
json playbook_signals(const json& engine, const std::vector<builder::RowPtr>* rows, const json& env);

// The port function: (engine, rows, env).
builder::PortArg playbook_port(const builder::PortCall& call);

}  // namespace qzv::builder_ports
