#!/bin/bash
# conformance_test.sh same|changed PYTHON TOOL STAND_IN_BIN
#   same:    the stand-in against itself: no difference.
#   changed: one stand-in with "list hostinfo" missing its "Processor count:" line through its
#            fault file: exactly that difference, and nothing else.
set -u
case=$1 python=$2 tool=$3 bin=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/vbox-conformance-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

faults=/dev/null
if [ "$case" = changed ]; then
    faults=$work/faults
    echo 'list.hostinfo drop-line "Processor count:"' > "$faults"
fi
# Both sides at once: each has its own VirtualBox home and machine.
"$python" "$tool" standin --quiet --bin "$bin" --work "$work/left" --label left \
    --out "$work/left.json" > "$work/left.log" 2>&1 &
left=$!
"$python" "$tool" standin --quiet --bin "$bin" --work "$work/right" --label right \
    --faults "$faults" --out "$work/right.json" > "$work/right.log" 2>&1 &
right=$!
wait $left || { cat "$work/left.log"; fail "recording the left side"; }
wait $right || { cat "$work/right.log"; fail "recording the right side"; }

"$python" "$tool" compare "$work/left.json" "$work/right.json" > "$work/table" 2>&1
status=$?
cat "$work/table"
if [ "$case" = same ]; then
    [ $status -eq 0 ] || fail "compare found differences"
    [ "$(cat "$work/table")" = "no differences between left and right" ] || fail "no table expected"
    # Every shape was issued in every state that could be made.
    made=$("$python" -c 'import json,sys; r=json.load(open(sys.argv[1]))["records"]; print(sum("output" in x for x in r))' "$work/left.json")
    [ "$made" -gt 90 ] || fail "only $made calls recorded"
    exit 0
fi
[ $status -eq 1 ] || fail "compare should report the changed behaviour (exit $status)"
rows=$(sed -n '3,$p' "$work/table" | grep -v 'difference(s)$')
[ "$(printf '%s\n' "$rows" | wc -l)" -eq 1 ] || fail "exactly one difference expected"
printf '%s\n' "$rows" | grep -Eq '^host +host-info +text +line [0-9]+: Processor count: <n> +line [0-9]+: ' ||
    fail "the difference is not the missing Processor count line of list hostinfo"
tail -1 "$work/table" | grep -qx '1 difference(s)' || fail "the count line"
