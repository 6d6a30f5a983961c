#pragma once
// The order-book family: market nodes that read the traded ladder of a window (the
// session profile, the last seconds of the tape, or everything since a reset), the
// absorption reversal in the prints, the big-trade bubble sequence and imbalance
// zones that a bar close breaks. Heavy work goes through the order-book port; the
// nodes continue its answers from watermarks on their own copies.
//
// A family sees the engine through builder_node.hpp only.
#include <set>
#include <string>

#include "builder/engine/builder_node.hpp"
#include "builder/engine/builder_spec.hpp"

namespace qzv::builder_book {

using builder::Ev;
using builder::Family;
using builder::Inputs;
using builder::OutPtr;
using builder::PNode;

// The family's export tables.
const Family& book_family();

json bookscan_entry();
json footprint_entry();
json fpzones_entry();
json absorb_entry();
json bubbleseq_entry();
json targetpick_entry();

OutPtr _n_bookscan(Ev& ev, const PNode& node, const Inputs& in);
OutPtr _n_footprint(Ev& ev, const PNode& node, const Inputs& in);
OutPtr _n_fpzones(Ev& ev, const PNode& node, const Inputs& in);
OutPtr _n_absorb(Ev& ev, const PNode& node, const Inputs& in);
OutPtr _n_bubbleseq(Ev& ev, const PNode& node, const Inputs& in);
OutPtr _n_targetpick(Ev& ev, const PNode& node, const Inputs& in);
void _check_targetpick(const json& node, const std::set<std::string>& wired, builder::ProblemSink& sink);

json levelwatch_entry();
OutPtr _n_levelwatch(Ev& ev, const PNode& node, const Inputs& in);

}  // namespace qzv::builder_book
