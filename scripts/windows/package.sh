#!/usr/bin/env bash
# Makes the Windows packages from the Windows build (scripts/windows/build.sh, run here for
# the programs that ship) and tries both under Wine:
#   out/Tolmarin-VERSION-win64.zip         unpack anywhere, start tolmarin.exe
#   out/Tolmarin-VERSION-win64-setup.exe   per-user installer (Debian's NSIS)
# The check unpacks the zip in one Wine prefix and installs the setup program silently in
# another, joins two archives with each tolmarin-join.exe and compares joined.zip with the
# Linux build's (./build, its command brought up to date), starts the installed window and saves a
# picture of it, and uninstalls. It exits non-zero when any check fails.
# Settings: BUILD_DIR (build-win), LINUX_BUILD_DIR (build), OUT_DIR (out), JOBS (2),
# SCREENSHOT (OUT_DIR/windows-installed.png), CHECK=0 makes the packages only;
# the Wine prefixes, the script's own: TOLMARIN_PORTABLE_WINEPREFIX and
# TOLMARIN_INSTALL_WINEPREFIX (in the cache folder by default).
set -uo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$0")/../.."
cache=${TOLMARIN_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolmarin-win}
build=${BUILD_DIR:-build-win}
linux_build=${LINUX_BUILD_DIR:-build}
out=${OUT_DIR:-out}
mkdir -p "$out" && out=$(cd "$out" && pwd)
screenshot=${SCREENSHOT:-$out/windows-installed.png}
portable_prefix=${TOLMARIN_PORTABLE_WINEPREFIX:-$cache/wineprefix-portable}
install_prefix=${TOLMARIN_INSTALL_WINEPREFIX:-$cache/wineprefix-install}
host=x86_64-w64-mingw32
here=scripts/windows
started=${TOLMARIN_PACKAGE_STARTED:-$(date +%s)}
export TOLMARIN_PACKAGE_STARTED=$started

