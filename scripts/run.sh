#!/bin/bash
# run.sh BUILD -- `make run`: a simulated handset with the programs on it.
#
# Starts `handsim serve` on a fresh root under BUILD/run/ with the viewer on
# http://127.0.0.1:8080/ (or a free port when 8080 is taken; the address
# printed carries the viewer's token, which it refuses every request
# without), waits until the
# handset is served, then starts the programs that have been built: tabulo
# (restarted whenever it exits, as init does), magd, and hwcheck -- or, until
# hwcheck exists, the framebuffer demo hwdemo. Programs run inside hwsandbox
# (own user, mount and PID namespaces) where the kernel allows it.
# Ctrl-C stops everything: the programs first, then the simulated handset.
# So do SIGTERM, SIGHUP and the end of whatever reads the script's output
# (`make run | tee run.log` and Ctrl-C: tee may end first); the script never
# dies writing to its own output. Each child runs in a session of its own, so the terminal's Ctrl-C (SIGINT to
# its foreground group) reaches this script alone and the order holds. A
# program that powers the handset off is started again on `handsim restart`
# (or the viewer's Restart button); one that reboots it, at once.
#
# Environment: HANDSET_HTTP_PORT (default 8080), HANDSET_SCREEN (WxHxD, e.g.
# 480x854x16), HANDSET_SCENARIO (a scenario file for handsim serve),
# HANDSET_PROGRAM (hwcheck, the default, or benchtest: the test program on
# the screen; both use the same results database on the handset).
set -u

# A write to an output nobody reads any more fails instead of killing the
# script (a handler, not an ignored signal: the programs get the default
# back when they start); say() tolerates the failure and makes it a stop.
trap 'output_closed=1' PIPE
output_closed=0
say() {
    printf '%s\n' "$*" 2>/dev/null || output_closed=1
}

BUILD=${1:-build}
BIN=$(cd "$BUILD/bin" 2>/dev/null && pwd) || { echo "run.sh: no $BUILD/bin; build first" >&2; exit 2; }
RUN=$(cd "$BUILD" && pwd)/run
ROOT=$RUN/root
HANDSIM=$BIN/handsim
[ -x "$HANDSIM" ] || { echo "run.sh: $HANDSIM is not built" >&2; exit 2; }
PROGRAM=${HANDSET_PROGRAM:-hwcheck}
case $PROGRAM in
hwcheck | benchtest) ;;
*) echo "run.sh: HANDSET_PROGRAM must be hwcheck or benchtest, not '$PROGRAM'" >&2; exit 2 ;;
esac

# A fresh handset for every run: the previous run's root and logs go -- but
# not from under a `make run` that is still going.
if [ -e "$ROOT/.handsim/ready" ]; then
    other=$(cat "$ROOT/.handsim/ready" 2>/dev/null)
    if [ -n "$other" ] && kill -0 "$other" 2>/dev/null; then
        echo "run.sh: a simulated handset is already running in $ROOT (handsim pid $other); stop it first" >&2
        exit 1
    fi
