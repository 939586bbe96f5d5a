#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""instructions.py - the table of one bench/instructions run: callgrind's counts
of each benchmark's own loop, per row of a list and per lookup, with each job's
ratio to its floor (the benchmark labelled "floor" in the same job).

    python3 bench/instructions.py RESULTS.json DUMP_FOLDER

The folder holds callgrind's dumps: a dump that qel-bench requests, labelled
"qel-bench run NAME", opens each run; the last dump before FinishKeepRunning
after it holds that run's loop. Prints Markdown.
"""
import glob
import json
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import JOBS, ORDER  # noqa: E402

MARK = "Client Request: qel-bench run "
# Further events, when callgrind was asked to simulate them, shown per unit.
EXTRA = [
    ("branch mispredicts", ("Bcm", "Bim")),
    ("I1 misses", ("I1mr",)),
    ("D1 misses", ("D1mr", "D1mw")),
    ("LL misses", ("ILmr", "DLmr", "DLmw")),
]


def read_dump(path):
    """(part, trigger, {event: count}) from a dump's header."""
    part, trigger, events = 0, "", []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("part:"):
                part = int(line.split(":", 1)[1])
            elif line.startswith("desc: Trigger:"):
                trigger = line.split(":", 2)[2].strip()
            elif line.startswith("events:"):
                events = line.split(":", 1)[1].split()
            elif line.startswith("summary:"):
                counts = [int(x) for x in line.split(":", 1)[1].split()]
                return part, trigger, dict(zip(events, counts))
    return part, trigger, {}


def loops_by_run(folder):
    """{benchmark name: [events of each run's loop, in run order]}."""
    dumps = sorted((read_dump(p) for p in glob.glob(os.path.join(folder, "callgrind.out*"))), key=lambda d: d[0])
    loops, name, last = {}, None, None

    def close():
        if name is not None:
            loops.setdefault(name, []).append(last)

    for _, trigger, counts in dumps:
        if trigger.startswith(MARK):
            close()
            name, last = trigger[len(MARK):], None
        elif "FinishKeepRunning" in trigger:
            last = counts
    close()
    return loops


def runs_by_name(path):
    with open(path) as f:
        text = f.read()
    if not text.strip():
        sys.exit("instructions: no benchmark ran (does the filter match any?)")
    data = json.loads(text)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type", "iteration") == "iteration":
            # "job/contender", without the suffixes such as /real_time.
            name = "/".join(b.get("run_name", b["name"]).split("/")[:2])
            runs.setdefault(name, []).append(b)
    return runs


def per_unit(loops, runs):
    """{name: (label, {event: median per unit}) or error text}."""
    out = {}
    for name, reps in runs.items():
        counted = loops.get(name, [])
        values = {}
        error = None
        for k, b in enumerate(reps):
            if b.get("error_occurred"):
                error = b.get("error_message", "error")
                continue
            events = counted[k] if k < len(counted) else None
            if not events:
                error = "no loop was counted"
                continue
            units = b["iterations"] * (b["rows"] if "rows" in b and ".lookup" not in name else 1)
            for event, count in events.items():
                values.setdefault(event, []).append(count / units)
        if values:
            out[name] = (b.get("label", ""), {e: statistics.median(v) for e, v in values.items()})
        else:
            out[name] = error or "no run"
    return out


def fmt(x):
    return f"{x:,.0f}" if x >= 10 else f"{x:.2f}"


def print_job(job, title, rows):
    rows.sort(key=lambda r: (ORDER.index(r[0]) if r[0] in ORDER else len(ORDER), r[0]))
    unit = "lookup" if ".lookup" in job else "row"
    floor = next((v[1] for _, v in rows if not isinstance(v, str) and v[0] == "floor"), None)
    events = next((v[1] for _, v in rows if not isinstance(v, str)), {})
    extra = [(label, keys) for label, keys in EXTRA if all(k in events for k in keys)]
    print(f"#### {title}\n")
    print(f"| contender | instructions per {unit} | ratio to floor |" + "".join(f" {l} per {unit} |" for l, _ in extra))
    print("|---|---:|---:|" + "---:|" * len(extra))
    for contender, v in rows:
        if isinstance(v, str):
            print(f"| {contender} | error: {v} | |" + " |" * len(extra))
            continue
        label, counts = v
        ratio = f"{counts['Ir'] / floor['Ir']:.2f}" if floor else ""
        name = contender + (" (floor)" if label == "floor" else "")
        cells = "".join(f" {fmt(sum(counts[k] for k in keys))} |" for _, keys in extra)
        print(f"| {name} | {fmt(counts['Ir'])} | {ratio} |{cells}")
    print()


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: instructions.py RESULTS.json DUMP_FOLDER")
    results = per_unit(loops_by_run(sys.argv[2]), runs_by_name(sys.argv[1]))
    jobs = {}
    for name, v in results.items():
        job, contender = name.split("/", 1)
        jobs.setdefault(job, []).append((contender, v))
    titles = {job: title for job, title, _ in JOBS}
    known = [job for job, _, _ in JOBS]
    for job in sorted(jobs, key=lambda j: (known.index(j) if j in known else len(known), j)):
        print_job(job, titles.get(job, job), jobs[job])
    print("Instructions counted by callgrind in each benchmark's own loop, medians of the repetitions;\n"
          "a list's per row, a lookup's per lookup.")


if __name__ == "__main__":
    main()
