#!/usr/bin/env bash
# vorex-bridge end to end, in private network namespaces this script makes
# and removes: hosts A, B and C on one switch (a Linux bridge device in a
# namespace of its own, multicast on, so DDS discovery works), and behind A
# and B each a sensor network of simulated sensors. C runs the DDS
# subscriber. Nothing leaves the namespaces.
#
#   end_to_end.sh CASE BRIDGE SIM LISTENER HOSTILE TF_LISTENER
#   CASE: cross_host | silent_sensor | reconnect | stop | slow_reader | many | hostile | rig
set -uo pipefail
case_name=$1 bridge=$2 sim=$3 listener=$4 hostile=${5:-} tf_listener=${6:-}
sensor_addresses=16
source "$(dirname "$0")/hosts.sh"

# Waits (a minute at most) until a program's log has COUNT lines matching.
await_lines() {
  local name=$1 pattern=$2 count=$3
  for _ in $(seq 600); do
    [ "$(grep -c -- "$pattern" "$work/$name.log")" -ge "$count" ] && return 0
    sleep 0.1
  done
  fail "$name.log never had $count lines of '$pattern'"
}

case $case_name in
cross_host)
  # Two bridges on two hosts, two sensors each, both seen from C; one
  # sensor sends images, another junk beside its profiles, which its
  # diagnostics count as malformed and no cloud carries.
  sensors as simsa 1001 198.18.1.10 2 50020
  sensors bs simsb 2001 198.18.2.10 1 50020
  sensors bs junk 2002 198.18.2.11 1 50021 --faults flood-data=200,seed=3
  run_bridge a bridgea --image-period 0.5
  run_bridge b bridgeb
  run_listener --serial 1001 --serial 1002 --serial 2001 --serial 2002 --profiles 500 --expect-image 1001 \
    --expect-malformed 2002
  listener_passes
  stops_cleanly bridgea TERM
  stops_cleanly bridgeb INT
  ;;
silent_sensor)
  # Four sensors at 500 profiles/s and a fifth that goes silent and comes
  # back: none of the four loses a profile, the fifth is stale, then
  # streams again from the same worker. The clouds travel reliably, so that
  # a loss can only be the bridge's own reception.
  sensors as sims 1001 198.18.1.10 4 50020
  sensors as quiet 1005 198.18.1.15 1 50030
  run_bridge a bridge --reliable --depth 5000
  run_listener --serial 1001 --serial 1002 --serial 1003 --serial 1004 --serial 1005 --profiles 2000 \
    --reliable --lossless --expect-stale 1005
  await "s1005 first"
  kill -STOP "$quiet_pid"
  await "s1005 stale"
  kill -CONT "$quiet_pid"
  listener_passes
  [ "$(count_lines bridge 's1005 .*taken up')" = 1 ] || fail "the silent sensor was taken up again"
  stops_cleanly bridge TERM
  ;;
reconnect)
  # The sensor reboots (same record: the same session takes its profiles
  # again), comes back on another data port (taken up again once two
  # searches agree), then the host's address toward it changes (bound
  # again from the new one). Each time the listener sees it go stale and
  # resume; it says after how long.
  service_port=50030
  sensors as sim1 1001 198.18.1.10 1 50020
  run_bridge a bridge
  run_listener --serial 1001 --profiles 300
  await "s1001 first"
  kill "$sim1_pid"; wait "$sim1_pid"
  await_lines listener '^s1001 stale$' 1
  sensors as sim2 1001 198.18.1.10 1 50020
  await_lines listener '^s1001 resumed' 1
  kill "$sim2_pid"; wait "$sim2_pid"
  await_lines listener '^s1001 stale$' 2
  sensors as sim3 1001 198.18.1.10 1 50040
  await_lines listener '^s1001 resumed' 2
  ip -n "$tag-a" addr del 198.18.1.1/24 dev a1
  ip -n "$tag-a" addr add 198.18.1.2/24 brd + dev a1
  await_lines listener '^s1001 resumed' 3
  listener_passes
  [ "$(count_lines bridge 's1001 at 198.18.1.10 (MAC 02:56:58:03:e9:10), data port 50040: device record changed, taken up again')" = 1 ] ||
    fail "the new data port was not taken up once"
  [ "$(count_lines bridge 's1001 .*: taken up$')" = 1 ] || fail "the reboot took the sensor up again"
  grep -q "the host's addresses changed to .*198.18.1.2" "$work/bridge.log" || fail "the new host address went unnoticed"
  grep -q '^s1001 device_info .* data port 50040$' "$work/listener.log" || fail "no device record with the new port"
  stops_cleanly bridge TERM
  ;;
