#!/usr/bin/env python3
"""Helpers of scripts/windows/package.sh.

  package.py zip STAGE OUT.zip EPOCH     the portable zip: STAGE's folder, sorted, fixed times
  package.py nsis STAGE INSTALL.nsh UNINSTALL.nsh
                                         NSIS lines that install STAGE's files and remove them
  package.py fixtures DIR                two archives with overlapping names, first.zip and
                                         second.zip, and what joining them must give
  package.py check DIR JOINED.zip        JOINED.zip holds what DIR's archives joined must give
  package.py compare A.zip B.zip         the same entries in the same order: names, CRC, bytes
"""
import os
import sys
import time
import zipfile
import zlib


def files_of(stage):
    """Paths below STAGE, relative and with "/", sorted."""
    found = []
    for root, dirs, files in os.walk(stage):
        dirs.sort()
        for name in files:
            found.append(os.path.relpath(os.path.join(root, name), stage).replace(os.sep, "/"))
    return sorted(found)


def make_zip(stage, out, epoch):
    # Zip times are local DOS times without a zone: the epoch's UTC time stands for it.
    stamp = time.gmtime(max(int(epoch), 315532800))[:6]
    top = os.path.basename(os.path.normpath(stage))
    tmp = out + ".part"
    with zipfile.ZipFile(tmp, "w") as z:
        for rel in files_of(stage):
            info = zipfile.ZipInfo(top + "/" + rel, date_time=stamp)
            info.create_system = 0  # MS-DOS attributes, as Windows' own zip folders write
            info.external_attr = 0x20  # archive bit
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(stage, rel), "rb") as f:
                z.writestr(info, f.read(), compresslevel=9)
    os.replace(tmp, out)


def nsis_lists(stage, install_nsh, uninstall_nsh):
    files = files_of(stage)
    folders = sorted({os.path.dirname(rel) for rel in files} - {""})
    # Every folder above a file's folder as well, so that the uninstaller removes it too.
    for rel in list(folders):
        parent = os.path.dirname(rel)
        while parent:
            folders.append(parent)
            parent = os.path.dirname(parent)
    folders = sorted(set(folders))
    win = lambda rel: rel.replace("/", "\\")
    with open(install_nsh, "w") as out:
        current = None
        for rel in files:
            folder = os.path.dirname(rel)
            if folder != current:
                out.write('SetOutPath "$INSTDIR%s"\n' % ("\\" + win(folder) if folder else ""))
                current = folder
            out.write('File "%s"\n' % os.path.abspath(os.path.join(stage, rel)))
        out.write('SetOutPath "$INSTDIR"\n')
    with open(uninstall_nsh, "w") as out:
        for rel in files:
            out.write('Delete "$INSTDIR\\%s"\n' % win(rel))
        # Deepest first; RMDir leaves a folder that still holds something.
        for folder in sorted(folders, key=lambda f: (-f.count("/"), f)):
            out.write('RMDir "$INSTDIR\\%s"\n' % win(folder))


# Later archives win: with the folders of the entry names dropped, "notes.txt" and
# "readme.txt" of the second archive replace the first archive's.
FIXTURES = {
    "first.zip": [
        ("readme.txt", b"Readme of the first archive.\r\n" * 40, zipfile.ZIP_DEFLATED),
        ("docs/notes.txt", b"notes, first version\n", zipfile.ZIP_STORED),
        ("data/table.csv", b"".join(b"%d;%d;%d\n" % (i, i * i, i * 7 % 13) for i in range(500)),
         zipfile.ZIP_DEFLATED),
        ("same.bin", bytes((i * 37 + 11) % 256 for i in range(3000)), zipfile.ZIP_STORED),
    ],
    "second.zip": [
        ("other/", b"", zipfile.ZIP_STORED),
        ("other/readme.txt", b"Readme of the second archive, which wins.\n", zipfile.ZIP_STORED),
        ("notes.txt", b"notes, second version\n" * 25, zipfile.ZIP_DEFLATED),
        ("extra.txt", b"only in the second archive\n", zipfile.ZIP_DEFLATED),
    ],
}


def expected_join():
    result = {}
    for archive in ("first.zip", "second.zip"):
        for name, data, _ in FIXTURES[archive]:
            if not name.endswith("/"):
                result[name.rsplit("/", 1)[-1]] = data
    return result


def make_fixtures(folder):
    os.makedirs(folder, exist_ok=True)
    for archive, entries in FIXTURES.items():
        with zipfile.ZipFile(os.path.join(folder, archive), "w") as z:
            for name, data, method in entries:
                info = zipfile.ZipInfo(name, date_time=(2024, 5, 17, 10, 30, 0))
                info.compress_type = method
                info.external_attr = (0o40755 << 16 | 0x10) if name.endswith("/") else 0o100644 << 16
                z.writestr(info, data)


def read_entries(path):
    if not os.path.isfile(path):
        raise SystemExit("  %s was not written" % path)
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        if bad is not None:
            raise SystemExit("%s: entry %s fails its CRC" % (path, bad))
        return [(i, z.read(i)) for i in z.infolist()]


def check(folder, joined):
    want = expected_join()
    got = {info.filename: data for info, data in read_entries(joined)}
    problems = []
    for name in sorted(set(want) | set(got)):
        if name not in got:
            problems.append("missing: " + name)
        elif name not in want:
            problems.append("not expected: " + name)
        elif got[name] != want[name]:
            problems.append("wrong bytes: " + name)
    for p in problems:
        print("  " + p)
    if problems:
        return 1
    print("  %s: the %d expected files, later archive winning" % (joined, len(want)))
    return 0


def compare(a, b):
    ea, eb = read_entries(a), read_entries(b)
    problems = []
    if [i.filename for i, _ in ea] != [i.filename for i, _ in eb]:
        problems.append("names differ: %s / %s" % ([i.filename for i, _ in ea], [i.filename for i, _ in eb]))
    else:
        for (ia, da), (ib, db) in zip(ea, eb):
            if ia.CRC != ib.CRC or zlib.crc32(da) != zlib.crc32(db) or da != db:
                problems.append("%s: CRC or bytes differ" % ia.filename)
            # What else a header says; reported, as platforms may differ here.
            for field in ("compress_type", "date_time", "create_system", "external_attr", "extra"):
                va, vb = getattr(ia, field), getattr(ib, field)
                if va == vb:
                    continue
                if field == "external_attr":
                    show = lambda v: "0x%08x (Unix mode %o)" % (v, v >> 16)
                    va, vb = show(va), show(vb)
                print("  note: %s: %s %s / %s" % (ia.filename, field, va, vb))
    for p in problems:
        print("  " + p)
    if not problems:
        print("  same %d entries in the same order: names, CRC and bytes" % len(ea))
    return 1 if problems else 0


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    cmd, args = argv[1], argv[2:]
    if cmd == "zip" and len(args) == 3:
        make_zip(*args)
    elif cmd == "nsis" and len(args) == 3:
        nsis_lists(*args)
    elif cmd == "fixtures" and len(args) == 1:
        make_fixtures(args[0])
    elif cmd == "check" and len(args) == 2:
        return check(*args)
    elif cmd == "compare" and len(args) == 2:
        return compare(*args)
    else:
        sys.exit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
