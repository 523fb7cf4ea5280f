#!/usr/bin/env python3
"""Test archives for the unzip engine, each named after its case.

    make_fixtures.py OUTDIR      writes every fixture into OUTDIR

Hostile and damaged archives are written byte by byte here, since no ordinary writer
produces them. Every archive that has one holds a sound entry "good.txt" beside its bad
one, so a test can tell "skipped the bad entry" from "gave up on the archive".
"""
import lzma
import os
import struct
import subprocess
import sys
import zipfile
import zlib

GOOD = ("good.txt", b"good entry\n")
HOSTILE = b"hostile content\n"
DOS_TIME = (12 << 11) | (34 << 5) | (56 // 2)  # 12:34:56
DOS_DATE = ((2021 - 1980) << 9) | (8 << 5) | 31  # 2021-08-31
UNIX = 3


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


class Writer:
    """A zip archive written field by field, so that any field can lie."""

    def __init__(self):
        self.out = bytearray()
        self.central = []

    def local(self, name, payload, method, crc, csize, usize, flags=0, extra=b"",
              date=DOS_DATE, time=DOS_TIME):
        offset = len(self.out)
        self.out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, time,
                                date, crc, csize, usize, len(name), len(extra))
        self.out += name + extra + payload
        return offset

    def central_record(self, name, offset, method, crc, csize, usize, flags=0, system=0,
                       external=0, internal=0, extra=b"", date=DOS_DATE, time=DOS_TIME):
        self.central.append(struct.pack(
            "<IHHHHHHIIIHHHHHII", 0x02014B50, (system << 8) | 20, 20, flags, method,
            time, date, crc, csize, usize, len(name), len(extra), 0, 0, internal, external,
            offset) + name + extra)

    def add(self, name, data, method=8, crc=None, usize=None, payload=None, system=0,
            external=0, internal=0, flags=None, extra=b"", local_extra=None, local=None,
            date=DOS_DATE, time=DOS_TIME):
        """`local` overrides fields of the local header only: name, method, crc, csize."""
        if isinstance(name, str):
            name = name.encode("utf-8")
        if flags is None:
            flags = 0x800 if any(b > 127 for b in name) else 0
        if payload is None:
            payload = deflate(data) if method == 8 else data
        crc = zlib.crc32(data) if crc is None else crc
        usize = len(data) if usize is None else usize
        lo = dict(name=name, method=method, crc=crc, csize=len(payload))
        lo.update(local or {})
        offset = self.local(lo["name"], payload, lo["method"], lo["crc"], lo["csize"], usize,
                            flags, extra if local_extra is None else local_extra, date, time)
        self.central_record(name, offset, method, crc, len(payload), usize, flags, system,
                            external, internal, extra, date, time)
        return offset

    def add_zip64_size(self, name, data, declared):
        """An entry whose zip64 extra fields declare `declared` uncompressed bytes."""
        name = name.encode("utf-8")
        payload = deflate(data)
        crc = zlib.crc32(data)
        offset = len(self.out)
        local_extra = struct.pack("<HHQQ", 1, 16, declared, len(payload))
        self.out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 8, DOS_TIME, DOS_DATE, crc,
                                0xFFFFFFFF, 0xFFFFFFFF, len(name), len(local_extra))
        self.out += name + local_extra + payload
        central_extra = struct.pack("<HHQ", 1, 8, declared)
        self.central.append(struct.pack(
            "<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, 8, DOS_TIME, DOS_DATE, crc,
            len(payload), 0xFFFFFFFF, len(name), len(central_extra), 0, 0, 0, 0, offset)
            + name + central_extra)

    def save(self, path, comment=b"", comment_length=None, count=None, prefix=b""):
        """`count`: the entry count the end record states; `prefix`: bytes before the
        archive, its offsets left as if they were not there."""
        cd = b"".join(self.central)
        n = len(self.central) if count is None else count
        length = len(comment) if comment_length is None else comment_length
        data = prefix + bytes(self.out) + cd + struct.pack(
            "<IHHHHIIH", 0x06054B50, 0, 0, n & 0xFFFF, n & 0xFFFF, len(cd), len(self.out),
            length) + comment
        with open(path, "wb") as f:
            f.write(data)
        return data