fi
rm -rf "$ROOT" "$RUN"/*.log
mkdir -p "$ROOT"

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
PORT=${HANDSET_HTTP_PORT:-8080}
if port_busy "$PORT"; then
    say "port $PORT is taken; the viewer will use a free port"
    PORT=0
fi

serve_args=(serve --root "$ROOT" --http "$PORT")
[ -n "${HANDSET_SCREEN:-}" ] && serve_args+=(--screen "$HANDSET_SCREEN")
[ -n "${HANDSET_SCENARIO:-}" ] && serve_args+=(--scenario "$HANDSET_SCENARIO")

# Out of the terminal's process group (and without a controlling terminal):
# setsid execs directly, since a background child is never a group leader.
if command -v setsid >/dev/null 2>&1; then OWN_SESSION=(setsid); else OWN_SESSION=(); fi

pids=()
stopping=0
watch_pid=
handsim_pid=
stop() {
    [ $stopping = 1 ] && return
    stopping=1
    trap '' INT TERM HUP
    say ""
    say "stopping..."
    # Programs first, the simulated handset last.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
    if [ -n "$handsim_pid" ]; then
        kill -TERM "$handsim_pid" 2>/dev/null
        wait "$handsim_pid" 2>/dev/null
    fi
    if [ -n "$watch_pid" ]; then
        kill -TERM "$watch_pid" 2>/dev/null
        wait "$watch_pid" 2>/dev/null
    fi
    say "stopped; logs in $RUN"
    exit 0
}
trap stop INT TERM HUP

"${OWN_SESSION[@]}" "$HANDSIM" "${serve_args[@]}" </dev/null >"$RUN/handsim.log" 2>&1 &
handsim_pid=$!

# Ends when the reader of the script's output goes away (a pipe's reader
# closed it); on a terminal or a file it waits until it is stopped.
"${OWN_SESSION[@]}" "$HANDSIM" wait-output-closed </dev/null 2>/dev/null &
watch_pid=$!

# Wait (at most 30 s) for the handset to be served.
for ((t = 0; t < 300; t++)); do
    [ -e "$ROOT/.handsim/ready" ] && break
    if ! kill -0 "$handsim_pid" 2>/dev/null; then
        say "run.sh: handsim serve failed:" >&2
        cat "$RUN/handsim.log" >&2
        exit 1
    fi
    sleep 0.1
done
if [ ! -e "$ROOT/.handsim/ready" ]; then
    say "run.sh: handsim did not become ready in 30 s (see $RUN/handsim.log)" >&2
    stop
fi

# A running handset's sensor framework has the magnetometer on, so that magd
# measures and the viewer shows its orientation; a scenario of the user's
# that sets mag.enable decides for itself.
if [ -z "${HANDSET_SCENARIO:-}" ] || ! grep -Eq '^[[:space:]]*mag\.enable[[:space:]]*=' "$HANDSET_SCENARIO"; then
    "$HANDSIM" set --root "$ROOT" mag.enable 1 >/dev/null ||
        echo "run.sh: could not enable the magnetometer (the viewer shows no orientation)" >&2
fi

if [ -x "$BIN/hwsandbox" ] && "$BIN/hwsandbox" --check >/dev/null 2>&1; then
    SANDBOX=("$BIN/hwsandbox" --)
    sandbox_note="in their own user, mount and PID namespaces"
else
    SANDBOX=()
    sandbox_note="UNSANDBOXED (the kernel refuses user namespaces here)"
fi

# launch NAME: one program on the handset, in a session of its own, output to
# RUN/NAME.log; $! is its pid.
launch() {
    HANDSET_ROOT=$ROOT "${OWN_SESSION[@]}" "${SANDBOX[@]}" "$BIN/$1" </dev/null >>"$RUN/$1.log" 2>&1 &
}

# start NAME: a program that runs once (started again after a power-off).
start() {
    launch "$1"
    pids+=($!)
    started+=("$1")
}

# supervise NAME: as init does for a service, start it again when it exits
# (after a second, so a program that fails at once does not spin).
supervise() {
    local name=$1
    (
        # Only the script's SIGTERM stops the loop; once it has come, nothing
        # is started again.
        child=
        stop_now=0
        trap '' INT
        trap 'stop_now=1; [ -n "$child" ] && kill -TERM "$child" 2>/dev/null' TERM HUP
        while [ $stop_now = 0 ]; do
            launch "$name"
            child=$!
            wait "$child"
            status=$?
            # wait returns early when the trap ran: wait for the program's end.
            while kill -0 "$child" 2>/dev/null; do wait "$child"; status=$?; done
            [ $stop_now = 1 ] && break
            echo "[run.sh] $name exited with status $status; restarting" >>"$RUN/$name.log"
            sleep 1 &
            wait $!
        done
        exit 0
    ) &
    pids+=($!)
    started+=("$name (restarted when it exits)")
}

started=()
# The handset's init gives every service the external storage variables;
# tabulo ends at once without them.
export EXTERNAL_STORAGE=${EXTERNAL_STORAGE:-/storage/sdcard0}
[ -x "$BIN/tabulo" ] && supervise tabulo
[ -x "$BIN/magd" ] && start magd
if [ -x "$BIN/$PROGRAM" ]; then
    start "$PROGRAM"
    main_name=$PROGRAM
elif [ -x "$BIN/hwdemo" ]; then
    start hwdemo
    main_name=hwdemo
fi
main_name=${main_name:-}
main_index=$((${#pids[@]} - 1))

if [ "$PORT" = 0 ] || [ -e "$ROOT/.handsim/http-port" ]; then
    PORT=$(cat "$ROOT/.handsim/http-port" 2>/dev/null || echo "?")
fi
say "handset root:  $ROOT"
say "running:       ${started[*]:-nothing (no programs built yet)}, $sandbox_note"
TOKEN=$(cat "$ROOT/.handsim/viewer-token" 2>/dev/null)
say "viewer:        http://127.0.0.1:$PORT/?token=$TOKEN"
say "logs:          $RUN/*.log, and: $HANDSIM log --root $ROOT"
say "keys:          $HANDSIM key --root $ROOT 116   (or the viewer's buttons)"
say "Ctrl-C stops everything."

# Stay until Ctrl-C, or until the simulated handset goes away. A power-off
# ends the main program: say so, and start it again once the handset is
# powered on (handsim restart, the viewer's Restart); a reboot starts it again
# at once.
OFF=$ROOT/.handsim/powered-off
reported=0
while kill -0 "$handsim_pid" 2>/dev/null; do
    if [ $output_closed = 1 ] || ! kill -0 "$watch_pid" 2>/dev/null; then
        stop
    fi
    if [ $reported = 0 ] && [ -e "$OFF" ]; then
        what=$(cat "$OFF" 2>/dev/null)
        reported=1
        case $what in
        reboot*)
            say "handset rebooted ($what); starting ${main_name:-the program} again"
            "$HANDSIM" restart --root "$ROOT" >/dev/null 2>&1
            ;;
        *)
            say "handset powered off ($what)"
            say "               restart: $HANDSIM restart --root $ROOT   (or the viewer's Restart button)"
            ;;
        esac
    fi
    if [ $reported = 1 ] && [ ! -e "$OFF" ]; then
        reported=0
        if [ -n "${main_name:-}" ]; then
            old=${pids[main_index]}
            kill -0 "$old" 2>/dev/null && { kill -TERM "$old" 2>/dev/null; wait "$old" 2>/dev/null; }
            launch "$main_name"
            pids[main_index]=$!
            say "handset powered on: $main_name started again"
        fi
    fi
    sleep 0.2 &
    wait $! 2>/dev/null
done
say "handsim ended (see $RUN/handsim.log)"
stop
