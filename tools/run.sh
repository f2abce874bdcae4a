#!/usr/bin/env bash
# Sets up the machine, builds the app and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake --preset default
cmake --build --preset default --target vestibrook
exec build/default/bin/vestibrook "$@"
