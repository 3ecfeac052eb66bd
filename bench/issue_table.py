# SPDX-License-Identifier: MIT
"""Medians over the rounds of scripts/bench, per build, as Markdown tables.

    issue_table.py LABEL=RUN.json[,RUN.json...] [LABEL=...]

Each file is one process's --benchmark_out (JSON). The first label is this
build; every case's median is taken over all repetitions of all its rounds.
Each build's ratio is taken against spdlog as measured in that build's own
processes (the same code in every build, but each process lays out and
warms its memory its own way), so that a ratio always compares figures of
the same processes. Prints the targets measured by wall time, each build
beside this one, with the range of the ratio's per-round values (the
noise), then every case.
"""
import json
import statistics
import sys

# (what, case, threads, reference, floor, target): the ratio case / reference
# must be at most target.
TARGETS = [
    ("whole call, 1 server that accepts, 8 threads, stderr on /dev/null, against spdlog async"
     " (drop oldest)", "fair/dev_null/library_one_server", 8, "fair/dev_null/spdlog_async",
     None, 1.0),
    ("whole call, 8 servers that accept, 8 threads, stderr on /dev/null, against spdlog async"
     " (drop oldest)", "fair/dev_null/library_eight_servers", 8, "fair/dev_null/spdlog_async",
     None, 1.5),
    ("whole call, 1 server that accepts, 1 thread, stderr on a pipe, against spdlog sync",
     "fair/pipe/library_one_server", 1, "fair/pipe/spdlog_sync", None, 1.2),
    ("whole call, 1 server that accepts, 8 threads, stderr on a pipe, against spdlog sync",
     "fair/pipe/library_one_server", 8, "fair/pipe/spdlog_sync", None, 1.2),
    ("whole call, 1 server that accepts, 1 thread, stderr on a file, against spdlog sync",
     "fair/file/library_one_server", 1, "fair/file/spdlog_sync", None, 1.2),
    ("whole call, 1 server that accepts, 8 threads, stderr on a file, against spdlog sync",
     "fair/file/library_one_server", 8, "fair/file/spdlog_sync", None, 1.2),
    ("WriteLogWithFileName, 1 server that accepts, against spdlog sync's file sink flushed per"
     " line", "file/whole_one_server_accepting", 1, "file/spdlog_flushed", None, 1.3),
]


def case_key(run):
    name = run["run_name"]
    for suffix in ("/real_time", "/iterations:", "/threads:"):
        if suffix in name:
            name = name[: name.index(suffix)]
    return name, int(run.get("threads", 1))


def ns_per_item(run):
    items = run.get("items_per_second")
    if items:
        return 1e9 / items
    return None


def load(files):
    """{round: {case: [ns, ...]}} for one build's files, one round each."""
    rounds = []
    for path in files:
        with open(path, encoding="utf-8") as handle:
            document = json.load(handle)
        cases = {}
        for run in document.get("benchmarks", []):
            if run.get("run_type") != "iteration" or run.get("error_occurred"):
                continue
            value = ns_per_item(run)
            if value is not None:
                cases.setdefault(case_key(run), []).append(value)
        rounds.append(cases)
    return rounds


def load_dropped(files):
    """{case: [share, ...]}: the share of its lines that spdlog async
    dropped, per run, over one build's files."""
    shares = {}
    for path in files:
        with open(path, encoding="utf-8") as handle:
            document = json.load(handle)
        for run in document.get("benchmarks", []):
            if run.get("run_type") == "iteration" and "dropped_share" in run:
                shares.setdefault(case_key(run), []).append(run["dropped_share"])
    return shares


def median_of(rounds, key):
    values = [v for cases in rounds for v in cases.get(key, [])]
    return statistics.median(values) if values else None


def fmt(value, decimals=0):
    if value is None:
        return "-"
    return f"{value:,.{decimals}f}"


def ratio_range(rounds, key, reference_key):
    """The ratio's values per round, against the reference of the same
    process, as 'low-high'."""
    values = []
    for cases in rounds:
        if cases.get(key) and cases.get(reference_key):
            values.append(statistics.median(cases[key]) /
                          statistics.median(cases[reference_key]))
    if not values:
        return "-"
    return f"{min(values):.2f}-{max(values):.2f}x"


def main(arguments):
    builds = []
    dropped = {}
    for argument in arguments:
        label, _, files = argument.partition("=")
        builds.append((label, load([f for f in files.split(",") if f])))
        if not dropped:
            dropped = load_dropped([f for f in files.split(",") if f])
    if not builds:
        print(__doc__)
        return 2
    here_label, here = builds[0]
    header = "| case | target |"
    rule = "|---|---:|"
    for label, _ in builds:
        header += (f" {label} (ns) | reference in {label} (ns) | {label} / reference |"
                   f" {label}, per round |")
        rule += "---:|---:|---:|---:|"
    header += " write(2) floor (ns) | this build |"
    rule += "---:|---|"
    print(f"\nTargets by wall time, medians of every repetition of every round "
          f"({len(here)} rounds per build)\n")
    print(header)
    print(rule)
    for what, case, threads, reference, floor, target in TARGETS:
        key = (case, threads)
        reference_key = (reference, threads)
        floor_ns = median_of(here, (floor, threads)) if floor else None
        row = f"| {what} | <= {target:.1f}x |"
        verdict = "not measured"
        for index, (label, rounds) in enumerate(builds):
            ns = median_of(rounds, key)
            reference_ns = median_of(rounds, reference_key)
            ratio = ns / reference_ns if ns is not None and reference_ns else None
            row += f" {fmt(ns)} | {fmt(reference_ns)} | {fmt(ratio, 2)}{'x' if ratio else ''} |"
            row += f" {ratio_range(rounds, key, reference_key)} |"
            if index == 0 and ratio is not None:
                verdict = ("met" if ratio <= target
                           else f"missed by {ratio - target:.2f}x")
        row += f" {fmt(floor_ns)} | {verdict} |"
        print(row)

    if dropped:
        print("\nspdlog async (drop oldest): the share of its lines it dropped, median of"
              f" the runs in {here_label}'s processes\n")
        print("| case | threads | lines dropped |")
        print("|---|---:|---:|")
        for key in sorted(dropped):
            print(f"| {key[0]} | {key[1]} | {statistics.median(dropped[key]):.0%} |")

    keys = sorted({key for _, rounds in builds for cases in rounds for key in cases})
    header = "| case | threads |" + "".join(f" {label} (ns) |" for label, _ in builds)
    rule = "|---|---:|" + "---:|" * len(builds)
    if len(builds) > 1:
        header += "".join(f" {here_label} / {label} |" for label, _ in builds[1:])
        rule += "---:|" * (len(builds) - 1)
    print("\nEvery case, ns of wall time per call (all threads together), medians"
          " per build (spdlog and the floors as measured in that build's processes)\n")
    print(header)
    print(rule)
    for key in keys:
        medians = [median_of(rounds, key) for _, rounds in builds]
        row = f"| {key[0]} | {key[1]} |" + "".join(f" {fmt(m)} |" for m in medians)
        for other in medians[1:]:
            row += (f" {medians[0] / other:.2f}x |" if medians[0] and other else " - |")
        print(row)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
