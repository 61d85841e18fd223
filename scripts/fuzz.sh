#!/usr/bin/env bash
# Fuzzes the JSON reader with libFuzzer for a bounded time: scripts/fuzz.sh [seconds] (default 60).
# New inputs collect in build/fuzz/corpus; crashes are written to build/fuzz/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
clang=clang++-16

if ! command -v "$clang" >/dev/null 2>&1 || ! dpkg -s libclang-rt-16-dev >/dev/null 2>&1; then
  echo "fuzz: installing clang-16 and its fuzzer runtime"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev >/dev/null
fi

out="$root/build/fuzz"
mkdir -p "$out/corpus"
# libstdc++ 12 gates <expected> on a concepts level that clang 16 does not report
# although it compiles the header; raise the macro so the sources build unchanged.
"$clang" -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -O1 -g \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
  -I"$root/src" \
  "$root/tests/fuzz/json_reader_fuzz.cpp" \
  "$root/src/common/number_text.cpp" "$root/src/common/json_error.cpp" "$root/src/common/json_reader.cpp" \
  "$root/src/common/json_record.cpp" "$root/src/common/json_writer.cpp" "$root/src/core/backtest_json.cpp" \
  -o "$out/json_reader_fuzz"

cd "$out"
./json_reader_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -dict="$root/tests/fuzz/json.dict" -print_final_stats=1 corpus "$root/tests/fuzz/corpus"
