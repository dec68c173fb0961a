#!/usr/bin/env bash
# Installs every package the project needs from Debian's archive.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev
  libssl-dev openssl nettle-dev libtinyxml-dev libp11-kit-dev
  qt6-base-dev qt6-tools-dev qt6-l10n-tools libx11-dev fonts-wqy-microhei xvfb
  qt6-translations-l10n
  libusb-1.0-0-dev pinentry-curses p11-kit gnutls-bin
  dpkg-dev file debootstrap lintian devscripts
  librsvg2-bin desktop-file-utils
  opensc python3-pykcs11 gdb
  softhsm2 libengine-pkcs11-openssl
  clang libclang-rt-14-dev
)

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
