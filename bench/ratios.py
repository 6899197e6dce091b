#!/usr/bin/env python3
"""Prints speed ratios from a Google Benchmark JSON file: for every benchmark
whose name contains "Ours", the peers are the benchmarks whose names differ
only in that word (BM_Ours/x against BM_Stb/x, DecodeOursBench/x against
DecodeStbBench/x). The ratio is the peer's median time over ours: above 1 we
are faster."""
import json
import re
import sys


def main(path):
    with open(path) as f:
        data = json.load(f)
    medians = {}
    for b in data.get("benchmarks", []):
        if b.get("aggregate_name", "median") != "median":
            continue
        medians[b.get("run_name", b["name"])] = b["real_time"]
    rows = []
    for name, ours in medians.items():
        if "Ours" not in name:
            continue
        pre, post = name.split("Ours", 1)
        pattern = re.compile(re.escape(pre) + r"([A-Za-z0-9]+)" + re.escape(post) + "$")
        for other, t in medians.items():
            m = pattern.match(other)
            if m and m.group(1) != "Ours" and ours > 0:
                rows.append((name, m.group(1), t / ours))
    for name, peer, ratio in sorted(rows):
        print(f"  {name}: {ratio:.2f}x the speed of {peer}")


if __name__ == "__main__":
    main(sys.argv[1])
