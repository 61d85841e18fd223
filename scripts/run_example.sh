#!/usr/bin/env bash
# Sets up, builds and installs the library, then runs the quickstart example.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
"$root/.venv/bin/python" -m pip install -q --no-build-isolation -Cbuild-dir="$root/build/release" .
exec "$root/.venv/bin/python" examples/quickstart.py "$@"
