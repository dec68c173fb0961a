# Shared by the check scripts: counted checks, clients that load a module
# built with the sanitizers, and a simulated token on a bus directory.
# Sourced; the caller keeps its own work directory and cleans up.

passed=0
failed=0

# isolate_ipc SCRIPT ARGS...: for a check whose installed module uses the
# system-wide IPC names. Runs the script again, with its arguments, in an
# IPC namespace of its own (and a user namespace, when not run as root), or
# exits 77 when none can be made here; in the run already isolated it
# returns.
isolate_ipc() {
  [ -z "${VO_CHECK_ISOLATED:-}" ] || return 0
  export VO_CHECK_ISOLATED=1
  local isolate=(unshare --ipc)
  [ "$(id -u)" -eq 0 ] || isolate=(unshare --user --map-current-user --ipc)
  if "${isolate[@]}" true 2>/dev/null; then exec "${isolate[@]}" bash "$@"; fi
  echo "SKIP - no IPC namespace of its own can be made here"
  exit 77
}
pass() { passed=$((passed + 1)); echo "ok - $1"; }
fail() { failed=$((failed + 1)); echo "FAIL - $1"; }

# has DESCRIPTION TEXT OUTPUT: the output of an earlier call shows TEXT.
has() {
  if grep -qF -- "$2" <<<"$3"; then
    pass "$1"
  else
    fail "$1"
    echo "$3" | sed 's/^/    /'
  fi
}

# VO_CHECK_PRELOAD: a sanitizer runtime that a client must load first
# when the module was built with it. The C++ runtime comes with it: the
# sanitizer finds the functions that throw exceptions only in what is
# loaded when it starts, and a client may load C++ code later.
client() {
  if [ -n "${VO_CHECK_PRELOAD:-}" ]; then
    LD_PRELOAD="$VO_CHECK_PRELOAD libstdc++.so.6" ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
      "$@" 2>&1
  else
    "$@" 2>&1
  fi
}

# pkgconfig_names_prefix DESCRIPTION FILE PREFIX: the pkg-config file
# FILE names PREFIX as its prefix and the headers' folder below it.
pkgconfig_names_prefix() {
  if grep -qxF "prefix=$3" "$2" && grep -qxF 'includedir=${prefix}/include/vostrelle' "$2"; then
    pass "$1 names the prefix $3 and the headers' folder below it"
  else
    fail "$1 names the prefix $3 and the headers' folder below it"
    sed 's/^/    /' "$2"
  fi
}

# vendor_header_compiles PREFIX CLIENT [SYSROOT]: the vendor table's
# header installed under PREFIX (staged under SYSROOT, a tree installed
# with DESTDIR=SYSROOT) compiles in a C program (built as CLIENT, see
# module/p11/test/installed_client.c) and a C++ caller, with no flags but
# those its pkg-config file there gives, which bring p11-kit's pkcs11.h,
# and no link flag (there is no library to link). pkg-config puts a
# sysroot before every include directory, p11-kit's too: as the README
# says, a stage gets p11-kit's headers linked into it where they are
# missing.
vendor_header_compiles() {
  local prefix=$1 client=$2 sysroot=${3:-} cflags libs log p11kit
  log=$(dirname "$client")/header.log
  if [ -n "$sysroot" ]; then
    p11kit=$(pkg-config --variable=includedir p11-kit-1)/p11-kit-1
    if [ ! -e "$sysroot$p11kit" ]; then
      mkdir -p "$(dirname "$sysroot$p11kit")" && ln -s "$p11kit" "$sysroot$(dirname "$p11kit")/"
    fi
  fi
  if cflags=$(PKG_CONFIG_PATH="$sysroot$prefix/share/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$sysroot" \
    pkg-config --cflags vostrelle-usb-key 2>&1) &&
    [[ " $cflags " == *" -I$sysroot$prefix/include/vostrelle "* ]]; then
    pass "its pkg-config file gives the installed header's place and p11-kit's: $cflags"
  else
    fail "its pkg-config file gives the installed header's place and p11-kit's"
    echo "$cflags" | sed 's/^/    /'
  fi
  if libs=$(PKG_CONFIG_PATH="$sysroot$prefix/share/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$sysroot" \
    pkg-config --libs vostrelle-usb-key 2>&1) && [ -z "${libs// /}" ]; then
    pass "and no link flag"
  else
    fail "and no link flag: $libs"
  fi
  # shellcheck disable=SC2086 # the flags are words
  if cc -std=c99 -pedantic -Wall -Wextra -Werror $cflags -o "$client" \
    "$(dirname "${BASH_SOURCE[0]}")/../module/p11/test/installed_client.c" -ldl -lpthread >"$log" 2>&1; then
    pass "a C program compiles against the installed vendor header"
  else
    fail "a C program compiles against the installed vendor header"
    cat "$log"
  fi
  # shellcheck disable=SC2086
  if printf '%s\n' '#include "vo_aux.h"' \
    'static_assert(AuxSlotOffset(kAuxConfirmByHelperApp) == 170, "slot 21");' \
    'static_assert(StoreInitRecord::kStoreKind == 71, "record");' |
    c++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only $cflags -x c++ - >"$log" 2>&1; then
    pass "a C++ caller compiles against it too"
  else
    fail "a C++ caller compiles against it too"
    cat "$log"
  fi
}

# start_token LOG COMMAND...: plugs a simulated token in (the command runs
# the simulated token program with its arguments, and --no-control) and
# waits until it is ready; its process id in token_pid.
start_token() {
  local log=$1
  shift
  "$@" --no-control >"$log" 2>&1 &
  token_pid=$!
  for _ in $(seq 1 200); do
    grep -q "^ready" "$log" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "FAIL - the simulated token did not start"
  cat "$log"
  return 1
}

# stop_token: pulls the token started last out.
stop_token() {
  if [ -n "${token_pid:-}" ]; then
    kill -TERM "$token_pid" 2>/dev/null
    wait "$token_pid" 2>/dev/null
  fi
  token_pid=
}

# runpaths_are_absolute DESCRIPTION PATH...: no ELF file in or under the
# PATHs has a
# RUNPATH or RPATH with an empty element (which the loader reads as the
# working directory) or a relative one; $ORIGIN is the file's own place.
runpaths_are_absolute() {
  local description=$1 file path element dynamic bad=() count=0
  shift
  while IFS= read -r -d '' file; do
    # readelf fails on what is not ELF.
    dynamic=$(readelf -d "$file" 2>/dev/null) || continue
    count=$((count + 1))
    while IFS= read -r path; do
      # An empty element: a leading or trailing colon, or two together.
      if [ -z "$path" ] || [[ "$path" == :* || "$path" == *: || "$path" == *::* ]]; then
        bad+=("$file: [$path]")
        continue
      fi
      IFS=: read -r -a elements <<<"$path"
      for element in "${elements[@]}"; do
        case "$element" in
          /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
          *) bad+=("$file: [$path]") ;;
        esac
      done
    done < <(sed -n 's/.*(\(RUNPATH\|RPATH\)).*path: \[\(.*\)\]$/\2/p' <<<"$dynamic")
  done < <(find "$@" -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) -print0)
  if [ "$count" -gt 0 ] && [ ${#bad[@]} -eq 0 ]; then
    pass "$description: no empty or relative element ($count ELF files)"
  else
    fail "$description: no empty or relative element ($count ELF files)"
    printf '    %s\n' "${bad[@]}"
  fi
}
