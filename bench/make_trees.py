#!/usr/bin/env python3
"""Makes the benchmark trees under ROOT, random contents from a fixed seed:
T1 = 5,000 files of 4 KiB in 250 leaf directories three levels deep; T2 = 16 files of 16 MiB;
mem/src.bin, one file of 4 KiB.   usage: make_trees.py ROOT [--files-per-dir N]
"""
import argparse
import os
import random

parser = argparse.ArgumentParser()
parser.add_argument("root")
parser.add_argument("--files-per-dir", type=int, default=20, help="T1's files per leaf directory (20: 5,000)")
parser.add_argument("--only", choices=["T1", "T2", "mem"], help="make only this one")
args = parser.parse_args()
rng = random.Random(20260101)
if args.only in (None, "T1"):
    for a in range(5):
        for b in range(5):
            for c in range(10):
                d = os.path.join(args.root, "T1", f"a{a}", f"b{b}", f"c{c}")
                os.makedirs(d)
                for f in range(args.files_per_dir):
                    with open(os.path.join(d, f"file{f:02}.dat"), "wb") as out:
                        out.write(rng.randbytes(4096))
if args.only in (None, "T2"):
    os.makedirs(os.path.join(args.root, "T2"))
    for f in range(16):
        with open(os.path.join(args.root, "T2", f"big{f:02}.bin"), "wb") as out:
            for _ in range(16):
                out.write(rng.randbytes(1 << 20))
if args.only in (None, "mem"):
    os.makedirs(os.path.join(args.root, "mem"), exist_ok=True)
    with open(os.path.join(args.root, "mem", "src.bin"), "wb") as out:
        out.write(rng.randbytes(4096))
