#!/usr/bin/env python3
"""Writes the golden partial files of the partial-file tests.

file100.bin is a 100-byte file; partial files are for it, split among six
connections (20, 16, 16, 16, 16, 16 bytes): data at 0..99, six 24-byte
records at 100, 124, ..., 220 (start, length, downloaded: little-endian
int64), the count at 244 (little-endian uint32); 248 bytes in all.
"""
import struct

DATA = bytes((i * 37 + 11) % 256 for i in range(100))
SPLIT = [(0, 20), (20, 16), (36, 16), (52, 16), (68, 16), (84, 16)]
# Progress of the resumable file: segment 0 and 3 complete, 1, 5 partly.
DONE = [20, 5, 0, 16, 0, 10]


def partial(records, count=None, data=None):
    if data is None:
        data = bytearray(100)
        for (start, length, done) in records:
            if 0 <= start and done > 0:
                data[start:start + done] = DATA[start:start + done]
    out = bytes(data)
    for (start, length, done) in records:
        out += struct.pack('<qqq', start, length, done)
    return out + struct.pack('<I', len(records) if count is None else count)


good = [(s, l, d) for (s, l), d in zip(SPLIT, DONE)]
files = {
    'file100.bin': DATA,
    'fresh.~P2S': partial([(s, l, 0) for (s, l) in SPLIT]),
    'resumable.~P2S': partial(good),
    'short.~P2S': partial(good)[1:],
    'long.~P2S': partial(good) + b'\0',
    'count0.~P2S': partial(good, count=0),
    'count64.~P2S': partial(good, count=64),
    'negative.~P2S': partial([(-16, 16, 0)] + good[1:]),
    'overlap.~P2S': partial([good[0], (15, 16, 0)] + good[2:]),
    'pastend.~P2S': partial(good[:5] + [(90, 16, 0)]),
    'overdone.~P2S': partial(good[:5] + [(84, 16, 17)]),
}
for name, content in files.items():
    with open(name, 'wb') as f:
        f.write(content)
