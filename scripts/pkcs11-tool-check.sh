#!/usr/bin/env bash
# Drives a PKCS#11 module with OpenSC's pkcs11-tool against a simulated
# token that this script starts on a bus directory of its own: module
# information, slots, token, mechanisms, login with the right and a wrong
# PIN, and a data object and a certificate written, found again by a new
# process, read back and deleted. Stops the token and removes what it made.
#
#   pkcs11-tool-check.sh MODULE BUILD_DIR [--concurrent]
#
# --concurrent: two pkcs11-tool processes write to the same token at once.
# VO_SIMBUS_DIR names the bus directory to use (one is made and removed
# when it is not set); VO_CHECK_LOCATION the token's USB location id
# (eight hexadecimal digits).
set -uo pipefail

module=${1:?module path}
build=${2:?build directory}
mode=${3:-}
user_pin=12345678
wrong_pin=87654321
location=${VO_CHECK_LOCATION:-14100000}

work=$(mktemp -d "${TMPDIR:-/tmp}/vo-p11check-XXXXXX")
own_bus=0
if [ -z "${VO_SIMBUS_DIR:-}" ]; then
  export VO_SIMBUS_DIR="$work/bus"
  own_bus=1
fi
mkdir -p "$VO_SIMBUS_DIR"
token_pid=

cleanup() {
  if [ -n "$token_pid" ]; then
    kill -TERM "$token_pid" 2>/dev/null
    wait "$token_pid" 2>/dev/null
  fi
  rm -rf "$work"
  if [ "$own_bus" = 1 ]; then rm -rf "$VO_SIMBUS_DIR"; fi
}
trap cleanup EXIT

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok - $1"; }
fail() { failed=$((failed + 1)); echo "FAIL - $1"; }

# VO_CHECK_PRELOAD: a sanitizer runtime that pkcs11-tool must load first
# when the module was built with it.
tool() {
  if [ -n "${VO_CHECK_PRELOAD:-}" ]; then
    LD_PRELOAD="$VO_CHECK_PRELOAD" ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
      pkcs11-tool --module "$module" "$@" 2>&1
  else
    pkcs11-tool --module "$module" "$@" 2>&1
  fi
}

# has DESCRIPTION TEXT OUTPUT: the output of an earlier call shows TEXT.
has() {
  if grep -qF -- "$2" <<<"$3"; then
    pass "$1"
  else
    fail "$1"
    echo "$3" | sed 's/^/    /'
  fi
}

# expect DESCRIPTION TEXT ARGS...: pkcs11-tool succeeds and prints TEXT.
expect() {
  local what=$1 text=$2
  shift 2
  local out
  if out=$(tool "$@") && grep -qF -- "$text" <<<"$out"; then
    pass "$what"
  else
    fail "$what"
    echo "$out" | sed 's/^/    /'
  fi
}

# refuse DESCRIPTION TEXT ARGS...: pkcs11-tool fails and prints TEXT.
refuse() {
  local what=$1 text=$2
  shift 2
  local out
  if ! out=$(tool "$@") && grep -qF -- "$text" <<<"$out"; then
    pass "$what"
  else
    fail "$what"
    echo "$out" | sed 's/^/    /'
  fi
}

# absent DESCRIPTION TEXT ARGS...: pkcs11-tool succeeds and does not print TEXT.
absent() {
  local what=$1 text=$2
  shift 2
  local out
  if out=$(tool "$@") && ! grep -qF -- "$text" <<<"$out"; then
    pass "$what"
  else
    fail "$what"
    echo "$out" | sed 's/^/    /'
  fi
}

# reads_back DESCRIPTION FILE ARGS...: the object the arguments name reads
# back as the bytes of FILE.
reads_back() {
  local what=$1 original=$2
  shift 2
  if tool --read-object "$@" -o "$work/read.back" >/dev/null &&
    cmp -s "$work/read.back" "$original"; then
    pass "$what"
  else
    fail "$what"
  fi
}

# The token: formatted by the module, user PIN 12345678.
"$build/module/p11/test/vo_token_state" "$work/token.state" || exit 1
"$build/simtoken/vo_simtoken" --bus "$VO_SIMBUS_DIR" --location "$location" \
  --state "$work/token.state" --no-control >"$work/token.log" 2>&1 &
