#!/usr/bin/env python3
"""Writes an archive whose central directory holds many records, for the memory check of
the directory reader (see directory_memory.sh).

    make_directory_bomb.py [--records N] [--kind one-header|missing-headers] OUT

one-header:      every record names the one local header at the start of the file, so
                 every entry overlaps every other: the reader must refuse the archive as
                 soon as it reads the second record.
missing-headers: every record names a local header of its own that is not there: no
                 overlap, each entry is damaged and reported, none is extracted.

Each record has a one-letter name, so the directory is 47 bytes a record: six million
records make an archive of about 282 MB. The end records are zip64, so the count is the
real one.
"""
import argparse
import struct
import zlib

CENTRAL = 0x02014B50
BATCH = 100000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=6000000)
    parser.add_argument("--kind", choices=["one-header", "missing-headers"],
                        default="one-header")
    parser.add_argument("out")
    args = parser.parse_args()

    data = b"x"
    crc = zlib.crc32(data)
    name = b"a"
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x21, crc, 1, 1,
                        len(name), 0) + name + data

    def record(offset):
        return struct.pack("<IHHHHHHIIIHHHHHII", CENTRAL, 20, 20, 0, 0, 0, 0x21, crc, 1, 1,
                           len(name), 0, 0, 0, 0, 0, offset) + name

    with open(args.out, "wb") as f:
        f.write(local)
        start = len(local)
        if args.kind == "one-header":
            same = record(0) * BATCH
            left = args.records
            while left > 0:
                n = min(left, BATCH)
                f.write(same if n == BATCH else record(0) * n)
                left -= n
        else:
            # Offsets one apart, inside the local header and the directory: no header there.
            for first in range(0, args.records, BATCH):
                last = min(args.records, first + BATCH)
                f.write(b"".join(record(1 + i) for i in range(first, last)))
        size = f.tell() - start
        end64 = f.tell()
        f.write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, args.records,
                            args.records, size, start))
        f.write(struct.pack("<IIQI", 0x07064B50, 0, end64, 1))
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,
                            0xFFFFFFFF, 0))


if __name__ == "__main__":
    main()
