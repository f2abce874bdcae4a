#!/usr/bin/env bash
# What one permission request costs the app: starts the built app over a fresh home on a private
# Xvfb display with a recorded Claude session of the last hours at work, then sends permission
# requests for it one at a time through the permission hook the app installed (as Claude Code
# runs it: /bin/sh -c, the payload on a pipe) and reads each of the app's threads' run time in
# nanoseconds (/proc/<pid>/task/<tid>/schedstat) from just before the request until the card has
# been shown and its appearance has settled (the window, 1 s by default): the 10 ms clock ticks of
# /proc/<pid>/stat are too coarse for a window of 1 s. A thread that starts within a window counts
# whole; one that ends within it loses its share of that window. Each request then ends as when
# the agent stops waiting and runs the tool (the hook is stopped, the tool's PostToolUse comes);
# the same window from then on gives what the card's going costs, and the app goes quiet before
# the next. The same window just before each request, with nothing sent, gives the idle cost,
# which is taken off: the session works there, so its sweeping status line is drawn in the idle
# window and not while the card asks. The main thread's share (the model and the drawing) is
# given apart from the other threads' (the refresh that the request starts reads in the
# background).
#
#   bench/permission-card-cpu.sh <vestibrook executable> [requests] [window seconds]
set -euo pipefail

app=$(realpath "$1")
requests=${2:-20}
window=${3:-1}
here=$(cd "$(dirname "$0")" && pwd)
recordings="$here/../tests/fixtures/agents/hook-payloads.json"

home=$(mktemp -d)
log="$home/app.log"
# A recorded session of the last hours, so that the requests land on a session the island lists.
session=22924636-fa97-44e6-a966-4436db9fafe9
transcript="$home/.claude/projects/-home-dev-project/$session.jsonl"
mkdir -p "$(dirname "$transcript")"
cp "$here/../tests/fixtures/agents/claude-tui/transcripts/-home-dev-project/$session.jsonl" "$transcript"
source "$here/app-on-xvfb.sh"
cleanup() {
  stop_app
  rm -rf "$home"
}
trap cleanup EXIT
start_app "$app" "$home" "$log"

hooks="$home/.vestibrook"
for _ in $(seq 200); do
  [[ -x "$hooks/permrequest-hook.sh" && -S "$home/tmp/vestibrook-$(id -u)/vestibrook.sock" ]] && break
  sleep 0.05
done
[[ -x "$hooks/permrequest-hook.sh" ]] || { echo "the app installed no permission hook; see $log" >&2; exit 1; }

# The recorded payload of `event` for the session, its command made unique by `n` so that no
# two requests are taken for one.
payload() {
  python3 - "$recordings" "$1" "$session" "$transcript" "$2" <<'PY'
import json, sys
event = json.load(open(sys.argv[1]))["claude"][sys.argv[2]]["payload"]
event["session_id"], event["transcript_path"] = sys.argv[3], sys.argv[4]
if "tool_input" in event:
    event["tool_input"]["command"] = "echo request %s > hello.txt" % sys.argv[5]
print(json.dumps(event))
PY
}

# Runs the installed hook script $1 in place of the calling subshell, as Claude Code does, with the payload on a pipe.
hook() {
  exec env -i PATH=/usr/bin:/bin HOME="$HOME" setsid /bin/sh -c "$hooks/$1" >/dev/null
}

# The session at work, as when an agent asks.
touch "$transcript"
payload PostToolUse 0 | hook hook.sh
sleep 3

# "<thread id> <run time in ns>", one line per thread of the app.
thread_times() {
  grep -H '' "/proc/$app_pid"/task/*/schedstat 2>/dev/null | sed -E 's#^/proc/[0-9]+/task/([0-9]+)/schedstat:([0-9]+) .*#\1 \2#'
}

# "<whole app> <main thread>" ns run between two thread_times readings, per thread, so that a
# thread that ends in between takes no time off the others.
run_between() {
  awk -v main="$app_pid" 'NR == FNR { before[$1] = $2; next }
    { d = $2 - ($1 in before ? before[$1] : 0); all += d; if ($1 == main) m += d }
    END { printf "%d %d\n", all, m }' <(echo "$1") <(echo "$2")
}

idle_total=0 idle_main=0
request_total=0 request_main=0
going_total=0 going_main=0
for n in $(seq "$requests"); do
  before=$(thread_times)
  sleep "$window"
  read -r all main < <(run_between "$before" "$(thread_times)")
  idle_total=$((idle_total + all)) idle_main=$((idle_main + main))
  before=$(thread_times)
  payload PermissionRequest "$n" | hook permrequest-hook.sh &
  asker=$!
  sleep "$window"
  read -r all main < <(run_between "$before" "$(thread_times)")
  request_total=$((request_total + all)) request_main=$((request_main + main))
  # The agent gives up waiting and runs the tool: the card goes.
  kill "$asker" 2>/dev/null || true
  wait "$asker" 2>/dev/null || true
  before=$(thread_times)
  payload PostToolUse "$n" | hook hook.sh
  sleep "$window"
  read -r all main < <(run_between "$before" "$(thread_times)")
  going_total=$((going_total + all)) going_main=$((going_main + main))
  sleep 1
done

awk -v r="$request_total" -v i="$idle_total" -v rm="$request_main" -v im="$idle_main" -v n="$requests" -v w="$window" -v g="$going_total" -v gm="$going_main" 'BEGIN {
  ms = 1e6 * n
  printf "requests: %d, window: %.1f s\n", n, w
  printf "CPU per request window: %.1f ms (main thread %.1f ms)\n", r / ms, rm / ms
  printf "CPU per idle window:    %.1f ms (main thread %.1f ms)\n", i / ms, im / ms
  printf "CPU per request, idle taken off: %.1f ms (main thread %.1f ms, other threads %.1f ms)\n",
    (r - i) / ms, (rm - im) / ms, ((r - i) - (rm - im)) / ms
  printf "CPU per card going (the window from the PostToolUse), idle taken off: %.1f ms (main thread %.1f ms)\n",
    (g - i) / ms, (gm - im) / ms
}'
{ grep -c -E "ReferenceError|TypeError" "$log" || true; } | sed 's/^/QML errors in the log: /'
