#!/usr/bin/env python3
"""Writes the seed corpus: a few inputs per target that walk its main roads.

Script bytes, per scripted transfer: a write takes one control byte (bits 0-1: 0 whole,
2 short by bits 2-7, 3 error); a read takes one control byte (bits 0-1: 3 error; bits
2-3: 1 short by the next byte, 2 longer by the next byte) and then its response bytes
(a block read: one seed byte for its sample generator).
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def status(flags, c0, c1):
    return bytes([0, 0, 0x50, flags]) + c0.to_bytes(3, "big") + c1.to_bytes(3, "big")


def block(seed, mode=0, extra=b""):
    return bytes([0, mode << 2]) + extra + bytes([seed])


SEEDS = {
    "attach": {
        "one_module": bytes([0, 0, 0, 0, 0, 0xF0, 3]),
        "three_modules": bytes([2, 0, 0]) + b"".join(bytes([0, 0, 0xF0, i]) for i in (1, 7, 15)),
        "same_id_twice_then_detach": bytes([1, 2, 0]) + bytes([0, 0, 0xF0, 4]) * 2,
        "id_too_high": bytes([0, 0, 0, 0, 0, 0xF0, 16]),
        "short_id": bytes([0, 0, 0, 0, 4, 1, 0xF0]),
        "read_error": bytes([0, 0, 0, 0, 3]),
        "write_error": bytes([0, 0, 0, 3]),
        "overlong_id": bytes([0, 0, 0, 0, 8, 5, 0xF0, 9]),
        "init_fails": bytes([0, 0, 0x7F]),
        "lock_fails_at_open": bytes([0, 0, 0x80 | 20]),
        "lock_fails_at_attach": bytes([0, 0, 0x80 | 49, 0, 0, 0xF0, 2]),
    },
    "worker": {
        "two_channels": bytes([0]) + status(3, 100, 0) + block(1) + status(3, 0, 70) + block(2),
        "single_channel": bytes([1]) + status(3, 300, 300) + block(3) + status(3, 5, 5),
        "short_block": bytes([2]) + status(3, 200, 0) + block(4, 1, bytes([0x81])),
        "overlong_block": bytes([4]) + status(3, 50, 50) + block(5, 2, bytes([9])),
        "block_read_fails": bytes([6]) + status(3, 10, 0) + bytes([0, 3]),
        "block_write_fails": bytes([8]) + status(3, 0, 0) + status(3, 0, 12) + bytes([3]),
        "huge_counts": bytes([0]) + status(3, 0xFFFFFF, 0xFFFFFF) + block(6),
        "short_status": bytes([0, 0, 4, 5, 0x50, 3, 0, 0, 1]),
    },
    "exports": {
        "dio_read": bytes([3, 0, 0, 0, 0x10, 0x5A]),
        "dio_read_short": bytes([3, 0, 0, 4, 1, 0x10]),
        "check_input_type": bytes([0, 1, 0, 0, 0xB0, 1, 0]),
        "status_acquiring": bytes([0, 2, 0, 0]) + bytes([0x50, 0x0F, 0, 0, 0, 0, 0, 0]),
        "status_null_overrun": bytes([0, 10, 0, 0]) + bytes([0x50, 0x03, 0, 0, 0, 0, 0, 0]),
        "status_short": bytes([0, 2, 0, 4, 7]) + bytes([0x50, 0x03, 0, 0, 0, 0, 0]),
        "commands": bytes([0, 4, 0, 0, 0x20, 5, 0, 0, 0xA0, 6, 0, 8, 3, 0x70, 1, 2, 3, 7]),
        "write_fails": bytes([0, 0, 3, 1, 2, 0, 3]),
    },
}

for target, seeds in SEEDS.items():
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
