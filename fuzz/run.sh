#!/usr/bin/env bash
# Runs one fuzz target for a while, its corpus seeded from the repository's fixtures:
#   cmake --preset fuzz && cmake --build --preset fuzz
#   fuzz/run.sh <target> [seconds, default 60] [more libFuzzer options]
# The corpus grows in build/fuzz/corpus/<target>; a finding is written to build/fuzz/findings/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
target="$1"
seconds="${2:-60}"
shift $(($# < 2 ? $# : 2))
fixtures="$root/tests/fixtures"
build="$root/build/fuzz"
corpus="$build/corpus/$target"
seeds="$build/seeds/$target"
rm -rf "$seeds"
mkdir -p "$corpus" "$seeds" "$build/findings"

seed_files() {
  for file in "$@"; do
    [ -f "$file" ] && cp "$file" "$seeds/$(echo "$file" | md5sum | cut -c1-12)-$(basename "$file")"
  done
  return 0
}

# Every agent's recorded hook payloads, each as the agent sends it ("payload") or as the hook
# helper forwards it to the app, named by its event on one line ("line").
seed_recorded_payloads() {
  python3 - "$fixtures/agents/hook-payloads.json" "$seeds" "$1" <<'PY'
import json, sys
recorded = json.load(open(sys.argv[1]))
as_line = sys.argv[3] == "line"
for agent, events in recorded.items():
    for name, event in events.items():
        with open("%s/%s-%s.json%s" % (sys.argv[2], agent, name, "l" if as_line else ""), "w") as out:
            if as_line:
                out.write(json.dumps(dict(event["payload"], event=name), separators=(",", ":")))
            else:
                json.dump(event["payload"], out)
PY
}

case "$target" in
  fuzz_hook_helper)
    seed_files "$fixtures"/reproducers/hook-*.json
    seed_recorded_payloads payload ;;
  fuzz_hook_events)
    seed_files "$fixtures"/reproducers/hook-*.json*
    seed_recorded_payloads line ;;
  fuzz_usage_scanner)
    seed_files "$fixtures"/agents/claude-*/transcripts/*/*.jsonl "$fixtures"/agents/codex-*/sessions/*/*/*/*.jsonl \
      "$fixtures"/reproducers/*-token-overflow.jsonl ;;
  fuzz_claude_transcript)
    seed_files "$fixtures"/agents/claude-*/transcripts/*/*.jsonl "$fixtures"/reproducers/claude-token-overflow.jsonl ;;
  fuzz_codex_transcript)
    seed_files "$fixtures"/agents/codex-*/sessions/*/*/*/*.jsonl "$fixtures"/agents/codex-heredoc/*.jsonl \
      "$fixtures"/reproducers/codex-token-overflow.jsonl ;;
  fuzz_usage_answers)
    seed_files "$fixtures"/reproducers/usage-*.json ;;
  fuzz_backend_rows)
    seed_files "$fixtures"/reproducers/codex-remote-session-milliseconds.json ;;
  fuzz_screen_parsers)
    seed_files "$fixtures"/screens/*.txt "$fixtures"/agents/approval-screens/*.txt ;;
  fuzz_app_server_messages)
    seed_files "$fixtures"/codex-app-server/*.jsonl "$fixtures"/agents/codex-app-server/app-server.jsonl \
      "$fixtures"/agents/codex-exec/*.jsonl ;;
  fuzz_websocket_frames)
    # A text message, one in two fragments, a ping and a close: frames as a server sends them.
    printf '\x81\x05hello' >"$seeds/text"
    printf '\x01\x02he\x80\x03llo' >"$seeds/fragments"
    printf '\x89\x04ping\x88\x02\x03\xe8' >"$seeds/ping-close" ;;
  *)
    echo "unknown target: $target" >&2
    exit 2 ;;
esac

exec "$build/fuzz/$target" -max_total_time="$seconds" -artifact_prefix="$build/findings/$target-" \
  -print_final_stats=1 "$@" "$corpus" "$seeds"
