#!/usr/bin/env python3
"""End-to-end performance of gustwick, measured against the floor client.

Each measurement runs on a private bus with its own gustwick-sim:

  stream   the simulator streams numbered readings (`stream rate R count N
           seq`); every line is matched with the notification that completed
           its reading in the simulator's log (same CLOCK_MONOTONIC clock):
           latency p50/p99/max, readings lost, CPU per 1,000 notifications
           (between the first and the last reading), peak RSS (VmHWM). gustwick
           and floor_client take turns, --repeat times, and each figure is
           also given as gustwick / floor of the same repetition.
  idle     CPU, context switches per second (all threads) and RSS over a
           window: searching with nothing in range, searching with another
           device advertising, connected to a slow stream, and a silent
           instrument (the link drops after each 1.5 s window, and gustwick
           searches and connects again).
  startup  from posix_spawn to the first "Waiting for:" line, against the
           same measure for floor_client --startup (an executable with sd-bus
           loaded that prints that line at once) and /bin/echo.
  soak     (--soak S) RSS every 10 s over a long stream at 100 readings/s.

Prints Markdown tables; --json FILE keeps every raw figure.
"""

import argparse
import json
import os
import platform
import resource
import statistics
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import procfs  # noqa: E402
from notifications import floor_line_key, gustwick_line_key, parse_sim_log  # noqa: E402
from processes import Client, PrivateBus, Simulator, now  # noqa: E402

DEVICE = 'device AA:BB:CC:DD:EE:01 name "T410i 0815" interval 0.1\n'
OTHER_DEVICE = 'device AA:BB:CC:DD:EE:02 name "Other 4711" interval 0.1\n'


class Setup:
    def __init__(self, args):
        build = os.path.abspath(args.build_dir)
        self.gustwick = args.gustwick or os.path.join(build, "gustwick", "gustwick")
        self.sim = os.path.join(build, "sim", "gustwick-sim")
        self.floor = os.path.join(build, "bench", "floor_client")
        self.bus_conf = os.path.join(args.source_dir, "sim", "bus.conf")
        for path in (self.gustwick, self.sim, self.floor, self.bus_conf):
            if not os.path.exists(path):
                sys.exit(f"e2e_bench: {path} is missing; build the targets gustwick, "
                         "gustwick-sim and floor_client first")
        self.keep = args.keep

    def client_argv(self, kind):
        return [self.gustwick] if kind == "gustwick" else [self.floor]

    def workdir(self):
        if self.keep:
            return _KeptDir(tempfile.mkdtemp(prefix="gustwick-bench-"))
        return tempfile.TemporaryDirectory(prefix="gustwick-bench-")


class _KeptDir:
    def __init__(self, path):
        self.path = path

    def __enter__(self):
        return self.path

    def __exit__(self, *exc):
        print(f"  (kept {self.path})", file=sys.stderr)