token_pid=$!
for _ in $(seq 1 200); do
  grep -q "^ready" "$work/token.log" 2>/dev/null && break
  sleep 0.05
done
if ! grep -q "^ready" "$work/token.log"; then
  echo "FAIL - the simulated token did not start"
  cat "$work/token.log"
  exit 1
fi

# A certificate made by OpenSSL, and a small data file.
openssl req -x509 -newkey rsa:1024 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -subj "/CN=Vostrelle check" -days 30 >/dev/null 2>&1 &&
  openssl x509 -in "$work/cert.pem" -outform DER -out "$work/cert.der" || exit 1
printf 'written by pkcs11-tool\n' >"$work/note.txt"
printf 'written at the same time\n' >"$work/other.txt"

login=(--login --pin "$user_pin")

if [ "$mode" = "--concurrent" ]; then
  tool "${login[@]}" --write-object "$work/note.txt" --type data --label first >"$work/a.log" &
  first=$!
  tool "${login[@]}" --write-object "$work/other.txt" --type data --label second >"$work/b.log" &
  second=$!
  for job in "$first:a" "$second:b"; do
    if wait "${job%%:*}"; then
      pass "write by process ${job##*:} while the other writes"
    else
      fail "write by process ${job##*:} while the other writes"
      cat "$work/${job##*:}.log"
    fi
  done
  objects=$(tool --list-objects)
  has "a new process finds the first object" "label:          'first'" "$objects"
  has "a new process finds the second object" "label:          'second'" "$objects"
  reads_back "first object reads back" "$work/note.txt" --type data --label first
  reads_back "second object reads back" "$work/other.txt" --type data --label second
  tool "${login[@]}" --delete-object --type data --label first >/dev/null &
  first=$!
  tool "${login[@]}" --delete-object --type data --label second >/dev/null &
  second=$!
  wait "$first" && wait "$second" && pass "two processes delete at once" ||
    fail "two processes delete at once"
  absent "both objects are gone" "label:" --list-objects
else
  # One call each; every line it must show is looked for in its output.
  info=$(tool --show-info)
  has "module information: version" "Cryptoki version 2.20" "$info"
  has "module information: manufacturer" "Varnolt Technologies Co., Ltd." "$info"
  has "module information: library" "Vostrelle PKCS#11 Library. (ver 1.20)" "$info"
  slots=$(tool --list-slots)
  has "slot list" "VO SLOT 1" "$slots"
  has "token label" "token label        : Vostrelle USB Key" "$slots"
  has "token manufacturer" "token manufacturer : Varnolt Technologies Co., Ltd." "$slots"
  has "token model" "token model        : Nemra2001" "$slots"
  has "token PIN range" "pin min/max        : 8/20" "$slots"
  mechanisms=$(tool --list-mechanisms)
  has "mechanisms: RSA signing" "SHA256-RSA-PKCS" "$mechanisms"
  has "mechanisms: digests" "SHA-1, digest" "$mechanisms"
  expect "login with the right PIN" "Using slot" "${login[@]}" --list-objects
  refuse "login with a wrong PIN" "CKR_PIN_INCORRECT" --login --pin "$wrong_pin" --list-objects
  expect "a wrong PIN lowers the retry count" "user PIN count low" --list-token-slots
  expect "the right PIN again" "Using slot" "${login[@]}" --list-objects
  absent "the right PIN restores the retry count" "user PIN count low" --list-token-slots
  expect "write a data object" "label:          'note'" "${login[@]}" \
    --write-object "$work/note.txt" --type data --label note
  expect "write a certificate" "label:      check-cert" "${login[@]}" \
    --write-object "$work/cert.der" --type cert --label check-cert --id 4242
  objects=$(tool --list-objects)
  has "a new process finds the data object" "label:          'note'" "$objects"
  has "a new process finds the certificate" "subject:    DN: CN=Vostrelle check" "$objects"
  reads_back "the data object reads back" "$work/note.txt" --type data --label note
  reads_back "the certificate reads back" "$work/cert.der" --type cert --id 4242
  expect "delete the data object" "Using slot" "${login[@]}" --delete-object --type data --label note
  expect "delete the certificate" "Using slot" "${login[@]}" --delete-object --type cert --id 4242
  absent "both objects are gone" "label:" --list-objects
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
