#!/usr/bin/env python3
"""Times tolmarin-join and its peers against the command-line pipeline.

Usage: run_bench.py [--build DIR] [--reps N] [--corpora a,b] [--tools a,b]
                    [--timeout S] [--no-baseline] [--json FILE] [--work DIR] FOLDER
FOLDER is what make_corpora.py or make_scale.py wrote: one folder per corpus,
whose archives are joined in name order. For every corpus and tool, each
repetition runs the baseline and then the tool (a pair); the ratio is the
median of the paired ratios. Every joined archive must pass `unzip -t` and,
except zipmerge's, unpack to the baseline's names and bytes (with
--no-baseline, or when the baseline timed out, to the names and bytes the
archives give when a later entry of the same name wins). Exits 1 when a check
fails or a run times out.
"""
import argparse
import glob
import hashlib
import json
import os
import platform
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
MB = 1 << 20
# Corpora in the order they are run when --corpora is not given; others follow by name.
KNOWN = ['small', 'large', 'jars', 'tiny-150k', 'interleaved-12x10k', 'grouped-12x10k',
         'million-100', 'text-1g']


def commands(build):
    """Tool name -> function(out, scratch, archives) giving the command line."""
    return {
        'baseline': lambda o, s, a: [os.path.join(HERE, 'baseline.sh'), o, s] + a,
        'tolmarin-join': lambda o, s, a: [os.path.join(build, 'bin', 'tolmarin-join'),
                                          '-o', o, '--scratch', s] + a,
        # The command as a user runs it: no scratch folder, nothing unpacked.
        'tolmarin-join-stream': lambda o, s, a: [os.path.join(build, 'bin', 'tolmarin-join'),
                                                 '-o', o] + a,
        'python': lambda o, s, a: [sys.executable, os.path.join(HERE, 'py_join.py'), o, s] + a,
        'zipmerge': lambda o, s, a: ['zipmerge', os.path.join(o, 'joined.zip')] + a,
    }


class Blocks:
    """Reads a file front to back in large blocks, handing out byte strings of any length."""

    def __init__(self, f, start):
        f.seek(start)
        self.f, self.buf, self.pos = f, b'', 0
        self.read = 0  # bytes handed out so far

    def take(self, n):
        self.read += n
        if self.pos + n > len(self.buf):
            self.buf = self.buf[self.pos:] + self.f.read(max(n, MB))
            self.pos = 0
            if n > len(self.buf):
                raise ValueError('central directory cut short')
        self.pos += n
        return self.buf[self.pos - n:self.pos]


def central_directory(f):
    """Yields (name, method, compressed size, local header offset, size) per entry.

    Read record by record instead of through zipfile, which keeps an object of
    about 500 bytes per entry: half a gigabyte for a million-entry archive.
    """
    f.seek(0, 2)
    end = f.tell()
    f.seek(max(0, end - (22 + 0xFFFF + 20)))
    tail = f.read()
    at = tail.rfind(b'PK\x05\x06')
    if at < 0:
        raise ValueError('no end of central directory record')
    cd_size, cd_offset = struct.unpack('<12xII', tail[at:at + 20])
    # The zip64 record, when there is one, holds the true values. The entry count is
    # not used: some writers store it modulo 65536.
    if at >= 20 and tail[at - 20:at - 16] == b'PK\x06\x07':
        (eocd64,) = struct.unpack('<4xQ4x', tail[at - 16:at])
        f.seek(eocd64)
        record = f.read(56)
        if record[:4] != b'PK\x06\x06':
            raise ValueError('zip64 end of central directory record missing')
        cd_size, cd_offset = struct.unpack('<40xQQ', record)
    elif 0xFFFFFFFF in (cd_size, cd_offset):
        raise ValueError('zip64 locator missing')
    cd = Blocks(f, cd_offset)
    while cd.read < cd_size:
        fixed = cd.take(46)
        (sig, flags, method, csize, usize, n, m, k, offset) = struct.unpack(
            '<I4xHH8xII' + 'HHH8xI', fixed)
        if sig != 0x02014b50:
            raise ValueError('bad central directory record')
        raw = cd.take(n)
        extra = cd.take(m)
        cd.take(k)
        if 0xFFFFFFFF in (csize, usize, offset):
            csize, usize, offset = zip64_sizes(extra, csize, usize, offset)
        name = raw.decode('utf-8' if flags & 0x800 else 'cp437')
        yield name, method, csize, offset, usize


