#!/usr/bin/env bash
# The app's cost while nothing happens: starts the built app over a prepared home (for instance
# one the gathering benchmark kept, see VESTIBROOK_GATHERING_HOMES, with its sessions dated as a
# long-used machine has them by spread-session-dates.sh; as kept, every session lies inside the
# refresh's two-hour look-back), past the first-run onboarding, on a private Xvfb display, lets
# it settle, then reads utime+stime from /proc/<pid>/stat over a window and prints the share of
# one core. A second window under strace counts what the idle app opens of the sessions (none of
# them changes meanwhile), the folders it lists and its settings files, and the console lines it
# wrote, and how often it read the process table (a /proc/<pid>/stat of a process other than
# itself); a window of 0 skips it. Every file under the home (its runtime folder included) that
# the CPU window created, changed or removed is counted and named. The app's own lines on when its start-up lists were ready, when
# each appeared counted from the launch with the CPU the app had used by then, and its resident
# memory are printed too.
#
#   bench/idle-cpu.sh <vestibrook executable> <home> [settle seconds] [window seconds] [opens window seconds]
set -euo pipefail

app=$(realpath "$1")
home=$(realpath "$2")
settle=${3:-60}
window=${4:-60}
opens_window=${5:-$window}

# Emptied before the launch: a line of an earlier run must not be taken for this one's.
: >"$home/idle-app.log"
source "$(dirname "$0")/app-on-xvfb.sh"
start_app "$app" "$home" "$home/idle-app.log"
hz=$(getconf CLK_TCK)

# The app's own times start when its session model is made; a user waits from the launch.
since_launch() {
  local pattern=$1 waited=0
  while ((waited < settle * 20)) && ! grep -qF "$pattern" "$home/idle-app.log"; do
    sleep 0.05
    waited=$((waited + 1))
  done
  grep -qF "$pattern" "$home/idle-app.log" || return 0
  echo "$pattern seen $((($(date +%s%N) - app_launched) / 1000000)) ms after the launch, $(($(ticks) * 1000 / hz)) ms of CPU"
}
settle_until=$((app_launched / 1000000000 + settle))
since_launch "newest sessions list ready"
since_launch "first complete list ready"
((settle_until > $(date +%s))) && sleep $((settle_until - $(date +%s)))
kill -0 "$app_pid" 2>/dev/null || { echo "the app exited; see $home/idle-app.log" >&2; exit 1; }
# When the start-up lists were ready, as the app itself says.
grep -F '[Refresh]' "$home/idle-app.log" || echo "no start-up list line within $settle s"
echo "RSS after settling: $(rss_mib) MiB"
# Size, change time and inode of every file: a rewrite by rename changes the inode even when
# size and time look the same. The console log and the benchmark's own files are left out.
home_files() {
  find "$home" -xdev \( -type f -o -type s \) ! -path "$home/idle-app.log" ! -path "$home/idle-opens.strace" \
    -printf '%p\t%s %C@ %i\n' 2>/dev/null | sort
}
files_before=$(home_files)
start=$(ticks)
sleep "$window"
end=$(ticks)
files_after=$(home_files)
awk -v t="$((end - start))" -v hz="$hz" -v w="$window" \
  'BEGIN { printf "CPU over %d s: %d ticks = %.3f s = %.2f%% of one core\n", w, t, t / hz, 100 * t / hz / w }'
echo "RSS after the window: $(rss_mib) MiB"
# A path on either side only is a file made or removed; on both with other figures, a write.
written=$({ diff <(echo "$files_before") <(echo "$files_after") || true; } | awk -F '\t' '/^[<>] / { print substr($1, 3) }' | sort -u)
echo "Files written over $window s: $(grep -c . <<<"$written" || true)"
[[ -z "$written" ]] || sed "s|^$home/|  |" <<<"$written"

((opens_window > 0)) || exit 0
trace="$home/idle-opens.strace"
lines_before=$(wc -l <"$home/idle-app.log")
timeout -s INT "$opens_window" strace -f -qq -e trace=openat -o "$trace" -p "$app_pid" 2>/dev/null || true
lines_after=$(wc -l <"$home/idle-app.log")
# Counted by a glob: a find over /proc fails when a process ends mid-walk, which ended the script.
running=(/proc/[0-9]*)
processes=${#running[@]}
awk -v home="$home" -v pid="$app_pid" -v processes="$processes" -v w="$opens_window" -v lines="$((lines_after - lines_before))" '
  /openat\(/ && $0 !~ /= -1 / {
    split($0, quoted, "\"")
    path = quoted[2]
    sessions = index(path, home "/.claude/projects/") == 1 || index(path, home "/.codex/sessions/") == 1
    if (sessions && $0 ~ /O_DIRECTORY/) { listings++; folders[path] = 1 }
    else if (sessions) { opens++; files[path] = 1 }
    else if (index(path, home "/.config/vestibrook/") == 1) settings++
    # The table is read relative to an open /proc, so its paths come as "<pid>/stat".
    else if (path ~ /^(\/proc\/)?[0-9]+\/stat$/ && path !~ "(^|/)" pid "/stat$") stats++
  }
  END {
    printf "Over %d s (strace): %d opens of %d distinct session files, %d folder listings (%d distinct), settings files opened %d times, %d console lines, %d process stat files read (%d processes run)\n",
      w, opens, length(files), listings, length(folders), settings, lines, stats, processes
  }' "$trace"
