#!/usr/bin/env python3
"""Extraction benchmark of the unzip engine, through UnzipToFolder (the join run's road:
binding, library, libzip), on two corpora built here, deterministically:

  big    one archive holding a 200 MB deflated entry of text-like data
  small  200 archives of 50 small files each (100 B to 16 KB, one in five stored), names
         drawn from a shared pool so later archives replace earlier files, all unpacked in
         order into one folder

Each case runs --reps times, each time into a fresh folder; printed are the fastest and the
median wall-clock time, the CPU time of the fastest run (cpu_ms=user+system) and the peak
resident memory. Goal: peak memory under 64 MB, whatever the entry size.

  bench/unzip/run_benchmark.py [--build DIR] [--reps N] [--cases big,small] [--work DIR]
                               [--library FILE] [--record] [--runs DIR]

--library runs the same driver against another build of libunzip32 (to compare before and
after a change); --record keeps the record of extracted files as the join run does; --work
keeps the corpora in DIR between runs; --runs extracts into a folder under DIR (to measure
on another file system; the default is the temp folder).
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import zipfile

MEMORY_GOAL_KB = 64 * 1024


def make_big(path):
    # Text-like data that deflates about 2:1, not a run of zeros: 1 MiB of random words,
    # written 200 times, each copy numbered so no two are alike.
    rng = random.Random(1)
    words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9)))
             for _ in range(5000)]
    block = bytearray()
    while len(block) < (1 << 20) - 100:
        block += (' '.join(rng.choice(words) for _ in range(12)) + '\n').encode()
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        with z.open('big.txt', 'w') as f:
            for i in range(200):
                f.write(b'copy %d\n' % i)
                f.write(block)


def make_small(folder, archives=200, files=50, pool=1500):
    rng = random.Random(2)
    words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9)))
             for _ in range(3000)]
    names = ['%s%d.%s' % (rng.choice(words), k, rng.choice(['txt', 'h', 'c', 'md', 'dat']))
             for k in range(pool)]
    paths = []
    for a in range(archives):
        path = os.path.join(folder, 'a%03d.zip' % a)
        with zipfile.ZipFile(path, 'w') as z:
            for name in rng.sample(names, files):
                size = int(100 * (160 ** rng.random()))  # 100 B .. 16 KB, mostly small
                text = ' '.join(rng.choice(words) for _ in range(size // 5))[:size].encode()
                folder_part = rng.choice(['', '', 'src/', 'docs/more/'])
                info = zipfile.ZipInfo(folder_part + name, date_time=(2020, 1, 2, 3, 4, 6))
                info.compress_type = zipfile.ZIP_STORED if rng.random() < 0.2 \
                    else zipfile.ZIP_DEFLATED
                z.writestr(info, text, compresslevel=6)
        paths.append(path)
    return paths


def corpora(work, cases):
    result = {}
    if 'big' in cases:
        big = os.path.join(work, 'big.zip')
        if not os.path.exists(big):
            make_big(big + '.part')
            os.rename(big + '.part', big)
        result['big'] = [big]
    if 'small' in cases:
        folder = os.path.join(work, 'small')
        stamp = os.path.join(folder, 'done')
        if not os.path.exists(stamp):
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            make_small(folder)
            open(stamp, 'w').close()
        result['small'] = sorted(os.path.join(folder, n) for n in os.listdir(folder)
                                 if n.endswith('.zip'))
    return result


def run_once(bench, archives, out, record):
    shutil.rmtree(out, ignore_errors=True)
    command = ['/usr/bin/time', '-f', 'peak_rss_kb: %M', bench]
    if record:
        command.append('--record')
    command += [out] + archives
    done = subprocess.run(command, capture_output=True, text=True)
    values = {}
    for line in (done.stdout + done.stderr).splitlines():
        key, _, value = line.partition(': ')
        if key in ('extraction_ms', 'user_ms', 'system_ms', 'peak_rss_kb', 'failed',
                   'recorded_files'):
            values[key] = int(value)
    if done.returncode != 0 or 'extraction_ms' not in values:
        sys.exit('run failed:\n' + done.stdout + done.stderr)
    return values


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default=os.environ.get('BUILD_DIR', 'build'))
    parser.add_argument('--reps', type=int, default=5)
    parser.add_argument('--cases', default='big,small')
    parser.add_argument('--work')
    parser.add_argument('--library')
    parser.add_argument('--record', action='store_true')
    parser.add_argument('--runs')
    args = parser.parse_args()

    bench = os.path.abspath(os.path.join(args.build, 'bin', 'unzip_bench'))
    if not os.access(bench, os.X_OK):
        sys.exit('missing %s: cmake --build %s --target unzip_bench unzip32'
                 % (bench, args.build))
    cases = args.cases.split(',')
    work = args.work or tempfile.mkdtemp(prefix='unzip-bench-')
    os.makedirs(work, exist_ok=True)
    runs = tempfile.mkdtemp(prefix='unzip-bench-runs-', dir=args.runs)
    try:
        if args.library:
            # The driver loads the library from its own folder: give it a folder of its own.
            app = os.path.join(runs, 'app')
            os.makedirs(app)
            shutil.copy(bench, app)
            shutil.copy(args.library, os.path.join(app, 'libunzip32.so'))
            bench = os.path.join(app, 'unzip_bench')
        ok = True
        for case, archives in corpora(work, cases).items():
            size = sum(os.path.getsize(a) for a in archives)
            results = [run_once(bench, archives, os.path.join(runs, 'out'), args.record)
                       for _ in range(args.reps)]
            walls = sorted(r['extraction_ms'] for r in results)
            fastest = min(results, key=lambda r: r['extraction_ms'])
            peak = max(r['peak_rss_kb'] for r in results)
            print('%-6s archives=%d bytes=%d reps=%d  wall_ms min=%d median=%d  '
                  'cpu_ms=%d+%d  peak_rss=%d MB  recorded=%d'
                  % (case, len(archives), size, args.reps, walls[0], statistics.median(walls),
                     fastest['user_ms'], fastest['system_ms'], peak // 1024,
                     fastest['recorded_files']))
            if peak >= MEMORY_GOAL_KB:
                print('FAIL: %s: peak memory is not under 64 MB' % case)
                ok = False
        return 0 if ok else 1
    finally:
        shutil.rmtree(runs, ignore_errors=True)
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
