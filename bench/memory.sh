#!/usr/bin/env bash
# The app's resident memory, in two runs over the same built app on a private Xvfb display.
#
# shown: the app over a home of <sessions> ended sessions of the last minutes (written by the
#   hook-hour driver), the island shown; prints VmRSS and the /proc/<pid>/smaps_rollup
#   figures every <interval> seconds for <minutes>, and at the end where the resident memory
#   lies (heap, other anonymous memory, each library and file).
# hooks: the app over a fresh, empty home; after <settle> seconds, the driver sends an "hour" of
#   hook events (500 sessions that start, take three turns of tool calls and end) through the
#   app's hook socket at <rate> events/s; prints RSS before, at its peak, and every <interval>
#   seconds of the <after> seconds (default <settle>) after the last event, then the RSS of a new
#   app over the same home <settle> seconds after its start. Between "before" and the hour, five
#   sessions come and go and the app settles again ("warm"): what showing the island's first
#   sessions costs once is then told apart from what the hour leaves. The hour takes a few
#   minutes here, so what the app keeps for a time after a session's last event (a stop for
#   600 s, the notes of a session never listed for an hour) is still held at the end unless
#   <after> is longer than that. Where the resident memory lies is printed for both apps.
#
#   bench/memory.sh shown <vestibrook> <driver> <work folder> [sessions=200] [minutes=3] [interval=30]
#   bench/memory.sh hooks <vestibrook> <driver> <work folder> [rate=50] [settle=120] [interval=10] [after=settle]
# <driver> is the built bench_hook_hour_driver; <work folder> is emptied first.
set -euo pipefail

mode=$1
app=$(realpath "$2")
driver=$(realpath "$3")
work=$4
rm -rf "$work"
mkdir -p "$work/home"
home=$(realpath "$work/home")

source "$(dirname "$0")/app-on-xvfb.sh"

rollup() {
  awk '/^(Rss|Pss_Anon|Pss_File|Pss_Shmem|Private_Dirty|Anonymous):/ { printf "%s %.1f  ", $1, $2 / 1024 }
       END { print "MiB" }' "/proc/$app_pid/smaps_rollup"
}

sample() {
  kill -0 "$app_pid" 2>/dev/null || { echo "the app exited; see $work/app.log" >&2; exit 1; }
  printf '%6s s  VmRSS %s MiB  |  %s\n' "$1" "$(rss_mib)" "$(rollup)"
}

# Resident memory per mapping: the heap, the rest of the anonymous memory, each file.
breakdown() {
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / { name = NF >= 6 ? $6 : "[anonymous]"; next }
    /^Rss:/ { rss[name] += $2 }
    END { for (n in rss) if (rss[n] >= 512) printf "%8.1f MiB  %s\n", rss[n] / 1024, n }
  ' "/proc/$app_pid/smaps" | sort -rn | head -n 25
}

threads() {
  echo "$(ls "/proc/$app_pid/task" | wc -l) threads:" \
    "$(for t in /proc/"$app_pid"/task/*; do cat "$t/comm"; done | sort | uniq -c | sort -rn | awk '{ printf "%s×%s ", $2, $1 }')"
}

case "$mode" in
shown)
  sessions=${5:-200}
  minutes=${6:-3}
  interval=${7:-30}
  "$driver" prepare "$home" "$sessions" >/dev/null
  start_app "$app" "$home" "$work/app.log"
  for ((t = interval; t <= minutes * 60; t += interval)); do
    sleep "$interval"
    sample "$t"
  done
  grep -F 'showIslandAndRefresh end' "$work/app.log" >/dev/null || echo "the island was not shown; see $work/app.log"
  threads
  echo "Resident memory by mapping:"
  breakdown
  ;;
hooks)
  rate=${5:-50}
  settle=${6:-120}
  interval=${7:-10}
  after=${8:-$settle}
  start_app "$app" "$home" "$work/app.log"
  socket="$TMPDIR/vestibrook-$(id -u)/vestibrook.sock"
  sleep "$settle"
  [[ -S "$socket" ]] || { echo "no hook socket at $socket" >&2; exit 1; }
  sample before
  # Numbered apart from the hour's sessions.
  "$driver" send "$home" "$socket" 5 "$rate" 1000 >"$work/warm-driver.log"
  sleep "$settle"
  sample warm
  "$driver" send "$home" "$socket" 500 "$rate" >"$work/driver.log" &
  driver_pid=$!
  peak=0
  while kill -0 "$driver_pid" 2>/dev/null; do
    now=$(rss_mib)
    awk -v a="$now" -v b="$peak" 'BEGIN { exit !(a > b) }' && peak=$now
    sleep 1
  done
  wait "$driver_pid"
  tail -n1 "$work/driver.log"
  echo "peak VmRSS while sending: $peak MiB"
  for ((t = interval; t <= after; t += interval)); do
    sleep "$interval"
    sample "+$t"
  done
  threads
  echo "Resident memory by mapping:"
  breakdown
  # The yardstick for what the hour left behind: the same sessions on disk, read by an app that
  # never saw their events.
  stop_app
  start_app "$app" "$home" "$work/fresh-app.log"
  sleep "$settle"
  sample "fresh app over the same home, after $settle"
  echo "Resident memory by mapping, new app:"
  breakdown
  ;;
*)
  echo "unknown mode $mode (shown or hooks)" >&2
  exit 2
  ;;
esac
