"""What a running process costs, read from /proc.

CPU time comes from each thread's schedstat (nanoseconds on the CPU, user
and system together), which is exact where /proc/PID/stat counts 10 ms
ticks; the tick figures are kept as a cross-check. Context switches are
summed over the threads, since /proc/PID/status counts only the main one.
A thread that ends between two samples takes its counts with it.
"""

import os
from dataclasses import dataclass, field

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


@dataclass
class ThreadSample:
    name: str
    cpu_ns: int
    voluntary: int
    involuntary: int


@dataclass
class Sample:
    cpu_ns: int = 0  # all threads, schedstat
    cpu_ticks_s: float = 0.0  # utime + stime of /proc/PID/stat, seconds
    voluntary: int = 0
    involuntary: int = 0
    rss_kb: int = 0  # VmRSS
    hwm_kb: int = 0  # VmHWM, the peak RSS
    anon_kb: int = 0  # RssAnon: the process's own memory (heap, stacks)
    file_kb: int = 0  # RssFile: mapped files, mostly shared libraries' pages
    threads: dict = field(default_factory=dict)  # tid -> ThreadSample

    @property
    def switches(self):
        return self.voluntary + self.involuntary


def parse_status(text: str) -> dict:
    """The "Key:\tvalue" lines of a status file, values as text."""
    fields = {}
    for line in text.splitlines():
        key, colon, value = line.partition(":")
        if colon:
            fields[key] = value.strip()
    return fields


def kilobytes(value: str) -> int:
    """ "1234 kB" -> 1234."""
    return int(value.split()[0]) if value else 0


def stat_cpu_seconds(text: str) -> float:
    """utime + stime of a /proc/PID/stat line, in seconds. The command name
    (field 2) may hold blanks and parentheses, so fields are counted from
    its closing parenthesis."""
    rest = text[text.rindex(")") + 2 :].split()
    # rest[0] is field 3 (state); utime and stime are fields 14 and 15.
    return (int(rest[11]) + int(rest[12])) / CLOCK_TICKS


def _read(path: str) -> str:
    with open(path) as f:
        return f.read()


def sample(pid: int) -> Sample:
    """A snapshot of the process; raises OSError once it is gone."""
    s = Sample()
    status = parse_status(_read(f"/proc/{pid}/status"))
    s.rss_kb = kilobytes(status.get("VmRSS", ""))
    s.hwm_kb = kilobytes(status.get("VmHWM", ""))
    s.anon_kb = kilobytes(status.get("RssAnon", ""))
    s.file_kb = kilobytes(status.get("RssFile", ""))
    s.cpu_ticks_s = stat_cpu_seconds(_read(f"/proc/{pid}/stat"))
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            base = f"/proc/{pid}/task/{tid}"
            cpu_ns = int(_read(base + "/schedstat").split()[0])
            thread_status = parse_status(_read(base + "/status"))
        except (OSError, ValueError, IndexError):
            continue  # the thread ended meanwhile
        thread = ThreadSample(
            name=thread_status.get("Name", "?"),
            cpu_ns=cpu_ns,
            voluntary=int(thread_status.get("voluntary_ctxt_switches", 0)),
            involuntary=int(thread_status.get("nonvoluntary_ctxt_switches", 0)),
        )
        s.threads[int(tid)] = thread
        s.cpu_ns += thread.cpu_ns
        s.voluntary += thread.voluntary
        s.involuntary += thread.involuntary
    return s


@dataclass
class Delta:
    cpu_s: float
    cpu_ticks_s: float
    voluntary: int
    involuntary: int
    threads: dict  # tid -> (name, cpu_s, voluntary, involuntary), threads alive at both samples

    @property
    def switches(self):
        return self.voluntary + self.involuntary


def delta(before: Sample, after: Sample) -> Delta:
    """What happened between two samples of one process. Threads that
    started in between count from zero."""
    threads = {}
    cpu_ns = voluntary = involuntary = 0
    for tid, t in after.threads.items():
        b = before.threads.get(tid, ThreadSample(t.name, 0, 0, 0))
        threads[tid] = (
            t.name,
            (t.cpu_ns - b.cpu_ns) / 1e9,
            t.voluntary - b.voluntary,
            t.involuntary - b.involuntary,
        )
        cpu_ns += t.cpu_ns - b.cpu_ns
        voluntary += t.voluntary - b.voluntary
        involuntary += t.involuntary - b.involuntary
    return Delta(
        cpu_s=cpu_ns / 1e9,
        cpu_ticks_s=after.cpu_ticks_s - before.cpu_ticks_s,
        voluntary=voluntary,
        involuntary=involuntary,
        threads=threads,
    )
