#!/usr/bin/env bash
# clang-format and clang-tidy over the project's own sources.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp')
clang-format --dry-run -Werror "${files[@]}"

# clang-tidy reads the compile commands of a clang build of the sources
# (which also proves that they compile with clang).
cmake -S . -B build/tidy -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DVSB_TESTS=OFF -DVSB_BENCH=OFF >/dev/null
cmake --build build/tidy -j "$(nproc)" >/dev/null
mapfile -t sources < <(printf '%s\n' "${files[@]}" | grep -E '^src/.*\.cpp$')
if ! run-clang-tidy -quiet -p build/tidy -j "$(nproc)" "${sources[@]}" >build/tidy/clang-tidy.log 2>&1; then
  grep -E 'warning:|error:' build/tidy/clang-tidy.log | sed 's/\x1b\[[0-9;]*m//g' | sort -u | head -50
  echo "clang-tidy found problems" >&2
  exit 1
fi
echo "clang-format and clang-tidy: clean"