stop)
  # A DDS failure at the start is one line and exit 1; Ctrl-C stops.
  CYCLONEDDS_URI='<CycloneDDS><Domain><General><Interfaces><NetworkInterface name="nosuch0"/></Interfaces></General></Domain></CycloneDDS>' \
    in_ns a "$bridge" >"$work/bad.log" 2>"$work/bad.err"
  status=$?
  [ "$status" = 1 ] || fail "a DDS failure gave exit $status"
  [ "$(wc -l <"$work/bad.err")" = 1 ] || fail "a DDS failure gave not one line: $(cat "$work/bad.err")"
  grep -q '^vorex-bridge: cannot join the default DDS domain: .*nosuch0' "$work/bad.err" || fail "unexpected: $(cat "$work/bad.err")"
  echo "DDS failure: $(cat "$work/bad.err") (exit 1)"
  sensors as sims 1001 198.18.1.10 2 50020
  run_bridge a bridge
  run_listener --serial 1001 --serial 1002 --profiles 100
  listener_passes
  stops_cleanly bridge INT
  ;;
slow_reader)
  # A reliable subscriber whose process stops, so that it acknowledges
  # nothing more: DDS may hold the bridge's reliable writes back (the clouds
  # it could not hand over are counted as unpublished), and the kernel
  # drops none of the sensors' datagrams while the bridge takes 3000
  # profiles of each.
  sensors as sims 1001 198.18.1.10 4 50020
  run_bridge a bridge --reliable
  (export CYCLONEDDS_URI; CYCLONEDDS_URI=$(dds_uri c0)
    exec ip netns exec "$tag-c" "$listener" --since "$since" --limit 90 --serial 1001 --serial 1002 --serial 1003 \
      --serial 1004 --reliable --profiles 100000 >"$work/stalled.log" 2>&1) &
  pids+=($!)
  stalled_pid=$!
  await_lines stalled ' first$' 4
  kill -STOP "$stalled_pid"
  run_listener --serial 1001 --serial 1002 --serial 1003 --serial 1004 --profiles 1 --received 3000 --beside-stalled
  listener_passes
  stops_cleanly bridge TERM
  ;;
many)
  # Sixteen sensors through one bridge: one process, two threads per sensor
  # beside a constant few (the main thread, Cyclone's own).
  rate=100
  sensors as sims 1001 198.18.1.10 16 50020
  serials=()
  for i in $(seq 1001 1016); do serials+=(--serial "$i"); done
  run_bridge a bridge "${serials[@]}"
  run_listener "${serials[@]}" --profiles 300
  listener_passes
  read -r threads rss <<<"$(threads_and_rss "$bridge_pid")"
  echo "one bridge, 16 sensors: $threads threads, $((rss / 1024)) MiB resident"
  [ "$threads" -le $((2 * 16 + 16)) ] || fail "$threads threads for 16 sensors"
  stops_cleanly bridge TERM
  ;;
