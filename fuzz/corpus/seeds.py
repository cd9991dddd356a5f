#!/usr/bin/env python3
"""Writes the seed inputs of the fuzzers: a few requests, stored blocks,
descriptors and completions each as a client or device really sends them,
encoded the way the fuzzers read their input (FuzzedDataProvider: byte blocks
from the front, numbers from the back). Run from this folder; the hive file
seeds and the device's own configuration descriptor
(descriptor/device-answer) are plain files."""
import struct


class Input:
    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order the fuzzer takes them

    def number(self, value, low, high):
        """A number in [low, high] as ConsumeIntegralInRange reads it."""
        span, value, taken = high - low, value - low, []
        offset = 0
        while offset < 8 and (span >> (offset * 8)) > 0:
            taken.append(0)
            offset += 1
        for i in range(len(taken)):
            taken[i] = (value >> (8 * (len(taken) - 1 - i))) & 0xFF
        self.back += bytes(taken)
        return self

    def integral(self, value, size):
        return self.number(value, 0, (1 << (8 * size)) - 1)

    def boolean(self, value):
        return self.integral(1 if value else 0, 1)

    def block(self, data, size):
        data = bytes(data)[:size]
        self.front += data + bytes(size - len(data))
        return self

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


# ---- Property requests on the topology filter ----------------------------

PRIVATE, AUDIO, PIN, CONNECTION, UNKNOWN = range(5)
GET, SET, BASIC, GET_NODE, SET_NODE, BASIC_NODE, GET_SET, NO_VERB = range(8)
PROPERTY = 24


def request(i, kind, ident, verb, size, rest, value, value_size, no_buffer=False):
    i.number(kind, 0, 4).integral(ident, 1).number(verb, 0, 7).number(size, 0, PROPERTY + 24)
    i.block(rest, 24)
    i.boolean(no_buffer).number(value_size, 0, 512)
    i.block(value, value_size)


def control(ident, value_size=32):
    value = struct.pack("<I", ident)
    return value, value_size


def node(node_id, channel):
    return struct.pack("<IIiI", node_id, 0, channel, 0)


def properties():
    seeds = {}
    i = Input()
    request(i, PRIVATE, 1, GET, PROPERTY, b"", b"", 116)  # the mixer block
    request(i, PRIVATE, 5, GET, PROPERTY, b"", b"", 40)  # the status
    seeds["mixer-and-status"] = i
    i = Input()
    request(i, PRIVATE, 10, SET, PROPERTY, b"", struct.pack("<IIII", 10, 0, 4, 1), 32)
    request(i, PRIVATE, 12, SET, PROPERTY, b"", struct.pack("<IIII", 12, 0, 0, 96000), 32)
    request(i, PRIVATE, 4, GET, PROPERTY, b"", b"", 32)
    seeds["latency-rate-period"] = i
    i = Input()
    # An ASIO host: register, map the region, choose a channel, run.
    request(i, PRIVATE, 6, SET, PROPERTY, b"", struct.pack("<IIIIQ", 6, 0, 1, 2, 4), 32)
    request(i, PRIVATE, 15, GET, PROPERTY, b"", struct.pack("<IIII", 15, 0, 0, 0x20000), 32)
    request(i, PRIVATE, 13, SET, PROPERTY, b"", struct.pack("<IIIIIIQ", 13, 0, 0, 0, 0, 4, 0), 32)
    request(i, PRIVATE, 14, SET, PROPERTY, b"", struct.pack("<IIIII", 14, 0, 1, 3, 3), 32)
    seeds["asio-host"] = i
    i = Input()
    request(i, PRIVATE, 1, BASIC, PROPERTY, b"", b"", 4)
    request(i, PRIVATE, 46, GET, PROPERTY, b"", struct.pack("<I", 46), 92)
    seeds["basic-support-firmware"] = i
    i = Input()
    # Volume and mute of a node, one channel each.
    request(i, AUDIO, 4, GET_NODE, 40, node(1, 0), b"", 4)
    request(i, AUDIO, 4, SET_NODE, 40, node(1, 1), struct.pack("<i", -6 << 16), 4)
    request(i, AUDIO, 13, GET_NODE, 40, node(2, 0), b"", 4)
    request(i, AUDIO, 4, BASIC_NODE, 40, node(1, -1), b"", 64)
    seeds["node-volume-mute"] = i
    for name, i in seeds.items():
        write(f"property/{name}", i.bytes())


# ---- Wave pins ----------------------------------------------------------

def value(i, usual_index, count):
    """Value<T>: false, then the index of a usual value."""
    i.boolean(False).number(usual_index, 0, count - 1)


def subformat(i, index):
    """SubFormat(): the tag of the last choice is read first, then the choice."""
    i.integral(0, 2).number(index, 0, 4)


def wave_seed(pin, sub, specifier, rate_index, layout, bits_index, state, frames):
    i = Input()
    i.number(pin, 0, 4)
    # The client range: audio, the subformat, the specifier, sample size,
    # channels 2, bits 8..24, 44.1 to 192 kHz, its natural size.
    i.number(0, 0, 1)
    subformat(i, sub)
    i.number(specifier, 0, 2).integral(0, 4)
    value(i, 1, 5)
    value(i, 0, 5)
    value(i, 1, 5)
    value(i, 1, 5)
    value(i, 2, 5)
    i.boolean(True)
    # The range intersects on most seeds: take our own format, not the proposal.
    i.boolean(False)
    # The format: layout, bits, 2 channels, the rate, a consistent block,
    # tag (PCM or extensible), cbSize, valid bits, mask, subformats.
    i.number(layout, 0, 2)
    value(i, bits_index, 5)
    value(i, 0, 4)
    value(i, rate_index, 6)
    value(i, 0, 4)
    value(i, 1 if layout == 1 else 0, 3)
    value(i, 1 if layout == 1 else 0, 2)
    value(i, 0, 4)
    i.integral(3, 4)
    subformat(i, 0)
    subformat(i, 0)
    if layout == 2:
        i.integral(0, 4)
    i.boolean(True)
    # No second format; the state; frames to play.
    i.boolean(False)
    i.number(state, 0, 3)
    i.block(frames, len(frames))
    return i


