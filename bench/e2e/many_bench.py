#!/usr/bin/env python3
"""Many instruments on one adapter: N gustwick processes on one simulator and
one private dbus-daemon, each with its own instance id and name prefix and
its own instrument streaming numbered readings at the same rate, all spawned
together.

For each N and round:
  readings lost   per gustwick: readings its instrument sent (simulator log)
                  that never came out as a line;
  latency         p99 over the lines of all N (line arrival minus the
                  simulator's send time of the notification that completed
                  the reading, CLOCK_MONOTONIC);
  CPU             of each gustwick, the simulator and dbus-daemon over the
                  window in which all N stream (from the moment the last one
                  printed its first reading to the moment the first one
                  printed its last), as % of one core; each gustwick's
                  wake-ups (context switches) per second over the same window;
  first reading   spawn of the first gustwick to the first reading line of
                  the last one.

With --neighbours floor, only the first instrument is gustwick's; the
other N-1 are each read by floor_client (bench/e2e/floor_client.c), which
subscribes with StartNotify, so that their notifications are
PropertiesChanged signals on the bus: the figures of that one gustwick then
show what the other instruments' signals cost it.

Medians over --rounds; prints a Markdown table, writes the raw figures as
JSON and, with --plot, a PNG of p99 and CPU per gustwick against N
(matplotlib; installed by `scripts/install-deps --bench`).
"""

import argparse
import json
import os
import platform
import select
import statistics
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import procfs  # noqa: E402
from notifications import gustwick_line_key, parse_sim_log  # noqa: E402
from processes import Client, PrivateBus, Simulator, now  # noqa: E402


def address(i):
    return f"AA:BB:CC:DD:EE:{i:02X}"


def name(i):
    return f"T410i 08{i:02d}"


def device_path(i):
    return "/org/bluez/hci0/dev_" + address(i).replace(":", "_")


def scenario(n, rate, count):
    lines = [f'device {address(i)} name "{name(i)}" interval 0.1' for i in range(1, n + 1)]
    lines.append(f"stream rate {rate} count {count} seq")
    return "\n".join(lines) + "\n"


def percentile(values, fraction):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    rank = fraction * (len(ordered) - 1)
    low = int(rank)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (rank - low)


def _path_of(line):
    words = line.split(" ")
    if len(words) >= 3 and words[1] == "notify":
        return words[2]
    if len(words) >= 4 and words[1] == "event":
        return words[3]
    return None


def split_log(text, n):
    """Per instrument (1..n): its notify and stream events, as log text."""
    per = {i: [] for i in range(1, n + 1)}
    prefixes = {device_path(i) + "/": i for i in range(1, n + 1)}
    for line in text.splitlines():
        path = _path_of(line)
        if path is None:
            continue
        for prefix, i in prefixes.items():
            if path.startswith(prefix):
                per[i].append(line)
                break
    return {i: parse_sim_log("\n".join(lines)) for i, lines in per.items()}


def readings_of(client, scanned_upto, data):
    for k in range(scanned_upto, len(client.lines)):
        if client.lines[k][1].startswith(("Temperature:", "Velocity:")):
            data.append(k)
    return len(client.lines)


