#!/usr/bin/env bash
# The chat path's figures in one run, each beside the relay yardstick on the same cores, and as
# interleaved A/B rounds when a second server is given (a build of main):
#   bench/chat_run.sh [BUILD_DIR] [BASE_KIV]
# BUILD_DIR (default build/release) needs kiv, chat_load_bench, ws_relay_bench and ws_load_bench.
# ROUNDS (default 3) rounds of every rate figure, A and B alternating; SERVER_CPUS / LOAD_CPUS as in
# ws_run.sh. With the variables of `scripts/services start DIR` sourced the MariaDB + Redis figures run
# too. Every raw line goes to $OUT (default /tmp/chat_run.log); the summary gives medians.
set -euo pipefail
build=${1:-build/release}
base=${2:-}
b="$build/bench"
server_cpus=${SERVER_CPUS:-0-6}
load_cpus=${LOAD_CPUS:-7-14}
rounds=${ROUNDS:-3}
out=${OUT:-/tmp/chat_run.log}
ncpu=$(( $(echo "$server_cpus" | awk -F- '{print $2-$1+1}') ))
ulimit -n 20000 # 10,000 visitors and 1,000 agents on each side (20,000 is the hard limit here)
: >"$out"
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); server on $server_cpus, load on $load_cpus" | tee -a "$out"

variants=(B)
[[ -n $base ]] && variants=(A B)
server_of() { [[ $1 == A ]] && echo "$base" || echo "$build/kiv"; }

# chat NAME ARGS...: one line of chat_load_bench, tagged.
bench() {
  local tag=$1 v=$2; shift 2
  local line
  line=$(KIV_BENCH_SERVER=$(server_of "$v") KIV_BENCH_CPUS=$server_cpus taskset -c "$load_cpus" \
    "$b/chat_load_bench" "$@" 2>&1 | grep -E '^(chat|memory|session starts|assign)' | tail -1 || true)
  echo "$tag $v | $line" | tee -a "$out"
}

relay() {
  taskset -c "$server_cpus" "$b/ws_relay_bench" 19231 "$ncpu" >/dev/null 2>&1 &
  local pid=$!
  sleep 0.5
  for r in $(seq "$rounds"); do
    echo "relay-max - | $(taskset -c "$load_cpus" "$b/ws_load_bench" rtt 127.0.0.1 19231 2000 5 0 relay 2>&1 | tail -1)" | tee -a "$out"
    echo "relay-20k - | $(taskset -c "$load_cpus" "$b/ws_load_bench" rtt 127.0.0.1 19231 2000 5 20000 relay 2>&1 | tail -1)" | tee -a "$out"
  done
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

relay
stores=(embedded)
[[ -n ${KIV_TEST_MYSQL_HOST:-} ]] && stores+=(remote)
for r in $(seq "$rounds"); do
  for s in "${stores[@]}"; do
    for v in "${variants[@]}"; do bench "$s-max-1k" "$v" chat "$s" 1000 8; done
    for v in "${variants[@]}"; do bench "$s-max-1k-100" "$v" chat "$s" 1000 8 0 100; done
    for v in "${variants[@]}"; do bench "$s-20k" "$v" chat "$s" 1000 8 20000; done
  done
  # Flat cost: ten dialogs per agent at both sizes (one agent per visitor needs more descriptors).
  for v in "${variants[@]}"; do bench embedded-max-10k "$v" chat embedded 10000 8 0 1000; done
  for v in "${variants[@]}"; do bench starts "$v" starts embedded 2000; done
  for v in "${variants[@]}"; do bench assign "$v" assign embedded 4000 200; done
done
# MEM_BASE=0 measures memory for B only (an old base can take very long to send 50 messages per dialog).
mem_variants=("${variants[@]}")
[[ ${MEM_BASE:-1} == 0 ]] && mem_variants=(B)
for v in "${mem_variants[@]}"; do bench mem-0 "$v" mem embedded 10000 0; done
for v in "${mem_variants[@]}"; do bench mem-50 "$v" mem embedded 10000 50; done

# Medians per figure and variant.
median() { sort -g | awk '{a[NR]=$1} END {if (NR) print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2); else print "-"}'; }
# The figure is the first number of the match after its label ("p99 0.3 ms" gives 0.3, not 99).
pick() { grep -E "^$1 $2 \|" "$out" | grep -oE "$3" | sed -E 's/^p99 //' | grep -oE '^[0-9.]+' | median; }
echo
echo "summary (medians of $rounds rounds; load now $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-18s %-3s %12s %10s %10s\n' figure var msg/s p99_ms us/msg
for f in relay-max relay-20k; do
  printf '%-18s %-3s %12s %10s %10s\n' "$f" - "$(pick $f - '[0-9.]+ frames/s')" "$(pick $f - 'p99 [0-9.]+')" -
done
for f in embedded-max-1k embedded-max-1k-100 embedded-20k remote-max-1k remote-max-1k-100 remote-20k embedded-max-10k; do
  for v in "${variants[@]}"; do
    grep -qE "^$f $v \|" "$out" || continue
    printf '%-18s %-3s %12s %10s %10s\n' "$f" "$v" "$(pick $f $v '[0-9.]+ msg/s')" "$(pick $f $v 'p99 [0-9.]+')" \
      "$(pick $f $v '[0-9.]+ us per message')"
  done
done
for v in "${variants[@]}"; do
  printf '%-18s %-3s %12s\n' starts "$v" "$(pick starts $v '[0-9.]+ starts/s')"
  printf '%-18s %-3s %12s %10s %10s\n' assign "$v" "$(pick assign $v '[0-9.]+ assignments/s')" \
    "$(grep -E "^assign $v \|" "$out" | grep -oE 'start -> session.new p50 [0-9.]+ ms, p99 [0-9.]+' | grep -oE '[0-9.]+$' | median)" \
    "$(pick assign $v '[0-9.]+ us per assignment')"
  printf '%-18s %-3s %s\n' mem-0 "$v" "$(grep -E "^mem-0 $v \|" "$out" | grep -oE '[0-9.]+ KiB per visitor with its connection' | head -1)"
  printf '%-18s %-3s %s\n' mem-50 "$v" "$(grep -E "^mem-50 $v \|" "$out" | grep -oE '[0-9.]+ KiB per visitor with its connection' | head -1)"
done
