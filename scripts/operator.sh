#!/bin/bash
# operator.sh -- a scripted factory operator for the simulated handset.
#
#   scripts/operator.sh hwcheck ROOT [--carry-on] [--shots DIR] [--timeout S] [--bin DIR]
#   scripts/operator.sh benchtest ROOT [--fail N]... [--timeout S] [--bin DIR]
#
# hwcheck: from the top menu, runs "- 自动测试" of the PCBA branch and then of
# the whole-phone branch, pressing "成功" (MENU, 139) wherever the operator
# must judge, the six keys of the key item, the four edges of the touch item
# (handsim strokes), the power key that moves the loopback on, inserting the
# headset (handsim set headset.state 1) when the headset or FM item asks, and opens each branch's report so that
# "/productinfo/mmitest.txt" is rewritten. Where an item shows that it failed
# and waits for the operator's verdict (the memory card item waits for a key
# only after a failure; the FM item logs a signal below -105 dBm or a failed
# receiver request) it presses "失败" (HOME, 172) instead. It prints every
# result it saw fail ("failed: INDEX LABEL") and the first byte of the file
# ("mmitest: 1" when all 44 results pass); exit 0 for 1, else 1.
#
# The automatic test stops at the first failure. With --carry-on the operator
# then opens that branch's report and chooses "测未测项" (MENU), which runs
# every item still untested, and opens the report again; so on a fresh
# handset every item of both branches ends with a result. --shots DIR saves
# the last report page of each branch as DIR/report-B-1.png and, after one
# volume-down scroll, DIR/report-B-2.png (B: 0 PCBA, 1 whole phone).
#
# benchtest: from the start page, runs the full phone test and answers every
# item as an operator would: any key on each colour of the screen test, the
# seven keys of the key test, the pass key (camera, 212) wherever a verdict is
# asked for -- or the fail key (power, 116) for the item numbers given with
# --fail; for the headset item it plugs the headset in (handsim set
# headset.state 1, left in for the FM item after it) and presses the headset
# key. It stops once the verdict is on the screen and prints
# "MMI full Phone test PASS" or "... FAIL"; exit 0 for PASS, 1 for FAIL or a
# time-out, 2 for bad usage.
#
# It follows the program's log (handsim log), reacting to the lines the
# program writes once it waits for a key, so no key is pressed too early;
# it gives up after --timeout seconds (300) without a new line.
set -u

usage() {
    echo "usage: operator.sh hwcheck ROOT [--carry-on] [--shots DIR] [--timeout S] [--bin DIR]" >&2
    echo "       operator.sh benchtest ROOT [--fail N]... [--timeout S] [--bin DIR]" >&2
    exit 2
}
[ $# -ge 2 ] || usage
PROGRAM=$1
ROOT=$2
shift 2
BIN=$(cd "$(dirname "$0")/.." && pwd)/build/bin
TIMEOUT=300
declare -A FAIL=()
CARRY_ON=0
SHOTS=
while [ $# -gt 0 ]; do
    case $1 in
    --fail) [ $# -ge 2 ] && [[ $2 =~ ^[0-9]+$ ]] || usage; FAIL[$2]=1; shift 2 ;;
    --carry-on) CARRY_ON=1; shift ;;
    --shots) [ $# -ge 2 ] && [ -n "$2" ] || usage; SHOTS=$2; shift 2 ;;
    --timeout) [ $# -ge 2 ] && [[ $2 =~ ^[0-9]+$ ]] || usage; TIMEOUT=$2; shift 2 ;;
    --bin) [ $# -ge 2 ] || usage; BIN=$2; shift 2 ;;
    *) usage ;;
    esac
done
[ "$PROGRAM" = hwcheck ] || { [ $CARRY_ON = 0 ] && [ -z "$SHOTS" ]; } || usage
HANDSIM=$BIN/handsim
[ -x "$HANDSIM" ] || { echo "operator.sh: no $HANDSIM" >&2; exit 2; }
[ -d "$ROOT" ] || { echo "operator.sh: no handset root $ROOT" >&2; exit 2; }
if [ -n "$SHOTS" ]; then
    mkdir -p "$SHOTS" && SHOTS=$(cd "$SHOTS" && pwd) || { echo "operator.sh: cannot use $SHOTS for shots" >&2; exit 2; }
