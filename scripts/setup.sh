#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test Tolmarin, and the
# packages named as arguments (what another script needs beyond these).
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config python3
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libzip-dev zipcmp zipmerge ziptool zlib1g-dev libdeflate-dev
  libbz2-dev liblzma-dev libzstd-dev libisal-dev
  googletest libgtest-dev
  fonts-liberation2 xvfb xauth x11-apps x11-utils imagemagick
  zip unzip p7zip-full zstd time libarchive-tools openjdk-17-jdk-headless
  librsvg2-bin desktop-file-utils appstream dpkg-dev xdotool
  qt6-gtk-platformtheme
  g++-mingw-w64-x86-64-posix
  "$@"
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
