#!/bin/bash
# operator.sh -- a scripted factory operator for the simulated handset.
#
#   scripts/operator.sh benchtest ROOT [--fail N]... [--timeout S] [--bin DIR]
#
# benchtest: from the start page, runs the full phone test and answers every
# item as an operator would: any key on each colour of the screen test, the
# seven keys of the key test, the pass key (camera, 212) wherever a verdict is
# asked for -- or the fail key (power, 116) for the item numbers given with
# --fail. It stops once the verdict is on the screen and prints
# "MMI full Phone test PASS" or "... FAIL"; exit 0 for PASS, 1 for FAIL or a
# time-out, 2 for bad usage.
#
# It follows the program's log (handsim log), reacting to the lines the
# program writes once it waits for a key, so no key is pressed too early.
set -u

usage() {
    echo "usage: operator.sh benchtest ROOT [--fail N]... [--timeout S] [--bin DIR]" >&2
    exit 2
}
[ $# -ge 2 ] || usage
PROGRAM=$1
ROOT=$2
shift 2
BIN=$(cd "$(dirname "$0")/.." && pwd)/build/bin
TIMEOUT=300
declare -A FAIL=()
while [ $# -gt 0 ]; do
    case $1 in
    --fail) [ $# -ge 2 ] && [[ $2 =~ ^[0-9]+$ ]] || usage; FAIL[$2]=1; shift 2 ;;
    --timeout) [ $# -ge 2 ] && [[ $2 =~ ^[0-9]+$ ]] || usage; TIMEOUT=$2; shift 2 ;;
    --bin) [ $# -ge 2 ] || usage; BIN=$2; shift 2 ;;
    *) usage ;;
    esac
done
HANDSIM=$BIN/handsim
[ -x "$HANDSIM" ] || { echo "operator.sh: no $HANDSIM" >&2; exit 2; }
[ -d "$ROOT" ] || { echo "operator.sh: no handset root $ROOT" >&2; exit 2; }

key() { "$HANDSIM" key --root "$ROOT" "$1" >/dev/null || { echo "operator.sh: key $1 failed" >&2; exit 1; }; }
say() { echo "operator: $*"; }

# Calls handle LINE for every new log line of TAG until handle sets DONE=1,
# or fails after TIMEOUT seconds.
DONE=0
follow() {
    local tag=$1 seen=$2 start=$SECONDS
    while [ $DONE = 0 ]; do
        mapfile -t lines < <("$HANDSIM" log --root "$ROOT" "$tag")
        for ((i = seen; i < ${#lines[@]} && DONE == 0; i++)); do handle "${lines[i]}"; done
        seen=${#lines[@]}
        [ $DONE = 1 ] && break
        if ((SECONDS - start > TIMEOUT)); then
            echo "operator.sh: nothing to do for $TIMEOUT s; the last lines:" >&2
            printf '%s\n' "${lines[@]: -5}" >&2
            exit 1
        fi
        sleep 0.2
    done
}

log_lines() { "$HANDSIM" log --root "$ROOT" "$1" | wc -l; }

case $PROGRAM in
benchtest)
    "$HANDSIM" wait --root "$ROOT" "go to chosen_item" --timeout "$TIMEOUT" >/dev/null ||
        { echo "operator.sh: benchtest's start page did not come up" >&2; exit 1; }
    VERDICT=
    handle() {
        local line=$1
        case $line in
        *"eng_handle_softkey: waiting for item ["*)
            local item=${line##*"waiting for item ["}
            item=${item%%[!0-9]*}
            if [ "$item" -ge 20 ]; then
                DONE=1
            elif [ -n "${FAIL[$item]:-}" ]; then
                say "item $item: fail (116)"
                key 116
            else
                say "item $item: pass (212)"
                key 212
            fi
            ;;
        *"eng_wait_any_key"*) key 114 ;;
        *"eng_key_start: start"*)
            say "key test: the seven keys"
            for k in 114 115 116 139 158 172 212; do key $k; done
            ;;
        *"eng_full_test: full result = "*) VERDICT=${line##*full result = } ;;
        esac
    }
    seen=$(log_lines BENCHTEST)
    say "full phone test"
    key 116   # the start page opens on "整机测试"
    follow BENCHTEST "$seen"
    if [ "${VERDICT%%[!0-9]*}" = 1 ]; then
        echo "MMI full Phone test PASS"
        exit 0
    fi
    echo "MMI full Phone test FAIL"
    exit 1
    ;;
*) usage ;;
esac
