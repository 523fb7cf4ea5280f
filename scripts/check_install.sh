#!/usr/bin/env bash
# Checks the installed program the way a user meets it: builds (Release, own build folder),
# installs into a root-owned prefix, validates the desktop entry and the metainfo, builds
# the .deb, then runs the installed tolmarin-join and the installed window as an
# unprivileged user (uid 65534) under Xvfb, and checks that they work and write nothing
# under the prefix.
#
# Needs root (to own the prefix and to drop to the unprivileged user). The prefix and the
# user's home are fixed, neutral paths, because the window's picture shows them; both are
# reserved for this script and removed when it ends:
#   TOLMARIN_CHECK_PREFIX  (default /opt/tolmarin-check)
#   TOLMARIN_CHECK_HOME    (default /home/tolmarin-check)
# Other settings: BUILD_DIR (default build-check), JOBS (default 2),
# SCREENSHOT (default docs/installed-samples.png), KEEP=1 keeps prefix and home.
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=${BUILD_DIR:-build-check}
mkdir -p "$build" && build=$(cd "$build" && pwd)
jobs=${JOBS:-2}
prefix=${TOLMARIN_CHECK_PREFIX:-/opt/tolmarin-check}
uhome=${TOLMARIN_CHECK_HOME:-/home/tolmarin-check}
screenshot=${SCREENSHOT:-docs/installed-samples.png}
uid=65534
appdir=$prefix/lib/tolmarin
marker=.tolmarin-check
started=$(date +%s)

