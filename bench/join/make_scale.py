#!/usr/bin/env python3
"""Writes the scale cases of the join benchmark: many entries, or one huge one.

Usage: make_scale.py [--cases a,b] [--scale-factor F] OUTDIR
Writes one folder per case under OUTDIR, its archives named so that sorting
gives the join order. Every run writes the same archives byte for byte (with
the same Python): contents come from fixed seeds, entries carry a fixed
timestamp and mode. --scale-factor shrinks (or grows) the entry counts and the
size of the large text entry, for quick trial runs; the folder names stay.
"""
import argparse
import hashlib
import os
import random
import shutil
import sys
import time
import zipfile

STAMP = (2024, 1, 1, 0, 0, 0)
MB = 1 << 20
GIB = 1 << 30
CASES = ['tiny-150k', 'interleaved-12x10k', 'grouped-12x10k', 'million-100', 'text-1g']


def make_words():
    rng = random.Random(20240201)
    letters = 'etaoinshrdlucmfwypvbgkjqxz'
    # Skewed toward the common letters so the text deflates like prose, not noise.
    weights = [26 - i for i in range(26)]
    return [''.join(rng.choices(letters, weights, k=rng.randint(2, 9))) for _ in range(4096)]


WORDS = make_words()


def tiny_content(salt, name, version=0):
    """A few dozen bytes that depend only on (salt, name, version), not on the order
    in which entries are written, so two layouts of one entry set share their bytes."""
    h = hashlib.blake2b(f'{salt}:{name}:{version}'.encode(), digest_size=16).digest()
    words = ' '.join(WORDS[(h[1 + 2 * j] << 8 | h[2 + 2 * j]) & 4095] for j in range(3 + h[0] % 5))
    return f'{name} v{version}: {words}\n'.encode()


def entry(name):
    info = zipfile.ZipInfo(name, STAMP)
    info.compress_type = zipfile.ZIP_DEFLATED  # level 6: zlib's default
    info.external_attr = 0o644 << 16
    return info


class Writer:
    """Writes a case's archives and keeps the totals for the summary line."""

    def __init__(self, out, count):
        self.out, self.width = out, max(2, len(str(count - 1)))
        self.entries = self.content = 0

    def archive(self, k, items, note=''):
        """items: (name, bytes) in the order they go into the archive."""
        with zipfile.ZipFile(os.path.join(self.out, f'{k:0{self.width}d}.zip'), 'w') as zf:
            for i, (name, data) in enumerate(items):
                zf.writestr(entry(name), data)
                self.entries += 1
                self.content += len(data)
                if note and i and i % 25000 == 0:
                    progress(f'{note}: {i} entries')


def progress(text):
    print(f'  {text}', file=sys.stderr, flush=True)


def make_tiny(out, f):
    """One archive of many tiny entries: the cost per entry, nothing else."""
    n = max(1, round(150000 * f))
    w = Writer(out, 1)
    w.archive(0, ((name, tiny_content('tiny', name)) for name in
                  (f't{i:06d}.txt' for i in range(n))), note='tiny-150k')
    return w


