#!/usr/bin/env python3
"""Compiles the program's source files once more with mingw-w64, syntax only, so that the
Windows branches (_WIN32, Q_OS_WIN) are checked on every Linux test run.

Usage: syntax.py SOURCE_DIR BUILD_DIR [--tests]

The files, include paths and definitions are the Linux build's (compile_commands.json),
the tests' sources only with --tests. Debian's Linux Qt headers serve with the win32-g++
mkspec; the headers of the other libraries come from a folder of links to Debian's Linux
headers, so that nothing else of /usr/include mixes with the Windows headers. A file that
passed is not compiled again until it, a header of the project or its command changes."""
import concurrent.futures
import glob
import hashlib
import json
import os
import shlex
import subprocess
import sys
import tempfile

CXX = "x86_64-w64-mingw32-g++-posix"
CC = "x86_64-w64-mingw32-gcc-posix"
LINUX_MKSPEC = "/mkspecs/linux-g++"
WINDOWS_MKSPEC = "/mkspecs/win32-g++"
# The libraries' headers as the sources include them; a folder is linked whole.
LIBRARY_HEADERS = [
    "zlib.h", "zconf.h", "bzlib.h", "lzma.h", "lzma", "zstd.h", "zstd_errors.h",
    "libdeflate.h", "isa-l.h", "isa-l", "zip.h", "zipconf.h", "gtest", "gmock",
]
NOT_PRODUCT = ("tests/", "bench/")


def header_folder(where):
    for name in LIBRARY_HEADERS:
        source = os.path.join("/usr/include", name)
        if not os.path.exists(source):
            sys.exit(f"syntax.py: {source} is missing (scripts/setup.sh installs it)")
        os.symlink(source, os.path.join(where, os.path.basename(name)))


def windows_command(entry, headers):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = [CC if entry["file"].endswith(".c") else CXX, "-fsyntax-only", "-Wall", "-Wextra"]
    i = 1
    while i < len(args):
        a = args[i]
        if a in ("-I", "-isystem", "-D"):
            out += [a, args[i + 1].replace(LINUX_MKSPEC, WINDOWS_MKSPEC)]
            i += 2
            continue
        if a.startswith(("-I", "-D", "-std=", "-isystem")):
            out.append(a.replace(LINUX_MKSPEC, WINDOWS_MKSPEC))
        i += 1
    # Windows 7 and later, the oldest system Qt 6 runs on.
    out += ["-isystem", headers, "-D_WIN32_WINNT=0x0601", "-DUNICODE", "-D_UNICODE",
            entry["file"]]
    return out


def project_headers(source_dir):
    digest = hashlib.sha256()
    for path in sorted(glob.glob(os.path.join(source_dir, "**", "*.h"), recursive=True)):
        if not os.path.relpath(path, source_dir).startswith("build"):
            digest.update(path.encode() + b"\0" + open(path, "rb").read())
    return digest.hexdigest()


def main():
    source_dir, build_dir = (os.path.realpath(p) for p in sys.argv[1:3])
    with_tests = "--tests" in sys.argv[3:]
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    files = {}
    for entry in entries:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if path.startswith(build_dir + os.sep) or not path.startswith(source_dir + os.sep):
            continue  # generated (moc) files
        if not with_tests and os.path.relpath(path, source_dir).startswith(NOT_PRODUCT):
            continue
        files.setdefault(path, dict(entry, file=path))
    # Where a file has one version per system, Windows compiles the other one, with the
    # command of the Linux file beside it.
    for path in [p for p in files if p.endswith("_posix.cpp")]:
        entry = files.pop(path)
        windows = path[: -len("_posix.cpp")] + "_win.cpp"
        if os.path.exists(windows):
            files[windows] = dict(entry, file=windows)
    for windows in glob.glob(os.path.join(source_dir, "**", "*_win.cpp"), recursive=True):
        if windows in files or os.path.relpath(windows, source_dir).startswith("build"):
            continue
        if not with_tests and os.path.relpath(windows, source_dir).startswith(NOT_PRODUCT):
            continue
        neighbours = [e for p, e in files.items() if os.path.dirname(p) == os.path.dirname(windows)]
        if not neighbours:
            sys.exit(f"syntax.py: no command to compile {windows} with")
        files[windows] = dict(neighbours[0], file=windows)

    passed_path = os.path.join(build_dir, "windows-syntax-passed.json")
    try:
        with open(passed_path) as f:
            passed = json.load(f)
    except (OSError, ValueError):
        passed = {}
    headers_digest = project_headers(source_dir)
    compiler = subprocess.run([CXX, "--version"], capture_output=True, text=True).stdout

    with tempfile.TemporaryDirectory() as headers:
        header_folder(headers)

        def key(entry):
            digest = hashlib.sha256()
            command = windows_command(entry, "HEADERS")
            digest.update("\0".join(command + [compiler, headers_digest]).encode())
            digest.update(open(entry["file"], "rb").read())
            return digest.hexdigest()

        def check(entry):
            k = key(entry)
            if passed.get(entry["file"]) == k:
                return entry["file"], k, 0, "", True
            run = subprocess.run(windows_command(entry, headers), cwd=entry["directory"],
                                 capture_output=True, text=True)
            return entry["file"], k, run.returncode, run.stderr, False

        failed = reused = 0
        jobs = int(os.environ.get("JOBS", os.cpu_count() or 2))
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            for path, k, rc, err, cached in pool.map(check, sorted(files.values(),
                                                                   key=lambda e: e["file"])):
                if err.strip():
                    print(f"--- {os.path.relpath(path, source_dir)}\n{err}", end="", flush=True)
                reused += cached
                if rc == 0:
                    passed[path] = k
                else:
                    passed.pop(path, None)
                    failed += 1
    with open(passed_path, "w") as f:
        json.dump(passed, f, indent=0, sort_keys=True)
    print(f"Windows syntax check: {len(files) - failed} of {len(files)} source files compile"
          f" for Windows ({reused} unchanged since they last passed)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
