# Shared by the check scripts: counted checks, clients that load a module
# built with the sanitizers, and a simulated token on a bus directory.
# Sourced; the caller keeps its own work directory and cleans up.

passed=0
failed=0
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
