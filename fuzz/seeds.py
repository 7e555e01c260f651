#!/usr/bin/env python3
"""Writes the seed corpora: one input per command of the control device,
most of them after a started session with a donated worker (operation
encoding in control_fuzz.cpp), to fuzz/corpus or argv[1]; and inputs of the
change-record fetch target (records_fuzz.cpp) to fuzz/records_corpus or
argv[2]."""
import os
import struct
import sys

# Operations: kind byte, then the bytes the kind reads. The fuzzer adds
# KIND_SHIFT to a kind byte (mod 256) before it takes the kind mod 20.
KIND_SHIFT = 9
def k(kind):
    return (kind - KIND_SHIFT) & 0xff
def start(mode=5, dev=0, backing=0, where=0):
    return bytes([k(0), dev, mode, 0, backing, 0, where])
def stop(idb=0, where=0):
    return bytes([k(2), idb, where])
def donate(idb=0, fd=0, size=0, addr=0):
    return bytes([k(3), idb, fd, size, addr])
def session_cmd(which, idb=0):   # ThreadWaitTimeout, NoThreadShutdown, GetZVDev, StopZV
    return bytes([k(4), which, idb, 0, 0])
def fetch(v2=True, size=3):   # size, no 32-bit size, agent memory, not null
    return bytes([k(6 if v2 else 7), size, 0, 2, 1])
def unblock():
    return bytes([k(8)])
def string_query(which):         # GetDevPath, GetBackingFile, GetSessionError
    return bytes([k(9), which, 0, 0, 0])
def list_query(which):           # GetZVList, GetZVList2, GetZVListCount, GetVersion, ListLokcs
    if which == 1:
        return bytes([k(10), which, 0, 0, 12, 1, 0])
    return bytes([k(10), which, 0, 0, 0])
def error_cts():
    return bytes([k(11)])
def set_cow_file():
    return bytes([k(12), 0, 0, 0])
def set_default_fn(choice=0):
    return bytes([k(13), choice, 0])
def unload():
    return bytes([k(14)])
def raw(code):
    return bytes([k(15), 1]) + struct.pack('<I', code) + bytes(256) + bytes([0])
def snapshot_io(write=False, blocks=2):
    return bytes([k(17 if write else 16), 0, blocks, 3, 0, 0, 0])
def reload():
    return bytes([k(18), 0])
def pause():
    return bytes([k(19), 6])

session = start() + donate() + session_cmd(0)
seeds = {
    'start': start(),
    'start_retired_code': raw(0x71482A15),
    'stop': session + stop(),
    'run_io_thread': start() + donate() + pause() + stop(),
    'thread_wait_timeout': start() + donate() + session_cmd(0) + stop(),
    'no_thread_shutdown': start() + session_cmd(1),
    'get_zv_dev': session + session_cmd(2),
    'get_dev_path': session + string_query(0),
    'get_backing_file': session + string_query(1),
    'get_session_error': session + string_query(2),
    'get_changed_records': start(mode=5) + donate() + fetch(False) + unblock(),
    'get_changed_records_v2': start(mode=5) + donate() + fetch(True) + pause() + unblock(),
    'unblock_change_records': unblock(),
    'list_locks': session + list_query(4),
    'get_version': list_query(3),
    'get_zv_list': session + list_query(0),
    'get_zv_list2': session + list_query(1),
    'get_zv_list_count': session + list_query(2),
    'unload': session + unload(),
    'error_cts': start(mode=5) + error_cts(),
    'set_cow_file': set_cow_file(),
    'set_default_request_fn': set_default_fn(0),
    'unknown_code': raw(0x12345678),
    'snapshot_read': session + snapshot_io(False),
    'snapshot_write': session + snapshot_io(True),
    'reload_with_session': session + reload(),
    # A mode at the top of the 32-bit range: the reply's added 2 wraps.
    'start_mode_at_top_of_range': bytes([k(0), 0, 0x80]) + struct.pack('<I', 0x7fffffff) + bytes([0, 0, 0, 0]),
    # No worker: a snapshot write of block 3 waits on the queue (and makes
    # the block copied), then a read of blocks 3-4 whose copied piece waits
    # behind it; the pauses let each reach its wait. The stop ends both.
    'stop_with_snapshot_io_queued_without_worker': start() + snapshot_io(True, 0) + pause() + snapshot_io(False, 1)
                                                   + pause() + stop(),
}

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), 'corpus')
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)

# The change-record fetch target (records_fuzz.cpp): kind byte, then its
# bytes. Fetches: kind 0 version 1, 1 and 2 version 2; a size byte (below
# 200: size % 40; 200-239: a small negative or zero size; above: a 32-bit
# size follows); where the array goes (0 faults, 1 faults part way, 2 null,
# else agent memory).
def rfetch(v2=True, size=5, where=3):
    return bytes([1 if v2 else 0, size, where])
def rfetch_raw(size32, where=3):
    return bytes([1, 250]) + struct.pack('<i', size32) + bytes([where])
def runblock():
    return bytes([3])
def rsignal(kill=False):
    return bytes([5, 1 if kill else 0])
def rpause(n=7):
    return bytes([6, n])

record_seeds = {
    'fetch_then_unblock': rfetch() + rpause() + runblock(),
    'fetch_v1': rfetch(False, 2) + rpause() + runblock(),
    'size_zero': rfetch(size=0),
    'negative_size': rfetch(size=201),
    'huge_size': rfetch_raw(0x7fffffff),
    'faulting_array': rfetch(where=0) + rpause() + runblock(),
    'straddling_array': rfetch(size=30, where=1) + rpause() + runblock(),
    'null_array': rfetch(size=4, where=2) + runblock(),
    'four_fetchers': rfetch(size=10) + rfetch(False, 20, 4) + rfetch(size=30, where=5) + rfetch(size=39, where=6)
                     + runblock() + rpause() + runblock() + runblock() + runblock(),
    'signal_waiting_fetch': rfetch(size=39) + rpause() + rsignal(),
    'kill_waiting_fetch': rfetch(size=39) + rpause() + rsignal(True),
}

rout = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), 'records_corpus')
os.makedirs(rout, exist_ok=True)
for name, data in record_seeds.items():
    with open(os.path.join(rout, name), 'wb') as f:
        f.write(data)
