#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""chart.py - the chart of one qel-bench run: for each job of the table, every
contender's median as a ratio to the floor of the same job, with the floor at
1 and PluginManager's target marked. Reads the same JSON as report.py, through
report.py's own reading of it, so the chart and the table cannot disagree.

    python3 bench/chart.py build-bench/bench-results.json build-bench/bench-chart.svg

Writes an SVG whose bytes depend only on the results (no time stamp, fixed ids).
"""
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402  (after choosing the backend)

import report  # noqa: E402

OURS_COLOUR = "#d9534f"
OTHER_COLOUR = "#5b8db8"
FLOOR_COLOUR = "#444444"


def panels(runs):
    """(title, [(contender, ratio)], target, what) per job that has a floor."""
    found = []
    for job, title, target in report.JOBS:
        rows, floor = report.job_rows(runs, job)
        if floor:
            bars = [(c, report.ns(b) / report.ns(floor)) for c, b in rows if "error" not in b]
            found.append((title, bars, target, "median time"))
    for job in sorted({j for j, _ in runs if j.startswith("sqlite.peak_memory@")}):
        rows, floor = report.job_rows(runs, job)
        if floor:
            n = int(job.split("@")[1])
            bars = [(c, b["peak_bytes"] / floor["peak_bytes"]) for c, b in rows if "error" not in b]
            found.append((f"SQLite, peak heap of one list of {n:,} rows", bars, 1.2, "peak heap"))
    return found


def draw(found, context, path):
    plt.rcParams["svg.hashsalt"] = "qel-bench"
    plt.rcParams["svg.fonttype"] = "none"
    heights = [0.9 + 0.32 * len(bars) for _, bars, _, _ in found]
    fig, axes = plt.subplots(len(found), 1, figsize=(8, sum(heights) + 0.6),
                             gridspec_kw={"height_ratios": heights}, squeeze=False)
    top = max(max(r for _, r in bars) for _, bars, _, _ in found)
    for ax, (title, bars, target, what) in zip(axes[:, 0], found):
        names = [c for c, _ in bars][::-1]
        ratios = [r for _, r in bars][::-1]
        colours = [OURS_COLOUR if c == report.OURS else OTHER_COLOUR for c in names]
        ax.barh(names, ratios, color=colours, height=0.6)
        for y, ratio in enumerate(ratios):
            ax.text(ratio, y, f" {ratio:.2f}×", va="center", fontsize=8)
        ax.axvline(1.0, color=FLOOR_COLOUR, linewidth=1, label="floor")
        ax.axvline(target, color=OURS_COLOUR, linewidth=1, linestyle="--", label=f"{report.OURS}'s target")
        ax.set_xlim(0, max(top, target) * 1.15)
        ax.set_title(f"{title}: {what} / floor; target {target:.2f}×", fontsize=9, loc="left")
        ax.tick_params(labelsize=8)
        ax.spines[["top", "right"]].set_visible(False)
    fig.legend(*axes[0, 0].get_legend_handles_labels(), loc="upper right", fontsize=7, frameon=False)
    axes[-1, 0].set_xlabel("ratio to the floor of the same job, same run (1 = floor)", fontsize=8)
    fig.suptitle(f"qel-bench, {context.get('date', '')[:10]}: medians of the repetitions", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, format="svg", metadata={"Date": None})


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: chart.py RESULTS.json CHART.svg")
    context, runs = report.load(sys.argv[1])
    found = panels(runs)
    if not found:
        sys.exit(f"chart.py: no job with a floor in {sys.argv[1]}")
    draw(found, context, sys.argv[2])


if __name__ == "__main__":
    main()
