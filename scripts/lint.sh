#!/usr/bin/env bash
# clang-format and clang-tidy over the project's own sources.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' 2>/dev/null || find src tests bench fuzz -name '*.[ch]pp')
clang-format --dry-run -Werror "${files[@]}"

# clang-tidy needs a compile database; the release preset writes one.
[ -f build/release/compile_commands.json ] || cmake --preset release >/dev/null
mapfile -t sources < <(printf '%s\n' "${files[@]}" | grep -E '^src/.*\.cpp$')
run-clang-tidy -quiet -p build/release -j "$(nproc)" "${sources[@]}" >/tmp/clang-tidy.log 2>&1 || {
  grep -E 'warning:|error:' /tmp/clang-tidy.log | head -50
  echo "clang-tidy found problems" >&2
  exit 1
}
echo "clang-format and clang-tidy: clean"
