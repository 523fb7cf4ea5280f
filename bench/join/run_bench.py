#!/usr/bin/env python3
"""Times tolmarin-join and its peers against the command-line pipeline.

Usage: run_bench.py [--build DIR] [--reps N] [--corpora a,b] [--tools a,b] CORPORA
CORPORA is the folder make_corpora.py wrote. For every corpus and tool, each
repetition runs the baseline and then the tool (a pair); the ratio is the
median of the paired ratios. Every joined archive must pass `unzip -t` and,
except zipmerge's, unpack to the baseline's names and bytes. Exits 1 when a
check fails.
"""
import argparse
import glob
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
MB = 1 << 20


def commands(build):
    """Tool name -> function(out, scratch, archives) giving the command line."""
    return {
        'baseline': lambda o, s, a: [os.path.join(HERE, 'baseline.sh'), o, s] + a,
        'tolmarin-join': lambda o, s, a: [os.path.join(build, 'bin', 'tolmarin-join'),
                                          '-o', o, '--scratch', s] + a,
        'python': lambda o, s, a: [sys.executable, os.path.join(HERE, 'py_join.py'), o, s] + a,
        'zipmerge': lambda o, s, a: ['zipmerge', os.path.join(o, 'joined.zip')] + a,
    }


def contents(archive):
    """Entry name -> sha256 of its bytes."""
    result = {}
    with zipfile.ZipFile(archive) as zf:
        for info in zf.infolist():
            digest = hashlib.sha256()
            with zf.open(info) as f:
                for block in iter(lambda: f.read(MB), b''):
                    digest.update(block)
            result[info.filename] = digest.hexdigest()
    return result


class Runner:
    def __init__(self, work, cmds):
        self.work, self.cmds = work, cmds
        self.reference = None  # the baseline's contents for the current corpus
        self.failures = []

    def run(self, corpus, tool, archives):
        """One timed run in fresh folders; returns (seconds, peak RSS MB, output MB)."""
        run = tempfile.mkdtemp(dir=self.work)
        out, scratch = os.path.join(run, 'out'), os.path.join(run, 'scratch')
        os.mkdir(out)
        os.mkdir(scratch)
        timing = os.path.join(run, 'time.txt')
        cmd = ['/usr/bin/time', '-v', '-o', timing] + self.cmds[tool](out, scratch, archives)
        start = time.perf_counter()
        proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        seconds = time.perf_counter() - start
        with open(timing) as f:
            rss = next(int(line.split(':')[1]) for line in f
                       if 'Maximum resident set size' in line) / 1024
        joined = os.path.join(out, 'joined.zip')
        size = os.path.getsize(joined) / MB if os.path.exists(joined) else 0.0
        self.verify(corpus, tool, proc, joined)
        shutil.rmtree(run)
        return seconds, rss, size

    def verify(self, corpus, tool, proc, joined):
        def fail(why):  # reported at once, and again in the table
            self.failures.append((corpus, tool, why))
            print(f'  FAIL {corpus}/{tool}: {why}', file=sys.stderr)
        if proc.returncode != 0:
            return fail(f'exit {proc.returncode}: {proc.stderr.strip()[-300:]}')
        test = subprocess.run(['unzip', '-tqq', joined], capture_output=True, text=True)
        if test.returncode != 0:
            return fail(f'unzip -t: {test.stdout.strip()[-300:]}')
        if tool == 'zipmerge':  # keeps folder paths: a different job
            return
        got = contents(joined)
        if tool == 'baseline' and self.reference is None:
            self.reference = got
        elif got != self.reference:
            want = self.reference
            diff = sorted(n for n in set(got) | set(want) if got.get(n) != want.get(n))
            fail(f'{len(diff)} names differ from the baseline, e.g. {diff[:5]}')


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('corpora')
    ap.add_argument('--build', default='build-bench', help='build folder holding bin/tolmarin-join')
    ap.add_argument('--reps', type=int, default=3)
    ap.add_argument('--corpora', dest='names', default='small,large,jars')
    ap.add_argument('--tools', default='tolmarin-join,python,zipmerge')
    ap.add_argument('--work', default=None, help='folder for run outputs (default: a temp folder)')
    args = ap.parse_args()

    cmds = commands(os.path.abspath(args.build))
    tools = args.tools.split(',')
    if 'tolmarin-join' in tools and not os.access(cmds['tolmarin-join']('', '', [])[0], os.X_OK):
        print('tolmarin-join is not built; skipping it', file=sys.stderr)
        tools.remove('tolmarin-join')
    work = tempfile.mkdtemp(prefix='join-bench-', dir=args.work)
    runner = Runner(work, cmds)
    rows = []
    for corpus in args.names.split(','):
        archives = sorted(glob.glob(os.path.join(os.path.abspath(args.corpora), corpus, '*.zip')))
        if not archives:
            sys.exit(f'no archives in {os.path.join(args.corpora, corpus)}; run make_corpora.py')
        print(f'{corpus}: {len(archives)} archives', file=sys.stderr)
        runner.reference = None
        for tool in ['baseline'] + tools:  # warm-up; the baseline's run is the reference
            runner.run(corpus, tool, archives)
        base = []
        for tool in tools:
            runs, ratios = [], []
            for _ in range(args.reps):
                b = runner.run(corpus, 'baseline', archives)
                t = runner.run(corpus, tool, archives)
                base.append(b)
                runs.append(t)
                ratios.append(t[0] / b[0])
                print(f'  {tool}: {t[0]:.2f} s vs baseline {b[0]:.2f} s', file=sys.stderr)
            rows.append((corpus, tool, runs, statistics.median(ratios)))
        rows.insert(len(rows) - len(tools), (corpus, 'baseline', base, 1.0))

    print('| corpus | tool | median s | ratio to baseline | peak RSS MB | output MB | checked |')
    print('|---|---|---:|---:|---:|---:|---|')
    for corpus, tool, runs, ratio in rows:
        failed = any(f[:2] == (corpus, tool) for f in runner.failures)
        checked = 'FAIL' if failed else 'unzip -t' if tool == 'zipmerge' else 'same files'
        print(f'| {corpus} | {tool} | {statistics.median(r[0] for r in runs):.2f} | {ratio:.2f} '
              f'| {max(r[1] for r in runs):.1f} | {statistics.median(r[2] for r in runs):.1f} '
              f'| {checked} |')
    shutil.rmtree(work)
    sys.exit(1 if runner.failures else 0)


if __name__ == '__main__':
    main()
