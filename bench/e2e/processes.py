"""The processes of a benchmark run: a private bus, the simulator on it, and
a client whose standard output lines are timestamped as they arrive.

Every process is started with posix_spawn and ended by its own pid (SIGTERM,
then SIGKILL); the context managers end them on every way out.
"""

import os
import select
import signal
import time

MONOTONIC = time.CLOCK_MONOTONIC  # the simulator's log clock


def now() -> float:
    return time.clock_gettime(MONOTONIC)


def _spawn(argv, env, stdout_fd, stderr_fd):
    actions = [(os.POSIX_SPAWN_DUP2, stdout_fd, 1), (os.POSIX_SPAWN_DUP2, stderr_fd, 2)]
    return os.posix_spawn(argv[0], argv, env, file_actions=actions)


def _end(pid, grace=2.0):
    """SIGTERM, SIGKILL after `grace`; returns (status, rusage) of the reaped child."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    deadline = now() + grace
    while True:
        reaped, status, usage = os.wait4(pid, os.WNOHANG)
        if reaped == pid:
            return status, usage
        if now() > deadline:
            os.kill(pid, signal.SIGKILL)
            _, status, usage = os.wait4(pid, 0)
            return status, usage
        time.sleep(0.01)


class Client:
    """A child whose standard output is read line by line; each line gets
    the CLOCK_MONOTONIC time at which the read that completed it returned."""

    def __init__(self, argv, env, stderr_path):
        read_fd, write_fd = os.pipe2(os.O_CLOEXEC)
        err_fd = os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
        try:
            self.spawned_at = now()
            self.pid = _spawn(argv, env, write_fd, err_fd)
        finally:
            os.close(write_fd)
            os.close(err_fd)
        self._fd = read_fd
        self._pending = b""
        self.lines = []  # (time, text)
        self.eof = False
        self.status = None
        self.rusage = None

    def fileno(self) -> int:
        """The read end of its standard output, for select() over many clients."""
        return self._fd

    def read(self, timeout: float) -> int:
        """Reads what arrives within `timeout` seconds (returning early once
        something came); returns the number of new lines."""
        if self.eof:
            time.sleep(max(0.0, timeout))
            return 0
        ready, _, _ = select.select([self._fd], [], [], max(0.0, timeout))
        if not ready:
            return 0
        chunk = os.read(self._fd, 1 << 16)
        at = now()
        if not chunk:
            self.eof = True
            return 0
        self._pending += chunk
        *complete, self._pending = self._pending.split(b"\n")
        for raw in complete:
            self.lines.append((at, raw.decode("utf-8", "replace")))
        return len(complete)

    def read_until(self, done, timeout: float) -> bool:
        """Reads until done() holds or `timeout` seconds pass."""
        deadline = now() + timeout
        while not done():
            left = deadline - now()
            if left <= 0:
                return False
            self.read(min(left, 0.5))
        return True

    def drain_for(self, seconds: float):
        """Keeps reading (so the child never blocks on a full pipe) for `seconds`."""
        deadline = now() + seconds
        while (left := deadline - now()) > 0:
            self.read(left)

    def stop(self):
        if self.status is None:
            self.status, self.rusage = _end(self.pid)
            os.close(self._fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class PrivateBus:
    """dbus-daemon with the simulator's bus.conf on a socket in `directory`."""

    def __init__(self, bus_conf, directory):
        read_fd, write_fd = os.pipe2(os.O_CLOEXEC)
        log_fd = os.open(os.path.join(directory, "dbus-daemon.log"),
                         os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
        argv = ["/usr/bin/dbus-daemon", "--config-file=" + bus_conf,
                "--address=unix:path=" + os.path.join(directory, "bus"), "--nofork",
                "--print-address=1"]
        try:
            self.pid = _spawn(argv, dict(os.environ), write_fd, log_fd)
        finally:
            os.close(write_fd)
            os.close(log_fd)
        try:
            ready, _, _ = select.select([read_fd], [], [], 10)
            first = os.read(read_fd, 4096).decode() if ready else ""
        finally:
            os.close(read_fd)
        if not first.strip():
            self.close()
            raise RuntimeError("the private dbus-daemon did not start")
        self.address = first.splitlines()[0].strip()

    def env(self):
        env = dict(os.environ)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.address
        return env

    def close(self):
        if self.pid:
            _end(self.pid)
            self.pid = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Simulator:
    """gustwick-sim with a scenario text, its log in `directory`; ready once
    it has claimed org.bluez."""

    def __init__(self, binary, bus, directory, scenario, name="sim"):
        self.log_path = os.path.join(directory, name + ".log")
        scenario_path = os.path.join(directory, name + ".scenario")
        with open(scenario_path, "w") as f:
            f.write(scenario)
        err_fd = os.open(os.path.join(directory, name + ".stderr"),
                         os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
        try:
            self.pid = _spawn([binary, "--scenario", scenario_path, "--log", self.log_path],
                              bus.env(), err_fd, err_fd)
        finally:
            os.close(err_fd)
        self.rusage = None
        deadline = now() + 10
        while " event ready " not in self.log_text():
            if now() > deadline:
                self.close()
                raise RuntimeError("gustwick-sim did not claim org.bluez; see " + self.log_path)
            time.sleep(0.01)

    def log_text(self) -> str:
        try:
            with open(self.log_path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        """Ends the simulator; its log is complete afterwards."""
        if self.pid:
            _, self.rusage = _end(self.pid, grace=5.0)
            self.pid = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
