#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Vestibrook needs.
# Idempotent: packages already present are skipped, and apt is not touched at all
# when nothing is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-websockets-dev
  qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtquick-controls
  qml6-module-qtquick-layouts qml6-module-qtqml-workerscript qml6-module-qtquick-templates
  qt6-qpa-plugins qt6-svg-dev
  qcoro-qt6-dev qtkeychain-qt6-dev libqrencode-dev libzbar-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libx11-dev libxtst-dev
  xvfb xauth fonts-dejavu-core fonts-nanum
  # A window manager gives the view tests title bars, as a desktop has them.
  openbox
  postgresql postgresql-contrib
  sqlite3 python3 lsof procps nodejs tmux
  dbus-daemon
  # QtKeychain reaches the Secret Service through libsecret, which it loads when it runs.
  libsecret-1-0
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    SUDO=sudo
  else
    SUDO=
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The backend stand-in and its contract tests use npm packages pinned by their lock file;
# they are installed again only when the lock file changed.
standin="$(cd "$(dirname "$0")/.." && pwd)/tests/support/backend"
if [[ ! -f "$standin/node_modules/.package-lock.json" || "$standin/package-lock.json" -nt "$standin/node_modules/.package-lock.json" ]]; then
  echo "setup: installing the backend stand-in's npm packages"
  npm ci --prefix "$standin" --no-audit --no-fund --loglevel=error
fi
