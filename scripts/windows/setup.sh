#!/usr/bin/env bash
# Installs the Windows cross toolchain (mingw-w64) and Wine from Debian, fetches Debian's
# source packages of the libraries Tolmarin needs and cross-builds them for 64-bit Windows
# into a cache folder outside the source tree:
#   TOLMARIN_WIN_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/tolmarin-win)
# Each library is rebuilt only when its source version changes (a stamp file per package
# holds the version it was built from). Qt is built with `nice` so that other builds on the
# machine keep going. Settings: JOBS (default 2), NICE (default 15).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cache=${TOLMARIN_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolmarin-win}
jobs=${JOBS:-2}
nice=${NICE:-15}
host=x86_64-w64-mingw32
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
export TOLMARIN_WIN_CACHE=$cache # the toolchain file finds the libraries through it
prefix=$cache/prefix
src=$cache/src
stamps=$cache/stamps
logs=$cache/logs
mkdir -p "$prefix/bin" "$prefix/lib/pkgconfig" "$prefix/include" "$src" "$stamps" "$logs"
echo "Windows build cache: $cache"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# The toolchain, Wine and the tools the source builds need. Wine 64-bit alone runs the
# 64-bit programs; i386 is not needed. NSIS makes the installer (package.sh).
packages=(
  g++-mingw-w64-x86-64-posix mingw-w64-tools nasm libz-mingw-w64-dev
  wine64 wine libwine-dev
  dpkg-dev cmake ninja-build pkg-config make autoconf automake libtool
  qt6-base-dev qt6-base-dev-tools xvfb xauth nsis
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Source entries for the suites the machine already uses, so that the sources match the
# versions Debian ships to it.
srclist=/etc/apt/sources.list.d/tolmarin-win-src.sources
if [ ! -e "$srclist" ]; then
  entries=$(python3 "$here/debsrc.py")
  [ -n "$entries" ] || { echo "setup.sh: no Debian source entries found in /etc/apt" >&2; exit 1; }
  printf '%s\n' "$entries" | $sudo tee "$srclist" >/dev/null
  $sudo apt-get update
elif [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update
fi
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig:/usr/$host/lib/pkgconfig
export PKG_CONFIG_SYSROOT_DIR=
unset PKG_CONFIG_PATH
cc=$host-gcc-posix
cxx=$host-g++-posix
toolchain=$here/toolchain-mingw64.cmake

# The newest version of a source package that the archive can hand out; an older one when
# a suite's listing names a file the archive does not have.
versions() {
  apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u -r -V |
    while read -r v; do grep -qxF "$1=$v" "$src/.unavailable" 2>/dev/null || echo "$v"; done
}

# fetch PACKAGE: unpacks Debian's source of PACKAGE under $src and prints its folder.
fetch() {
  local pkg=$1 v dir
  for v in $(versions "$pkg"); do
    dir=$(ls -d "$src/$pkg-$v" 2>/dev/null || true)
    if [ -z "$dir" ]; then
      rm -rf "$src/.get" && mkdir -p "$src/.get"
      if (cd "$src/.get" && apt-get source -q "$pkg=$v" >"$logs/$pkg.fetch.log" 2>&1); then
        dir=$(find "$src/.get" -mindepth 1 -maxdepth 1 -type d | head -n 1)
        mv "$dir" "$src/$pkg-$v"
        dir=$src/$pkg-$v
      else
        echo "$pkg=$v" >>"$src/.unavailable"
        echo "  $pkg $v: not available ($(tail -n 1 "$logs/$pkg.fetch.log")), trying an older one" >&2
        continue
      fi
    fi
    echo "$dir"
    return 0
  done
  echo "setup.sh: no source of $pkg could be fetched; see $logs/$pkg.fetch.log" >&2
  return 1
}

# built PACKAGE: true when the cache holds PACKAGE built from the newest source version.
built() { [ -f "$stamps/$1" ] && [ "$(cat "$stamps/$1")" = "$(versions "$1" | head -n 1)" ]; }
stamp() { basename "$2" | sed "s/^$1-//" >"$stamps/$1"; }

# step PACKAGE FUNCTION: fetches and builds PACKAGE unless the cache has it.
step() {
  local pkg=$1 fn=$2 dir start
  if built "$pkg"; then
    echo "== $pkg $(cat "$stamps/$pkg"): in the cache"
    return 0
  fi
  start=$(date +%s)
  dir=$(fetch "$pkg")
  echo "== $pkg $(basename "$dir" | sed "s/^$pkg-//"): building (log: $logs/$pkg.log)"
  # In the background and waited for: a shell in a condition would not stop at an error.
  (cd "$dir" && "$fn" "$dir") >"$logs/$pkg.log" 2>&1 &
  if ! wait $!; then
    tail -n 30 "$logs/$pkg.log" >&2
    echo "setup.sh: building $pkg failed; see $logs/$pkg.log" >&2
    exit 1
  fi
  stamp "$pkg" "$dir"
  echo "   done in $(($(date +%s) - start)) s"
}

# A CMake project of the package, for Windows, installed into the prefix.
cmake_build() {
  local srcdir=$1 build=$2
  shift 2
  rm -rf "$build"
  cmake -S "$srcdir" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release "$@"
  nice -n "$nice" cmake --build "$build" -j"$jobs"
  cmake --install "$build"
}

# A pkg-config file for a library that brings none.
pc_file() {
  local name=$1 version=$2 libs=$3
  cat >"$prefix/lib/pkgconfig/$name.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $name
Description: $name for Windows
Version: $version
Libs: -L\${libdir} $libs
Cflags: -I\${includedir}
PC
}

# Static, so that no DLL of it ships.
build_bzip2() {
  make clean >/dev/null || true
  nice -n "$nice" make -j"$jobs" CC="$cc" AR="$host-ar" RANLIB="$host-ranlib" libbz2.a
  install -m644 bzlib.h "$prefix/include/"
  install -m644 libbz2.a "$prefix/lib/"
}

build_xz() {
  rm -rf build-win && mkdir build-win && cd build-win
  ../configure --host="$host" --prefix="$prefix" --enable-shared --disable-static \
    --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo --disable-lzma-links \
    --disable-scripts --disable-doc --disable-nls CC="$cc"
  nice -n "$nice" make -j"$jobs"
  make install
}

build_zstd() {
  cmake_build "$1/build/cmake" "$1/build-win" -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF \
    -DZSTD_BUILD_STATIC=OFF -DZSTD_BUILD_SHARED=ON -DZSTD_MULTITHREAD_SUPPORT=ON
}

# Static: the library is linked into the unzip library and the writer.
build_libdeflate() {
  make clean >/dev/null || true
  nice -n "$nice" make -j"$jobs" CC="$cc" AR="$host-ar" libdeflatestatic.lib
  install -m644 libdeflate.h "$prefix/include/"
  install -m644 libdeflatestatic.lib "$prefix/lib/libdeflate.a"
  pc_file libdeflate "$(sed -n 's/^#define LIBDEFLATE_VERSION_STRING[^"]*"\(.*\)"/\1/p' libdeflate.h)" -ldeflate
}

# Static, with the assembly kernels (nasm).
build_isal() {
  make -f Makefile.unx clean >/dev/null 2>&1 || true
  nice -n "$nice" make -j"$jobs" -f Makefile.unx arch=mingw host_cpu=x86_64 CC="$cc" AR="$host-ar" \
    AS=nasm bin/isa-l.a isa-l.h
  mkdir -p "$prefix/include/isa-l"
  install -m644 include/*.h "$prefix/include/isa-l/"
  install -m644 isa-l.h "$prefix/include/"
  install -m644 bin/isa-l.a "$prefix/lib/libisal.a"
  local version=${1##*/libisal-}
  pc_file libisal "${version%-*}" -lisal
}

