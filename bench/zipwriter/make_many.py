#!/usr/bin/env python3
"""Writes archives of many tiny deflated entries: COUNT entries spread over ARCHIVES archives
(default 1), named "dir<k>/file<n>.txt" so that a join, which drops folder parts, unpacks
COUNT distinct files side by side. The same bytes on every machine.

    make_many.py OUT COUNT [ARCHIVES]

With one archive it is written to OUT; with more, to OUT-000.zip, OUT-001.zip, ...
"""
import sys
import zipfile

out, count = sys.argv[1], int(sys.argv[2])
archives = int(sys.argv[3]) if len(sys.argv) > 3 else 1
per = count // archives
for a in range(archives):
    name = out if archives == 1 else f"{out}-{a:03d}.zip"
    with zipfile.ZipFile(name, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(a * per, (a + 1) * per):
            info = zipfile.ZipInfo(f"dir{i % 7}/file{i:07d}.txt", (2024, 1, 1, 12, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, f"entry {i} " * (1 + i % 5))