passed=()
failed=()
pass() { passed+=("$1"); printf '  ok    %s\n' "$1"; }
fail() { failed+=("$1"); printf '  FAIL  %s\n' "$1"; }
check() {
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}
section() { printf '\n== %s\n' "$1"; }
summary() {
  printf '\n== Summary (%ds since the start)\n' "$(($(date +%s) - started))"
  printf '%d checks passed, %d failed\n' "${#passed[@]}" "${#failed[@]}"
  local f
  for f in "${failed[@]}"; do printf '  FAIL  %s\n' "$f"; done
  [ ${#failed[@]} -eq 0 ] && echo "package check: PASSED" || echo "package check: FAILED"
}
die() { echo "package.sh: $*" >&2; exit 2; }

version() { sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt"; }

# ---------------------------------------------------------------------------------------
# The packages
make_packages() {
  local tool
  for tool in makensis python3 "$host-objdump" "$host-strip" rsvg-convert; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/windows/setup.sh)"
  done
  section "Windows build of what ships ($build)"
  TARGETS="tolmarin tolmarin-join unzip32" BUILD_DIR=$build "$here/build.sh" || die "the Windows build failed"
  local v bin stage name epoch
  v=$(version)
  [ -n "$v" ] || die "no project version in $build/CMakeCache.txt"
  bin=$build/bin
  name=Tolmarin-$v-win64
  stage=$out/$name
  section "Staging $name"
  rm -rf "$stage" && mkdir -p "$stage"
  # One time for the whole package, the last commit's: the zip's entries, the installer's
  # files and the stripped programs' headers carry it, so the same build gives the same zip
  # and the same setup program.
  epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}

  # The programs, the unzip library (loaded by name at run time) and the Qt plugins the
  # window loads: the Windows platform, the native style and the .ico/.cur reader (the
  # pointers). Then every DLL of the build folder they import, followed to the end; the
  # rest (kernel32 and the like) is Windows' own.
  local roots=(tolmarin.exe tolmarin-join.exe Unzip32.dll platforms/qwindows.dll
               styles/qwindowsvistastyle.dll imageformats/qico.dll)
  local queue=() seen=" " f dep lower found
  for f in "${roots[@]}"; do
    [ -f "$bin/$f" ] || die "$bin/$f is missing"
    queue+=("$f")
  done
  while [ ${#queue[@]} -gt 0 ]; do
    f=${queue[0]}
    queue=("${queue[@]:1}")
    case "$seen" in *" ${f,,} "*) continue ;; esac
    seen+="${f,,} "
    mkdir -p "$stage/$(dirname "$f")"
    cp "$bin/$f" "$stage/$f"
    # The build keeps debugging information (RelWithDebInfo); the package does not.
    SOURCE_DATE_EPOCH=$epoch "$host-strip" --strip-unneeded "$stage/$f" || die "stripping $f failed"
    while read -r dep; do
      lower=${dep,,}
      found=$(cd "$bin" && ls -1 | while read -r x; do [ "${x,,}" = "$lower" ] && echo "$x"; done)
      [ -n "$found" ] && queue+=("$found")
    done < <("$host-objdump" -p "$bin/$f" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r')
  done
  # The files the program reads beside itself.
  for f in blank.zip HAND-M.CUR drag.ico; do cp "$bin/$f" "$stage/"; done
  cp -r "$bin/icons" "$bin/Samples" "$bin/x" "$stage/"
  # What is read by people, with Windows line ends.
  sed -e "s/@VERSION@/$v/" -e 's/$/\r/' packaging/windows/README.txt >"$stage/README.txt"
  mkdir -p "$stage/licenses"
  local pkg src
  for pkg in qt6-base libzip bzip2 xz-utils libzstd libdeflate libisal; do
    src=$(ls -d "$cache/src/$pkg"-[0-9]* 2>/dev/null | sort -V | tail -n 1)
    [ -f "$src/debian/copyright" ] || die "no copyright file of $pkg in $cache/src"
    sed 's/$/\r/' "$src/debian/copyright" >"$stage/licenses/$pkg.txt"
  done
  sed 's/$/\r/' /usr/share/doc/libz-mingw-w64/copyright >"$stage/licenses/zlib.txt"
  sed 's/$/\r/' /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright >"$stage/licenses/gcc-runtime.txt"
  sed 's/$/\r/' /usr/share/doc/mingw-w64-x86-64-dev/copyright >"$stage/licenses/mingw-w64.txt"
  # The installer keeps each file's time: the package's time, as in the zip.
  find "$stage" -exec touch -h -d "@$epoch" {} +
  echo "  $(find "$stage" -type f | wc -l) files, $(du -sh --apparent-size "$stage" | cut -f1)"
  find "$stage" -name '*.dll' -printf '  %P\n' | sort

  section "Portable zip"
  python3 "$here/package.py" zip "$stage" "$out/$name.zip" "$epoch" || die "writing the zip failed"
  echo "  $out/$name.zip: $(stat -c %s "$out/$name.zip") bytes"

  section "Installer"
  local nsis=$out/nsis
  rm -rf "$nsis" && mkdir -p "$nsis"
  python3 "$here/package.py" nsis "$stage" "$nsis/files.nsh" "$nsis/unfiles.nsh" || die "listing the files failed"
  [ -f "$build/packaging/tolmarin.ico" ] || die "no $build/packaging/tolmarin.ico (the Windows build makes it)"
  local ico
  ico=$(cd "$build/packaging" && pwd)/tolmarin.ico
  SOURCE_DATE_EPOCH=$epoch makensis -V2 -INPUTCHARSET UTF8 \
    -DVERSION="$v" -DOUTFILE="$out/$name-setup.exe" -DICON="$ico" \
    -DFILES="$nsis/files.nsh" -DUNFILES="$nsis/unfiles.nsh" \
    -DSIZE_KB="$(du -sk --apparent-size "$stage" | cut -f1)" \
    packaging/windows/tolmarin.nsi || die "makensis failed"
  echo "  $out/$name-setup.exe: $(stat -c %s "$out/$name-setup.exe") bytes"
}

# ---------------------------------------------------------------------------------------
# The check, on a virtual X display.
wine_env() {
  export WINEPREFIX=$1 WINEDEBUG=-all
  # No Mono or Gecko dialogs, and no menu entries of the host for the Start menu entry.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
}
# Starts the prefix's Wine session on this display (the prefix is the script's own).
open_prefix() {
  wine_env "$1"
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1
  fi
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
}
close_prefix() { wineserver -k 2>/dev/null || true; wineserver -w 2>/dev/null || true; }
winvar() { wine cmd /c "echo %$1%" 2>/dev/null | tr -d '\r'; }
wpath() { winepath -w "$1" 2>/dev/null | tr -d '\r'; }
upath() { winepath -u "$1" 2>/dev/null | tr -d '\r'; }

# join_with LABEL EXE OUTDIR: runs a Windows tolmarin-join.exe on the two archives.
join_with() {
  local label=$1 exe=$2 dir=$3 status
  rm -rf "$dir" && mkdir -p "$dir"
  # Wine's log of the DLLs loaded goes to the same file; it is not shown.
  WINEDEBUG=+loaddll wine "$exe" -o "$(wpath "$dir")" "$(wpath "$work/first.zip")" \
    "$(wpath "$work/second.zip")" >"$dir.log" 2>&1
  status=$?
  # (Without WINEDEBUG=-all the launcher also says that the 32-bit part is missing.)
  grep -v -e ':trace:loaddll:' -e 'wine32' -e 'multiarch needs' -e 'dpkg --add-architecture' \
    "$dir.log" | tr -d '\r' | sed 's/^/    /'
  check "$label: tolmarin-join.exe exits with 0 (was $status)" [ "$status" -eq 0 ]
  check "$label: joined.zip holds what the two archives give" \
    python3 "$here/package.py" check "$work" "$dir/joined.zip"
  check "$label: joined.zip has the Linux build's entries (names, CRC, bytes)" \
    python3 "$here/package.py" compare "$work/linux-1/joined.zip" "$dir/joined.zip"
  # The writer gives the same bytes for the same files, so the whole file must match too;
  # the notes above name the header fields that differ.
  if [ "$linux_deterministic" = yes ]; then
    check "$label: joined.zip is byte for byte the Linux build's" \
      cmp -s "$work/linux-1/joined.zip" "$dir/joined.zip"
  fi
}

# shoot EXE PNG: starts the window and saves a picture of it; the Wine DLL log is kept.
shoot() {
  local exe=$1 png=$2 wid="" pid
  WINEDEBUG=+loaddll wine "$exe" >"$work/window.log" 2>&1 &
  pid=$!
  for _ in $(seq 120); do
    wid=$(xdotool search --onlyvisible --name '^Tolmarin$' 2>/dev/null | head -n 1)
    [ -n "$wid" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
  done
  if [ -z "$wid" ]; then
    kill "$pid" 2>/dev/null
    return 1
  fi
  sleep 3
  mkdir -p "$(dirname "$png")"
  import -window "$wid" "$png"
  # The main window alone: a message box (a pointer or skin that failed to load) has the
  # same title, and is small.
  local count size
  count=$(xdotool search --onlyvisible --name '^Tolmarin$' 2>/dev/null | wc -l)
  size=$(xdotool getwindowgeometry "$wid" 2>/dev/null | sed -n 's/.*Geometry: //p')
  echo "  $count window(s) titled Tolmarin; the first $size"
  kill "$pid" 2>/dev/null
  close_prefix
  [ "$count" -eq 1 ] && [ "${size%x*}" -ge 400 ] && [ "${size#*x}" -ge 300 ]
}

check_packages() {
  local v name
  v=$(version)
  name=Tolmarin-$v-win64
  for tool in wine wineboot winepath xdotool import; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/windows/setup.sh, scripts/setup.sh)"
  done
  work=$out/check
  rm -rf "$work" && mkdir -p "$work"

  section "Two archives and the Linux build's join"
  python3 "$here/package.py" fixtures "$work" || die "making the archives failed"
  # The command, its library and the files it reads beside itself; up to date when built.
  TARGETS="tolmarin-join unzip32 assets" BUILD_DIR=$linux_build scripts/build.sh >"$work/linux-build.log" 2>&1 ||
    { tail -n 30 "$work/linux-build.log"; die "the Linux build failed"; }
  local i status
  for i in 1 2; do
    mkdir -p "$work/linux-$i"
    "$linux_build/bin/tolmarin-join" -o "$work/linux-$i" "$work/first.zip" "$work/second.zip" \
      >"$work/linux-$i.log" 2>&1
    status=$?
    check "Linux: tolmarin-join run $i exits with 0 (was $status)" [ "$status" -eq 0 ]
  done
  check "Linux: joined.zip holds what the two archives give" \
    python3 "$here/package.py" check "$work" "$work/linux-1/joined.zip"
  linux_deterministic=no
  if [ ! -f "$work/linux-1/joined.zip" ]; then
    echo "  the Linux build wrote no joined.zip:"
    sed 's/^/    /' "$work/linux-1.log"
  elif cmp -s "$work/linux-1/joined.zip" "$work/linux-2/joined.zip"; then
    linux_deterministic=yes
    echo "  the writer is deterministic: two Linux runs wrote the same bytes"
  else
    echo "  two Linux runs wrote different bytes: only the entries are compared"
  fi

  section "Portable zip, unpacked in $portable_prefix"
  open_prefix "$portable_prefix"
  rm -rf "$work/portable" && mkdir -p "$work/portable"
  python3 -m zipfile -e "$out/$name.zip" "$work/portable"
  check "the zip unpacks into one folder $name" [ -f "$work/portable/$name/tolmarin-join.exe" ]
  join_with portable "$work/portable/$name/tolmarin-join.exe" "$work/portable-out"
  close_prefix

  section "Installer, run silently in $install_prefix"
  open_prefix "$install_prefix"
  local local_app app_data instdir link key
  local_app=$(upath "$(winvar LOCALAPPDATA)")
  app_data=$(upath "$(winvar APPDATA)")
  instdir=$local_app/Programs/Tolmarin
  link="$app_data/Microsoft/Windows/Start Menu/Programs/Tolmarin.lnk"
  key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tolmarin'
  # What an earlier run of this check left goes first.
  rm -rf "$instdir" "$link"
  wine reg delete "$key" /f >/dev/null 2>&1
  wine reg delete 'HKCU\Software\Verdanix' /f >/dev/null 2>&1
  wine "$out/$name-setup.exe" /S
  status=$?
  check "setup.exe /S exits with 0 (was $status)" [ "$status" -eq 0 ]
  check "installed into %LOCALAPPDATA%\\Programs\\Tolmarin" [ -f "$instdir/tolmarin-join.exe" ]
  check "the installed files are the package's, with the uninstaller" \
    diff <(cd "$out/$name" && find . -type f | sort) \
         <(cd "$instdir" && find . -type f ! -name uninstall.exe | sort)
  check "uninstall.exe installed" [ -f "$instdir/uninstall.exe" ]
  check "Start menu entry" [ -f "$link" ]
  check "uninstaller registered under HKCU" \
    bash -c "wine reg query '$key' /v UninstallString 2>/dev/null | grep -q uninstall.exe"
  # Installed again, as an upgrade would be: the earlier install's uninstaller runs first.
  wine "$out/$name-setup.exe" /S
  status=$?
  wineserver -w 2>/dev/null
  check "setup.exe /S over the installed program exits with 0 (was $status)" [ "$status" -eq 0 ]
  check "after it, the installed files are the package's again" \
    diff <(cd "$out/$name" && find . -type f | sort) \
         <(cd "$instdir" && find . -type f ! -name uninstall.exe | sort)
  open_prefix "$install_prefix"
  join_with installed "$instdir/tolmarin-join.exe" "$work/installed-out"
  # The window's scratch folder, as an installed window in a folder it may write makes it:
  # "temp" beside the program, with the program's mark. The uninstaller removes it.
  mkdir -p "$work/installed-scratch-out"
  wine "$instdir/tolmarin-join.exe" --scratch "$(wpath "$instdir/temp")" \
    -o "$(wpath "$work/installed-scratch-out")" "$(wpath "$work/first.zip")" "$(wpath "$work/second.zip")" \
    >"$work/installed-scratch-out.log" 2>&1
  status=$?
  check "installed: a join with the scratch folder beside the program exits with 0 (was $status)" \
    [ "$status" -eq 0 ]
  check "installed: that scratch folder bears the program's mark" [ -d "$instdir/temp/.tolmarin-scratch" ]

  section "The installed window"
  close_prefix
  open_prefix "$install_prefix"
  if shoot "$instdir/tolmarin.exe" "$screenshot"; then
    pass "the installed tolmarin.exe shows its window ($screenshot)"
  else
    fail "the installed tolmarin.exe shows its window"
    tail -n 20 "$work/window.log" | tr -d '\r'
  fi
  # Every DLL of the package is loaded by the window or by the installed join (Wine's log):
  # nothing ships that is not needed.
  local dll unused=()
  while read -r dll; do
    grep -qi "Loaded L\"[^\"]*\\\\${dll##*/}\" at" "$work/window.log" "$work/installed-out.log" \
      2>/dev/null || unused+=("$dll")
  done < <(cd "$out/$name" && find . -name '*.dll' -printf '%P\n' | sort)
  check "every DLL of the package is loaded by the window or the join (unused: ${unused[*]:-none})" \
    [ ${#unused[@]} -eq 0 ]
  close_prefix

  section "Uninstall"
  open_prefix "$install_prefix"
  # What the window left in the program's folder (its scratch folder, when the folder may
  # be written) goes with the program; a file of the user's there must stay.
  echo "  beside the installed files: $(cd "$instdir" && comm -13 <(cd "$out/$name" && find . | sort) \
    <(find . ! -name uninstall.exe | sort) | tr '\n' ' ')"
  printf 'mine\r\n' >"$instdir/my notes.txt"
  wine "$instdir/uninstall.exe" /S
  # The uninstaller runs from a copy of itself in %TEMP%: wait until it is done.
  wineserver -w 2>/dev/null
  check "the uninstaller removed the installed files and left the user's file" \
    diff <(echo "./my notes.txt") <(cd "$instdir" && find . | grep -v '^\.$' | sort)
  check "the Start menu entry is gone" [ ! -e "$link" ]
  check "the uninstall key is gone" bash -c "! wine reg query '$key' >/dev/null 2>&1"
  rm -rf "$instdir"
  close_prefix
}

if [ "${TOLMARIN_PACKAGE_PHASE:-}" = check ]; then
  linux_deterministic=no
  check_packages
  summary
  [ ${#failed[@]} -eq 0 ]
  exit
fi

make_packages
v=$(version)
[ "${CHECK:-1}" = 0 ] && { echo "made $out/Tolmarin-$v-win64.zip and $out/Tolmarin-$v-win64-setup.exe"; exit 0; }
# Qt wants an X display even for the command, and Wine's session starts on it.
TOLMARIN_PACKAGE_PHASE=check xvfb-run -a -s "-screen 0 1024x768x24" "$self"
status=$?
echo "packages: $(stat -c %s "$out/Tolmarin-$v-win64.zip") bytes (zip), $(stat -c %s "$out/Tolmarin-$v-win64-setup.exe") bytes (setup.exe)"
exit $status