def with_good(name, data=HOSTILE, **kwargs):
    w = Writer()
    w.add(name, data, **kwargs)
    w.add(*GOOD)
    return w


# Entry names that try to leave the destination folder or cannot name a file.
HOSTILE_NAMES = {
    "dot_dot_slash": "../x",
    "dot_dot_backslash": "..\\x",
    "deep_dot_dot": "../../../escaped",  # from outer/inner/out: the test's own tree
    "absolute_path": "/abs",
    "absolute_backslash": "\\abs",
    "drive_letter": "C:\\x",
    "drive_relative": "C:x",
    "unc_path": "\\\\server\\share\\x",
    "dot_dot_inside": "x/../../y",
    "empty_name": "",
    "dot_name": ".",
    "dot_dot_name": "..",
    "ends_in_dot_dot": "x/..",
    "control_characters": "ctl\x01\x1f\x7f.txt",
    "control_characters_utf8": "ctl\t\n\x7f \u00e9.txt",
    "long_name": "n" * 300,
    "long_folders": ("d" * 200 + "/") * 3 + "f.txt",
}


def make_all(outdir):
    os.makedirs(outdir, exist_ok=True)

    def path(name):
        return os.path.join(outdir, name)

    for case, name in HOSTILE_NAMES.items():
        with_good(name).save(path(case + ".zip"))

    link = (0o120777 << 16)
    with_good("link", b"../outside.txt", method=0, system=UNIX, external=link) \
        .save(path("symlink_entry.zip"))
    w = Writer()
    w.add("escape", b"..", method=0, system=UNIX, external=link)
    w.add("escape/pwned.txt", HOSTILE)
    w.add(*GOOD)
    w.save(path("symlink_then_file.zip"))

    # Two directory records for one local header: the same bytes extracted twice.
    w = Writer()
    offset = w.add("a.txt", b"A" * 1000)
    payload = deflate(b"A" * 1000)
    w.central_record(b"b.txt", offset, 8, zlib.crc32(b"A" * 1000), len(payload), 1000)
    w.save(path("overlapping_entries.zip"))

    # The second entry's header and data lie inside the first entry's (stored) data.
    inner = b"inner data\n"
    inner_local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, DOS_TIME, DOS_DATE,
                              zlib.crc32(inner), len(inner), len(inner), 9, 0) + b"inner.txt" \
        + inner
    w = Writer()
    w.add("outer.txt", inner_local, method=0)
    w.central_record(b"inner.txt", 30 + len("outer.txt"), 0, zlib.crc32(inner), len(inner),
                     len(inner))
    w.save(path("overlapping_nested.zip"))

    # Says 1000 bytes, inflates to 1 MiB.
    big = b"\0" * (1 << 20)
    with_good("big.bin", big, usize=1000).save(path("lying_size.zip"))
    # Says 1 MiB, inflates to 1000 bytes.
    with_good("small.bin", b"s" * 1000, usize=1 << 20).save(path("lying_size_short.zip"))
    # Large enough to be streamed rather than held whole: says 5 MiB, inflates to 6 MiB.
    with_good("big.bin", b"\0" * (6 << 20), usize=5 << 20).save(path("lying_size_large.zip"))
    # Stored: 2000 bytes of data that say they are 1000.
    with_good("stored.bin", b"t" * 2000, method=0, usize=1000).save(path("lying_size_stored.zip"))

    text = b"The quick brown fox jumps over the lazy dog.\n" * 50
    with_good("bad.txt", text, crc=zlib.crc32(text) ^ 0xDEADBEEF).save(path("bad_crc.zip"))

    corrupt = bytearray(deflate(text))
    for i in range(len(corrupt) // 3, len(corrupt) // 3 + 8):
        corrupt[i] ^= 0x55
    with_good("corrupt.txt", text, payload=bytes(corrupt)).save(path("corrupt_data.zip"))

    stream = deflate(bytes(range(256)) * 64)
    with_good("truncated.bin", bytes(range(256)) * 64, payload=stream[: len(stream) // 2]) \
        .save(path("truncated_entry.zip"))

    with_good("imploded.bin", text, method=6, payload=text).save(path("unsupported_method.zip"))

    # The same damage to entries large enough to be streamed rather than held whole.
    large = b"".join(b"%d " % (i * 2654435761 % 1000003) for i in range(800000))[: 5 << 20]
    with_good("bad_large.txt", large, crc=zlib.crc32(large) ^ 1).save(path("bad_crc_large.zip"))
    with_good("bad_large.bin", large, method=0, crc=zlib.crc32(large) ^ 1) \
        .save(path("bad_crc_large_stored.zip"))
    stream = deflate(large)
    with_good("truncated_large.txt", large, payload=stream[: len(stream) // 2]) \
        .save(path("truncated_entry_large.zip"))

    # Declares a petabyte: no disk here holds it, so it must be skipped before any write.
    w = Writer()
    w.add_zip64_size("huge.bin", text, 1 << 50)
    w.add(*GOOD)
    w.save(path("larger_than_disk.zip"))

    w = Writer()
    w.add("a.txt", text)
    w.add("b.txt", text)
    whole = w.save(path("truncated_archive.zip"))
    with open(path("truncated_archive.zip"), "wb") as f:
        f.write(whole[: len(whole) // 2])

    w = Writer()
    w.add("a.txt", text)
    w.add("b.txt", text)
    whole = bytearray(w.save(path("truncated_central_directory.zip")))
    cd_start = whole.find(struct.pack("<I", 0x02014B50))
    damaged = whole[:cd_start + 20] + whole[-22:]  # the directory cut short, its end kept
    with open(path("truncated_central_directory.zip"), "wb") as f:
        f.write(damaged)

    # One byte changed in the signature of the second of three central records: the chain
    # of records breaks after the first, and the end record still promises three.
    w = Writer()
    w.add(*GOOD)
    w.add("second.txt", text)
    w.add("third.txt", b"third entry\n")
    whole = bytearray(w.save(path("broken_central_chain.zip")))
    central = struct.pack("<I", 0x02014B50)
    second = whole.find(central, whole.find(central) + 4)
    whole[second + 1] ^= 0x01
    with open(path("broken_central_chain.zip"), "wb") as f:
        f.write(whole)

    # Text entries are marked as such in their internal attributes; binary ones are not.
    w = Writer()
    w.add("text.txt", b"one\r\ntwo\r\nthree\r\n", internal=1)
    w.add("binary.bin", b"one\r\ntwo\r\n", internal=0)
    w.save(path("line_ends.zip"))

    # Written by Python with zip64 records forced on every entry.
    with zipfile.ZipFile(path("zip64_forced.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in (("z1.txt", text), ("sub/z2.txt", b"second\n")):
            with z.open(name, "w", force_zip64=True) as f:
                f.write(data)

    make_interop(path)

    with open(path("stamp"), "w") as f:
        f.write("done\n")


def unicode_path(header_name, utf8_name):
    body = struct.pack("<BI", 1, zlib.crc32(header_name)) + utf8_name.encode("utf-8")
    return struct.pack("<HH", 0x7075, len(body)) + body


def timestamp(mtime, size=5):
    body = struct.pack("<Bi", 1, mtime)[:size]
    return struct.pack("<HH", 0x5455, len(body)) + body


def make_interop(path):
    """Archives that other readers open although they bend the format, each with the case in
    its name. Every one holds the sound entry "good.txt"."""
    text = b"interop text\n" * 20

    # Names in code page 437 with a Unicode Path field, as Windows archivers write them; the
    # second field is stale (its CRC is of another name), so the header name counts.
    w = Writer()
    header = "Gr\u00fc\u00dfe.txt".encode("cp437")
    w.add(header, text, flags=0, extra=unicode_path(header, "Gr\u00fc\u00dfe \u65e5\u672c.txt"))
    stale = "caf\u00e9.txt".encode("cp437")
    w.add(stale, text, flags=0, extra=unicode_path(b"other.txt", "wrong.txt"))
    w.add(*GOOD)
    w.save(path("unicode_path_field.zip"))

    # The comment holds the bytes of an end record, or of a zip64 locator and an end record
    # after it, that lead nowhere.
    w = Writer()
    w.add("a.txt", text)
    w.add(*GOOD)
    fake_end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 3, 3, 999, 77, 0)
    fake_locator = struct.pack("<IIQI", 0x07064B50, 0, 12345678, 1)
    w.save(path("end_record_in_comment.zip"), comment=b"note: " + fake_end + b" end")
    w.save(path("zip64_locator_in_comment.zip"),
           comment=b"note: " + fake_locator + fake_end + b" end")

    # An end record whose comment length is wrong both ways.
    w = Writer()
    w.add("a.txt", text)
    w.add(*GOOD)
    w.save(path("comment_length_too_long.zip"), comment=b"short", comment_length=200)
    w.save(path("comment_length_too_short.zip"), comment=b"a longer comment", comment_length=3)

    # Extra fields followed by bytes that are no field (padding, some of it not zero), and an
    # extended-timestamp field cut short.
    w = Writer()
    w.add("padded.txt", text, extra=timestamp(1600000000) + b"\xab\xcd\x01")
    w.add("short_time.txt", text, extra=timestamp(1600000000, size=3))
    w.add(*GOOD)
    w.save(path("extra_field_padding.zip"))

    # More than 65,535 entries, no zip64: the count in the end record has wrapped.
    w = Writer()
    for i in range(65540):
        w.add("w%05d.txt" % i, b"%d\n" % i, method=0)
    w.add(*GOOD)
    w.save(path("wrapped_count.zip"))

    # Counts that disagree with the directory.
    w = Writer()
    w.add("a.txt", text)
    w.add(*GOOD)
    w.save(path("count_too_high.zip"), count=5)
    w.save(path("count_too_low.zip"), count=1)

    with_good(b"bad\x00name.txt", text).save(path("nul_in_name.zip"))

    # Local headers that disagree with the directory, which decides. Where the directory is
    # wrong the data does not decode under its method: that entry alone is skipped.
    w = Writer()
    w.add("method.txt", text, local={"method": 0})
    w.add("name.txt", text, local={"name": b"other-name.txt"})
    w.add("crc.txt", text, local={"crc": 0x12345678, "csize": 1})
    w.add("wrong_in_directory.txt", text, method=0, payload=deflate(text))
    w.add(*GOOD)
    w.save(path("disagreeing_headers.zip"))

    # A deflate stream followed by bytes that belong to nothing, inside the entry's size.
    with_good("junk_after_stream.txt", text, payload=deflate(text) + b"JUNKJUNK") \
        .save(path("junk_after_deflate_stream.zip"))

    # Strong encryption, which nothing here decodes.
    with_good("strong.bin", text, flags=0x41).save(path("strong_encryption.zip"))

    # A self-extracting stub in front; the offsets leave it out.
    w = Writer()
    w.add("a.txt", text)
    w.add(*GOOD)
    w.save(path("data_before_archive.zip"), prefix=b"MZ" + b"\x90" * 4094)

    # Methods written by no common archiver here: zstd (93) and xz (95), entry by entry.
    w = Writer()
    w.add("packed.xz.txt", text * 50, method=95,
          payload=lzma.compress(text * 50, format=lzma.FORMAT_XZ))
    packed = subprocess.run(["zstd", "-q", "-c", "-19"], input=text * 50, check=True,
                            stdout=subprocess.PIPE).stdout
    w.add("packed.zstd.txt", text * 50, method=93, payload=packed)
    w.add(*GOOD)
    w.save(path("zstd_and_xz.zip"))

    # Made on Unix: a script and a private file, with extended timestamps.
    w = Writer()
    w.add("script.sh", b"#!/bin/sh\necho hi\n", system=UNIX, external=0o100755 << 16,
          extra=timestamp(1600000001))
    w.add("private.txt", text, system=UNIX, external=0o100600 << 16,
          extra=timestamp(1300000003))
    w.add("setuid.bin", text, system=UNIX, external=0o104775 << 16)
    w.add("nodate.txt", text, date=0, time=0)
    w.add(*GOOD)
    w.save(path("unix_modes_and_times.zip"))


if __name__ == "__main__":
    if len(sys.argv) == 2:
        make_all(sys.argv[1])
    else:
        sys.exit(__doc__)
