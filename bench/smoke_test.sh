#!/bin/sh
# The benchmark runs to the end against our module and SoftHSMv2 with a few
# samples each, and every row of its table has our value (and SoftHSMv2's,
# or why it has none). Skipped (77) where SoftHSMv2 is not installed.
#
#   smoke_test.sh VO_BENCH
bench=${1:?path of vo_bench}
peer=/usr/lib/softhsm/libsofthsm2.so
if [ ! -f "$peer" ]; then
  echo "SoftHSMv2 ($peer) is not installed: skipped"
  exit 77
fi
out=$("$bench" --quick --iterations 3 --window 100 --rounds 2 --peer "$peer") || {
  echo "$out"
  echo "FAIL: vo_bench did not run to the end"
  exit 1
}
echo "$out"
# Rows of the table: "| title | ours | peer | ratio |" after the header.
echo "$out" | awk -F' [|] ' '
  /^[|] operation/ { table = 1; next }
  table && /^[|]---/ { next }
  table && /^[|] / {
    rows++
    value = "^[0-9.]+ ?(ns|µs|ms|s|/s|k/s|M/s)?$"
    if ($2 !~ value) { print "FAIL: no value of ours in: " $0; bad = 1 }
    if ($3 !~ value && $3 !~ /^n\/a: /) { print "FAIL: no value of the peer in: " $0; bad = 1 }
  }
  END {
    if (rows != 40) { print "FAIL: " rows " rows instead of 40"; bad = 1 }
    exit bad
  }'
