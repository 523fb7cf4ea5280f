#!/usr/bin/env python3
"""Writes the archives of the decoder tests into the folder given: the same files compressed
by 7z (Deflate64, BZip2, LZMA with and without an end marker) and by Python's zipfile (LZMA,
BZIP2), beside the files themselves in data/."""
import os
import random
import shutil
import subprocess
import sys
import zipfile


def words(rng, count):
    letters = 'abcdefghijklmnopqrstuvwxyz'
    return [''.join(rng.choice(letters) for _ in range(rng.randint(2, 9))) for _ in range(count)]


def text(rng, size):
    vocabulary = words(rng, 3000)
    out = []
    length = 0
    while length < size:
        line = ' '.join(rng.choice(vocabulary) for _ in range(rng.randint(5, 30))) + '\n'
        out.append(line)
        length += len(line)
    return ''.join(out).encode()[:size]


def mixed(rng, size):
    """Text, copies of what lay 40 to 60 KiB back (far distances), random stretches (stored
    blocks) and long runs (long matches)."""
    vocabulary = words(rng, 3000)
    out = bytearray()
    while len(out) < size:
        r = rng.random()
        if r < 0.45 or len(out) < 70000:
            out += ' '.join(rng.choice(vocabulary) for _ in range(rng.randint(50, 400))).encode()
            out += b'\n'
        elif r < 0.75:
            start = len(out) - rng.randint(40 * 1024, 60 * 1024)
            out += out[start:start + rng.randint(300, 20000)]
        elif r < 0.9:
            out += rng.randbytes(rng.randint(100, 70000))
        else:
            out += bytes([rng.randint(0, 255)]) * rng.randint(300, 70000)
    return bytes(out[:size])


def sevenzip(folder, archive, method, names):
    path = os.path.join(folder, archive)
    if os.path.exists(path):
        os.remove(path)
    subprocess.run(['7z', 'a', '-tzip', '-mm=' + method, '-mx=9', path] + names,
                   cwd=os.path.join(folder, 'data'), check=True, stdout=subprocess.DEVNULL)


def python_zip(folder, archive, method, names):
    with zipfile.ZipFile(os.path.join(folder, archive), 'w', compression=method) as z:
        for name in names:
            z.write(os.path.join(folder, 'data', name), name)


def main():
    folder = sys.argv[1]
    data = os.path.join(folder, 'data')
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(data)
    rng = random.Random(20240611)
    files = {
        'mixed.bin': mixed(rng, 4 << 20),
        'text.txt': text(rng, 300 * 1024),
        'tiny.txt': b'hello hello hello world\n',
        'empty.txt': b'',
    }
    for name, content in files.items():
        with open(os.path.join(data, name), 'wb') as f:
            f.write(content)
    # 7z stores an empty file whatever the method, so it gets none.
    sevenzip(folder, '7z-deflate64.zip', 'Deflate64', ['mixed.bin', 'text.txt', 'tiny.txt'])
    sevenzip(folder, '7z-bzip2.zip', 'BZip2', ['mixed.bin', 'text.txt', 'tiny.txt'])
    sevenzip(folder, '7z-lzma.zip', 'LZMA', ['mixed.bin', 'text.txt', 'tiny.txt'])
    sevenzip(folder, '7z-lzma-no-marker.zip', 'LZMA:eos=off', ['text.txt', 'tiny.txt'])
    python_zip(folder, 'python-lzma.zip', zipfile.ZIP_LZMA, ['text.txt', 'tiny.txt', 'empty.txt'])
    python_zip(folder, 'python-bzip2.zip', zipfile.ZIP_BZIP2,
               ['mixed.bin', 'text.txt', 'tiny.txt', 'empty.txt'])
    with open(os.path.join(folder, 'stamp'), 'w') as f:
        f.write('done\n')


if __name__ == '__main__':
    main()
