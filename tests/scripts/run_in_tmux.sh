#!/usr/bin/env bash
# Drives scripts/run in tmux as a user at a terminal would, and checks what
# they would see and what is left behind:
#   - a run starts the deployment and the program, which shows the link;
#   - the deployment takes commands through the printed command pipe;
#   - scripts/run LINK enrolls (same key-store opt-in as the plain run);
#   - a second run on the same address is refused with what to do, and the
#     first run's log is left alone;
#   - a run on another address hands its link to the running program and
#     keeps its deployment running for it;
#   - Ctrl-C ends each run with status 0, its deployment stopped, its
#     temporary folder gone and its log where it said;
#   - a later run on the same address reuses the device the first one
#     enrolled (the deployment's state folder survives) and connects it.
# Not part of ctest (it builds through scripts/run); run it by hand:
#   tests/scripts/run_in_tmux.sh [ADDRESS_PREFIX]     (default 127.0.0.2; uses .1x addresses)
# Compiles with BRM_BUILD_JOBS (default 2) jobs if anything needs building.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix=${1:-127.0.0.2}
a_addr="${prefix}1" c_addr="${prefix}2"
scratch=$(mktemp -d)
sock="brm-run-check-$$"
tm() { tmux -L "$sock" "$@"; }
cleanup() {
  tm kill-server 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
export BRM_BUILD_JOBS=${BRM_BUILD_JOBS:-2}

fail() {
  echo "FAIL: $*" >&2
  for p in A B C D; do
    tm has-session -t "$p" 2>/dev/null && { echo "--- pane $p" >&2; tm capture-pane -p -J -t "$p" -S -200 | grep -v '^$' | cut -c1-240 >&2; }
  done
  exit 1
}
pane() { tm capture-pane -p -J -t "$1" -S -2000; }
# wait_for PANE REGEX [SECONDS]
wait_for() {
  local i
  for ((i = 0; i < ${3:-30} * 10; i++)); do
    pane "$1" | grep -Eq -- "$2" && return 0
    sleep 0.1
  done
  fail "pane $1 never showed: $2"
}
# start NAME HOME ADDRESS [ARGS...]: scripts/run in a new tmux session
start() {
  local name=$1 home=$2 addr=$3
  shift 3
  mkdir -p "$scratch/tmp-$name"
  # The terminal's face of the program: no display, so the stdio shell.
  local cmd="cd $(printf %q "$root") && env -u DISPLAY -u WAYLAND_DISPLAY XDG_CONFIG_HOME=$(printf %q "$home") TMPDIR=$scratch/tmp-$name"
  cmd+=" BRM_DEVSTACK_ADDRESS=$addr scripts/run"
  for a in "$@"; do cmd+=" $(printf %q "$a")"; done
  tm new-session -d -s "$name" -x 250 -y 50 "$cmd; echo EXIT=\$?; sleep 3600"
}
devstack_pid() { pgrep -f "brm-devstack --address $1( |$)" || true; }
log_of() { echo "$root/build/run/devstack-$1.log"; }
state_of() { echo "$root/build/run/devstack-$1.state"; }
# The check's addresses start without a deployment state of earlier checks.
rm -rf "$(state_of "$a_addr")" "$(state_of "$c_addr")"

echo "== a run shows its link"
start A "$scratch/home-a" "$a_addr"
wait_for A '"event":"uri:received"' 900
a_pid=$(devstack_pid "$a_addr")
[ -n "$a_pid" ] || fail "no brm-devstack on $a_addr"
fifo=$(pane A | sed -n "s/^scripts\/run: *echo '.*' > \(.*devstack.in\)$/\1/p" | head -n 1)
[ -p "$fifo" ] || fail "no command pipe printed (got '$fifo')"
wait_for A "its log: $(log_of "$a_addr")"
pane A | grep -q "falling back to the stdio shell" || fail "scripts/run does not say that it falls back to the stdio shell"
wait_for A "tunnel: open http://127\.0\.0\.1:[0-9]+"
device=$(pane A | sed -n 's/^scripts\/run: enrolled this computer as device \([^;]*\);.*/\1/p' | head -n 1)
[ -n "$device" ] || fail "the first run did not say which device it enrolled"

echo "== the printed command pipe reaches the deployment"
echo '{"cmd":"issue_link","id":"check"}' >"$fifo"
for _ in $(seq 1 50); do grep -q '"event":"link"' "$(log_of "$a_addr")" && break; sleep 0.1; done
grep -q '"event":"link"' "$(log_of "$a_addr")" || fail "issue_link got no answer in the log"
link=$(sed -n 's/^{"event":"link".*"enroll_link":"\([^"]*\)".*/\1/p' "$(log_of "$a_addr")" | head -n 1)

echo "== scripts/run LINK enrolls with the same key store setting"
start D "$scratch/home-d" "$a_addr" "$link"
wait_for D "\"event\":\"uri:received\""
tm send-keys -t D "{\"id\":7,\"call\":\"EnrollDevice\",\"args\":[\"$link\",\"check-laptop\"]}" Enter
wait_for D '"id":7,"(result|error)"'
pane D | grep -q '"id":7,"result":{' || fail "scripts/run LINK could not enroll"
pane D | grep -q '"device_name":"check-laptop"\|"tenant_id":"dev-tenant"' || fail "enrolled device not shown"
tm send-keys -t D C-d
wait_for D '^EXIT=0$'

echo "== a second run on the same address is refused"
start B "$scratch/home-a" "$a_addr"
wait_for B '^EXIT=1$' 120
pane B | grep -q "BRM_DEVSTACK_ADDRESS=" || fail "the refusal does not say what to do"
grep -q '^{"event":"ready"' "$(log_of "$a_addr")" || fail "the first run's log was truncated"
kill -0 "$a_pid" || fail "the first run's deployment stopped"

echo "== a run on another address hands its link over and keeps its deployment"
start C "$scratch/home-a" "$c_addr"
wait_for C "keeps running" 120
c_pid=$(devstack_pid "$c_addr")
[ -n "$c_pid" ] || fail "the handing-over run has no deployment running"
wait_for A "wss%3A%2F%2F${c_addr//./\\.}%3A18443"
sleep 1
kill -0 "$c_pid" || fail "the handing-over run's deployment stopped"

echo "== Ctrl-C ends each run cleanly"
for p in C A; do
  tm send-keys -t "$p" C-c
  wait_for "$p" '^EXIT=0$' 30
  pane "$p" | grep -q "the deployment's log stays in" || fail "pane $p does not say where the log is"
  [ -z "$(ls -A "$scratch/tmp-$p")" ] || fail "run $p left $(ls "$scratch/tmp-$p") behind"
done
for addr in "$a_addr" "$c_addr"; do
  [ -z "$(devstack_pid "$addr")" ] || fail "brm-devstack on $addr still runs"
  grep -q '"event":"stopped"' "$(log_of "$addr")" || fail "the log of $addr lacks the stop"
done
[ -f "$(state_of "$a_addr")/state.json" ] || fail "the deployment's state folder of $a_addr is gone"

echo "== a later run on the same address reuses its device"
start E "$scratch/home-a" "$a_addr"
wait_for E "reusing device $device" 120
wait_for E "tunnel: open http://127\.0\.0\.1:[0-9]+"
wait_for E '"event":"uri:received"'
pane E | grep -q "enrolled this computer as device" && fail "the later run enrolled anew"
pane E | grep -q "removed device $device" && fail "the later run removed the device it reuses"
tm send-keys -t E C-c
wait_for E '^EXIT=0$' 30
[ -z "$(devstack_pid "$a_addr")" ] || fail "brm-devstack on $a_addr still runs"
echo "PASS"
