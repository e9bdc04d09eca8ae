"""Tests of the /proc readings the benchmark's cost figures rest on."""

import os
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import procfs  # noqa: E402


class ParseTest(unittest.TestCase):
    def test_stat_cpu_counts_fields_after_the_command_name(self):
        # A command name with blanks and a parenthesis must not shift the fields.
        fields = ["S"] + ["0"] * 10 + ["250", "150"] + ["0"] * 30
        text = "1234 (odd) name) " + " ".join(fields)
        self.assertAlmostEqual(procfs.stat_cpu_seconds(text), 400 / procfs.CLOCK_TICKS)

    def test_status_fields(self):
        status = procfs.parse_status("Name:\tgustwick\nVmHWM:\t    5120 kB\nvoluntary_ctxt_switches:\t7\n")
        self.assertEqual(status["Name"], "gustwick")
        self.assertEqual(procfs.kilobytes(status["VmHWM"]), 5120)
        self.assertEqual(procfs.kilobytes(""), 0)


class SampleTest(unittest.TestCase):
    def test_cpu_and_switches_of_every_thread_are_counted(self):
        before = procfs.sample(os.getpid())
        stop = threading.Event()

        def spin_then_sleep():
            end = time.thread_time() + 0.05
            while time.thread_time() < end:
                pass
            for _ in range(5):
                time.sleep(0.001)  # a voluntary switch each
            stop.wait()

        worker = threading.Thread(target=spin_then_sleep)
        worker.start()
        time.sleep(0.3)
        after = procfs.sample(os.getpid())
        stop.set()
        worker.join()
        cost = procfs.delta(before, after)
        self.assertGreater(len(after.threads), len(before.threads))
        self.assertGreaterEqual(cost.cpu_s, 0.05)
        self.assertGreaterEqual(cost.voluntary, 5)
        self.assertGreater(after.hwm_kb, 0)
        self.assertGreaterEqual(after.hwm_kb, after.rss_kb)
        self.assertGreater(after.anon_kb, 0)
        self.assertGreater(after.file_kb, 0)
        self.assertLessEqual(after.anon_kb + after.file_kb, after.rss_kb)  # + RssShmem


if __name__ == "__main__":
    unittest.main()
