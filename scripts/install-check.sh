#!/usr/bin/env bash
# Installs a build into temporary prefixes and checks the installed tree as
# its users meet it: every file in its place; the vendor table's header
# compiled by a C and a C++ caller; the installed module, dialog
# framework, window program and PIN helper finding each other where they
# were installed, after the whole tree has moved elsewhere; and, with the
# p11-kit registration where p11-kit reads a user's own modules, a
# simulated token listed by p11-kit and p11tool.
#
#   install-check.sh BUILD_DIR
#
# The installed module uses the system-wide IPC names, so the check runs in
# an IPC namespace of its own (exit 77 when none can be made). VO_CHECK_PRELOAD
# as in pkcs11-tool-check.sh.
set -uo pipefail

build=$(cd "${1:?build directory}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")

if [ -z "${VO_INSTALL_CHECK_ISOLATED:-}" ]; then
  export VO_INSTALL_CHECK_ISOLATED=1
  for isolate in "unshare --ipc" "unshare --user --map-root-user --ipc"; do
    if $isolate true 2>/dev/null; then exec $isolate bash "$0" "$@"; fi
  done
  echo "SKIP - no IPC namespace of its own can be made here"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vo-install-XXXXXX")
token_pid=
. "$here/check-common.sh"
cleanup() {
  stop_token
  rm -rf "$work"
}
trap cleanup EXIT

# The tree as installed, then moved as a whole.
if cmake --install "$build" --prefix "$work/installed" >"$work/install.log" 2>&1; then
  pass "cmake --install under a prefix of its own"
else
  fail "cmake --install under a prefix of its own"
  cat "$work/install.log"
  exit 1
fi
mv "$work/installed" "$work/moved"
prefix=$work/moved

files=(
  lib/libTolvenaro4200P11_QUVA.so
  lib/libKX_PanelKit_QUVA.so
  libexec/vostrelle/KX_PanelKit_QUVA_windows
  libexec/vostrelle/vo_pinhelper
  bin/vo_simtoken
  include/vostrelle/vo_aux.h
  include/vostrelle/vo_cryptoki.h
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

# The vendor table's header, from C and from C++.
if cc -std=c99 -pedantic -Wall -Wextra -Werror -I"$prefix/include/vostrelle" \
  $(pkg-config --cflags p11-kit-1) -o "$work/client" "$source_dir/module/p11/test/installed_client.c" \
  -ldl -lpthread >"$work/cc.log" 2>&1; then
  pass "a C program compiles against the installed vendor header"
else
  fail "a C program compiles against the installed vendor header"
  cat "$work/cc.log"
fi
if printf '%s\n' '#include "vo_aux.h"' \
  'static_assert(AuxSlotOffset(kAuxConfirmByHelperApp) == 170, "slot 21");' \
  'static_assert(StoreInitRecord::kStoreKind == 71, "record");' |
  c++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include/vostrelle" \
    $(pkg-config --cflags p11-kit-1) -x c++ - >"$work/cxx.log" 2>&1; then
  pass "a C++ caller compiles against it too"
else
  fail "a C++ caller compiles against it too"
  cat "$work/cxx.log"
fi

# A token, a pinentry that answers the right PIN, and a runtime directory
# of the user's own for the helper's FIFO.
mkdir -p "$work/bus" "$work/bin" "$work/run"
chmod 700 "$work/run"
"$build/module/p11/test/vo_token_state" "$work/token.state" || exit 1
start_token "$prefix/bin/vo_simtoken" "$work/bus" 14100000 "$work/token.state" \
  "$work/token.log" || exit 1
ln -s "$source_dir/pinhelper/test/scripted_pinentry.sh" "$work/bin/pinentry"
echo "pin 12345678" >"$work/pinentry.answers"

out=$(VO_SIMBUS_DIR="$work/bus" PATH="$work/bin:$PATH" XDG_RUNTIME_DIR="$work/run" \
  VO_PINENTRY_LOG="$work/pinentry.log" VO_PINENTRY_ANSWERS="$work/pinentry.answers" \
  VO_PINENTRY_LOOK="$work/run" QT_QPA_PLATFORM=offscreen \
  client "$work/client" "$libdir/libTolvenaro4200P11_QUVA.so" "$libdir/libKX_PanelKit_QUVA.so" \
  "$prefix/share/KX_PanelKit_QUVA/Resources")
# CKS_RW_USER_FUNCTIONS: the session is the user's.
has "the installed module starts the installed PIN helper, which asks through pinentry" \
  "helper 0x0 3" "$out"
# The FIFO was there while pinentry asked, and went with the run.
slot=$(sed -n 's/^helper .* slot \([0-9]*\)$/\1/p' <<<"$out")
if grep -qx "SEEN T4200RUMA_$slot" "$work/pinentry.log" 2>/dev/null &&
  [ -z "$(ls -A "$work/run")" ]; then
  pass "the helper's FIFO was in the user's runtime directory and went with the run"
else
  fail "the helper's FIFO was in the user's runtime directory and went with the run"
  cat "$work/pinentry.log"
  ls -la "$work/run"
fi
has "the installed framework starts the installed window program" \
  "windows $prefix/libexec/vostrelle/KX_PanelKit_QUVA_windows" "$out"
has "the window program reads the installed resources" "resources warningMsg.txt" "$out"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