def notifications_for(count):
    """Notifications that carry `count` readings: pairs alternate between one
    notification per reading and two (the frame in 20-byte pieces)."""
    return sum(1 if (i // 2) % 2 == 0 else 2 for i in range(count))


def percentile(values, fraction):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    rank = fraction * (len(ordered) - 1)
    low = int(rank)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (rank - low)


def stream_run(setup, kind, rate, count, first_timeout=60.0, stall=3.0):
    """One client against `count` numbered readings at `rate` ("max" or a number)."""
    key_of = gustwick_line_key if kind == "gustwick" else floor_line_key
    # gustwick prints a line per reading, the floor one per notification.
    expected = count if kind == "gustwick" else notifications_for(count)
    scenario = DEVICE + f"stream rate {rate} count {count} seq\n"
    self_before = resource.getrusage(resource.RUSAGE_SELF)
    with setup.workdir() as d, PrivateBus(setup.bus_conf, d) as bus, \
            Simulator(setup.sim, bus, d, scenario) as sim:
        client = Client(setup.client_argv(kind), bus.env(), os.path.join(d, kind + ".stderr"))
        with client:
            data = []  # indices into client.lines of the reading lines
            scanned = 0

            def count_data():
                nonlocal scanned
                for i in range(scanned, len(client.lines)):
                    text = client.lines[i][1]
                    if kind == "floor" or text.startswith(("Temperature:", "Velocity:")):
                        data.append(i)
                scanned = len(client.lines)
                return len(data)

            if not client.read_until(lambda: count_data() > 0, first_timeout):
                raise RuntimeError(f"{kind}: no reading within {first_timeout} s; see {d}")
            before = procfs.sample(client.pid)
            last_new = now()
            while count_data() < expected:
                if client.read(0.5) > 0:
                    last_new = now()
                elif now() - last_new > stall or client.eof:
                    break
            after = procfs.sample(client.pid)
            client.stop()
        sim.close()
        log = parse_sim_log(sim.log_text())
    self_after = resource.getrusage(resource.RUSAGE_SELF)

    index_of = log.key_index()
    latencies = []
    seen = set()
    first_index = last_index = None
    for i in data:
        at, text = client.lines[i]
        key = key_of(text)
        if key is None or key not in index_of:
            continue
        seen.add(key)
        n = index_of[key]
        latencies.append(at - log.notify_times[n])
        if first_index is None:
            first_index = n
        last_index = n
    window = (last_index - first_index) if first_index is not None else 0
    cost = procfs.delta(before, after)
    span = log.notify_times[last_index] - log.notify_times[first_index] if window else 0
    harness_s = (self_after.ru_utime + self_after.ru_stime) - (
        self_before.ru_utime + self_before.ru_stime)
    return {
        "kind": kind,
        "rate": rate,
        "readings_sent": len(index_of),
        "notifications_sent": len(log.notify_times),
        "lines": len(data),
        "readings_lost": len(set(index_of) - seen),
        "notifications_lost": max(0, len(log.notify_times) - len(data)) if kind == "floor" else None,
        "p50_ms": percentile(latencies, 0.50) * 1e3,
        "p99_ms": percentile(latencies, 0.99) * 1e3,
        "max_ms": max(latencies) * 1e3 if latencies else float("nan"),
        "window_notifications": window,
        "notifications_per_s": window / span if span > 0 else float("nan"),
        "cpu_s": cost.cpu_s,
        "cpu_ticks_s": cost.cpu_ticks_s,
        "cpu_per_1000": cost.cpu_s / window * 1000 if window else float("nan"),
        "cpu_ticks_per_1000": cost.cpu_ticks_s / window * 1000 if window else float("nan"),
        "switches_per_1000": cost.switches / window * 1000 if window else float("nan"),
        "hwm_kb": after.hwm_kb,
        "rss_kb": after.rss_kb,
        "anon_kb": after.anon_kb,
        "file_kb": after.file_kb,
        "total_cpu_s": client.rusage.ru_utime + client.rusage.ru_stime,
        "sim_cpu_s": sim.rusage.ru_utime + sim.rusage.ru_stime if sim.rusage else None,
        "harness_cpu_s": harness_s,
    }


def idle_run(setup, kind, scenario, ready, warmup, seconds):
    """Cost of one client over `seconds`, once ready(lines) held and `warmup` passed."""
    with setup.workdir() as d, PrivateBus(setup.bus_conf, d) as bus, \
            Simulator(setup.sim, bus, d, scenario):
        client = Client(setup.client_argv(kind), bus.env(), os.path.join(d, kind + ".stderr"))
        with client:
            if not client.read_until(lambda: ready(client.lines), 60):
                raise RuntimeError(f"{kind}: not ready within 60 s; see {d}")
            client.drain_for(warmup)
            before = procfs.sample(client.pid)
            started = now()
            client.drain_for(seconds)
            after = procfs.sample(client.pid)
            elapsed = now() - started
            client.stop()
    cost = procfs.delta(before, after)
    return {
        "kind": kind,
        "seconds": elapsed,
        "cpu_s": cost.cpu_s,
        "core_percent": cost.cpu_s / elapsed * 100,
        "switches_per_s": cost.switches / elapsed,
        "voluntary_per_s": cost.voluntary / elapsed,
        "involuntary_per_s": cost.involuntary / elapsed,
        "threads": {str(tid): {"name": t[0], "cpu_s": t[1], "voluntary": t[2], "involuntary": t[3]}
                    for tid, t in cost.threads.items()},
        "rss_kb": after.rss_kb,
        "hwm_kb": after.hwm_kb,
    }


def startup_runs(setup, runs):
    """Spawn to first line: gustwick ("Waiting for:"), the floor client
    loaded with sd-bus printing the same line at once, and /bin/echo."""
    results = {"gustwick": [], "floor": [], "echo": []}
    with setup.workdir() as d, PrivateBus(setup.bus_conf, d) as bus, \
            Simulator(setup.sim, bus, d, ""):
        for _ in range(runs):
            for kind, argv in (("gustwick", [setup.gustwick]),
                               ("floor", [setup.floor, "--startup"]),
                               ("echo", ["/bin/echo", "Waiting for:T410i"])):
                with Client(argv, bus.env(), os.path.join(d, "startup.stderr")) as client:
                    if not client.read_until(lambda: client.lines, 10):
                        raise RuntimeError(f"{kind}: no line within 10 s")
                    at, text = client.lines[0]
                    if not text.startswith("Waiting for:"):
                        raise RuntimeError(f"{kind}: first line {text!r}")
                    results[kind].append((at - client.spawned_at) * 1e3)
    return results


def soak_run(setup, seconds, every=10.0):
    """RSS of gustwick over a long numbered stream at 100 readings/s."""
    samples = []
    with setup.workdir() as d, PrivateBus(setup.bus_conf, d) as bus, \
            Simulator(setup.sim, bus, d, DEVICE + "stream rate 100 seq\n") as sim:
        with Client([setup.gustwick], bus.env(), os.path.join(d, "soak.stderr")) as client:
            client.read_until(lambda: any(t.startswith("Velocity:") for _, t in client.lines), 60)
            started = now()
            first = procfs.sample(client.pid)
            while (elapsed := now() - started) < seconds:
                client.drain_for(min(every, seconds - elapsed))
                s = procfs.sample(client.pid)
                samples.append((round(now() - started, 1), s.rss_kb, s.hwm_kb))
            cost = procfs.delta(first, procfs.sample(client.pid))
            seen = {gustwick_line_key(t) for _, t in client.lines} - {None}
            disconnected = sum(1 for _, t in client.lines if t.startswith("Disconnected:"))
            client.stop()
        sim.close()
        log = parse_sim_log(sim.log_text())
    # Readings still under way when the client was stopped do not count.
    index_of = log.key_index()
    last = max((index_of[k] for k in seen if k in index_of), default=-1)
    sent = {k for k, i in index_of.items() if i <= last}
    rss = [r for _, r, _ in samples]
    return {
        "seconds": seconds,
        "samples": samples,
        "rss_first_kb": rss[0] if rss else None,
        "rss_last_kb": rss[-1] if rss else None,
        "rss_min_kb": min(rss) if rss else None,
        "rss_max_kb": max(rss) if rss else None,
        "hwm_kb": samples[-1][2] if samples else None,
        "cpu_s": cost.cpu_s,
        "readings_sent": len(sent),
        "readings_lost": len(sent - seen),
        "disconnected_lines": disconnected,
        "notifications": len(log.notify_times),
    }


# ---------------------------------------------------------------- reporting


def fmt(value, digits=3):
    if value is None:
        return "–"
    if isinstance(value, float):
        if value != value:
            return "–"
        return f"{value:.{digits}g}" if abs(value) < 1000 else f"{value:.0f}"
    return str(value)


def ratio(a, b):
    return a / b if b else float("nan")


STREAM_COLUMNS = [
    ("notif./s", "notifications_per_s"),
    ("lost readings", "readings_lost"),
    ("p50 ms", "p50_ms"),
    ("p99 ms", "p99_ms"),
    ("max ms", "max_ms"),
    ("CPU s / 1,000", "cpu_per_1000"),
    ("peak RSS kB", "hwm_kb"),
    ("RSS at end: own (anon) kB", "anon_kb"),
    ("RSS at end: files kB", "file_kb"),
]
RATIO_KEYS = ["p50_ms", "p99_ms", "max_ms", "cpu_per_1000", "hwm_kb", "anon_kb", "file_kb"]


def stream_table(rate, runs):
    by_kind = {k: [r for r in runs if r["kind"] == k] for k in ("gustwick", "floor")}
    lines = [f"Stream at rate {rate} (readings/s; median of {len(by_kind['gustwick'])} "
             "run(s), ratio = median of per-repetition gustwick / floor):", "",
             "| client | " + " | ".join(c for c, _ in STREAM_COLUMNS) + " |",
             "|---|" + "---|" * len(STREAM_COLUMNS)]
    for kind, results in by_kind.items():
        cells = [fmt(statistics.median(r[key] for r in results)) for _, key in STREAM_COLUMNS]
        lines.append(f"| {kind} | " + " | ".join(cells) + " |")
    pairs = list(zip(by_kind["gustwick"], by_kind["floor"]))
    cells = []
    for _, key in STREAM_COLUMNS:
        if key in RATIO_KEYS:
            cells.append(fmt(statistics.median(ratio(g[key], f[key]) for g, f in pairs), 3) + "×")
        else:
            cells.append("")
    lines.append("| gustwick / floor | " + " | ".join(cells) + " |")
    spread = [f"{r['kind']} {fmt(r['p99_ms'])}/{fmt(r['cpu_per_1000'])}" for r in runs]
    lines += ["", "Per run (p99 ms / CPU s per 1,000): " + ", ".join(spread)]
    return "\n".join(lines)


def idle_table(rows):
    lines = ["| state | client | window s | CPU s | % of a core | context switches/s "
             "(vol. + invol.) | RSS kB | peak RSS kB |",
             "|---|---|---|---|---|---|---|---|"]
    for name, r in rows:
        lines.append(f"| {name} | {r['kind']} | {r['seconds']:.0f} | {r['cpu_s']:.4f} | "
                     f"{r['core_percent']:.4f} | {r['switches_per_s']:.2f} "
                     f"({r['voluntary_per_s']:.2f} + {r['involuntary_per_s']:.2f}) | "
                     f"{r['rss_kb']} | {r['hwm_kb']} |")
    lines.append("")
    for name, r in rows:
        threads = ", ".join(
            f"{t['name']} {t['cpu_s']:.4f} s {t['voluntary'] + t['involuntary']} sw"
            for t in r["threads"].values())
        lines.append(f"- {name}, {r['kind']}: {threads}")
    return "\n".join(lines)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(here, "..", "..", "build", "bench"))
    parser.add_argument("--source-dir", default=os.path.join(here, "..", ".."))
    parser.add_argument("--gustwick", help="the gustwick binary to measure (default: the build's)")
    parser.add_argument("--quick", action="store_true",
                        help="short defaults: about two minutes in all")
    parser.add_argument("--repeat", type=int, help="stream runs per client (3; quick 1)")
    parser.add_argument("--count", type=int,
                        help="readings of the rate-100 stream (10000; quick 2000)")
    parser.add_argument("--max-count", type=int,
                        help="readings of the max-rate stream (100000; quick 20000)")
    parser.add_argument("--idle-seconds", type=float, help="idle window (60; quick 10)")
    parser.add_argument("--startup-runs", type=int, help="start-up runs (20; quick 10)")
    parser.add_argument("--soak", type=float, default=0, help="soak seconds (0: none)")
    parser.add_argument("--only", default="stream,max,idle,startup",
                        help="comma-separated parts: stream,max,idle,startup")
    parser.add_argument("--json", help="write every raw figure to this file")
    parser.add_argument("--keep", action="store_true", help="keep the run directories")
    args = parser.parse_args()
    quick = args.quick
    repeat = args.repeat or (1 if quick else 3)
    count = args.count or (2000 if quick else 10000)
    max_count = args.max_count or (20000 if quick else 100000)
    idle_seconds = args.idle_seconds or (10 if quick else 60)
    startup = args.startup_runs or (10 if quick else 20)
    parts = set(args.only.split(","))
    setup = Setup(args)

    report = {"machine": {"cpus": os.cpu_count(), "kernel": platform.release(),
                          "loadavg_start": os.getloadavg()}}
    out = []

    def emit(text=""):
        print(text, flush=True)
        out.append(text)

    for part, rate, n in (("stream", 100, count), ("max", "max", max_count)):
        if part not in parts:
            continue
        runs = []
        for _ in range(repeat):
            for kind in ("gustwick", "floor"):
                runs.append(stream_run(setup, kind, rate, n))
                print(f"  {kind} rate {rate}: {json.dumps(runs[-1])}", file=sys.stderr)
        report[f"stream_{rate}"] = runs
        emit(stream_table(rate, runs))
        emit()

    if "idle" in parts:
        def first(prefix):
            return lambda lines: any(t.startswith(prefix) for _, t in lines)

        rows = [
            ("searching, nothing in range", idle_run(
                setup, "gustwick", "", first("Waiting for:"), 2, idle_seconds)),
            ("searching, another device advertising every 0.1 s", idle_run(
                setup, "gustwick", OTHER_DEVICE, first("Waiting for:"), 2, idle_seconds)),
            ("connected, 1 velocity reading/s", idle_run(
                setup, "gustwick", DEVICE + "stream rate 2 seq\n", first("Velocity:"), 2,
                idle_seconds)),
            ("connected, 1 velocity reading/s", idle_run(
                setup, "floor", DEVICE + "stream rate 2 seq\n", lambda lines: lines, 2,
                idle_seconds)),
            ("silent instrument (link dropped and made again)", idle_run(
                setup, "gustwick", DEVICE + "stream rate 1 run 0.5 pause 100000\n",
                first("Connected:"), 0, idle_seconds)),
        ]
        report["idle"] = [{"state": name, **r} for name, r in rows]
        emit(f"Idle ({idle_seconds:.0f} s windows):")
        emit()
        emit(idle_table(rows))
        emit()

    if "startup" in parts:
        runs = startup_runs(setup, startup)
        report["startup_ms"] = runs
        emit(f"Start-up, spawn to first line ({startup} runs, ratio = median of per-run "
             "gustwick / floor):")
        emit()
        emit("| program | median ms | min ms | max ms |")
        emit("|---|---|---|---|")
        for kind, label in (("gustwick", 'gustwick, first "Waiting for:"'),
                            ("floor", "floor_client --startup (sd-bus loaded, one line)"),
                            ("echo", "/bin/echo (libc only)")):
            v = runs[kind]
            emit(f"| {label} | {statistics.median(v):.2f} | {min(v):.2f} | {max(v):.2f} |")
        per_run = [g / f for g, f in zip(runs["gustwick"], runs["floor"])]
        emit(f"| gustwick / floor | {statistics.median(per_run):.2f}× | | |")
        emit()

    if args.soak > 0:
        soak = soak_run(setup, args.soak)
        report["soak"] = soak
        emit(f"Soak, {args.soak:.0f} s at 100 readings/s: RSS first sample {soak['rss_first_kb']} "
             f"kB, last {soak['rss_last_kb']} kB, min {soak['rss_min_kb']} kB, max "
             f"{soak['rss_max_kb']} kB, peak (VmHWM) {soak['hwm_kb']} kB; readings sent "
             f"{soak['readings_sent']}, lost {soak['readings_lost']}; \"Disconnected:\" lines "
             f"{soak['disconnected_lines']}; CPU {soak['cpu_s']:.2f} s")
        emit()

    report["machine"]["loadavg_end"] = os.getloadavg()
    emit("Load average at start / end: " + " / ".join(
        " ".join(f"{x:.2f}" for x in report["machine"][k]) for k in ("loadavg_start",
                                                                     "loadavg_end")))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()
