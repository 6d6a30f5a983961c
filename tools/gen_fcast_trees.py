#!/usr/bin/env python3
"""Writes the tree-walk fixture of the forecast model tests, with the standard
library only and a fixed seed:

  tests/fixtures/fcast/trees50.json       a LightGBM-style model dump of 50 trees
                                           of depth up to 8 over columns 0..81
  tests/fixtures/fcast/trees50_rows.json  200 rows and their raw scores

The raw scores come from the plain recursive walker below, which follows
LightGBM's numerical split rule node by node; the station's depth-synchronous
evaluator must agree with it. The dump carries all three missing kinds, both
default directions and thresholds 0.0, +-1e-35, +-1e-36 and small random values;
the rows carry NaN, 0.0, +-1e-34, +-1e-35 and +-1e-36.

Made with:  python3 tools/gen_fcast_trees.py tests/fixtures/fcast
"""
import json
import math
import os
import random
import sys

ZERO_THRESHOLD = 1e-35
N_COLS = 82
SPECIAL_THR = [0.0, 1e-35, -1e-35, 1e-36, -1e-36]
SPECIAL_VAL = [float("nan"), 0.0, 1e-34, -1e-34, 1e-35, -1e-35, 1e-36, -1e-36]
MISSING = ["None", "Zero", "NaN"]


def make_node(rng, depth, max_depth):
    if depth == max_depth or (depth > 0 and rng.random() < 0.25):
        return {"leaf_value": round(rng.uniform(-1.0, 1.0), 6), "leaf_count": rng.randint(1, 100)}
    thr = rng.choice(SPECIAL_THR) if rng.random() < 0.4 else rng.uniform(-2e-3, 2e-3) * rng.choice([1.0, 1e3])
    return {
        "split_index": depth,
        "split_feature": rng.randrange(N_COLS),
        "threshold": thr,
        "decision_type": "<=",
        "default_left": rng.random() < 0.5,
        "missing_type": rng.choice(MISSING),
        "internal_count": rng.randint(100, 1000),
        "left_child": make_node(rng, depth + 1, max_depth),
        "right_child": make_node(rng, depth + 1, max_depth),
    }


def walk(node, row):
    """LightGBM's numerical rule, one node at a time."""
    while "split_feature" in node:
        v = row[node["split_feature"]]
        kind = node["missing_type"]
        is_nan = math.isnan(v)
        if is_nan and kind != "NaN":
            v = 0.0
        missing = (kind == "NaN" and is_nan) or (kind == "Zero" and -ZERO_THRESHOLD < v <= ZERO_THRESHOLD)
        if missing:
            go_left = node["default_left"]
        else:
            go_left = v <= node["threshold"]
        node = node["left_child"] if go_left else node["right_child"]
    return node["leaf_value"]


def main(out_dir):
    rng = random.Random(20260302)
    trees = []
    for i in range(50):
        max_depth = 8 if i % 5 == 0 else rng.randint(1, 8)
        trees.append({"tree_index": i, "num_leaves": 0, "tree_structure": make_node(rng, 0, max_depth)})
    dump = {"name": "tree", "version": "v4", "num_class": 1, "objective": "binary sigmoid:1",
            "max_feature_idx": N_COLS - 1, "tree_info": trees}
    rows = []
    for _ in range(200):
        row = []
        for _ in range(N_COLS):
            r = rng.random()
            if r < 0.3:
                row.append(rng.choice(SPECIAL_VAL))
            elif r < 0.5:
                row.append(rng.choice(SPECIAL_THR))
            else:
                row.append(rng.uniform(-3e-3, 3e-3) * rng.choice([1.0, 1e3]))
        rows.append(row)
    raw = []
    for row in rows:
        total = 0.0
        for t in trees:
            total += walk(t["tree_structure"], row)
        raw.append(total)
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "trees50.json"), "w") as f:
        json.dump(dump, f)
    with open(os.path.join(out_dir, "trees50_rows.json"), "w") as f:
        json.dump({"rows": rows, "raw": raw}, f)  # NaN is written as the literal NaN


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tests/fixtures/fcast")
