#!/usr/bin/env bash
# One build directory configured under the default install prefix and then
# again with -DCMAKE_INSTALL_PREFIX=/usr, as scripts/run.sh and then
# scripts/test.sh or the README's "Installing" may do it, builds for the
# prefix configured last: its cache and everything the configure wrote
# (build commands, install scripts, configured files) are those of a build
# directory configured under /usr alone; installed into a staging root
# (DESTDIR), its manager application binds the module installed beside it,
# and its pkg-config file gives the staged header. A value the user set
# (-D...) stays through a change of prefix; -U, or an empty value, gives
# the derived one back.
#
#   prefix-check.sh BUILD_DIR
#
# The build directories are new ones of its own, with the compilers and
# generator of BUILD_DIR and without the tests, and they build only the
# manager application: the module comes from BUILD_DIR when that installs
# it into the same library directory as /usr (it is built here otherwise);
# the comparison above shows that the module's build is the same either
# way. The installed module uses the system-wide IPC names, so the check
# runs in an IPC namespace of its own (exit 77 when none can be made).
set -uo pipefail

build=$(cd "${1:?build directory}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")

. "$here/check-common.sh"
isolate_ipc "$0" "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/vo-prefix-XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' TERM INT

cached() { sed -n "s/^$1:[^=]*=//p" "$2/CMakeCache.txt"; }
# The compilers as a first configure takes them, from the environment.
export CC CXX
CC=$(cached CMAKE_C_COMPILER "$build")
CXX=$(cached CMAKE_CXX_COMPILER "$build")
settings=(-G "$(cached CMAKE_GENERATOR "$build")" -DVO_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug)
# configure DIR ARGS...: cmake configures DIR from the source tree.
configure() {
  local dir=$1
  shift
  if cmake -S "$source_dir" -B "$dir" "${settings[@]}" "$@" >"$work/configure.log" 2>&1; then
    return 0
  fi
  fail "cmake configures $(basename "$dir") with $*"
  cat "$work/configure.log"
  exit 1
}

reconfigured=$work/reconfigured
direct=$work/direct
configure "$reconfigured"
configure "$reconfigured" -DCMAKE_INSTALL_PREFIX=/usr
configure "$direct" -DCMAKE_INSTALL_PREFIX=/usr

# written DIR: what the configure wrote, outside CMake's own scratch
# directories, with the build directory's name taken out of it (and of
# the names CMake derives from it: the depfiles, the debug file names of
# static libraries), without the cache's comments and the lists of files
# CMake read (a first configure reads the compiler checks' too), and with
# the inputs of a phony step in one order.
written() {
  local dir=$1 file
  (cd "$dir" && find . -type f -not -path '*/CMakeFiles/*' | LC_ALL=C sort) |
    while IFS= read -r file; do
      echo "=== $file"
      sed -e "s#$dir#BUILD#g" -e 's#CMakeFiles/d/[0-9a-f]*\.d#CMakeFiles/d/DEPFILE.d#g' \
        -e '/^  TARGET_\(COMPILE_\)\?PDB = /d' -e '/^\/\//d' \
        -e '/^build .*CMakeCache\.txt.*: phony$/d' -e '/^build build\.ninja: RERUN_CMAKE /d' \
        "$dir/$file" |
        perl -pe 's/^(build .*?: phony )(.*)$/$1 . join(" ", sort split(" ", $2))/e'
    done
}
written "$reconfigured" >"$work/reconfigured.txt"
written "$direct" >"$work/direct.txt"
if diff -u "$work/direct.txt" "$work/reconfigured.txt" >"$work/written.diff"; then
  pass "configured under the default prefix and then under /usr, a build directory is one configured under /usr alone ($(grep -c '^=== ' "$work/direct.txt") files)"
else
  fail "configured under the default prefix and then under /usr, a build directory is one configured under /usr alone"
  head -60 "$work/written.diff" | cut -c1-300 | sed 's/^/    /'
fi

# The manager application, its documents and the headers from the build
# directory configured twice; the module from BUILD_DIR where it lands in
# the same place.
libdir=$(cached CMAKE_INSTALL_LIBDIR "$direct")
targets=(Brisko_KeyDesk vo_package_docs)
components=(keydesk dev)
module_from=$build
if [ "$(cached CMAKE_INSTALL_LIBDIR "$build")" != "$libdir" ]; then
  targets+=(Tolvenaro4200P11_QUVA vo_pinhelper KX_PanelKit_QUVA_windows)
  components+=(module)
  module_from=$reconfigured
fi
if cmake --build "$reconfigured" --target "${targets[@]}" >"$work/build.log" 2>&1; then
  pass "it builds ${targets[*]}"
else
  fail "it builds ${targets[*]}"
  tail -40 "$work/build.log"
  exit 1
fi
stage=$work/stage
for component in "${components[@]}"; do
  if DESTDIR=$stage cmake --install "$reconfigured" --component "$component" >"$work/install.log" 2>&1; then
    pass "DESTDIR=... cmake --install --component $component"
  else
    fail "DESTDIR=... cmake --install --component $component"
    cat "$work/install.log"
  fi
done
if [ "$module_from" = "$build" ]; then
  if DESTDIR=$stage cmake --install "$build" --prefix /usr --component module >"$work/install.log" 2>&1; then
    pass "DESTDIR=... cmake --install $build --prefix /usr --component module"
  else
    fail "DESTDIR=... cmake --install $build --prefix /usr --component module"
    cat "$work/install.log"
  fi
fi
module=usr/$libdir/libTolvenaro4200P11_QUVA.so
if [ -f "$stage/$module" ] && [ -f "$stage/usr/bin/Brisko_KeyDesk" ]; then
  pass "the manager application and the module are staged under /usr (/$module)"
