#!/usr/bin/env python3
"""Prints each benchmark of a Google Benchmark JSON file as a ratio to its group's baseline."""
import json
import re
import sys


def family(name):
    """The name without the suffixes Google Benchmark adds for timing and iteration options."""
    return re.sub(r"(/(iterations:\d+|manual_time|real_time|min_time:[^/]+|repeats:\d+|threads:\d+))+$", "", name)


# Fields Google Benchmark writes for every row; anything else is a counter of the benchmark's own.
STANDARD_FIELDS = {
    "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
    "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit",
    "bytes_per_second", "items_per_second", "label", "error_occurred", "error_message",
    "aggregate_name", "aggregate_unit", "name",
}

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
            # Rows whose figures are already fractions of one run (the profiler's
            # shares of host time) print those instead of a ratio.
            counters = {k: v for k, v in b.items() if k not in STANDARD_FIELDS and isinstance(v, (int, float))}
            if counters:
                figures = ", ".join(f"{k} {v:.3f}" for k, v in sorted(counters.items()))
                print(f"{program}: {group}/{subject}: {figures}")
            else:
                print(f"{program}: {group}/{subject}: no baseline")
            continue
        ratio = b["real_time"] / base["real_time"]
        line = f"{program}: {group}/{subject}: {ratio:.3f} x the time of {group}/baseline"
        if "bytes_per_second" in b and "bytes_per_second" in base:
            line += f" ({b['bytes_per_second'] / base['bytes_per_second']:.3f} x its bytes/s)"
        if "items_per_second" in b and "items_per_second" in base:
            line += f" ({b['items_per_second'] / base['items_per_second']:.3f} x its items/s)"
        print(line)
