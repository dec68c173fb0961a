#!/usr/bin/env bash
# Checks the binaries of a build: no RUNPATH or RPATH of any ELF file in
# the build tree has an empty or relative element (the loader reads those
# from the working directory of whoever runs the program); the shipped
# binaries are hardened as Debian builds its packages (hardening-check:
# PIE, stack protector, _FORTIFY_SOURCE, relro, BIND_NOW; not the control
# flow protection, which Debian 12 does not build with); the programs a
# user runs answer --help and --version; the libraries that hosts load
# have no TLS segment (a host loads them with dlopen, where thread_local
# storage is either dynamic, which leak checkers in the host misread, or
# taken from a static reserve a host can run out of).
#
#   binary-check.sh BUILD_DIR [--hardened FILE...] [--programs FILE...]
#                   [--no-tls FILE...]
set -uo pipefail

build=$(cd "${1:?build directory}" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
. "$here/check-common.sh"

hardened=()
programs=()
loaded=()
list=
for argument in "$@"; do
  case "$argument" in
    --hardened) list=hardened ;;
    --programs) list=programs ;;
    --no-tls) list=loaded ;;
    *)
      case "$list" in
        hardened) hardened+=("$argument") ;;
        loaded) loaded+=("$argument") ;;
        *) programs+=("$argument") ;;
      esac
      ;;
  esac
done

runpaths_are_absolute "every RUNPATH in the build tree" "$build"

if [ ${#hardened[@]} -gt 0 ]; then
  if ! command -v hardening-check >/dev/null; then
    fail "hardening-check is installed (devscripts)"
  else
    for file in "${hardened[@]}"; do
      if report=$(hardening-check --nocfprotection "$file" 2>&1); then
        pass "$(basename "$file") is hardened"
      else
        fail "$(basename "$file") is hardened"
        echo "$report" | sed 's/^/    /'
      fi
    done
  fi
fi

for library in "${loaded[@]}"; do
  if ! headers=$(readelf -lW "$library" 2>&1); then
    fail "$(basename "$library") has program headers"
  elif grep -qE '^ +TLS ' <<<"$headers"; then
    fail "$(basename "$library") has no TLS segment (no thread_local in what hosts load)"
    grep -E '^ +TLS ' <<<"$headers" | sed 's/^/    /'
  else
    pass "$(basename "$library") has no TLS segment"
  fi
done

for program in "${programs[@]}"; do
  name=$(basename "$program")
  # Without a display: the answers need none.
  help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --help 2>&1)
  status=$?
  if [ $status -eq 0 ] && grep -q -- "--version" <<<"$help"; then
    pass "$name --help answers and names --version"
  else
    fail "$name --help answers and names --version (exit $status)"
    echo "$help" | sed 's/^/    /'
  fi
  version=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --version 2>&1)
  status=$?
  has "$name --version answers" "$name " "$version"
  [ $status -eq 0 ] || fail "$name --version ends with status 0, not $status"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
