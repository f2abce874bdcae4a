#!/usr/bin/env bash
# Dates the sessions of a prepared home (for instance one the gathering benchmark kept, where
# every session was written in the last half hour) as a machine used for months has them: one
# session every so often, newest ten minutes ago, back 90 days, Claude and Codex in turn. Each
# Codex rollout moves to the day folder of its new date, where Codex itself would have put it.
#
#   bench/spread-session-dates.sh <home> [days]
set -euo pipefail

home=$(realpath "$1")
days=${2:-90}

mapfile -t claude < <(find "$home/.claude/projects" -name '*.jsonl' | sort)
mapfile -t codex < <(find "$home/.codex/sessions" -name 'rollout-*.jsonl' | sort)
total=$((${#claude[@]} + ${#codex[@]}))
((total > 0)) || { echo "no sessions under $home" >&2; exit 1; }

now=$(date +%s)
step=$((days * 86400 / total))
k=0
next_date() {
  at=$((now - 600 - k * step))
  k=$((k + 1))
}
for ((i = 0; i < ${#claude[@]} || i < ${#codex[@]}; ++i)); do
  if ((i < ${#claude[@]})); then
    next_date
    touch -d "@$at" "${claude[i]}"
  fi
  if ((i < ${#codex[@]})); then
    next_date
    day="$home/.codex/sessions/$(date -d "@$at" +%Y/%m/%d)"
    mkdir -p "$day"
    file="$day/$(basename "${codex[i]}")"
    [[ "${codex[i]}" == "$file" ]] || mv "${codex[i]}" "$file"
    touch -d "@$at" "$file"
  fi
done
echo "$total sessions dated one every $step s over $days days"