def one_run(setup, n, rate, count, neighbours="gustwick", first_timeout=60.0, stall=3.0):
    kinds = ["gustwick"] + [neighbours] * (n - 1)
    ours = [k for k, kind in enumerate(kinds) if kind == "gustwick"]
    with setup.workdir() as d, PrivateBus(setup.bus_conf, d) as bus, \
            Simulator(setup.sim, bus, d, scenario(n, rate, count)) as sim:
        clients = []
        try:
            started = now()
            for i, kind in enumerate(kinds, start=1):
                argv = ([setup.gustwick, str(i), name(i)] if kind == "gustwick" else
                        [setup.floor, address(i)])
                clients.append(Client(argv, bus.env(), os.path.join(d, f"{kind}{i}.stderr")))
            data = [[] for _ in clients]
            scanned = [0] * n
            first_at = [None] * n

            def pump(timeout):
                open_clients = [c for c in clients if not c.eof]
                if not open_clients:
                    return 0
                ready, _, _ = select.select(open_clients, [], [], timeout)
                new = 0
                for c in ready:
                    k = clients.index(c)
                    new += c.read(0)
                    if kinds[k] == "gustwick":
                        scanned[k] = readings_of(c, scanned[k], data[k])
                    else:  # a hex line per notification
                        data[k].extend(range(scanned[k], len(c.lines)))
                        scanned[k] = len(c.lines)
                    if first_at[k] is None and data[k]:
                        first_at[k] = c.lines[data[k][0]][0]
                return new

            deadline = started + first_timeout
            while any(f is None for f in first_at):
                if now() > deadline:
                    raise RuntimeError(f"N={n}: not every gustwick read within {first_timeout} s;"
                                       f" see {d}")
                pump(0.5)
            pids = [clients[k].pid for k in ours]
            before = {"gustwick": [procfs.sample(p) for p in pids],
                      "sim": procfs.sample(sim.pid), "bus": procfs.sample(bus.pid)}
            window_start = now()
            after = None
            last_new = now()
            while True:
                done = [len(data[k]) >= count for k in ours]
                if after is None and any(done):
                    after = {"gustwick": [procfs.sample(p) for p in pids],
                             "sim": procfs.sample(sim.pid), "bus": procfs.sample(bus.pid)}
                    window_end = now()
                if all(done):
                    break
                if pump(0.5) > 0:
                    last_new = now()
                elif now() - last_new > stall or all(c.eof for c in clients):
                    break
            if after is None:  # nobody finished: stalled
                after = {"gustwick": [procfs.sample(p) for p in pids],
                         "sim": procfs.sample(sim.pid), "bus": procfs.sample(bus.pid)}
                window_end = now()
        finally:
            for c in clients:
                c.stop()
        sim.close()
        logs = split_log(sim.log_text(), n)

    window = window_end - window_start
    latencies = []
    lost = []
    for k in ours:
        c = clients[k]
        index_of = logs[k + 1].key_index()
        times = logs[k + 1].notify_times
        seen = set()
        for j in data[k]:
            at, text = c.lines[j]
            key = gustwick_line_key(text)
            if key is None or key not in index_of:
                continue
            seen.add(key)
            latencies.append(at - times[index_of[key]])
        lost.append(len(set(index_of) - seen))
    costs = [procfs.delta(b, a) for b, a in zip(before["gustwick"], after["gustwick"])]
    sim_cost = procfs.delta(before["sim"], after["sim"])
    bus_cost = procfs.delta(before["bus"], after["bus"])
    return {
        "n": n,
        "window_s": window,
        "neighbours": neighbours,
        "readings_sent": [len(logs[k + 1].key_index()) for k in ours],
        "readings_lost": lost,
        "p50_ms": percentile(latencies, 0.50) * 1e3,
        "p99_ms": percentile(latencies, 0.99) * 1e3,
        "max_ms": max(latencies) * 1e3 if latencies else float("nan"),
        "all_first_reading_s": max(first_at) - started,
        "first_reading_s": [f - started for f in first_at],
        "gustwick_core_percent": [c.cpu_s / window * 100 for c in costs],
        "gustwick_wakeups_per_s": [c.voluntary / window for c in costs],
        "sim_core_percent": sim_cost.cpu_s / window * 100,
        "bus_core_percent": bus_cost.cpu_s / window * 100,
        "loadavg": os.getloadavg(),
    }


class Setup:
    def __init__(self, args):
        build = os.path.abspath(args.build_dir)
        self.gustwick = args.gustwick or os.path.join(build, "gustwick", "gustwick")
        self.sim = os.path.join(build, "sim", "gustwick-sim")
        self.floor = os.path.join(build, "bench", "floor_client")
        self.bus_conf = os.path.join(args.source_dir, "sim", "bus.conf")
        for path in (self.gustwick, self.sim, self.bus_conf) + (
                (self.floor,) if args.neighbours == "floor" else ()):
            if not os.path.exists(path):
                sys.exit(f"many_bench: {path} is missing; build gustwick and gustwick-sim first")
        self.keep = args.keep

    def workdir(self):
        if self.keep:
            path = tempfile.mkdtemp(prefix="gustwick-many-")
            print(f"  (keeping {path})", file=sys.stderr)
            return _Kept(path)
        return tempfile.TemporaryDirectory(prefix="gustwick-many-")


class _Kept:
    def __init__(self, path):
        self.path = path

    def __enter__(self):
        return self.path

    def __exit__(self, *exc):
        pass


def summary(runs):
    """Medians over the rounds of one N."""
    med = statistics.median

    def per_round(key, reduce):
        return med(reduce(r[key]) for r in runs)

    return {
        "n": runs[0]["n"],
        "rounds": len(runs),
        "readings_sent": per_round("readings_sent", sum),
        "readings_lost": per_round("readings_lost", sum),
        "lost_max_round": max(sum(r["readings_lost"]) for r in runs),
        "p50_ms": med(r["p50_ms"] for r in runs),
        "p99_ms": med(r["p99_ms"] for r in runs),
        "max_ms": med(r["max_ms"] for r in runs),
        "all_first_reading_s": med(r["all_first_reading_s"] for r in runs),
        "gustwick_core_percent": per_round("gustwick_core_percent", med),
        "gustwick_core_percent_max": per_round("gustwick_core_percent", max),
        "gustwick_wakeups_per_s": per_round("gustwick_wakeups_per_s", med),
        "sim_core_percent": med(r["sim_core_percent"] for r in runs),
        "bus_core_percent": med(r["bus_core_percent"] for r in runs),
        "all_core_percent": med(sum(r["gustwick_core_percent"]) + r["sim_core_percent"] +
                                r["bus_core_percent"] for r in runs),
    }