def waves():
    tone = bytes((n * 37) & 0xFF for n in range(1536))
    seeds = {
        "render-48k-24-run": wave_seed(0, 0, 0, 0, 1, 1, 3, tone),
        "capture-44k1-16-pause": wave_seed(2, 0, 0, 1, 0, 0, 2, b""),
        "render-96k-32-dsound": wave_seed(0, 0, 1, 2, 2, 2, 3, tone[:768]),
        "header-only-range": wave_seed(0, 0, 2, 0, 0, 1, 1, b""),
    }
    for name, i in seeds.items():
        write(f"wave_format/{name}", i.bytes())


# ---- The stored mixer block ------------------------------------------------

BINARY, DWORD = 0, 1  # the fuzzer's type choices


def mixer(**fields):
    names = ["unit10Mute1", "unit10Mute2", "unit10Attenuation1", "unit10Attenuation2",
             "linkControls", "unit11Mute1", "unit11Mute2", "unit11Attenuation1",
             "unit11Attenuation2", "reserved36", "sampleRate", "latency", "rateLock",
             "reserved52", "reserved56", "panelOnTop", "reserved64", "reserved68", "reserved72",
             "in1ToWave", "in2ToWave", "inCrossToWave", "waveOutToWave", "asioOutToWave",
             "in1ToAsio", "in2ToAsio", "inCrossToAsio", "waveOutToAsio", "asioOutToAsio"]
    block = dict(linkControls=1, reserved36=1, sampleRate=44100, latency=6, reserved64=1,
                 in1ToWave=1, in2ToWave=1, in1ToAsio=1, in2ToAsio=1)
    block.update(fields)
    return struct.pack("<29I", *(block.get(n, 0) for n in names))


def stored_mixers():
    seeds = {
        "defaults": bytes([BINARY]) + mixer(),
        "96k-latency-4-attenuated": bytes([BINARY]) + mixer(sampleRate=96000, latency=4,
                                                              unit10Attenuation1=12),
        "out-of-range": bytes([BINARY]) + mixer(unit10Attenuation1=200, unit11Mute1=0x100,
                                                sampleRate=12345, latency=99),
        "one-byte-short": bytes([BINARY]) + mixer()[:-1],
        "a-dword": bytes([DWORD]) + struct.pack("<I", 48000),
    }
    for name, data in seeds.items():
        write(f"stored_mixer/{name}", data)


# ---- The configuration descriptor ------------------------------------------

def answers(*parts):
    """All but the last answer with their two-byte length before them."""
    data = b"".join(struct.pack("<H", len(p)) + p for p in parts[:-1])
    return data + parts[-1]


def with_total_length(config, total):
    return config[:2] + struct.pack("<H", total) + config[4:]


def without(config, kind, subtype):
    """The first descriptor of that type and subtype removed, the total fixed."""
    offset = 0
    while offset + 2 < len(config):
        length = config[offset]
        if length == 0:
            break
        if config[offset + 1] == kind and config[offset + 2] == subtype:
            rest = config[:offset] + config[offset + length:]
            return with_total_length(rest, len(rest))
        offset += length
    return config


def descriptors():
    # The device's own answer, kept as the first seed.
    with open("descriptor/device-answer", "rb") as f:
        config = f.read()
    seeds = {
        "another-total-on-the-second-read": answers(config, with_total_length(config, 0xFFFF)),
        "no-clock-source": without(config, 0x24, 0x0A),
        "header-then-short": answers(config[:9], config[:100]),
    }
    for name, data in seeds.items():
        write(f"descriptor/{name}", data)


# ---- Isochronous capture completions -------------------------------------------

SUCCESS, XACT_ERROR = 0, 1  # the fuzzer's status choices
AS_SENT, ODD_SIZE, FULL, NOTHING = range(4)


def completions(transfers, packets, reports):
    i = Input()
    i.number(transfers, 1, 16).number(packets, 0, 3)
    for length, status in reports:
        i.integral(length, 2).boolean(True).number(status, 0, 7)
    return i


def iso_completions():
    seeds = {
        "claims-64k": completions(8, AS_SENT, [(65535, SUCCESS)]),
        "part-frames": completions(8, AS_SENT, [(196, SUCCESS), (4, SUCCESS)]),
        "errors-between": completions(4, AS_SENT, [(192, SUCCESS), (0, XACT_ERROR)]),
        "device-sends-odd-sizes": completions(2, ODD_SIZE, [(192, SUCCESS)]),
    }
    for name, i in seeds.items():
        write(f"iso_completion/{name}", i.bytes())


if __name__ == "__main__":
    import os
    for folder in ("property", "wave_format", "stored_mixer", "descriptor", "iso_completion"):
        os.makedirs(folder, exist_ok=True)
    properties()
    waves()
    stored_mixers()
    descriptors()
    iso_completions()
