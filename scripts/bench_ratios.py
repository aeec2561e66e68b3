#!/usr/bin/env python3
"""Prints each row of a Google Benchmark JSON file as a ratio to its group's
baseline, beside the goal kept for it in a goals.txt of bench/, and exits 1
when a goal is missed, a row with a goal did not run, or a row failed.

A goals line reads: PROGRAM ROW MEASURE OP VALUE [# why]. ROW is Group/subject;
MEASURE is one of
  speed               the row's speed as a multiple of the baseline's: bytes/s,
                      else items/s, else the baseline's time over the row's
  time                the row's time over the baseline's
  speed_vs:SUBJECT    the row's speed as a multiple of Group/SUBJECT's
  counter:NAME        a counter the row reports
  ms                  the row's own wall time in milliseconds, for the few
                      goals set in time (device creation)
  slowest_step        for a ROW that names a family of rows ending in /N
                      (Group/subject/1, /2, ...): the largest time of a row
                      over that of the row with the next smaller N
OP is >= or <=. With --partial (the programs ran under a filter) a goal whose
row did not run is passed over. A row run several times (Repetitions) is read
as the median of each of its figures, so that one disturbed run does not
decide it.
"""
import glob
import json
import os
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


def read_goals(root):
    goals = []
    for path in sorted(glob.glob(os.path.join(root, "bench", "**", "goals.txt"), recursive=True)):
        with open(path) as f:
            for number, line in enumerate(f, 1):
                text, _, why = line.partition("#")
                words = text.split()
                if not words:
                    continue
                if len(words) != 5 or words[3] not in (">=", "<="):
                    sys.exit(f"{path}:{number}: expected PROGRAM ROW MEASURE >=|<= VALUE")
                goals.append({"program": words[0], "row": words[1], "measure": words[2], "op": words[3],
                              "value": float(words[4]), "why": why.strip(), "where": f"{path}:{number}"})
    return goals


def median_row(reps):
    """One run as it stands; several as the median of each number they report."""
    if len(reps) == 1:
        return reps[0]
    row = dict(reps[0])
    for key, value in reps[0].items():
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            values = sorted(r[key] for r in reps if isinstance(r.get(key), (int, float)))
            middle = len(values) // 2
            row[key] = values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2
    return row


def speed(row, base):
    for field in ("bytes_per_second", "items_per_second"):
        if field in row and field in base and base[field] > 0:
            return row[field] / base[field]
    return base["real_time"] / row["real_time"] if row["real_time"] > 0 else float("inf")


def figure(goal, rows):
    """The goal's figure, or a reason why there is none."""
    group, _, subject = goal["row"].partition("/")
    measure = goal["measure"]
    if measure == "slowest_step":
        steps = sorted((int(s.rpartition("/")[2]), r) for s, r in rows.get(group, {}).items()
                       if s.rpartition("/")[0] == subject and s.rpartition("/")[2].isdigit())
        if len(steps) < 2:
            return None, "fewer than two rows ran"
        return max(b["real_time"] / a["real_time"] for (_, a), (_, b) in zip(steps, steps[1:])), None
    row = rows.get(group, {}).get(subject)
    if row is None:
        return None, "did not run"
    if measure == "ms":
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[row.get("time_unit", "ns")]
        return row["real_time"] * scale, None
    if measure.startswith("counter:"):
        name = measure.split(":", 1)[1]
        return (row[name], None) if name in row else (None, f"has no counter {name}")
    other = measure.split(":", 1)[1] if measure.startswith("speed_vs:") else "baseline"
    base = rows[group].get(other)
    if base is None:
        return None, f"{group}/{other} did not run"
    if measure == "time":
        return row["real_time"] / base["real_time"], None
    if measure in ("speed",) or measure.startswith("speed_vs:"):
        return speed(row, base), None
    return None, f"unknown measure {measure}"


def main():
    args = [a for a in sys.argv[1:] if a != "--partial"]
    partial = "--partial" in sys.argv[1:]
    path, program = args[0], args[1]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(path) as f:
        runs = [b for b in json.load(f)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    failed = False
    repeats = {}
    for b in runs:
        name = family(b["name"])
        if b.get("error_occurred"):
            print(f"{program}: {name}: FAILED: {b.get('error_message', 'error')}")
            failed = True
            continue
        repeats.setdefault(name, []).append(b)
    rows = {}
    for name, reps in repeats.items():
        group, _, subject = name.partition("/")
        rows.setdefault(group, {})[subject] = median_row(reps)

    goals = [g for g in read_goals(root) if g["program"] == program]
    by_row = {}
    for g in goals:
        by_row.setdefault(g["row"], []).append(g)

    def verdicts(name):
        nonlocal failed
        out = []
        for g in by_row.pop(name, []):
            value, reason = figure(g, rows)
            if value is None and partial and reason.endswith("did not run"):
                continue
            if value is None:
                out.append(f"goal {g['measure']} {g['op']} {g['value']:g}: MISSED ({reason})")
                failed = True
                continue
            ok = value >= g["value"] if g["op"] == ">=" else value <= g["value"]
            failed |= not ok
            out.append(f"{g['measure']} {value:.3f}, goal {g['op']} {g['value']:g}: {'ok' if ok else 'MISSED'}")
        return out

    for group, members in rows.items():
        base = members.get("baseline")
        for subject, b in members.items():
            if subject == "baseline":
                continue
            counters = {k: v for k, v in b.items() if k not in STANDARD_FIELDS and isinstance(v, (int, float))}
            line = f"{program}: {group}/{subject}: "
            if base is not None:
                line += f"{b['real_time'] / base['real_time']:.3f} x the time of {group}/baseline"
                line += f", {speed(b, base):.3f} x its speed"
            if counters:
                line += ("; " if base is not None else "") + ", ".join(f"{k} {v:.3f}" for k, v in sorted(counters.items()))
            if base is None and not counters:
                line += "no baseline"
            v = verdicts(f"{group}/{subject}")
            print(line + ("" if v else " (no goal)"))
            for text in v:
                print(f"    {text}")
    # Goals on families of rows, and goals whose rows never ran.
    for name in list(by_row):
        for text in verdicts(name):
            print(f"{program}: {name}: {text}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