def twelve(f):
    """The shared entry set of the two 12-archive cases.

    Names 0 .. 12n-1. Every 7th name of an interleaved archive also has a second
    version (other bytes) that goes into the archive after the one holding the first,
    so the second wins in both layouts. Names that the last archive holds in either
    layout have no later archive and so no second version; that keeps the two
    layouts' entry sets, and so their joined archives, the same.
    """
    n = max(1, round(10000 * f))
    width = max(6, len(str(12 * n - 1)))

    def name(i):
        return f'e{i:0{width}d}.dat'

    def doubled(i):
        return (i // 12) % 7 == 0 and i % 12 != 11 and i // n != 11

    return n, name, doubled


def make_twelve(out, f, owner):
    n, name, doubled = twelve(f)
    archives = [[] for _ in range(12)]
    for i in range(12 * n):
        k = owner(i, n)
        archives[k].append((i, 0))
        if doubled(i):
            archives[k + 1].append((i, 1))
    w = Writer(out, 12)
    for k, items in enumerate(archives):
        # Entries in name order inside each archive, as packers usually write them.
        items.sort()
        w.archive(k, ((name(i), tiny_content('twelve', name(i), v)) for i, v in items))
        progress(f'archive {k + 1}/12: {len(items)} entries')
    return w


def make_interleaved(out, f):
    """Archive k holds names 12m+k: sorted across archives, the names alternate."""
    return make_twelve(out, f, lambda i, n: i % 12)


def make_grouped(out, f):
    """The same entries, archive k holding the k-th block of names."""
    return make_twelve(out, f, lambda i, n: i // n)


def make_million(out, f):
    """100 archives of tiny entries, all names distinct: a million at full size."""
    n = max(1, round(10000 * f))
    w = Writer(out, 100)
    started = time.monotonic()
    for k in range(100):
        w.archive(k, ((name, tiny_content('million', name)) for name in
                      (f'm{i:07d}.txt' for i in range(k * n, (k + 1) * n))))
        if (k + 1) % 10 == 0:
            progress(f'archive {k + 1}/100, {time.monotonic() - started:.0f} s')
    return w


def make_text(out, f):
    """One deflated text entry of 1 GiB: long inflate and deflate runs, little else."""
    size = max(1, round(GIB * f))
    rng = random.Random(20240202)
    # Lines join two fragments from a pool far larger than deflate's 32 KiB window,
    # so the text repeats words, as prose does, but not whole lines.
    pool = [' '.join(rng.choices(WORDS, k=rng.randint(3, 7))) for _ in range(65536)]
    info = entry('text-1g.txt')
    info.file_size = size  # lets zipfile pick zip64 headers when a factor makes it > 4 GiB
    w = Writer(out, 1)
    line, written, report = 0, 0, 64 * MB
    with zipfile.ZipFile(os.path.join(out, '00.zip'), 'w') as zf, zf.open(info, 'w') as dst:
        while written < size:
            # A block at a time: one Python call per line would triple the run time.
            block = ''.join(f'{line + j:010d} {pool[rng.getrandbits(16)]}, '
                            f'{pool[rng.getrandbits(16)]}.\n' for j in range(8192)).encode()
            line += 8192
            block = block[:size - written]
            dst.write(block)
            written += len(block)
            if written >= report:
                progress(f'{written // MB} MB')
                report += 64 * MB
    w.entries, w.content = 1, size
    return w


MAKERS = {'tiny-150k': make_tiny, 'interleaved-12x10k': make_interleaved,
          'grouped-12x10k': make_grouped, 'million-100': make_million, 'text-1g': make_text}

# Rough archive bytes at factor 1: about 145 bytes an entry (headers, name twice,
# deflated words); the text deflates to about 45 %.
ARCHIVE_BYTES = {'tiny-150k': 150000 * 145, 'interleaved-12x10k': 136000 * 145,
                 'grouped-12x10k': 136000 * 145, 'million-100': 1000000 * 145,
                 'text-1g': int(0.45 * GIB)}
# What a run of the benchmark needs besides: the pipeline's scratch folder holds the
# unpacked files (4 KiB blocks each when tiny), and two joined archives may exist.
RUN_BYTES = {'tiny-150k': 150000 * 4096, 'interleaved-12x10k': 120000 * 4096,
             'grouped-12x10k': 120000 * 4096, 'million-100': 1000000 * 4096,
             'text-1g': GIB}


def check_space(outdir, cases, f):
    free = shutil.disk_usage(outdir).free
    make = sum(ARCHIVE_BYTES[c] for c in cases) * f * 1.2
    run = max(RUN_BYTES[c] + 2 * ARCHIVE_BYTES[c] for c in cases) * f
    if free < make:
        sys.exit(f'{outdir}: {free / GIB:.2f} GiB free, the cases need about '
                 f'{make / GIB:.2f} GiB; free some space or pick fewer cases')
    if free < make + run:
        print(f'note: {free / GIB:.2f} GiB free; the archives take about {make / GIB:.2f} GiB '
              f'and a benchmark run in the same file system about {run / GIB:.2f} GiB more '
              f'(run_bench.py --work can put the runs elsewhere)', file=sys.stderr)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('outdir')
    ap.add_argument('--cases', default=','.join(CASES))
    ap.add_argument('--scale-factor', type=float, default=1.0,
                    help='multiplies entry counts and the text size (e.g. 0.01 for a trial)')
    args = ap.parse_args()
    cases = args.cases.split(',')
    unknown = [c for c in cases if c not in MAKERS]
    if unknown:
        sys.exit(f'unknown cases {unknown}; known: {", ".join(CASES)}')
    if args.scale_factor <= 0:
        sys.exit('--scale-factor must be above 0')
    os.makedirs(args.outdir, exist_ok=True)
    check_space(args.outdir, cases, args.scale_factor)
    for case in cases:
        out = os.path.join(args.outdir, case)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        print(f'{case}: writing', file=sys.stderr, flush=True)
        started = time.monotonic()
        w = MAKERS[case](out, args.scale_factor)
        paths = [os.path.join(out, n) for n in os.listdir(out)]
        total = sum(os.path.getsize(p) for p in paths)
        print(f'{case}: {len(paths)} archives, {w.entries} entries, {total / MB:.1f} MB, '
              f'{w.content / MB:.1f} MB unpacked, {time.monotonic() - started:.0f} s', flush=True)


if __name__ == '__main__':
    main()
