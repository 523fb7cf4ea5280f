#!/usr/bin/env python3
"""The same join in one Python process, as a peer to measure against.

py_join.py OUTFOLDER SCRATCH ARCHIVE... -> OUTFOLDER/joined.zip
SCRATCH ends up as if every archive were unpacked in order without folder
parts (a later file of the same name wins); it is then packed with deflate
level 6. Only the winning entries are unpacked: the others would be
overwritten anyway, and a fair peer does not do needless work.
"""
import os
import shutil
import sys
import zipfile

out, scratch, archives = sys.argv[1], sys.argv[2], sys.argv[3:]
winner = {}
for archive in archives:
    zf = zipfile.ZipFile(archive)
    for info in zf.infolist():
        name = info.filename.rsplit('/', 1)[-1]
        if not info.is_dir() and name not in ('', '.', '..'):
            winner[name] = (zf, info)
for name, (zf, info) in winner.items():
    with zf.open(info) as src, open(os.path.join(scratch, name), 'wb') as dst:
        shutil.copyfileobj(src, dst, 1 << 20)
with zipfile.ZipFile(os.path.join(out, 'joined.zip'), 'w', zipfile.ZIP_DEFLATED,
                     compresslevel=6) as zf:
    for name in sorted(os.listdir(scratch)):
        zf.write(os.path.join(scratch, name), name)
