#!/usr/bin/env python3
"""Builds the three join benchmark corpora from files already on this machine.

Usage: make_corpora.py [--only small,large,jars] OUTDIR
Writes OUTDIR/small, OUTDIR/large and OUTDIR/jars. The same machine gives the
same archives byte for byte: inputs are sorted, choices come from fixed seeds,
entries carry a fixed timestamp and mode.
"""
import argparse
import os
import random
import shutil
import sys
import zipfile

STAMP = (2024, 1, 1, 0, 0, 0)
MB = 1 << 20


def regular_files(roots, lo, hi):
    """Sorted paths of regular files (symlinks not followed) with lo <= size <= hi."""
    found = []
    for root in roots:
        for top, dirs, names in os.walk(root):
            dirs.sort()
            for name in names:
                path = os.path.join(top, name)
                try:
                    st = os.lstat(path)
                except OSError:
                    continue
                if os.path.isfile(path) and not os.path.islink(path) \
                        and lo <= st.st_size <= hi and os.access(path, os.R_OK):
                    found.append(path)
    return sorted(found)


def is_text(path):
    with open(path, 'rb') as f:
        return b'\0' not in f.read(8192)


def entry(name, method):
    info = zipfile.ZipInfo(name, STAMP)
    info.compress_type = method
    info.external_attr = 0o644 << 16
    return info


def add_file(zf, name, path, method=zipfile.ZIP_DEFLATED):
    with open(path, 'rb') as src, zf.open(entry(name, method), 'w') as dst:
        shutil.copyfileobj(src, dst, MB)


def take(paths, budget):
    """Removes from paths and returns files that together fill budget bytes at most."""
    chosen, size, rest = [], 0, []
    for path in paths:
        n = os.path.getsize(path)
        if size + n <= budget:
            chosen.append(path)
            size += n
        else:
            rest.append(path)
    paths[:] = rest
    return chosen


def add_concatenation(zf, name, paths):
    with zf.open(entry(name, zipfile.ZIP_DEFLATED), 'w', force_zip64=True) as dst:
        for path in paths:
            with open(path, 'rb') as src:
                shutil.copyfileobj(src, dst, MB)


def new_zip(path):
    return zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED, compresslevel=6)


def make_small(out):
    """200 small archives drawing from a shared pool, so names repeat across them."""
    rng = random.Random(20240107)
    files = regular_files(['/usr/share/doc', '/usr/include', '/usr/share/man'], 1, 48 * 1024)
    pool = sorted(rng.sample(files, min(3000, len(files))))
    for i in range(200):
        with new_zip(os.path.join(out, f'small-{i:03d}.zip')) as zf:
            names = set()
            for path in rng.sample(pool, rng.randint(20, 60)):
                parts = path.strip('/').split('/')
                # Some entries keep one or two folder levels, most are flat.
                depth = rng.choice([0, 0, 0, 1, 2])
                name = '/'.join(parts[len(parts) - 1 - depth:])
                if name in names:
                    continue
                names.add(name)
                method = zipfile.ZIP_STORED if rng.random() < 0.2 else zipfile.ZIP_DEFLATED
                add_file(zf, name, path, method)


def make_large(out):
    """4 archives, about 340 MB of content, one entry over 100 MB, names reused later."""
    rng = random.Random(20240108)
    binaries = [p for p in regular_files(['/usr/lib'], 256 * 1024, 16 * MB) if not is_text(p)]
    texts = [p for p in regular_files(['/usr/share', '/usr/include'], 16 * 1024, 4 * MB) if is_text(p)]
    rng.shuffle(binaries)
    rng.shuffle(texts)

    def fill(zf, paths, budget, reuse=()):
        """Adds files under their path (folders kept); some take a name used before."""
        added = []
        for path in take(paths, budget):
            name = path.strip('/')
            if reuse and rng.random() < 0.3:
                name = rng.choice(reuse)  # same name, other bytes: later wins
            if name not in zf.NameToInfo:
                add_file(zf, name, path)
                added.append(name)
        return added

    with new_zip(os.path.join(out, 'large-1.zip')) as zf:
        add_concatenation(zf, 'big/libraries.bin', take(binaries, 110 * MB))
        first = fill(zf, texts, 20 * MB)
    with new_zip(os.path.join(out, 'large-2.zip')) as zf:
        second = fill(zf, binaries, 70 * MB)
    with new_zip(os.path.join(out, 'large-3.zip')) as zf:
        add_concatenation(zf, 'big/texts.txt', take(texts, 40 * MB))
        fill(zf, texts, 30 * MB, reuse=first)
    with new_zip(os.path.join(out, 'large-4.zip')) as zf:
        fill(zf, binaries, 40 * MB, reuse=second)
        fill(zf, texts, 30 * MB)


JAR_ROOTS = ['/usr/share/java', '/usr/lib/jvm', '/usr/share/maven-repo',
             '/usr/share/python-wheels', '/usr/lib/python3', '/usr/share']


def make_jars(out, want=78):
    """Real jar/wheel/zip files copied in sorted order, renamed NN-name.zip."""
    seen = set()
    for root in JAR_ROOTS:
        for top, dirs, names in os.walk(root, followlinks=False):
            for name in names:
                path = os.path.join(top, name)
                if name.endswith(('.jar', '.whl', '.zip')) and os.path.isfile(path) \
                        and zipfile.is_zipfile(path):
                    seen.add(os.path.realpath(path))
    found = sorted(seen)
    if len(found) < want:
        print(f'jars: only {len(found)} jar/wheel/zip files found', file=sys.stderr)
    for i, path in enumerate(found[:want]):
        stem = os.path.splitext(os.path.basename(path))[0]
        dest = os.path.join(out, f'{i:02d}-{stem}.zip')
        shutil.copyfile(path, dest)
        os.utime(dest, (1704067200, 1704067200))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('outdir')
    ap.add_argument('--only', default='small,large,jars')
    args = ap.parse_args()
    makers = {'small': make_small, 'large': make_large, 'jars': make_jars}
    for corpus in args.only.split(','):
        out = os.path.join(args.outdir, corpus)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        makers[corpus](out)
        paths = [os.path.join(out, n) for n in os.listdir(out)]
        total = sum(os.path.getsize(p) for p in paths)
        content = 0
        for p in paths:
            with zipfile.ZipFile(p) as zf:
                content += sum(i.file_size for i in zf.infolist())
        print(f'{corpus}: {len(paths)} archives, {total / MB:.1f} MB, '
              f'{content / MB:.1f} MB unpacked')


if __name__ == '__main__':
    main()
