#!/usr/bin/env bash
# Fuzzes the parsers with libFuzzer for a bounded time: scripts/fuzz.sh [seconds] [target...]
# (default 60 seconds each, every target of tests/fuzz/CMakeLists.txt in turn).
# Targets build with clang-16 in build/fuzz/build; each target's new inputs collect
# in build/fuzz/<target>/corpus and its crashes in build/fuzz/<target>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift $(($# > 0 ? 1 : 0))
if ! [[ $seconds =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds] [target...]" >&2
  exit 2
fi
clang=clang++-16

all_targets=$(sed -n 's/^vyr_add_fuzz_target(\([a-z_]*\))$/\1/p' "$root/tests/fuzz/CMakeLists.txt")
targets=("$@")
((${#targets[@]})) || read -r -a targets <<<"$(echo $all_targets)"
for t in "${targets[@]}"; do
  if ! grep -qx "$t" <<<"$all_targets"; then
    echo "fuzz: no target '$t'; targets: $(echo $all_targets)" >&2
    exit 2
  fi
done

if ! command -v "$clang" >/dev/null 2>&1 || ! dpkg -s libclang-rt-16-dev >/dev/null 2>&1; then
  echo "fuzz: installing clang-16 and its fuzzer runtime"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev >/dev/null
fi

# The sanitizers symbolize crash stacks only when given the symbolizer's real path.
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$(readlink -f "$symbolizer")"

out="$root/build/fuzz"
# libstdc++ 12 gates <expected> on a concepts level that clang 16 does not report
# although it compiles the header; raise the macro so the sources build unchanged.
cmake -S "$root" -B "$out/build" -G Ninja -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined" \
  -DVYR_BUILD_MODULE=OFF -DVYR_BUILD_TESTS=ON -DVYR_LIBFUZZER=ON >/dev/null
cmake --build "$out/build" --target "${targets[@]/%/_fuzz}"

for t in "${targets[@]}"; do
  mkdir -p "$out/$t/corpus"
  dict=()
  [ -f "$root/tests/fuzz/dict/$t.dict" ] && dict=(-dict="$root/tests/fuzz/dict/$t.dict")
  echo "fuzz: $t for ${seconds}s"
  "$out/build/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$out/$t/" "${dict[@]}" -print_final_stats=1 \
    "$out/$t/corpus" "$root/tests/fuzz/corpus/$t"
done
