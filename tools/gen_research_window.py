#!/usr/bin/env python3
"""Writes the window of 80 one-minute bars that the research indicator tests read
(tests/fixtures/fcast/research_bars80.csv). Bar i, 0 to 79:
  ts     1772463600 + 60 i
  close  c_i = 100 + 2 sin(i / 5) + 0.05 i
  high   c_i + 0.3 + 0.1 (i mod 3)
  low    c_i - 0.25 - 0.1 (i mod 4)
  open   the previous close (c_0 for bar 0)
  volume 100 + i
every price rounded to 4 decimals.

Made with:  python3 tools/gen_research_window.py tests/fixtures/fcast
"""
import math
import os
import sys


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    closes = [100 + 2 * math.sin(i / 5) + 0.05 * i for i in range(80)]
    with open(os.path.join(out_dir, "research_bars80.csv"), "w") as f:
        f.write("ts,open,high,low,close,volume\n")
        for i, c in enumerate(closes):
            o = closes[i - 1] if i else closes[0]
            h = c + 0.3 + 0.1 * (i % 3)
            lo = c - 0.25 - 0.1 * (i % 4)
            f.write("%d,%r,%r,%r,%r,%d\n" % (1772463600 + 60 * i, round(o, 4), round(h, 4), round(lo, 4), round(c, 4), 100 + i))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tests/fixtures/fcast")
