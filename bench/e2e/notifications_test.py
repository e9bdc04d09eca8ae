"""Tests of the reading keys that match client lines with the simulator's log."""

import os
import struct
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from notifications import (  # noqa: E402
    TEMPERATURE,
    VELOCITY,
    decode,
    floor_line_key,
    gustwick_line_key,
    parse_sim_log,
)


def f32(value):
    return struct.pack("<f", value)


# The four notification shapes of pair 7, as the simulator sends them.
TEMPERATURE_PAYLOAD = bytes.fromhex("0b000000") + b"Temperature" + f32(7.0) + b"\x01\x00\xaa\xbb"
VELOCITY_PAYLOAD = bytes.fromhex("08000000") + b"Velocity" + f32(7.0) + b"\x01\x00\xaa\xbb"
TEMPERATURE_LAST_PIECE = b"ure" + f32(7.0) + b"\x01\x00\xaa\xbb"
VELOCITY_LAST_PIECE = f32(7.0) + b"\x01\x00\xaa\xbb"
FIRST_PIECE = bytes.fromhex("310014000000") + b"\x01\xca" + bytes.fromhex("08000000") + b"Velocity"


class DecodeTest(unittest.TestCase):
    def test_shapes(self):
        cases = [
            (TEMPERATURE_PAYLOAD, (TEMPERATURE, 7.0)),
            (VELOCITY_PAYLOAD, (VELOCITY, 7.0)),
            (TEMPERATURE_LAST_PIECE, (TEMPERATURE, 7.0)),
            (VELOCITY_LAST_PIECE, (VELOCITY, 7.0)),
            (FIRST_PIECE, None),  # 20 bytes, the name at offset 12
            (bytes(8), None),  # 8 bytes without 01 00 at offset 4
            (VELOCITY_PAYLOAD[:15], None),  # one byte short of the value
            (b"", None),
        ]
        for data, expected in cases:
            with self.subTest(data=data.hex()):
                self.assertEqual(decode(data), expected)

    def test_eleven_bytes_are_a_temperature_whatever_they_hold(self):
        self.assertEqual(decode(f32(1.0) + b"\x01\x00Velo" + b"x")[0], TEMPERATURE)


class LineKeyTest(unittest.TestCase):
    def test_gustwick_lines(self):
        cases = [
            ("Velocity:12.0", (VELOCITY, 12)),
            ("Temperature:1.0", (TEMPERATURE, 1)),
            ("Velocity:16777216.0", (VELOCITY, 16777216)),
            ("Velocity:3.200000047683716", None),  # not a numbered stream
            ("Velocity:nan", None),
            ("Waiting for:T410i", None),
            ("Connected:T410i 0815", None),
            ("Velocity", None),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(gustwick_line_key(text), expected)

    def test_floor_lines(self):
        self.assertEqual(floor_line_key(VELOCITY_LAST_PIECE.hex()), (VELOCITY, 7))
        self.assertEqual(floor_line_key(TEMPERATURE_PAYLOAD.hex()), (TEMPERATURE, 7))
        self.assertIsNone(floor_line_key(FIRST_PIECE.hex()))
        self.assertIsNone(floor_line_key("not hex"))


class SimLogTest(unittest.TestCase):
    def test_notifications_keyed_by_the_one_completing_a_reading(self):
        path = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01/service000a/char000d"
        text = "\n".join([
            "10.000000 event ready org.bluez :1.0",
            f"11.000000 event stream-start {path}",
            f"11.000100 notify {path} {FIRST_PIECE.hex()}",
            f"11.000200 notify {path} {VELOCITY_LAST_PIECE.hex()}",
            f"11.000300 changed {path} org.bluez.GattCharacteristic1 Notifying=false",
            f"11.000400 notify {path} -",
            f"12.500000 event stream-end {path} readings=1",
        ])
        log = parse_sim_log(text)
        self.assertEqual(log.notify_times, [11.0001, 11.0002, 11.0004])
        self.assertEqual(log.notify_keys, [None, (VELOCITY, 7), None])
        self.assertEqual(log.key_index(), {(VELOCITY, 7): 1})
        self.assertEqual(log.stream_starts, [11.0])
        self.assertEqual(log.stream_ends, [12.5])


if __name__ == "__main__":
    unittest.main()
