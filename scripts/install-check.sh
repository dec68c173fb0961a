#!/usr/bin/env bash
# Installs a build into temporary prefixes and checks the installed tree as
# its users meet it: every file in its place; the vendor table's header
# compiled by a C and a C++ caller with the flags of its pkg-config file;
# the installed module, dialog framework, window program and PIN helper finding each other where they
# were installed, after the whole tree has moved elsewhere; and, with the
# p11-kit registration where p11-kit reads a user's own modules, a
# simulated token listed by p11-kit and p11tool.
#
#   install-check.sh BUILD_DIR
#
# The installed module uses the system-wide IPC names, so the check runs in
# an IPC namespace of its own (exit 77 when none can be made). p11-kit reads
# no user's modules in a program run as root: run as root, the check runs
# p11-kit, p11tool and the token as the user nobody. VO_CHECK_PRELOAD as in
# pkcs11-tool-check.sh.
set -uo pipefail

build=$(cd "${1:?build directory}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")

. "$here/check-common.sh"
isolate_ipc "$0" "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/vo-install-XXXXXX")
chmod 755 "$work"
as_user=()
if [ "$(id -u)" -eq 0 ]; then as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups); fi
# own PATH...: files and directories (made when missing) for whoever runs
# the token and p11-kit.
own() {
  local path
  for path in "$@"; do [ -e "$path" ] || mkdir -p "$path"; done
  if [ ${#as_user[@]} -gt 0 ]; then chown 65534:65534 "$@"; fi
}
token_pid=
cleanup() {
  stop_token
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT

# The tree as installed, then moved as a whole.
if cmake --install "$build" --prefix "$work/installed" >"$work/install.log" 2>&1; then
  pass "cmake --install under a prefix of its own"
else
  fail "cmake --install under a prefix of its own"
  cat "$work/install.log"
  exit 1
fi
prefix=$work/installed
# The library directory the build chose (lib, or Debian's multiarch one
# under /usr).
module=$(cd "$prefix" && find lib* -name libTolvenaro4200P11_QUVA.so | head -1)
lib=$(dirname "${module:-lib/none}")

files=(
  "$lib/libTolvenaro4200P11_QUVA.so"
  "$lib/vostrelle/libKX_PanelKit_QUVA.so"
  libexec/vostrelle/KX_PanelKit_QUVA_windows
  libexec/vostrelle/vo_pinhelper
  bin/vo_simtoken
  bin/Brisko_KeyDesk
  share/applications/Brisko_KeyDesk.desktop
  share/icons/hicolor/scalable/apps/Brisko_KeyDesk.svg
  include/vostrelle/vo_aux.h
  include/vostrelle/vo_cryptoki.h
  share/pkgconfig/vostrelle-usb-key.pc
  share/KX_PanelKit_QUVA/Resources/vocsp_1033.lng
  share/KX_PanelKit_QUVA/Resources/vocsp_2052.lng
  share/KX_PanelKit_QUVA/Resources/warningMsg.txt
  share/KX_PanelKit_QUVA/Resources/info.png
  share/KX_PanelKit_QUVA/Resources/locked.png
  share/p11-kit/modules/vostrelle.module
  lib/udev/rules.d/70-vostrelle-usb-key.rules
)
missing=()
for file in "${files[@]}"; do [ -e "$prefix/$file" ] || missing+=("$file"); done
if [ ${#missing[@]} -eq 0 ]; then
  pass "every file is installed in its place"
else
  fail "every file is installed in its place"
  printf '    missing: %s\n' "${missing[@]}"
fi
libdir=$(dirname "$prefix/${files[0]}")

rule=$(cat "$prefix/lib/udev/rules.d/70-vostrelle-usb-key.rules")
has "the udev rule gives the logged-in user the token's device" \
  'ATTR{idVendor}=="3d5a", ATTR{idProduct}=="4200", TAG+="uaccess"' "$rule"

# A token on a bus of its own, formatted by the installed simulated token.
# The module speaks only on a bus directory of its user's alone, and the
# token keeps its state only in a directory of its user's alone.
own "$work/bus" "$work/token"
chmod 700 "$work/bus" "$work/token"
start_token "$work/token.log" "${as_user[@]}" "$prefix/bin/vo_simtoken" --bus "$work/bus" \
  --location 14100000 --state "$work/token/state" --fresh initialised || exit 1

# The registration where p11-kit reads the user's own modules: p11-kit, and
# GnuTLS's p11tool through it, find the module and its token.
home=$work/home
own "$home" "$home/.config/pkcs11/modules" "$work/home-run"
chmod 700 "$work/home-run"
cp "$prefix/share/p11-kit/modules/vostrelle.module" "$home/.config/pkcs11/modules/"
# The machine's other registered modules stay out (a user's registration
# without a module path does that): the check is about this one, and
# another module loaded beside a build with the sanitizers may hang p11-kit
# (p11-kit-trust's start-up does).
for other in /usr/share/p11-kit/modules/*.module /etc/pkcs11/modules/*.module; do
  name=$(basename "$other")
  if [ -e "$other" ] && [ "$name" != vostrelle.module ]; then
    echo "module:" >"$home/.config/pkcs11/modules/$name"
  fi
done
has "the registration names the module by its installed path" \
  "module: $libdir/libTolvenaro4200P11_QUVA.so" "$(cat "$prefix/share/p11-kit/modules/vostrelle.module")"
user_client() {
  HOME="$home" XDG_RUNTIME_DIR="$work/home-run" VO_SIMBUS_DIR="$work/bus" \
    client timeout 120 "${as_user[@]}" "$@"
}
if [ -n "${VO_CHECK_PRELOAD:-}" ]; then
  # p11-kit itself never ends with the sanitizer runtime put first (it
  # waits for glibc's locale lock at its exit): the plain build checks this.
  echo "skip - p11-kit and p11tool with a module built with the sanitizers"
else
  # As shipped, the programs that only list every module leave it out.
  modules=$(user_client p11-kit list-modules)
  if ! grep -q "vostrelle" <<<"$modules"; then
    pass "p11-kit list-modules leaves the module out as registered"
  else
    fail "p11-kit list-modules leaves the module out as registered"
    echo "$modules" | sed 's/^/    /'
  fi
  # The user's registration lets them load it.
  sed -i 's/^disable-in:.*/disable-in: none/' "$home/.config/pkcs11/modules/vostrelle.module"
  modules=$(user_client p11-kit list-modules)
  has "p11-kit lists the module by its registration" \
    "vostrelle: $libdir/libTolvenaro4200P11_QUVA.so" "$modules"
  has "p11-kit lists its token" "token: Vostrelle USB Key" "$modules"
  tokens=$(user_client p11tool --list-tokens)
  has "p11tool lists the token" "Label: Vostrelle USB Key" "$tokens"
  has "p11tool finds it through the installed module" \
    "Module: $libdir/libTolvenaro4200P11_QUVA.so" "$tokens"
fi

vendor_header_compiles "$prefix" "$work/client"

# The whole tree moves; what was installed still finds itself.
mv "$work/installed" "$work/moved"
prefix=$work/moved
libdir=$prefix/${libdir#"$work/installed/"}

# The module speaks only to tokens of its own user on a bus directory of
# that user's alone: the clients run from here on get a token of their own.
stop_token
mkdir -m 700 "$work/own-bus"
start_token "$work/own-token.log" "$prefix/bin/vo_simtoken" --bus "$work/own-bus" \
  --location 14100000 --state "$work/own-bus/token.state" --fresh initialised || exit 1

# A pinentry that answers the right PIN, and a home of the user's own,
# whose ~/.skavlon/ gets the helper's FIFO (whatever the runtime directory).
mkdir -p "$work/bin" "$work/run" "$work/run-home"
chmod 700 "$work/run" "$work/run-home"
ln -s "$source_dir/pinhelper/test/scripted_pinentry.sh" "$work/bin/pinentry"
echo "pin 12345678" >"$work/pinentry.answers"

out=$(VO_SIMBUS_DIR="$work/own-bus" PATH="$work/bin:$PATH" XDG_RUNTIME_DIR="$work/run" \
  HOME="$work/run-home" VO_PINENTRY_LOG="$work/pinentry.log" \
  VO_PINENTRY_ANSWERS="$work/pinentry.answers" \
  VO_PINENTRY_LOOK="$work/run-home/.skavlon" QT_QPA_PLATFORM=offscreen \
  client timeout 120 "$work/client" "$libdir/libTolvenaro4200P11_QUVA.so" \
  "$libdir/vostrelle/libKX_PanelKit_QUVA.so" \
  "$prefix/share/KX_PanelKit_QUVA/Resources")
# CKS_RW_USER_FUNCTIONS: the session is the user's.
has "the installed module starts the installed PIN helper, which asks through pinentry" \
  "helper 0x0 3" "$out"
# The FIFO was there while pinentry asked, and went with the run.
slot=$(sed -n 's/^helper .* slot \([0-9]*\)$/\1/p' <<<"$out")
if grep -q "^SEEN.* T4200RUMA_$slot\( \|$\)" "$work/pinentry.log" 2>/dev/null &&
  [ ! -e "$work/run-home/.skavlon/T4200RUMA_$slot" ] && [ ! -e "$work/run/T4200RUMA_$slot" ]; then
  pass "the helper's FIFO was in the user's own directory in the home and went with the run"
else
  fail "the helper's FIFO was in the user's own directory in the home and went with the run"
  cat "$work/pinentry.log"
  ls -la "$work/run-home/.skavlon"
fi
has "the installed framework starts the installed window program" \
  "windows $prefix/libexec/vostrelle/KX_PanelKit_QUVA_windows" "$out"
has "the window program reads the installed resources" "resources warningMsg.txt" "$out"

# The manager application binds the module of its own installation. With
# no display it says so once the module is bound, and ends.
out=$(unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
  VO_SIMBUS_DIR="$work/own-bus" XDG_RUNTIME_DIR="$work/run" HOME="$work/run-home" \
    client timeout 120 "$prefix/bin/Brisko_KeyDesk")
has "the moved manager application binds the module installed beside it" "No display" "$out"

# A bus directory that is not there (a mistyped name, say) is named once,
# at C_Initialize, and nothing is made in its place.
out=$(VO_SIMBUS_DIR="$work/typo-bus" HOME="$work/run-home" \
  client timeout 120 pkcs11-tool --module "$libdir/libTolvenaro4200P11_QUVA.so" --list-slots)
said="no simulated bus directory $work/typo-bus (not made yet, or removed), so no token is there;"
said+=" it is watched until it is made"
if [ "$(grep -cF -- "$said" <<<"$out")" = 1 ] && [ ! -e "$work/typo-bus" ]; then
  pass "a bus directory that is not there is named once at C_Initialize, and not made"
else
  fail "a bus directory that is not there is named once at C_Initialize, and not made"
  echo "$out" | sed 's/^/    /'
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
