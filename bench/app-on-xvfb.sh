# Sourced by the bench scripts: runs the built app over a prepared home, past the first-run
# onboarding, on a private Xvfb display, with every file it writes kept inside that home.
#
#   source bench/app-on-xvfb.sh; start_app <vestibrook executable> <home> <log file>
# sets app_pid and app_launched (the launch, in ns since the epoch); the app and Xvfb are
# stopped when the sourcing script exits.

app_home_environment() {
  local home=$1
  export HOME="$home"
  export TMPDIR="$home/tmp"
  export XDG_CONFIG_HOME="$home/.config"
  export XDG_DATA_HOME="$home/.local/share"
  # The runtime folder falls back to $TMPDIR, so the hook socket is this home's own.
  unset DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM XDG_RUNTIME_DIR
  mkdir -p "$TMPDIR" "$XDG_CONFIG_HOME/vestibrook"
  chmod 700 "$TMPDIR"

  # A paired app that finished its onboarding: without both, the onboarding window opens.
  local settings="$XDG_CONFIG_HOME/vestibrook/com.vestibrook.app.json"
  [[ -e "$settings" ]] || cat >"$settings" <<'JSON'
{
  "installOnboardingCompleted.v1": {"type": "bool", "value": true},
  "vestibrook_paired_user_id": {"type": "string", "value": "idle-measurement"}
}
JSON
}

app_pid=""
xvfb_pid=""
displayfd=""
stop_app() {
  [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  [[ -n "$displayfd" ]] && rm -f "$displayfd"
  return 0
}
trap stop_app EXIT

start_xvfb() {
  displayfd=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$displayfd" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [[ -s "$displayfd" ]] && break
    sleep 0.1
  done
  [[ -s "$displayfd" ]] || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$displayfd")"
}

start_app() {
  local app home log
  app=$(realpath "$1")
  home=$(realpath "$2")
  log=$3
  app_home_environment "$home"
  start_xvfb
  # Taken once the display is up: the display's own start is no part of the app's.
  app_launched=$(date +%s%N)
  "$app" >"$log" 2>&1 &
  app_pid=$!
}

# The app's CPU time so far in clock ticks: fields 14 and 15 (utime, stime) after the command
# name, which may hold blanks. With a thread id, that thread's alone (the app's id is its main thread).
ticks() {
  local stat
  stat=$(<"/proc/$app_pid${1:+/task/$1}/stat")
  stat=${stat##*) }
  read -r -a fields <<<"$stat"
  echo $((fields[11] + fields[12]))
}

# The resident size of the app in MiB, one decimal.
rss_mib() {
  awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$app_pid/status"
}
