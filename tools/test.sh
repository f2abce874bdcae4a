#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite.
# Usage: tools/test.sh [preset]   (preset: default or sanitize)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
bash tools/setup.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