else
  fail "the manager application and the module are staged under /usr (/$module)"
  (cd "$stage" && find . -name 'libTolvenaro*' -o -name Brisko_KeyDesk) | sed 's/^/    /'
fi

# The staged manager application binds the module beside it (the loader
# names what it loads): with no display it says so once the module is
# bound, and ends. A bus of its own, which no token is on.
mkdir -m 700 "$work/bus" "$work/home" "$work/run" "$work/loader"
out=$(unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
  LD_DEBUG=files LD_DEBUG_OUTPUT="$work/loader/files" VO_SIMBUS_DIR="$work/bus" \
    HOME="$work/home" XDG_RUNTIME_DIR="$work/run" timeout 120 "$stage/usr/bin/Brisko_KeyDesk" 2>&1)
loaded=$(sed -n 's/^ *[0-9]*:[[:space:]]*file=\([^ ]*libTolvenaro4200P11_QUVA\.so\) .*dynamically loaded by.*/\1/p' \
  "$work/loader"/files.* | xargs -r realpath)
if [ "$loaded" = "$stage/$module" ]; then
  pass "the staged manager application loads the staged module"
else
  fail "the staged manager application loads the staged module, not ${loaded:-none}"
fi
has "and binds it" "No display" "$out"

# Its pkg-config file names /usr, the prefix it was installed under: the
# stage is its sysroot.
pkgconfig_names_prefix "the staged pkg-config file" "$stage/usr/share/pkgconfig/vostrelle-usb-key.pc" /usr
vendor_header_compiles /usr "$work/client" "$stage"

# A path the user gives stays through a change of prefix, in a build
# directory configured before; -U gives the derived one back.
own=$work/elsewhere/libTolvenaro4200P11_QUVA.so
derived=$(cached VO_KEYDESK_MODULE_PATH "$direct")
# defined VALUE: how many compile groups of the direct tree's targets
# define the module path as VALUE, as CMake's file API reports them after
# each configure: the same with every generator. (Asked for only from here
# on, after the comparison above.)
mkdir -p "$direct/.cmake/api/v1/query"
: >"$direct/.cmake/api/v1/query/codemodel-v2"
defined() {
  python3 - "$direct/.cmake/api/v1/reply" "VO_KEYDESK_MODULE_PATH=\"$1\"" <<'PY'
import glob, json, os, sys
reply, wanted = sys.argv[1], sys.argv[2]
def load(name):
    with open(os.path.join(reply, name)) as f:
        return json.load(f)
index = load(sorted(glob.glob(os.path.join(reply, "index-*.json")))[-1])
codemodel = load(index["reply"]["codemodel-v2"]["jsonFile"])
print(sum(define["define"] == wanted
          for configuration in codemodel["configurations"]
          for target in configuration["targets"]
          for group in load(target["jsonFile"]).get("compileGroups", [])
          for define in group.get("defines", [])))
PY
}
configure "$direct" -DCMAKE_INSTALL_PREFIX=/opt/vostrelle -DVO_KEYDESK_MODULE_PATH="$own"
configure "$direct" -DCMAKE_INSTALL_PREFIX=/usr
value=$(cached VO_KEYDESK_MODULE_PATH "$direct")
if [ "$value" = "$own" ] && [ "$(defined "$own")" -gt 0 ] && [ "$(defined "$derived")" -eq 0 ]; then
  pass "a module path the user set stays when the prefix changes"
else
  fail "a module path the user set stays when the prefix changes: $value"
fi
configure "$direct" -UVO_KEYDESK_MODULE_PATH
value=$(cached VO_KEYDESK_MODULE_PATH "$direct")
if [ "$value" = "$derived" ] && [ "$(defined "$derived")" -gt 0 ] && [ "$(defined "$own")" -eq 0 ]; then
  pass "-UVO_KEYDESK_MODULE_PATH derives it from the prefix again: $value"
else
  fail "-UVO_KEYDESK_MODULE_PATH derives it from the prefix again: $value, not $derived"
fi

# The setting's rules on their own, in a project of nothing else: a value
# given at the first configure stays; so does one given later; an empty
# value or -U derives it again.
mkdir -p "$work/rules"
cat >"$work/rules/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(rules NONE)
include("$source_dir/cmake/VoInstallLayout.cmake")
vo_prefix_setting(VO_CHECK_PATH FILEPATH "\${CMAKE_INSTALL_PREFIX}/lib/check.so" "a check's path")
message(STATUS "VO_CHECK_PATH=\${VO_CHECK_PATH}")
EOF
rules=(
  "-DCMAKE_INSTALL_PREFIX=/a -DVO_CHECK_PATH=/own/first.so|/own/first.so"
  "-DCMAKE_INSTALL_PREFIX=/b|/own/first.so"
  "-UVO_CHECK_PATH|/b/lib/check.so"
  "-DCMAKE_INSTALL_PREFIX=/c|/c/lib/check.so"
  "-DVO_CHECK_PATH=/own/later.so|/own/later.so"
  "-DCMAKE_INSTALL_PREFIX=/d|/own/later.so"
  "-DVO_CHECK_PATH=|/d/lib/check.so"
  "-DCMAKE_INSTALL_PREFIX=/e|/e/lib/check.so"
)
for rule in "${rules[@]}"; do
  args=${rule%|*}
  want=${rule#*|}
  # shellcheck disable=SC2086 # the arguments are words
  got=$(cmake -S "$work/rules" -B "$work/rules/build" $args 2>&1 | sed -n 's/^-- VO_CHECK_PATH=//p')
  if [ "$got" = "$want" ]; then
    pass "configured with $args, the setting is $want"
  else
    fail "configured with $args, the setting is $want, not ${got:-nothing}"
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
