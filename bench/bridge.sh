#!/usr/bin/env bash
# vorex-bridge under load, in private namespaces (tests/bridge/hosts.sh):
# simulated sensors behind host A streaming type 19 profiles through one
# bridge to a DDS subscriber on host C. Rows:
#   many   64 sensors at 20 profiles/s: the bridge's threads and resident
#          memory (one process), profiles lost
#   fast   16 sensors at 500 profiles/s: lost, latency from the datagram's
#          arrival at A's kernel to its delivery at C (median, 99th
#          percentile), the bridge's CPU per profile (user and system)
#   floor  ddsperf publishing samples of the clouds' size at the fast row's
#          total rate between the same hosts, in the same run: its CPU per
#          sample, the DDS share of the bridge's; and the ratio of the two
# Not a test: it prints figures.
#
#   bench/bridge.sh BUILD_DIR [SECONDS]
set -uo pipefail
build=$(realpath "$1")
seconds=${2:-10}
bridge=$build/tools/bridge/vorex-bridge sim=$build/tools/vorex-sim listener=$build/tests/bridge_listener
sensor_addresses=64
source "$(dirname "$0")/../tests/bridge/hosts.sh"

ticks=$(getconf CLK_TCK)
# User and system ticks of a process.
cpu_ticks() {
  read -r -a f <<<"$(sed 's/^.*) //' "/proc/$1/stat")"
  echo $((f[11] + f[12]))
}
field() { awk -v k="$1" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}' <<<"$2"; }

# row NAME SENSORS RATE: one bridge for SENSORS sensors (16 a simulator).
row() {
  local name=$1 count=$2 serials=() sims=() k
  rate=$3
  for ((k = 0; k < count; k += 16)); do
    sensors as "sims$k" $((1001 + k)) "198.18.1.$((10 + k))" $((count - k < 16 ? count - k : 16)) $((50020 + k))
    sims+=("$(eval echo "\$sims${k}_pid")")
  done
  for i in $(seq 1001 $((1000 + count))); do serials+=(--serial "$i"); done
  run_bridge a bridge "${serials[@]}"
  run_listener "${serials[@]}" --duration "$seconds"
  for _ in $(seq 600); do [ "$(grep -c ' first$' "$work/listener.log")" -ge "$count" ] && break; sleep 0.1; done
  local before after started ended
  before=$(cpu_ticks "$bridge_pid") started=$(date +%s%N)
  sleep $((seconds - 1))
  read -r threads rss <<<"$(threads_and_rss "$bridge_pid")"
  wait "$listener_pid"
  after=$(cpu_ticks "$bridge_pid") ended=$(date +%s%N)
  line=$(grep '^figures:' "$work/listener.log") || fail "no figures"
  # Per profile the sensors sent over the window: the subscriber on the
  # same two cores may fall behind, the bridge's work does not shrink.
  local sent
  sent=$(awk -v s=$((ended - started)) -v n=$((count * rate)) 'BEGIN { printf "%.0f", s / 1e9 * n }')
  bridge_us=$(awk -v t=$((after - before)) -v hz="$ticks" -v n="$sent" 'BEGIN { printf "%.1f", n ? t * 1e6 / hz / n : 0 }')
  size=$(field cloud_bytes "$line")
  echo "$name: $count sensors x $rate/s: sent $sent ${line#figures: } bridge_cpu_us_per_profile $bridge_us threads $threads" \
    "rss_mib $((rss / 1024))"
  kill -TERM "$bridge_pid" "${sims[@]}"
  wait "$bridge_pid" "${sims[@]}" 2>/dev/null
}

echo "vorex-bridge: type 19 profiles through one bridge (host A) to a subscriber (host C), $seconds s a row"
row many 64 20
row fast 16 500

# The floor: ddsperf's publisher at the fast row's rate and size, its CPU
# per sample received at C.
total=$((16 * 500)) bytes=${size%.*}
CYCLONEDDS_URI=$(dds_uri c0) in_ns c ddsperf -u -D $((seconds + 2)) sub >"$work/ddsperf-sub.log" 2>&1 &
sub=$!
sleep 1
TIMEFORMAT='%U %S'
{ time CYCLONEDDS_URI=$(dds_uri a0) in_ns a ddsperf -u -D "$seconds" pub "${total}Hz" size "$bytes" \
  >"$work/ddsperf-pub.log" 2>&1; } 2>"$work/ddsperf-time"
wait "$sub"
received=$(grep -E 'size [0-9]+ total' "$work/ddsperf-sub.log" | tail -n 1 | sed -n 's/.* total \([0-9]*\) .*/\1/p')
read -r user system <"$work/ddsperf-time"
[ -n "$received" ] || { echo "ddsperf sub:"; tail -n 5 "$work/ddsperf-sub.log"; tail -n 5 "$work/ddsperf-pub.log"; }
floor_us=$(awk -v u="$user" -v s="$system" -v n="${received:-0}" 'BEGIN { printf "%.1f", n ? (u + s) * 1e6 / n : 0 }')
echo "floor: ddsperf pub ${total}Hz size $bytes best effort, A to C: received ${received:-0}" \
  "ddsperf_cpu_us_per_sample $floor_us"
awk -v b="$bridge_us" -v f="$floor_us" 'BEGIN { if (f > 0) printf "ratio: bridge %.1f us per profile = %.2f x ddsperf'"'"'s %.1f us per sample; beyond it %.1f us\n", b, b / f, f, b - f }'
