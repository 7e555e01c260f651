#!/usr/bin/env python3
"""Writes the protocol fuzzer's seed corpus (see the operation encoding in
protocol_fuzz.cpp): opens, ioctls and closes through libzlvclient, and raw
requests well and badly formed."""
import os
import struct
import sys

MAGIC, VERSION = 0x5A4C5650, 1
OPEN, IOCTL, DEVICE, STATUS, LOG = 1, 2, 3, 4, 5

def request(op, tid=1, cmd=0, arg=0, name=b"", magic=MAGIC, version=VERSION):
    return struct.pack("<IHHiIQ48s", magic, version, op, tid, cmd, arg, name)

def raw(msg, attach=0, extra=b""):
    # length byte, attachment, the bytes, then what the request reads after them
    return bytes([1, len(msg), attach]) + msg + extra

def zlvc_open():
    return bytes([0])
def zlvc_ioctl(which=0, arg=0):
    return bytes([2, 0, which]) + struct.pack("<H", arg)
def zlvc_close():
    return bytes([3, 0])
def status():
    return bytes([4, 1])
def log(since=0):
    return bytes([4, 0]) + struct.pack("<I", since)
def device(name):
    return bytes([5]) + name.ljust(15, b"\0")[:15]

SEEDS = {
    "open_version_close": zlvc_open() + zlvc_ioctl(0, 16) + zlvc_close(),
    "version_at_the_page_end": zlvc_open() + zlvc_ioctl(0, 4090),
    "two_opens": zlvc_open() + zlvc_open() + zlvc_ioctl(1) + zlvc_close() + zlvc_ioctl(2),
    "status_log_device": status() + log() + device(b"zlvdriver") + device(b"sdz"),
    "raw_status": raw(request(STATUS)),
    "raw_open_own_connection": raw(request(OPEN), 1, b"\x01"),
    "raw_open_two_descriptors": raw(request(OPEN), 4, b"\x01"),
    "raw_ioctl_with_control": zlvc_open() + raw(request(IOCTL), 2, b"\x00\x00\x10\x00\x01"),
    "raw_ioctl_foreign_thread": zlvc_open() + raw(request(IOCTL, tid=1), 2, b"\x00\x00\x10\x00\x00"),
    "raw_ioctl_unrelated_descriptor": raw(request(IOCTL), 3, b"\x00\x10\x00\x01"),
    "raw_bad_magic": raw(request(STATUS, magic=0x11223344)),
    "raw_bad_version": raw(request(STATUS, version=9)),
    "raw_short": raw(request(STATUS)[:20]),
    "raw_device_name": raw(request(DEVICE, name=b"zlvdriver")),
    "raw_log_since": raw(request(LOG, arg=3)),
}

def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "protocol_corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)

if __name__ == "__main__":
    main()
