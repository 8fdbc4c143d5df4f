#!/usr/bin/env bash
# Runs the connection-layer load figures against the server and against the relay yardstick, on the
# same cores: the server side pinned to SERVER_CPUS, the load tool to LOAD_CPUS.
#   bench/ws_run.sh [BUILD_DIR]        (default build/release; needs ws_*_bench built there)
set -euo pipefail
build=${1:-build/release}
b="$build/bench"
server_cpus=${SERVER_CPUS:-0-6}
load_cpus=${LOAD_CPUS:-7-14}
ncpu=$(( $(echo "$server_cpus" | awk -F- '{print $2-$1+1}') ))
io=${IO_THREADS:-$ncpu}
workers=${WORKERS:-$ncpu}
ulimit -n 20000   # 10,000 connections on each side
# On a machine shared with other work, PRIORITY=1 raises this session's scheduling group so the
# figures measure the code rather than the neighbours (root only).
if [[ ${PRIORITY:-0} == 1 ]]; then echo -20 >/proc/$$/autogroup; fi
echo "machine: $(nproc) cores; server on cpus $server_cpus (io $io, workers $workers), load on $load_cpus"

run_server() { # name port cmd...
  local port=$1; shift
  taskset -c "$server_cpus" "$@" >/dev/null 2>&1 &
  echo $! >/tmp/ws_bench_pid
  sleep 0.5
}
stop_server() { kill "$(cat /tmp/ws_bench_pid)" 2>/dev/null || true; wait "$(cat /tmp/ws_bench_pid)" 2>/dev/null || true; }
load() { taskset -c "$load_cpus" "$b/ws_load_bench" "$@"; }

echo "== yardstick: relay"
run_server 19201 "$b/ws_relay_bench" 19201 "$ncpu"
load rtt 127.0.0.1 19201 2000 5 0 relay
load rtt 127.0.0.1 19201 1000 5 0 relay
load rtt 127.0.0.1 19201 2000 5 10000 relay
stop_server
run_server 19201 "$b/ws_relay_bench" 19201 "$ncpu"
load idle 127.0.0.1 19201 10000 "$(cat /tmp/ws_bench_pid)"
stop_server

for mode in quiet logged; do
  echo "== server ($mode: per-message log lines $([ $mode = quiet ] && echo off || echo on, to /dev/null))"
  run_server 19202 "$b/ws_server_bench" 19202 "$io" "$workers" "$([ $mode = quiet ] && echo quiet || echo logged)"
  load rtt 127.0.0.1 19202 1000 5 0
  load rtt 127.0.0.1 19202 1000 5 20000
  stop_server
done
run_server 19202 "$b/ws_server_bench" 19202 "$io" "$workers" quiet
load idle 127.0.0.1 19202 10000 "$(cat /tmp/ws_bench_pid)"
stop_server
run_server 19202 "$b/ws_server_bench" 19202 "$io" "$workers" quiet
load group 127.0.0.1 19202 10000 5
stop_server
