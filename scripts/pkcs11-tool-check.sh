#!/usr/bin/env bash
# Drives a PKCS#11 module with OpenSC's pkcs11-tool against a simulated
# token that this script starts on a bus directory of its own: module
# information, slots, token, a forked child's own start of the module,
# mechanisms, login with the right and a wrong PIN, and a data object and a
# certificate written, found again by a new process, read back and deleted. Then keys: an RSA-2048 key pair generated
# on the token signs what OpenSSL verifies and deciphers what OpenSSL
# enciphered, pkcs11-tool's own test runs, a secret key generated on the
# host ciphers as OpenSSL does, and PyKCS11 uses every mechanism the module
# performs on the host, finds the keys' usage attributes and sensitivity
# kept, and wraps a key under the token's key pair. Stops the token and
# removes what it made.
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
mkdir -p -m 700 "$VO_SIMBUS_DIR"
token_pid=
. "$(dirname "$0")/check-common.sh"

cleanup() {
  stop_token
  rm -rf "$work"
  if [ "$own_bus" = 1 ]; then rm -rf "$VO_SIMBUS_DIR"; fi
}
trap cleanup EXIT

tool() { client pkcs11-tool --module "$module" "$@"; }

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

# The token: made formatted by the simulated token itself (user PIN
# 12345678, SO PIN 88888888), as clients use it at once.
start_token "$work/token.log" "$build/simtoken/vo_simtoken" --bus "$VO_SIMBUS_DIR" \
  --location "$location" --state "$work/token.state" --fresh initialised || exit 1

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
  # A child that pkcs11-tool forks after its own C_Initialize starts a
  # module of its own with C_Initialize.
  expect "C_Initialize in a forked child (pkcs11-tool --test-fork)" \
    "Calling C_Initialize in forked child process" --test-fork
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

  # An RSA-2048 key pair made by the token; OpenSSL checks what it does
  # with the public key read back through the module.
  key=(--id 01)
  expect "an RSA-2048 key pair generated on the token" "Public Key Object; RSA 2048 bits" \
    "${login[@]}" --keypairgen --key-type rsa:2048 "${key[@]}" --label check-key
  if tool --read-object --type pubkey "${key[@]}" -o "$work/public.der" >/dev/null &&
    openssl pkey -pubin -inform DER -in "$work/public.der" -out "$work/public.pem" 2>/dev/null; then
    pass "the public key reads back as a key OpenSSL takes"
  else
    fail "the public key reads back as a key OpenSSL takes"
  fi
  printf 'pay 42 to the account of the check\n' >"$work/message.txt"
  # CKM_RSA_PKCS signs what it is given; the token takes a DigestInfo.
  {
    printf '\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20'
    openssl dgst -sha256 -binary "$work/message.txt"
  } >"$work/digest-info.bin"
  # signs MECHANISM INPUT HASH: the signature verifies with OpenSSL as a
  # PKCS#1 v1.5 signature of the message with that hash.
  signs() {
    local signature="$work/signature.$1"
    if tool "${login[@]}" --sign -m "$1" "${key[@]}" -i "$2" -o "$signature" >/dev/null &&
      openssl dgst "-$3" -verify "$work/public.pem" -signature "$signature" \
        "$work/message.txt" >/dev/null 2>&1; then
      pass "$1 signature verifies with OpenSSL"
    else
      fail "$1 signature verifies with OpenSSL"
    fi
  }
  signs RSA-PKCS "$work/digest-info.bin" sha256
  signs SHA1-RSA-PKCS "$work/message.txt" sha1
  signs SHA256-RSA-PKCS "$work/message.txt" sha256
  printf 'pay 43 to the account of the check\n' >"$work/changed.txt"
  if ! openssl dgst -sha256 -verify "$work/public.pem" -signature "$work/signature.SHA256-RSA-PKCS" \
    "$work/changed.txt" >/dev/null 2>&1; then
    pass "the signature does not verify for another message"
  else
    fail "the signature does not verify for another message"
  fi
  printf 'the session key of the check\n' >"$work/secret.txt"
  if openssl pkeyutl -encrypt -pubin -inkey "$work/public.pem" -in "$work/secret.txt" \
    -out "$work/secret.enc" 2>/dev/null &&
    tool "${login[@]}" --decrypt -m RSA-PKCS "${key[@]}" -i "$work/secret.enc" \
      -o "$work/secret.dec" >/dev/null && cmp -s "$work/secret.dec" "$work/secret.txt"; then
    pass "the token deciphers what OpenSSL enciphered with the public key"
  else
    fail "the token deciphers what OpenSSL enciphered with the public key"
  fi

  # pkcs11-tool's own test. Two of its steps ask for what the module does
  # not offer and count its refusal as an error: random data of length 0
  # (every zero length is refused with CKR_ARGUMENTS_BAD) and a multi-part
  # signature with the first signing mechanism, RSA-PKCS, which signs in
  # one part only (CKR_MECHANISM_INVALID). Everything else must pass.
  out=$(tool "${login[@]}" --test)
  unexpected=$(grep -E "ERR|error|failed|FAIL" <<<"$out" |
    grep -vF -e "C_GenerateRandom(buf1,0) failed: CKR_ARGUMENTS_BAD" \
      -e "C_SignUpdate failed: CKR_MECHANISM_INVALID" -e "2 errors")
  if [ -z "$unexpected" ] && grep -q "^2 errors" <<<"$out" &&
    [ "$(grep -c ": OK" <<<"$out")" -eq 14 ]; then
    pass "pkcs11-tool --test: digests, signatures, verification and decryption"
  else
    fail "pkcs11-tool --test: digests, signatures, verification and decryption"
    echo "$out" | sed 's/^/    /'
  fi

  # A secret key generated on the host, used through the module and
  # compared with OpenSSL.
  secret=(--id 0a)
  iv=000102030405060708090a0b0c0d0e0f
  expect "an AES key generated on the host" "Secret Key Object; AES length 16" \
    "${login[@]}" --keygen --key-type AES:16 "${secret[@]}" --label check-aes --extractable
  head -c 64 /dev/urandom >"$work/plain.bin"
  if tool "${login[@]}" --read-object --type secrkey "${secret[@]}" -o "$work/aes.key" >/dev/null &&
    tool "${login[@]}" --encrypt -m AES-CBC --iv "$iv" "${secret[@]}" -i "$work/plain.bin" \
      -o "$work/module.enc" >/dev/null &&
    openssl enc -aes-128-cbc -nopad -K "$(od -An -tx1 -v "$work/aes.key" | tr -d ' \n')" \
      -iv "$iv" -in "$work/plain.bin" -out "$work/openssl.enc" &&
    cmp -s "$work/module.enc" "$work/openssl.enc"; then
    pass "the AES key enciphers as OpenSSL does"
  else
    fail "the AES key enciphers as OpenSSL does"
  fi
  if tool "${login[@]}" --decrypt -m AES-CBC --iv "$iv" "${secret[@]}" -i "$work/openssl.enc" \
    -o "$work/module.dec" >/dev/null && cmp -s "$work/module.dec" "$work/plain.bin"; then
    pass "the AES key deciphers what OpenSSL enciphered"
  else
    fail "the AES key deciphers what OpenSSL enciphered"
  fi

  # Every mechanism the module performs on the host, the keys' usage and
  # sensitivity rules, and wrapping with the token's key pair, from one
  # PyKCS11 process.
  out=$(client /usr/bin/python3 "$(dirname "$0")/pkcs11-mechanisms.py" "$module" "$user_pin" 01)
  status=$?
  while IFS= read -r line; do
    case $line in
      "ok - "*) pass "PyKCS11: ${line#ok - }" ;;
      "FAIL - "*) fail "PyKCS11: ${line#FAIL - }" ;;
      *) echo "    $line" ;;
    esac
  done <<<"$out"
  if [ "$status" -eq 0 ]; then
    pass "PyKCS11 ran to its end"
  else
    fail "PyKCS11 ran to its end"
  fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
