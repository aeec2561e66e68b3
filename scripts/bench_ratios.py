#!/usr/bin/env python3
"""Prints each benchmark of a Google Benchmark JSON file as a ratio to its group's baseline."""
import json
import re
import sys


def family(name):
    """The name without the suffixes Google Benchmark adds for timing and iteration options."""
    return re.sub(r"(/(iterations:\d+|manual_time|real_time|min_time:[^/]+|repeats:\d+|threads:\d+))+$", "", name)


path, program = sys.argv[1], sys.argv[2]
with open(path) as f:
    runs = [b for b in json.load(f)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]

groups = {}
for b in runs:
    group, _, subject = family(b["name"]).partition("/")
    groups.setdefault(group, {})[subject] = b

for group, members in groups.items():
    base = members.get("baseline")
    for subject, b in members.items():
        if subject == "baseline":
            continue
        if base is None:
            print(f"{program}: {group}/{subject}: no baseline")
            continue
        ratio = b["real_time"] / base["real_time"]
        line = f"{program}: {group}/{subject}: {ratio:.3f} x the time of {group}/baseline"
        if "bytes_per_second" in b and "bytes_per_second" in base:
            line += f" ({b['bytes_per_second'] / base['bytes_per_second']:.3f} x its bytes/s)"
        if "items_per_second" in b and "items_per_second" in base:
            line += f" ({b['items_per_second'] / base['items_per_second']:.3f} x its items/s)"
        print(line)