# With Windows' own cryptography for the encrypted entries.
build_libzip() {
  cmake_build "$1" "$1/build-win" -DBUILD_SHARED_LIBS=ON -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=ON \
    -DENABLE_BZIP2=ON -DENABLE_LZMA=ON
}

build_googletest() {
  cmake_build "$1" "$1/build-win" -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

# Qt's Core, Gui, Widgets and Test, with the Windows platform plugin and the offscreen one.
build_qt() {
  local dir=$1
  # The source lacks the tablet header folder the Windows plugin includes; Wine's
  # headers of the same interface stand in.
  # They take two macros from Wine's own headers, and the plugin expects one of the original.
  mkdir -p src/3rdparty/wintab
  cp /usr/include/wine/wine/windows/pktdef.h src/3rdparty/wintab/
  {
    cat <<'H'
#ifndef WINELIB_NAME_AW
#  ifdef UNICODE
#    define WINELIB_NAME_AW(name) name##W
#  else
#    define WINELIB_NAME_AW(name) name##A
#  endif
#  define DECL_WINELIB_TYPE_AW(type) typedef WINELIB_NAME_AW(type) type;
#endif
#ifndef API
#  define API WINAPI
#endif
H
    cat /usr/include/wine/wine/windows/wintab.h
  } >src/3rdparty/wintab/wintab.h
  # The Windows plugin uses the DirectWrite font database, which does not need Direct2D
  # (left out: it would also bring a platform plugin of its own).
  sed -i 's/CONDITION QT_FEATURE_direct2d AND QT_FEATURE_directwrite/CONDITION QT_FEATURE_directwrite/' \
    src/gui/CMakeLists.txt
  sed -i 's/QT_CONFIG(directwrite) && QT_CONFIG(direct2d)/QT_CONFIG(directwrite)/' \
    src/gui/text/windows/*.cpp
  cmake_build "$dir" "$dir/build-win" \
    -DCMAKE_INSTALL_PREFIX="$prefix/qt6" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DINPUT_opengl=no -DFEATURE_direct2d=OFF -DFEATURE_vulkan=OFF \
    -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF \
    -DFEATURE_xml=OFF -DFEATURE_concurrent=OFF -DFEATURE_zstd=OFF -DFEATURE_icu=OFF \
    -DFEATURE_glib=OFF -DFEATURE_system_zlib=ON -DFEATURE_system_pcre2=OFF \
    -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_libpng=OFF \
    -DFEATURE_system_jpeg=OFF -DFEATURE_system_doubleconversion=OFF \
    -DFEATURE_freetype=ON -DFEATURE_accessibility=ON -DFEATURE_testlib=ON
}

step bzip2 build_bzip2
step xz-utils build_xz
step libzstd build_zstd
step libdeflate build_libdeflate
step libisal build_isal
step libzip build_libzip
step googletest build_googletest
step qt6-base build_qt
# The runtime DLLs of the compiler and of zlib, for the build script to put beside the programs.
for dll in libstdc++-6.dll libgcc_s_seh-1.dll; do
  cp -u "$($cxx -print-file-name="$dll")" "$prefix/bin/"
done
cp -u /usr/$host/lib/libwinpthread-1.dll /usr/$host/lib/zlib1.dll "$prefix/bin/"
echo "Windows libraries ready in $prefix"
