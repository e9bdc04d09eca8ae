#!/usr/bin/env python3
"""A host application for gustwick, with asyncio and the standard library only.

It starts gustwick, turns each line it prints into a typed event, restarts
gustwick whenever it ends, and shows the latest temperature and velocity.

    python3 gustwick_host.py [--gustwick PATH] [--instance ID] [--prefix TEXT]

Against the simulator, without Bluetooth hardware (package gustwick-sim):

    gustwick-sim-run -- python3 gustwick_host.py

The protocol is described in PROTOCOL.md.
"""

from __future__ import annotations

import argparse
import asyncio
import signal
import sys
from dataclasses import dataclass
from typing import Callable, Optional, Union


@dataclass(frozen=True)
class Waiting:
    prefix: str


@dataclass(frozen=True)
class Found:
    name: str


@dataclass(frozen=True)
class Connected:
    name: str


@dataclass(frozen=True)
class Temperature:
    value: float  # the 32-bit reading, exact as a Python float
    text: str     # as gustwick printed it


@dataclass(frozen=True)
class Velocity:
    value: float
    text: str


@dataclass(frozen=True)
class Disconnected:
    name: str


@dataclass(frozen=True)
class Error:
    text: str


Event = Union[Waiting, Found, Connected, Temperature, Velocity, Disconnected, Error]

_KINDS: dict[str, Callable[[str], Event]] = {
    "Waiting for": Waiting,
    "Found": Found,
    "Connected": Connected,
    "Temperature": lambda text: Temperature(float(text), text),
    "Velocity": lambda text: Velocity(float(text), text),
    "Disconnected": Disconnected,
    "Error": Error,
}


def parse_line(line: str) -> Optional[Event]:
    """One line of gustwick's standard output as an event; None if it is none.

    The kind ends at the first colon; the payload is the rest, verbatim (it
    may hold colons itself). Value text always reads back with float().
    """
    line = line.removesuffix("\n")
    kind, colon, payload = line.partition(":")
    if not colon or kind not in _KINDS:
        return None
    try:
        return _KINDS[kind](payload)
    except ValueError:  # a reading whose text is not a number
        return None


@dataclass
class Latest:
    """What the host shows: the newest state of the instrument."""

    device: Optional[str] = None
    connected: bool = False
    temperature: Optional[float] = None
    velocity: Optional[float] = None
    error: Optional[str] = None

    def apply(self, event: Event) -> None:
        if isinstance(event, Connected):
            self.device, self.connected, self.error = event.name, True, None
        elif isinstance(event, Disconnected):
            self.connected = False
        elif isinstance(event, Temperature):
            self.temperature = event.value
        elif isinstance(event, Velocity):
            self.velocity = event.value
        elif isinstance(event, Error):
            self.connected, self.error = False, event.text

    def show(self) -> str:
        def number(value: Optional[float]) -> str:
            return "-" if value is None else f"{value:.2f}"

        link = f"{self.device} connected" if self.connected else "searching"
        text = f"{link}: temperature {number(self.temperature)}, velocity {number(self.velocity)}"
        return text + (f" (last error: {self.error})" if self.error else "")


class GustwickHost:
    """Runs gustwick, restarting it whenever it ends, until stop() is called."""

    def __init__(self, gustwick: str, instance: str, prefix: str,
                 on_event: Callable[[Event], None], restart_delay: float = 1.0):
        self.command = [gustwick, instance, prefix]
        self.on_event = on_event
        self.restart_delay = restart_delay
        self.latest = Latest()
        self.starts = 0
        self.process: Optional[asyncio.subprocess.Process] = None
        self._stopping = asyncio.Event()

    async def run(self) -> None:
        while not self._stopping.is_set():
            # On macOS this host, not gustwick, holds the Bluetooth permission:
            # the app it runs in (Terminal, or a bundled host app whose
            # Info.plist carries NSBluetoothAlwaysUsageDescription; without the
            # key macOS ends gustwick with SIGABRT, return code -6). A denial
            # shows as "Error:Bluetooth LE is unavailable: access to Bluetooth
            # was denied; ..." saying what the user has to allow.
            self.process = await asyncio.create_subprocess_exec(
                *self.command, stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE)
            self.starts += 1
            assert self.process.stdout is not None
            async for raw in self.process.stdout:
                event = parse_line(raw.decode("utf-8", errors="replace"))
                if event is not None:
                    self.latest.apply(event)
                    self.on_event(event)
            status = await self.process.wait()
            if self._stopping.is_set():
                break
            print(f"gustwick ended (status {status}); restarting in {self.restart_delay} s",
                  file=sys.stderr)
            try:
                await asyncio.wait_for(self._stopping.wait(), self.restart_delay)
            except asyncio.TimeoutError:
                pass

    def stop(self) -> None:
        self._stopping.set()
        if self.process is not None and self.process.returncode is None:
            self.process.terminate()


async def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gustwick", default="gustwick", help="the gustwick program")
    parser.add_argument("--instance", default="python-host", help="instance id")
    parser.add_argument("--prefix", default="T410i", help="device name prefix")
    args = parser.parse_args()

    host: GustwickHost

    def show(event: Event) -> None:
        print(host.latest.show(), flush=True)

    host = GustwickHost(args.gustwick, args.instance, args.prefix, show)
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, host.stop)
    await host.run()


if __name__ == "__main__":
    asyncio.run(main())
