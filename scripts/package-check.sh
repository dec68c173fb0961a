#!/usr/bin/env bash
# Builds the Debian package of a build (cpack -G DEB) and checks it: its
# files and the dependencies dpkg-shlibdeps found; then, where a clean
# Debian 12 can be made here (root, debootstrap and Debian's archive), it
# installs the package there with apt and has p11-kit find the module and
# a simulated token through the package's own registration.
#
#   package-check.sh BUILD_DIR [--no-chroot]
set -uo pipefail

build=$(cd "${1:?build directory}" && pwd)
chroot_wanted=1
[ "${2:-}" = "--no-chroot" ] && chroot_wanted=0
here=$(cd "$(dirname "$0")" && pwd)
. "$here/check-common.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/vo-package-XXXXXX")
cleanup() {
  if [ -d "$work/root/proc" ] && mountpoint -q "$work/root/proc"; then umount "$work/root/proc"; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT

if (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
  pass "cpack builds the Debian package"
else
  fail "cpack builds the Debian package"
  cat "$work/cpack.log"
  exit 1
fi
deb=$(ls "$work"/out/*.deb)

contents=$(dpkg-deb -c "$deb")
for file in usr/lib/libTolvenaro4200P11_QUVA.so usr/lib/libKX_PanelKit_QUVA.so \
  usr/libexec/vostrelle/KX_PanelKit_QUVA_windows usr/libexec/vostrelle/vo_pinhelper \
  usr/bin/vo_simtoken usr/bin/Brisko_KeyDesk usr/share/applications/Brisko_KeyDesk.desktop \
  usr/include/vostrelle/vo_aux.h usr/share/p11-kit/modules/vostrelle.module \
  usr/lib/udev/rules.d/70-vostrelle-usb-key.rules \
  usr/share/KX_PanelKit_QUVA/Resources/vocsp_2052.lng; do
  has "the package holds /$file" "./$file" "$contents"
done
dpkg-deb -x "$deb" "$work/unpacked"
has "its registration names the module where the package puts it" \
  "module: /usr/lib/libTolvenaro4200P11_QUVA.so" "$(cat "$work/unpacked/usr/share/p11-kit/modules/vostrelle.module")"
depends=$(dpkg-deb -f "$deb" Depends)
for package in libc6 libusb-1.0-0 libqt6widgets6 libssl3; do
  has "it depends on $package" "$package" "$depends"
done

if [ "$chroot_wanted" = 0 ] || [ "$(id -u)" -ne 0 ] || ! command -v debootstrap >/dev/null; then
  echo "skip - installing on a clean Debian 12 (needs root and debootstrap)"
elif ! debootstrap --variant=minbase bookworm "$work/root" http://deb.debian.org/debian \
  >"$work/debootstrap.log" 2>&1; then
  # Debian's archive out of reach is this machine's limit, not the package's.
  echo "skip - installing on a clean Debian 12: debootstrap could not make one here"
  tail -20 "$work/debootstrap.log"
else
  pass "a clean Debian 12 is made with debootstrap"
  cp "$deb" "$work/root/tmp/"
  mount -t proc proc "$work/root/proc"
  if chroot "$work/root" /bin/sh -c "apt-get update -q && DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends /tmp/$(basename "$deb") p11-kit" \
    >"$work/apt.log" 2>&1; then
    pass "apt installs the package there, with its dependencies"
  else
    fail "apt installs the package there, with its dependencies"
    tail -20 "$work/apt.log"
  fi
  # Its own IPC namespace: the module uses the system-wide names.
  modules=$(unshare --ipc chroot "$work/root" /bin/sh -c '
    mkdir -p -m 700 /tmp/bus
    vo_simtoken --bus /tmp/bus --location 14100000 --state /tmp/token.state \
      --fresh initialised --no-control >/tmp/token.log 2>&1 &
    token=$!
    for i in $(seq 1 100); do grep -q "^ready" /tmp/token.log && break; sleep 0.1; done
    VO_SIMBUS_DIR=/tmp/bus p11-kit list-modules
    kill $token; wait $token' 2>&1)
  has "p11-kit finds the module through the package's registration" \
    "vostrelle: /usr/lib/libTolvenaro4200P11_QUVA.so" "$modules"
  has "and the module its token" "token: Vostrelle USB Key" "$modules"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
