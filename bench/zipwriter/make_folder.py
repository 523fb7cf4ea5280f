#!/usr/bin/env python3
"""Writes a deterministic folder of mixed text and binary files for the writer benchmark.

    make_folder.py OUT_FOLDER [--mb 300]

About a fifth of the bytes are in many small files (1-64 KB), two fifths in medium ones
(64 KB-4 MB) and the rest in a few large ones (16-96 MB), so every road of the writer is
taken. Content is text that deflates about 3:1, structured binary that deflates about
2:1, and random bytes that do not deflate at all. The same arguments give the same bytes
and the same modification times on every machine.
"""
import argparse
import os
import random

MB = 1 << 20
EPOCH = 1_600_000_000  # fixed modification times


def text_pool(rng, size):
    words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 10)))
             for _ in range(8000)]
    lines = []
    total = 0
    while total < size:
        line = ' '.join(rng.choice(words) for _ in range(rng.randint(4, 14))) + '\n'
        lines.append(line)
        total += len(line)
    return ''.join(lines).encode()[:size]


def binary_pool(rng, size):
    # Records of small counters, offsets and a few random bytes: compressible like code.
    out = bytearray()
    counter = 0
    while len(out) < size:
        counter += rng.randint(1, 40)
        out += counter.to_bytes(4, 'little')
        out += rng.randint(0, 255).to_bytes(1, 'little') * rng.randint(1, 6)
        out += rng.randbytes(rng.randint(0, 6))
        out += b'\x00' * rng.randint(0, 8)
    return bytes(out[:size])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('out')
    parser.add_argument('--mb', type=int, default=300)
    args = parser.parse_args()
    rng = random.Random(20240607)
    pools = {
        'txt': text_pool(rng, 8 * MB),
        'bin': binary_pool(rng, 8 * MB),
        'rnd': rng.randbytes(8 * MB),
    }
    kinds = ['txt', 'txt', 'bin', 'bin', 'rnd']
    budget = args.mb * MB
    plan = []  # (relative path, size, kind)
    sizes = {'small': budget // 5, 'medium': 2 * budget // 5}
    sizes['large'] = budget - sizes['small'] - sizes['medium']
    n = 0
    for band, (low, high) in (('small', (1 << 10, 64 << 10)), ('medium', (64 << 10, 4 * MB)),
                              ('large', (16 * MB, 96 * MB))):
        left = sizes[band]
        while left > 0:
            size = min(left, rng.randint(low, high))
            kind = rng.choice(kinds)
            folder = 'd%02d/s%d' % (n % 23, n % 3) if band == 'small' else band
            plan.append(('%s/f%05d.%s' % (folder, n, kind), size, kind))
            left -= size
            n += 1
    for number, (relative, size, kind) in enumerate(plan):
        path = os.path.join(args.out, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        pool = pools[kind]
        with open(path, 'wb') as f:
            written = 0
            while written < size:
                start = rng.randrange(len(pool) - MB)
                piece = pool[start:start + min(MB, size - written)]
                f.write(piece)
                written += len(piece)
        os.utime(path, (EPOCH + 60 * number, EPOCH + 60 * number))
    os.makedirs(os.path.join(args.out, 'empty'), exist_ok=True)
    print('%d files, %d bytes' % (len(plan), sum(s for _, s, _ in plan)))


if __name__ == '__main__':
    main()
