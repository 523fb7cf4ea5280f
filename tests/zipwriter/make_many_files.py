#!/usr/bin/env python3
"""Writes a folder of more files than the classic end record of a zip archive can count, for
the tests that pack it: d0 ... d65, each holding the files 0 ... 999, each file its own name
as text (66,066 entries with the folders). Written once at build time, since writing 66,000
files is slow on a busy disk; the tests only read it.

Usage: make_many_files.py OUTPUT_FOLDER
"""
import os
import shutil
import sys

FOLDERS = 66
PER_FOLDER = 1000


def main():
    out = sys.argv[1]
    tree = os.path.join(out, "many")
    if os.path.exists(tree):
        shutil.rmtree(tree)
    for f in range(FOLDERS):
        folder = os.path.join(tree, "d%d" % f)
        os.makedirs(folder)
        for i in range(PER_FOLDER):
            with open(os.path.join(folder, str(i)), "wb") as file:
                file.write(b"%d" % i)
    with open(os.path.join(out, "stamp"), "w"):
        pass


if __name__ == "__main__":
    main()
