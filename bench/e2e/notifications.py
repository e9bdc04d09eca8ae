"""What the simulator sent and what a client printed, as comparable readings.

A reading is identified by its key (quantity, pair number): with a numbered
stream (`stream ... seq`) both readings of pair p carry float(p), so the
key of every notification that completes a reading, and of every line a
client prints for it, is unique within a run.
"""

import struct
from dataclasses import dataclass, field

TEMPERATURE = "Temperature"
VELOCITY = "Velocity"


def decode(data: bytes):
    """The reading a notification completes, as (quantity, value), or None.

    The client's own rules: an 11-byte last piece is a temperature, an
    8-byte one with 01 00 at offset 4 a velocity, and a notification that
    begins with the counted name carries the value right after the name.
    """
    n = len(data)
    if n == 11:
        return TEMPERATURE, struct.unpack_from("<f", data, 3)[0]
    if n == 8 and data[4] == 0x01 and data[5] == 0x00:
        return VELOCITY, struct.unpack_from("<f", data, 0)[0]
    if n >= 19 and data[4:15] == b"Temperature":
        return TEMPERATURE, struct.unpack_from("<f", data, 15)[0]
    if n >= 16 and data[4:12] == b"Velocity":
        return VELOCITY, struct.unpack_from("<f", data, 12)[0]
    return None


def key_of(quantity: str, value: float):
    """(quantity, pair number) of a numbered reading; None when the value is
    not a whole number (the stream was not numbered)."""
    if value != value or value in (float("inf"), float("-inf")) or value != int(value):
        return None
    return quantity, int(value)


def gustwick_line_key(text: str):
    """The key of a "Temperature:<v>" or "Velocity:<v>" line, else None."""
    quantity, colon, payload = text.partition(":")
    if not colon or quantity not in (TEMPERATURE, VELOCITY):
        return None
    try:
        return key_of(quantity, float(payload))
    except ValueError:
        return None


def floor_line_key(text: str):
    """The key of a floor client's hex line, else None (a first piece)."""
    try:
        reading = decode(bytes.fromhex(text))
    except ValueError:
        return None
    return key_of(*reading) if reading else None


@dataclass
class SimLog:
    """The simulator's log, as far as a benchmark needs it."""

    notify_times: list = field(default_factory=list)  # CLOCK_MONOTONIC seconds
    notify_keys: list = field(default_factory=list)  # key or None, parallel
    stream_starts: list = field(default_factory=list)
    stream_ends: list = field(default_factory=list)

    def key_index(self):
        """key -> index of the notification that completed that reading."""
        return {key: i for i, key in enumerate(self.notify_keys) if key is not None}


def parse_sim_log(text: str) -> SimLog:
    """Lines "<seconds> notify <path> <hex>" and "<seconds> event stream-...";
    everything else is ignored."""
    log = SimLog()
    for line in text.splitlines():
        words = line.split(" ")
        if len(words) >= 4 and words[1] == "notify":
            data = b"" if words[3] == "-" else bytes.fromhex(words[3])
            reading = decode(data)
            log.notify_times.append(float(words[0]))
            log.notify_keys.append(key_of(*reading) if reading else None)
        elif len(words) >= 3 and words[1] == "event":
            if words[2] == "stream-start":
                log.stream_starts.append(float(words[0]))
            elif words[2] == "stream-end":
                log.stream_ends.append(float(words[0]))
    return log
