#!/usr/bin/env bash
# Installs every package the project needs from Debian's archive.
#
#   install-deps.sh [--build]
#
# --build: only what building and installing the software needs (the
# README's "Installing"); without it, also what the main job, the tests,
# the checks, the fuzz targets and the benchmark need.
set -euo pipefail

# Building: the compilers and tools, the libraries' headers, Qt with its
# translation tools, the icon's renderer, and what cpack's Debian packages
# are made with.
packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev nettle-dev libtinyxml-dev libp11-kit-dev
  qt6-base-dev qt6-tools-dev qt6-l10n-tools libx11-dev qt6-translations-l10n
  libusb-1.0-0-dev
  librsvg2-bin
  dpkg-dev file
)
if [ "${1:-}" != "--build" ]; then
  packages+=(
    googletest libgtest-dev qt6-base-private-dev
    openssl fonts-wqy-microhei xvfb
    pinentry-curses p11-kit gnutls-bin
    debootstrap lintian devscripts
    desktop-file-utils
    opensc python3-pykcs11 gdb
    softhsm2 libengine-pkcs11-openssl
    clang libclang-rt-14-dev
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