def zip64_sizes(extra, csize, usize, offset):
    i = 0
    while i + 4 <= len(extra):
        tag, size = struct.unpack('<HH', extra[i:i + 4])
        if tag == 1:
            values = iter(struct.unpack(f'<{size // 8}Q', extra[i + 4:i + 4 + size // 8 * 8]))
            if usize == 0xFFFFFFFF:
                usize = next(values)
            if csize == 0xFFFFFFFF:
                csize = next(values)
            if offset == 0xFFFFFFFF:
                offset = next(values)
            break
        i += 4 + size
    return csize, usize, offset


def entries(archive):
    """Yields (name, 16-byte digest of the bytes, size) per entry, in central directory
    order, one entry in memory at a time."""
    with open(archive, 'rb') as cdf, open(archive, 'rb') as data:
        for name, method, csize, offset, usize in central_directory(cdf):
            data.seek(offset)
            local = data.read(30)
            if local[:4] != b'PK\x03\x04':
                raise ValueError(f'{name}: bad local header')
            n, m = struct.unpack('<HH', local[26:30])
            data.seek(n + m, 1)
            if method == 8:
                inflate = zlib.decompressobj(-15)
            elif method != 0:
                raise ValueError(f'{name}: compression method {method}')
            digest = hashlib.blake2b(digest_size=16)
            left = csize
            while left:
                block = data.read(min(left, MB))
                if not block:
                    raise ValueError(f'{name}: cut short')
                left -= len(block)
                digest.update(inflate.decompress(block) if method == 8 else block)
            if method == 8:
                digest.update(inflate.flush())
            yield name, digest.digest(), usize


def joined_name(name):
    """The file an entry becomes in the join, or None: folder parts dropped, folders skipped."""
    base = name.rsplit('/', 1)[-1]
    return None if base in ('', '.', '..') else base


def survey(archives):
    """Entry count, archive bytes and unpacked bytes of a corpus, from the central directories."""
    count = unpacked = 0
    for archive in archives:
        with open(archive, 'rb') as f:
            for *_, usize in central_directory(f):
                count += 1
                unpacked += usize
    return count, sum(os.path.getsize(a) for a in archives), unpacked


def end_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:  # it ended on its own meanwhile
        pass


class Runner:
    def __init__(self, work, cmds, timeout):
        self.work, self.cmds, self.timeout = work, cmds, timeout
        self.reference = None  # name -> digest + tag byte, for the current corpus
        self.source = None  # where the reference came from: 'baseline' or 'inputs'
        self.tag = 0
        self.failures = []

    def reference_from_inputs(self, archives):
        self.reference, self.source = {}, 'inputs'
        for archive in archives:
            for name, digest, _ in entries(archive):
                name = joined_name(name)
                if name is not None:
                    self.reference[name] = digest + b'\0'

    def run(self, corpus, tool, archives):
        """One timed run in fresh folders; returns a dict with seconds, peak RSS MB,
        output MB and status: ok, fail or timeout."""
        run = tempfile.mkdtemp(dir=self.work)
        out, scratch = os.path.join(run, 'out'), os.path.join(run, 'scratch')
        os.mkdir(out)
        os.mkdir(scratch)
        timing = os.path.join(run, 'time.txt')
        cmd = ['/usr/bin/time', '-v', '-o', timing] + self.cmds[tool](out, scratch, archives)
        start = time.perf_counter()
        # A session of its own, so that a timeout can end the pipeline's unzip and zip too.
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True, start_new_session=True)
        try:
            _, err = proc.communicate(timeout=self.timeout)
            timed_out = False
        except subprocess.TimeoutExpired:
            end_group(proc)
            _, err = proc.communicate()
            timed_out = True
        except BaseException:  # Ctrl-C as well: leave no pipeline running
            end_group(proc)
            raise
        seconds = time.perf_counter() - start
        rss = None
        if os.path.exists(timing):
            with open(timing) as f:
                rss = next((int(line.split(':')[1]) / 1024 for line in f
                            if 'Maximum resident set size' in line), None)
        joined = os.path.join(out, 'joined.zip')
        size = os.path.getsize(joined) / MB if os.path.exists(joined) else 0.0
        if timed_out:
            print(f'  TIMEOUT {corpus}/{tool} after {self.timeout:g} s', file=sys.stderr)
            status = 'timeout'
        else:
            status = self.verify(corpus, tool, proc.returncode, err, joined)
        shutil.rmtree(run)
        return {'seconds': seconds, 'rss_mb': rss, 'output_mb': size, 'status': status}

    def verify(self, corpus, tool, returncode, err, joined):
        def fail(why):  # reported at once, and again in the table
            self.failures.append((corpus, tool, why))
            print(f'  FAIL {corpus}/{tool}: {why}', file=sys.stderr)
            return 'fail'
        if returncode != 0:
            return fail(f'exit {returncode}: {err.strip()[-300:]}')
        test = subprocess.run(['unzip', '-tqq', joined], capture_output=True, text=True)
        if test.returncode != 0:
            return fail(f'unzip -t: {test.stdout.strip()[-300:]}')
        if tool == 'zipmerge':  # keeps folder paths: a different job
            return 'ok'
        try:
            if tool == 'baseline' and self.reference is None:
                self.reference = {name: digest + b'\0' for name, digest, _ in entries(joined)}
                self.source = 'baseline'
                return 'ok'
            problems = self.compare(joined)
        except (ValueError, struct.error, zlib.error) as e:
            return fail(f'unreadable: {e}')
        return fail(problems) if problems else 'ok'

    def compare(self, joined):
        """Checks the joined archive against the reference while reading it.

        Instead of a second million-name set, every reference entry met gets this
        run's tag in its last byte: a name met twice, or left untagged at the end,
        is an error.
        """
        self.tag = self.tag % 255 + 1
        tag = bytes([self.tag])
        ref = self.reference
        extra, other, twice, missing = Tally(), Tally(), Tally(), Tally()
        for name, digest, _ in entries(joined):
            have = ref.get(name)
            if have is None:
                extra.add(name)
            elif have[16:] == tag:
                twice.add(name)
            else:
                if have[:16] != digest:
                    other.add(name)
                ref[name] = have[:16] + tag
        for name, have in ref.items():
            if have[16:] != tag:
                missing.add(name)
        return '; '.join(f'{t.count} {what}, e.g. {t.examples}' for t, what in
                         [(other, 'with other bytes'), (missing, 'missing'),
                          (extra, 'not expected'), (twice, 'twice')] if t.count) or None


class Tally:
    """Counts names and keeps the first few, not a million of them."""

    def __init__(self):
        self.count, self.examples = 0, []

    def add(self, name):
        self.count += 1
        if len(self.examples) < 5:
            self.examples.append(name)


def median(values):
    return statistics.median(values) if values else None


def row(corpus, tool, runs, ratios, failures, source, timeout):
    """Summary of one tool's timed runs on one corpus."""
    done = [r for r in runs if r['status'] != 'timeout']
    rss = [r['rss_mb'] for r in runs if r['rss_mb'] is not None]
    if any(r['status'] == 'timeout' for r in runs) or not runs:
        check = f'timeout ({len(runs) - len(done)}/{len(runs)})' if runs else 'timeout'
    elif any(f[:2] == (corpus, tool) for f in failures):
        check = 'FAIL'
    elif tool == 'zipmerge':
        check = 'unzip -t'
    else:
        check = 'same files' if source == 'baseline' else 'same as inputs'
    return {
        'corpus': corpus, 'tool': tool, 'runs': runs, 'ratios': ratios,
        'median_s': median([r['seconds'] for r in done]),
        'ratio': median(ratios),
        'ratio_min': min(ratios) if ratios else None,
        'ratio_max': max(ratios) if ratios else None,
        'peak_rss_mb': max(rss) if rss else None,
        'output_mb': median([r['output_mb'] for r in done]),
        'check': check, 'timeout_s': timeout,
    }


def table(rows):
    def num(v, fmt='.2f'):
        return '–' if v is None else format(v, fmt)
    lines = ['| corpus | tool | median s | ratio to baseline | ratio spread | peak RSS MB '
             '| output MB | checked |',
             '|---|---|---:|---:|---:|---:|---:|---|']
    for r in rows:
        seconds = num(r['median_s'])
        if r['median_s'] is None and r['timeout_s']:
            seconds = f'> {r["timeout_s"]:g}'
        spread = '–' if r['ratio_min'] is None or r['tool'] == 'baseline' \
            else f'{r["ratio_min"]:.2f}–{r["ratio_max"]:.2f}'
        lines.append(f'| {r["corpus"]} | {r["tool"]} | {seconds} | {num(r["ratio"])} | {spread} '
                     f'| {num(r["peak_rss_mb"], ".1f")} | {num(r["output_mb"], ".1f")} '
                     f'| {r["check"]} |')
    return '\n'.join(lines)


def corpus_names(folder, given):
    if given:
        return given.split(',')
    present = sorted(d for d in os.listdir(folder) if glob.glob(os.path.join(folder, d, '*.zip')))
    return [n for n in KNOWN if n in present] + [n for n in present if n not in KNOWN]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('corpora', help='folder that make_corpora.py or make_scale.py wrote')
    ap.add_argument('--build', default='build-bench', help='build folder holding bin/tolmarin-join')
    ap.add_argument('--reps', type=int, default=3)
    ap.add_argument('--corpora', dest='names', default=None,
                    help='corpora to run, comma-separated (default: every folder in CORPORA)')
    ap.add_argument('--tools', default='tolmarin-join,python,zipmerge')
    ap.add_argument('--timeout', type=float, default=None,
                    help='seconds after which a run is ended and reported as timed out')
    ap.add_argument('--no-baseline', action='store_true',
                    help='run the tools alone: seconds and peak RSS, no ratios')
    ap.add_argument('--json', default=None, help='also write the rows and every run to this file')
    ap.add_argument('--work', default=None, help='folder for run outputs (default: a temp folder)')
    args = ap.parse_args()

    folder = os.path.abspath(args.corpora)
    cmds = commands(os.path.abspath(args.build))
    tools = args.tools.split(',')
    unknown = [t for t in tools if t not in cmds or t == 'baseline']
    if unknown:
        sys.exit(f'unknown tools {unknown}; '
                 'known: tolmarin-join, tolmarin-join-stream, python, zipmerge')
    if not os.access(cmds['tolmarin-join']('', '', [])[0], os.X_OK):
        for tool in ('tolmarin-join', 'tolmarin-join-stream'):
            if tool in tools:
                print(f'{tool}: tolmarin-join is not built; skipping it', file=sys.stderr)
                tools.remove(tool)
    work = tempfile.mkdtemp(prefix='join-bench-', dir=args.work)
    runner = Runner(work, cmds, args.timeout)
    rows, corpora = [], {}
    load_start = os.getloadavg()
    try:
        for corpus in corpus_names(folder, args.names):
            rows += bench(corpus, folder, runner, tools, args, corpora)
    finally:
        shutil.rmtree(work)

    print(table(rows))
    if args.json:
        with open(args.json, 'w') as f:
            json.dump({
                'when': time.strftime('%Y-%m-%d %H:%M:%S'),
                'machine': {'cores': os.cpu_count(), 'python': platform.python_version(),
                            'load_start': load_start, 'load_end': os.getloadavg()},
                'reps': args.reps, 'timeout_s': args.timeout, 'baseline': not args.no_baseline,
                'corpora': corpora, 'rows': rows,
            }, f, indent=1)
    timed_out = any(r['check'].startswith('timeout') for r in rows)
    sys.exit(1 if runner.failures or timed_out else 0)


def bench(corpus, folder, runner, tools, args, corpora):
    """Warm-up, then the paired repetitions of every tool on one corpus; returns its rows."""
    archives = sorted(glob.glob(os.path.join(folder, corpus, '*.zip')))
    if not archives:
        sys.exit(f'no archives in {os.path.join(args.corpora, corpus)}; '
                 'run make_corpora.py or make_scale.py')
    count, packed, unpacked = survey(archives)
    corpora[corpus] = {'archives': len(archives), 'entries': count,
                       'archive_mb': packed / MB, 'unpacked_mb': unpacked / MB}
    print(f'{corpus}: {len(archives)} archives, {count} entries, {packed / MB:.1f} MB, '
          f'{unpacked / MB:.1f} MB unpacked', file=sys.stderr, flush=True)
    # A run holds the unpacked files (a 4 KiB block at least each) and a joined archive.
    need = unpacked + 4096 * count + 2 * packed
    free = shutil.disk_usage(runner.work).free
    if free < need:
        print(f'  note: {free / MB:.0f} MB free where the runs go, a run may need '
              f'{need / MB:.0f} MB (--work puts them elsewhere)', file=sys.stderr)

    runner.reference = runner.source = None
    if args.no_baseline:
        runner.reference_from_inputs(archives)
    baseline = not args.no_baseline
    # Warm-up: every tool once; the baseline's run gives the reference. A tool that
    # times out here is not run again on this corpus: its repetitions would too.
    stalled = {}
    for tool in (['baseline'] if baseline else []) + tools:
        r = runner.run(corpus, tool, archives)
        if r['status'] == 'timeout':
            stalled[tool] = r
        if tool == 'baseline' and runner.reference is None:
            runner.reference_from_inputs(archives)
    if 'baseline' in stalled:
        baseline = False

    rows, base = [], []
    for tool in tools:
        if tool in stalled:
            rows.append(row(corpus, tool, [stalled[tool]], [], runner.failures,
                            runner.source, args.timeout))
            continue
        runs, ratios = [], []
        for _ in range(args.reps):
            b = runner.run(corpus, 'baseline', archives) if baseline else None
            t = runner.run(corpus, tool, archives)
            runs.append(t)
            if b is None:
                print(f'  {tool}: {t["seconds"]:.2f} s', file=sys.stderr, flush=True)
                continue
            base.append(b)
            if b['status'] != 'timeout' and t['status'] != 'timeout':
                ratios.append(t['seconds'] / b['seconds'])
            print(f'  {tool}: {t["seconds"]:.2f} s vs baseline {b["seconds"]:.2f} s',
                  file=sys.stderr, flush=True)
        rows.append(row(corpus, tool, runs, ratios, runner.failures, runner.source,
                        args.timeout))
    if 'baseline' in stalled:
        rows.insert(0, row(corpus, 'baseline', [stalled['baseline']], [], runner.failures,
                           runner.source, args.timeout))
    elif baseline:
        rows.insert(0, row(corpus, 'baseline', base, [1.0] if base else [], runner.failures,
                           runner.source, args.timeout))
    return rows


if __name__ == '__main__':
    main()
