#!/usr/bin/env bash
# Builds the module and the C++ tests in one CMake build, then runs ctest and pytest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
py="$root/.venv/bin/python"
build="$root/build/test"

# The lower-case table must be what its generator writes from the Unicode data it names.
"$py" scripts/generate_lower_case.py --check

"$py" -m pip install -q --no-build-isolation \
  -Cbuild-dir="$build" -Ccmake.define.VYR_BUILD_TESTS=ON -Ccmake.build-type=Release .
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

# The plain C++ tests once more under AddressSanitizer and UBSan.
asan="$root/build/asan"
cmake -S "$root" -B "$asan" -G Ninja -DVYR_BUILD_MODULE=OFF -DVYR_BUILD_TESTS=ON -DVYR_SANITIZE=ON >/dev/null
cmake --build "$asan"
ctest --test-dir "$asan" --output-on-failure -j "$(nproc)"

# Run from outside the tree so the installed package, not the sources, is imported.
cd "$root/tests/python"
set +e
"$py" -m pytest -q "$@"
rc=$?
set -e
if [ "$rc" -eq 5 ]; then
  echo "pytest collected no tests" >&2
fi
exit "$rc"