hostile)
  # A device on the sensor network answers every search with 150 records
  # of sensors that do not exist, ten no host address reaches, a second
  # sensor with the serial 1001 holds, and one whose data port changes on
  # every search once taken up. It turns up once the real sensors stream.
  sensors as sims 1001 198.18.1.10 2 50020
  run_bridge a bridge --serial 1001 --serial 1002 --serial 6000
  run_listener --serial 1001 --serial 1002 --profiles 1000
  await "s1001 first"
  await "s1002 first"
  (exec ip netns exec "$tag-as" "$hostile" --subnet 198.18.1 --records 150 --unreachable 10 --duplicate 1001 \
    --churn 6000 >"$work/hostile.log" 2>&1) &
  pids+=($!)
  hostile_pid=$!
  await_lines hostile '^answered search' 8
  listener_passes
  [ "$(count_lines bridge 's1001: 198.18.1.99 (MAC 02:66:03:00:00:00) claims the serial of 198.18.1.10 (MAC 02:56:58:03:e9:10), which keeps it; the newcomer is not taken up')" = 1 ] ||
    fail "the forged serial was not named once"
  [ "$(count_lines bridge 's1001 .*taken up')" = 1 ] || fail "the forged record displaced the sensor"
  [ "$(count_lines bridge 's6000 .*: taken up$')" = 1 ] || fail "the churning record was not taken up once"
  [ "$(count_lines bridge 's6000 .*taken up again')" = 0 ] || fail "the churning record restarted its sensor"
  stops_cleanly bridge TERM

  # Without --serial: the cap holds, sixteen a search; every unreachable
  # record is named once.
  run_bridge a open
  searched=$(grep -c '^answered search' "$work/hostile.log")
  await_lines open 'the cap of 64 sensors is reached' 1
  await_lines hostile '^answered search' $((searched + 9))
  grep -q 'warning: no --serial given: every sensor that answers on the sensor network is published' "$work/open.err" ||
    fail "no warning that every sensor is published"
  [ "$(count_lines open ': taken up$')" = 64 ] || fail "$(count_lines open ': taken up$') sensors taken up, not 64"
  for i in $(seq 0 9); do
    [ "$(count_lines open "s$((7000 + i)) at 203.0.113.$((10 + i)) .*no address of this host lies in its subnet")" = 1 ] ||
      fail "unreachable record s$((7000 + i)) not named once"
  done
  read -r threads rss <<<"$(threads_and_rss "$open_pid")"
  echo "one bridge under 150 hostile records: 64 sensors taken up, $threads threads, $((rss / 1024)) MiB resident"
  [ "$threads" -le $((2 * 64 + 16)) ] || fail "$threads threads"
  [ "$rss" -le $((100 * 1024)) ] || fail "$((rss / 1024)) MiB resident"
  stops_cleanly open TERM
  ;;
rig)
  # A rig's static transforms: the sensor's clouds keep their own frame,
  # and a subscriber that joins after they were written (as RViz2 would)
  # still gets them, one per sensor of the rig file, from the rig's frame.
  cat >"$work/rig.json" <<'RIG'
{"frame": "rig", "sensors": [
  {"serial": 2001, "angle_deg": 3.2, "x_mm": -55.3, "z_mm": 301.7},
  {"serial": 2002, "angle_deg": -4.1, "x_mm": 58.9, "z_mm": 296.4, "travel_offset_mm": 12},
  {"serial": 2003, "angle_deg": 178.6, "x_mm": 4.2, "z_mm": -248.8, "travel_offset_mm": 25, "mirrored": true}]}
RIG
  sensors as sims 2001 198.18.1.10 1 50020
  run_bridge a bridge --rig "$work/rig.json" --serial 2001
  await_lines bridge '/tf_static: rig -> vorex_s2001, vorex_s2002, vorex_s2003$' 1
  run_listener --serial 2001 --profiles 100
  listener_passes
  (export CYCLONEDDS_URI; CYCLONEDDS_URI=$(dds_uri c0)
    exec ip netns exec "$tag-c" "$tf_listener" --rig "$work/rig.json" --limit 30 >"$work/tf.log" 2>&1)
  status=$?
  cat "$work/tf.log"
  [ "$status" = 0 ] || fail "the rig's transforms did not arrive whole"
  stops_cleanly bridge TERM
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo "bridge $case_name: passed"
