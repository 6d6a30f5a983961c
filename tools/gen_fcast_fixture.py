#!/usr/bin/env python3
"""Writes a tiny forecast model artefact with an archive writer that is not the
station's own (Python's zipfile, the NPY bytes packed with struct), so that the
station's reader is checked against an independent writer:

  tests/fixtures/fcast/fcast_NQ_R40_fixture.npz
  tests/fixtures/fcast/fcast_NQ_R40_fixture.json

Head m1 is one tree in pre-order:
  node 0: column 0 <= 0.0, missing NaN, default left
  node 1: leaf -0.5
  node 2: column 3 <= 1.5, missing Zero, default right
  node 3: leaf 0.25
  node 4: leaf 1.0
with an initial score of 0.1 and isotonic knots x (0.3, 0.7), y (0.35, 0.65).
The member m1_thr is big-endian ('>f8'), m1_value is stored uncompressed, m1_roots
carries an NPY version 2.0 header, the others are deflated version 1.0 members.

Raw scores (init 0.1 plus the leaf), written into the metadata under "check":
  [-1, 0, 0, 5]     -> -0.4   (column 0 goes left)
  [NaN, 0, 0, 5]    -> -0.4   (NaN takes the default left)
  [1, 0, 0, 1.0]    ->  0.35
  [1, 0, 0, 2.0]    ->  1.1
  [1, 0, 0, 0.0]    ->  1.1   (zero is missing: default right)
  [1, 0, 0, NaN]    ->  1.1

Made with:  python3 tools/gen_fcast_fixture.py tests/fixtures/fcast
"""
import json
import os
import struct
import sys
import zipfile


def npy(descr, fmt, values, version=1):
    header = "{'descr': '%s', 'fortran_order': False, 'shape': (%d,), }" % (descr, len(values))
    lead = 10 if version == 1 else 12
    pad = (64 - (lead + len(header) + 1) % 64) % 64
    header = (header + " " * pad + "\n").encode("latin1")
    if version == 1:
        pre = b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header))
    else:
        pre = b"\x93NUMPY\x02\x00" + struct.pack("<I", len(header))
    return pre + header + struct.pack(fmt[0] + fmt[1] * len(values), *values)


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    members = [
        ("m1_feat.npy", npy("<i2", "<h", [0, -1, 3, -1, -1]), zipfile.ZIP_DEFLATED),
        ("m1_thr.npy", npy(">f8", ">d", [0.0, 0.0, 1.5, 0.0, 0.0]), zipfile.ZIP_DEFLATED),
        ("m1_dleft.npy", npy("|b1", "<?", [True, False, False, False, False]), zipfile.ZIP_DEFLATED),
        ("m1_missing.npy", npy("|u1", "<B", [2, 0, 1, 0, 0]), zipfile.ZIP_DEFLATED),
        ("m1_left.npy", npy("<i4", "<i", [1, 1, 3, 3, 4]), zipfile.ZIP_DEFLATED),
        ("m1_right.npy", npy("<i4", "<i", [2, 1, 4, 3, 4]), zipfile.ZIP_DEFLATED),
        ("m1_value.npy", npy("<f8", "<d", [0.0, -0.5, 0.0, 0.25, 1.0]), zipfile.ZIP_STORED),
        ("m1_roots.npy", npy("<i4", "<i", [0], version=2), zipfile.ZIP_DEFLATED),
        ("m1_meta.npy", npy("<f8", "<d", [2.0, 0.1, 1.0, 4.0]), zipfile.ZIP_DEFLATED),
        ("m1_iso_x.npy", npy("<f8", "<d", [0.3, 0.7]), zipfile.ZIP_DEFLATED),
        ("m1_iso_y.npy", npy("<f8", "<d", [0.35, 0.65]), zipfile.ZIP_DEFLATED),
    ]
    with zipfile.ZipFile(os.path.join(out_dir, "fcast_NQ_R40_fixture.npz"), "w") as z:
        for name, data, how in members:
            z.writestr(zipfile.ZipInfo(name, date_time=(2026, 3, 2, 0, 0, 0)), data, compress_type=how)
    nan = float("nan")
    check = {
        "rows": [[-1, 0, 0, 5], [nan, 0, 0, 5], [1, 0, 0, 1.0], [1, 0, 0, 2.0], [1, 0, 0, 0.0], [1, 0, 0, nan]],
        "raw": [-0.4, -0.4, 0.35, 1.1, 1.1, 1.1],
    }
    meta = {"root": "NQ", "tf": "R40", "range_ticks": 40, "schema_hash": "296a164c9fcb",
            "model_hash": "fixture-1", "trees": {"m1": 1}, "check": check}
    with open(os.path.join(out_dir, "fcast_NQ_R40_fixture.json"), "w") as f:
        json.dump(meta, f)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tests/fixtures/fcast")
