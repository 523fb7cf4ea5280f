#!/usr/bin/env python3
"""Seed corpora of the fuzz targets, made by the tests' own writers.

    make_seeds.py OUTDIR      writes OUTDIR/archive and OUTDIR/inflate

archive: the unzip tests' fixture archives (make_fixtures.py, make_decoder_fixtures.py)
         of at most 64 KiB, and small archives of every method Python's zipfile and 7z write.
inflate: the compressed data of every entry of those archives whose method a decoder of
         ours reads, plus xz and zstd streams, each behind the 8-byte header that
         fuzz_inflate.cpp reads (method, flags, declared size, seed).
"""
import hashlib
import lzma
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests", "unzip")
METHODS = [8, 9, 12, 14, 93, 95]  # the order of fuzz_inflate.cpp
MAX_SEED = 64 * 1024


def sample(size):
    words = [b"alpha", b"beta", b"gamma", b"delta", b"\x00\x01\x02", b"zip", b"\n"]
    out = bytearray()
    i = 0
    while len(out) < size:
        out += words[(i * 7 + i // 3) % len(words)]
        i += 1
    return bytes(out[:size])


def write_small_archives(folder):
    texts = {"a.txt": sample(300), "b/c.bin": sample(5000), "empty.txt": b""}
    for label, method in (("stored", zipfile.ZIP_STORED), ("deflated", zipfile.ZIP_DEFLATED),
                          ("bzip2", zipfile.ZIP_BZIP2), ("lzma", zipfile.ZIP_LZMA)):
        with zipfile.ZipFile(os.path.join(folder, "python-%s.zip" % label), "w", method) as z:
            for name, data in texts.items():
                z.writestr(name, data)
    data = os.path.join(folder, "data")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "c.bin"), "wb") as f:
        f.write(sample(5000))
    for method in ("Deflate64", "BZip2", "LZMA", "LZMA:eos=off", "Deflate"):
        name = "7z-%s.zip" % method.replace(":", "-").replace("=", "-")
        subprocess.run(["7z", "a", "-tzip", "-mm=" + method, os.path.join(folder, name),
                        "c.bin"], cwd=data, check=True, stdout=subprocess.DEVNULL)


def raw_entries(path):
    """(method, flags, size, compressed bytes) of each entry a decoder of ours reads."""
    try:
        z = zipfile.ZipFile(path)
        blob = open(path, "rb").read()
    except (zipfile.BadZipFile, OSError, ValueError, NotImplementedError):
        return
    for info in z.infolist():
        if info.compress_type not in METHODS or info.compress_size > MAX_SEED:
            continue
        at = info.header_offset
        if blob[at:at + 4] != b"PK\x03\x04":
            continue
        name_length, extra_length = struct.unpack("<HH", blob[at + 26:at + 30])
        start = at + 30 + name_length + extra_length
        yield (info.compress_type, info.flag_bits, info.file_size,
               blob[start:start + info.compress_size])


def seed(folder, data):
    with open(os.path.join(folder, hashlib.sha1(data).hexdigest()), "wb") as f:
        f.write(data)


def inflate_seed(folder, method, flags, size, stream):
    header = struct.pack("<BBIH", METHODS.index(method), flags & 0xFF, size & 0xFFFFFFFF,
                         len(stream) & 0xFFFF)
    seed(folder, header + stream)


def main():
    out = sys.argv[1]
    archives = os.path.join(out, "archive")
    streams = os.path.join(out, "inflate")
    for folder in (archives, streams):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
    with tempfile.TemporaryDirectory() as work:
        made = []
        for script, sub in (("make_fixtures.py", "fixtures"),
                            ("make_decoder_fixtures.py", "decoder-fixtures"),
                            (None, "small")):
            folder = os.path.join(work, sub)
            os.makedirs(folder, exist_ok=True)
            if script:
                subprocess.run([sys.executable, os.path.join(TESTS, script), folder],
                               check=True, stdout=subprocess.DEVNULL)
            else:
                write_small_archives(folder)
            made += [os.path.join(folder, n) for n in sorted(os.listdir(folder))
                     if n.endswith(".zip")]
        for path in made:
            if os.path.getsize(path) <= MAX_SEED:
                seed(archives, open(path, "rb").read())
            for method, flags, size, stream in raw_entries(path):
                inflate_seed(streams, method, flags, size, stream)
    text = sample(20000)
    deflater = zlib.compressobj(9, zlib.DEFLATED, -15)
    inflate_seed(streams, 8, 0, len(text), deflater.compress(text) + deflater.flush())
    inflate_seed(streams, 95, 0, len(text), lzma.compress(text, format=lzma.FORMAT_XZ))
    if shutil.which("zstd"):
        zstd = subprocess.run(["zstd", "-q", "-c", "-19"], input=text, check=True,
                              stdout=subprocess.PIPE).stdout
        inflate_seed(streams, 93, 0, len(text), zstd)
    print("%d archive seeds, %d stream seeds" % (len(os.listdir(archives)),
                                                 len(os.listdir(streams))))


if __name__ == "__main__":
    main()
