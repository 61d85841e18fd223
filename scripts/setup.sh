#!/usr/bin/env bash
# Prepares a fresh machine: system packages, the newest CPython >= 3.12, and the
# project's virtual environment in .venv. Safe to run again: it skips what is there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv="$root/.venv"

system_packages=(g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
                 libboost1.81-dev zlib1g-dev libbrotli-dev libzstd-dev
                 chromium chromium-driver)
missing=()
for p in "${system_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing system packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The newest CPython >= 3.12 on the machine, by full path (shims can point elsewhere).
pick_python() {
  local best="" best_ver=0 candidate ver
  for candidate in /root/.pyenv/versions/*/bin/python3 /usr/local/bin/python3* /usr/bin/python3* \
                   /opt/*/bin/python3*; do
    [ -x "$candidate" ] || continue
    case "$candidate" in *-config) continue ;; esac
    ver=$("$candidate" -c 'import sys; print(sys.version_info[0]*100+sys.version_info[1]) if sys.implementation.name=="cpython" else print(0)' 2>/dev/null) || continue
    if ((ver >= 312 && ver > best_ver)); then best=$candidate; best_ver=$ver; fi
  done
  echo "$best"
}

if [ ! -x "$venv/bin/python" ]; then
  python=$(pick_python)
  if [ -z "$python" ]; then
    echo "setup: no CPython 3.12 or later found on this machine; duzar needs one." >&2
    exit 1
  fi
  echo "setup: creating $venv with $python"
  "$python" -m venv "$venv"
fi

stamp="$venv/.requirements"
want="numpy pandas pytest scikit-build-core ninja selenium dask distributed"
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q $want
  echo "$want" >"$stamp"
fi
