#!/bin/bash
# run.sh BUILD -- `make run`: a simulated handset with the programs on it.
#
# Starts `handsim serve` on a fresh root under BUILD/run/ with the viewer on
# http://127.0.0.1:8080/ (or a free port when 8080 is taken), waits until the
# handset is served, then starts the programs that have been built: tabulo
# (restarted whenever it exits, as init does), magd, and hwcheck -- or, until
# hwcheck exists, the framebuffer demo hwdemo. Programs run inside hwsandbox
# (own user, mount and PID namespaces) where the kernel allows it.
# Ctrl-C stops everything.
#
# Environment: HANDSET_HTTP_PORT (default 8080), HANDSET_SCREEN (WxHxD, e.g.
# 480x854x16), HANDSET_SCENARIO (a scenario file for handsim serve),
# HANDSET_PROGRAM (hwcheck, the default, or benchtest: the test program on
# the screen; both use the same results database on the handset).
set -u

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
    echo "port $PORT is taken; the viewer will use a free port"
    PORT=0
fi

serve_args=(serve --root "$ROOT" --http "$PORT")
[ -n "${HANDSET_SCREEN:-}" ] && serve_args+=(--screen "$HANDSET_SCREEN")
[ -n "${HANDSET_SCENARIO:-}" ] && serve_args+=(--scenario "$HANDSET_SCENARIO")

pids=()
stopping=0
stop() {
    [ $stopping = 1 ] && return
    stopping=1
    echo
    echo "stopping..."
    # Programs first, the simulated handset last.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
    kill -TERM "$handsim_pid" 2>/dev/null
    wait "$handsim_pid" 2>/dev/null
    echo "stopped; logs in $RUN"
    exit 0
}
trap stop INT TERM HUP

"$HANDSIM" "${serve_args[@]}" >"$RUN/handsim.log" 2>&1 &
handsim_pid=$!

# Wait (at most 30 s) for the handset to be served.
for ((t = 0; t < 300; t++)); do
    [ -e "$ROOT/.handsim/ready" ] && break
    if ! kill -0 "$handsim_pid" 2>/dev/null; then
        echo "run.sh: handsim serve failed:" >&2
        cat "$RUN/handsim.log" >&2
        exit 1
    fi
    sleep 0.1
done
if [ ! -e "$ROOT/.handsim/ready" ]; then
    echo "run.sh: handsim did not become ready in 30 s (see $RUN/handsim.log)" >&2
    stop
fi

if [ -x "$BIN/hwsandbox" ] && "$BIN/hwsandbox" --check >/dev/null 2>&1; then
    SANDBOX=("$BIN/hwsandbox" --)
    sandbox_note="in their own user, mount and PID namespaces"
else
    SANDBOX=()
    sandbox_note="UNSANDBOXED (the kernel refuses user namespaces here)"
fi

# start NAME [ARGS...]: one program on the handset, output to RUN/NAME.log.
start() {
    local name=$1
    shift
    HANDSET_ROOT=$ROOT "${SANDBOX[@]}" "$BIN/$name" "$@" >>"$RUN/$name.log" 2>&1 &
    pids+=($!)
    started+=("$name")
}

# supervise NAME: as init does for a service, start it again when it exits
# (after a second, so a program that fails at once does not spin).
supervise() {
    local name=$1
    (
        child=
        trap '[ -n "$child" ] && kill -TERM "$child" 2>/dev/null; wait; exit 0' TERM INT HUP
        while :; do
            HANDSET_ROOT=$ROOT "${SANDBOX[@]}" "$BIN/$name" >>"$RUN/$name.log" 2>&1 &
            child=$!
            wait "$child"
            echo "[run.sh] $name exited with status $?; restarting" >>"$RUN/$name.log"
            sleep 1 &
            wait $!
        done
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
elif [ -x "$BIN/hwdemo" ]; then
    start hwdemo
fi

if [ "$PORT" = 0 ] || [ -e "$ROOT/.handsim/http-port" ]; then
    PORT=$(cat "$ROOT/.handsim/http-port" 2>/dev/null || echo "?")
fi
echo "handset root:  $ROOT"
echo "running:       ${started[*]:-nothing (no programs built yet)}, $sandbox_note"
echo "viewer:        http://127.0.0.1:$PORT/"
echo "logs:          $RUN/*.log, and: $HANDSIM log --root $ROOT"
echo "keys:          $HANDSIM key --root $ROOT 116   (or the viewer's buttons)"
echo "Ctrl-C stops everything."

# Stay until Ctrl-C, or until the simulated handset goes away.
wait "$handsim_pid"
echo "handsim ended (see $RUN/handsim.log)"
stop