fi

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
        ((${#lines[@]} > seen)) && start=$SECONDS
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
count_of() { "$HANDSIM" log --root "$ROOT" "$1" | grep -c -F -- "$2"; }

# press_confirmed TAG TEXT CODE: presses CODE until the program logs TEXT
# once more (a key pressed before the program flushed its queue is lost).
press_confirmed() {
    local tag=$1 text=$2 code=$3 n
    n=$(count_of "$tag" "$text")
    for ((try = 0; try < 10; try++)); do
        key "$code"
        "$HANDSIM" wait --root "$ROOT" "$text" --count $((n + 1)) --timeout 1 >/dev/null && return 0
    done
    echo "operator.sh: key $code was never taken" >&2
    exit 1
}

# The menu line of hwcheck's toolkit: "[ui_run_menu]: TITLE waits on SEL".
menu_selection() { local s=${1##*waits on }; echo "${s%%[!0-9]*}"; }
# Moves a menu of n entries from selection sel to entry want and selects it.
choose() {
    local sel=$1 want=$2 n=$3
    for ((k = 0; k < (want - sel + n) % n; k++)); do key 114; done
    key 116
}

case $PROGRAM in
hwcheck)
    "$HANDSIM" wait --root "$ROOT" "[ui_run_menu]:" --timeout "$TIMEOUT" >/dev/null ||
        { echo "operator.sh: hwcheck's menu did not come up" >&2; exit 1; }
    # Labels of the 22 items of a branch, in the order auto_test runs them.
    LABELS=("- 软件版本信息" "- 按键" "- 屏幕" "- 震动" "- 背光" "- 触摸屏" "- 手机回路" "- 存储卡"
            "- 加速度传感器" "- 光距离传感器" "- 前置摄像头" "- 后置摄像头" "- 充电" "- RTC时钟" "- 耳机"
            "- 收音机" "- 蓝牙" "- WIFI无线网络" "- GPS定位" "- SIM卡" "- 听筒" "- HALL")
    BRANCH=0        # 0 PCBA, 1 whole phone, 2 both done
    # What the branch menu does next, per branch: 0 automatic test, 1 the
    # report to rerun the untested items, 2 the last report, 3 back out.
    STEP=(0 0)
    RERUN=0         # the report now waiting reruns the untested items
    FINAL=0         # the report now waiting is the branch's last one
    PAGE=0          # report pages saved of the last report
    MODE=auto       # which run records the item now running: auto or rerun
    ITEM=0          # index in the branch of the item running now
    RESULTS=()      # result index -> the last result logged for it
    FM_ASKED=0      # the FM item waits for the verdict
    FM_HEARD=       # what it heard: an RSSI in dBm, or "fault"
    FM_JUDGED=0
    new_item() { ITEM=$1; FM_ASKED=0; FM_HEARD=; FM_JUDGED=0; }
    # The log text that says the running item's result was recorded.
    item_done() {
        if [ $MODE = auto ]; then echo "[auto_test] ${LABELS[ITEM]} result"; else echo "[retest_na_items] result="; fi
    }
    # The FM item: once it asks for a verdict and has reported what it heard,
    # "失败" for a fault or a signal below -105 dBm, else "成功".
    fm_judge() {
        [ $FM_ASKED = 1 ] && [ -n "$FM_HEARD" ] && [ $FM_JUDGED = 0 ] || return 0
        FM_JUDGED=1
        if [ "$FM_HEARD" = fault ] || ((FM_HEARD < -105)); then
            say "- 收音机: heard ${FM_HEARD}, 失败"
            press_confirmed FACTORY "$(item_done)" 172
        else
            say "- 收音机: heard ${FM_HEARD} dBm, 成功"
            press_confirmed FACTORY "$(item_done)" 139
        fi
    }
    # Saves the report page on screen as report-BRANCH-PAGE.png.
    save_page() {
        PAGE=$((PAGE + 1))
        local file=$SHOTS/report-$BRANCH-$PAGE.png
        "$HANDSIM" shot --root "$ROOT" "$file" >/dev/null || { echo "operator.sh: shot $file failed" >&2; exit 1; }
        say "report page saved: $file"
    }
    handle() {
        local line=$1
        case $line in
        *"[ui_run_menu]:  维拓工厂测试模式  waits on"*)
            if [ $BRANCH -ge 2 ]; then DONE=1; return; fi
            choose "$(menu_selection "$line")" $BRANCH 5
            ;;
        *"[ui_run_menu]: - PCBA测试 waits on"* | *"[ui_run_menu]: - 整机测试 waits on"*)
            local sel
            sel=$(menu_selection "$line")
            case ${STEP[BRANCH]} in
            0)
                STEP[BRANCH]=2
                MODE=auto
                new_item 0
                say "branch $BRANCH: automatic test"
                choose "$sel" 0 3
                ;;
            1)
                STEP[BRANCH]=2
                RERUN=1
                say "branch $BRANCH: report, to rerun the untested items"
                choose "$sel" 2 3
                ;;
            2)
                STEP[BRANCH]=3
                FINAL=1
                PAGE=0
                say "branch $BRANCH: report"
                choose "$sel" 2 3
                ;;
            *)
                BRANCH=$((BRANCH + 1))
                key 158
                ;;
            esac
            ;;
        *"[test_key_start]: start"*)
            say "key test: the six keys"
            for k in 114 115 116 139 158 172; do press_confirmed FACTORY "[test_key_start]:key = $k" $k; done
            ;;
        *"[tp_thread]tp width="*)
            say "touch test: along the four edges"
            "$HANDSIM" strokes --root "$ROOT" edges >/dev/null || { echo "operator.sh: strokes failed" >&2; exit 1; }
            ;;
        *"[auto_test] "*" result = "*)
            local result=${line##*result = }
            result=${result%%[!0-9]*}
            say "${line##*\[auto_test\] }"
            RESULTS[BRANCH * 22 + ITEM]=$result
            # The automatic test stops at a failure: carry on from the report.
            if [ "$result" = 1 ] && [ $CARRY_ON = 1 ]; then STEP[BRANCH]=1; fi
            new_item $((ITEM + 1))
            ;;
        *"[retest_na_items] idx "*)
            local index=${line##*idx }
            new_item $((${index%%[!0-9]*} - BRANCH * 22))
            ;;
        *"[retest_na_items] result="*)
            local result=${line##*result=}
            result=${result%%[!0-9]*}
            say "rerun: ${LABELS[ITEM]} result = $result"
            RESULTS[BRANCH * 22 + ITEM]=$result
            ;;
        *"[at_cmd_audio_loop]:en:1,mode:0,"*)
            # The phone loopback: the power key moves on to the loudspeaker.
            if [ "${LABELS[ITEM]:-}" = "- 手机回路" ]; then
                say "loopback: on to the loudspeaker"
                press_confirmed FACTORY "[at_cmd_audio_loop]:en:1,mode:1," 116
            fi
            ;;
        *"inpw="*)
            if [ "${LABELS[ITEM]:-}" = "- 收音机" ]; then
                local rssi=${line##*inpw=}
                FM_HEARD=${rssi%%[!0-9-]*}
                fm_judge
            fi
            ;;
        *"FM open faile!"* | *"FM enable faile!"* | *"FM set "*" faile!"* | *"FM get rssi faile!"*)
            if [ "${LABELS[ITEM]:-}" = "- 收音机" ]; then
                FM_HEARD=fault
                fm_judge
            fi
            ;;
        *"[ui_wait_softkey]: "*)
            local label=${LABELS[ITEM]:-}
            if [ "$label" = "- 耳机" ]; then
                # Plug the headset in; "成功" is offered once the item saw it.
                say "$label: headset inserted"
                "$HANDSIM" set --root "$ROOT" headset.state 1 >/dev/null
                press_confirmed FACTORY "$(item_done)" 139
            elif [ "$label" = "- 收音机" ]; then
                # The receiver needs the headset as its antenna.
                say "$label: headset inserted"
                "$HANDSIM" set --root "$ROOT" headset.state 1 >/dev/null
                FM_ASKED=1
                fm_judge
            elif [ "$label" = "- 存储卡" ] && [[ $line == *"[ui_wait_softkey]: |失败|"* ]]; then
                # A card that passes ends the item by itself; this wait
                # follows a failure shown on the screen.
                say "$label: failed, 失败"
                press_confirmed FACTORY "$(item_done)" 172
            elif [[ $line == *"[ui_wait_softkey]: 成功|"* ]]; then
                key 139
            fi
            ;;
        *"[ui_wait_report_key]:"*)
            if [ $RERUN = 1 ]; then
                RERUN=0
                MODE=rerun
                say "report: 测未测项"
                key 139
            elif [ $FINAL = 1 ] && [ -n "$SHOTS" ] && [ $PAGE -lt 2 ]; then
                save_page
                # Volume down shows the page one line further on.
                if [ $PAGE = 1 ]; then key 114; else FINAL=0; key 158; fi
            else
                FINAL=0
                key 158
            fi
            ;;
        esac
    }
    # From the menu now waiting (the last menu line so far).
    last_menu=$("$HANDSIM" log --root "$ROOT" FACTORY | grep -n -F "[ui_run_menu]:" | tail -1 | cut -d: -f1)
    follow FACTORY "$((last_menu - 1))"
    for ((r = 0; r < 44; r++)); do
        [ "${RESULTS[r]:-}" = 1 ] && echo "failed: $r ${LABELS[r % 22]}"
    done
    flag=$(head -c 1 "$ROOT/productinfo/mmitest.txt" 2>/dev/null)
    echo "mmitest: ${flag:-missing}"
    [ "$flag" = 1 ]
    exit $?
    ;;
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
            if [ "$item" = 13 ] && [ -z "${FAIL[$item]:-}" ]; then
                # Headset: plug it in (it stays in for the FM item next), press
                # its key until the item saw it, and wait for the loop.
                say "headset: inserted, key pressed"
                "$HANDSIM" set --root "$ROOT" headset.state 1 >/dev/null
                local n
                n=$(count_of BENCHTEST "eng_headsetkey_pressed: pressed")
                for ((try = 0; try < 10; try++)); do
                    "$HANDSIM" headset-key --root "$ROOT" 226 >/dev/null
                    "$HANDSIM" wait --root "$ROOT" "eng_headsetkey_pressed: pressed" --count $((n + 1)) --timeout 1 >/dev/null && break
                done
                "$HANDSIM" wait --root "$ROOT" "eng_headsettest_loopback: start loopback" --timeout 10 >/dev/null
            fi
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
