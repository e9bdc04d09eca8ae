"""Tests of the Python host example.

The parser against a table of lines; then the whole host against gustwick and
the simulator, when GUSTWICK_BINARY names gustwick and DBUS_SYSTEM_BUS_ADDRESS
a bus on which the simulator runs (CTest runs this under gustwick-sim-run).
"""

import asyncio
import math
import os
import unittest

from gustwick_host import (Connected, Disconnected, Error, Found, GustwickHost, Latest, Temperature,
                           Velocity, Waiting, parse_line)


class ParseLineTest(unittest.TestCase):
    def test_lines(self):
        rows = [
            ("Waiting for:T410i\n", Waiting("T410i")),
            ("Waiting for:", Waiting("")),
            ("Found:T410i 0815", Found("T410i 0815")),
            ("Found:a:b: c ", Found("a:b: c ")),
            ("Connected:Ünïcode name", Connected("Ünïcode name")),
            ("Temperature:21.5", Temperature(21.5, "21.5")),
            ("Velocity:23.399999618530273", Velocity(23.399999618530273, "23.399999618530273")),
            ("Velocity:-0.0", Velocity(-0.0, "-0.0")),
            ("Temperature:3.4028234663852886e+38", Temperature(3.4028234663852886e+38,
                                                               "3.4028234663852886e+38")),
            ("Temperature:-inf", Temperature(-math.inf, "-inf")),
            ("Disconnected:T410i 0815", Disconnected("T410i 0815")),
            ("Error:org.bluez.Error.Failed: le-connection-abort-by-local",
             Error("org.bluez.Error.Failed: le-connection-abort-by-local")),
            ("Error:", Error("")),
        ]
        for line, event in rows:
            with self.subTest(line=line):
                self.assertEqual(parse_line(line), event)

    def test_negative_zero_keeps_its_sign(self):
        self.assertEqual(math.copysign(1, parse_line("Velocity:-0.0").value), -1)

    def test_nan(self):
        self.assertTrue(math.isnan(parse_line("Velocity:nan").value))

    def test_not_messages(self):
        for line in ["", "\n", "Waiting for", "Found", "found:x", "Temperature:warm", "Foo:bar",
                     " Found:x"]:
            with self.subTest(line=line):
                self.assertIsNone(parse_line(line))


class LatestTest(unittest.TestCase):
    def test_shows_the_newest_readings_and_the_link(self):
        latest = Latest()
        for event in [Connected("T410i 1"), Temperature(21.5, "21.5"), Velocity(3.0, "3.0"),
                      Temperature(22.0, "22.0")]:
            latest.apply(event)
        self.assertEqual(latest.show(), "T410i 1 connected: temperature 22.00, velocity 3.00")
        latest.apply(Error("boom"))
        self.assertEqual(latest.show(),
                         "searching: temperature 22.00, velocity 3.00 (last error: boom)")


@unittest.skipUnless(os.environ.get("GUSTWICK_BINARY") and os.environ.get("DBUS_SYSTEM_BUS_ADDRESS"),
                     "needs GUSTWICK_BINARY and a bus with the simulator")
class HostAgainstSimulatorTest(unittest.TestCase):
    def test_full_cycle_then_restart_after_gustwick_dies(self):
        events = []
        readings_after_restart = asyncio.Event()

        async def scenario():
            host = GustwickHost(os.environ["GUSTWICK_BINARY"], "test", "T410i", events.append,
                                restart_delay=0.2)

            def on_event(event):
                events.append(event)
                if host.starts == 2 and isinstance(event, Velocity):
                    readings_after_restart.set()

            host.on_event = on_event
            runner = asyncio.create_task(host.run())
            # The first run until it streams, then gustwick dies under the host.
            while not any(isinstance(e, Velocity) for e in events):
                await asyncio.sleep(0.05)
            first_run = list(events)
            host.process.kill()
            await asyncio.wait_for(readings_after_restart.wait(), 20)
            host.stop()
            await asyncio.wait_for(runner, 10)
            return host, first_run

        host, first_run = asyncio.run(asyncio.wait_for(scenario(), 40))
        kinds = [type(e) for e in first_run]
        for kind in (Waiting, Found, Connected, Velocity):
            self.assertIn(kind, kinds)
        self.assertLess(kinds.index(Waiting), kinds.index(Found))
        self.assertLess(kinds.index(Found), kinds.index(Connected))
        self.assertLess(kinds.index(Connected), kinds.index(Velocity))
        self.assertEqual(first_run[kinds.index(Connected)], Connected("T410i 0815"))
        self.assertEqual(host.starts, 2)
        self.assertIsNotNone(host.latest.temperature)
        self.assertIsNotNone(host.latest.velocity)
        self.assertTrue(host.latest.connected)
        self.assertIsNotNone(host.process.returncode)


if __name__ == "__main__":
    unittest.main()
