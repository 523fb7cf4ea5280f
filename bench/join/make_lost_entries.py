#!/usr/bin/env python3
"""Writes a hostile archive whose entries are all lost: the memory a join takes to
tell them.

Usage: make_lost_entries.py [--entries N] OUTDIR

OUTDIR/1-lost.zip holds a central directory of N records (default 6,000,000) and
nothing else: every record names its local header at offset 0, where the directory
itself begins, so the reader finds no local header for any of them and reports each
entry as lost, one line each. OUTDIR/2-good.zip holds one sound entry, so that a join
of the two writes joined.zip. The same N gives the same bytes on every run.
"""
import argparse
import os
import shutil
import struct
import sys
import zipfile


def record(name):
    # Central directory record: stored, sizes 0, local header at offset 0.
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014B50, 20, 20, 0, 0, 0, 0x5821, 0, 0, 0,
                       len(name), 0, 0, 0, 0, 0, 0) + name


def write_lost(path, count):
    width = len(str(count - 1))
    size = 0
    with open(path, 'wb') as f:
        batch = []
        for i in range(count):
            batch.append(record(f'lost{i:0{width}d}.txt'.encode()))
            if len(batch) == 100000:
                chunk = b''.join(batch)
                f.write(chunk)
                size += len(chunk)
                batch.clear()
        chunk = b''.join(batch)
        f.write(chunk)
        size += len(chunk)
        end64 = size
        # Zip64 end record and locator: more than 65,535 entries.
        f.write(struct.pack('<IQHHIIQQQQ', 0x06064B50, 44, 45, 45, 0, 0, count, count, size, 0))
        f.write(struct.pack('<IIQI', 0x07064B50, 0, end64, 1))
        f.write(struct.pack('<IHHHHIIH', 0x06054B50, 0, 0, min(count, 0xFFFF),
                            min(count, 0xFFFF), min(size, 0xFFFFFFFF), 0, 0))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--entries', type=int, default=6000000)
    parser.add_argument('outdir')
    args = parser.parse_args()
    if args.entries < 1:
        parser.error('--entries must be at least 1')
    os.makedirs(args.outdir, exist_ok=True)
    need = args.entries * 80 + (1 << 20)
    if shutil.disk_usage(args.outdir).free < need:
        sys.exit(f'make_lost_entries.py: {need >> 20} MiB free needed in {args.outdir}')
    write_lost(os.path.join(args.outdir, '1-lost.zip'), args.entries)
    info = zipfile.ZipInfo('good.txt', (2024, 1, 1, 0, 0, 0))
    info.external_attr = 0o644 << 16
    with zipfile.ZipFile(os.path.join(args.outdir, '2-good.zip'), 'w') as zf:
        zf.writestr(info, b'a sound entry\n')
    print(f'{args.outdir}: 1-lost.zip ({args.entries} lost entries), 2-good.zip')


if __name__ == '__main__':
    main()
