#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""report.py - the table of one qel-bench run: each contender's median time and
its ratio to the floor of the same job (the benchmark labelled "floor" in that
job), all taken from the same JSON file.

    python3 bench/report.py build-bench/bench-results.json

Prints Markdown, so the table can go into the README as it stands. The targets
column only reads the ratios; nothing here fails on a time.
"""
import json
import math
import os
import sys

# Jobs in the order shown, with a title and the ratio each one aims at for ours.
# The list into a new vector comes first: it is what a module loading its
# plug-ins at start pays. The refill of a kept vector follows.
JOBS = [
    ("sqlite.list_new", "SQLite, list: all rows of one type into a new vector", 1.10),
    ("sqlite.list", "SQLite, list refilled into a kept vector", 1.10),
    ("sqlite.lookup", "SQLite, lookup: one row by ID", 1.10),
    ("pg.list_new", "PostgreSQL, list: all rows of one type into a new vector", 1.15),
    ("pg.list", "PostgreSQL, list refilled into a kept vector", 1.15),
    ("pg.lookup", "PostgreSQL, lookup: one row by ID", 1.00),
    ("mariadb.list", "MariaDB through ODBC, list refilled into a kept vector", 1.10),
    ("mariadb.lookup", "MariaDB through ODBC, lookup: one row by ID", 1.10),
]
OURS = "PluginManager"
# The peers, each as its documentation shows and at its best (statements kept,
# SQLite's per-call locking off where its API lets a user turn it off); the
# verdict compares ours with the fastest of them and with the fastest
# hand-written client.
PEERS = ("SQLiteCpp", "SQLiteCpp_kept", "SQLiteCpp_kept_nomutex", "SOCI", "SOCI_prepared")
HAND_WRITTEN = ("raw_sqlite3", "raw_sqlite3_prepared", "raw_sqlite3_utf8", "raw_libpq", "raw_libpq_prepared")
# Rows in this order within a job; contenders not named here follow by name.
ORDER = ["PluginManager", "PluginManager_odbc", "raw_sqlite3", "raw_sqlite3_prepared", "raw_sqlite3_utf8",
         "raw_libpq", "raw_libpq_prepared", "raw_odbc", "SQLiteCpp", "SQLiteCpp_kept", "SQLiteCpp_kept_nomutex",
         "SOCI", "SOCI_prepared"]
UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    spread = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            parts = b["name"].split("/")
            runs[(parts[0], parts[1])] = {"error": b.get("error_message", "error")}
            continue
        parts = b["run_name"].split("/") if "run_name" in b else b["name"].split("/")
        key = (parts[0], parts[1])
        # How far the repetitions spread, kept beside the median.
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "cv":
            spread[key] = b["real_time"]
            continue
        # The median of the repetitions, or the one run when there was only one.
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if b.get("run_type") == "iteration" and key in runs:
            continue
        runs[key] = b
    for key, cv in spread.items():
        if key in runs and "error" not in runs[key]:
            runs[key]["spread"] = cv
    return data.get("context", {}), runs


def ns(b):
    return b["real_time"] * UNIT_NS[b["time_unit"]]


def fmt_time(t_ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if t_ns >= scale:
            return f"{t_ns / scale:.3g} {unit}" if t_ns / scale < 100 else f"{t_ns / scale:.0f} {unit}"
    return f"{t_ns:.0f} ns"


def fmt_count(x):
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return ""
    return f"{x:,.0f}"


def job_rows(runs, job):
    rows = [(c, b) for (j, c), b in runs.items() if j == job]
    rows.sort(key=lambda r: (ORDER.index(r[0]) if r[0] in ORDER else len(ORDER), r[0]))
    floor = next((b for _, b in rows if "error" not in b and b.get("label") == "floor"), None)
    return rows, floor


def verdict(ratio, target, best):
    text = f"{ratio:.2f}× the floor, {'within' if ratio <= target else 'over'} the {target:.2f}× target"
    for what, (name, ratio_to) in best.items():
        text += f"; {ratio_to:.2f}× the {what} ({name})"
    return text


def print_job(runs, job, title, target):
    rows, floor = job_rows(runs, job)
    if not rows:
        return
    print(f"#### {title}\n")
    print("| contender | median | ratio to floor | per row | allocations per call |")
    print("|---|---:|---:|---:|---:|")
    for contender, b in rows:
        if "error" in b:
            print(f"| {contender} | error: {b['error']} | | | |")
            continue
        ratio = ns(b) / ns(floor) if floor else float("nan")
        per_row = fmt_time(ns(b) / b["rows"]) if b.get("rows") else ""
        name = contender + (" (floor)" if b is floor else "")
        median = fmt_time(ns(b)) + (f" ±{100 * b['spread']:.1f} %" if "spread" in b else "")
        print(f"| {name} | {median} | {ratio:.2f} | {per_row} | {fmt_count(b.get('allocs'))} |")
    ours_name = OURS if OURS in dict(rows) else OURS + "_odbc"
    ours = dict(rows).get(ours_name)
    if ours and floor and "error" not in ours:
        best = {}
        for what, names in (("fastest peer", PEERS), ("fastest hand-written client", HAND_WRITTEN)):
            fastest = min(((ns(b), c) for c, b in rows if c in names and "error" not in b), default=None)
            if fastest:
                best[what] = (fastest[1], ns(ours) / fastest[0])
        print(f"\n{ours_name}: {verdict(ns(ours) / ns(floor), target, best)}.\n")


def print_scaling(runs):
    lists = sorted({int(j.split("@")[1]) for j, _ in runs if j.startswith("sqlite.list@")})
    lookups = sorted({int(j.split("@")[1]) for j, _ in runs if j.startswith("sqlite.lookup@")})
    if not lists and not lookups:
        return
    print("#### SQLite, scaling: cost per row of a list, and of a lookup by table size\n")
    print("| job | PluginManager | floor | ratio |")
    print("|---|---:|---:|---:|")
    for n in lists:
        rows, floor = job_rows(runs, f"sqlite.list@{n}")
        ours = dict(rows).get(OURS)
        if ours and floor and "error" not in ours:
            print(f"| list of {n:,} rows, per row | {fmt_time(ns(ours) / n)} | {fmt_time(ns(floor) / n)} "
                  f"| {ns(ours) / ns(floor):.2f} |")
    main_rows, main_floor = job_rows(runs, "sqlite.lookup")
    tables = [(n, f"sqlite.lookup@{n}") for n in lookups]
    ours_main = dict(main_rows).get(OURS)
    if ours_main and main_floor and "error" not in ours_main:
        tables.append((None, "sqlite.lookup"))
    for n, job in tables:
        rows, floor = job_rows(runs, job)
        ours = dict(rows).get(OURS)
        if ours and floor and "error" not in ours:
            size = f"{n:,} rows" if n else "the main table"
            print(f"| lookup in {size} | {fmt_time(ns(ours))} | {fmt_time(ns(floor))} | {ns(ours) / ns(floor):.2f} |")
    print()


# Peak-memory jobs: what each counts, by the prefix of its name.
MEMORY_JOBS = [
    ("sqlite.peak_memory@", "SQLite, peak heap of one list of {n:,} rows into a new vector"),
    ("pg.peak_memory@", "PostgreSQL, peak heap (malloc included) of one list of {n:,} rows into a new vector"),
    ("mariadb.peak_memory@", "MariaDB through ODBC, peak heap (malloc included) of one list of {n:,} rows into a new vector"),
]


def print_memory(runs):
    jobs = [(j, title) for prefix, title in MEMORY_JOBS
            for j in sorted({j for j, _ in runs if j.startswith(prefix)})]
    for job, title in jobs:
        n = int(job.split("@")[1])
        rows, floor = job_rows(runs, job)
        print("#### " + title.format(n=n) + "\n")
        print("| contender | peak bytes | per row | ratio to floor | allocations |")
        print("|---|---:|---:|---:|---:|")
        for contender, b in rows:
            if "error" in b:
                print(f"| {contender} | error: {b['error']} | | | |")
                continue
            ratio = b["peak_bytes"] / floor["peak_bytes"] if floor else float("nan")
            name = contender + (" (floor)" if b is floor else "")
            print(f"| {name} | {b['peak_bytes'] / 1e6:.1f} MB | {b['peak_bytes'] / n:.0f} B | {ratio:.2f} "
                  f"| {fmt_count(b.get('allocs'))} |")
        ours_name = OURS if OURS in dict(rows) else OURS + "_odbc"
        ours = dict(rows).get(ours_name)
        if ours and floor and "error" not in ours:
            ratio = ours["peak_bytes"] / floor["peak_bytes"]
            print(f"\n{ours_name}: {ratio:.2f}× the floor's peak, {'meets' if ratio <= 1.2 else 'misses'} ≤ 1.20×.\n")


def machine(context):
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "")
    except OSError:
        pass
    cpus = context.get("num_cpus") or os.cpu_count()
    return f"{cpus} × {model or 'unknown CPU'} at {context.get('mhz_per_cpu', '?')} MHz, {context.get('date', '')}"


LEGEND = """Contenders: PluginManager is this library (the built-in SQLite engine, or the
PostgreSQL engine on libpq); PluginManager_odbc is this library's ODBC engine
with the PostgreSQL Unicode driver, or on MariaDB with MariaDB's (SOCI there
with its MySQL back end). raw_sqlite3 prepares, binds, steps,
reads sqlite3_column_text16 into std::u16string and finalises in every call;
raw_sqlite3_prepared prepares once and resets; raw_sqlite3_utf8 prepares once
and widens SQLite's UTF-8 text by hand. raw_libpq runs PQexecParams and
decodes the text to UTF-16; raw_libpq_prepared prepares once and runs
PQexecPrepared. raw_odbc is a hand-written client of the same ODBC driver
(prepared once, columns bound): the driver's own share. SQLiteCpp and SOCI are
used as their documentation shows and deliver UTF-8: a statement made for
each call, and, as _kept and _prepared, made once and run again
(SQLiteCpp_kept_nomutex with SQLite's locking of each call off; SOCI's SQLite
back end offers no such setting)."""


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: report.py RESULTS.json")
    context, runs = load(sys.argv[1])
    print(f"Machine: {machine(context)}. Medians of the repetitions, with their coefficient of variation "
          f"(±); each ratio divides by the floor of its own job, measured in the same run.\n")
    for job, title, target in JOBS:
        print_job(runs, job, title, target)
    print_scaling(runs)
    print_memory(runs)
    print(LEGEND)


if __name__ == "__main__":
    main()
