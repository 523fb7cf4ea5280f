#!/usr/bin/env python3
"""Writes two archives of one large entry each, for the tests of a window that must stay
served while such an entry is unpacked: big_bzip2.zip (bzip2) and big_deflated.zip
(deflate), each holding big.txt of about 60 MB of text.

Compressing 60 MB with bzip2 takes a minute on a busy machine, so the bzip2 stream is made
from one compressed block repeated: the entry decodes as slowly as any bzip2 data, but it is
written in a second.

Usage: make_large_entries.py OUTPUT_FOLDER
"""
import bz2
import os
import struct
import sys
import zipfile
import zlib

CHUNK_LENGTH = 899_000  # one block of bzip2 level 9 (900,000 minus its reserve)
REPEATS = 67            # 60,233,000 bytes
NAME = "big.txt"
DOS_TIME, DOS_DATE = 0, (2024 - 1980) << 9 | 1 << 5 | 1
BLOCK_MAGIC = 0x314159265359
END_MAGIC = 0x177245385090


def chunk():
    lines = []
    length = 0
    i = 0
    while length < CHUNK_LENGTH:
        # No runs of four equal bytes: bzip2's first run-length stage leaves the text as is.
        line = b"%010d entry of a large archive, line %d\n" % ((i * 2654435761) % 4294967291, i)
        lines.append(line)
        length += len(line)
        i += 1
    return b"".join(lines)[:CHUNK_LENGTH]


def bits_of(data):
    return int.from_bytes(data, "big"), len(data) * 8


def repeated_bzip2(block_source, repeats):
    """A bzip2 stream of `repeats` copies of the one block that compressing `block_source`
    gives, with the stream CRC that the copies make."""
    stream = bz2.compress(block_source, 9)
    value, width = bits_of(stream)
    # The stream ends with the end magic, the stream CRC and 0 to 7 bits of padding.
    for pad in range(8):
        end = (value >> (pad + 32)) & ((1 << 48) - 1)
        if end == END_MAGIC:
            break
    else:
        raise SystemExit("no end of stream found")
    block_bits = width - 32 - (48 + 32 + pad)
    block = (value >> (48 + 32 + pad)) & ((1 << block_bits) - 1)
    if block >> (block_bits - 48) != BLOCK_MAGIC:
        raise SystemExit("the stream holds more than one block")
    block_crc = (block >> (block_bits - 80)) & 0xFFFFFFFF

    combined = 0
    for _ in range(repeats):
        combined = ((combined << 1) | (combined >> 31)) & 0xFFFFFFFF
        combined ^= block_crc
    return stream, block, block_bits, block_crc, combined


def assemble(header, block, block_bits, repeats, combined):
    value = int.from_bytes(header, "big")
    width = len(header) * 8
    for _ in range(repeats):
        value = (value << block_bits) | block
        width += block_bits
    value = (value << 48) | END_MAGIC
    value = (value << 32) | combined
    width += 80
    pad = (-width) % 8
    value <<= pad
    width += pad
    return value.to_bytes(width // 8, "big")


def write_single_entry_zip(path, method, version, data_crc, size, compressed):
    name = NAME.encode()
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, version, 0, method, DOS_TIME, DOS_DATE,
                        data_crc, len(compressed), size, len(name), 0)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, version, 0, method,
                          DOS_TIME, DOS_DATE, data_crc, len(compressed), size, len(name), 0, 0,
                          0, 0, 0o100644 << 16, 0)
    with open(path + ".tmp", "wb") as f:
        f.write(local + name)
        f.write(compressed)
        directory_at = f.tell()
        f.write(central + name)
        directory_length = f.tell() - directory_at
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, directory_length, directory_at,
                            0))
    os.replace(path + ".tmp", path)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    source = chunk()
    size = len(source) * REPEATS
    data_crc = 0
    for _ in range(REPEATS):
        data_crc = zlib.crc32(source, data_crc)

    stream, block, block_bits, _, combined = repeated_bzip2(source, REPEATS)
    bzip2_stream = assemble(stream[:4], block, block_bits, REPEATS, combined)
    # The first two copies decode to the text (the CRCs of the rest are checked by the tests).
    head = bz2.BZ2Decompressor().decompress(bzip2_stream[:4 + block_bits // 4 + 16],
                                            2 * len(source))
    if head != source + source:
        raise SystemExit("the repeated stream does not decode")
    write_single_entry_zip(os.path.join(out, "big_bzip2.zip"), 12, 46, data_crc, size,
                           bzip2_stream)

    deflater = zlib.compressobj(1, zlib.DEFLATED, -15)
    deflated = b"".join(deflater.compress(source) for _ in range(REPEATS)) + deflater.flush()
    write_single_entry_zip(os.path.join(out, "big_deflated.zip"), 8, 20, data_crc, size,
                           deflated)
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("%d\n" % size)


if __name__ == "__main__":
    main()