def table(rows):
    lines = ["| N | readings sent (all) | lost | p50 ms | p99 ms | all N at first reading s | "
             "CPU per gustwick % (median / max) | wake-ups/s per gustwick | simulator CPU % | "
             "dbus-daemon CPU % | all together % |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for s in rows:
        lines.append(
            f"| {s['n']} | {s['readings_sent']:.0f} | {s['readings_lost']:.0f} | "
            f"{s['p50_ms']:.2f} | {s['p99_ms']:.2f} | {s['all_first_reading_s']:.2f} | "
            f"{s['gustwick_core_percent']:.2f} / {s['gustwick_core_percent_max']:.2f} | "
            f"{s['gustwick_wakeups_per_s']:.0f} | {s['sim_core_percent']:.2f} | "
            f"{s['bus_core_percent']:.2f} | {s['all_core_percent']:.1f} |")
    return "\n".join(lines)


def plot(series, path):
    """series: [(label, rows)]; p99 and CPU per gustwick against N."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(8, 3.2), dpi=80)
    for label, rows in series:
        ns = [s["n"] for s in rows]
        left.plot(ns, [s["p99_ms"] for s in rows], marker="o", label=label)
        right.plot(ns, [s["gustwick_core_percent"] for s in rows], marker="o", label=label)
    for ax, title in ((left, "p99 latency (ms)"), (right, "CPU per gustwick (% of a core)")):
        ax.set_xlabel("instruments N, one reader each")
        ax.set_xscale("log", base=2)
        ax.set_xticks([1, 2, 4, 8], ["1", "2", "4", "8"])
        ax.set_ylim(bottom=0)
        ax.set_title(title, fontsize=10)
        ax.grid(alpha=0.3)
    if len(series) > 1:
        right.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(here, "..", "..", "build", "bench"))
    parser.add_argument("--source-dir", default=os.path.join(here, "..", ".."))
    parser.add_argument("--gustwick", help="the gustwick binary to measure (default: the build's)")
    parser.add_argument("--counts", default="1,2,4,8", help="values of N (1,2,4,8)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds per N (3)")
    parser.add_argument("--rate", default="100", help="readings/s of each instrument (100)")
    parser.add_argument("--count", type=int, default=2000,
                        help="readings each instrument sends (2000: 20 s at 100/s)")
    parser.add_argument("--neighbours", choices=("gustwick", "floor"), default="gustwick",
                        help="who reads instruments 2..N (gustwick)")
    parser.add_argument("--json", help="write the raw figures to this file")
    parser.add_argument("--plot", help="write the PNG plot to this file")
    parser.add_argument("--compare", action="append", default=[], metavar="LABEL=JSON",
                        help="also plot the rows of an earlier --json file under LABEL")
    parser.add_argument("--label", default="gustwick", help="this run's label in the plot")
    parser.add_argument("--keep", action="store_true", help="keep the run directories")
    parser.add_argument("--replot", metavar="JSON",
                        help="run nothing: print the table and draw the plot of an earlier --json")
    args = parser.parse_args()
    if args.replot:
        with open(args.replot) as f:
            rows = json.load(f)["rows"]
        print(table(rows))
        if args.plot:
            series = []
            for item in args.compare:
                label, _, path = item.partition("=")
                with open(path) as f:
                    series.append((label, json.load(f)["rows"]))
            plot(series + [(args.label, rows)], args.plot)
        return
    setup = Setup(args)
    counts = [int(x) for x in args.counts.split(",")]

    report = {"machine": {"cpus": os.cpu_count(), "kernel": platform.release(),
                          "loadavg_start": os.getloadavg()},
              "rate": args.rate, "count": args.count, "runs": [], "rows": []}
    # Rounds outermost, so that a change of the machine's load spreads over every N.
    by_n = {n: [] for n in counts}
    for round_no in range(args.rounds):
        for n in counts:
            run = one_run(setup, n, args.rate, args.count, args.neighbours)
            run["round"] = round_no + 1
            by_n[n].append(run)
            report["runs"].append(run)
            print(f"  round {round_no + 1} N={n}: {json.dumps(run)}", file=sys.stderr, flush=True)
    rows = [summary(by_n[n]) for n in counts]
    report["rows"] = rows
    report["machine"]["loadavg_end"] = os.getloadavg()

    who = ("every instrument read by a gustwick" if args.neighbours == "gustwick" else
           "instrument 1 read by gustwick, the others by floor_client (StartNotify)")
    print(f"{len(counts)} values of N, {args.rounds} rounds each, {who}, {args.count} "
          f"readings each at {args.rate}/s (medians of the rounds):")
    print()
    print(table(rows))
    print()
    print("Load average at start / end: " + " / ".join(
        " ".join(f"{x:.2f}" for x in report["machine"][k]) for k in ("loadavg_start",
                                                                     "loadavg_end")))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)
    if args.plot:
        series = []
        for item in args.compare:
            label, _, path = item.partition("=")
            with open(path) as f:
                series.append((label, json.load(f)["rows"]))
        series.append((args.label, rows))
        plot(series, args.plot)
        print(f"plot: {args.plot}")


if __name__ == "__main__":
    main()