passed=()
failed=()
pass() { passed+=("$1"); printf '  ok    %s\n' "$1"; }
fail() { failed+=("$1"); printf '  FAIL  %s\n' "$1"; }
# check NAME COMMAND...: runs the command, records the outcome under NAME.
check() {
    local name=$1
    shift
    if "$@"; then pass "$name"; else fail "$name"; fi
}
section() { printf '\n== %s\n' "$1"; }
summary() {
    local elapsed=$(($(date +%s) - started))
    printf '\n== Summary (%ds)\n' "$elapsed"
    printf '%d checks passed, %d failed\n' "${#passed[@]}" "${#failed[@]}"
    local f
    for f in "${failed[@]}"; do printf '  FAIL  %s\n' "$f"; done
    [ ${#failed[@]} -eq 0 ] && echo "install check: PASSED" || echo "install check: FAILED"
}
# A failure that leaves nothing to check further.
abort() {
    fail "$1"
    summary
    exit 1
}

[ "$(id -u)" -eq 0 ] || { echo "check_install.sh: run as root (it drops to uid $uid itself)" >&2; exit 2; }
for tool in cmake cpack setpriv xvfb-run xdotool import convert desktop-file-validate appstreamcli \
    dpkg-deb unzip python3 xprop flock; do
    command -v "$tool" >/dev/null || { echo "check_install.sh: $tool is missing (scripts/setup.sh)" >&2; exit 2; }
done

# One run at a time: the prefix and the home are fixed paths. The lock is held on the
# prefix's parent folder, which every run shares.
exec 9<"$(dirname "$prefix")"
flock -n 9 || { echo "check_install.sh: another run is in progress" >&2; exit 2; }

# Takes a reserved path, refusing one that this script did not make.
claim() {
    local path=$1
    if [ -e "$path" ] && [ ! -e "$path/$marker" ]; then
        echo "check_install.sh: $path exists and was not made by this script; set another path" >&2
        exit 2
    fi
    rm -rf "$path"
    mkdir -p "$path"
    touch "$path/$marker"
}
work=$(mktemp -d)
cleanup() {
    if [ "${KEEP:-0}" = 1 ]; then
        echo "kept: $prefix $uhome $work"
    else
        rm -rf "$prefix" "$uhome" "$work"
    fi
}
trap cleanup EXIT
claim "$prefix"
claim "$uhome"
umask 022

# Runs a command as the unprivileged user with a clean environment of an ordinary login.
as_user() {
    setpriv --reuid=$uid --regid=$uid --clear-groups \
        env -i HOME="$uhome" USER=nobody LOGNAME=nobody PATH=/usr/local/bin:/usr/bin:/bin \
        LANG=C.UTF-8 TMPDIR="$uhome/tmp" XDG_RUNTIME_DIR="$uhome/.runtime" "$@"
}
# Every file under the prefix with its type, size, mode and modification time.
listing() { find "$prefix" -printf '%P %y %s %m %T@\n' | LC_ALL=C sort; }

section "Build (Release, $build)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; abort "configure"; }
cmake --build "$build" -j"$jobs" >"$work/build.log" 2>&1 ||
    { tail -40 "$work/build.log"; abort "build"; }
pass "build"

section "Install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; abort "cmake --install"; }
pass "cmake --install"
# Installed as a package manager would leave it: root's, readable by all, writable by none.
chown -R root:root "$prefix"
chmod -R u+w,go-w,a+rX "$prefix"

layout_ok() {
    local ok=0 f
    for f in tolmarin tolmarin-join; do
        [ -f "$appdir/$f" ] && [ -x "$appdir/$f" ] || { echo "    missing program $appdir/$f"; ok=1; }
        [ -L "$prefix/bin/$f" ] || { echo "    bin/$f is not a symbolic link"; ok=1; continue; }
        [ "$(readlink -f "$prefix/bin/$f")" = "$(readlink -f "$appdir/$f")" ] ||
            { echo "    bin/$f does not lead to $appdir/$f"; ok=1; }
    done
    for f in libunzip32.so blank.zip HAND-M.CUR drag.ico; do
        [ -f "$appdir/$f" ] || { echo "    missing $appdir/$f"; ok=1; }
    done
    for f in Samples icons; do
        [ -d "$appdir/$f" ] && [ -n "$(ls -A "$appdir/$f")" ] || { echo "    missing or empty $appdir/$f/"; ok=1; }
    done
    for f in 16 24 32 48 64 128 256; do
        [ -f "$appdir/icons/tolmarin-$f.png" ] || { echo "    missing $appdir/icons/tolmarin-$f.png"; ok=1; }
        [ -f "$prefix/share/icons/hicolor/${f}x$f/apps/com.verdanix.Tolmarin.png" ] ||
            { echo "    missing the ${f}x$f desktop icon"; ok=1; }
    done
    [ -f "$prefix/share/icons/hicolor/scalable/apps/com.verdanix.Tolmarin.svg" ] ||
        { echo "    missing the scalable desktop icon"; ok=1; }
    return $ok
}
check "layout: one application folder lib/tolmarin/, commands linked from bin/" layout_ok
(cd "$prefix" && find . ! -name "$marker" | LC_ALL=C sort | sed 's/^/    /')

section "Desktop entry and metainfo"
desktop=$prefix/share/applications/com.verdanix.Tolmarin.desktop
metainfo=$prefix/share/metainfo/com.verdanix.Tolmarin.metainfo.xml
check "desktop-file-validate" desktop-file-validate "$desktop"
entry_ok() {
    grep -qx 'Categories=Utility;Archiving;Compression;' "$desktop" &&
        grep -qx 'Exec=tolmarin' "$desktop" &&
        grep -qx 'Icon=com.verdanix.Tolmarin' "$desktop"
}
check "desktop entry: categories, Exec without file arguments, icon name" entry_ok
check "appstreamcli validate --no-net" appstreamcli validate --no-net "$metainfo"

section "Debian package (cpack)"
rm -rf "$build/package"
if (cd "$build" && cpack -G DEB -B "$build/package" >"$work/cpack.log" 2>&1); then
    pass "cpack -G DEB"
    deb=$(ls "$build"/package/tolmarin_*.deb)
    dpkg-deb -I "$deb"
    depends=$(dpkg-deb -f "$deb" Depends)
    check "Depends names Qt 6 (from the shared-library scan)" grep -q 'libqt6widgets6' <<<"$depends"
    check "Depends names libzip (from the shared-library scan)" grep -q 'libzip' <<<"$depends"
    # The package holds exactly the installed tree, under /usr.
    dpkg-deb -x "$deb" "$work/deb"
    (cd "$work/deb/usr" && find . | LC_ALL=C sort) >"$work/deb.files"
    (cd "$prefix" && find . ! -name "$marker" | LC_ALL=C sort) >"$work/prefix.files"
    check "the package holds the installed tree under /usr" diff -u "$work/prefix.files" "$work/deb.files"
else
    cat "$work/cpack.log"
    fail "cpack -G DEB"
fi

section "tolmarin-join as uid $uid"
install -d -o $uid -g $uid -m 700 "$uhome/tmp" "$uhome/.runtime" "$uhome/join" "$uhome/join/out"
chown $uid:$uid "$uhome"
chmod 755 "$uhome"
check "the prefix is not writable by uid $uid" \
    as_user sh -c "! test -w '$prefix' && ! test -w '$appdir' && ! test -w '$appdir/Samples'"
as_user python3 - "$uhome/join" <<'EOF'
import sys, zipfile
folder = sys.argv[1]
with zipfile.ZipFile(folder + "/first.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("alpha.txt", "alpha from the first archive\n")
    z.writestr("shared.txt", "shared from the first archive\n")
    z.writestr("docs/inner.txt", "inside a folder of the first archive\n")
with zipfile.ZipFile(folder + "/second.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("beta.txt", "beta from the second archive\n")
    z.writestr("shared.txt", "shared from the second archive\n")
EOF
listing >"$work/before-join"
touch "$work/stamp-join"
sleep 1
(cd "$uhome/join" && as_user "$prefix/bin/tolmarin-join" -o out first.zip second.zip) \
    >"$work/join.out" 2>"$work/join.err"
status=$?
sed 's/^/    stdout: /' "$work/join.out"
sed 's/^/    stderr: /' "$work/join.err"
check "tolmarin-join exits 0" test "$status" -eq 0
check "tolmarin-join prints the joined archive, then the summary" \
    test "$(tail -n 2 "$work/join.out" | head -n 1)" = "$uhome/join/out/joined.zip" -a \
    "$(tail -n 1 "$work/join.out" | cut -c1-9)" = "summary: "
check "joined.zip passes unzip -t" unzip -tq "$uhome/join/out/joined.zip"
joined_ok() {
    python3 - "$1" <<'EOF'
import sys, zipfile
want = {
    "alpha.txt": b"alpha from the first archive\n",
    "beta.txt": b"beta from the second archive\n",
    "inner.txt": b"inside a folder of the first archive\n",
    "shared.txt": b"shared from the second archive\n",
}
with zipfile.ZipFile(sys.argv[1]) as z:
    got = {i.filename: z.read(i) for i in z.infolist() if not i.is_dir()}
if got != want:
    print("    joined.zip holds", sorted(got), "expected", sorted(want))
    sys.exit(1)
EOF
}
check "joined.zip holds the files without folders, the later archive winning" \
    joined_ok "$uhome/join/out/joined.zip"
check "tolmarin-join removed its private scratch folder" \
    test -z "$(find "$uhome/tmp" -mindepth 1 -name 'tolmarin-join-*')"
listing >"$work/after-join"
check "nothing written under the prefix by tolmarin-join (listing)" \
    diff -u "$work/before-join" "$work/after-join"
check "nothing under the prefix newer than the run's start" \
    test -z "$(find "$prefix" -newer "$work/stamp-join")"

section "The window as uid $uid under Xvfb"
# Drives the installed window: runs as the user, inside xvfb-run. Leaves its findings in
# $OUT for the checks below; returns non-zero only when the window could not be driven.
drive_window() {
    set -u
    say() { echo "    window: $*"; }
    waitfor() { # waitfor SECONDS COMMAND...
        local end=$((SECONDS + $1))
        shift
        until "$@"; do
            [ $SECONDS -lt $end ] || return 1
            sleep 0.2
        done
    }
    visible() { xdotool search --onlyvisible --name '^Tolmarin$' 2>/dev/null; }
    other_window() { # another visible window of ours (a message box), into $box
        local w
        for w in $(visible); do
            [ "$w" != "$wid" ] && { box=$w; return 0; }
        done
        return 1
    }
    gone() { ! visible | grep -qx "$1"; }
    answer() { # answer KEY: the key goes to the message box, which then closes
        box=
        waitfor 20 other_window || { say "no message box appeared"; return 1; }
        xdotool windowfocus --sync "$box"
        xdotool key --clearmodifiers "$1"
        waitfor 10 gone "$box" || { say "the message box did not close on $1"; return 1; }
    }
    shoot() { import -window "$wid" -define png:exclude-chunks=date,time "$OUT/$1"; }

    QT_QPA_PLATFORM=xcb "$PREFIX/bin/tolmarin" >"$OUT/window.log" 2>&1 &
    local pid=$!
    wid=
    pick() { wid=$(visible | head -n 1); [ -n "$wid" ]; }
    waitfor 30 pick || { say "no window appeared"; kill "$pid"; return 1; }
    sleep 1
    xdotool getwindowgeometry "$wid" | sed 's/^/    /'
    xprop -id "$wid" _NET_WM_ICON >"$OUT/icon.txt" 2>&1
    grep -q "Snapshot=" "$HOME/.config/Verdanix/Tolmarin.conf" 2>/dev/null && touch "$OUT/snapshot"
    shoot start.png
    # "Load Sample/Example Files": x 272..528, y 218..245 of the window.
    xdotool mousemove --window "$wid" 400 231 click 1
    answer n || { kill "$pid"; return 1; }
    sleep 0.5
    xdotool mousemove 1000 740
    sleep 0.5
    shoot samples.png
    # "Start Joining": x 8..528, y 310..337; the samples listed are joined into the output
    # folder (the user's desktop folder) through the scratch folder, and a notice closes the run.
    xdotool mousemove --window "$wid" 268 323 click 1
    answer Return || { kill "$pid"; return 1; }
    kill -0 "$pid" 2>/dev/null && touch "$OUT/alive"
    kill "$pid"
    wait "$pid" 2>/dev/null
    return 0
}
install -d -o $uid -g $uid -m 755 "$uhome/Desktop" "$uhome/window"
listing >"$work/before-window"
touch "$work/stamp-window"
sleep 1
as_user env PREFIX="$prefix" OUT="$uhome/window" \
    xvfb-run -a -s "-screen 0 1024x768x24" bash -c "$(declare -f drive_window); drive_window"
drove=$?
sed 's/^/    log: /' "$uhome/window/window.log" 2>/dev/null
check "the installed window opened and was driven (button, question box, join, notice)" test "$drove" -eq 0
icon_ok() { grep -aq 'Icon (16 x 16)' "$1" && grep -aq 'Icon (48 x 48)' "$1"; }
check "the window carries the program's icon in several sizes" icon_ok "$uhome/window/icon.txt"
check "the samples were recorded at first start (Snapshot in ~/.config/Verdanix/Tolmarin.conf)" \
    test -e "$uhome/window/snapshot"
# The list area (below its header) turns from blank to rows of text.
ink() { convert "$1" -crop 500x140+10+30 -colorspace Gray -threshold 60% -format '%[fx:1-mean]' info:; }
rows_ok() {
    local before after
    before=$(ink "$uhome/window/start.png") && after=$(ink "$uhome/window/samples.png") || return 1
    echo "    dark share of the list: $before before, $after after loading the samples"
    python3 -c "import sys; sys.exit(0 if float('$after') > float('$before') + 0.005 else 1)"
}
check "the list shows rows after \"Load Sample/Example Files\"" rows_ok
samples_joined_ok() {
    python3 - "$appdir/Samples" "$uhome/Desktop/joined.zip" <<'EOF'
import os, sys, zipfile
samples, joined = sys.argv[1], sys.argv[2]
want = {}
# The list holds the samples in the folder's own order, as listdir gives it.
for name in os.listdir(samples):
    with zipfile.ZipFile(os.path.join(samples, name)) as z:
        for i in z.infolist():
            if not i.is_dir():
                want[i.filename.rsplit("/", 1)[-1]] = z.read(i)
with zipfile.ZipFile(joined) as z:
    got = {i.filename: z.read(i) for i in z.infolist() if not i.is_dir()}
if not want or got != want:
    print("    joined.zip holds", sorted(got), "expected", sorted(want))
    sys.exit(1)
EOF
}
check "the listed samples joined into ~/Desktop/joined.zip (unzip -t)" unzip -tq "$uhome/Desktop/joined.zip"
check "that joined.zip holds every file of the samples" samples_joined_ok
check "the scratch folder went to ~/.local/share/Verdanix/Tolmarin/temp" \
    test -n "$(ls -A "$uhome/.local/share/Verdanix/Tolmarin/temp" 2>/dev/null)"
check "the window was still running after the run" test -e "$uhome/window/alive"
listing >"$work/after-window"
check "nothing written under the prefix by the window (listing)" \
    diff -u "$work/before-window" "$work/after-window"
check "nothing under the prefix newer than the window's start" \
    test -z "$(find "$prefix" -newer "$work/stamp-window")"
if [ -f "$uhome/window/samples.png" ]; then
    mkdir -p "$(dirname "$screenshot")"
    cp "$uhome/window/samples.png" "$screenshot"
    echo "    picture of the listed samples: $screenshot"
fi

summary
[ ${#failed[@]} -eq 0 ]
