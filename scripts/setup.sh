#!/usr/bin/env bash
# Prepares a fresh machine: system packages, the newest CPython >= 3.12, and the
# project's virtual environment in .venv. Safe to run again: it skips what is there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv="$root/.venv"
# shellcheck source=scripts/setup_choice.sh
. "$root/scripts/setup_choice.sh"

system_packages=(g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
                 zlib1g-dev libbrotli-dev libzstd-dev
                 chromium chromium-driver)

installed() {
  dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null | grep -qx installed
}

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

missing=()
for p in "${system_packages[@]}"; do
  installed "$p" || missing+=("$p")
done

boost=$( (dpkg-query -W -f='${Package} ${Version} ${db:Status-Status}\n' 'libboost*-dev' 2>/dev/null || true) |
         installed_versions | choose_boost)

python=""
system_python=no
if [ ! -x "$venv/bin/python" ]; then
  python=$(pick_python)
  if [ -z "$python" ]; then
    system_python=yes
  elif [[ $python == /usr/bin/* ]]; then
    # Debian's interpreter keeps its headers and its venv module in packages of their own.
    series=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    for p in "python$series-dev" "python$series-venv"; do
      installed "$p" || missing+=("$p")
    done
  fi
fi

if ((${#missing[@]})) || [ -z "$boost" ] || [ "$system_python" = yes ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  versioned_boost=$(apt-cache pkgnames libboost | grep -E '^libboost[0-9]+\.[0-9]+-dev$' || true)
  # shellcheck disable=SC2086  # one package name a word
  candidates=$(LC_ALL=C apt-cache policy libboost-dev $versioned_boost python3 | policy_candidates)
  if [ "$system_python" = yes ]; then
    system_version=$(candidate_of python3 <<<"$candidates")
    if (($(version_number "$system_version") < $(version_number 3.12))); then
      if [ -n "$system_version" ]; then
        offered="the system's python3 is $(major_minor "$system_version")"
      else
        offered="the system packages no python3"
      fi
      echo "setup: duzar needs CPython 3.12 or later: none is on this machine and $offered;" \
           "install one first (for example with pyenv: pyenv install 3.13), then run this again." >&2
      exit 1
    fi
    missing+=(python3 python3-dev python3-venv)
  fi
  if [ -z "$boost" ]; then
    boost=$(choose_boost <<<"$candidates")
    if [ -z "$boost" ]; then
      echo "setup: duzar needs the Boost headers 1.81 or later, and the system packages none" \
           "(libboost-dev or libboostX.Y-dev); install them first, then run this again." >&2
      exit 1
    fi
    missing+=("$boost")
  fi
  echo "setup: installing system packages: ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -x "$venv/bin/python" ]; then
  [ -n "$python" ] || python=$(pick_python)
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
  # shellcheck disable=SC2086  # one requirement a word
  "$venv/bin/python" -m pip install -q $want
  echo "$want" >"$stamp"
fi
