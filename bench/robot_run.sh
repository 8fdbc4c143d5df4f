#!/usr/bin/env bash
# The robot's load figures, interleaved round by round so a busy machine shifts all of them alike:
# the relay yardstick, the agent chat path, robot dialogs in a closed loop and at a steady rate.
# With a second build directory (of main) it adds the chat path A/B: main, this build with no robot,
# this build with a robot on the channel.
#   bench/robot_run.sh [BUILD_DIR] [MAIN_BUILD_DIR]   (kiv, chat_load_bench, ws_relay_bench and
#                                                      ws_load_bench built there)
# The steady-rate robot figures (p50/p99/p999) come with the server's per-frame log on and off
# (KIV_FRAME_LOG=0), so the log's share of the tail shows. ONLY=robot runs just the robot rows.
# ROUNDS (default 3), VISITORS (1000), SECS (8), RATE (10000), STORE (embedded).
set -uo pipefail
build=${1:-build/release}
main=${2:-}
b="$build/bench"
server_cpus=${SERVER_CPUS:-0-6}
load_cpus=${LOAD_CPUS:-7-14}
ncpu=$(( $(echo "$server_cpus" | awk -F- '{print $2-$1+1}') ))
rounds=${ROUNDS:-3}
n=${VISITORS:-1000}
secs=${SECS:-8}
rate=${RATE:-10000}
store=${STORE:-embedded}
only=${ONLY:-}
export KIV_BENCH_CPUS=$server_cpus
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); server on $server_cpus, load on $load_cpus"

relay() { # RATE (0: closed loop)
  taskset -c "$server_cpus" "$b/ws_relay_bench" 19201 "$ncpu" >/dev/null 2>&1 &
  local pid=$!
  sleep 0.5
  taskset -c "$load_cpus" "$b/ws_load_bench" rtt 127.0.0.1 19201 "$n" 5 "$1" relay 2>/dev/null
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
chat() { # BENCH_DIR MODE ARGS... (environment passed through)
  local dir=$1; shift
  taskset -c "$load_cpus" "$dir/chat_load_bench" "$@" 2>/dev/null | grep -E '^(chat|robot) '
}

for r in $(seq 1 "$rounds"); do
  echo "== round $r (load $(cut -d' ' -f1-3 /proc/loadavg))"
  if [[ $only != robot ]]; then
    echo -n "relay yardstick   : "; relay 0
    echo -n "relay at $rate/s  : "; relay "$rate"
    echo -n "agent chat        : "; chat "$b" chat "$store" "$n" "$secs"
  fi
  echo -n "robot closed loop : "; chat "$b" robot "$store" "$n" "$secs"
  echo -n "robot at $rate/s  : "; chat "$b" robot "$store" "$n" "$secs" "$rate"
  echo -n "  same, log off   : "; KIV_FRAME_LOG=0 chat "$b" robot "$store" "$n" "$secs" "$rate"
  if [[ -n $main && $only != robot ]]; then
    echo -n "A/B main          : "; chat "$main/bench" chat "$store" "$n" "$secs"
    echo -n "A/B robot off     : "; chat "$b" chat "$store" "$n" "$secs"
    echo -n "A/B robot on      : "; CHAT_ROBOT=1 chat "$b" chat "$store" "$n" "$secs"
  fi
done
