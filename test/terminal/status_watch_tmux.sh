#!/bin/bash
# `status --watch` in a real terminal: runs the command in a detached tmux
# pane against the simulated platform and checks the captured screen while
# it runs and after it ends: the spinner frame and elapsed time stand before
# the status, the block is redrawn in place (one status block on screen, no
# stale lines), and the final status stays. A second run logs a token
# renewal every second and is ended by Ctrl+C: every log line and the
# "Received signal" line stay on the screen above the one block.
#
#   status_watch_tmux.sh <bin dir> [capture dir]
#
# The captures are kept in the capture dir (default: a temporary one) for a
# look by eye. Exit code 0 when every check holds.
set -euo pipefail

bin=${1:?usage: status_watch_tmux.sh <bin dir> [capture dir]}
work=$(mktemp -d)
captures=${2:-$work/captures}
mkdir -p "$captures"
session="status-watch-$$"
platform_pid=""

cleanup() {
  tmux kill-session -t "$session" 2>/dev/null || true
  if [[ -n $platform_pid ]]; then kill "$platform_pid" 2>/dev/null || true; wait "$platform_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The secret travels in files, never on a command line.
umask 077
echo "tmux-secret" >"$work/secret"
# Starts the simulated platform with the given scenario flags and writes
# the command's environment to $work/env.sh.
start_platform() {
  if [[ -n $platform_pid ]]; then kill "$platform_pid" 2>/dev/null || true; wait "$platform_pid" 2>/dev/null || true; fi
  rm -f "$work/platform.out"
  "$bin/fakeplatform" --ca-file "$work/ca.pem" --api-key tmux-key --api-secret-file "$work/secret" \
    --deployment-id tmux-deployment --started --phase In-Progress "$@" >"$work/platform.out" 2>&1 &
  platform_pid=$!
  for _ in $(seq 600); do
    grep -q "^listening on " "$work/platform.out" && break
    sleep 0.1
  done
  endpoint=$(sed -n 's/^listening on //p' "$work/platform.out")
  [[ -n $endpoint ]] || fail "the simulated platform did not start: $(cat "$work/platform.out")"

  cat >"$work/env.sh" <<ENV
export CORVANE_GRAPH_API_KEY=tmux-key
export CORVANE_GRAPH_API_SECRET=\$(cat "$work/secret")
export CORVANE_GRAPH_DEPLOYMENT_ID=tmux-deployment
export CORVANE_GRAPH_API_ENDPOINT=$endpoint
export CORVANESYNC_CORVANE_GRAPH_EXTRA_CA_FILE=$work/ca.pem
export CORVANESYNC_AGENT_PID_FILE=$work/agent.pid
ENV
}

# Runs `status <args>` in a fresh tmux session.
run_status() {
  tmux kill-session -t "$session" 2>/dev/null || true
  tmux new-session -d -s "$session" -x 100 -y 30 \
    "bash -c '. \"$work/env.sh\"; \"$bin/corvanesync-migration\" status $*; echo \"exit code \$?\"; sleep 600'"
}

capture() { tmux capture-pane -p -t "$session" >"$captures/$1.txt"; cat "$captures/$1.txt"; }

wait_for_exit() { # <capture name>
  for _ in $(seq 600); do
    capture "$1" >/dev/null
    grep -q '^exit code ' "$captures/$1.txt" && return 0
    sleep 0.1
  done
  fail "status --watch did not end: $(cat "$captures/$1.txt")"
}

start_platform --progress 0.5,0.5,1
run_status --watch --return-all-in-sync

frames='⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏'
check_block() { # <capture name> <progress, a regular expression>
  local screen="$captures/$1.txt"
  grep -qE "^[$frames] [0-9]+s$" "$screen" || fail "$1: no spinner frame with the elapsed time"
  [[ $(grep -c '^Phase: In-Progress$' "$screen") == 1 ]] || fail "$1: the status block is not there exactly once"
  [[ $(grep -c '^Progress: ' "$screen") == 1 ]] || fail "$1: stale progress lines"
  grep -qxE "Progress: $2%" "$screen" || fail "$1: progress $2% not shown"
  # The block follows the last log line directly: nothing drawn twice.
  local after
  after=$(sed -n '/Monitoring synchronization status in real-time:/{n;p;}' "$screen")
  [[ $after =~ ^[$frames]\  ]] || fail "$1: the line after the log is not the spinner: '$after'"
}

running=""
for _ in $(seq 600); do
  capture running >/dev/null
  if grep -qx 'Progress: 50%' "$captures/running.txt" && grep -qE "^[$frames] [1-9]s$" "$captures/running.txt"; then
    running=yes
    break
  fi
  sleep 0.1
done
[[ -n $running ]] || fail "no running display: $(cat "$captures/running.txt")"
check_block running 50

# A later capture: the frame has moved on, the block stayed put. On a busy
# machine the display may be late to draw, so the later capture is taken
# again until the frame moved (or a minute passed); by then the platform may
# have reported its next progress.
spinner() { grep -E "^[$frames] " "$captures/$1.txt"; }
for _ in $(seq 600); do
  sleep 0.1
  capture running-later >/dev/null
  [[ $(spinner running) != $(spinner running-later) ]] && break
done
check_block running-later '(50|100)'
[[ $(spinner running) != $(spinner running-later) ]] || fail "the spinner did not move"

wait_for_exit ended
grep -qx 'exit code 0' "$captures/ended.txt" || fail "exit code: $(grep '^exit code' "$captures/ended.txt")"
check_block ended 100
grep -qx "You can use 'stop' command to finish migration" "$captures/ended.txt" || fail "no hint about stop"
! grep -q 'tmux-secret' "$captures/ended.txt" || fail "the secret is on the screen"
echo "PASS: status --watch in tmux (captures in $captures)"
cat "$captures/ended.txt"

# Log lines between frames: a token that lives 2 s is renewed every second.
renewed='CorvaneGraph API auth token renewed'
start_platform --progress 0.5 --token-ttl 2 --renewed-token-ttl 2
run_status --watch
logged=""
for _ in $(seq 600); do
  capture logging >/dev/null
  if [[ $(grep -c "$renewed" "$captures/logging.txt") -ge 3 ]] && grep -qx 'Progress: 50%' "$captures/logging.txt"; then
    logged=yes
    break
  fi
  sleep 0.1
done
[[ -n $logged ]] || fail "no three renewals logged beside the display: $(cat "$captures/logging.txt")"
tmux send-keys -t "$session" C-c
wait_for_exit interrupted
screen="$captures/interrupted.txt"
grep -qx 'exit code 0' "$screen" || fail "interrupted: exit code: $(grep '^exit code' "$screen")"
[[ $(grep -c "$renewed" "$screen") -ge 3 ]] || fail "renewal lines were erased by the redraw"
[[ $(grep -c '^Received signal: interrupt$' "$screen") == 1 ]] || fail "the signal line was erased"
[[ $(grep -cE "^[$frames] " "$screen") == 1 ]] || fail "stale spinner lines: the block was not redrawn in place"
[[ $(grep -c '^Phase: In-Progress$' "$screen") == 1 ]] || fail "the status block is not there exactly once"
signal_line=$(grep -n '^Received signal: interrupt$' "$screen" | cut -d: -f1)
block_line=$(grep -nE "^[$frames] " "$screen" | cut -d: -f1)
first_renewal=$(grep -n "$renewed" "$screen" | head -1 | cut -d: -f1)
[[ $first_renewal -lt $block_line && $signal_line -lt $block_line ]] || fail "the log lines do not stand above the block"
echo "PASS: log lines stay above the display (captures in $captures)"
cat "$screen"
